// SPDX-License-Identifier: MIT
// The request bytes that servers see, byte for byte, for the addresses a
// host registers: http and https, userinfo, IPv6, percent escapes, dot
// segments and doubled slashes, bytes from 0x80 up. The expected bytes were
// taken from the client this one replaced, so that no server sees a change.
// TAMSU_WIRE_PRINT=1 prints what arrived instead of checking it.
#include "Tamsu_Http.h"
#include "tamsu_netlog_version.h"

#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Takes one connection on the loopback of its family, over TLS when given
// a certificate, reads one request whole and answers 200 with no body.
class WirePeer {
public:
    // Reports failure through Port(), which stays 0 when the socket or the certificate can't be
    // set up; no thread starts then. On success the socket is already listening when the
    // constructor returns, so a client may connect at once, even before the thread reaches
    // accept4.
    WirePeer(int family, const ServerCertificate* tls) : m_family(family)
    {
        m_listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port in it is 0 and bind lets the kernel pick a free one; getsockname
        // then writes the chosen port back into the same storage.
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in4;
        }
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // Loaded before the thread starts, so Serve reads m_ctx without a lock.
        if (tls != nullptr) {
            m_ctx = SSL_CTX_new(TLS_server_method());
            if (m_ctx == nullptr ||
                SSL_CTX_use_certificate_chain_file(m_ctx, tls->certificate.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
                // The listener is bound by now, but a peer that can't speak TLS must not look
                // usable; the destructor still closes the socket.
                m_port = 0;
                return;
            }
        }
        m_thread = std::thread([this] { Serve(); });
    }

    ~WirePeer()
    {
        // Set before the join, so that a thread still waiting for a client leaves Wait after at
        // most one 50 ms poll instead of its full 10 s. The socket and the context go only after
        // the join, because Serve uses both.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
        SSL_CTX_free(m_ctx);
    }

    WirePeer(const WirePeer&) = delete;
    WirePeer& operator=(const WirePeer&) = delete;

    int Port() const { return m_port; }

