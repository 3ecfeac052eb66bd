// SPDX-License-Identifier: MIT
// The client's TLS contexts against a server of the test's own: what is
// trusted, which names are checked and sent, and the words of every failed
// handshake; and OpenSSL's scope, which forks and OpenSSL's clean-up wait
// for.
#include "OpenSslLife.h"
#include "TlsContext.h"

#include "support/ChildProcess.h"
#include "support/HostProgram.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "support/TlsHandshake.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct HandshakeCase {
    const char* name;
    TlsServerSettings server;
    tag_http_Request request;  // its TLS fields
    std::string host;
    bool bHostIsIp;
    std::string failure;  // "" for a handshake that succeeds; a regex otherwise
    std::string sni;      // "-": not looked at (the server gave up before it read it)
};

tag_http_Request Trusting(const std::string& caFile, const std::string& caPath = "")
{
    tag_http_Request request;
    request.strCAFile = caFile;
    request.strCAPath = caPath;
    return request;
}

tag_http_Request WithClient(tag_http_Request request, const ServerCertificate& client)
{
    request.strClientCertFile = client.certificate;
    request.strClientKeyFile = client.key;
    return request;
}

std::string Quoted(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(TlsContext, EachHandshakeSucceedsOrSaysWhyInTheLibrarysWords)
{
    const TestCertificates& c = TestCertificates::Made();
    ASSERT_TRUE(c.Ok()) << "openssl: " << c.Why();
    TempDirectory keyLogs("tamsu_keylog");
    const std::string keyLog = keyLogs.File("keys.log");
    ASSERT_EQ(::setenv("SSLKEYLOGFILE", keyLog.c_str(), 1), 0);
    const std::string ca = c.caCertificate;
    const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)";
    const std::string requiresClients = ca;
    TlsServerSettings good{c.good, "", 0, false, false};
    TlsServerSettings tls12 = good;
    tls12.maxVersion = TLS1_2_VERSION;
    TlsServerSettings mutual13{c.good, requiresClients, 0, false, false};
    TlsServerSettings mutual12{c.good, requiresClients, TLS1_2_VERSION, false, false};
    TlsServerSettings old{c.good, "", TLS1_1_VERSION, false, false};
    TlsServerSettings plain{c.good, "", 0, true, false};
    TlsServerSettings closing{c.good, "", 0, false, true};
    const HandshakeCase cases[] = {
        {"trusted by the CA file", good, Trusting(ca), "localhost", false, "", "localhost"},
        {"TLS 1.2", tls12, Trusting(ca), "localhost", false, "", "localhost"},
        {"trusted by the CA directory", good, Trusting("", c.trustStore), "localhost", false, "",
         "localhost"},
        {"a name with the root's dot", good, Trusting(ca), "localhost.", false, "", "localhost"},
        {"an address: no SNI, checked against the certificate's addresses", good, Trusting(ca),
         "127.0.0.1", true, "the certificate of 127\\.0\\.0\\.1 is for other names \\(localhost\\)",
         ""},
        {"an address the certificate is for: no SNI",
         TlsServerSettings{c.loopback, "", 0, false, false}, Trusting(ca), "127.0.0.1", true, "",
         ""},
        {"another host's certificate", TlsServerSettings{c.otherHost, "", 0, false, false},
         Trusting(ca), "localhost", false,
         "the certificate of localhost is for other names \\(other\\.test\\)", "localhost"},
        {"a CA the file does not name", TlsServerSettings{c.otherCa, "", 0, false, false},
         Trusting(ca), "localhost", false,
         "the certificate of localhost is not signed by the CA file " + Quoted(ca), "localhost"},
        {"the file names another CA", good, Trusting(c.untrustedCaCertificate), "localhost", false,
         "the certificate of localhost is not signed by the CA file " +
             Quoted(c.untrustedCaCertificate),
         "localhost"},
        {"both named, neither signed it", TlsServerSettings{c.otherCa, "", 0, false, false},
         Trusting(ca, c.trustStore), "localhost", false,
         "the certificate of localhost is not signed by the CA file " + Quoted(ca) +
             " nor by a CA of the directory " + Quoted(c.trustStore),
         "localhost"},
        {"the system's store does not hold the test CA", good, Trusting(""), "localhost", false,
         "the certificate of localhost is not signed by a CA of the system's trust store",
         "localhost"},
        {"expired", TlsServerSettings{c.expired, "", 0, false, false}, Trusting(ca), "localhost",
         false, "the certificate of localhost expired on " + date, "localhost"},
        {"a client certificate required, none set (TLS 1.3)", mutual13, Trusting(ca), "localhost",
         false, "the server asked for a client certificate and none is set", "localhost"},
        {"a client certificate required, none set (TLS 1.2)", mutual12, Trusting(ca), "localhost",
         false, "the server asked for a client certificate and none is set", "localhost"},
        {"a client certificate from a CA the server does not trust (TLS 1.3)", mutual13,
         WithClient(Trusting(ca), c.otherCa), "localhost", false,
         "the server refused the client certificate", "localhost"},
        {"a client certificate from a CA the server does not trust (TLS 1.2)", mutual12,
         WithClient(Trusting(ca), c.otherCa), "localhost", false,
         "the server refused the client certificate", "localhost"},
        {"a client certificate the server takes", mutual13, WithClient(Trusting(ca), c.client),
         "localhost", false, "", "localhost"},
        {"an encrypted client key with its phrase", mutual12,
         [&] {
             tag_http_Request request =
                 WithClient(Trusting(ca), {c.client.certificate, c.encryptedClientKey});
             request.strClientKeyPassphrase = TestCertificates::kKeyPassphrase;
             return request;
         }(),
         "localhost", false, "", "localhost"},
        {"a server of TLS 1.1 at most", old, Trusting(ca), "localhost", false,
         "the server at localhost offers no TLS version from 1\\.2 up", "-"},
        {"plain http on the port", plain, Trusting(ca), "localhost", false,
         "the server at localhost does not answer in TLS \\(plain http on that port\\?\\)", ""},
        {"closed at once", closing, Trusting(ca), "localhost", false,
         "the server at localhost closed the connection during the TLS handshake", ""},
    };
    for (const HandshakeCase& row : cases) {
        SCOPED_TRACE(row.name);
        std::string why;
        const auto context = tamsu_http::TlsContext::Make(row.request, why);
        ASSERT_TRUE(context) << why;
        const HandshakeOutcome outcome =
            Handshake(row.server, *context, row.host, row.bHostIsIp, row.request);
        if (row.failure.empty()) {
            EXPECT_TRUE(outcome.ok) << outcome.failure;
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_TRUE(std::regex_match(outcome.failure, std::regex(row.failure)))
                << outcome.failure;
        }
        if (!row.server.plainText && !row.server.closeAtOnce && row.sni != "-") {
            EXPECT_EQ(outcome.sni, row.sni);
        }
    }
    ::unsetenv("SSLKEYLOGFILE");
    EXPECT_NE(::access(keyLog.c_str(), F_OK), 0) << "a key log was written";
}

