#include "zkNetLog.h"

#include "zkSubNet.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMessageBufSize = 4096;
// One byte short of the buffer, so its last byte always stays zero.
constexpr std::size_t kFormatBound = kMessageBufSize - 1;

}  // namespace

zkNetLog::zkNetLog() = default;

zkNetLog::~zkNetLog()
{
    std::lock_guard<std::mutex> lock(m_csReportlist);
    // Every queue is closed before the first writer is joined: a writer
    // waiting for its turn would otherwise still post what it had queued
    // once its own post in progress ended.
    for (const auto& entry : m_vrReportList) {
        if (entry.second) {
            entry.second->Stop();
        }
    }
    m_vrReportList.clear();
}

void zkNetLog::AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel)
{
    std::lock_guard<std::mutex> lock(m_csReportlist);
    const auto found = m_vrReportList.find(strAddress);
    if (found != m_vrReportList.end()) {
        found->second->SetReportLevel(nReportLevel);
        return;
    }
    auto newItem = std::make_shared<zkSubNet>(strAddress);
    newItem->SetReportLevel(nReportLevel);
    m_vrReportList.emplace(strAddress, std::move(newItem));
}

void zkNetLog::RemoveHTTPServerAddress(const std::string& strAddress)
{
    std::lock_guard<std::mutex> lock(m_csReportlist);
    m_vrReportList.erase(strAddress);
}

int zkNetLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                       const char* format, va_list args)
{
    char chBuff[kMessageBufSize];
    std::memset(chBuff, 0, sizeof chBuff);

    std::lock_guard<std::mutex> lock(m_csReportlist);
    if (m_vrReportList.empty()) {
        return 1;
    }
    // The host's format, by design: this is a printf-style API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(chBuff, kFormatBound, format, args);
#pragma GCC diagnostic pop
    for (const auto& entry : m_vrReportList) {
        const std::shared_ptr<zkSubNet> reporter = entry.second;
        if (!reporter) {
            continue;
        }
        try {
            reporter->WriteLog(slevel, modulename, funinfo, chBuff);
        } catch (...) {
            // Costs only this server the record.
        }
    }
    return 1;
}
