// SPDX-License-Identifier: MIT
#include "zkSubNet.h"

#include "AllSignalsBlocked.h"
#include "UploadRequest.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr int32_t kQueueBound = 300;
constexpr auto kPauseAfterPost = std::chrono::milliseconds(100);
// Module and function texts are cut as the registry cuts the message, so
// that one record, and so one queue of them, has a bound whatever the host
// passes.
constexpr std::size_t kTextCut = 4094;

}  // namespace

void FormatTimeStamp(const SYSTEMTIME& stNow, char (&chBuff)[kTimeStampBufSize])
{
    // The '0' flag beside '-' is meaningless, but it is the form servers know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    std::snprintf(chBuff, sizeof chBuff, "[%04d%-02d%-02d %02d:%02d:%02d:%03d]", stNow.wYear,
                  stNow.wMonth, stNow.wDay, stNow.wHour, stNow.wMinute, stNow.wSecond,
                  stNow.wMilliseconds);
#pragma GCC diagnostic pop
}

zkSubNet::zkSubNet(const std::string& strAddress)
    : m_ReportLevel(ZLOG_LEVEL_ERROR), m_strServerAddress(strAddress)
{
    m_vrWriteList.SetMaxBufCount(kQueueBound);
    m_vrWriteList.Start();
    StartWriteThread();
}

zkSubNet::~zkSubNet()
{
    Stop();
    if (m_writeThread && m_writeThread->joinable()) {
        if (m_writeThread->get_id() == std::this_thread::get_id()) {
            m_writeThread->detach();  // the process ends from here; nothing runs after
        } else {
            m_writeThread->join();
        }
    }
    m_writeThread.reset();
}

void zkSubNet::StartWriteThread()
{
    // The writer takes none of the host's signals.
    const AllSignalsBlocked quiet;
    m_writeThread = std::make_shared<std::thread>(&zkSubNet::WriteThread, this);
}

void zkSubNet::LockForFork() { m_vrWriteList.LockForFork(); }

void zkSubNet::UnlockInForkParent() { m_vrWriteList.UnlockInForkParent(); }

void zkSubNet::ResetInForkChild()
{
    if (m_writeThread) {
        // The thread object names a thread of the parent, whose memory the
        // child's own threads may reuse: joining or detaching it would reach
        // theirs. It is overwritten with an empty one instead.
        ::new (static_cast<void*>(m_writeThread.get())) std::thread();
        m_writeThread.reset();
    }
    m_httpClient.AbandonInheritedState();
    m_vrWriteList.ResetInForkChild();
}

bool zkSubNet::EnsureWriteThread()
{
    if (m_writeThread) {
        return true;
    }
    try {
        StartWriteThread();
        return true;
    } catch (...) {
        return false;  // its records wait in the bounded queue; the next call tries again
    }
}

void zkSubNet::Stop() { m_vrWriteList.Stop(); }

void zkSubNet::SetReportLevel(log_level Level) { m_ReportLevel = Level; }

int zkSubNet::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                       const char* szLog)
{
    if (static_cast<int32_t>(slevel) < static_cast<int32_t>(m_ReportLevel)) {
        return 0;
    }
    try {
        // FormatTimeStamp's text of GetLocalTime, from one clock reading.
        char chBuff[kTimeStampBufSize];
        const std::size_t stampLength =
            m_stampCache.Write(std::chrono::system_clock::now(), chBuff);

        const std::size_t moduleLength = ::strnlen(modulename, kTextCut);
        const std::size_t funcLength = ::strnlen(funinfo, kTextCut);
        const std::size_t logLength = std::strlen(szLog);
        // Written in place; on a full queue into the dropped record, whose
        // strings' memory then serves again instead of being freed.
        m_vrWriteList.push_back_filled([&](tag_NetLogItem& stNew) {
            stNew.loglevel = slevel;
            stNew.strBeginTime.assign(chBuff, stampLength);
            stNew.strModuleName.assign(modulename, moduleLength);
            stNew.strFuncinfo.assign(funinfo, funcLength);
            stNew.strLog.assign(szLog, logLength);
        });
    } catch (...) {
        // The record is lost; the host's logging call must not fail.
    }
    return 1;
}

void zkSubNet::WriteThread()
{
    std::vector<tag_NetLogItem> stWaitItemlist;
    for (;;) {
        int32_t taken = 0;
        try {
            taken = m_vrWriteList.wait_and_pop_front_all(stWaitItemlist);
        } catch (...) {
            continue;  // a record could not be copied out; the next take retries
        }
        if (taken == 0) {
            return;  // stopped
        }
        if (!m_strServerAddress.empty()) {
            UploadBatch(stWaitItemlist);
        }
    }
}

void zkSubNet::UploadBatch(const std::vector<tag_NetLogItem>& batch)
{
    try {
        const tag_http_Request request = UploadRequest(m_strServerAddress, FormatLogItem(batch));
        tag_http_response response;
        m_httpClient.DoHttp(request, response);
        std::this_thread::sleep_for(kPauseAfterPost);
    } catch (...) {
        // The batch is lost and the pause skipped; the next take follows.
    }
}

std::string zkSubNet::FormatLogItem(const std::vector<tag_NetLogItem>& varlist)
{
    return UploadBody(varlist);
}
