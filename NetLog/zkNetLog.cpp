// SPDX-License-Identifier: MIT
#include "zkNetLog.h"

#include "FlushWaiter.h"
#include "LiveRegistries.h"
#include "NetLogRecord.h"
#include "NoDestructor.h"
#include "TextCut.h"
#include "TimeStampText.h"
#include "zkSubNet.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

// A registry's servers, in a node of their own, so that a forked child can
// hand the parent's whole map to the never-freed list without allocating.
struct zkNetLog::ServerMap {
    ReportList servers;
    ServerMap* nextKept = nullptr;
};

namespace {

// A flush whose time is up may still take a lock held for the hand-over of
// a record, never one held for a removal's post.
constexpr std::chrono::milliseconds kLockGrace{1};

// How long a caller that finds the registry's lock taken retries before it
// sleeps on it: about the hand-over of one record to a few servers. Sleeping
// at once makes every hand-over of the lock a wake-up of a sleeper, far
// longer than the section; spinning for long takes the CPU from a holder
// that was preempted, where callers outnumber the cores.
constexpr std::chrono::nanoseconds kSpinBeforeSleep{500};

inline void RelaxCpu()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Retries for at most kSpinBeforeSleep, then sleeps on the lock.
class TAMSU_SCOPED_CAPABILITY BriefSpinLock {
public:
    explicit BriefSpinLock(Mutex& mutex) TAMSU_ACQUIRE(mutex) : m_mutex(mutex)
    {
        if (m_mutex.try_lock()) {
            return;
        }
        const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        do {
            RelaxCpu();
            if (m_mutex.try_lock()) {
                return;
            }
        } while (std::chrono::steady_clock::now() < until);
        m_mutex.lock();
    }
    ~BriefSpinLock() TAMSU_RELEASE() { m_mutex.unlock(); }
    BriefSpinLock(const BriefSpinLock&) = delete;
    BriefSpinLock& operator=(const BriefSpinLock&) = delete;

private:
    Mutex& m_mutex;
};

// The stamp of every record a thread writes: one clock reading, its local
// time converted once per second. Per thread, so that it runs before the
// lock; a nested call on the same thread ends before it gets here.
thread_local TimeStampCache t_stamps;

// The record every server whose level it reaches queues: made once, in one
// block.
SharedNetLogItem MakeRecord(RecordSpare& spare, std::chrono::system_clock::time_point instant,
                            log_level slevel, const char* modulename, const char* funinfo,
                            const char* szLog, std::size_t nLogLength)
{
    return NetLogRecord::Make(
        slevel, kTimeStampTextMax, [instant](char* out) { return t_stamps.Write(instant, out); },
        std::string_view(modulename, CutForServers(modulename)),
        std::string_view(funinfo, CutForServers(funinfo)), std::string_view(szLog, nLogLength),
        &spare);
}

}  // namespace

zkNetLog::ServerMap* zkNetLog::s_keptMaps = nullptr;

zkNetLog::zkNetLog() { AddLiveRegistry(m_liveLink, this); }

zkNetLog::~zkNetLog()
{
    // Out of the fork handler's reach first: it takes the list's lock
    // before this one.
    RemoveLiveRegistry(m_liveLink);
    MutexLock lock(m_csReportlist);
    RemoveAll();
}

// Nothing stays allocated: the library may be unloaded next, and its
// never-freed instance with it.
void zkNetLog::Close()
{
    MutexLock lock(m_csReportlist);
    RemoveAll();
    m_bClosed = true;
    m_inherited = nullptr;
    m_spareForFork.reset();
    m_recordSpare.Clear();
}

zkNetLog::ReportList& zkNetLog::Servers()
{
    ReplaceInheritedServers();
    return m_vrReportList;
}

void zkNetLog::RemoveAll()
{
    ReportList& servers = m_vrReportList;
    PublishNone();
    // Every queue is closed before the first writer is joined: a writer
    // waiting for its turn would otherwise still post what it had queued
    // once its own post in progress ended.
    for (const auto& entry : servers) {
        entry.second->Stop();
    }
    while (!servers.empty()) {
        Erase(servers.begin());
    }
    UpdateLowestLevel();
}

