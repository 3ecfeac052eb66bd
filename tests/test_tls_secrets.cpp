// SPDX-License-Identifier: MIT
// No TLS secret of the library's connections is written anywhere, whatever
// the host's environment asks for.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// SSLKEYLOGFILE in the host's environment gets no secret of the library's
// https connections, the writer's and a client's of the host's own, through
// nginx with the test CA as the host's trust store
// (support/private_ca_host.cpp).
TEST(TlsSecrets, AKeyLogFileNamedByTheEnvironmentGetsNoSecret)
{
    if (Nginx::Program().empty()) {
        GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)";
    }
    const TestCertificates& certificates = TestCertificates::Made();
    ASSERT_TRUE(certificates.Ok()) << "openssl: " << certificates.Why();
    LoopbackServer logServer;
    const NginxSite site = ExampleSiteOnLoopback(logServer.Port(), certificates.good);
    Nginx nginx(site);
    std::string why;
    ASSERT_TRUE(nginx.Start(why)) << why;

    TempDirectory directory("tamsu_keylog");
    const std::string keyLog = directory.File("keys.log");
    ASSERT_EQ(::setenv("SSLKEYLOGFILE", keyLog.c_str(), 1), 0);
    HostProgram host(TAMSU_PRIVATE_CA_HOST,
                     {certificates.trustStore, "2",
                      "https://localhost:" + std::to_string(site.httpsPort) + "/keys"});
    ::unsetenv("SSLKEYLOGFILE");
    ASSERT_TRUE(host.Started());
    const bool arrived = WaitForContents(logServer, 6);
    host.CloseInput();  // the host checks the address with a client of its own, and ends
    ASSERT_TRUE(host.WaitForExit(60s)) << host.Output();
    const std::string output = host.Output();
    if (host.ExitedWith(77)) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    ASSERT_TRUE(arrived) << nginx.ErrorLog() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "check0"), "200") << output;
    EXPECT_EQ(ReadFile(keyLog), "");
}

}  // namespace
