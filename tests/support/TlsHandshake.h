// SPDX-License-Identifier: MIT
// One TLS handshake between a TlsContext of the client's and a server of
// the test's own, in this process, over a socket pair: what the client's
// words are when it fails, and which name the server saw in SNI. The
// server is plain OpenSSL, set up as told (its certificate, a client
// certificate it requires, its highest version), or a peer that answers in
// plain text or closes at once. Both ends give up after 10 s.
#pragma once

#include "OpenSslLife.h"
#include "TlsContext.h"
#include "support/TestCertificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

struct TlsServerSettings {
    ServerCertificate certificate;
    std::string clientCa;      // not empty: a client certificate from this CA is required
    int maxVersion = 0;        // TLS1_2_VERSION...; 0: OpenSSL's highest
    bool plainText = false;    // answers an HTTP error in plain text instead
    bool closeAtOnce = false;  // closes without a byte
};

struct HandshakeOutcome {
    bool ok = false;
    std::string failure;  // HandshakeFailureText's, when not ok
    std::string sni;      // the name the server saw; empty for none
};

namespace tls_handshake_detail {

inline int OnServerName(SSL* ssl, int*, void* seen)
{
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    *static_cast<std::string*>(seen) = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
}

inline void Serve(const TlsServerSettings& settings, int fd, std::string& sni)
{
    if (settings.closeAtOnce) {
        return;
    }
    if (settings.plainText) {
        char hello[512];
        (void)::recv(fd, hello, sizeof hello, 0);
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, settings.certificate.certificate.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, settings.certificate.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_tlsext_servername_callback(ctx, OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, &sni);
    if (settings.maxVersion != 0) {
        SSL_CTX_set_max_proto_version(ctx, settings.maxVersion);
        if (settings.maxVersion < TLS1_2_VERSION) {
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        }
    }
    if (!settings.clientCa.empty()) {
        SSL_CTX_load_verify_locations(ctx, settings.clientCa.c_str(), nullptr);
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(settings.clientCa.c_str()));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "ok", 2);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
}

inline void GiveUpAfter10s(int fd)
{
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace tls_handshake_detail

// A handshake as the client makes one: a session of context, set up for
// host by PrepareSession, then one read, which is where a TLS 1.3 server's
// refusal of the client's certificate arrives.
inline HandshakeOutcome Handshake(const TlsServerSettings& settings,
                                  const tamsu_http::TlsContext& context, const std::string& host,
                                  bool bHostIsIp, const tag_http_Request& request)
{
    // The session writes through OpenSSL's plain socket BIO: a peer that
    // closed first must fail the write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    HandshakeOutcome outcome;
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        outcome.failure = "no socket pair";
        return outcome;
    }
    tls_handshake_detail::GiveUpAfter10s(ends[0]);
    tls_handshake_detail::GiveUpAfter10s(ends[1]);
    std::thread server([&] {
        tls_handshake_detail::Serve(settings, ends[1], outcome.sni);
        ::shutdown(ends[1], SHUT_RDWR);
    });
    {
        const tamsu_http::OpenSslCall call;
        SSL* ssl = SSL_new(context.Native());
        SSL_set_fd(ssl, ends[0]);
        if (!tamsu_http::TlsContext::PrepareSession(ssl, host, bHostIsIp)) {
            outcome.failure = "PrepareSession refused " + host;
        } else {
            int done = SSL_connect(ssl);
            char answer[2];
            if (done == 1) {
                done = SSL_read(ssl, answer, sizeof answer) == 2 ? 1 : 0;
            }
            if (done == 1) {
                outcome.ok = true;
            } else {
                outcome.failure =
                    tamsu_http::HandshakeFailureText(ssl, ERR_get_error(), host, request);
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
    }
    ::shutdown(ends[0], SHUT_RDWR);
    server.join();
    ::close(ends[0]);
    ::close(ends[1]);
    return outcome;
}
