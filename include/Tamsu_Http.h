// SPDX-License-Identifier: MIT
// The HTTP client library: one request record, one response record and a
// client that performs a request synchronously.
//
// A client object keeps one connection cache (a multi handle of its own):
// reuse the same client for requests to the same server and the connection
// stays open between them. A client object must be used by one thread at a
// time; distinct clients may be used from different threads at once. The
// client starts no thread of its own (the transfer library's resolver does,
// see Threads below) and never changes a thread's or the process's security
// state (no system-call filter, no no-new-privileges flag).
//
// Descriptors: between requests a client holds its connection's socket and
// the transfer library's wake-up for its multi handle: 3 descriptors with
// libcurl 7.88 (its wake-up is a socket pair), all close-on-exec. While a
// host name is looked up (not an IP address, not "localhost"), the transfer
// library holds 2 more, 5 in all (its resolver's socket pair, not
// close-on-exec). Every descriptor the client holds is recorded by its
// identity (device, inode and type, never its number alone); the wake-up
// is found as what is new in the process after its multi handle was made,
// of the kinds a wake-up is made of (Unix stream sockets, pipes, anonymous
// inodes; a file or connection another thread opened meanwhile is left
// out), and taken only when that is exactly a socket pair, a pipe or an
// eventfd.
//
// Before each request, and before its cleanup, a client checks that every
// descriptor it holds is still the one recorded. Where the host closed one,
// as daemons close every descriptor from 3 up, the client gives that
// transfer state up as AbandonInheritedState does, reads, polls, writes and
// closes nothing at those numbers (they may be the host's own by now), and
// starts afresh with a new connection; the given-up state stays allocated.
//
// Not guarded:
// - the moment between the transfer library making the wake-up and the
//   client setting it close-on-exec (a look at /proc/self/fd: measured 20 us
//   with 10 descriptors open, 2.5 ms with 1,000): a program that another
//   thread execs then inherits it;
// - the resolver's 2 descriptors during a lookup, and a lookup that outlived
//   its request, which closes one descriptor by its number when the system
//   resolver gives up;
// - a wake-up in doubt: where another thread made and kept a Unix stream
//   socket, a pipe or an anonymous-inode descriptor (an eventfd, an epoll)
//   while the client made its multi handle, nothing of that handle's wake-up
//   is touched (2 descriptors, not close-on-exec, for the rest of the
//   process). Such a handle, and one whose wake-up is an eventfd (libcurl
//   8), is never cleaned up: it goes to a process-wide pool for later
//   clients, and its requests keep no connection;
// - a host thread that closes a descriptor of the client's and reuses its
//   number while a request is in progress, between the check and the use.
// A host should not close descriptors that it does not own, except in a
// forked child before the child's first request.
//
// Threads: a request whose name lookup outlives its time-out leaves the
// lookup's thread running until the system resolver gives up on the name.
// Against a name server that never answers, a client posting again after
// each time-out and a 100 ms pause has up to one such thread for each 3.1 s
// of the system resolver's own time-out: with glibc's default for one name
// server (2 attempts of 5 s) up to 4 at once, besides the caller's.
//
// One attempt per request: a request is never sent a second time, also when
// a kept-alive connection dies under it. The path goes on the wire exactly
// as given (dot segments kept; only bytes from 0x80 up, which a request
// line cannot carry raw, are percent-encoded); a URL with a '?' or '#' or
// white space is refused, so that
// a path appended to a base address can neither become a query nor be cut
// off. Every request names the library and its version in User-Agent. A
// "user:password@" in the URL is sent as HTTP Basic authentication, over
// plain http in the clear.
//
// Safety: only http and https are requested (a URL without a scheme is taken
// as http; any other scheme fails without a request), redirects are not
// followed, TLS peers and host names are verified against the system's
// trust store (or the request's own CA file or directory), no proxy is used
// (proxy variables of the environment are ignored), no TLS secret is
// written anywhere (SSLKEYLOGFILE is ignored too; the transfer library
// still creates that file, empty, when it starts, and keeps it open), and a
// response body is kept to at most kMaxResponseBody bytes.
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
    // "1.0", "1.1" or "2"; empty: the client's default.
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
// type: before this version it held 200, "Tamsu Http Server" and
// "application/json", which looked like an answer.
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
    // Empty when a response arrived. Otherwise why none did, in words: the
    // kind first ("name not resolved", "could not connect", "timed out",
    // "TLS verification failed", "closed without an answer", "connection
    // broken", "refused by the client", ...), then a colon and the detail,
    // e.g. which certificate check failed, and the system's reason when
    // there is one, e.g. "(Connection refused)", or "(Too many open files)"
    // when the process is at its descriptor limit.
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
    // Not sent: the record is malformed or unsafe, a TLS file cannot be
    // opened, or the transfer library refused an option.
    static constexpr int32_t kRefused = -2;
    // Sent in full, then no answer within the time-out, or the connection
    // closed before any answer: the server may have acted on it.
    static constexpr int32_t kNoAnswerAfterSending = -3;

    // Throws std::runtime_error when the transfer library cannot be set up.
    Tamsu_HttpClient();
    ~Tamsu_HttpClient();

    Tamsu_HttpClient(const Tamsu_HttpClient&) = delete;
    Tamsu_HttpClient& operator=(const Tamsu_HttpClient&) = delete;

    // Performs the request and fills response. Returns 0 when a response
    // arrived, whatever its status code, and one of the negative results
    // above when none did (see strError). Transport failures are results,
    // never exceptions; only an allocation failure throws. Blocks for at
    // most the request's time-out (plus a few milliseconds), also while a
    // name server does not answer.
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

    // Forgets the kept connection (closing it), so that the next request
    // is made, and verified, afresh: after the TLS settings changed.
    void DropConnection();

    // In a child process after fork(), before the client is used there:
    // gives up the connections and the transfer and TLS state the client
    // shares with the parent, which the parent may be using at this moment,
    // without closing or shutting any of it down (a TLS close from the child
    // would corrupt the parent's stream). Only the child's copies of the
    // descriptors still proven the client's are closed (its sockets, and
    // its wake-up's where that was proven); the rest stays allocated for
    // the life of the process. The clients' locks are taken across every
    // fork, so a child never inherits one held. The next request starts
    // afresh. Allocates nothing, so it may run in a fork handler. Does not
    // throw.
    void AbandonInheritedState();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
