#include "zkSubNet.h"

#include <json/json.h>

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
const char* const kUploadPath = "/api/unloadlog";

// The compact writer with UTF-8 passed through: FastWriter would turn bytes
// of 0x80 and above into \u escapes, which servers of this format do not
// expect. Without indentation this writer puts no space or line break
// anywhere; the final line feed is ours. Built per batch, not kept in a
// static, so a writer thread still running at exit never touches a
// destroyed object.
Json::StreamWriterBuilder CompactRawUtf8Writer()
{
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return settings;
}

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
    m_writeThread = std::make_shared<std::thread>(&zkSubNet::WriteThread, this);
}

zkSubNet::~zkSubNet()
{
    Stop();
    if (m_writeThread && m_writeThread->joinable()) {
        m_writeThread->join();
    }
    m_writeThread.reset();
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
        std::string strUrl = m_strServerAddress + kUploadPath;
        std::string strValue = FormatLogItem(batch);
        tag_http_Request request;
        tag_http_response response;
        request.isOutUTF = true;
        request.strUrl = std::move(strUrl);
        request.strMothod = "post";
        request.strBody = std::move(strValue);
        m_httpClient.DoHttp(request, response);
        std::this_thread::sleep_for(kPauseAfterPost);
    } catch (...) {
        // The batch is lost and the pause skipped; the next take follows.
    }
}

std::string zkSubNet::FormatLogItem(const std::vector<tag_NetLogItem>& varlist)
{
    Json::Value root;
    for (const tag_NetLogItem& item : varlist) {
        Json::Value subItem;
        subItem["level"] = item.loglevel;
        subItem["happentime"] = item.strBeginTime;
        subItem["module"] = item.strModuleName;
        subItem["func"] = item.strFuncinfo;
        subItem["content"] = item.strLog;
        root.append(std::move(subItem));
    }
    std::string body = Json::writeString(CompactRawUtf8Writer(), root);
    body += '\n';
    return body;
}
