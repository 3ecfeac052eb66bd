// SPDX-License-Identifier: MIT
// A TCP peer on 127.0.0.1 and a free port that speaks no HTTP of its own:
// for every connection it reads one request (head, then as many body bytes
// as Content-Length says), records it, and then misbehaves as told: never
// answer, close in the middle of an answer, stream endless headers or an
// endless body. It is the server that a well-behaved HTTP server library
// cannot be made to be.
//
// Everything it does is bounded: reads and writes poll in short slices and
// look at the stop flag, and a streaming answer stops after kMaxStreamBytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct RawRequest {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;
    std::chrono::steady_clock::time_point at;
};

// A loopback port on which nothing listens: bound once, then closed. Another
// program could take it in between; on a test machine that is rare enough.
// The kernel may give a port it just gave again, so the ports handed out in
// this process are remembered: a test that needs several gets distinct ones.
inline int ClosedLoopbackPort()
{
    static std::mutex mutex;
    static std::set<int> handedOut;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = -1;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (port > 0 && handedOut.insert(port).second) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

class RawPeer {
public:
    // What the peer does once it has read a request. Returns when done; the
    // connection is closed afterwards.
    using Behaviour = std::function<void(RawPeer& peer, int fd)>;

    // A streaming answer gives up after this many bytes, so that a client
    // that reads without bound is caught by the test rather than running on.
    static constexpr std::size_t kMaxStreamBytes = 256u * 1024 * 1024;
    static constexpr const char* kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    explicit RawPeer(Behaviour behaviour) : m_behaviour(std::move(behaviour))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) {
            throw std::runtime_error("raw peer: no socket");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(m_listener);
            throw std::runtime_error("raw peer: cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~RawPeer()
    {
        m_stopping = true;
        m_changed.notify_all();
        m_acceptor.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& connection : connections) {
            connection.join();
        }
        ::close(m_listener);
    }

    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Port() const { return m_port; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    std::vector<RawRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    bool WaitForRequests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
    }

    std::size_t Connections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted;
    }

    // Connections held by NeverAnswer that the client has not given up yet.
    int Held() const { return m_held.load(); }

    // Ends every NeverAnswer hold: those connections are closed unanswered.
    void Release()
    {
        m_released = true;
        m_changed.notify_all();
    }

    // Bytes a streaming behaviour managed to write, over all connections.
    std::size_t BytesStreamed() const { return m_streamed.load(); }

    bool Stopping() const { return m_stopping.load(); }

    // --- behaviours ---------------------------------------------------------

    // Keeps the connection open and silent until the client closes it, the
    // peer is released or stopped.
    static Behaviour NeverAnswer()
    {
        return [](RawPeer& peer, int fd) {
            ++peer.m_held;
            while (!peer.m_stopping && !peer.m_released) {
                pollfd watch{fd, POLLIN, 0};
                if (::poll(&watch, 1, 10) > 0) {
                    char byte = 0;
                    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                        break;  // the client gave up
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            --peer.m_held;
        };
    }

    // Sends a status line, headers promising 1000 bytes and a few of them,
    // then closes.
    static Behaviour CloseMidResponse()
    {
        return [](RawPeer&, int fd) {
            SendAll(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n"
                    "\r\nonly the first few bytes");
        };
    }

    // Closes right after the request has been read, before any answer byte.
    static Behaviour CloseWithoutAnswer()
    {
        return [](RawPeer&, int) {};
    }

    // Answers 200 with an empty body and keeps the connection.
    static Behaviour Answer()
    {
        return [](RawPeer&, int fd) { SendAll(fd, kEmptyOk); };
    }

    // Answers the first request on a connection and keeps it; reads the
    // second whole and closes without a byte of answer: a kept-alive
    // connection that dies under a request the server has read.
    static Behaviour AnswerOnceThenCloseUnderTheNext()
    {
        return [](RawPeer& peer, int fd) {
            if (SendAll(fd, kEmptyOk)) {
                peer.ReadAnother(fd);
            }
        };
    }

    // Reads and records one more request on the same connection; false when
    // the client closed first or the peer stops.
    bool ReadAnother(int fd)
    {
        RawRequest request;
        if (!ReadRequest(fd, request)) {
            return false;
        }
        Record(request);
        return true;
    }

    // A status line and then header lines without end.
    static Behaviour EndlessHeaders()
    {
        return [](RawPeer& peer, int fd) {
            if (!SendAll(fd, "HTTP/1.1 200 OK\r\n")) {
                return;
            }
            const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
            peer.Stream(fd, line);
        };
    }

    // Headers that promise a 4 GiB body, then body bytes without end.
    static Behaviour EndlessBody()
    {
        return [](RawPeer& peer, int fd) {
            if (!SendAll(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         "Content-Length: 4294967296\r\n\r\n")) {
                return;
            }
            peer.Stream(fd, std::string(64 * 1024, 'b'));
        };
    }

    static bool SendAll(int fd, const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

private:
    // Writes chunk after chunk until the client stops reading and closes,
    // the peer stops, or kMaxStreamBytes are out.
    void Stream(int fd, const std::string& chunk)
    {
        std::size_t total = 0;
        while (!m_stopping && total < kMaxStreamBytes) {
            pollfd watch{fd, POLLOUT, 0};
            const int ready = ::poll(&watch, 1, 10);
            if (ready == 0) {
                continue;
            }
            if (ready < 0 || (watch.revents & (POLLERR | POLLHUP)) != 0) {
                return;
            }
            const ssize_t sent =
                ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (sent <= 0) {
                return;
            }
            total += static_cast<std::size_t>(sent);
            m_streamed += static_cast<std::size_t>(sent);
        }
    }

    void AcceptLoop()
    {
        while (!m_stopping) {
            pollfd watch{m_listener, POLLIN, 0};
            if (::poll(&watch, 1, 10) <= 0) {
                continue;
            }
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_accepted;
            m_connections.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd)
    {
        RawRequest request;
        if (ReadRequest(fd, request)) {
            Record(request);
            m_behaviour(*this, fd);
        }
        ::close(fd);
    }

    void Record(const RawRequest& request)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        m_changed.notify_all();
    }

    // Reads at most one request; false when the client closed first or the
    // peer stops.
    bool ReadRequest(int fd, RawRequest& request)
    {
        std::string data;
        std::size_t wanted = std::string::npos;
        std::size_t headEnd = std::string::npos;
        while (!m_stopping) {
            if (headEnd != std::string::npos && data.size() >= wanted) {
                request.head = data.substr(0, headEnd);
                request.body = data.substr(headEnd, wanted - headEnd);
                request.at = std::chrono::steady_clock::now();
                return true;
            }
            pollfd watch{fd, POLLIN, 0};
            if (::poll(&watch, 1, 10) <= 0) {
                continue;
            }
            char buffer[16384];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            data.append(buffer, static_cast<std::size_t>(got));
            if (headEnd == std::string::npos) {
                const auto blank = data.find("\r\n\r\n");
                if (blank != std::string::npos) {
                    headEnd = blank + 4;
                    wanted = headEnd + ContentLength(data.substr(0, headEnd));
                }
            }
        }
        return false;
    }

    static std::size_t ContentLength(std::string head)
    {
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto at = head.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    Behaviour m_behaviour;
    int m_listener = -1;
    int m_port = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_connections;
    std::vector<RawRequest> m_requests;
    std::size_t m_accepted = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_released{false};
    std::atomic<int> m_held{0};
    std::atomic<std::size_t> m_streamed{0};
};
