// SPDX-License-Identifier: MIT
// A real HTTP server on 127.0.0.1 and a free port, running in its own
// thread, that records every request. Tests tell it how to answer and can
// make it hold requests (a server that never answers) until released.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Binds a port, serves it on a background thread and passes matching requests through Handle,
// which stores a copy, waits while the server is held, then lets the Responder fill the answer.
// The test's thread reads the copies through Requests or WaitForRequests. One mutex guards the
// list and the hold flag, and one condition variable signals changes to both. Since recording
// comes before answering, a test can see a request whose client still has no response.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int remotePort = -1;
    std::chrono::steady_clock::time_point at;

    std::string Header(const std::string& name) const
    {
        const auto found = headers.find(name);
        // An absent header and one with an empty value both give ""; HasHeader tells them apart.
        return found == headers.end() ? std::string() : found->second;
    }
    bool HasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

class LoopbackServer {
public:
    using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

    // On a free port, or on the given one (a server started again where an
    // earlier one stopped).
    explicit LoopbackServer(Responder responder = Ok(), int port = 0)
        : m_responder(std::move(responder))
    {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            Handle(request, response);
        };
        const std::string any = R"(/.*)";
        m_server.Get(any, handler);
        m_server.Post(any, handler);
        m_server.Put(any, handler);
        m_server.Delete(any, handler);
        m_server.Patch(any, handler);
        m_server.Options(any, handler);
        // Set high so that the server does not close a kept-alive connection after a few requests,
        // which would change the remotePort that tests see.
        m_server.set_keep_alive_max_count(100000);
        m_server.set_tcp_nodelay(true);  // else each answer waits for a delayed ACK
        m_port = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                           : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
        // Thrown before the thread starts, so no joinable std::thread is left to destroy.
        if (m_port <= 0) {
            throw std::runtime_error("loopback server cannot bind");
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Returning only once the server runs, or after 10 s, keeps an early stop() from coming
        // before the listen loop.
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~LoopbackServer()
    {
        // Must come first: a handler still waiting in Handle would keep the listening thread from
        // finishing, and join would hang.
        Release();
        m_server.stop();
        m_thread.join();
    }

    // The handlers and the thread capture this, so the object has to stay at one address.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    static Responder Ok()
    {
        return [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok", "text/plain");
        };
    }
    static Responder Status(int status)
    {
        return [status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content("status", "text/plain");
        };
    }

    int Port() const { return m_port; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // While held, every request is recorded and then waits for Release.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        // Wakes all, because held handlers and WaitForRequests share this condition variable.
        m_changed.notify_all();
    }

    std::vector<ReceivedRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    bool WaitForRequests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts from construction: after 3 recorded requests, waiting for 2 more takes n = 5.
        return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
    }

private:
    void Handle(const httplib::Request& request, httplib::Response& response)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_requests.push_back({request.method, request.path, request.body, request.headers,
                                  request.remote_port, std::chrono::steady_clock::now()});
            m_changed.notify_all();
            // The wait gives up the mutex, so further requests are recorded while this one is
            // held.
            m_changed.wait(lock, [this] { return !m_hold; });
        }
        // Runs without the mutex, so a responder may call Requests(); responders can overlap and
        // must guard their own shared state.
        m_responder(request, response);
    }

    Responder m_responder;
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ReceivedRequest> m_requests;
    bool m_hold = false;
};
