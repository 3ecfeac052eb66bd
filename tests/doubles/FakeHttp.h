// SPDX-License-Identifier: MIT
// Test double of the HTTP client: records every request and can be told to
// hold requests at a gate, to return a given result or to throw.
#pragma once

#include "Tamsu_Http.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct FakeHttpCall {
    tag_http_Request request;
    const void* client = nullptr;
    // DropConnection calls made on the client before this request.
    std::size_t drops = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ended;
};

class FakeHttp {
public:
    static FakeHttp& Get();

    void Reset();  // opens the gate, forgets calls, result 0, no throw

    void CloseGate();  // later calls block inside DoHttp until OpenGate
    void OpenGate();
    void SetResult(int32_t result);
    // What the response says: the status (500 unless set) and, for a result
    // other than 0, why no answer came.
    void SetAnswer(int32_t status, std::string error = std::string());
    void SetThrow(bool doThrow);

    // Waits (at most timeout) until n calls have started, or ended.
    bool WaitForStarted(std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForEnded(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<FakeHttpCall> Calls();
    int LiveClients();

    // Used by the fake client itself.
    int32_t Serve(const void* client, const tag_http_Request& request, tag_http_response& response);
    void ClientCreated();
    void ClientDestroyed();
    void ConnectionDropped();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FakeHttpCall> m_calls;
    std::size_t m_ended = 0;
    bool m_gateOpen = true;
    bool m_throw = false;
    int32_t m_result = 0;
    int32_t m_status = 500;
    std::string m_error;
    int m_liveClients = 0;
    std::size_t m_drops = 0;
};
