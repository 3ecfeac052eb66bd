// SPDX-License-Identifier: MIT
// The real HTTP client against real loopback servers, and the record of
// the descriptors it holds.
#include "Tamsu_Http.h"

#include "HttpTransfer.h"
#include "support/ChildProcess.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"
#include "support/SocketPeer.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// This program's own getaddrinfo, which the client's parts linked into it
// call: counts the look-ups, then asks the C library's.
std::atomic<int> g_lookups{0};

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    ++g_lookups;
    return real(node, service, hints, result);
}

namespace {

using namespace std::chrono_literals;
using tamsu_http::HttpTransfer;

tag_http_Request Post(const std::string& url, const std::string& body)
{
    tag_http_Request request;
    request.strUrl = url;
    request.strMothod = "post";
    request.strBody = body;
    return request;
}

// A port on which nothing listens: bound once, then closed.
int ClosedPort()
{
    int port = 0;
    {
        LoopbackServer server;
        port = server.Port();
    }
    return port;
}

TEST(HttpClient, PostsMethodPathContentTypeHeadersAndBodyExactly)
{
    LoopbackServer server;
    Tamsu_HttpClient client;
    std::string body = "[{\"a\":1}]\n";
    body += std::string("\x00\xFF\xC3\xA9", 4);
    tag_http_Request request = Post(server.BaseUrl() + "//api/unloadlog", body);
    request.vrHeader["X-Trace"] = "abc";
    tag_http_response response;
    EXPECT_EQ(client.DoHttp(request, response), 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    const ReceivedRequest received = server.Requests()[0];
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.path, "//api/unloadlog");
    EXPECT_EQ(received.Header("Content-Type"), "application/json");
    EXPECT_EQ(received.Header("X-Trace"), "abc");
    EXPECT_FALSE(received.HasHeader("Expect"));
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(response.nRequestCode, 200);
    EXPECT_EQ(response.strBody, "ok");
    EXPECT_EQ(response.strContentType, "text/plain");
}

TEST(HttpClient, ReturnsZeroForAnyAnswerAndNegativeWithoutOne)
{
    LoopbackServer failing(LoopbackServer::Status(500));
    Tamsu_HttpClient client;
    tag_http_response response;
    EXPECT_EQ(client.DoHttp(Post(failing.BaseUrl() + "/x", "{}"), response), 0);
    EXPECT_EQ(response.nRequestCode, 500);

    tag_http_response refused;
    EXPECT_LT(client.DoHttp(Post("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "{}"),
                            refused),
              0);
    tag_http_response stat;
    EXPECT_EQ(Tamsu_HttpClient::sDoHttp(Post(failing.BaseUrl() + "/y", "{}"), stat), 0);
    EXPECT_EQ(stat.nRequestCode, 500);
}

TEST(HttpClient, KeepsTheConnectionBetweenRequests)
{
    LoopbackServer server;
    Tamsu_HttpClient client;
    for (int i = 0; i < 5; ++i) {
        tag_http_response response;
        ASSERT_EQ(client.DoHttp(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    }
    std::set<int> ports;
    for (const auto& request : server.Requests()) {
        ports.insert(request.remotePort);
    }
    EXPECT_EQ(ports.size(), 1u);
}

// A kept-alive connection that dies under a request the server has read:
// the request is not sent again, and the next one opens a new connection.
TEST(HttpClient, MakesExactlyOneAttemptPerRequest)
{
    RawPeer peer(RawPeer::AnswerOnceThenCloseUnderTheNext());
    Tamsu_HttpClient client;
    std::vector<int32_t> results;
    for (const char* body : {"one", "two", "three", "four"}) {
        tag_http_response response;
        results.push_back(client.DoHttp(Post(peer.BaseUrl() + "/x", body), response));
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], Tamsu_HttpClient::kNoAnswerAfterSending);
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(results[3], Tamsu_HttpClient::kNoAnswerAfterSending);
    std::vector<std::string> bodies;
    for (const auto& request : peer.Requests()) {
        bodies.push_back(request.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three", "four"}));
}

// Answers every request on a connection with answer; with bKeeps false
// the server closes the connection after its first answer.
RawPeer::Behaviour AnswersWith(std::string answer, bool bKeeps)
{
    return [answer, bKeeps](RawPeer& peer, int fd) {
        if (!RawPeer::SendAll(fd, answer)) {
            return;
        }
        while (bKeeps && peer.ReadAnother(fd) && RawPeer::SendAll(fd, answer)) {
        }
    };
}

// A connection is kept while the server keeps it: not after "Connection:
// close" or an HTTP/1.0 answer without keep-alive, and one the server
// closed while it was idle is replaced without a second attempt.
TEST(HttpClient, KeepsAConnectionOnlyWhileTheServerKeepsIt)
{
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* name;
        std::string answer;
        bool bServerKeeps;
        std::size_t heldAfterAnswer;  // sockets the client holds after the first answer
        std::size_t connections;      // for two posts
    };
    const std::vector<Case> cases{
        {"kept", ok, true, 1, 1},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         true, 0, 2},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 0, 2},
        {"HTTP/1.0 with keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", true, 1, 1},
        {"closed by the server while idle", ok, false, 1, 2},
    };
    for (const auto& test : cases) {
        RawPeer peer(AnswersWith(test.answer, test.bServerKeeps));
        HttpTransfer transfer;
        tag_http_response response;
        ASSERT_EQ(transfer.Perform(Post(peer.BaseUrl() + "/x", "one"), response), 0) << test.name;
        EXPECT_EQ(transfer.KnownDescriptors().size(), test.heldAfterAnswer) << test.name;
        ASSERT_TRUE(peer.WaitForRequests(1));
        std::this_thread::sleep_for(50ms);  // the server's close, where it closes, is in
        EXPECT_EQ(transfer.Perform(Post(peer.BaseUrl() + "/x", "two"), response), 0)
            << test.name << ": " << response.strError;
        EXPECT_EQ(response.strBody, "ok") << test.name;
        ASSERT_TRUE(peer.WaitForRequests(2)) << test.name;
        std::vector<std::string> bodies;
        for (const auto& request : peer.Requests()) {
            bodies.push_back(request.body);
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two"})) << test.name;
        EXPECT_EQ(peer.Connections(), test.connections) << test.name;
    }
}

// strError says why no answer came, kind first; it is empty after any
// answer, also an error status.
TEST(HttpClient, SaysWhyNoResponseArrived)
{
    LoopbackServer failing(LoopbackServer::Status(503));
    RawPeer closing(RawPeer::CloseWithoutAnswer());
    RawPeer silent(RawPeer::NeverAnswer());
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
    struct Case {
        std::string url;
        int32_t timeOut;
        std::string kind;    // empty: an answer arrived
        std::string reason;  // in the detail; empty: any
    };
    const std::vector<Case> cases{
        {failing.BaseUrl() + "/x", 3, "", ""},
        {refused + "/x", 3, "could not connect to 127.0.0.1 port ", ": connection refused"},
        {closing.BaseUrl() + "/x", 3, "the server closed the connection", "without an answer"},
        {silent.BaseUrl() + "/x", 1, "timed out: ", ""},
        {"ftp://127.0.0.1/x", 3, "bad URL: ", ""},
        {failing.BaseUrl() + "/x?a=1", 3, "refused by the client: ", ""},
        {failing.BaseUrl() + "/x#a", 3, "refused by the client: ", ""},
    };
    Tamsu_HttpClient client;
    for (const auto& test : cases) {
        tag_http_Request request = Post(test.url, "{}");
        request.nTimeOut = test.timeOut;
        tag_http_response response;
        const int32_t result = client.DoHttp(request, response);
        EXPECT_EQ(result == 0, test.kind.empty()) << test.url;
        EXPECT_EQ(response.strError.substr(0, test.kind.size()), test.kind) << test.url;
        EXPECT_EQ(response.strError.empty(), test.kind.empty()) << response.strError;
        if (!test.kind.empty()) {
            EXPECT_GT(response.strError.size(), test.kind.size() + 3) << "no detail";
        }
        EXPECT_NE(response.strError.find(test.reason), std::string::npos) << response.strError;
    }
    EXPECT_EQ(failing.Requests().size(), 1u);  // nothing with a query or fragment went out
    silent.Release();
}

// A TLS server (openssl s_server) with a certificate from the test CA,
// which the system trust store does not hold; stopped with the object. It
// answers each request with a status page and closes.
class UntrustedTlsServer {
public:
    UntrustedTlsServer() : m_port(ClosedLoopbackPort()), m_directory("tamsu_tls")
    {
        const TestCertificates& certificates = TestCertificates::Made();
        if (!certificates.Ok()) {
            return;
        }
        m_pid = SpawnProgram({"openssl", "s_server", "-accept", "127.0.0.1:" + Port(), "-cert",
                              certificates.good.certificate, "-key", certificates.good.key,
                              "-www"},  // else it stops at the end of its standard input
                             m_directory.File("output.txt"));
        // It says ACCEPT once it listens.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 &&
               ReadFile(m_directory.File("output.txt")).find("ACCEPT") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_listening = m_pid > 0;
    }
    ~UntrustedTlsServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    UntrustedTlsServer(const UntrustedTlsServer&) = delete;
    UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

    bool Listening() const { return m_listening; }
    std::string Port() const { return std::to_string(m_port); }

private:
    int m_port;
    TempDirectory m_directory;
    pid_t m_pid = -1;
    bool m_listening = false;
};

// The process's descriptor limit lowered to the lowest free number, so that
// the next descriptor made fails with EMFILE, as in a host at its ulimit -n;
// restored when the object goes.
class AtTheDescriptorLimit {
public:
    AtTheDescriptorLimit()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~AtTheDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    AtTheDescriptorLimit(const AtTheDescriptorLimit&) = delete;
    AtTheDescriptorLimit& operator=(const AtTheDescriptorLimit&) = delete;

private:
    rlimit m_saved{};
};

// What a per-server status is made of: the status line, when one came even
// though the transfer failed after it, and in words why no whole answer
// came.
TEST(HttpClient, TellsTheStatusReceivedAndWhyTheAnswerFellShort)
{
    RawPeer silent(RawPeer::NeverAnswer());
    RawPeer cut(RawPeer::CloseMidResponse());
    UntrustedTlsServer tls;
    ASSERT_TRUE(tls.Listening()) << "openssl s_server did not start";
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
    struct Case {
        const char* name;
        std::string url;
        int32_t timeOut;
        bool atDescriptorLimit;
        int32_t status;  // nRequestCode
        std::string kind;
        std::string reason;  // in the detail; empty: any
    };
    const std::vector<Case> cases{
        {"refused", refused + "/x", 3, false, 0, "could not connect to 127.0.0.1 port ",
         ": connection refused"},
        {"silent", silent.BaseUrl() + "/x", 1, false, 0, "timed out: ", ""},
        {"cut after the status", cut.BaseUrl() + "/x", 3, false, 200, "connection broken: ", ""},
        {"at the descriptor limit", refused + "/x", 3, true, 0,
         "could not connect to 127.0.0.1 port ", "(Too many open files)"},
        {"untrusted certificate", "https://localhost:" + tls.Port() + "/x", 3, false, 0,
         "TLS verification failed: ", "is not signed by a CA of the system's trust store"},
    };
    Tamsu_HttpClient client;
    for (const auto& test : cases) {
        tag_http_Request request = Post(test.url, "{}");
        request.nTimeOut = test.timeOut;
        tag_http_response response;
        int32_t result = 0;
        {
            std::unique_ptr<AtTheDescriptorLimit> limit;
            if (test.atDescriptorLimit) {
                limit = std::make_unique<AtTheDescriptorLimit>();
            }
            result = client.DoHttp(request, response);
        }
        EXPECT_LT(result, 0) << test.name;
        EXPECT_EQ(response.nRequestCode, test.status) << test.name;
        EXPECT_EQ(response.strError.substr(0, test.kind.size()), test.kind)
            << test.name << ": " << response.strError;
        EXPECT_NE(response.strError.find(test.reason), std::string::npos)
            << test.name << ": " << response.strError;
    }
    silent.Release();
}

// A response record used again holds only what the last request brought,
// and a new one looks like no answer at all.
TEST(HttpClient, FillsEveryFieldOfTheResponseAnew)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_header("Server", "first");
        response.set_content("answer", "text/plain");
    });
    const tag_http_response fresh;
    EXPECT_EQ(fresh.nRequestCode, 0);
    EXPECT_TRUE(fresh.strServerName.empty());
    EXPECT_TRUE(fresh.strContentType.empty());

