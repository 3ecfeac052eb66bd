// SPDX-License-Identifier: MIT
#include "zkNetLog.h"

#include "FlushWaiter.h"
#include "LiveRegistries.h"
#include "zkSubNet.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace {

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
class TAMSU_SCOPED_CAPABILITY SpinThenSleepLock {
public:
    explicit SpinThenSleepLock(Mutex& mutex) TAMSU_ACQUIRE(mutex) : m_mutex(mutex)
    {
        for (int attempt = 0; attempt < kTriesBeforeSleep; ++attempt) {
            if (m_mutex.try_lock()) {
                return;
            }
            RelaxCpu();
        }
        m_mutex.lock();
    }
    ~SpinThenSleepLock() TAMSU_RELEASE() { m_mutex.unlock(); }
    SpinThenSleepLock(const SpinThenSleepLock&) = delete;
    SpinThenSleepLock& operator=(const SpinThenSleepLock&) = delete;

private:
    Mutex& m_mutex;
};

}  // namespace

zkNetLog::zkNetLog() { AddLiveRegistry(this); }

zkNetLog::~zkNetLog()
{
    // Out of the fork handlers' reach first: they take the list's lock
    // before this one.
    RemoveLiveRegistry(this);
    MutexLock lock(m_csReportlist);
    RemoveAll();
}

void zkNetLog::Close()
{
    MutexLock lock(m_csReportlist);
    RemoveAll();
    m_bClosed = true;
}

void zkNetLog::RemoveAll()
{
    // Every queue is closed before the first writer is joined: a writer
    // waiting for its turn would otherwise still post what it had queued
    // once its own post in progress ended.
    std::size_t inherited = 0;
    for (const auto& entry : m_vrReportList) {
        if (entry.second->IsInherited()) {
            ++inherited;
        } else {
            entry.second->Stop();
        }
    }
    try {
        if (inherited != 0) {
            ReserveInheritedReporters(inherited);
        }
    } catch (...) {
        // No room to keep the inherited reporters: the map is abandoned
        // whole instead, none of them destroyed.
        ::new (static_cast<void*>(&m_vrReportList)) ReportList();
    }
    while (!m_vrReportList.empty()) {
        Erase(m_vrReportList.begin());
    }
    UpdateLowestLevel();
}

void zkNetLog::UpdateLowestLevel()
{
    int64_t lowest = kNoServer;
    for (const auto& entry : m_vrReportList) {
        lowest = std::min<int64_t>(lowest, static_cast<int32_t>(entry.second->ReportLevel()));
    }
    m_nLowestLevel.store(lowest, std::memory_order_relaxed);
}

bool zkNetLog::AnyServerTakes(log_level slevel) const
{
    return static_cast<int32_t>(slevel) >= m_nLowestLevel.load(std::memory_order_relaxed);
}

void zkNetLog::AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel)
{
    MutexLock lock(m_csReportlist);
    if (m_bClosed) {
        return;
    }
    ReplaceInheritedReporters();
    const auto found = m_vrReportList.find(strAddress);
    if (found != m_vrReportList.end()) {
        found->second->SetReportLevel(nReportLevel);
        UpdateLowestLevel();
        return;
    }
    auto newItem = std::make_shared<zkSubNet>(strAddress);
    newItem->SetReportLevel(nReportLevel);
    m_vrReportList.emplace(strAddress, std::move(newItem));
    UpdateLowestLevel();
}

void zkNetLog::RemoveHTTPServerAddress(const std::string& strAddress)
{
    MutexLock lock(m_csReportlist);
    ReplaceInheritedReporters();
    const auto found = m_vrReportList.find(strAddress);
    if (found == m_vrReportList.end()) {
        return;
    }
    if (found->second->IsInherited()) {
        ReserveInheritedReporters(1);
    }
    Erase(found);
    UpdateLowestLevel();
}

int zkNetLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                       const char* szLog, std::size_t nLogLength)
{
    SpinThenSleepLock lock(m_csReportlist);
    ReplaceInheritedReporters();
    // By reference: the map cannot change while the lock is held, and a
    // copy of each pointer would be two atomic operations per server.
    for (const auto& entry : m_vrReportList) {
        zkSubNet& reporter = *entry.second;
        if (reporter.IsInherited()) {
            continue;  // its replacement could not be made yet
        }
        try {
            reporter.WriteLog(slevel, modulename, funinfo, szLog, nLogLength);
        } catch (...) {
            // Costs only this server the record.
        }
    }
    return 1;
}

bool zkNetLog::GetHTTPServerStatus(const std::string& strAddress, tag_NetLogServerStatus& status)
{
    MutexLock lock(m_csReportlist);
    ReplaceInheritedReporters();
    const auto found = m_vrReportList.find(strAddress);
    if (found == m_vrReportList.end()) {
        return false;
    }
    zkSubNet& reporter = *found->second;
    if (reporter.IsInherited()) {
        // Its replacement could not be made yet: nothing of this process's.
        status = tag_NetLogServerStatus();
        status.nReportLevel = reporter.ReportLevel();
        return true;
    }
    reporter.GetStatus(status);
    return true;
}

bool zkNetLog::Flush(int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    const bool wait = nTimeoutMs > 0;
    const auto waiter = std::make_shared<FlushWaiter>();
    bool delivered = true;
    bool waiting = false;
    {
        MutexLock lock(m_csReportlist);
        ReplaceInheritedReporters();
        for (const auto& entry : m_vrReportList) {
            if (entry.second->IsInherited()) {
                continue;
            }
            switch (entry.second->AddFlushTicket(waiter, wait)) {
                case zkSubNet::FlushState::kDelivered:
                    break;
                case zkSubNet::FlushState::kLost:
                case zkSubNet::FlushState::kOutstanding:
                    delivered = false;
                    break;
                case zkSubNet::FlushState::kWaiting:
                    waiting = true;
                    break;
            }
        }
    }
    // Without the lock: logging goes on, and a removal can end a wait.
    if (waiting && !waiter->WaitUntil(deadline)) {
        delivered = false;
    }
    return delivered;
}

void zkNetLog::Erase(ReportList::iterator entry)
{
    if (entry->second->IsInherited()) {
        KeepInheritedReporter(std::move(entry->second));
    }
    m_vrReportList.erase(entry);
}

// Not scoped, by nature: the lock taken before fork() is released after it.
void zkNetLog::LockForFork() { m_csReportlist.lock(); }

void zkNetLog::UnlockInForkParent() { m_csReportlist.unlock(); }

void zkNetLog::ForgetReportersInForkChild()
{
    for (const auto& entry : m_vrReportList) {
        entry.second->AbandonInChild();
    }
    m_bInherited = !m_vrReportList.empty();
    m_csReportlist.unlock();
}

void zkNetLog::ReplaceInheritedReporters()
{
    if (!m_bInherited) {
        return;
    }
    bool allReplaced = true;
    for (auto& entry : m_vrReportList) {
        if (!entry.second->IsInherited()) {
            continue;
        }
        try {
            ReserveInheritedReporters(1);
            auto fresh = std::make_shared<zkSubNet>(entry.first);
            fresh->SetReportLevel(entry.second->ReportLevel());
            KeepInheritedReporter(std::move(entry.second));
            entry.second = std::move(fresh);
        } catch (...) {
            allReplaced = false;  // the next call tries again; the server misses records meanwhile
        }
    }
    m_bInherited = !allReplaced;
}
