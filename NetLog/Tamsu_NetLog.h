// SPDX-License-Identifier: MIT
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
// records; beyond that the oldest is dropped. Message, module and function
// texts are each cut to 4094 bytes for the servers (the local log gets them
// whole), so a server's queue holds at most 301 x (3 x 4094 + 23) bytes of
// text (3.7 MB), and a server costs at most about 22 MB with its batch in
// flight (about 70 MB if every byte of every text needs a JSON escape). A
// batch's body is at most 22,210,190 bytes: a proxy in front of a server
// must admit that much (nginx: client_max_body_size 22m). When nothing
// arrives, "netlog-probe ADDRESS" posts a test batch to the address as a
// writer would and says why.
//
// Each server has one writer thread, which takes none of the host's
// signals (all are blocked on it), and, once it has posted, one file
// descriptor: its connection, close-on-exec (two more where the system
// refuses a thread a system-call filter of its own, and two more while a
// host name is looked up). A post whose name lookup outlives its time-out
// leaves the lookup's thread running until the system resolver gives up:
// against a name server that never answers, up to one such thread per 3.1 s
// of the resolver's own time-out (with glibc's default for one name server,
// up to 4). The library never reads, writes or closes a descriptor it cannot
// confirm as its own; not guarded is a host thread that closes one of them
// and reuses its number while a line is written or a post is in progress. A
// host should not close descriptors it does not own, except in a forked
// child before its first record.
//
// fork(): handlers registered with pthread_atfork make the fork wait until
// no thread is inside a registry's lock; a removal in progress delays the
// fork until it ends. The parent carries on unchanged. The child starts
// with empty queues (what was queued is the parent's to send) and the same
// servers and levels, through fresh reporters (new streams, counts from
// zero) that its first call makes, each with a new connection and writer
// thread; the inherited ones are never used or destroyed.
//
// Threads: every call is thread-safe. One lock per object serialises
// registration, removal and the hand-over of each record to the servers.
// Logging calls never wait for the network; only a removal waits for its
// server's post in progress (at most about 3.1 s), and the calls behind it
// on the same object wait as long.
//
// Calls from inside the logger: a call made on a thread that is already
// inside one of this library's calls (a host's wrapper around write() that
// logs, reached from the local log's write; a signal handler that logs)
// returns at once and writes nothing, not even to the local log, which is
// where such a recursion would start. A call from a server's writer thread
// (a host's wrapper around connect() that logs) goes to the local log only,
// never to the servers, and never waits for the lock. Still, the logger is
// not async-signal-safe: never call it from a signal handler.
//
// Exit: the process-wide instance is never freed. At process exit, or when
// the library is unloaded, its servers are removed as by
// RemoveHTTPServerAddress (queued records discarded, writers joined); a
// call after that, from a destructor or a thread still running, goes to
// the local log only and sends nothing. An object the host constructs
// itself must not be called during or after its destruction.
#pragma once

#include "NetLogServerStatus.h"
#include "Tamsu_Util.h"
#include "tamsu_netlog_export.h"
#include "tamsu_netlog_version.h"

#include <cstdarg>
#include <string>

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

    // The process-wide logger, created on the first call and never freed.
    // At process exit, or when the library is unloaded, its servers are
    // removed, discarding what is still queued (see "Exit" above); calls
    // after that reach the local log only. Thread-safe: concurrent first
    // calls wait for the one that creates it. Throws std::bad_alloc when it
    // cannot be created; the next call tries again.
    static Tamsu_NetLog& Instance();

    // Registers the server at strAddress (a base address such as
    // "http://host:port"; records go to strAddress + "/api/unloadlog") with
    // a minimum level, and starts its writer thread. An address that is
    // already registered only gets the new level; what it has queued stays.
    // Addresses are compared byte for byte: "http://a/" and "http://a" are
    // two servers. An empty address takes records and sends nothing, and so
    // does one with a '?' or '#', which would move or cut the upload path.
    // The path is sent as written, dot segments included. "user:password@"
    // in the address is sent as HTTP Basic authentication with every post,
    // in the clear over http. https peers are verified against the system's
    // trust store.
    // Only records written after this call reach the server. Throws
    // (std::bad_alloc, std::system_error) when the server's reporter cannot
    // be created; nothing is registered then. Thread-safe; it never waits
    // for the network, but it waits for calls in progress on this object,
    // such as a removal, which waits for its server's post.
    void AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel);

    // Unregisters the server and discards what it had queued: a host that
    // wants its last records delivered calls Flush before removing. Blocks the
    // caller, and every other call on this object, until the server's writer
    // thread has ended, which can include a post in progress and the pause
    // after it (at most about 3.1 s). Unknown addresses are ignored.
    // Thread-safe.
    void RemoveHTTPServerAddress(const std::string& strAddress);

    // Writes one printf-style record to the local log (standard error), then
    // offers it to every registered server and returns; a writer thread per
    // server posts it later. Never waits for the network; it waits for the
    // local write and for other calls on this object, and a removal among
    // them waits for its server's post in progress (at most about 3.1 s).
    // The message is formatted once, on the calling thread, for the local
    // log and the servers alike, so a %n is written once (twice, with the
    // same value, for a message longer than 8 KB, which is formatted again
    // into a buffer of its size). A record that no server's level lets
    // through is left to the local log alone, as with no server at all.
    // A call takes about 16 KB of the calling thread's stack (18 KB for
    // WriteLogWithFileName), 20 KB at most as shipped: mind it on threads
    // with small stacks, or a handler on an alternate signal stack.
    //
    // Dropped, for a server, without notice: a record below the server's
    // level; each of the message, module and function texts beyond 4094
    // bytes, or up to 3 bytes less so as not to split a UTF-8 character
    // (the local log gets them whole); the oldest queued record when
    // one more arrives while 301 are queued; a whole batch whose post fails;
    // what is queued when the server is removed or the object destroyed.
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

    // Fills status with what the server registered at strAddress has done
    // (see tag_NetLogServerStatus). Returns false, and leaves status alone
    // (or partly filled, when memory runs out), for an address that is not
    // registered. Never waits for a post: it
    // waits only as other calls on this object do, behind a removal in
    // progress. Writes nothing anywhere. Thread-safe.
    bool GetHTTPServerStatus(const std::string& strAddress, tag_NetLogServerStatus& status) const;

    // BLOCKS until every record queued for any server when the call began
    // (the post in flight included) has been in a post that ended, or until
    // nTimeoutMs milliseconds have passed. Returns true only when every
    // record written since the previous Flush that waited (since the
    // server's registration for the first) was delivered, answered 2xx in
    // time: a record dropped from a full queue, or in a post that failed,
    // before or during the call, makes it false, and so does a server whose
    // address sends nothing. The servers are flushed in parallel, and the
    // 100 ms pause after each post stays, so it takes at most about one post
    // in flight, one pause and one post (3 s each at most) however many
    // servers there are. A server removed during the call makes it false as
    // soon as its writer has ended. With nTimeoutMs <= 0 it does not wait:
    // true when nothing is queued or in flight and nothing was lost since the
    // previous Flush. It holds no lock while it waits: other threads log on,
    // and their records may go out in the same posts. Safe in a forked child.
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
