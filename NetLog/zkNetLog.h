// SPDX-License-Identifier: MIT
// zkNetLog: the registry of log servers behind one Tamsu_NetLog.
//
// One mutex serialises registration, removal (including the join of the
// removed server's writer thread), the hand-over of each record to the
// servers, in ascending byte order of the addresses, and the start of a
// flush. A record is made, stamped and cut once, before the lock; under it
// each server only tests its level and queues a reference. Nothing that
// runs under the lock calls back into the logger. A flush waits for the
// lock no longer than its time-out, and for the posts without it.
// The status takes none of it: every change of the servers publishes a
// copy of their list under a small lock of its own, never held across a
// join or a post, and the status reads that copy.
#pragma once

#include "ExtraHeaders.h"
#include "LiveRegistries.h"
#include "Mutex.h"
#include "NetLogRecord.h"
#include "NetLogServerStatus.h"
#include "NetLogServerTLS.h"
#include "Tamsu_Util.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class zkSubNet;

class zkNetLog {
public:
    zkNetLog();
    // Discards what every server has queued, then destroys the reporters.
    ~zkNetLog();

    zkNetLog(const zkNetLog&) = delete;
    zkNetLog& operator=(const zkNetLog&) = delete;

    // Registers a server, or changes the level of a registered one. Throws
    // when its reporter cannot be created; the registry is then unchanged.
    void AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel)
        TAMSU_EXCLUDES(m_csReportlist);

    // Destroys the server's reporter, discarding what it had queued. Blocks
    // until its writer thread has ended. Unknown addresses are ignored.
    void RemoveHTTPServerAddress(const std::string& strAddress) TAMSU_EXCLUDES(m_csReportlist);

    // Whether some server's minimum level lets slevel through: a record that
    // no server takes need not be formatted for them. Takes no lock.
    bool AnyServerTakes(log_level slevel) const;

    // Offers the message szLog[0, nLogLength), already formatted and cut for
    // the servers, to every server. Returns 1.
    int WriteLog(log_level slevel, const char* modulename, const char* funinfo, const char* szLog,
                 std::size_t nLogLength) TAMSU_EXCLUDES(m_csReportlist);
    // The same, stamped with instant: the clock reading the local log's line
    // of the same call was stamped with.
    int WriteLog(std::chrono::system_clock::time_point instant, log_level slevel,
                 const char* modulename, const char* funinfo, const char* szLog,
                 std::size_t nLogLength) TAMSU_EXCLUDES(m_csReportlist);

    // Fills status for a registered address; false, leaving status alone,
    // for another, and for one whose removal has begun. Waits for neither
    // the registry's lock nor a post.
    bool GetHTTPServerStatus(const std::string& strAddress, tag_NetLogServerStatus& status)
        TAMSU_EXCLUDES(m_csReportlist);

    // The server's TLS files from its next post on; false for an address
    // that is not registered or files that cannot be read.
    bool SetHTTPServerTLS(const std::string& strAddress, const tag_NetLogServerTLS& tls)
        TAMSU_EXCLUDES(m_csReportlist);

    // The headers of the server's next posts on; false for an address that
    // is not registered or a set that ExtraHeadersProblem refuses.
    bool SetHTTPServerHeaders(const std::string& strAddress, const ExtraHeaderList& headers)
        TAMSU_EXCLUDES(m_csReportlist);

    // See Tamsu_NetLog::Flush. Waits at most nTimeoutMs, for the lock too.
    bool Flush(int nTimeoutMs) TAMSU_EXCLUDES(m_csReportlist);

    // Removes every server as RemoveHTTPServerAddress does; from then on
    // records and registrations are ignored and a flush is false. For the
    // process-wide instance at exit, whose registry is never destroyed.
    void Close() TAMSU_EXCLUDES(m_csReportlist);

    // The fork handler's steps (see LiveRegistries.h). Before fork(): takes
    // the lock. In the parent: releases it. In the child: the reporters are
    // the parent's (their locks and transfer state belong to threads that
    // do not exist there): the whole map of them goes to a list that is
    // never freed, never used or destroyed, with only the child's copies of
    // their sockets closed, then the lock is released. Fresh reporters for
    // the same addresses, levels, TLS files and headers are made by the
    // child's first call, not in the fork handler: a child that only execs
    // or exits starts no thread.
    void LockForFork() TAMSU_ACQUIRE(m_csReportlist, m_csPublished);
    void UnlockInForkParent() TAMSU_RELEASE(m_csReportlist, m_csPublished);
    void HandOverInForkChild() TAMSU_RELEASE(m_csReportlist, m_csPublished);

