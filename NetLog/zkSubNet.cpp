// SPDX-License-Identifier: MIT
#include "zkSubNet.h"

#include "AllSignalsBlocked.h"
#include "HttpAddress.h"
#include "NetLogLimits.h"
#include "ThreadMark.h"
#include "UploadRequest.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <strings.h>

namespace {

int64_t MillisecondsSinceEpoch()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsDelivered(int32_t result, const tag_http_response& response)
{
    return result == 0 && response.nRequestCode >= 200 && response.nRequestCode <= 299;
}

// Why a post did not deliver: the server's status with what its answer
// says ("HTTP 400: No required SSL certificate was sent"), or the client's
// reason.
std::string WhyNotDelivered(int32_t result, const tag_http_response& response)
{
    if (result == 0 && response.nRequestCode > 0) {
        const std::string summary = Tamsu_HttpClient::AnswerSummary(response);
        return "HTTP " + std::to_string(response.nRequestCode) +
               (summary.empty() ? std::string() : ": " + summary);
    }
    return response.strError.empty() ? std::string("no answer") : response.strError;
}

// Why the batch being handled when an exception came was not posted; an
// allocation failure may be the reason, so nothing here may throw.
std::string WhyNotPosted() noexcept
{
    try {
        throw;
    } catch (const std::exception& error) {
        try {
            return std::string("not posted: ") + error.what();
        } catch (...) {
            return std::string();
        }
    } catch (...) {
        return std::string();
    }
}

}  // namespace

zkSubNet::zkSubNet(const std::string& strAddress)
    : m_ReportLevel(ZLOG_LEVEL_ERROR),
      m_strServerAddress(strAddress),
      m_strAddressProblem(AddressProblem(strAddress)),
      m_stream(UploadStream::New()),
      m_flushAccount(std::make_shared<FlushAccount>())
{
    // TLS is made ready on the registering thread, never first on a writer.
    std::string tlsProblem;
    if (m_strAddressProblem.empty() && strncasecmp(strAddress.c_str(), "https://", 8) == 0) {
        (void)Tamsu_HttpClient::PrepareHttps(tlsProblem);
    }
    {
        MutexLock lock(m_csStatus);
        m_outcomes.strLastError = tlsProblem.empty() ? m_strAddressProblem : tlsProblem;
    }
    m_vrWriteList.SetMaxBufCount(kQueueBound);
    m_vrWriteList.Start();
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, kWriterStackBytes);
        if (error == 0) {
            // The writer takes none of the host's signals.
            const tamsu_process::AllSignalsBlocked quiet;
            error = pthread_create(&m_writeThread, &attributes, &zkSubNet::WriterEntry, this);
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "netlog writer thread");
    }
    m_bWriterJoinable = true;
}

zkSubNet::~zkSubNet()
{
    Stop();
    Join();
}

void zkSubNet::Join()
{
    if (m_bWriterJoinable) {
        m_bWriterJoinable = false;
        if (pthread_equal(m_writeThread, pthread_self()) != 0) {
            pthread_detach(m_writeThread);  // the process ends from here; nothing runs after
        } else {
            pthread_join(m_writeThread, nullptr);
        }
    }
    // What a flush still waits for here was discarded with the queue.
    MutexLock lock(m_csStatus);
    for (FlushTicket& ticket : m_vrFlushTickets) {
        ticket.waiter->Done(false);
    }
    m_vrFlushTickets.clear();
}

void zkSubNet::AbandonInChild() { m_httpClient.AbandonInheritedState(); }

void zkSubNet::Stop() { m_vrWriteList.Stop(); }

void zkSubNet::SetReportLevel(log_level Level)
{
    m_ReportLevel.store(Level, std::memory_order_relaxed);
}

log_level zkSubNet::ReportLevel() const { return m_ReportLevel.load(std::memory_order_relaxed); }