void zkNetLog::Erase(ReportList::iterator entry)
{
    zkSubNet& reporter = *entry->second;
    reporter.Join();
    if (reporter.LostSinceLastFlush()) {
        ++m_dwRemovalLosses;
    }
    m_vrReportList.erase(entry);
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
    ReportList& servers = Servers();
    const auto found = servers.find(strAddress);
    if (found != servers.end()) {
        found->second->SetReportLevel(nReportLevel);
        UpdateLowestLevel();
        return;
    }
    if (m_spareForFork == nullptr) {
        m_spareForFork = std::make_unique<ServerMap>();
    }
    auto newItem = std::make_shared<zkSubNet>(strAddress);
    newItem->SetReportLevel(nReportLevel);
    servers.emplace(strAddress, std::move(newItem));
    UpdateLowestLevel();
    Publish();
}

void zkNetLog::RemoveHTTPServerAddress(const std::string& strAddress)
{
    MutexLock lock(m_csReportlist);
    ReportList& servers = Servers();
    const auto found = servers.find(strAddress);
    if (found == servers.end()) {
        return;
    }
    Publish(&found->first);  // its status is false from here on
    found->second->Stop();
    Erase(found);
    UpdateLowestLevel();
}

int zkNetLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                       const char* szLog, std::size_t nLogLength)
{
    return WriteLog(std::chrono::system_clock::now(), slevel, modulename, funinfo, szLog,
                    nLogLength);
}

int zkNetLog::WriteLog(std::chrono::system_clock::time_point instant, log_level slevel,
                       const char* modulename, const char* funinfo, const char* szLog,
                       std::size_t nLogLength)
{
    const SharedNetLogItem record =
        MakeRecord(m_recordSpare, instant, slevel, modulename, funinfo, szLog, nLogLength);
    // What full queues drop leaves them under the lock and goes to the
    // spare after it; the copies of one record that several queues drop are
    // the same record, so one slot keeps its last reference, mostly.
    SharedNetLogItem dropped;
    {
        // Under it each server only tests its level and queues a reference.
        BriefSpinLock lock(m_csReportlist);
        // By reference: the map cannot change while the lock is held, and a
        // copy of each pointer would be two atomic operations per server.
        for (const auto& entry : Servers()) {
            try {
                entry.second->WriteLog(record, dropped);
            } catch (...) {
                // Costs only this server the record.
            }
        }
    }
    m_recordSpare.Keep(dropped);
    return 1;
}

bool zkNetLog::GetHTTPServerStatus(const std::string& strAddress, tag_NetLogServerStatus& status)
{
    std::shared_ptr<const ReportList> published;
    {
        MutexLock lock(m_csPublished);
        published = m_published;
    }
    if (published == nullptr) {
        return StatusUnderLock(strAddress, status);
    }
    const auto found = published->find(strAddress);
    if (found == published->end()) {
        return false;
    }
    found->second->GetStatus(status);
    return true;
}

bool zkNetLog::StatusUnderLock(const std::string& strAddress, tag_NetLogServerStatus& status)
{
    MutexLock lock(m_csReportlist);
    const ReportList& servers = Servers();
    const auto found = servers.find(strAddress);
    if (found == servers.end()) {
        return false;
    }
    found->second->GetStatus(status);
    return true;
}

bool zkNetLog::SetHTTPServerTLS(const std::string& strAddress, const tag_NetLogServerTLS& tls)
{
    MutexLock lock(m_csReportlist);
    const ReportList& servers = Servers();
    const auto found = servers.find(strAddress);
    return found != servers.end() && found->second->SetTLS(tls);
}

bool zkNetLog::SetHTTPServerHeaders(const std::string& strAddress, const ExtraHeaderList& headers)
{
    MutexLock lock(m_csReportlist);
    const ReportList& servers = Servers();
    const auto found = servers.find(strAddress);
    return found != servers.end() && found->second->SetHeaders(headers);
}

