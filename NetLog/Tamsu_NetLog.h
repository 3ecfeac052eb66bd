// SPDX-License-Identifier: MIT
// Tamsu_NetLog: ships the host's log records to HTTP log servers, besides the
// host's own local log.
//
// Use:
//     Tamsu_NetLog& log = Tamsu_NetLog::Instance();
//     log.AddHTTPServerAddress("http://127.0.0.1:8080", ZLOG_LEVEL_WARN);
//     log.WriteLog(ZLOG_LEVEL_ERROR, "net", __FUNCTION__, "connect failed: %s", why);
//     log.Flush(2000);  // before exit: deliver what is queued
//
// Every record goes to the local log first. Then, for every registered
// server whose minimum level the record's level reaches, it is queued,
// stamped with the local time. A writer thread per server posts everything
// queued as one JSON array to the server's address followed by
// "/api/unloadlog", then pauses 100 ms before it takes the next batch.
//
// Delivery is best effort: one attempt per batch, a failed batch is lost,
// a server's queue holds at most 301 records and drops the oldest beyond
// that, and each text is cut to 4094 bytes for the servers. Nothing is
// lost unseen: GetHTTPServerStatus counts what every record met, and Flush
// says whether what was written has been delivered. docs/delivery.md has
// the rules and the figures (memory per server, the largest body).
//
// Threads: every call is thread-safe. Logging calls never wait for the
// network; only a removal waits for its server's post in progress (at most
// about 3.1 s), and the calls behind it on the same object wait as long,
// except Flush, which never waits beyond its time-out, and
// GetHTTPServerStatus, which never waits.
//
// Calls from inside the logger: a call made on a thread that is already
// inside one of this library's calls (a host's wrapper around write() that
// logs, reached from the local log's write; a signal handler that logs)
// returns at once and does nothing, not even write to the local log. On a
// server's writer thread (a host's wrapper around connect() that logs),
// WriteLog and WriteLogWithFileName reach the local log only,
// AddHTTPServerAddress, RemoveHTTPServerAddress, SetHTTPServerTLS and
// SetHTTPServerHeaders do nothing (the last two return false), and
// GetHTTPServerStatus and Flush return false at once: none of
// them waits for a lock that a removal joining that thread may hold. The
// logger is not async-signal-safe: never call it from a signal handler.
//
// The host's process (docs/host-process.md): each server has one writer
// thread, which takes none of the host's signals, and holds one socket for
// its connection, close-on-exec; the library never reads, polls or closes
// a descriptor that is not the one it made, and never
// changes the process's or a thread's security state. fork(): the child
// logs to the same servers through fresh reporters (new streams, counts
// from zero) that its first call makes; what the parent had queued is the
// parent's to send.
//
// Exit: the process-wide instance is never freed. At process exit, or when
// the library is unloaded, its servers are removed as by
// RemoveHTTPServerAddress (queued records discarded, writers joined); a
// call after that, from a destructor or a thread still running, goes to
// the local log only and sends nothing, and Flush returns false. An object
// the host constructs itself must not be called during or after its
// destruction.
#pragma once

#include "NetLogServerStatus.h"
#include "NetLogServerTLS.h"
#include "Tamsu_Util.h"
#include "tamsu_netlog_export.h"
#include "tamsu_netlog_version.h"

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

class zkNetLog;

class TAMSU_NETLOG_EXPORT Tamsu_NetLog {
public:
    // An object of the host's own has its own servers, apart from Instance().
    // Throws std::bad_alloc.
    Tamsu_NetLog();

    // Discards what is still queued for every server and joins every writer
    // thread; each first finishes a post in progress (bounded by the request
    // time-out of 3 s) and the 100 ms pause after it. Nothing is flushed: a
    // host that wants its last records delivered calls Flush first.
    ~Tamsu_NetLog();

