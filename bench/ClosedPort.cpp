// SPDX-License-Identifier: MIT
#include "BenchRecord.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// Throws std::runtime_error when the socket, the bind or the reading back of its port fails.
int ClosedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("no socket for a closed port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port field is still zero, so bind lets the kernel pick a free one and getsockname writes
    // it into address. The outcome is kept in a flag so that the socket is closed before a throw.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);  // never listened on: a connection to it is refused at once
    if (!bound) {
        throw std::runtime_error("no closed port");
    }
    return ntohs(address.sin_port);
}

// The server number goes only into the path, so several servers can share one port: port 5000 and
// server 2 end in ":5000/s2".
std::string ClosedLoopbackAddress(int port, int server)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/s" + std::to_string(server);
}

int StalledLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("no socket for a stalled port");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Listened on, never accepted from: the kernel completes the
    // connections of its backlog, and no answer ever comes.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("no stalled port");
    }
    return ntohs(address.sin_port);  // the socket is kept until the process ends
}
