// SPDX-License-Identifier: MIT
#include "Connection.h"

#include "SystemReason.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamsu_http {

bool Connection::StillOurs()
{
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        return false;
    }
    if (!m_identity.IsHeldBy(fd)) {
        m_fd.store(-1, std::memory_order_release);
        return false;
    }
    return true;
}

void Connection::Close() noexcept
{
    const int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0 && m_identity.IsHeldBy(fd)) {
        ::close(fd);
    }
}

bool Connection::FitForRequest()
{
    if (!StillOurs()) {
        return false;
    }
    pollfd one{m_fd.load(std::memory_order_acquire), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&one, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Readable between requests: at its end, reset, or bytes nobody asked
    // for; none of these can carry the next request.
    return ready == 0;
}

IoResult Connection::Wait(bool bRead, const Deadline& deadline)
{
    for (;;) {
        if (!StillOurs()) {
            return IoResult::kLost;
        }
        pollfd one{m_fd.load(std::memory_order_acquire),
                   static_cast<short>(bRead ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&one, 1, deadline.MillisecondsLeft());
        if (ready > 0) {
            return IoResult::kDone;  // errors and hang-ups show in the next call
        }
        if (ready == 0) {
            if (deadline.Passed()) {
                return IoResult::kWouldBlock;
            }
            continue;
        }
        if (errno != EINTR) {
            m_error = errno;
            return IoResult::kFailed;
        }
    }
}

IoResult Connection::Send(const char* data, std::size_t length, std::size_t& done)
{
    done = 0;
    if (!StillOurs()) {
        return IoResult::kLost;
    }
    for (;;) {
        const ssize_t sent =
            ::send(m_fd.load(std::memory_order_acquire), data, length, MSG_NOSIGNAL);
        if (sent >= 0) {
            done = static_cast<std::size_t>(sent);
            return IoResult::kDone;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::kWouldBlock;
        }
        m_error = errno;
        return IoResult::kFailed;
    }
}

IoResult Connection::Receive(char* data, std::size_t length, std::size_t& done)
{
    done = 0;
    if (!StillOurs()) {
        return IoResult::kLost;
    }
    for (;;) {
        const ssize_t got = ::recv(m_fd.load(std::memory_order_acquire), data, length, 0);
        if (got > 0) {
            done = static_cast<std::size_t>(got);
            return IoResult::kDone;
        }
        if (got == 0) {
            return IoResult::kClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::kWouldBlock;
        }
        m_error = errno;
        return IoResult::kFailed;
    }
}

bool Connection::TryAddress(const SocketAddress& address, const Deadline& deadline, int& error,
                            bool& bTimedOut)
{
    const int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            IPPROTO_TCP);
    if (fd < 0) {
        error = errno;
        return false;
    }
    tamsu_process::DescriptorIdentity identity;
    if (!tamsu_process::DescriptorIdentity::Of(fd, identity) || !identity.IsDistinct()) {
        error = EBADF;
        ::close(fd);
        return false;
    }
    m_identity = identity;
    m_fd.store(fd, std::memory_order_release);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return true;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        error = errno;
        Close();
        return false;
    }
    const IoResult waited = Wait(false, deadline);
    if (waited == IoResult::kWouldBlock) {
        bTimedOut = true;
        error = ETIMEDOUT;
        Close();
        return false;
    }
    if (waited != IoResult::kDone) {
        error = waited == IoResult::kLost ? EBADF : m_error;
        Close();
        return false;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        pending = errno;
    }
    if (pending != 0) {
        error = pending;
        Close();
        return false;
    }
    return true;
}

bool Connection::Open(const std::vector<SocketAddress>& addresses, uint16_t port,
                      const Deadline& deadline, std::string& why, bool& bTimedOut)
{
    Close();
    bTimedOut = false;
    m_error = 0;  // an earlier connection's error is not this one's
    int error = 0;
    std::string tried;
    for (const SocketAddress& address : addresses) {
        tried = AddressText(address);
        if (TryAddress(address, deadline, error, bTimedOut)) {
            return true;
        }
        if (bTimedOut || deadline.Passed()) {
            bTimedOut = true;
            break;
        }
    }
    const std::string where = "could not connect to " + tried + " port " + std::to_string(port);
    if (bTimedOut) {
        why = where + " within the time-out";
    } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        why = where + ": no socket could be made (" + SystemReason(error) + ")";
    } else {
        why = where + ": " + LowerFirst(SystemReason(error));
    }
    return false;
}

}  // namespace tamsu_http