// A server the system's store trusts is not trusted beside a CA file or
// directory that names another CA: in a private mount namespace whose
// /etc/ssl/certs holds the test CA alone (support/tls_context_trust_host.cpp).
TEST(TlsContext, AGivenCaReplacesTheSystemsStore)
{
    const TestCertificates& c = TestCertificates::Made();
    ASSERT_TRUE(c.Ok()) << "openssl: " << c.Why();
    TempDirectory elsewhere("tamsu_other_trust");
    std::ofstream(elsewhere.File("ca.pem")) << ReadFile(c.untrustedCaCertificate);
    ASSERT_EQ(ExitCodeOf(RunProgram({"openssl", "rehash", elsewhere.Path()},
                                    elsewhere.File("rehash.txt"), 30s)),
              0);
    HostProgram host(TAMSU_TLS_CONTEXT_TRUST_HOST, {c.trustStore, c.good.certificate, c.good.key,
                                                    c.untrustedCaCertificate, elsewhere.Path()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(60s)) << host.Output();
    const std::string output = host.Output();
    if (host.ExitedWith(77)) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "system"), "ok") << output;
    EXPECT_EQ(
        ValueOf(output, "file"),
        "the certificate of localhost is not signed by the CA file " + c.untrustedCaCertificate)
        << output;
    EXPECT_EQ(
        ValueOf(output, "directory"),
        "the certificate of localhost is not signed by a CA of the directory " + elsewhere.Path())
        << output;
}

// While set, every block this program gives back is searched for these
// bytes, and each one that holds them is counted.
std::atomic<const std::string*> g_secret{nullptr};
std::atomic<int> g_freedHoldingSecret{0};

void Search(const void* block, std::size_t size)
{
    const std::string* secret = g_secret.load();
    if (block != nullptr && secret != nullptr &&
        ::memmem(block, size, secret->data(), secret->size()) != nullptr) {
        ++g_freedHoldingSecret;
    }
}

