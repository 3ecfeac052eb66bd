// SPDX-License-Identifier: MIT
// OpenSSL inside the host's process: a host that ends, or forks, while its
// writer is in its first https post, and a host that uses OpenSSL itself
// before and after the logger, each run many times at different moments.
#include "support/ChildProcess.h"
#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/OwnHttpClient.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Hosts run this many at once: enough to finish soon, few enough that the
// moments they are started at still differ as told.
constexpr std::size_t kAtOnce = 5;

struct HostRun {
    std::vector<std::string> arguments;
    std::string name;  // for the failure's message
};

struct HostEnd {
    bool ended = false;
    bool exitedZero = false;
    std::string how;
    std::string output;
};

// Runs every host, kAtOnce at a time, each given deadline to end.
std::vector<HostEnd> RunAll(const char* program, const std::vector<HostRun>& runs,
                            std::chrono::milliseconds deadline)
{
    std::vector<HostEnd> ends(runs.size());
    for (std::size_t first = 0; first < runs.size(); first += kAtOnce) {
        std::vector<std::unique_ptr<HostProgram>> hosts;
        for (std::size_t i = first; i < runs.size() && i < first + kAtOnce; ++i) {
            hosts.push_back(std::make_unique<HostProgram>(program, runs[i].arguments));
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            HostEnd& end = ends[first + i];
            end.ended = hosts[i]->Started() && hosts[i]->WaitForExit(deadline);
            end.exitedZero = end.ended && hosts[i]->ExitedWith(0);
            end.how = end.ended ? hosts[i]->HowItEnded() : "killed after the deadline";
            end.output = hosts[i]->Output();
        }
    }
    return ends;
}

const char* const kOpenSslUses[] = {"none", "before", "after"};

class OpenSslLifeThroughNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Nginx::Program().empty()) {
            GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)";
        }
        ASSERT_TRUE(TestCertificates::Made().Ok()) << "openssl: " << TestCertificates::Made().Why();
    }

    // nginx with the example's site showing certificate.
    void StartNginx(const ServerCertificate& certificate)
    {
        m_site = ExampleSiteOnLoopback(m_logServer.Port(), certificate);
        m_nginx = std::make_unique<Nginx>(m_site);
        std::string why;
        ASSERT_TRUE(m_nginx->Start(why)) << why;
    }

    std::string Address(const std::string& host, const std::string& path) const
    {
        return "https://" + host + ":" + std::to_string(m_site.httpsPort) + path;
    }

    LoopbackServer m_logServer;
    NginxSite m_site;
    std::unique_ptr<Nginx> m_nginx;
};

// Returning from main 0 to 5 ms after the first record, whether the host
// uses OpenSSL too or not, and whichever exit handler runs first
// (support/https_exit_host.cpp): no crash, exit status 0.
TEST_F(OpenSslLifeThroughNginx, AHostEndingDuringItsFirstHttpsPostEndsCleanly)
{
    if (kHttpClientOverLibcurl) {
        GTEST_SKIP() << kWaitsForOwnClient;
    }
    StartNginx(TestCertificates::Made().good);
    std::vector<HostRun> runs;
    for (const char* use : kOpenSslUses) {
        for (int run = 0; run < 20; ++run) {
            const std::string delay = std::to_string((run % 6) * 1000);
            runs.push_back({{Address("localhost", "/exit"), TestCertificates::Made().caCertificate,
                             delay, use},
                            std::string(use) + ", " + delay + " us"});
        }
    }
    const std::vector<HostEnd> ends = RunAll(TAMSU_HTTPS_EXIT_HOST, runs, 30s);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(ends[i].exitedZero) << runs[i].name << ": " << ends[i].how << "\n"
                                        << ends[i].output;
    }
}

// The same 20 ms to 2 s after the first record, while the server stalls
// the handshake (it accepts and never answers): the exit waits for the
// post's time-out, and ends cleanly.
TEST(OpenSslLife, AHostEndingDuringAStalledHandshakeEndsCleanly)
{
    if (kHttpClientOverLibcurl) {
        GTEST_SKIP() << kWaitsForOwnClient;
    }
    const TestCertificates& c = TestCertificates::Made();
    ASSERT_TRUE(c.Ok()) << "openssl: " << c.Why();
    RawPeer stalling(RawPeer::NeverAnswer());
    const std::string address = "https://127.0.0.1:" + std::to_string(stalling.Port()) + "/stall";
    std::vector<HostRun> runs;
    for (const char* use : kOpenSslUses) {
        for (const int ms : {20, 100, 300, 1000, 2000}) {
            const std::string delay = std::to_string(ms * 1000);
            runs.push_back(
                {{address, c.caCertificate, delay, use}, std::string(use) + ", " + delay + " us"});
        }
    }
    const std::vector<HostEnd> ends = RunAll(TAMSU_HTTPS_EXIT_HOST, runs, 30s);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(ends[i].exitedZero) << runs[i].name << ": " << ends[i].how << "\n"
                                        << ends[i].output;
    }
    EXPECT_GE(stalling.Connections(), runs.size()) << "a host ended before its handshake began";
}

// A fork 0 to 2 ms after the first records, while the writer makes its
// first context or handshake: the child delivers and exits, and the parent
// delivers before and after it (support/https_early_fork_host.cpp). To an
// address, so that no name look-up is in flight at the fork: what a child
// inherits of one is the resolver's to answer for, not TLS's.
TEST_F(OpenSslLifeThroughNginx, AForkDuringTheFirstHttpsPostLeavesBothDelivering)
{
    if (kHttpClientOverLibcurl) {
        GTEST_SKIP() << kWaitsForOwnClient;
    }
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a threaded process whose "
                        "child starts threads (its die_after_fork)";
    }
    if (kAddressSanitizer) {
        GTEST_SKIP() << kAsanForkReason;
    }
    StartNginx(TestCertificates::Made().loopback);
    std::vector<HostRun> runs;
    std::vector<std::string> wanted;
    for (int run = 0; run < 20; ++run) {
        const std::string tag = "run" + std::to_string(run);
        const std::string delay = std::to_string((run % 3) * 1000);
        runs.push_back(
            {{Address("127.0.0.1", "/fork"), TestCertificates::Made().caCertificate, delay, tag},
             tag + ", " + delay + " us"});
        for (const char* what : {" parent before", " child", " parent after"}) {
            wanted.push_back(tag + what);
        }
    }
    const std::vector<HostEnd> ends = RunAll(TAMSU_HTTPS_EARLY_FORK_HOST, runs, 60s);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(runs[i].name);
        EXPECT_TRUE(ends[i].exitedZero) << ends[i].how << "\n" << ends[i].output;
        EXPECT_EQ(ValueOf(ends[i].output, "child"), "0") << ends[i].output;
        EXPECT_EQ(ValueOf(ends[i].output, "parent_flushed"), "1") << ends[i].output;
    }
    EXPECT_TRUE(ReceivedAll(m_logServer, wanted)) << Joined(Missing(m_logServer, wanted));
}

}  // namespace