    Tamsu_HttpClient client;
    tag_http_response response;
    ASSERT_EQ(client.DoHttp(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    EXPECT_EQ(response.strServerName, "first");
    EXPECT_EQ(response.strContentType, "text/plain");
    response.strBodyFileName = "left by the caller";
    EXPECT_LT(client.DoHttp(Post("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "{}"),
                            response),
              0);
    EXPECT_EQ(response.nRequestCode, 0);
    EXPECT_TRUE(response.strServerName.empty());
    EXPECT_TRUE(response.strContentType.empty());
    EXPECT_TRUE(response.strBody.empty());
    EXPECT_TRUE(response.vrHeader.empty());
    EXPECT_TRUE(response.strBodyFileName.empty());
    EXPECT_FALSE(response.strError.empty());
}

// A URL longer than any server takes (8,000,000 bytes) is refused: the
// request is not sent, and the refusal says why.
TEST(HttpClient, SendsNothingWhenAnOptionIsRefused)
{
    LoopbackServer server;
    Tamsu_HttpClient client;
    tag_http_response response;
    const std::string url = server.BaseUrl() + "/" + std::string(8'000'001, 'a');
    EXPECT_EQ(client.DoHttp(Post(url, "{}"), response), -2);
    EXPECT_EQ(response.strError.rfind("refused by the client: ", 0), 0u) << response.strError;
    EXPECT_NE(response.strError.find("URL"), std::string::npos) << response.strError;
    // The client is whole afterwards.
    EXPECT_EQ(client.DoHttp(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].path, "/x");
}

// Children forked while other threads make the first request of new clients,
// each preparing its transfer state: every child's own client prepares its
// state too, posts and ends, whatever moment the fork came at.
TEST(HttpClient, ChildrenForkedWhileOtherClientsPrepareMakeTheirOwnAndEnd)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << kAsanForkReason;
    }
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a threaded process whose child "
                        "starts threads (its die_after_fork)";
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    // The transfer library's one-time set-up first: a child forked amid it
    // would wait for it forever (the logger makes its clients only under its
    // registry's lock, which a fork waits for).
    const Tamsu_HttpClient first;
    std::atomic<bool> stop{false};
    std::vector<std::thread> preparing;
    for (int t = 0; t < 4; ++t) {
        preparing.emplace_back([&] {
            while (!stop) {
                tag_http_response response;
                Tamsu_HttpClient::sDoHttp(Post(url, "{}"), response);
            }
        });
    }
    for (int k = 0; k < 40; ++k) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tag_http_response response;
            Tamsu_HttpClient::sDoHttp(Post(url, "{}"), response);
            ::_exit(response.strError.rfind("could not connect to ", 0) == 0 ? 0 : 1);
        }
        int status = 0;
        EXPECT_TRUE(WaitForExit(child, status, std::chrono::seconds(20))) << "child " << k;
        EXPECT_EQ(ExitCodeOf(status), 0) << "child " << k;
    }
    stop = true;
    for (auto& thread : preparing) {
        thread.join();
    }
}