    Tamsu_NetLog(const Tamsu_NetLog&) = delete;
    Tamsu_NetLog& operator=(const Tamsu_NetLog&) = delete;

    // The process-wide logger, created on the first call and never freed
    // (see "Exit" above). Thread-safe: concurrent first calls wait for the
    // one that creates it. Throws std::bad_alloc when it cannot be created;
    // the next call tries again.
    static Tamsu_NetLog& Instance();

    // Registers the server at strAddress (a base address such as
    // "http://host:port/path"; records go to strAddress + "/api/unloadlog")
    // with a minimum level, and starts its writer thread. An address that is
    // already registered only gets the new level; what it has queued stays.
    // Addresses are compared byte for byte: "http://a/" and "http://a" are
    // two servers. An address that no post can be made for (empty, a space
    // or control byte, a '?' or '#', a port out of range, a host that is no
    // name or address) takes records and sends nothing; its status says why
    // at once, with the offset of the byte at fault. "user:password@" in the
    // address is sent as HTTP Basic authentication with every post, in the
    // clear over http. https peers are verified against the system's trust
    // store, or the CA files of SetHTTPServerTLS. Only records written after
    // this call reach the server. Throws (std::bad_alloc, std::system_error)
    // when the server's reporter cannot be created; nothing is registered
    // then. Thread-safe; it never waits for the network, but it waits for
    // calls in progress on this object, such as a removal.
    void AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel);

    // Unregisters the server and discards what it had queued (a Flush after
    // it is false, see Flush): a host that wants its last records delivered
    // calls Flush before removing. Blocks the caller, and every other call on
    // this object but Flush and GetHTTPServerStatus, until the server's
    // writer thread has ended, which can include a post in progress and the
    // pause after it. Unknown addresses are ignored. Never throws.
    // Thread-safe.
    void RemoveHTTPServerAddress(const std::string& strAddress);

    // Sets the TLS files of the server registered at strAddress (see
    // tag_NetLogServerTLS), from its next post on, which goes on a new
    // connection verified against what the files hold then (also when the
    // names are those it had); they stay when its level changes, and a
    // registration after a removal starts without them. The whole set is
    // checked first: every file read and parsed, the key matched against
    // the certificate and opened with the pass phrase. Returns false for an
    // address that is not registered, and for a set that cannot be used,
    // none of which is applied: the status then says why, naming the file
    // (posts go on with the files they had). Never weakens verification;
    // the pass phrase is never shown. Thread-safe.
    bool SetHTTPServerTLS(const std::string& strAddress, const tag_NetLogServerTLS& tls);

    // Sets the extra request headers (name, value) of every post to the
    // server registered at strAddress, such as {"Authorization", "Bearer
    // ..."} or an API key, from its next post on, in place of those set
    // before; an empty set removes them. They stay when the level changes,
    // a forked child's servers keep them, and a registration after a
    // removal starts without them. The whole set is refused, and posts go
    // on with the headers they had, when a name is no HTTP token (letters,
    // digits and !#$%&'*+-.^_`|~) or comes twice in any case; a value is
    // empty, begins or ends with a space or tab (not trimmed), or holds a
    // control byte (CR, LF, NUL, DEL, any below 0x20 but tab); a name is
    // one the library sets or owns (Host, Content-Type, Content-Length,
    // Content-Encoding, Transfer-Encoding, Connection, Keep-Alive, TE,
    // Trailer, Upgrade, Proxy-Connection, Expect, User-Agent, Accept, any
    // X-NetLog-*, and Authorization when the address has a
    // "user:password@"); or the set holds more than 32 headers or a name and
    // value of more than 8188 bytes. Returns false then, the status saying
    // why (a value is never shown, anywhere), and false for an address that
    // is not registered. Sent as given, in the clear over http. Thread-safe.
    bool SetHTTPServerHeaders(const std::string& strAddress,
                              const std::vector<std::pair<std::string, std::string>>& headers);

    // Writes one printf-style record to the local log (standard error), then
    // offers it to every registered server and returns; a writer thread per
    // server posts it later. Never waits for the network; it waits for the
    // local write and for other calls on this object, and a removal among
    // them waits for its server's post in progress. The message is formatted
    // once, on the calling thread, for the local log and the servers alike,
    // into a buffer of the thread's that grows to its longest message (up to
    // 128 KiB stays kept per thread), so a %n is written once (twice, with
    // the same value, for a message longer than any the thread wrote
    // before). A call takes at most 4 KB of the calling thread's stack.
    //
    // For each server, the status counts every record that does not reach
    // it: dropped as the oldest of a full queue, lost in a failed post or in
    // one of unknown outcome, lost to an error while queueing. Not counted:
    // a record below the server's level, and each of the message, module and
    // function texts cut to 4094 bytes, or up to 3 bytes less so as not to
    // split a UTF-8 character (the local log gets them whole).
    //
    // Never throws (a failure costs the record); always returns 0. A null
    // text is taken as empty. Any level value is accepted. Thread-safe, but
    // not async-signal-safe: never call it from a signal handler.
    int WriteLog(log_level slevel, const char* modulename, const char* funinfo, const char* format,
                 ...) __attribute__((format(printf, 5, 6)));

    // As WriteLog, with the local log line appended to the file pFileName
    // (kept open between calls while its name still leads to it, so that a
    // log rotator's rename or truncation is followed; standard error when it
    // cannot be opened). The file name does not reach the servers.
    // Thread-safe.
    int WriteLogWithFileName(const char* pFileName, log_level slevel, const char* modulename,
                             const char* funinfo, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    // Fills status with what the server registered at strAddress has done,
    // all of it at one moment (see tag_NetLogServerStatus). Returns false,
    // and leaves status alone (or partly filled, when memory runs out), for
    // an address that is not registered, and for one whose removal has
    // begun. Never waits: not for a post, nor for another call on this
    // object, a removal or registration in progress included. Writes
    // nothing anywhere. Thread-safe.
    bool GetHTTPServerStatus(const std::string& strAddress, tag_NetLogServerStatus& status) const;

    // BLOCKS until every record written to any server before the call has
    // been delivered, lost or posted without an answer, or until nTimeoutMs
    // milliseconds have passed (<= 0: it does not wait), and never longer,
    // for a lock neither. A Flush that runs out of time covers nothing,
    // and one that completes is true only when every record written since
    // the last Flush that completed before the call was delivered (answered
    // 2xx): a record dropped, failed, of unknown outcome or discarded by a
    // removal or the exit makes it false, and every concurrent Flush that
    // covers that record too. The servers are flushed in parallel and the 100
    // ms pause after each post stays, so it takes at most about a post in
    // flight, a pause and a post (3 s each at most). It holds no lock while
    // it waits: other threads log on, and their records may go out in the
    // same posts. Safe in a forked child; false after the exit's teardown.
    // Thread-safe; not for a signal handler.
    bool Flush(int nTimeoutMs);

    // WriteLog and WriteLogWithFileName with the arguments as a va_list, for
    // a host that puts the logger behind a variadic function or macro of its
    // own. The same behaviour in every respect; args is consumed (va_end is
    // the caller's). A null pFileName writes to standard error.
    int WriteLogV(log_level slevel, const char* modulename, const char* funinfo, const char* format,
                  va_list args) __attribute__((format(printf, 5, 0)));
    int WriteLogWithFileNameV(const char* pFileName, log_level slevel, const char* modulename,
                              const char* funinfo, const char* format, va_list args)
        __attribute__((format(printf, 6, 0)));

private:
    // The process-wide instance's: its registry lives in storage of its own.
    explicit Tamsu_NetLog(zkNetLog* registry) TAMSU_NETLOG_NO_EXPORT;

    zkNetLog* m_Log;
};
