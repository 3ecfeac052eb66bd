// SPDX-License-Identifier: MIT
// zkSubNet: the delivery path to one log server.
//
// Who calls what: the registry calls every public operation under its own
// lock, so at most one host thread is inside a reporter at a time, except
// GetStatus, which the status calls without it. WriteLog filters by level and queues the
// record, made and stamped once for every server before the registry's
// lock: it never waits for the network, only for the queue's mutex. The
// reporter's own writer thread takes everything queued in one go, posts it
// as one JSON array to the address followed by "/api/unloadlog", pauses
// 100 ms and takes again. Best effort: one attempt per batch, a failed
// batch is lost, and beyond 301 queued records the oldest is dropped. What
// happened to every record is counted (GetStatus), and a flush can learn
// when what is queued has been posted (AddFlushTicket); neither ever waits
// for a post.
//
// Locks: the counts' lock, then the queue's. The writer takes both to note
// a take, so that a reader of the counts never sees records that are
// neither queued nor in flight.
#pragma once

#include "BodyWriter.h"
#include "ExtraHeaders.h"
#include "FlushWaiter.h"
#include "Mutex.h"
#include "NetLogRecord.h"
#include "NetLogServerStatus.h"
#include "NetLogServerTLS.h"
#include "SyncDeque.h"
#include "Tamsu_Http.h"
#include "Tamsu_Util.h"
#include "UploadStream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

class zkSubNet {
public:
    // Starts the writer thread as its very last step. Throws when the HTTP
    // client or the thread cannot be created; then nothing is left running.
    // An address that no post can be made for (see HttpAddress.h) is
    // reported in the status at once; its batches are counted failed.
    explicit zkSubNet(const std::string& strAddress);

    // Stop and Join. On the writer thread itself (the host exits from code
    // that runs there), the thread is detached instead: a thread cannot join
    // itself.
    ~zkSubNet();

    zkSubNet(const zkSubNet&) = delete;
    zkSubNet& operator=(const zkSubNet&) = delete;

    // Discards what is queued and queues nothing more; the writer ends once
    // a post in progress and the pause after it are over. Does not wait for
    // that: Join does.
    void Stop();
    // BLOCKS until the writer has ended (after Stop). A flush still waiting
    // for this server is told that its records were lost.
    void Join();

    void SetReportLevel(log_level Level);
    log_level ReportLevel() const;

    // Queues the record when its level reaches the server's minimum.
    // Returns 0 when the level filter drops it, 1 otherwise (also when
    // queueing failed). The oldest record that a full queue drops goes to
    // dropped, which the caller destroys after its own lock.
    int WriteLog(const SharedNetLogItem& record, SharedNetLogItem& dropped);
    int WriteLog(const SharedNetLogItem& record)
    {
        SharedNetLogItem dropped;
        return WriteLog(record, dropped);
    }

    // What this server's records have met since the reporter was made, all
    // in one moment. Never waits for a post.
    void GetStatus(tag_NetLogServerStatus& status) TAMSU_EXCLUDES(m_csStatus);

    // The TLS files (and the key's pass phrase) of the following posts, the
    // whole set checked first: each file read and parsed, the key matching
    // its certificate and opened with the phrase. False when the set cannot
    // be used; the status then says why, naming the file, and posts go on
    // with the files they had. When true, the next post drops the kept
    // connection, so that it is verified against what the files hold now.
    bool SetTLS(const tag_NetLogServerTLS& tls) TAMSU_EXCLUDES(m_csStatus);
    const tag_NetLogServerTLS& TLS() const;

    // The headers the following posts add (see ExtraHeaders.h), in place of
    // those they had. False when the set is refused; the status then says
    // why, and posts go on with the headers they had.
    bool SetHeaders(const ExtraHeaderList& headers) TAMSU_EXCLUDES(m_csStatus);
    const ExtraHeaderList& Headers() const;

    // For a flush: this server's records written since the last flush that
    // completed, up to now, as waiter's part (see FlushWaiter). Without
    // bWait, records still queued or in flight make the waiter time out.
    void AddFlushTicket(const std::shared_ptr<FlushWaiter>& waiter, bool bWait)
        TAMSU_EXCLUDES(m_csStatus);

    // After Join: whether anything accepted since the last completed flush
    // was not delivered (discarded from the queue by Stop included).
    bool LostSinceLastFlush() TAMSU_EXCLUDES(m_csStatus);

    // In a child process after fork(), in the fork handler: the reporter
    // belongs to the parent's writer thread, which does not exist here, so
    // it must never be used or destroyed again; only the child's copies of
    // its sockets are closed. Allocates nothing.
    void AbandonInChild();

private:
    friend struct zkSubNetAccess;  // lets tests and the fuzzer reach the body builder