// A client key file's bytes are wiped before the memory that held them goes
// back: checking the settings leaves no copy of the key in a freed block.
TEST(TlsContext, AKeyFilesBytesAreNotLeftInFreedMemory)
{
    const TestCertificates& c = TestCertificates::Made();
    ASSERT_TRUE(c.Ok()) << "openssl: " << c.Why();
    const std::string key = ReadFile(c.client.key);
    ASSERT_GT(key.size(), 200u);
    const std::string secret = key.substr(key.size() / 2, 48);  // inside the base64
    tag_http_Request request = WithClient(Trusting(c.caCertificate), c.client);
    g_secret = &secret;
    const std::string problem = tamsu_http::TlsSettingsProblem(request);
    g_secret = nullptr;
    EXPECT_EQ(problem, "");
    EXPECT_EQ(g_freedHoldingSecret.load(), 0);
}

// In a child of the test, so that the clean-up, which cannot be undone,
// stays there: exit status 0 when every check held.
int InChild(void (*checks)())
{
    const pid_t child = ::fork();
    if (child == 0) {
        checks();
        std::_Exit(0);
    }
    int status = 0;
    if (child < 0 || !WaitForExit(child, status, 30s)) {
        return -1;
    }
    return ExitCodeOf(status);
}

void Require(bool held, int code)
{
    if (!held) {
        std::_Exit(code);
    }
}

// A fork waits for a call in progress on another thread, and the child
// makes calls of its own.
TEST(OpenSslCall, AForkWaitsForACallInProgressAndTheChildCallsAgain)
{
    std::string why;
    ASSERT_TRUE(tamsu_http::PrepareOpenSsl(why)) << why;
    std::atomic<bool> inside{false};
    std::atomic<bool> left{false};
    std::thread caller([&] {
        const tamsu_http::OpenSslCall call;
        inside = true;
        std::this_thread::sleep_for(200ms);
        left = true;
    });
    while (!inside) {
        std::this_thread::sleep_for(1ms);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const tamsu_http::OpenSslCall call;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_free(ctx);
        std::_Exit(call.Usable() && ctx != nullptr ? 0 : 3);
    }
    const bool leftBeforeTheFork = left;
    caller.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(WaitForExit(child, status, 30s)) << "the child hangs";
    EXPECT_TRUE(leftBeforeTheFork);
    EXPECT_EQ(ExitCodeOf(status), 0);
}

// OpenSSL's clean-up, started by the host, waits for a call in progress;
// after it no scope is usable, nested ones included, and preparing again
// is refused.
TEST(OpenSslCall, OpenSslsCleanUpWaitsForACallInProgressAndEndsTheUse)
{
    EXPECT_EQ(InChild([] {
                  std::string why;
                  Require(tamsu_http::PrepareOpenSsl(why), 2);
                  static std::atomic<bool> inside{false};
                  static std::atomic<bool> left{false};
                  std::thread caller([] {
                      const tamsu_http::OpenSslCall call;
                      inside = true;
                      std::this_thread::sleep_for(200ms);
                      left = true;
                  });
                  while (!inside) {
                      std::this_thread::sleep_for(1ms);
                  }
                  OPENSSL_cleanup();
                  Require(left, 3);
                  caller.join();
                  const tamsu_http::OpenSslCall call;
                  Require(!call.Usable(), 4);
                  {
                      const tamsu_http::OpenSslCall nested;
                      Require(!nested.Usable(), 5);
                  }
                  tag_http_Request request;
                  Require(tamsu_http::TlsSettingsProblem(request) ==
                              "TLS cannot be used: the process is ending",
                          6);
              }),
              0);
}

// A thread inside a scope that forks (a host's wrapper of send() that
// forks) does not wait for itself; the child goes on.
TEST(OpenSslCall, AForkFromInsideAScopeDoesNotWaitForItself)
{
    EXPECT_EQ(InChild([] {
                  const tamsu_http::OpenSslCall call;
                  const pid_t grandchild = ::fork();
                  if (grandchild == 0) {
                      const tamsu_http::OpenSslCall again;
                      std::_Exit(again.Usable() ? 0 : 7);
                  }
                  int status = 0;
                  Require(grandchild > 0 && WaitForExit(grandchild, status, 30s), 8);
                  Require(ExitCodeOf(status) == 0, 9);
              }),
              0);
}

}  // namespace

// This program's own operator new and delete, which the client's parts
// linked into it use too: the delete searches what goes back (see
// AKeyFilesBytesAreNotLeftInFreedMemory).
void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void operator delete(void* block) noexcept
{
    Search(block, ::malloc_usable_size(block));
    std::free(block);
}

void operator delete(void* block, std::size_t size) noexcept
{
    Search(block, size);
    std::free(block);
}
