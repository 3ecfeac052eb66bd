// SPDX-License-Identifier: MIT
// Test double of the reporter, for tests of the registry: records what the
// registry does with its reporters and can make one fail.
#pragma once

#include "FlushWaiter.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct FakeReporterEvent {
    // "create", "stop", "destroy", "level", "write", "tls", "headers" (text:
    // the names, comma-separated)
    std::string what;
    std::string address;
    int level = 0;
    std::string module;
    std::string funinfo;
    std::string text;
    std::string stamp;  // of a written record
};

class FakeSubNet {
public:
    static FakeSubNet& Get();

    void Reset();
    void FailToCreate(const std::string& address);  // its constructor throws
    void ThrowOnWrite(const std::string& address);  // its WriteLog throws
    // While held, every WriteLog waits inside the reporter (the registry's
    // lock held) until the hold ends; true once one waits.
    void HoldWrites();
    void ReleaseWrites();
    bool WaitForAHeldWrite();
    // Every reporter of address says, once removed, that it lost records
    // (LostSinceLastFlush).
    void LoseOnRemoval(const std::string& address);
    // Every flush's part for address stays pending until released; parts
    // are numbered from 0 in the order they arrive.
    void HoldFlushes(const std::string& address);
    bool WaitForHeldFlushes(std::size_t n);
    void ReleaseHeldFlush(std::size_t n, bool bDelivered);
    std::vector<FakeReporterEvent> Events();
    std::vector<FakeReporterEvent> Events(const std::string& what);

    void Record(FakeReporterEvent event);
    bool FailsToCreate(const std::string& address);
    bool ThrowsOnWrite(const std::string& address);
    bool LosesOnRemoval(const std::string& address);
    bool HoldsFlushes(const std::string& address);
    void KeepHeldFlush(std::shared_ptr<FlushWaiter> waiter);  // its part added pending

private:
    std::mutex m_mutex;
    std::vector<FakeReporterEvent> m_events;
    std::set<std::string> m_failToCreate;
    std::set<std::string> m_throwOnWrite;
    std::set<std::string> m_loseOnRemoval;
    std::set<std::string> m_holdFlushes;
    std::vector<std::shared_ptr<FlushWaiter>> m_heldFlushes;  // null once released
    std::condition_variable m_released;
    bool m_holding = false;
    int m_heldWrites = 0;

    friend class zkSubNet;
    void WaitWhileHeld();
};
