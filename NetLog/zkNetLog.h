// SPDX-License-Identifier: MIT
// zkNetLog: the registry of log servers behind one Tamsu_NetLog.
//
// One mutex serialises everything: registration, removal (including the
// join of the removed server's writer thread), and every write, which
// formats the message once and hands it to each reporter in ascending byte
// order of the addresses. Nothing that runs under the lock calls back into
// the logger.
#pragma once

#include "Tamsu_Util.h"

#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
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
    void AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel);

    // Destroys the server's reporter, discarding what it had queued. Blocks
    // until its writer thread has ended. Unknown addresses are ignored.
    void RemoveHTTPServerAddress(const std::string& strAddress);

    // Consumes args. Returns 1.
    int WriteLog(log_level slevel, const char* modulename, const char* funinfo, const char* format,
                 va_list args);

    // The fork handlers' steps (see LiveRegistries.h). Before fork(): takes
    // the lock, then every queue's lock. In the parent: releases them. In
    // the child: every server is emptied of the parent's records and gives
    // up its connection, then the lock is released. The servers' new writer
    // threads start with the child's first record, not in the fork handler:
    // a child that only execs or exits starts none.
    void LockForFork();
    void UnlockInForkParent();
    void ResetInForkChild();

private:
    // Caller holds the lock.
    void StartWritersAfterFork();

    std::mutex m_csReportlist;
    std::map<std::string, std::shared_ptr<zkSubNet>> m_vrReportList;
    bool m_bWritersToStart = false;  // in a forked child, until its first record
};
