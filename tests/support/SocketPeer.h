// SPDX-License-Identifier: MIT
// A TCP peer on 127.0.0.1 that does not even read a whole request: for
// every connection it runs one behaviour on the bare socket, before any
// HTTP. For the faults that RawPeer, which reads each request whole first,
// cannot show: a reset in the middle of the body, a peer that never reads,
// a TLS peer that never answers the handshake.
//
// Bounded: waits poll in short slices and look at the stop flag, which the
// destructor sets.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class SocketPeer {
public:
    using Behaviour = std::function<void(SocketPeer& peer, int fd)>;

    explicit SocketPeer(Behaviour behaviour) : m_behaviour(std::move(behaviour))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("socket peer: cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~SocketPeer()
    {
        m_stopping = true;
        m_acceptor.join();
        for (auto& connection : m_connections) {
            connection.join();
        }
        ::close(m_listener);
    }

    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    int Port() const { return m_port; }
    std::string Url(const char* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/x";
    }
    bool Stopping() const { return m_stopping.load(); }
    std::size_t BytesRead() const { return m_read.load(); }

    // Reads up to bytes of what comes, then closes with a reset (SO_LINGER
    // of 0): the client's next write fails.
    static Behaviour ResetAfterReading(std::size_t bytes)
    {
        return [bytes](SocketPeer& peer, int fd) {
            std::size_t got = 0;
            while (got < bytes && peer.WaitReadable(fd)) {
                char buffer[16384];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                }
                got += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            peer.m_read += got;
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        };
    }

    // Never reads a byte, until the client closes or the peer stops.
    static Behaviour NeverRead()
    {
        return [](SocketPeer& peer, int fd) {
            while (!peer.Stopping()) {
                pollfd watch{fd, POLLRDHUP, 0};
                if (::poll(&watch, 1, 10) > 0 && (watch.revents & (POLLRDHUP | POLLHUP)) != 0) {
                    return;
                }
            }
        };
    }

private:
    // Until fd has bytes (true), or it closed or the peer stops (false).
    bool WaitReadable(int fd) const
    {
        while (!Stopping()) {
            pollfd watch{fd, POLLIN, 0};
            const int ready = ::poll(&watch, 1, 10);
            if (ready > 0) {
                return (watch.revents & POLLIN) != 0;
            }
        }
        return false;
    }

    void AcceptLoop()
    {
        while (!Stopping()) {
            pollfd watch{m_listener, POLLIN, 0};
            if (::poll(&watch, 1, 10) <= 0) {
                continue;
            }
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_connections.emplace_back([this, fd] {
                    m_behaviour(*this, fd);
                    ::close(fd);
                });
            }
        }
    }

    Behaviour m_behaviour;
    int m_listener = -1;
    int m_port = -1;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_read{0};
};
