// SPDX-License-Identifier: MIT
// TlsContext: what the connections of one https server trust and show: the
// system's trust store, or the request's CA file or directory instead of
// it; its client certificate and key; TLS 1.2 at least; verification always
// on; no key log. Every file is read by us (see TlsFile.h), the system's
// store included, and handed to OpenSSL as bytes; OpenSSL never prompts,
// never opens the terminal nor reads standard input: an encrypted key is
// opened with the request's pass phrase only. Every call here makes its
// OpenSSL calls inside an OpenSslCall scope of its own, except
// PrepareSession and HandshakeFailureText, whose caller holds one.
#pragma once

#include "Tamsu_Http.h"

#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace tamsu_http {

class TlsContext {
public:
    // From the request's TLS fields. Null, with why in the library's words
    // naming the file ("the client key file /x/k.pem is encrypted and no
    // pass phrase is set"), when a file cannot be read or parsed, the key
    // does not match the certificate, or the pass phrase is missing or
    // wrong; also when OpenSSL cannot be used (the process is ending).
    // Initialises OpenSSL when nothing did before (PrepareOpenSsl).
    static std::unique_ptr<TlsContext> Make(const tag_http_Request& request, std::string& why);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* Native() const { return m_ctx; }

    // Sets up a new connection's session: the host name checked (or the IP
    // address, without brackets), SNI for names and none for an address.
    // False when it cannot be set. Inside the caller's OpenSslCall.
    static bool PrepareSession(ssl_st* ssl, const std::string& host, bool bHostIsIp);

private:
    explicit TlsContext(ssl_ctx_st* ctx) : m_ctx(ctx) {}
    ssl_ctx_st* m_ctx;
};

// "" when the request's TLS settings can be used, else what Make would say.
// Reads and parses every file it names (not the system's store); keeps
// nothing. For the caller's thread: initialises OpenSSL there when nothing
// did before.
std::string TlsSettingsProblem(const tag_http_Request& request);

// Why a handshake failed, in the library's words, from the session's
// verification result and OpenSSL's error: "the certificate of 127.0.0.1 is
// not signed by the CA file /etc/netlog/ca.pem", "the certificate of
// logs.example.com expired on 2026-01-31 12:00:00 UTC", "the server asked
// for a client certificate and none is set". error is the first of
// OpenSSL's error queue (ERR_get_error) when the handshake failed, or when
// the first read after a TLS 1.3 handshake ended in the server's alert
// (that is where a refused client certificate shows). Inside the caller's
// OpenSslCall.
std::string HandshakeFailureText(ssl_st* ssl, unsigned long error, const std::string& host,
                                 const tag_http_Request& request);

}  // namespace tamsu_http
