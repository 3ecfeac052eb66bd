// SPDX-License-Identifier: MIT
// Test double of the reporter, for tests of the registry: records what the
// registry does with its reporters and can make one fail.
#pragma once

#include <condition_variable>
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
    std::vector<FakeReporterEvent> Events();
    std::vector<FakeReporterEvent> Events(const std::string& what);

    void Record(FakeReporterEvent event);
    bool FailsToCreate(const std::string& address);
    bool ThrowsOnWrite(const std::string& address);

private:
    std::mutex m_mutex;
    std::vector<FakeReporterEvent> m_events;
    std::set<std::string> m_failToCreate;
    std::set<std::string> m_throwOnWrite;
    std::condition_variable m_released;
    bool m_holding = false;
    int m_heldWrites = 0;

    friend class zkSubNet;
    void WaitWhileHeld();
};
