// SPDX-License-Identifier: MIT
// What a Tamsu_HttpClient is: one request at a time, each within its
// time-out, over the one connection it keeps while the server keeps it.
#pragma once

#include "Connection.h"
#include "Tamsu_Http.h"
#include "TlsContext.h"
#include "TlsSession.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HttpAddress;

namespace tamsu_http {

class HttpTransfer {
public:
    HttpTransfer() = default;
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // As Tamsu_HttpClient::DoHttp.
    int32_t Perform(const tag_http_Request& request, tag_http_response& response);

    // As Tamsu_HttpClient::AbandonInheritedState.
    void AbandonInherited() noexcept;

    // As Tamsu_HttpClient::DropConnection.
    void DropConnection() noexcept;

    // The numbers of the descriptors the client holds: its connection's.
    std::vector<int> KnownDescriptors() const;

private:
    // The TLS context for the request's settings: the kept one when they
    // are the same, else a new one. Null with why when it cannot be made.
    const TlsContext* ContextFor(const tag_http_Request& request, std::string& why);

    // Opens a new connection (and TLS session) to the request's server.
    int32_t Connect(const HttpAddress& address, const tag_http_Request& request,
                    const Deadline& deadline, tag_http_response& response);

    // Sends the request's bytes, reads the answer: the result of Perform.
    int32_t Exchange(const std::string& bytes, bool bHeadRequest, bool bReused,
                     const HttpAddress& address, const tag_http_Request& request,
                     const Deadline& deadline, tag_http_response& response);

    IoResult Write(const char* data, std::size_t length, std::size_t& done, bool& bWantRead);
    IoResult Read(char* data, std::size_t length, std::size_t& done, bool& bWantRead);

    void CloseConnection() noexcept;

    Connection m_connection;
    TlsSession m_tls;
    bool m_bTls = false;
    std::string m_peer;  // scheme, host and port of the open connection
    std::unique_ptr<TlsContext> m_context;
    std::string m_contextKey;  // the TLS settings m_context was made from
};

}  // namespace tamsu_http