TEST(HttpClient, TimeOutEndsARequestTheServerNeverAnswers)
{
    LoopbackServer server;
    server.Hold();
    Tamsu_HttpClient client;
    tag_http_Request request = Post(server.BaseUrl() + "/x", "{}");
    request.nTimeOut = 1;
    tag_http_response response;
    EXPECT_LT(client.DoHttp(request, response), 0);
    server.Release();
}

TEST(HttpClient, DoesNotFollowRedirects)
{
    LoopbackServer target;
    const std::string location = target.BaseUrl() + "/elsewhere";
    LoopbackServer redirecting([location](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(location, 302);
    });
    Tamsu_HttpClient client;
    tag_http_response response;
    EXPECT_EQ(client.DoHttp(Post(redirecting.BaseUrl() + "/x", "{}"), response), 0);
    EXPECT_EQ(response.nRequestCode, 302);
    EXPECT_EQ(redirecting.Requests().size(), 1u);
    EXPECT_TRUE(target.Requests().empty());
}

TEST(HttpClient, KeepsAtMostOneMebibyteOfAResponseBody)
{
    LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(3 * 1024 * 1024, 'z'), "text/plain");
    });
    Tamsu_HttpClient client;
    tag_http_response response;
    EXPECT_EQ(client.DoHttp(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    EXPECT_EQ(response.strBody.size(), Tamsu_HttpClient::kMaxResponseBody);
    // The client stays usable afterwards.
    tag_http_response next;
    EXPECT_EQ(client.DoHttp(Post(server.BaseUrl() + "/x", "{}"), next), 0);
}

TEST(HttpClient, StopsReadingAnEndlessAnswerAtItsBounds)
{
    {
        RawPeer peer(RawPeer::EndlessBody());
        Tamsu_HttpClient client;
        tag_http_response response;
        EXPECT_EQ(client.DoHttp(Post(peer.BaseUrl() + "/x", "{}"), response), 0);
        EXPECT_EQ(response.strBody.size(), Tamsu_HttpClient::kMaxResponseBody);
        EXPECT_LT(peer.BytesStreamed(), 64u * 1024 * 1024);  // what the sockets buffered
    }
    {
        RawPeer peer(RawPeer::EndlessHeaders());
        Tamsu_HttpClient client;
        tag_http_response response;
        EXPECT_LT(client.DoHttp(Post(peer.BaseUrl() + "/x", "{}"), response), 0);
        std::size_t headerBytes = 0;
        for (const auto& header : response.vrHeader) {
            headerBytes += header.first.size() + header.second.size();
        }
        EXPECT_LE(headerBytes, 1024u * 1024);
        EXPECT_LT(peer.BytesStreamed(), 64u * 1024 * 1024);
    }
}

// Sends bytes as given, then holds the connection until the client goes.
RawPeer::Behaviour Sends(std::string bytes)
{
    return [bytes](RawPeer& peer, int fd) {
        if (RawPeer::SendAll(fd, bytes)) {
            RawPeer::NeverAnswer()(peer, fd);
        }
    };
}

// An answer's bytes one a second, as a server that trickles.
RawPeer::Behaviour Trickles(std::string bytes)
{
    return [bytes](RawPeer& peer, int fd) {
        for (const char byte : bytes) {
            if (peer.Stopping() || !RawPeer::SendAll(fd, std::string(1, byte))) {
                return;
            }
            for (int slice = 0; slice < 100 && !peer.Stopping(); ++slice) {
                std::this_thread::sleep_for(10ms);
            }
        }
    };
}

// Answers no client can read: each ends the post within its time-out, as
// failed, with the reason in words, and the connection is not used again.
TEST(HttpClient, EndsEveryHostileAnswerWithinTheTimeOutAndSaysWhy)
{
    std::string tenMegabytes = "HTTP/1.1 200 OK\r\n";
    while (tenMegabytes.size() < 10u * 1024 * 1024) {
        tenMegabytes += "X-Filler: " + std::string(1000, 'h') + "\r\n";
    }
    struct Case {
        const char* name;
        RawPeer::Behaviour behaviour;
        int32_t result;
        std::string error;  // in strError
    };
    const std::vector<Case> cases{
        {"no status line", Sends("hello there\r\n\r\n"), Tamsu_HttpClient::kNoResponse,
         "status line"},
        {"10 MB of headers", Sends(tenMegabytes), Tamsu_HttpClient::kNoResponse, "headers"},
        {"a negative length", Sends("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"),
         Tamsu_HttpClient::kNoResponse, "Content-Length"},
        // Waited for until the time-out, as a slow body would be.
        {"a huge length", Sends("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\nabc"),
         Tamsu_HttpClient::kNoResponse, "timed out: "},
        {"a chunk size that is no number",
         Sends("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"),
         Tamsu_HttpClient::kNoResponse, "chunk"},
        {"a negative chunk size",
         Sends("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n"),
         Tamsu_HttpClient::kNoResponse, "chunk"},
        {"a chunk size beyond any body",
         Sends("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "fffffffffffffffffffff\r\nabc\r\n"),
         Tamsu_HttpClient::kNoResponse, "chunk"},
        {"one byte a second", Trickles("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         Tamsu_HttpClient::kNoResponse, "timed out: "},
    };
    constexpr int32_t kTimeOut = 2;
    for (const auto& test : cases) {
        RawPeer peer(test.behaviour);
        Tamsu_HttpClient client;
        tag_http_Request request = Post(peer.BaseUrl() + "/x", "{}");
        request.nTimeOut = kTimeOut;
        tag_http_response response;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.DoHttp(request, response), test.result) << test.name;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(response.strError.find(test.error), std::string::npos)
            << test.name << ": " << response.strError;
        // Generous: the point is that it ends, by its time-out at the latest.
        EXPECT_LT(took, std::chrono::seconds(kTimeOut + 2)) << test.name;
        peer.Release();
    }
}

// An IP address is taken as it is; only a name is looked up, on the
// resolver's thread, once per connection made.
TEST(HttpClient, LooksUpNamesOnlyNeverAnIpAddress)
{
    LoopbackServer server;
    const std::string port = std::to_string(server.Port());
    struct Case {
        std::string url;
        int lookups;
    };
    // IPv6 is asked of a port nobody listens on there: refused, not looked up.
    const std::vector<Case> cases{
        {"http://127.0.0.1:" + port + "/x", 0},
        {"http://[::1]:" + std::to_string(ClosedPort()) + "/x", 0},
        {"http://localhost:" + port + "/x", 1},
    };
    for (const auto& test : cases) {
        Tamsu_HttpClient client;
        const int before = g_lookups.load();
        tag_http_response response;
        client.DoHttp(Post(test.url, "{}"), response);
        EXPECT_EQ(g_lookups.load() - before, test.lookups) << test.url << ": " << response.strError;
    }
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpClient, RequestsOnlyHttpAndHttps)
{
    LoopbackServer server;
    char directory[] = "/tmp/tamsu_http_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string file = std::string(directory) + "/upload";
    const std::string port = std::to_string(server.Port());
    Tamsu_HttpClient client;
    for (const std::string& url : std::vector<std::string>{
             "file://" + file, "ftp://127.0.0.1:" + port + "/x",
             "gopher://127.0.0.1:" + port + "/x", "dict://127.0.0.1:" + port + "/x", "not a url",
             "", "http://127.0.0.1:" + port + "/a b",
             "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", "//127.0.0.1:" + port + "/x",
             "http://127.0.0.1:" + port + std::string("/x\0/y", 4)}) {
        tag_http_response response;
        EXPECT_LT(client.DoHttp(Post(url, "payload"), response), 0) << url;
    }
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_TRUE(server.Requests().empty());
    // The scheme's case does not matter, and none at all means http.
    for (const std::string& url : {"HTTP://127.0.0.1:" + port + "/x", "127.0.0.1:" + port + "/y"}) {
        tag_http_response response;
        EXPECT_EQ(client.DoHttp(Post(url, "payload"), response), 0) << url;
    }
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].path, "/y");
    rmdir(directory);
}

TEST(HttpClient, RefusesRequestRecordsThatWouldInjectIntoTheWire)
{
    LoopbackServer server;
    Tamsu_HttpClient client;
    tag_http_Request badMethod = Post(server.BaseUrl() + "/x", "{}");
    badMethod.strMothod = "POST /evil HTTP/1.1\r\nX:";
    tag_http_Request badHeader = Post(server.BaseUrl() + "/x", "{}");
    badHeader.vrHeader["X-A"] = "1\r\nX-Injected: 2";
    tag_http_Request badName = Post(server.BaseUrl() + "/x", "{}");
    badName.vrHeader["X A:"] = "1";
    tag_http_Request badType = Post(server.BaseUrl() + "/x", "{}");
    badType.strContentType = "text/plain\r\nX-Injected: 3";
    tag_http_Request bodyFile = Post(server.BaseUrl() + "/x", "{}");
    bodyFile.strBodyFileName = "/etc/passwd";
    for (const auto& request : {badMethod, badHeader, badName, badType, bodyFile}) {
        tag_http_response response;
        EXPECT_LT(client.DoHttp(request, response), 0);
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, IgnoresProxySettingsOfTheEnvironment)
{
    LoopbackServer server;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    setenv("ALL_PROXY", proxy.c_str(), 1);
    Tamsu_HttpClient client;
    tag_http_response response;
    EXPECT_EQ(client.DoHttp(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("ALL_PROXY");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, SendsOtherMethodsUpperCased)
{
    LoopbackServer server;
    Tamsu_HttpClient client;
    for (const char* method : {"get", "Put", "delete", ""}) {
        tag_http_Request request = Post(server.BaseUrl() + "/m", "");
        request.strMothod = method;
        tag_http_response response;
        EXPECT_EQ(client.DoHttp(request, response), 0) << method;
    }
    std::vector<std::string> methods;
    for (const auto& request : server.Requests()) {
        methods.push_back(request.method);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "PUT", "DELETE", "GET"}));
}

// --- sent, then no answer -----------------------------------------------------

// A request that went out whole and then got no answer may have been acted
// on; one that did not go out whole cannot have been. The caller is told
// which, with the kind of failure in words either way.
TEST(HttpClient, TellsARequestSentWholeWithoutAnswerFromOneThatDidNotGoOutWhole)
{
    RawPeer silent(RawPeer::NeverAnswer());
    RawPeer closing(RawPeer::CloseWithoutAnswer());
    SocketPeer resetting(SocketPeer::ResetAfterReading(64 * 1024));
    SocketPeer deaf(SocketPeer::NeverRead());
    UntrustedTlsServer tls;
    ASSERT_TRUE(tls.Listening()) << "openssl s_server did not start";
    // More than the loopback socket buffers on both sides take in.
    const std::string large(32 * 1024 * 1024, 'b');
    const std::string small = "{}";
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    struct Case {
        const char* name;
        std::string url;
        const std::string* body;
        int32_t timeOut;
        int32_t result;
        std::string kind;
    };
    constexpr int32_t kAfterSending = Tamsu_HttpClient::kNoAnswerAfterSending;
    constexpr int32_t kNotSent = Tamsu_HttpClient::kNoResponse;
    const std::vector<Case> cases{
        {"read whole, never answered", silent.BaseUrl() + "/x", &small, 1, kAfterSending,
         "timed out: "},
        {"read whole, then closed", closing.BaseUrl() + "/x", &small, 3, kAfterSending,
         "the server closed the connection without an answer"},
        {"reset while reading the body", resetting.Url("http"), &large, 3, kNotSent,
         "connection broken: "},
        {"never read", deaf.Url("http"), &large, 1, kNotSent, "timed out: "},
        {"TLS handshake never answered", deaf.Url("https"), &small, 1, kNotSent, "timed out: "},
        {"refused", refused, &small, 3, kNotSent, "could not connect to "},
        {"untrusted certificate", "https://localhost:" + tls.Port() + "/x", &small, 3, kNotSent,
         "TLS verification failed: "},
    };
    for (const auto& test : cases) {
        Tamsu_HttpClient client;
        tag_http_Request request = Post(test.url, *test.body);
        request.nTimeOut = test.timeOut;
        tag_http_response response;
        EXPECT_EQ(client.DoHttp(request, response), test.result) << test.name;
        EXPECT_EQ(response.nRequestCode, 0) << test.name;
        EXPECT_EQ(response.strError.substr(0, test.kind.size()), test.kind)
            << test.name << ": " << response.strError;
    }
    silent.Release();
    EXPECT_GT(resetting.BytesRead(), 0u);
}

// A failure's reason is that of this failure: a reset on an earlier
// connection of the same client leaves no trace in the text of a later
// one's, here a TLS server that takes the request and closes its socket.
TEST(HttpClient, TellsTheReasonOfThisFailureNotOfAnEarlierOne)
{
    const TestCertificates& certificates = TestCertificates::Made();
    ASSERT_TRUE(certificates.Ok()) << certificates.Why();
    SocketPeer resetting(SocketPeer::ResetAfterReading(1));
    SocketPeer cutting([&certificates](SocketPeer&, int fd) {
        const timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL* ssl = nullptr;
        if (ctx != nullptr &&
            SSL_CTX_use_certificate_chain_file(ctx, certificates.good.certificate.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, certificates.good.key.c_str(), SSL_FILETYPE_PEM) ==
                1) {
            ssl = SSL_new(ctx);
        }
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            char buffer[4096];
            (void)SSL_read(ssl, buffer, sizeof buffer);
        }
        SSL_free(ssl);  // no close_notify: the socket just closes
        SSL_CTX_free(ctx);
    });
    tag_http_Request https =
        Post("https://localhost:" + std::to_string(cutting.Port()) + "/x", "{}");
    https.strCAFile = certificates.caCertificate;

    Tamsu_HttpClient fresh;
    tag_http_response alone;
    EXPECT_EQ(fresh.DoHttp(https, alone), Tamsu_HttpClient::kNoAnswerAfterSending);
    EXPECT_EQ(alone.strError, "the server closed the connection without an answer");

    Tamsu_HttpClient client;
    tag_http_response reset;
    EXPECT_LT(client.DoHttp(Post(resetting.Url("http"), "{}"), reset), 0);
    EXPECT_NE(reset.strError.find("(Connection reset by peer)"), std::string::npos)
        << reset.strError;
    tag_http_response after;
    EXPECT_EQ(client.DoHttp(https, after), Tamsu_HttpClient::kNoAnswerAfterSending);
    EXPECT_EQ(after.strError, alone.strError);
}

// --- descriptors the transfer library holds -------------------------------------

// Whether fd is a TCP socket whose own port is port: a loopback server's end
// of a connection, in this process.
bool IsLocalPort(int fd, int port)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.sin_family == AF_INET && ntohs(address.sin_port) == port;
}

