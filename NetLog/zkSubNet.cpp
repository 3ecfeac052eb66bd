// SPDX-License-Identifier: MIT
#include "zkSubNet.h"

#include "AllSignalsBlocked.h"
#include "NetLogLimits.h"
#include "TextCut.h"
#include "ThreadMark.h"
#include "UploadRequest.h"

#include <chrono>
#include <exception>
#include <utility>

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

// Why a post did not deliver: the server's status, or the client's reason.
std::string WhyNotDelivered(int32_t result, const tag_http_response& response)
{
    if (result == 0 && response.nRequestCode > 0) {
        return "HTTP " + std::to_string(response.nRequestCode);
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
    : m_ReportLevel(ZLOG_LEVEL_ERROR), m_strServerAddress(strAddress), m_stream(UploadStream::New())
{
    m_vrWriteList.SetMaxBufCount(kQueueBound);
    m_vrWriteList.Start();
    // The writer takes none of the host's signals.
    const tamsu_process::AllSignalsBlocked quiet;
    m_writeThread = std::thread(&zkSubNet::WriteThread, this);
}

zkSubNet::~zkSubNet()
{
    Stop();
    if (m_writeThread.joinable()) {
        if (m_writeThread.get_id() == std::this_thread::get_id()) {
            m_writeThread.detach();  // the process ends from here; nothing runs after
        } else {
            m_writeThread.join();
        }
    }
    // What a flush still waits for here was discarded with the queue.
    MutexLock lock(m_csStatus);
    for (FlushTicket& ticket : m_vrFlushTickets) {
        ticket.waiter->Done(false);
    }
    m_vrFlushTickets.clear();
}

void zkSubNet::AbandonInChild()
{
    m_bInherited = true;
    m_httpClient.AbandonInheritedState();
}

bool zkSubNet::IsInherited() const { return m_bInherited; }

void zkSubNet::Stop() { m_vrWriteList.Stop(); }

void zkSubNet::SetReportLevel(log_level Level) { m_ReportLevel = Level; }

log_level zkSubNet::ReportLevel() const { return m_ReportLevel; }

int zkSubNet::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                       const char* szLog, std::size_t nLogLength)
{
    if (static_cast<int32_t>(slevel) < static_cast<int32_t>(m_ReportLevel)) {
        return 0;
    }
    try {
        // The stamp of one clock reading: the moment this server accepts it.
        char chBuff[kTimeStampBufSize];
        const std::size_t stampLength =
            m_stampCache.Write(std::chrono::system_clock::now(), chBuff);

        const std::size_t moduleLength = CutForServers(modulename);
        const std::size_t funcLength = CutForServers(funinfo);
        // Written in place; on a full queue into the dropped record, whose
        // strings' memory then serves again instead of being freed.
        const bool queued = m_vrWriteList.push_back_filled([&](tag_NetLogItem& stNew) {
            stNew.loglevel = slevel;
            stNew.strBeginTime.assign(chBuff, stampLength);
            stNew.strModuleName.assign(modulename, moduleLength);
            stNew.strFuncinfo.assign(funinfo, funcLength);
            stNew.strLog.assign(szLog, nLogLength);
        });
        if (!queued) {
            m_dwDroppedError.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // The record is lost; the host's logging call must not fail.
        m_dwDroppedError.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void zkSubNet::GetStatus(tag_NetLogServerStatus& status)
{
    const auto counts = m_vrWriteList.GetCounts();
    status.nReportLevel = m_ReportLevel;
    status.dwQueued = counts.nQueued;
    status.dwDroppedError = m_dwDroppedError.load(std::memory_order_relaxed);
    status.dwAccepted = counts.dwPushed + status.dwDroppedError;
    status.dwDroppedFull = counts.dwDropped;
    MutexLock lock(m_csStatus);
    status.dwBatchesPosted = m_outcomes.dwBatchesPosted;
    status.dwBatchesDelivered = m_outcomes.dwBatchesDelivered;
    status.dwBatchesFailed = m_outcomes.dwBatchesFailed;
    status.dwRecordsDelivered = m_outcomes.dwRecordsDelivered;
    status.dwRecordsFailed = m_outcomes.dwRecordsFailed;
    status.nLastStatus = m_outcomes.nLastStatus;
    status.strLastError = m_outcomes.strLastError;
    status.tmLastDelivered = m_outcomes.tmLastDelivered;
    status.tmLastFailed = m_outcomes.tmLastFailed;
}

zkSubNet::FlushState zkSubNet::AddFlushTicket(const std::shared_ptr<FlushWaiter>& waiter,
                                              bool bWait)
{
    // The counts' lock first, then the queue's (as nowhere the other way
    // round), so that the writer notes no take in between.
    MutexLock lock(m_csStatus);
    const auto counts = m_vrWriteList.GetCounts();
    FlushTicket ticket;
    ticket.dwFirst = m_outcomes.dwFlushedThrough + 1;
    ticket.dwLast = counts.dwPushed;
    // Losses are noted in the order of the numbers, so one in this range
    // is one newer than the previous flush's.
    ticket.bLost = m_outcomes.dwLastLost >= ticket.dwFirst;
    if (ticket.dwLast <= m_outcomes.dwEndedThrough) {
        if (bWait) {
            m_outcomes.dwFlushedThrough = ticket.dwLast;
        }
        return ticket.bLost ? FlushState::kLost : FlushState::kDelivered;
    }
    if (!bWait) {
        return FlushState::kOutstanding;
    }
    m_outcomes.dwFlushedThrough = ticket.dwLast;
    ticket.waiter = waiter;
    m_vrFlushTickets.push_back(std::move(ticket));
    waiter->Expect();
    return FlushState::kWaiting;
}

void zkSubNet::WriteThread()
{
    // A host's wrapper around connect() that logs from here reaches the
    // local log only: the registry's lock may be held by a removal that
    // is joining this very thread.
    tamsu_process::ThreadMark::MarkWriterThread();
    std::vector<tag_NetLogItem> stWaitItemlist;
    for (;;) {
        int32_t taken = 0;
        uint64_t dwFirst = 0;
        uint64_t dwLast = 0;
        try {
            taken = m_vrWriteList.wait_and_pop_front_all(stWaitItemlist, dwFirst, dwLast);
        } catch (...) {
            continue;  // no room for the batch; the queue kept it, the next take retries
        }
        if (taken == 0) {
            return;  // stopped
        }
        NoteTaken(dwFirst);
        UploadBatch(stWaitItemlist, dwFirst, dwLast);
    }
}

void zkSubNet::UploadBatch(const std::vector<tag_NetLogItem>& batch, uint64_t dwFirst,
                           uint64_t dwLast)
{
    {
        MutexLock lock(m_csStatus);
        ++m_outcomes.dwBatchesPosted;
    }
    // No request and no pause for an address that names no server.
    if (const char* problem = AddressProblem(m_strServerAddress)) {
        NoteFailed(dwFirst, dwLast, 0, problem);
        return;
    }
    PostBatch(batch, dwFirst, dwLast);
}

void zkSubNet::PostBatch(const std::vector<tag_NetLogItem>& batch, uint64_t dwFirst,
                         uint64_t dwLast)
{
    bool noted = false;
    try {
        m_bodyWriter.Write(batch, m_strBody);
        tag_http_Request request =
            UploadRequest(m_strServerAddress, std::move(m_strBody), m_stream, dwFirst, dwLast);
        tag_http_response response;
        const int32_t result = m_httpClient.DoHttp(request, response);
        m_strBody = std::move(request.strBody);  // its memory serves the next batch
        if (IsDelivered(result, response)) {
            NoteDelivered(dwFirst, dwLast, response.nRequestCode);
        } else {
            NoteFailed(dwFirst, dwLast, response.nRequestCode, WhyNotDelivered(result, response));
        }
        noted = true;
        std::this_thread::sleep_for(kPauseAfterPost);
    } catch (...) {
        // The batch is lost and the pause skipped; the next take follows.
        if (!noted) {
            NoteFailed(dwFirst, dwLast, 0, WhyNotPosted());
        }
    }
}

std::string zkSubNet::FormatLogItem(const std::vector<tag_NetLogItem>& varlist)
{
    return UploadBody(varlist);
}

void zkSubNet::NoteTaken(uint64_t dwFirst)
{
    MutexLock lock(m_csStatus);
    // Whatever lies between the last batch and this one was dropped from
    // the full queue meanwhile.
    if (dwFirst > m_outcomes.dwEndedThrough + 1) {
        NoteLost(m_outcomes.dwEndedThrough + 1, dwFirst - 1);
    }
    m_outcomes.dwEndedThrough = dwFirst - 1;
    SettleFlushTickets();
}

void zkSubNet::NoteDelivered(uint64_t dwFirst, uint64_t dwLast, int32_t nStatus)
{
    MutexLock lock(m_csStatus);
    ++m_outcomes.dwBatchesDelivered;
    m_outcomes.dwRecordsDelivered += dwLast - dwFirst + 1;
    m_outcomes.nLastStatus = nStatus;
    m_outcomes.tmLastDelivered = MillisecondsSinceEpoch();
    m_outcomes.dwEndedThrough = dwLast;
    SettleFlushTickets();
}

void zkSubNet::NoteFailed(uint64_t dwFirst, uint64_t dwLast, int32_t nStatus, std::string strWhy)
{
    MutexLock lock(m_csStatus);
    ++m_outcomes.dwBatchesFailed;
    m_outcomes.dwRecordsFailed += dwLast - dwFirst + 1;
    m_outcomes.nLastStatus = nStatus;
    m_outcomes.strLastError = std::move(strWhy);
    m_outcomes.tmLastFailed = MillisecondsSinceEpoch();
    NoteLost(dwFirst, dwLast);
    m_outcomes.dwEndedThrough = dwLast;
    SettleFlushTickets();
}

void zkSubNet::NoteLost(uint64_t dwFirst, uint64_t dwLast)
{
    m_outcomes.dwLastLost = dwLast;
    for (FlushTicket& ticket : m_vrFlushTickets) {
        ticket.bLost = ticket.bLost || (dwFirst <= ticket.dwLast && dwLast >= ticket.dwFirst);
    }
}

void zkSubNet::SettleFlushTickets()
{
    auto ticket = m_vrFlushTickets.begin();
    while (ticket != m_vrFlushTickets.end()) {
        if (ticket->dwLast <= m_outcomes.dwEndedThrough) {
            ticket->waiter->Done(!ticket->bLost);
            ticket = m_vrFlushTickets.erase(ticket);
        } else {
            ++ticket;
        }
    }
}
