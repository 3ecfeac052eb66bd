// SPDX-License-Identifier: MIT
// zkSubNet: the delivery path to one log server.
//
// Who calls what: the registry calls every public operation, always under
// its own lock, so at most one host thread is inside a reporter at a time;
// the level and the stamp cache rely on that. WriteLog filters by level,
// stamps the record with the local time and queues it: it never waits for
// the network, only for the queue's mutex. The reporter's own writer thread
// takes everything queued in one go, posts it as one JSON array to the
// address followed by "/api/unloadlog", pauses 100 ms and takes again.
// Best effort: one attempt per batch, a failed batch is lost, and beyond
// 301 queued records the oldest is dropped.
#pragma once

#include "NetLogItem.h"
#include "SyncDeque.h"
#include "Tamsu_Http.h"
#include "Tamsu_Util.h"
#include "TimeStampText.h"

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

class zkSubNet {
public:
    // Starts the writer thread as its very last step. Throws when the HTTP
    // client or the thread cannot be created; then nothing is left running.
    explicit zkSubNet(const std::string& strAddress);

    // Discards what is queued, then joins the writer thread, which first
    // finishes a post in progress and the pause after it. On the writer
    // thread itself (the host exits from code that runs there), the thread
    // is detached instead: a thread cannot join itself.
    ~zkSubNet();

    zkSubNet(const zkSubNet&) = delete;
    zkSubNet& operator=(const zkSubNet&) = delete;

    // Discards what is queued and queues nothing more; the writer ends once
    // a post in progress and the pause after it are over. Does not wait for
    // that: the destructor does.
    void Stop();

    void SetReportLevel(log_level Level);
    log_level ReportLevel() const;

    // Queues the record with the message szLog[0, nLogLength) and the module
    // and function texts cut by CutForServers. Returns 0 when the level
    // filter drops the record, 1 otherwise (also when queueing failed).
    // Copies every text before it returns.
    int WriteLog(log_level slevel, const char* modulename, const char* funinfo, const char* szLog,
                 std::size_t nLogLength);

    // In a child process after fork(), in the fork handler: the reporter
    // belongs to the parent's writer thread, which does not exist here, so
    // it must never be used or destroyed again; only the child's copies of
    // its sockets are closed. Allocates nothing.
    void AbandonInChild();
    bool IsInherited() const;

private:
    friend struct zkSubNetAccess;  // lets tests and the fuzzer reach the body builder

    void WriteThread();
    void UploadBatch(const std::vector<tag_NetLogItem>& batch);
    static std::string FormatLogItem(const std::vector<tag_NetLogItem>& varlist);

    std::thread m_writeThread;
    log_level m_ReportLevel;
    TimeStampCache m_stampCache;  // used by WriteLog only, which the registry serialises
    bool m_bInherited = false;    // set in a forked child, read under the registry's lock
    std::string m_strServerAddress;
    Tamsu_HttpClient m_httpClient;
    concurrent_dueue<tag_NetLogItem> m_vrWriteList;
};
