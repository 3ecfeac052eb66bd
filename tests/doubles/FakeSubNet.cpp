// SPDX-License-Identifier: MIT
#include "FakeSubNet.h"

#include "zkSubNet.h"

#include <chrono>
#include <stdexcept>

// Stands in for the reporter in tests: the zkSubNet methods below send nothing and turn most calls
// into events in one process-wide FakeSubNet, which the test reads back. The test sets switches
// per address beforehand, and the reporters look them up by their own address when called. One
// mutex guards all of that state, and one condition variable serves held writes and held flushes
// alike. The switches and events outlive the reporters, so a test calls Reset to start from a
// clean state.
FakeSubNet& FakeSubNet::Get()
{
    static FakeSubNet instance;
    return instance;
}

void FakeSubNet::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    m_failToCreate.clear();
    m_throwOnWrite.clear();
    m_loseOnRemoval.clear();
    m_holdFlushes.clear();
    for (const auto& waiter : m_heldFlushes) {
        if (waiter != nullptr) {
            waiter->Done(false);
        }
    }
    m_heldFlushes.clear();
    m_holding = false;
    m_heldWrites = 0;
    m_released.notify_all();
}

void FakeSubNet::HoldWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = true;
}

void FakeSubNet::ReleaseWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = false;
    m_released.notify_all();
}

bool FakeSubNet::WaitForAHeldWrite()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Gives up with false after 10 seconds, so a write that never comes fails the test instead of
    // hanging it. The predicate is needed because m_released is also notified for flushes and
    // releases.
    return m_released.wait_for(lock, std::chrono::seconds(10), [this] { return m_heldWrites > 0; });
}

void FakeSubNet::WaitWhileHeld()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_holding) {
        return;
    }
    ++m_heldWrites;
    // Wakes WaitForAHeldWrite, which waits for the count just raised.
    m_released.notify_all();
    // Waiting frees m_mutex, so the test can still call ReleaseWrites or read events meanwhile.
    m_released.wait(lock, [this] { return !m_holding; });
    --m_heldWrites;
}

// Matches the exact string given to the reporter's constructor, so it must be set before the
// reporter is made.
void FakeSubNet::FailToCreate(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failToCreate.insert(address);
}

void FakeSubNet::ThrowOnWrite(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_throwOnWrite.insert(address);
}

void FakeSubNet::LoseOnRemoval(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loseOnRemoval.insert(address);
}

bool FakeSubNet::LosesOnRemoval(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loseOnRemoval.count(address) != 0;
}

void FakeSubNet::HoldFlushes(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdFlushes.insert(address);
}

bool FakeSubNet::HoldsFlushes(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holdFlushes.count(address) != 0;
}

void FakeSubNet::KeepHeldFlush(std::shared_ptr<FlushWaiter> waiter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldFlushes.push_back(std::move(waiter));
    m_released.notify_all();
}

bool FakeSubNet::WaitForHeldFlushes(std::size_t n)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_released.wait_for(lock, std::chrono::seconds(10),
                               [this, n] { return m_heldFlushes.size() >= n; });
}

void FakeSubNet::ReleaseHeldFlush(std::size_t n, bool bDelivered)
{
    std::shared_ptr<FlushWaiter> waiter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < m_heldFlushes.size()) {
            // Swapping leaves a null in the slot instead of erasing it, so later parts keep their
            // numbers: after releasing 0 of two parts, 1 still names the second and
            // WaitForHeldFlushes(2) still holds. Releasing a part twice, or one past the end, does
            // nothing.
            waiter.swap(m_heldFlushes[n]);
        }
    }
    // Done runs with m_mutex free, so whatever it sets off can call this double again; the mutex
    // is not recursive.
    if (waiter != nullptr) {
        waiter->Done(bDelivered);
    }
}

std::vector<FakeReporterEvent> FakeSubNet::Events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<FakeReporterEvent> FakeSubNet::Events(const std::string& what)
{
    std::vector<FakeReporterEvent> matching;
    // Events() locks and returns a copy, so this overload must not take the lock itself.
    for (auto& event : Events()) {
        if (event.what == what) {
            matching.push_back(event);
        }
    }
    return matching;
}

void FakeSubNet::Record(FakeReporterEvent event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
}

bool FakeSubNet::FailsToCreate(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failToCreate.count(address) != 0;
}

