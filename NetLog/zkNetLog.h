// SPDX-License-Identifier: MIT
// zkNetLog: the registry of log servers behind one Tamsu_NetLog.
//
// One mutex serialises everything: registration, removal (including the
// join of the removed server's writer thread), and every write, which hands
// the formatted message to each reporter in ascending byte order of the
// addresses. Nothing that runs under the lock calls back into the logger.
#pragma once

#include "Mutex.h"
#include "NetLogServerStatus.h"
#include "Tamsu_Util.h"

#include <atomic>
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

    // Fills status for a registered address; false, leaving status alone,
    // for another. Waits for the lock, never for a post.
    bool GetHTTPServerStatus(const std::string& strAddress, tag_NetLogServerStatus& status)
        TAMSU_EXCLUDES(m_csReportlist);

    // Waits, without the lock, until every record queued or in flight now
    // has been in a post that ended, or until the time-out; see
    // Tamsu_NetLog::Flush.
    bool Flush(int nTimeoutMs) TAMSU_EXCLUDES(m_csReportlist);

    // Removes every server as RemoveHTTPServerAddress does; from then on
    // records and registrations are ignored. For the process-wide instance
    // at exit, whose registry is never destroyed.
    void Close() TAMSU_EXCLUDES(m_csReportlist);

    // The fork handlers' steps (see LiveRegistries.h). Before fork(): takes
    // the lock. In the parent: releases it. In the child: every reporter is
    // the parent's, left unused and never destroyed (its locks and transfer
    // state belong to threads that do not exist there), the child's copies
    // of its sockets closed, then the lock is released. Fresh reporters for
    // the same addresses and levels are made by the child's first call that
    // reaches them, not in the fork handler: a child that only execs or
    // exits starts no thread.
    void LockForFork() TAMSU_ACQUIRE(m_csReportlist);
    void UnlockInForkParent() TAMSU_RELEASE(m_csReportlist);
    void ForgetReportersInForkChild() TAMSU_RELEASE(m_csReportlist);

private:
    using ReportList = std::map<std::string, std::shared_ptr<zkSubNet>>;

    // Stops every queue, then erases every entry.
    void RemoveAll() TAMSU_REQUIRES(m_csReportlist);
    // After any change of the servers or of a level.
    void UpdateLowestLevel() TAMSU_REQUIRES(m_csReportlist);

    void ReplaceInheritedReporters() TAMSU_REQUIRES(m_csReportlist);
    // Erases an entry: its reporter is destroyed, or forgotten if inherited.
    void Erase(ReportList::iterator entry) TAMSU_REQUIRES(m_csReportlist);

    Mutex m_csReportlist;
    ReportList m_vrReportList TAMSU_GUARDED_BY(m_csReportlist);
    // In a forked child, until every inherited reporter is replaced.
    bool m_bInherited TAMSU_GUARDED_BY(m_csReportlist) = false;
    bool m_bClosed TAMSU_GUARDED_BY(m_csReportlist) = false;
    // The lowest minimum level of any server, written under the lock, read
    // without it; above every level while there is no server.
    std::atomic<int64_t> m_nLowestLevel{kNoServer};
    static constexpr int64_t kNoServer = INT64_MAX;
};
