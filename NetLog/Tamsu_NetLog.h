// Tamsu_NetLog: ships the host's log records to HTTP log servers, besides the
// host's own local log.
//
// Use:
//     Tamsu_NetLog& log = Tamsu_NetLog::Instance();
//     log.AddHTTPServerAddress("http://127.0.0.1:8080", ZLOG_LEVEL_WARN);
//     log.WriteLog(ZLOG_LEVEL_ERROR, "net", __FUNCTION__, "connect failed: %s", why);
//
// Every record goes to the local log first. Then, for every registered
// server whose minimum level the record's level reaches, it is stamped with
// the local time and queued. A writer thread per server posts everything
// queued as one JSON array to the server's address followed by
// "/api/unloadlog", then pauses 100 ms before it takes the next batch.
//
// Delivery is best effort: one attempt per batch, the server's answer is not
// looked at and a failed batch is lost. A server's queue holds at most 301
// records; beyond that the oldest is dropped. Messages are cut to 4094 bytes
// for the servers (the local log gets the whole text).
//
// Threads: every call is thread-safe. Logging calls never wait for the
// network, only for each other and for a server's removal. Nothing may call
// the logger from inside the logger (it holds a non-recursive lock), and
// no call may come during or after the destruction of the object.
#pragma once

#include "Tamsu_Util.h"
#include "tamsu_netlog_export.h"

#include <string>

class zkNetLog;

class TAMSU_NETLOG_EXPORT Tamsu_NetLog {
public:
    // An object of the host's own has its own servers, apart from Instance().
    Tamsu_NetLog();

    // Discards what is still queued for every server and joins every writer
    // thread; each first finishes a post in progress (bounded by the request
    // time-out of 3 s) and the 100 ms pause after it. Nothing is flushed.
    ~Tamsu_NetLog();

    Tamsu_NetLog(const Tamsu_NetLog&) = delete;
    Tamsu_NetLog& operator=(const Tamsu_NetLog&) = delete;

    // The process-wide logger, created on the first call (thread-safe) and
    // destroyed at process exit or when the library is unloaded. Throws when
    // it cannot be created; the next call tries again.
    static Tamsu_NetLog& Instance();

    // Registers the server at strAddress (a base address such as
    // "http://host:port"; records go to strAddress + "/api/unloadlog") with
    // a minimum level, and starts its writer thread. An address that is
    // already registered only gets the new level; what it has queued stays.
    // Addresses are compared byte for byte: "http://a/" and "http://a" are
    // two servers. An empty address takes records and sends nothing.
    // Throws (std::bad_alloc, std::system_error) when the server's reporter
    // cannot be created; nothing is registered then. Thread-safe.
    void AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel);

    // Unregisters the server and discards what it had queued. Blocks every
    // logging call until the server's writer thread has ended, which can
    // include a post in progress and the pause after it. Unknown addresses
    // are ignored. Thread-safe.
    void RemoveHTTPServerAddress(const std::string& strAddress);

    // Writes one printf-style record to the local log and offers it to every
    // registered server. Never throws; always returns 0. A null text is
    // taken as empty. Any level value is accepted. Thread-safe.
    int WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));

    // As WriteLog, with the local log written to the file pFileName. The file
    // name does not reach the servers. Thread-safe.
    int WriteLogWithFileName(const char* pFileName, log_level slevel, const char* modulename,
                             const char* funinfo, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

private:
    zkNetLog* m_Log;
};