bool FakeSubNet::ThrowsOnWrite(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_throwOnWrite.count(address) != 0;
}

// The reporter class of the header, implemented by the double: no queue
// traffic and no writer thread.
zkSubNet::zkSubNet(const std::string& strAddress)
    : m_ReportLevel(ZLOG_LEVEL_ERROR),
      m_strServerAddress(strAddress),
      m_flushAccount(std::make_shared<FlushAccount>())
{
    // Throws before the event is recorded, and a constructor that throws runs no destructor, so a
    // failed reporter leaves neither "create" nor "destroy".
    if (FakeSubNet::Get().FailsToCreate(strAddress)) {
        throw std::runtime_error("fake reporter cannot be created");
    }
    FakeSubNet::Get().Record({"create", strAddress, 0, {}, {}, {}, {}});
}

zkSubNet::~zkSubNet()
{
    FakeSubNet::Get().Record({"destroy", m_strServerAddress, 0, {}, {}, {}, {}});
}

void zkSubNet::Stop() { FakeSubNet::Get().Record({"stop", m_strServerAddress, 0, {}, {}, {}, {}}); }

void zkSubNet::Join() { FakeSubNet::Get().Record({"join", m_strServerAddress, 0, {}, {}, {}, {}}); }

void zkSubNet::SetReportLevel(log_level Level)
{
    m_ReportLevel.store(Level);
    FakeSubNet::Get().Record({"level", m_strServerAddress, Level, {}, {}, {}, {}});
}

log_level zkSubNet::ReportLevel() const { return m_ReportLevel.load(); }

int zkSubNet::WriteLog(const SharedNetLogItem& record, SharedNetLogItem& /*dropped*/)
{
    // Waits before recording, so a held write is missing from Events() until it is released.
    FakeSubNet::Get().WaitWhileHeld();
    FakeSubNet::Get().Record({"write", m_strServerAddress, record->Level(),
                              std::string(record->ModuleName()), std::string(record->Funcinfo()),
                              std::string(record->Log()), std::string(record->BeginTime())});
    // The write is already recorded here, so a throwing write still shows up as an event.
    if (FakeSubNet::Get().ThrowsOnWrite(m_strServerAddress)) {
        throw std::runtime_error("fake reporter failure");
    }
    return 1;
}

void zkSubNet::AbandonInChild() {}

void zkSubNet::GetStatus(tag_NetLogServerStatus& status)
{
    // Everything but the report level keeps its default value.
    status = tag_NetLogServerStatus();
    status.nReportLevel = ReportLevel();
    FakeSubNet::Get().Record({"status", m_strServerAddress, ReportLevel(), {}, {}, {}, {}});
}

bool zkSubNet::SetTLS(const tag_NetLogServerTLS& tls)
{
    m_tls = tls;
    FakeSubNet::Get().Record({"tls", m_strServerAddress, 0, {}, {}, tls.strCAFile, {}});
    return true;
}

const tag_NetLogServerTLS& zkSubNet::TLS() const { return m_tls; }

bool zkSubNet::SetHeaders(const ExtraHeaderList& headers)
{
    m_headers = headers;
    std::string names;
    for (const auto& header : headers) {
        // Joins names only, without values: headers A and B give "A,B".
        names += (names.empty() ? "" : ",") + header.first;
    }
    FakeSubNet::Get().Record({"headers", m_strServerAddress, 0, {}, {}, names, {}});
    return true;
}

const ExtraHeaderList& zkSubNet::Headers() const { return m_headers; }

void zkSubNet::AddFlushTicket(const std::shared_ptr<FlushWaiter>& waiter, bool)
{
    FakeSubNet::Get().Record({"flush", m_strServerAddress, 0, {}, {}, {}, {}});
    if (FakeSubNet::Get().HoldsFlushes(m_strServerAddress)) {
        // The part must be pending before KeepHeldFlush publishes the waiter, because the test may
        // then release it at once from another thread.
        waiter->AddPending(m_flushAccount, 0, 0);
        FakeSubNet::Get().KeepHeldFlush(waiter);
        return;
    }
    waiter->AddResolved(m_flushAccount, 0, 0, true);
}

// The answer depends on the address alone: a flush does not change it, and it stays true until
// Reset.
bool zkSubNet::LostSinceLastFlush() { return FakeSubNet::Get().LosesOnRemoval(m_strServerAddress); }
