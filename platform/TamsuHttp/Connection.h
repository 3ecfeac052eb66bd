// SPDX-License-Identifier: MIT
// One TCP connection of the client's: a socket it made (close-on-exec,
// non-blocking), whose identity is recorded when it is made and checked
// before every poll, read, write and close. Once the identity has changed
// (the host closed the number and put something of its own there) the
// socket is forgotten and never touched again.
#pragma once

#include "Deadline.h"
#include "DescriptorIdentity.h"
#include "Resolver.h"

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <string>

namespace tamsu_http {

enum class IoResult { kDone, kWouldBlock, kClosed, kFailed, kLost };

class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to each address in turn until one takes, within deadline.
    // False with why ("could not connect to 127.0.0.1 port 9: connection
    // refused") and bTimedOut when the deadline ended it.
    bool Open(const std::vector<SocketAddress>& addresses, uint16_t port, const Deadline& deadline,
              std::string& why, bool& bTimedOut);

    bool IsOpen() const { return m_fd.load(std::memory_order_acquire) >= 0; }

    // Whether the socket is still the one made; forgets it when not.
    bool StillOurs();

    // Whether a kept connection can carry a request: still ours, and not
    // readable (the server closed it, reset it or sent what nobody asked).
    bool FitForRequest();

    // Waits until the socket is readable (bRead) or writable, within
    // deadline: kDone, kWouldBlock at the deadline, kLost, kFailed.
    IoResult Wait(bool bRead, const Deadline& deadline);

    // One send() or recv() without waiting; done is how many bytes moved.
    // MSG_NOSIGNAL, EINTR retried. m_error holds the system's error after
    // kFailed.
    IoResult Send(const char* data, std::size_t length, std::size_t& done);
    IoResult Receive(char* data, std::size_t length, std::size_t& done);

    int Error() const { return m_error; }

    // For the TLS layer's own transport: the socket's number, or -1.
    int Number() const { return m_fd.load(std::memory_order_acquire); }

    // Closes the socket when it is still ours, forgets it either way.
    void Close() noexcept;

    // In a forked child: closes the child's copy when it is provably ours,
    // else forgets it; no network write, no allocation.
    void AbandonInherited() noexcept { Close(); }

private:
    bool TryAddress(const SocketAddress& address, const Deadline& deadline, int& error,
                    bool& bTimedOut);

    std::atomic<int> m_fd{-1};
    tamsu_process::DescriptorIdentity m_identity;
    int m_error = 0;
};

}  // namespace tamsu_http
