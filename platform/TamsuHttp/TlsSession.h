// SPDX-License-Identifier: MIT
// TLS over one of the client's connections: OpenSSL reads and writes
// through a transport of ours over that socket (MSG_NOSIGNAL, the socket's
// identity checked), every OpenSSL call inside an OpenSslCall scope, and
// every wait for the network outside one.
#pragma once

#include "Connection.h"
#include "Deadline.h"
#include "Tamsu_Http.h"
#include "TlsContext.h"

#include <cstddef>
#include <string>

namespace tamsu_http {

class TlsSession {
public:
    TlsSession() = default;
    ~TlsSession() { End(); }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    bool IsOpen() const { return m_ssl != nullptr; }

    // The handshake over connection, verified against context, within
    // deadline. False with why in words, and bTimedOut when the deadline
    // ended it.
    bool Handshake(const TlsContext& context, Connection& connection, const std::string& host,
                   bool bHostIsIp, const tag_http_Request& request, const Deadline& deadline,
                   std::string& why, bool& bTimedOut);

    // One write or read without waiting. kWouldBlock with bWantRead telling
    // which way to wait for.
    IoResult Write(const char* data, std::size_t length, std::size_t& done, bool& bWantRead);
    IoResult Read(char* data, std::size_t length, std::size_t& done, bool& bWantRead);

    // Frees the session, sending nothing.
    void End() noexcept;

    // In a forked child: forgets the session without a call into OpenSSL
    // (the parent's thread may have been inside one) and without freeing.
    void AbandonInherited() noexcept { m_ssl = nullptr; }

private:
    IoResult Step(int result, bool& bWantRead);

    struct ssl_st* m_ssl = nullptr;
    Connection* m_connection = nullptr;
};

}  // namespace tamsu_http