bool zkNetLog::Flush(int nTimeoutMs)
{
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    const auto waiter = std::make_shared<FlushWaiter>();
    uint64_t losses = 0;
    uint64_t answeredBefore = 0;
    if (!m_csReportlist.try_lock_until(std::max(deadline, now + kLockGrace))) {
        return false;  // a removal holds it: what it discards is lost anyway
    }
    {
        MutexLock lock(m_csReportlist, AdoptLock());
        if (m_bClosed) {
            return false;  // nothing can be delivered any more
        }
        // A loss is this call's to answer for unless a flush that completed
        // before it answered for it: concurrent calls each see it. Read
        // before the servers' parts, so that a flush completing meanwhile
        // makes this one answer for more, never for less.
        losses = m_dwRemovalLosses;
        answeredBefore = m_dwRemovalLossesAnswered.load(std::memory_order_relaxed);
        for (const auto& entry : Servers()) {
            entry.second->AddFlushTicket(waiter, nTimeoutMs > 0);
        }
    }
    // Without the lock: logging goes on, and a removal can end a wait.
    const FlushWaiter::Outcome outcome = waiter->WaitUntil(deadline);
    if (outcome == FlushWaiter::Outcome::kTimedOut) {
        return false;  // covers nothing: the next flush covers these
    }
    uint64_t raised = m_dwRemovalLossesAnswered.load(std::memory_order_relaxed);
    while (raised < losses && !m_dwRemovalLossesAnswered.compare_exchange_weak(
                                  raised, losses, std::memory_order_relaxed)) {
    }
    return outcome == FlushWaiter::Outcome::kDelivered && losses <= answeredBefore;
}

void zkNetLog::Publish(const std::string* leaving)
{
    std::shared_ptr<const ReportList> servers;
    try {
        auto copy = std::make_shared<ReportList>(m_vrReportList);
        if (leaving != nullptr) {
            copy->erase(*leaving);
        }
        servers = std::move(copy);
    } catch (...) {
        // No list: the status takes the registry's lock until the next one.
    }
    MutexLock lock(m_csPublished);
    m_published.swap(servers);  // the one replaced goes after the lock
}

void zkNetLog::PublishNone()
{
    // An empty list that is never destroyed and owned by nobody: nothing is
    // allocated, so nothing stays allocated when the library is unloaded
    // after the process-wide registry's teardown.
    static tamsu_process::NoDestructor<const ReportList> s_none;
    std::shared_ptr<const ReportList> servers(std::shared_ptr<const ReportList>(), s_none.get());
    MutexLock lock(m_csPublished);
    m_published.swap(servers);
}

// Not scoped, by nature: the locks taken before fork() are released after it.
void zkNetLog::LockForFork()
{
    m_csReportlist.lock();
    m_csPublished.lock();
}

void zkNetLog::UnlockInForkParent()
{
    m_csPublished.unlock();
    m_csReportlist.unlock();
}

void zkNetLog::HandOverInForkChild()
{
    // With no server of its own yet (a fork before a child's first call),
    // it makes its servers from the map it kept already.
    if (!m_vrReportList.empty()) {
        for (const auto& entry : m_vrReportList) {
            entry.second->AbandonInChild();
        }
        ServerMap* const parents = m_spareForFork.release();
        parents->servers.swap(m_vrReportList);  // allocates nothing
        parents->nextKept = s_keptMaps;
        s_keptMaps = parents;
        m_inherited = parents;
    }
    // The published list leads to the parent's reporters, whose locks may
    // be held by threads that do not exist here. It is put aside, never
    // read, to be freed outside the fork handler, and the status takes the
    // registry's lock, which makes the child's own reporters, until they
    // publish theirs.
    if (m_inheritedPublished == nullptr) {
        m_inheritedPublished.swap(m_published);  // allocates and frees nothing
    }
    m_csPublished.unlock();
    m_csReportlist.unlock();
}

void zkNetLog::ReplaceInheritedServers()
{
    if (m_inherited == nullptr || m_bClosed) {
        return;
    }
    // All or nothing: a failure leaves the child without servers, and the
    // next call tries again; the servers miss the records meanwhile.
    ReportList fresh;
    if (m_spareForFork == nullptr) {
        m_spareForFork = std::make_unique<ServerMap>();
    }
    for (const auto& entry : m_inherited->servers) {
        auto reporter = std::make_shared<zkSubNet>(entry.first);
        reporter->SetReportLevel(entry.second->ReportLevel());
        reporter->SetTLS(entry.second->TLS());
        reporter->SetHeaders(entry.second->Headers());
        fresh.emplace(entry.first, std::move(reporter));
    }
    m_vrReportList.swap(fresh);
    m_inherited = nullptr;
    UpdateLowestLevel();
    Publish();
    std::shared_ptr<const ReportList> parents;
    MutexLock lock(m_csPublished);
    m_inheritedPublished.swap(parents);
}