std::vector<int> Sorted(std::vector<int> numbers)
{
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The numbers of the descriptors open in this process now.
std::vector<int> OpenDescriptors()
{
    std::vector<int> numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    return numbers;
}

// After each post, the descriptors that are new in the process since before
// the client was made are exactly those the client knows, each of them
// close-on-exec: one socket while the server keeps the connection, none
// once it closed it. A client that makes one more, of any kind, or one
// without the flag, fails here.
TEST(HttpDescriptors, EveryDescriptorMadeSinceBeforeAClientIsKnownToItAndCloseOnExec)
{
    LoopbackServer server;
    UntrustedTlsServer tls;
    ASSERT_TRUE(tls.Listening()) << "openssl s_server did not start";
    const TestCertificates& certificates = TestCertificates::Made();
    tag_http_Request https = Post("https://localhost:" + tls.Port() + "/", "");
    https.strMothod = "get";  // what openssl s_server -www answers
    https.strCAFile = certificates.caCertificate;
    struct Case {
        const char* name;
        tag_http_Request request;
        std::size_t between;  // descriptors held after the post
    };
    const std::vector<Case> cases{
        {"http, kept alive", Post(server.BaseUrl() + "/x", "{}"), 1},
        {"https, closed by the server", https, 0},
    };
    for (const auto& test : cases) {
        std::vector<int> before = OpenDescriptors();
        before.erase(std::remove_if(before.begin(), before.end(),
                                    [](int fd) { return ::fcntl(fd, F_GETFD) < 0; }),
                     before.end());
        std::sort(before.begin(), before.end());
        HttpTransfer transfer;
        for (int post = 0; post < 3; ++post) {
            tag_http_response response;
            ASSERT_EQ(transfer.Perform(test.request, response), 0)
                << test.name << ": " << response.strError;
            std::vector<int> fresh;
            for (const int fd : Sorted(OpenDescriptors())) {
                // The listing's own descriptor is closed by now.
                if (!std::binary_search(before.begin(), before.end(), fd) &&
                    !IsLocalPort(fd, server.Port()) && ::fcntl(fd, F_GETFD) >= 0) {
                    fresh.push_back(fd);
                }
            }
            const std::vector<int> known = transfer.KnownDescriptors();
            EXPECT_EQ(fresh, Sorted(known)) << test.name << ", post " << post;
            for (const int fd : known) {
                EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << test.name << ": " << fd;
            }
            EXPECT_EQ(known.size(), test.between) << test.name;
        }
    }
}

// A host that closes every descriptor from 3 up while its client holds a
// kept-alive connection and its wake-up, and opens files, eventfds, epolls
// and socket pairs of its own at those numbers: they hold exactly what the
// host put there through the client's next post and its destruction
// (nothing read, written, closed or changed), and that post is answered
// (support/http_closing_host.cpp).
TEST(HttpDescriptors, AHostThatClosedEverythingKeepsItsOwnObjectsAndTheClientPostsOn)
{
    LoopbackServer server;
    HostProgram host(TAMSU_HTTP_CLOSING_HOST, {server.BaseUrl()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(60))) << host.Output();
    const std::string output = host.Output();
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "first"), "0") << output;
    EXPECT_EQ(ValueOf(output, "after"), "0") << output;
    EXPECT_EQ(ValueOf(output, "own_intact"), "1") << output;
    const std::string known = ValueOf(output, "known");
    EXPECT_EQ(ValueOf(output, "taken"),
              std::to_string(std::count(known.begin(), known.end(), ',') + (known.empty() ? 0 : 1)))
        << output;
    EXPECT_FALSE(known.empty()) << output;
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A forked child gives up what it inherited: its copies of the client's
// descriptors are closed, allocating nothing (as in a fork handler), while
// the parent's stay open and its kept-alive connection carries on.
TEST(HttpDescriptors, AForkedChildClosesItsCopiesAndTheParentsConnectionCarriesOn)
{
    LoopbackServer server;
    HttpTransfer transfer;
    tag_http_response response;
    ASSERT_EQ(transfer.Perform(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    const std::vector<int> known = transfer.KnownDescriptors();
    ASSERT_FALSE(known.empty());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        transfer.AbandonInherited();
        bool allClosed = true;
        for (const int fd : known) {
            allClosed = allClosed && ::fcntl(fd, F_GETFD) < 0;
        }
        ::_exit(allClosed ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(WaitForExit(child, status, std::chrono::seconds(20)));
    EXPECT_EQ(ExitCodeOf(status), 0) << "a copy stayed open in the child";
    EXPECT_EQ(transfer.KnownDescriptors(), known);
    ASSERT_EQ(transfer.Perform(Post(server.BaseUrl() + "/x", "{}"), response), 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
}

// A host that installs system-call filters for all its threads at once
// (SECCOMP_FILTER_FLAG_TSYNC) while its threads make clients and post: the
// kernel refuses none of them, as it would if a client gave any thread a
// filter of its own, however briefly (support/tsync_filter_host.cpp).
TEST(HttpClient, AHostsFilterForAllItsThreadsIsNeverRefusedBesideTheClients)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    HostProgram host(TAMSU_TSYNC_FILTER_HOST, {url});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(60))) << host.Output();
    const std::string output = host.Output();
    if (host.ExitedWith(1)) {
        GTEST_SKIP() << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "posts"), "1000") << output;
    EXPECT_EQ(ValueOf(output, "refused"), "0") << output;
    EXPECT_NE(ValueOf(output, "installed"), "1") << "no filter was installed while posting";
}