private:
    using ReportList = std::map<std::string, std::shared_ptr<zkSubNet>>;
    struct ServerMap;

    // The map of this process's servers; after a fork, made anew by the
    // first call from what the parent had.
    ReportList& Servers() TAMSU_REQUIRES(m_csReportlist);
    void ReplaceInheritedServers() TAMSU_REQUIRES(m_csReportlist);
    // Stops every queue, then removes every server.
    void RemoveAll() TAMSU_REQUIRES(m_csReportlist);
    // Joins the stopped server's writer and erases it, noting what it lost.
    void Erase(ReportList::iterator entry) TAMSU_REQUIRES(m_csReportlist);
    // After any change of the servers or of a level.
    void UpdateLowestLevel() TAMSU_REQUIRES(m_csReportlist);
    // After any change of the servers: what the status reads, all of them
    // but leaving (a server whose removal begins).
    void Publish(const std::string* leaving = nullptr) TAMSU_REQUIRES(m_csReportlist)
        TAMSU_EXCLUDES(m_csPublished);
    void PublishNone() TAMSU_REQUIRES(m_csReportlist) TAMSU_EXCLUDES(m_csPublished);
    // The status under the registry's lock: where no list is published (no
    // memory for it, or a forked child's inherited one).
    bool StatusUnderLock(const std::string& strAddress, tag_NetLogServerStatus& status)
        TAMSU_EXCLUDES(m_csReportlist);

    LiveRegistryLink m_liveLink;  // the fork handler's list's, under that list's lock
    Mutex m_csReportlist;
    ReportList m_vrReportList TAMSU_GUARDED_BY(m_csReportlist);
    // A node ready to take the map to the never-freed list in a forked child, where
    // nothing may be allocated: there whenever the map holds a server.
    std::unique_ptr<ServerMap> m_spareForFork TAMSU_GUARDED_BY(m_csReportlist);
    // In a forked child, until its servers are made anew: the parent's map,
    // in the never-freed list.
    ServerMap* m_inherited TAMSU_GUARDED_BY(m_csReportlist) = nullptr;
    bool m_bClosed TAMSU_GUARDED_BY(m_csReportlist) = false;
    // The servers as the status sees them; null where the status takes the
    // registry's lock instead. Taken after m_csReportlist.
    Mutex m_csPublished;
    std::shared_ptr<const ReportList> m_published TAMSU_GUARDED_BY(m_csPublished);
    // In a forked child, the parent's published list, put aside unread
    // until the child's first call makes its own servers.
    std::shared_ptr<const ReportList> m_inheritedPublished TAMSU_GUARDED_BY(m_csPublished);
    // Removals (and the teardown) that lost records, and how many of them a
    // completed flush covered: a flush covers those that none had covered
    // when it was called.
    uint64_t m_dwRemovalLosses TAMSU_GUARDED_BY(m_csReportlist) = 0;
    std::atomic<uint64_t> m_dwRemovalLossesAnswered{0};
    // The lowest minimum level of any server, written under the lock, read
    // without it; above every level while there is no server.
    std::atomic<int64_t> m_nLowestLevel{kNoServer};
    // The block of the last record that full queues dropped, for the next.
    RecordSpare m_recordSpare;
    static constexpr int64_t kNoServer = INT64_MAX;

    // The maps that forked children inherited, linked through their own
    // nodes: never used, never destroyed. Changed only in a child's fork
    // handler, where no other thread runs.
    static ServerMap* s_keptMaps;
};