    using Batch = std::vector<SharedNetLogItem>;

    // The records of one flush, by their numbers.
    struct FlushTicket {
        uint64_t dwLast = 0;
        bool bDelivered = true;
        std::shared_ptr<FlushWaiter> waiter;
    };

    enum class PostOutcome { kDelivered, kFailed, kUnknown };

    // What the writer has seen of the records it took, under m_csStatus.
    struct Outcomes {
        uint64_t dwBatchesPosted = 0;
        uint64_t dwBatchesDelivered = 0;
        uint64_t dwBatchesFailed = 0;
        uint64_t dwBatchesUnknown = 0;
        uint64_t dwRecordsDelivered = 0;
        uint64_t dwRecordsFailed = 0;
        uint64_t dwRecordsUnknown = 0;
        uint64_t dwInFlight = 0;  // records of the post in flight
        int32_t nLastStatus = 0;
        std::string strLastError;
        int64_t tmLastDelivered = 0;
        int64_t tmLastFailed = 0;
        // Every record numbered up to this one has been in a post that
        // ended, or was dropped from the full queue.
        uint64_t dwEndedThrough = 0;
        // The newest record not delivered so far (dropped, failed, unknown).
        uint64_t dwLastNotDelivered = 0;
    };

    static void* WriterEntry(void* reporter);
    void WriteThread();
    // Waits for records and takes them all, noting the take: false once the
    // queue is stopped.
    bool TakeBatch(Batch& batch, uint64_t& dwFirst, uint64_t& dwLast) TAMSU_EXCLUDES(m_csStatus);
    void UploadBatch(const Batch& batch, uint64_t dwFirst, uint64_t dwLast);
    void PostBatch(const Batch& batch, uint64_t dwFirst, uint64_t dwLast);
    static void FormatLogItem(BodyWriter& writer, const Batch& varlist, std::string& body);

    void NoteTaken(uint64_t dwFirst, uint64_t dwLast) TAMSU_REQUIRES(m_csStatus);
    void NoteOutcome(PostOutcome outcome, uint64_t dwFirst, uint64_t dwLast, int32_t nStatus,
                     std::string strWhy) TAMSU_EXCLUDES(m_csStatus);
    void NoteNotDelivered(uint64_t dwFirst, uint64_t dwLast) TAMSU_REQUIRES(m_csStatus);
    void SettleFlushTickets() TAMSU_REQUIRES(m_csStatus);
    // The TLS settings of the next post, and whether its kept connection
    // must go first (settings set since the last post).
    tag_NetLogServerTLS TLSOfNextPost(bool& bDropConnection) TAMSU_EXCLUDES(m_csStatus);
    std::shared_ptr<const ExtraHeaderList> HeadersOfNextPost() TAMSU_EXCLUDES(m_csStatus);

    // Made with pthread_create, for its stack size; joinable until joined
    // or detached.
    pthread_t m_writeThread{};
    bool m_bWriterJoinable = false;
    // Written under the registry's lock; the status reads it without.
    std::atomic<log_level> m_ReportLevel;
    // The same, so that a forked child can copy it without the status lock,
    // which a parent's writer may have held; the writer has its own copy.
    tag_NetLogServerTLS m_tls;
    ExtraHeaderList m_headers;  // the same, for the same reason
    std::string m_strServerAddress;
    std::string m_strAddressProblem;  // empty when posts can be made
    UploadStream m_stream;            // set before the writer starts, never changed
    BodyWriter m_bodyWriter;          // the writer thread's alone
    std::string m_strBody;  // the writer thread's alone: the body's memory, batch after batch
    std::atomic<uint64_t> m_dwDroppedError{0};
    const std::shared_ptr<FlushAccount> m_flushAccount;
    Mutex m_csStatus;
    Outcomes m_outcomes TAMSU_GUARDED_BY(m_csStatus);
    std::vector<FlushTicket> m_vrFlushTickets TAMSU_GUARDED_BY(m_csStatus);
    tag_NetLogServerTLS m_tlsOfPosts TAMSU_GUARDED_BY(m_csStatus);
    // Set with m_tlsOfPosts, taken by the writer with it.
    std::atomic<bool> m_bDropConnection{false};
    // Shared with the post that took it: a post copies no header under the lock.
    std::shared_ptr<const ExtraHeaderList> m_headersOfPosts TAMSU_GUARDED_BY(m_csStatus);
    Tamsu_HttpClient m_httpClient;
    concurrent_dueue<SharedNetLogItem> m_vrWriteList;
};
