// SPDX-License-Identifier: MIT
// The real HTTP client against real loopback servers.
#include "Tamsu_Http.h"

#include "support/ChildProcess.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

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
    EXPECT_LT(results[1], 0);
    EXPECT_EQ(results[2], 0);
    EXPECT_LT(results[3], 0);
    std::vector<std::string> bodies;
    for (const auto& request : peer.Requests()) {
        bodies.push_back(request.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three", "four"}));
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
        {refused + "/x", 3, "could not connect: ", "(Connection refused)"},
        {closing.BaseUrl() + "/x", 3, "closed without an answer: ", ""},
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
// which the system trust store does not hold; stopped with the object.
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
        {"refused", refused + "/x", 3, false, 0, "could not connect: ", "(Connection refused)"},
        {"silent", silent.BaseUrl() + "/x", 1, false, 0, "timed out: ", ""},
        {"cut after the status", cut.BaseUrl() + "/x", 3, false, 200, "connection broken: ", ""},
        {"at the descriptor limit", refused + "/x", 3, true, 0,
         "could not connect: ", "(Too many open files)"},
        {"untrusted certificate", "https://localhost:" + tls.Port() + "/x", 3, false, 0,
         "TLS verification failed: ", "unable to get local issuer certificate"},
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

// libcurl refuses a URL longer than it takes (8,000,000 bytes): the request
// is not sent, and the refusal names the option.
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
            ::_exit(response.strError.rfind("could not connect: ", 0) == 0 ? 0 : 1);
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

}  // namespace
