// SPDX-License-Identifier: MIT
// The HTTP client library: a request record, a response record, and a
// client that performs one HTTP/1.1 request at a time, synchronously,
// within the request's time-out.
//
// A client keeps one connection, to the server of its last request, while
// that server keeps it; use one client per server. A client is used by one
// thread at a time; distinct clients may be used from different threads.
//
// What it holds: between requests one socket per client; during a name
// look-up also the system resolver's descriptors, on a thread of its own
// ("netlog-resolve") that a look-up outliving its request leaves running
// until the resolver gives up. Every descriptor is close-on-exec and
// recorded by its identity; one that the host closed and reused is never
// polled, read, written or closed again. It installs no signal handler,
// raises no SIGPIPE, and changes no thread's or process's security state.
//
// One attempt per request: once a byte of it went out it is never sent
// again. The path goes out as given (only bytes from 0x80 up
// percent-encoded); a URL with '?', '#' or white space is refused.
// "user:password@" in the URL becomes HTTP Basic authentication. No proxy,
// no redirect followed, TLS always verified, no TLS secret written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#define TAMSU_HTTP_API __attribute__((visibility("default")))

struct tag_http_Request {
    // The body is sent as given either way.
    bool isOutUTF = false;
    // Not used by this client.
    std::string strNetAddress;
    // An http:// or https:// URL (scheme in any case; none means http),
    // without NUL bytes, '?' or '#'.
    std::string strUrl;
    // Any case: "post" is sent as POST; empty means GET.
    std::string strMothod;
    // Sent byte for byte.
    std::string strBody;
    // "1.0" sends HTTP/1.0; anything else HTTP/1.1.
    std::string strVersion;
    // Empty: no Content-Type header.
    std::string strContentType = "application/json";
    // Not supported: a request naming one fails.
    std::string strBodyFileName;
    // Extra headers, one per entry.
    std::map<std::string, std::string> vrHeader;
    // Seconds for the whole request, name resolution and connect included;
    // 0 or less means 3.
    int32_t nTimeOut = 3;
    // TLS files (PEM), for https. Empty: the defaults, the system trust
    // store and no client certificate. A CA file or a directory of hashed
    // CA certificates (as `openssl rehash` makes) replaces the system store
    // for this request. No field turns verification off. A file that cannot
    // be opened refuses the request, naming the file and why; nothing of a
    // key file's contents is ever logged or shown.
    std::string strCAFile;
    std::string strCAPath;
    std::string strClientCertFile;
    // Needs strClientCertFile; empty: the key is in that file.
    std::string strClientKeyFile;
    // For an encrypted client key; never shown. Empty: the key must not be
    // encrypted.
    std::string strClientKeyPassphrase;
};

// DoHttp sets every member anew. A new record, like one filled by a request
// that got no answer, holds no status (0) and no server name or content
// type.
struct tag_http_response {
    bool isOutUTF = true;
    // The status line's code, 0 when none arrived; also set when the
    // transfer failed after it (the body cut short, for example).
    int32_t nRequestCode = 0;
    // At most kMaxResponseBody bytes of the body.
    std::string strBody;
    // Not used by this client.
    std::string strBodyFileName;
    // The response's headers, names as sent.
    std::map<std::string, std::string> vrHeader;
    // The Server header, when one was sent.
    std::string strServerName;
    // The Content-Type header, when one was sent.
    std::string strContentType;
    // Empty when a response arrived. Otherwise why none did, in words:
    // "could not connect to 127.0.0.1 port 9: connection refused", "timed
    // out: no answer within 3 s after the request was sent", "the server
    // closed the connection without an answer", "could not resolve
    // logs.example.com: ...", "TLS verification failed: ...", "refused by
    // the client: ...", with the system's reason where it helps ("(Too many
    // open files)").
    std::string strError;
};

class TAMSU_HTTP_API Tamsu_HttpClient {
public:
    static constexpr std::size_t kMaxResponseBody = 1024 * 1024;

    // DoHttp's results without a whole answer.
    // The request did not go out whole (refused, no route, reset while
    // sending, TLS failure, time-out while connecting or sending), so the
    // server cannot have acted on it; or an answer began and broke off
    // (nRequestCode holds its status).
    static constexpr int32_t kNoResponse = -1;
    // Not sent: the record is malformed or unsafe, or its TLS settings
    // cannot be used.
    static constexpr int32_t kRefused = -2;
    // Sent in full, then no answer within the time-out, or the connection
    // closed before any answer: the server may have acted on it.
    static constexpr int32_t kNoAnswerAfterSending = -3;

    Tamsu_HttpClient();
    ~Tamsu_HttpClient();

    Tamsu_HttpClient(const Tamsu_HttpClient&) = delete;
    Tamsu_HttpClient& operator=(const Tamsu_HttpClient&) = delete;

    // Performs the request and fills response. Returns 0 when a response
    // arrived, whatever its status code, and one of the negative results
    // above when none did (see strError). Transport failures are results,
    // never exceptions; only an allocation failure throws. Returns within
    // the request's time-out, whatever the server or the name server does.
    int32_t DoHttp(const tag_http_Request& request, tag_http_response& response);

    // The same with a client of its own, so no connection is kept.
    static int32_t sDoHttp(const tag_http_Request& request, tag_http_response& response);

    // Why DoHttp would refuse the request for its TLS settings (a file that
    // cannot be read or parsed, naming it; a key that does not match or
    // needs a pass phrase), or "" when it would not.
    static std::string TLSFilesProblem(const tag_http_Request& request);

    // Prepares TLS for the process on the calling thread, once: called by
    // the thread that registers an https server, before any writer needs
    // it. False with why when it cannot be.
    static bool PrepareHttps(std::string& why);

    // For an answer with an error status: the first line of text of its
    // body (an HTML page's <title>, or else its first text), printable
    // bytes only, at most about 200; "" when it holds none.
    static std::string AnswerSummary(const tag_http_response& response);

    // Forgets the kept connection (closing it), so that the next request
    // is made, and verified, afresh: after the TLS settings changed.
    void DropConnection();

    // In a child process after fork(), before the client is used there:
    // gives up the connection and TLS state shared with the parent, which
    // the parent may be using at this moment, without a network write and
    // without freeing it. Only the child's copy of a socket that still has
    // the identity it was made with is closed. Allocates nothing, so it may run in a fork
    // handler. Does not throw.
    void AbandonInheritedState();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
