// SPDX-License-Identifier: MIT
#include "zkNetLog.h"

#include "LiveRegistries.h"
#include "zkSubNet.h"

#include <cstdio>

namespace {

constexpr std::size_t kMessageBufSize = 4096;
// One byte short of the buffer, so its last byte always stays zero.
constexpr std::size_t kFormatBound = kMessageBufSize - 1;
// About 20 to 50 us of retries: several times the section under the lock.
constexpr int kTriesBeforeSleep = 1000;

inline void RelaxCpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The section under the lock is a few hundred nanoseconds, far shorter than
// putting a thread to sleep and waking it: a caller that finds the lock
// taken retries for a while before it sleeps on it. Under contention this
// doubles the calls per second of eight threads.
void LockSoon(std::unique_lock<std::mutex>& lock)
{
    for (int attempt = 0; attempt < kTriesBeforeSleep; ++attempt) {
        if (lock.try_lock()) {
            return;
        }
        RelaxCpu();
    }
    lock.lock();
}

}  // namespace

zkNetLog::zkNetLog() { AddLiveRegistry(this); }

zkNetLog::~zkNetLog()
{
    // Out of the fork handlers' reach first: they take the list's lock
    // before this one.
    RemoveLiveRegistry(this);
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

    std::unique_lock<std::mutex> lock(m_csReportlist, std::defer_lock);
    LockSoon(lock);
    if (m_bWritersToStart) {
        StartWritersAfterFork();
    }
    if (m_vrReportList.empty()) {
        return 1;
    }
    // Not zero-filled: vsnprintf terminates what it writes, also when a
    // conversion fails, and the reporters read up to the terminator only.
    // The first and last bytes are set so that the text is terminated
    // whatever the formatting does.
    chBuff[0] = '\0';
    chBuff[kMessageBufSize - 1] = '\0';
    // The host's format, by design: this is a printf-style API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(chBuff, kFormatBound, format, args);
#pragma GCC diagnostic pop
    // By reference: the map cannot change while the lock is held, and a
    // copy of each pointer would be two atomic operations per server.
    for (const auto& entry : m_vrReportList) {
        const std::shared_ptr<zkSubNet>& reporter = entry.second;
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

// Not scoped, by nature: the lock taken before fork() is released after it.
void zkNetLog::LockForFork()
{
    m_csReportlist.lock();
    for (const auto& entry : m_vrReportList) {
        if (entry.second) {
            entry.second->LockForFork();
        }
    }
}

void zkNetLog::UnlockInForkParent()
{
    for (const auto& entry : m_vrReportList) {
        if (entry.second) {
            entry.second->UnlockInForkParent();
        }
    }
    m_csReportlist.unlock();
}

void zkNetLog::ResetInForkChild()
{
    for (const auto& entry : m_vrReportList) {
        if (entry.second) {
            entry.second->ResetInForkChild();
        }
    }
    m_bWritersToStart = !m_vrReportList.empty();
    m_csReportlist.unlock();
}

void zkNetLog::StartWritersAfterFork()
{
    bool allStarted = true;
    for (const auto& entry : m_vrReportList) {
        if (entry.second && !entry.second->EnsureWriteThread()) {
            allStarted = false;
        }
    }
    m_bWritersToStart = !allStarted;
}