int zkSubNet::WriteLog(const SharedNetLogItem& record, SharedNetLogItem& dropped)
{
    if (static_cast<int32_t>(record->Level()) < static_cast<int32_t>(ReportLevel())) {
        return 0;
    }
    try {
        if (!m_vrWriteList.push_back(SharedNetLogItem(record), dropped)) {
            m_dwDroppedError.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // The record is lost for this server; the host's logging call must
        // not fail.
        m_dwDroppedError.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void zkSubNet::GetStatus(tag_NetLogServerStatus& status)
{
    MutexLock lock(m_csStatus);
    const auto counts = m_vrWriteList.GetCounts();
    status.nReportLevel = ReportLevel();
    status.dwQueued = counts.nQueued;
    status.dwDroppedError = m_dwDroppedError.load(std::memory_order_relaxed);
    status.dwAccepted = counts.dwPushed + status.dwDroppedError;
    status.dwDroppedFull = counts.dwDropped;
    status.dwRecordsInFlight = m_outcomes.dwInFlight;
    status.dwBatchesPosted = m_outcomes.dwBatchesPosted;
    status.dwBatchesDelivered = m_outcomes.dwBatchesDelivered;
    status.dwBatchesFailed = m_outcomes.dwBatchesFailed;
    status.dwBatchesUnknown = m_outcomes.dwBatchesUnknown;
    status.dwRecordsDelivered = m_outcomes.dwRecordsDelivered;
    status.dwRecordsFailed = m_outcomes.dwRecordsFailed;
    status.dwRecordsUnknown = m_outcomes.dwRecordsUnknown;
    status.nLastStatus = m_outcomes.nLastStatus;
    status.strLastError = m_outcomes.strLastError;
    status.tmLastDelivered = m_outcomes.tmLastDelivered;
    status.tmLastFailed = m_outcomes.tmLastFailed;
    status.strStream = m_stream.strStream;
    status.dwNextSequence = counts.dwPushed + 1;
}

bool zkSubNet::SetTLS(const tag_NetLogServerTLS& tls)
{
    // The client's own check, ahead of the next post: what it would refuse.
    tag_http_Request files;
    SetTLSFiles(files, tls);
    std::string problem = Tamsu_HttpClient::TLSFilesProblem(files);
    tag_NetLogServerTLS copy = tls;
    MutexLock lock(m_csStatus);
    if (!problem.empty()) {
        m_outcomes.strLastError = std::move(problem);
        return false;
    }
    m_tlsOfPosts = std::move(copy);
    m_tls = tls;
    // Also for the same file names: their contents may have changed, and
    // the kept connection was verified against the old.
    m_bDropConnection.store(true, std::memory_order_relaxed);
    return true;
}

const tag_NetLogServerTLS& zkSubNet::TLS() const { return m_tls; }

bool zkSubNet::SetHeaders(const ExtraHeaderList& headers)
{
    const std::string problem = ExtraHeadersProblem(m_strServerAddress, headers);
    if (!problem.empty()) {
        std::string why = "headers not set: " + problem;
        MutexLock lock(m_csStatus);
        m_outcomes.strLastError = std::move(why);
        return false;
    }
    // Both copies before anything changes: one that fails changes nothing.
    auto forPosts = std::make_shared<const ExtraHeaderList>(headers);
    ExtraHeaderList kept = headers;
    {
        MutexLock lock(m_csStatus);
        m_headersOfPosts = std::move(forPosts);
    }
    m_headers.swap(kept);
    return true;
}

const ExtraHeaderList& zkSubNet::Headers() const { return m_headers; }

std::shared_ptr<const ExtraHeaderList> zkSubNet::HeadersOfNextPost()
{
    MutexLock lock(m_csStatus);
    return m_headersOfPosts;
}

tag_NetLogServerTLS zkSubNet::TLSOfNextPost(bool& bDropConnection)
{
    MutexLock lock(m_csStatus);
    bDropConnection = m_bDropConnection.exchange(false, std::memory_order_relaxed);
    return m_tlsOfPosts;
}

void zkSubNet::AddFlushTicket(const std::shared_ptr<FlushWaiter>& waiter, bool bWait)
{
    MutexLock lock(m_csStatus);
    const auto counts = m_vrWriteList.GetCounts();
    const uint64_t dwFirst = m_flushAccount->dwAnsweredThrough.load(std::memory_order_relaxed) + 1;
    const uint64_t dwLast = counts.dwPushed;
    const uint64_t dwErrors = m_dwDroppedError.load(std::memory_order_relaxed);
    // Losses are noted in the order of the numbers, so one at or after
    // dwFirst is one of this flush's records.
    const bool bDelivered =
        m_outcomes.dwLastNotDelivered < dwFirst &&
        dwErrors <= m_flushAccount->dwErrorsAnswered.load(std::memory_order_relaxed);
    if (dwLast <= m_outcomes.dwEndedThrough) {
        waiter->AddResolved(m_flushAccount, dwLast, dwErrors, bDelivered);
        return;
    }
    waiter->AddPending(m_flushAccount, dwLast, dwErrors);
    if (!bWait) {
        return;  // the waiter times out on it at once
    }
    m_vrFlushTickets.push_back(FlushTicket{dwLast, bDelivered, waiter});
}

bool zkSubNet::LostSinceLastFlush()
{
    MutexLock lock(m_csStatus);
    const auto counts = m_vrWriteList.GetCounts();
    return m_outcomes.dwEndedThrough < counts.dwPushed ||
           m_outcomes.dwLastNotDelivered >
               m_flushAccount->dwAnsweredThrough.load(std::memory_order_relaxed) ||
           m_dwDroppedError.load(std::memory_order_relaxed) >
               m_flushAccount->dwErrorsAnswered.load(std::memory_order_relaxed);
}

void* zkSubNet::WriterEntry(void* reporter)
{
    static_cast<zkSubNet*>(reporter)->WriteThread();
    return nullptr;
}

void zkSubNet::WriteThread()
{
    // Its own name, so that a host's threads keep theirs and a thread list
    // tells the writers apart.
    pthread_setname_np(pthread_self(), "netlog-writer");
    // A host's wrapper around connect() that logs from here reaches the
    // local log only: the registry's lock may be held by a removal that
    // is joining this very thread.
    tamsu_process::ThreadMark::MarkWriterThread();
    Batch stWaitItemlist;
    for (;;) {
        uint64_t dwFirst = 0;
        uint64_t dwLast = 0;
        try {
            if (!TakeBatch(stWaitItemlist, dwFirst, dwLast)) {
                return;  // stopped
            }
        } catch (...) {
            // No room for the batch: the queue kept it and counts what it
            // drops meanwhile. The next take follows the pause, so that the
            // writer does not spin while memory is short.
            std::this_thread::sleep_for(kPauseAfterPost);
            continue;
        }
        UploadBatch(stWaitItemlist, dwFirst, dwLast);
    }
}

bool zkSubNet::TakeBatch(Batch& batch, uint64_t& dwFirst, uint64_t& dwLast)
{
    while (m_vrWriteList.wait_until_not_empty()) {
        MutexLock lock(m_csStatus);
        if (m_vrWriteList.pop_front_all_now(batch, dwFirst, dwLast) != 0) {
            NoteTaken(dwFirst, dwLast);
            return true;
        }
    }
    return false;
}

void zkSubNet::UploadBatch(const Batch& batch, uint64_t dwFirst, uint64_t dwLast)
{
    // No request and no pause for an address that names no server.
    if (!m_strAddressProblem.empty()) {
        NoteOutcome(PostOutcome::kFailed, dwFirst, dwLast, 0, m_strAddressProblem);
        return;
    }
    PostBatch(batch, dwFirst, dwLast);
}

void zkSubNet::PostBatch(const Batch& batch, uint64_t dwFirst, uint64_t dwLast)
{
    bool noted = false;
    try {
        FormatLogItem(m_bodyWriter, batch, m_strBody);
        bool bDropConnection = false;
        tag_NetLogServerTLS tls = TLSOfNextPost(bDropConnection);
        if (bDropConnection) {
            m_httpClient.DropConnection();
        }
        tag_http_Request request =
            UploadRequest(m_strServerAddress, std::move(m_strBody), m_stream, dwFirst, dwLast, tls);
        if (const auto headers = HeadersOfNextPost()) {
            AddExtraHeaders(request, *headers);
        }
        tag_http_response response;
        const int32_t result = m_httpClient.DoHttp(request, response);
        m_strBody = std::move(request.strBody);  // its memory serves the next batch
        if (IsDelivered(result, response)) {
            NoteOutcome(PostOutcome::kDelivered, dwFirst, dwLast, response.nRequestCode, {});
        } else {
            NoteOutcome(result == Tamsu_HttpClient::kNoAnswerAfterSending ? PostOutcome::kUnknown
                                                                          : PostOutcome::kFailed,
                        dwFirst, dwLast, response.nRequestCode, WhyNotDelivered(result, response));
        }
        noted = true;
        std::this_thread::sleep_for(kPauseAfterPost);
    } catch (...) {
        // The batch is lost and the pause skipped; the next take follows.
        if (!noted) {
            NoteOutcome(PostOutcome::kFailed, dwFirst, dwLast, 0, WhyNotPosted());
        }
    }
}

void zkSubNet::FormatLogItem(BodyWriter& writer, const Batch& varlist, std::string& body)
{
    writer.Write(varlist, body);
}

void zkSubNet::NoteTaken(uint64_t dwFirst, uint64_t dwLast)
{
    ++m_outcomes.dwBatchesPosted;
    m_outcomes.dwInFlight = dwLast - dwFirst + 1;
    // Whatever lies between the last batch and this one was dropped from
    // the full queue meanwhile.
    if (dwFirst > m_outcomes.dwEndedThrough + 1) {
        NoteNotDelivered(m_outcomes.dwEndedThrough + 1, dwFirst - 1);
    }
    m_outcomes.dwEndedThrough = dwFirst - 1;
    SettleFlushTickets();
}

void zkSubNet::NoteOutcome(PostOutcome outcome, uint64_t dwFirst, uint64_t dwLast, int32_t nStatus,
                           std::string strWhy)
{
    const uint64_t records = dwLast - dwFirst + 1;
    MutexLock lock(m_csStatus);
    m_outcomes.dwInFlight = 0;
    m_outcomes.nLastStatus = nStatus;
    switch (outcome) {
        case PostOutcome::kDelivered:
            ++m_outcomes.dwBatchesDelivered;
            m_outcomes.dwRecordsDelivered += records;
            m_outcomes.tmLastDelivered = MillisecondsSinceEpoch();
            break;
        case PostOutcome::kFailed:
            ++m_outcomes.dwBatchesFailed;
            m_outcomes.dwRecordsFailed += records;
            break;
        case PostOutcome::kUnknown:
            ++m_outcomes.dwBatchesUnknown;
            m_outcomes.dwRecordsUnknown += records;
            break;
    }
    if (outcome != PostOutcome::kDelivered) {
        m_outcomes.strLastError = std::move(strWhy);
        m_outcomes.tmLastFailed = MillisecondsSinceEpoch();
        NoteNotDelivered(dwFirst, dwLast);
    }
    m_outcomes.dwEndedThrough = dwLast;
    SettleFlushTickets();
}

void zkSubNet::NoteNotDelivered(uint64_t dwFirst, uint64_t dwLast)
{
    m_outcomes.dwLastNotDelivered = dwLast;
    for (FlushTicket& ticket : m_vrFlushTickets) {
        ticket.bDelivered = ticket.bDelivered && dwFirst > ticket.dwLast;
    }
}

void zkSubNet::SettleFlushTickets()
{
    auto ticket = m_vrFlushTickets.begin();
    while (ticket != m_vrFlushTickets.end()) {
        if (ticket->dwLast <= m_outcomes.dwEndedThrough) {
            ticket->waiter->Done(ticket->bDelivered);
            ticket = m_vrFlushTickets.erase(ticket);
        } else {
            ++ticket;
        }
    }
}