// --- TLS files per request ------------------------------------------------------

// nginx on loopback with a certificate from the test CA, which the system
// trust store does not hold: one server that answers every request, and one
// that requires a client certificate from the test CA (ssl_verify_client
// on) and answers 400 to a request without one. The shipped example's site
// comes with it, unused here. Stopped with the object.
class TlsPeers {
public:
    TlsPeers() : m_open(ClosedLoopbackPort()), m_verifying(ClosedLoopbackPort()) {}

    // False with the reason in why when nginx or the certificates are
    // missing or nginx does not start.
    bool Start(std::string& why)
    {
        const TestCertificates& certificates = TestCertificates::Made();
        if (!certificates.Ok()) {
            why = "openssl: " + certificates.Why();
            return false;
        }
        NginxSite site = ExampleSiteOnLoopback(ClosedLoopbackPort(), certificates.good);
        site.extraServers = Server(m_open, "open", "") +
                            Server(m_verifying, "client known",
                                   "        ssl_client_certificate " + certificates.caCertificate +
                                       ";\n        ssl_verify_client on;\n");
        site.extraAddresses = {Loopback(m_open), Loopback(m_verifying)};
        m_nginx = std::make_unique<Nginx>(site);
        return m_nginx->Start(why);
    }

    std::string OpenUrl() const { return "https://localhost:" + std::to_string(m_open) + "/x"; }
    std::string VerifyingUrl() const
    {
        return "https://localhost:" + std::to_string(m_verifying) + "/x";
    }

private:
    static std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

