// SPDX-License-Identifier: MIT
#include "zkSubNet.h"

#include "AllSignalsBlocked.h"
#include "NetLogLimits.h"
#include "TextCut.h"
#include "UploadRequest.h"

zkSubNet::zkSubNet(const std::string& strAddress)
    : m_ReportLevel(ZLOG_LEVEL_ERROR), m_strServerAddress(strAddress)
{
    m_vrWriteList.SetMaxBufCount(kQueueBound);
    m_vrWriteList.Start();
    // The writer takes none of the host's signals.
    const AllSignalsBlocked quiet;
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
        m_vrWriteList.push_back_filled([&](tag_NetLogItem& stNew) {
            stNew.loglevel = slevel;
            stNew.strBeginTime.assign(chBuff, stampLength);
            stNew.strModuleName.assign(modulename, moduleLength);
            stNew.strFuncinfo.assign(funinfo, funcLength);
            stNew.strLog.assign(szLog, nLogLength);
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
