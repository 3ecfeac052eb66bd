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
// 301 queued records the oldest is dropped. What happened to every record
// is counted (GetStatus), and a flush can wait for what is queued to have
// been posted (AddFlushTicket); neither ever waits for a post.
#pragma once

#include "BodyWriter.h"
#include "FlushWaiter.h"
#include "Mutex.h"
#include "NetLogItem.h"
#include "NetLogServerStatus.h"
#include "SyncDeque.h"
#include "Tamsu_Http.h"
#include "Tamsu_Util.h"
#include "TimeStampText.h"
#include "UploadStream.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

    // What this server's records have met since the reporter was made.
    // Waits for the queue's and the counts' locks only, never for a post.
    void GetStatus(tag_NetLogServerStatus& status);

    // For a flush. A flush covers the records accepted since the previous
    // flush that waited, up to now. kDelivered or kLost when they have all
    // been resolved already (in posts that ended, or dropped from the full
    // queue); otherwise kOutstanding, or with bWait kWaiting: waiter is then
    // told when the last of them has been in a post that ended, and whether
    // every one of them was delivered (a record dropped, or the reporter's
    // destruction, counts as lost).
    enum class FlushState { kDelivered, kLost, kOutstanding, kWaiting };
    FlushState AddFlushTicket(const std::shared_ptr<FlushWaiter>& waiter, bool bWait);

    // In a child process after fork(), in the fork handler: the reporter
    // belongs to the parent's writer thread, which does not exist here, so
    // it must never be used or destroyed again; only the child's copies of
    // its sockets are closed. Allocates nothing.
    void AbandonInChild();
    bool IsInherited() const;

private:
    friend struct zkSubNetAccess;  // lets tests and the fuzzer reach the body builder

    // The records of one flush, by their numbers.
    struct FlushTicket {
        uint64_t dwFirst = 1;
        uint64_t dwLast = 0;
        bool bLost = false;
        std::shared_ptr<FlushWaiter> waiter;
    };

    // What the writer has seen of the records it took, under m_csStatus.
    struct Outcomes {
        uint64_t dwBatchesPosted = 0;
        uint64_t dwBatchesDelivered = 0;
        uint64_t dwBatchesFailed = 0;
        uint64_t dwRecordsDelivered = 0;
        uint64_t dwRecordsFailed = 0;
        int32_t nLastStatus = 0;
        std::string strLastError;
        int64_t tmLastDelivered = 0;
        int64_t tmLastFailed = 0;
        // Every record numbered up to this one has been posted in a post
        // that ended, or dropped from the full queue.
        uint64_t dwEndedThrough = 0;
        // The newest record lost so far (dropped, or in a failed post), and
        // the newest a flush that waited has covered.
        uint64_t dwLastLost = 0;
        uint64_t dwFlushedThrough = 0;
    };

    void WriteThread();
    void UploadBatch(const std::vector<tag_NetLogItem>& batch, uint64_t dwFirst, uint64_t dwLast);
    void PostBatch(const std::vector<tag_NetLogItem>& batch, uint64_t dwFirst, uint64_t dwLast);
    static std::string FormatLogItem(const std::vector<tag_NetLogItem>& varlist);

    void NoteTaken(uint64_t dwFirst) TAMSU_EXCLUDES(m_csStatus);
    void NoteDelivered(uint64_t dwFirst, uint64_t dwLast, int32_t nStatus)
        TAMSU_EXCLUDES(m_csStatus);
    void NoteFailed(uint64_t dwFirst, uint64_t dwLast, int32_t nStatus, std::string strWhy)
        TAMSU_EXCLUDES(m_csStatus);
    void NoteLost(uint64_t dwFirst, uint64_t dwLast) TAMSU_REQUIRES(m_csStatus);
    void SettleFlushTickets() TAMSU_REQUIRES(m_csStatus);

    std::thread m_writeThread;
    log_level m_ReportLevel;
    TimeStampCache m_stampCache;  // used by WriteLog only, which the registry serialises
    bool m_bInherited = false;    // set in a forked child, read under the registry's lock
    std::string m_strServerAddress;
    UploadStream m_stream;    // set before the writer starts, never changed
    BodyWriter m_bodyWriter;  // the writer thread's alone
    std::string m_strBody;    // the writer thread's alone: the body's memory, batch after batch
    std::atomic<uint64_t> m_dwDroppedError{0};
    Mutex m_csStatus;
    Outcomes m_outcomes TAMSU_GUARDED_BY(m_csStatus);
    std::vector<FlushTicket> m_vrFlushTickets TAMSU_GUARDED_BY(m_csStatus);
    Tamsu_HttpClient m_httpClient;
    concurrent_dueue<tag_NetLogItem> m_vrWriteList;
};