    static std::string Server(int port, const std::string& answer, const std::string& more)
    {
        const ServerCertificate& certificate = TestCertificates::Made().good;
        return "    server {\n        listen " + Loopback(port) +
               " ssl;\n        server_name localhost;\n        ssl_certificate " +
               certificate.certificate + ";\n        ssl_certificate_key " + certificate.key +
               ";\n" + more + "        location / { return 200 \"" + answer + "\"; }\n    }\n";
    }

    int m_open;
    int m_verifying;
    std::unique_ptr<Nginx> m_nginx;
};

#define TAMSU_START_TLS_PEERS(peers)                                                  \
    do {                                                                              \
        if (Nginx::Program().empty()) {                                               \
            GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)"; \
        }                                                                             \
        std::string why;                                                              \
        ASSERT_TRUE((peers).Start(why)) << why;                                       \
    } while (false)

// One request's TLS files, as a table row gives them.
struct TlsFilesOf {
    std::string caFile;
    std::string caPath;
    std::string certificate;
    std::string key;
};

tag_http_Request WithTlsFiles(const std::string& url, const TlsFilesOf& files)
{
    tag_http_Request request = Post(url, "{}");
    request.strCAFile = files.caFile;
    request.strCAPath = files.caPath;
    request.strClientCertFile = files.certificate;
    request.strClientKeyFile = files.key;
    return request;
}

// A CA file or a directory of hashed CA certificates, given with a request,
// is what that request trusts, instead of the system store (which does not
// hold the test CA and is left as it is); the next request without them
// trusts the system store again, also on the same client, whose connection
// made with them it does not take.
TEST(HttpsFiles, APrivateCaByFileOrDirectoryIsTrustedByThatRequestAlone)
{
    TlsPeers peers;
    TAMSU_START_TLS_PEERS(peers);
    const TestCertificates& certificates = TestCertificates::Made();
    struct Case {
        const char* name;
        TlsFilesOf files;
        int32_t result;
        std::string kind;  // empty: answered
    };
    const std::string missing = "/nonexistent/tamsu/ca.pem";
    const std::vector<Case> cases{
        {"the system store", {}, Tamsu_HttpClient::kNoResponse, "TLS verification failed: "},
        {"the CA by file", {certificates.caCertificate, "", "", ""}, 0, ""},
        {"the system store again", {}, Tamsu_HttpClient::kNoResponse, "TLS verification failed: "},
        {"the CA by directory", {"", certificates.trustStore, "", ""}, 0, ""},
        {"the system store once more",
         {},
         Tamsu_HttpClient::kNoResponse,
         "TLS verification failed: "},
        {"a file without the issuer",
         {certificates.otherCa.certificate, "", "", ""},
         Tamsu_HttpClient::kNoResponse,
         "TLS verification failed: "},
        {"a CA file that is not there",
         {missing, "", "", ""},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the CA file " + missing +
             " cannot be read: No such file or directory"},
        {"a CA directory that is a file",
         {"", certificates.caCertificate, "", ""},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the CA directory " + certificates.caCertificate +
             " cannot be read: Not a directory"},
    };
    Tamsu_HttpClient client;
    for (const auto& test : cases) {
        tag_http_response response;
        EXPECT_EQ(client.DoHttp(WithTlsFiles(peers.OpenUrl(), test.files), response), test.result)
            << test.name << ": " << response.strError;
        EXPECT_EQ(response.strError.substr(0, test.kind.size()), test.kind)
            << test.name << ": " << response.strError;
        EXPECT_EQ(response.nRequestCode, test.kind.empty() ? 200 : 0) << test.name;
    }
}

// A server that requires a client certificate answers a request with one
// from the test CA, and refuses (400) one without, or with another CA's;
// the certificate's connection does not carry a request without it.
TEST(HttpsFiles, AServerThatRequiresAClientCertificateAnswersOnlyOneItTrusts)
{
    TlsPeers peers;
    TAMSU_START_TLS_PEERS(peers);
    const TestCertificates& certificates = TestCertificates::Made();
    TempDirectory directory("tamsu_client_certificate");
    const std::string both = directory.File("both.pem");  // certificate and key in one file
    std::ofstream(both) << ReadFile(certificates.good.certificate)
                        << ReadFile(certificates.good.key);
    const std::string ca = certificates.caCertificate;
    struct Case {
        const char* name;
        TlsFilesOf files;
        int32_t status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"none", {ca, "", "", ""}, 400, ""},
        {"the test CA's",
         {ca, "", certificates.good.certificate, certificates.good.key},
         200,
         "client known"},
        {"none again", {ca, "", "", ""}, 400, ""},
        {"another CA's",
         {ca, "", certificates.otherCa.certificate, certificates.otherCa.key},
         400,
         ""},
        {"with its key in the same file", {ca, "", both, ""}, 200, "client known"},
    };
    Tamsu_HttpClient client;
    for (const auto& test : cases) {
        tag_http_response response;
        ASSERT_EQ(client.DoHttp(WithTlsFiles(peers.VerifyingUrl(), test.files), response), 0)
            << test.name << ": " << response.strError;
        EXPECT_EQ(response.nRequestCode, test.status) << test.name;
        if (!test.body.empty()) {
            EXPECT_EQ(response.strBody, test.body) << test.name;
        }
    }
}

