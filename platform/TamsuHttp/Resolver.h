// SPDX-License-Identifier: MIT
// The addresses of a host to connect to. An IP address is taken as it is,
// never looked up; a name goes to getaddrinfo(), the system's own
// configuration, on a thread of its own ("netlog-resolve"), so that the
// request's deadline holds whatever the name server does. A look-up that
// outlives its request is left to end alone: its thread frees its result
// and ends when getaddrinfo() returns.
#pragma once

#include "Deadline.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace tamsu_http {

struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

enum class Resolved { kOk, kFailed, kTimedOut };

// The addresses of host (an IPv6 address without brackets) at port, in the
// order to try them. On kFailed, why holds the resolver's reason in words.
Resolved ResolveHost(const std::string& host, bool bHostIsIp, uint16_t port,
                     const Deadline& deadline, std::vector<SocketAddress>& addresses,
                     std::string& why);

// The address as text, for messages: "127.0.0.1", "::1".
std::string AddressText(const SocketAddress& address);

}  // namespace tamsu_http