    // The request as it arrived, once the peer has answered it.
    std::string Received()
    {
        // The join is what makes m_received readable without a lock. It blocks until Serve ends,
        // about 10 s if no client ever connects; a second call finds nothing to join and returns
        // the same bytes.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_received;
    }

private:
    // Polls in 50 ms slices so that m_stop is noticed soon; each call has its own 10 s limit. A
    // failed poll counts as an empty slice and is tried again. True can also mean a hangup or an
    // error on fd, which the read that follows then reports.
    bool Wait(int fd, short events) const
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            pollfd one{fd, events, 0};
            if (::poll(&one, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    void Serve()
    {
        if (!Wait(m_listener, POLLIN)) {
            return;
        }
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        SSL* ssl = nullptr;
        if (m_ctx != nullptr) {
            ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            // The socket is blocking, so the wait keeps a client that connects and sends nothing
            // from holding SSL_accept forever.
            if (!Wait(fd, POLLIN) || SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        std::string data;
        // npos stands for "end of the headers not seen yet": the size is always below it, so the
        // loop goes on reading.
        std::size_t wanted = std::string::npos;
        char buffer[4096];
        while (data.size() < wanted && Wait(fd, POLLIN)) {
            const int got = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                           : static_cast<int>(::read(fd, buffer, sizeof buffer));
            if (got <= 0) {
                // End of stream or an error: what came so far is still kept, so a cut-off request
                // shows up as a difference in the test.
                break;
            }
            data.append(buffer, static_cast<std::size_t>(got));
            // Searches all the data, not just the last read, because the blank line may be split
            // between two reads.
            const std::size_t end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos) {
                // Only a match before the blank line counts, so the same words in a body are
                // ignored. 16 is the length of "Content-Length: ", and stoul stops at the \r after
                // the digits.
                const std::size_t at = data.find("Content-Length: ");
                const std::size_t length =
                    at != std::string::npos && at < end ? std::stoul(data.substr(at + 16)) : 0;
                // The 4 is the blank line's own \r\n\r\n: with a Content-Length of 9 the request
                // is whole 13 bytes after end.
                wanted = end + 4 + length;
            }
        }
        m_received = data;
        static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        // The plain branch sends with MSG_NOSIGNAL, so a client that has already closed gives an
        // error instead of a SIGPIPE that would end the test program.
        if (ssl != nullptr) {
            SSL_write(ssl, kOk, sizeof kOk - 1);
            SSL_shutdown(ssl);
            SSL_free(ssl);
        } else {
            (void)::send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    int m_family;
    int m_listener = -1;
    int m_port = 0;
    // Null means plain HTTP; Serve chooses by it.
    SSL_CTX* m_ctx = nullptr;
    // Atomic because the destructor sets it while Serve's thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::string m_received;
};

// from must not be empty: it would match at every position and the loop would never end.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Steps over the inserted text, so a replacement that contains from is not replaced again.
        at += to.size();
    }
    return text;
}

// What the library's writers send: the upload path after the address, the
// stream headers, a JSON body.
tag_http_Request Upload(const std::string& url)
{
    tag_http_Request request;
    request.isOutUTF = true;
    request.strUrl = url + "/api/unloadlog";
    request.strMothod = "post";
    request.strBody = "[{\"a\":1}]";
    // The expected requests list these three by name, Host, Sequence, Stream, not in the order set
    // here.
    request.vrHeader["X-NetLog-Stream"] = "app";
    request.vrHeader["X-NetLog-Sequence"] = "1-1";
    request.vrHeader["X-NetLog-Host"] = "host1";
    return request;
}

struct WireCase {
    const char* name;
    bool tls;
    // Must fit the host in the address, since the peer listens on this family's loopback only.
    int family;
    // The address, with PORT for the peer's port.
    const char* address;
    // The request as it must arrive, with PORT for the peer's port.
    const char* expected;
};

// The whole User-Agent value; the test turns it into AGENT, so a new version leaves the cases as
// they are.
const char* const kVersion = "TamsuNetLog/" TAMSU_NETLOG_VERSION;

// Userinfo leaves the Host line and becomes an Authorization header. Escapes in a path keep their
// spelling, %c3 as well as %2F, while raw bytes such as \xc3 go out as lower-case escapes. Dot
// segments and doubled slashes are not resolved.
const WireCase kWireCases[] = {
    {"http", false, AF_INET, "http://127.0.0.1:PORT",
     "POST /api/unloadlog HTTP/1.1\r\n"
     "Host: 127.0.0.1:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"https", true, AF_INET, "https://localhost:PORT",
     "POST /api/unloadlog HTTP/1.1\r\n"
     "Host: localhost:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"userinfo", false, AF_INET, "http://us%65r:p%40ss:w@127.0.0.1:PORT",
     "POST /api/unloadlog HTTP/1.1\r\n"
     "Host: 127.0.0.1:PORT\r\n"
     "Authorization: Basic dXNlcjpwQHNzOnc=\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"ipv6", false, AF_INET6, "http://[::1]:PORT",
     "POST /api/unloadlog HTTP/1.1\r\n"
     "Host: [::1]:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"percent escapes", false, AF_INET, "http://127.0.0.1:PORT/caf%c3%a9/%2F",
     "POST /caf%c3%a9/%2F/api/unloadlog HTTP/1.1\r\n"
     "Host: 127.0.0.1:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"dots and slashes", false, AF_INET, "http://127.0.0.1:PORT/a/../b//c/.",
     "POST /a/../b//c/./api/unloadlog HTTP/1.1\r\n"
     "Host: 127.0.0.1:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"high bytes", false, AF_INET, "http://127.0.0.1:PORT/caf\xc3\xa9",
     "POST /caf%c3%a9/api/unloadlog HTTP/1.1\r\n"
     "Host: 127.0.0.1:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
    {"scheme in capitals", false, AF_INET, "HTTP://127.0.0.1:PORT/x",
     "POST /x/api/unloadlog HTTP/1.1\r\n"
     "Host: 127.0.0.1:PORT\r\n"
     "User-Agent: AGENT\r\n"
     "Accept: */*\r\n"
     "Content-Type: application/json\r\n"
     "X-NetLog-Host: host1\r\n"
     "X-NetLog-Sequence: 1-1\r\n"
     "X-NetLog-Stream: app\r\n"
     "Content-Length: 9\r\n"
     "\r\n"
     "[{\"a\":1}]"},
};

// As a C string literal, for pasting a new case.
std::string Literal(const std::string& bytes)
{
    std::string text = "\"";
    for (const char c : bytes) {
        // Where char is signed, 0xc3 would be negative and print with extra leading f digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            // Closes the literal and opens another on the next line, which gives the
            // one-header-per-line layout of the cases above.
            text += "\\n\"\n\"";
        } else if (c == '"' || c == '\\') {
            text += std::string("\\") + c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char hex[8];
            // The two quotes end the literal after the escape, because \x takes every hex digit
            // that follows: \xc3 before an "a" would be read as \xc3a. Six characters and the NUL
            // fit in hex.
            std::snprintf(hex, sizeof hex, "\\x%02x\"\"", byte);
            text += hex;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

TEST(HttpWire, EachAddressGoesOutAsTheServersKnowIt)
{
    const TestCertificates& certificates = TestCertificates::Made();
    ASSERT_TRUE(certificates.Ok()) << certificates.Why();
    // Any value turns printing on, even 0 or an empty one.
    const bool print = std::getenv("TAMSU_WIRE_PRINT") != nullptr;
    for (const WireCase& wire : kWireCases) {
        SCOPED_TRACE(wire.name);
        WirePeer peer(wire.family, wire.tls ? &certificates.good : nullptr);
        ASSERT_NE(peer.Port(), 0);
        const std::string port = std::to_string(peer.Port());
        tag_http_Request request = Upload(Replaced(wire.address, "PORT", port));
        request.strCAFile = wire.tls ? certificates.caCertificate : "";
        tag_http_response response;
        Tamsu_HttpClient client;
        // Not fatal, so the bytes that arrived are still compared or printed when the client
        // reports an error.
        EXPECT_EQ(client.DoHttp(request, response), 0) << response.strError;
        const std::string received =
            Replaced(Replaced(peer.Received(), port, "PORT"), kVersion, "AGENT");
        if (print) {
            std::printf("%s:\n%s\n", wire.name, Literal(received).c_str());
            continue;
        }
        EXPECT_EQ(received, wire.expected);
    }
}

}  // namespace