// A client key that cannot be used refuses the request or fails its
// handshake, naming the file and why, and nothing of the key's contents
// shows in the error; a FIFO at the name does not hold the request.
TEST(HttpsFiles, AClientKeyThatCannotBeUsedIsNamedWithWhyAndNeverShown)
{
    TlsPeers peers;
    TAMSU_START_TLS_PEERS(peers);
    const TestCertificates& certificates = TestCertificates::Made();
    TempDirectory directory("tamsu_client_key");
    const std::string marker = "TAMSU-SECRET-KEY-BYTES";
    const std::string garbage = directory.File("garbage.pem");
    std::ofstream(garbage) << "-----BEGIN PRIVATE KEY-----\n"
                           << marker << "\n-----END PRIVATE KEY-----\n";
    const std::string fifo = directory.File("fifo.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = directory.File("missing.pem");
    const std::string& certificate = certificates.good.certificate;
    const std::string ca = certificates.caCertificate;
    struct Case {
        const char* name;
        TlsFilesOf files;
        int32_t result;
        std::string error;  // its start
    };
    std::vector<Case> cases{
        {"not there",
         {ca, "", certificate, missing},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the client key file " + missing +
             " cannot be read: No such file or directory"},
        {"a directory",
         {ca, "", certificate, directory.Path()},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the client key file " + directory.Path() + " is not a file"},
        {"a FIFO",
         {ca, "", certificate, fifo},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the client key file " + fifo + " is not a file"},
        // Parsed and matched before anything is sent.
        {"not a key",
         {ca, "", certificate, garbage},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the client key file " + garbage},
        {"another certificate's",
         {ca, "", certificate, certificates.otherCa.key},
         Tamsu_HttpClient::kRefused,
         "refused by the client: the client key file " + certificates.otherCa.key},
        {"without a certificate",
         {ca, "", "", certificates.good.key},
         Tamsu_HttpClient::kRefused,
         "refused by the client: a client key file needs a client certificate file"},
    };
    Tamsu_HttpClient client;
    for (const auto& test : cases) {
        tag_http_response response;
        EXPECT_EQ(client.DoHttp(WithTlsFiles(peers.VerifyingUrl(), test.files), response),
                  test.result)
            << test.name << ": " << response.strError;
        EXPECT_EQ(response.strError.substr(0, test.error.size()), test.error)
            << test.name << ": " << response.strError;
        EXPECT_EQ(response.strError.find(marker), std::string::npos) << test.name;
    }
    // The client is whole afterwards.
    tag_http_response response;
    EXPECT_EQ(client.DoHttp(
                  WithTlsFiles(peers.VerifyingUrl(), {ca, "", certificate, certificates.good.key}),
                  response),
              0)
        << response.strError;
    EXPECT_EQ(response.nRequestCode, 200);
}

// A CA file or directory given with a request replaces the system store for
// it, both the bundle and the directory: where the system store trusts the
// server (a private mount namespace puts the test CA there), a request that
// names another CA's file, or a directory without the test CA, fails
// verification (support/tls_trust_host.cpp).
TEST(HttpsFiles, ACaFileOrDirectoryGivenLeavesTheSystemStoreOut)
{
    TlsPeers peers;
    TAMSU_START_TLS_PEERS(peers);
    const TestCertificates& certificates = TestCertificates::Made();
    TempDirectory elsewhere("tamsu_other_anchors");  // holds no CA at all
    HostProgram host(TAMSU_TLS_TRUST_HOST, {certificates.trustStore, peers.OpenUrl(),
                                            certificates.otherCa.certificate, elsewhere.Path()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(60))) << host.Output();
    const std::string output = host.Output();
    if (host.ExitedWith(77)) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "system"), "0 200 ") << output;
    const std::string refused = "-1 0 TLS verification failed: ";
    EXPECT_EQ(ValueOf(output, "file").substr(0, refused.size()), refused) << output;
    // A directory without a CA is refused before anything is sent.
    const std::string empty = "-2 0 refused by the client: the CA directory ";
    EXPECT_EQ(ValueOf(output, "directory").substr(0, empty.size()), empty) << output;
}

// A key file that the host's user may not read refuses the request, in the
// system's words (support/unreadable_key_host.cpp, which runs as nobody).
TEST(HttpsFiles, AClientKeyTheHostMayNotReadRefusesTheRequest)
{
    TlsPeers peers;
    TAMSU_START_TLS_PEERS(peers);
    const TestCertificates& certificates = TestCertificates::Made();
    TempDirectory directory("tamsu_unreadable_key", 0711);
    const std::string key = directory.File("key.pem");
    std::ofstream(key) << ReadFile(certificates.good.key);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    HostProgram host(TAMSU_UNREADABLE_KEY_HOST, {peers.VerifyingUrl(), certificates.caCertificate,
                                                 certificates.good.certificate, key});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(std::chrono::seconds(60))) << host.Output();
    const std::string output = host.Output();
    if (host.ExitedWith(77)) {
        GTEST_SKIP() << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "result"), std::to_string(Tamsu_HttpClient::kRefused)) << output;
    EXPECT_EQ(ValueOf(output, "error"), "refused by the client: the client key file " + key +
                                            " cannot be read: Permission denied")
        << output;
}

}  // namespace
