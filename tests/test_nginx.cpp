// SPDX-License-Identifier: MIT
// The shipped library through nginx 1.22 (a real server no one here wrote),
// configured by the shipped examples/nginx/netlog.conf, in front of a
// loopback log server: what arrives, on which connections, across reloads
// and restarts, over IPv6 and with a path prefix, and over https with a
// private CA.
#include "Collector.h"
#include "Merge.h"
#include "NetLogLimits.h"
#include "Tamsu_NetLog.h"

#include "support/ChildProcess.h"
#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/Sanitizers.h"
#include "support/ServerStatus.h"
#include "support/SourceTree.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    std::size_t at = 0;
    for (const auto& text : whole) {
        if (at < part.size() && part[at] == text) {
            ++at;
        }
    }
    return at == part.size();
}

std::vector<NginxAccess> AccessesOn(const Nginx& nginx, int port)
{
    std::vector<NginxAccess> lines;
    for (const auto& line : nginx.AccessLog()) {
        if (line.port == port) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Every access on one connection, numbered 1, 2, 3, ... on it.
void ExpectOneConnection(const std::vector<NginxAccess>& accesses)
{
    ASSERT_FALSE(accesses.empty());
    for (std::size_t i = 0; i < accesses.size(); ++i) {
        EXPECT_EQ(accesses[i].connection, accesses[0].connection) << "request " << i;
        EXPECT_EQ(accesses[i].request, static_cast<long long>(i + 1));
        EXPECT_EQ(accesses[i].status, 200);
    }
}

// A server of the test's own beside the example's, with its own
// certificate, passing everything to the example's log server.
std::string ServerWithCertificate(const std::string& listen, const ServerCertificate& certificate)
{
    return "    server {\n        listen " + listen + " ssl;\n        ssl_certificate " +
           certificate.certificate + ";\n        ssl_certificate_key " + certificate.key +
           ";\n        location / { proxy_pass http://netlog_log_server; }\n    }\n";
}

// The same, for a server that requires a certificate of its clients, from
// the CA given.
std::string ServerRequiringClients(const std::string& listen, const ServerCertificate& certificate,
                                   const std::string& clientCa)
{
    return "    server {\n        listen " + listen + " ssl;\n        ssl_certificate " +
           certificate.certificate + ";\n        ssl_certificate_key " + certificate.key +
           ";\n        ssl_client_certificate " + clientCa +
           ";\n        ssl_verify_client on;\n        location / { proxy_pass "
           "http://netlog_log_server; }\n    }\n";
}

class ThroughNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Nginx::Program().empty()) {
            GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)";
        }
        const TestCertificates& certificates = TestCertificates::Made();
        ASSERT_TRUE(certificates.Ok()) << "openssl: " << certificates.Why();
        m_site = ExampleSiteOnLoopback(m_logServer.Port(), certificates.good);
        m_httpsPort = m_site.httpsPort;
        m_httpPort = m_site.httpPort;
        m_ipv6 = m_site.ipv6;
    }

    static std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

    void StartNginx()
    {
        m_nginx = std::make_unique<Nginx>(m_site);
        std::string why;
        ASSERT_TRUE(m_nginx->Start(why)) << why;
    }

    std::string HttpAddress() const { return "http://" + Loopback(m_httpPort); }

    LoopbackServer m_logServer;
    NginxSite m_site;
    int m_httpsPort = 0;
    int m_httpPort = 0;
    bool m_ipv6 = false;
    std::unique_ptr<Nginx> m_nginx;
};

// --- what arrives, by address form ------------------------------------------

struct AddressForm {
    const char* name;
    bool ipv6;
    std::function<std::string(int port)> address;
    std::string path;  // what the log server is asked for
};

void PrintTo(const AddressForm& form, std::ostream* out) { *out << form.name; }

class AddressThroughNginx : public ThroughNginx,
                            public ::testing::WithParamInterface<AddressForm> {};

TEST_P(AddressThroughNginx, RecordsArriveIntactAtTheLogServer)
{
    const AddressForm& form = GetParam();
    if (form.ipv6 && !m_ipv6) {
        GTEST_SKIP() << "::1 is not up on this machine's loopback";
    }
    StartNginx();
    struct Written {
        int level;
        std::string module, func, content;
    };
    const std::vector<Written> written{
        {ZLOG_LEVEL_ERROR, "net", "Connect", "connect failed: timeout"},
        {ZLOG_LEVEL_FATAL, "q\"b\\s", "f\n\r\t", "\"\\/\b\f\n\r\t\x01\x1b\x7f end"},
        {-5, "utf-8", "\xc3\xa9\xe2\x82\xac", "caf\xc3\xa9 \xf0\x9f\x98\x80 stray \xff"},
        {INT_MIN, "", "", ""},
        {INT_MAX, "long", "cut", std::string(5000, 'x')},
    };
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(form.address(m_httpPort), static_cast<log_level>(INT_MIN));
    for (const auto& record : written) {
        log.WriteLog(static_cast<log_level>(record.level), record.module.c_str(),
                     record.func.c_str(), "%s", record.content.c_str());
    }
    ASSERT_TRUE(WaitForContents(m_logServer, written.size())) << m_nginx->ErrorLog();

    std::vector<DecodedRecord> arrived;
    for (const auto& request : m_logServer.Requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, form.path);
        EXPECT_EQ(request.Header("Content-Type"), "application/json");
        for (const auto& record : RecordsOf(request.body)) {
            arrived.push_back(record);
        }
    }
    ASSERT_EQ(arrived.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(arrived[i].level, written[i].level);
        EXPECT_EQ(arrived[i].module, written[i].module);
        EXPECT_EQ(arrived[i].func, written[i].func);
        EXPECT_EQ(arrived[i].content, written[i].content.substr(0, 4094));
        EXPECT_EQ(arrived[i].happentime.size(), 23u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressThroughNginx,
    ::testing::Values(
        AddressForm{"Ipv4", false,
                    [](int port) { return "http://127.0.0.1:" + std::to_string(port); },
                    "/api/unloadlog"},
        AddressForm{"Ipv6", true, [](int port) { return "http://[::1]:" + std::to_string(port); },
                    "/api/unloadlog"},
        AddressForm{
            "PathPrefix", false,
            [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/tenant-a"; },
            "/tenant-a/api/unloadlog"}),
    [](const ::testing::TestParamInfo<AddressForm>& form) { return std::string(form.param.name); });

// --- connections ------------------------------------------------------------

TEST_F(ThroughNginx, OneConnectionOnEachSideCarriesEveryBatch)
{
    StartNginx();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(HttpAddress(), ZLOG_LEVEL_DEBUG);
    for (int batch = 1; batch <= 4; ++batch) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "batch %d", batch);
        ASSERT_TRUE(m_logServer.WaitForRequests(static_cast<std::size_t>(batch)));
    }
    ASSERT_TRUE(WaitUntil([&] { return AccessesOn(*m_nginx, m_httpPort).size() >= 4; }));
    ExpectOneConnection(AccessesOn(*m_nginx, m_httpPort));
    // nginx keeps its connection to the log server too.
    std::set<int> upstreamPorts;
    for (const auto& request : m_logServer.Requests()) {
        upstreamPorts.insert(request.remotePort);
    }
    EXPECT_EQ(upstreamPorts.size(), 1u);
    EXPECT_EQ(Contents(m_logServer), Numbered("batch ", 1, 4));
}

// --- the example's numbers ----------------------------------------------------

// The number of a directive "name VALUE;" in text, with its unit (none, s,
// m for megabytes) applied; -1 when it is not there.
long long DirectiveValue(const std::string& text, const std::string& name)
{
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("\n\\s*" + name + " ([0-9]+)([sm]?);"))) {
        return -1;
    }
    const long long value = std::stoll(found[1].str());
    return found[2].str() == "m" ? value * 1024 * 1024 : value;
}

// nginx must close its idle connections to a collector before the
// collector does, or a batch posted on one being closed is lost; and it
// must hold the largest batch in memory, not in a temporary file.
TEST(NginxExample, ItsNumbersFitTheCollectorAndTheLargestBatch)
{
    const std::string example = SourceFile("examples/nginx/netlog.conf");
    const std::size_t upstream = example.find("\nupstream netlog_log_server {");
    ASSERT_NE(upstream, std::string::npos);
    const std::string block = example.substr(upstream, example.find("\n}", upstream) - upstream);
    const long long upstreamIdle = DirectiveValue(block, "keepalive_timeout");
    ASSERT_GT(upstreamIdle, 0);
    EXPECT_LT(upstreamIdle, static_cast<long long>(CollectorOptions{}.idleTimeoutSeconds));
    EXPECT_GE(DirectiveValue(example, "client_max_body_size"),
              static_cast<long long>(kLargestBodyBytes));
    EXPECT_GE(DirectiveValue(example, "client_body_buffer_size"),
              static_cast<long long>(kLargestBodyBytes));
}

// --- two collectors behind it ------------------------------------------------

// A collector of tools/netlog-collector, with an --out file, in a thread.
class ServingCollector {
public:
    explicit ServingCollector(const std::string& file)
    {
        CollectorOptions options;
        options.port = 0;
        options.quiet = true;
        options.jsonLinesFile = file;
        m_server = std::make_unique<CollectorServer>(options, m_out);
        m_thread = std::thread([this] { m_server->Run(); });
    }
    ~ServingCollector() { Stop(); }

    void Stop()
    {
        if (m_thread.joinable()) {
            m_server->Stop();
            m_thread.join();
        }
    }

    CollectorServer& Server() { return *m_server; }

private:
    std::ostringstream m_out;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
};

// The example's upstream of two collectors shares one host's stream
// between them: each alone counts the other's share as missing, and their
// --out files merged count what the host's status says it delivered.
TEST_F(ThroughNginx, TwoCollectorsMergedCountWhatTheHostDelivered)
{
    TempDirectory directory("tamsu_nginx_collectors");
    const std::vector<std::string> files{directory.File("a.jsonl"), directory.File("b.jsonl")};
    ServingCollector first(files[0]);
    ServingCollector second(files[1]);
    m_site.logServerPort = first.Server().Port();
    m_site.secondLogServerPort = second.Server().Port();
    StartNginx();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(HttpAddress(), ZLOG_LEVEL_DEBUG);
    // Each batch over 16 KB, nginx's default body buffer, which would
    // write it to a temporary file first.
    const std::string text(4000, 'x');
    for (int batch = 1; batch <= 10; ++batch) {
        for (int i = 1; i <= 5; ++i) {
            log.WriteLog(ZLOG_LEVEL_INFO, "m", "f", "batch %d record %d %s", batch, i,
                         text.c_str());
        }
        ASSERT_TRUE(log.Flush(20000)) << batch;  // a batch of its own
    }
    EXPECT_EQ(m_nginx->ErrorLog().find("buffered to a temporary file"), std::string::npos)
        << m_nginx->ErrorLog();
    tag_NetLogServerStatus status;
    ASSERT_TRUE(log.GetHTTPServerStatus(HttpAddress(), status));
    first.Stop();
    second.Stop();
    for (ServingCollector* alone : {&first, &second}) {
        const std::vector<StreamCount> streams = alone->Server().Streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_GT(streams[0].records, 0u);
        EXPECT_LT(streams[0].records, status.dwRecordsDelivered);
    }

    MergedCounts merged(10);
    std::string why;
    ASSERT_TRUE(MergeJsonLines(files, merged, why)) << why;
    EXPECT_TRUE(merged.skipped.empty());
    const std::vector<StreamCount> streams = merged.counts.Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].stream, status.strStream);
    EXPECT_EQ(streams[0].records, status.dwRecordsDelivered);
    EXPECT_EQ(streams[0].batches, status.dwBatchesDelivered);
    EXPECT_EQ(streams[0].highest, status.dwNextSequence - 1);
    EXPECT_EQ(streams[0].missing, status.dwDroppedFull + status.dwRecordsFailed);
    EXPECT_EQ(streams[0].duplicates, 0u);
    EXPECT_EQ(status.dwRecordsDelivered, 50u);
}

TEST_F(ThroughNginx, ReloadsWhileLoggingLoseNothing)
{
    StartNginx();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(HttpAddress(), ZLOG_LEVEL_DEBUG);
    constexpr int kRecords = 400;
    std::thread writer([&] {
        for (int i = 0; i < kRecords; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "r%d", i);
            std::this_thread::sleep_for(5ms);
        }
    });
    for (int reload = 0; reload < 4; ++reload) {
        std::this_thread::sleep_for(350ms);
        m_nginx->Reload();
    }
    writer.join();
    ASSERT_TRUE(WaitForContents(m_logServer, kRecords)) << m_nginx->ErrorLog();
    EXPECT_EQ(Contents(m_logServer), Numbered("r", 0, kRecords - 1));
    // The reloads did happen, and closed the writer's kept-alive connection
    // under it: later batches came on new ones.
    const std::string errors = m_nginx->ErrorLog();
    std::size_t reloads = 0;
    for (auto at = errors.find("(SIGHUP) received"); at != std::string::npos;
         at = errors.find("(SIGHUP) received", at + 1)) {
        ++reloads;
    }
    EXPECT_EQ(reloads, 4u) << errors;
    std::set<long long> connections;
    for (const auto& access : AccessesOn(*m_nginx, m_httpPort)) {
        connections.insert(access.connection);
    }
    EXPECT_GE(connections.size(), 2u);
}

TEST_F(ThroughNginx, ARestartLosesAtMostWhatWasWrittenWhileItWasDown)
{
    StartNginx();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(HttpAddress(), ZLOG_LEVEL_DEBUG);
    for (const auto& text : Numbered("before ", 1, 5)) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", text.c_str());
    }
    ASSERT_TRUE(WaitForContents(m_logServer, 5));

    m_nginx->Stop();
    for (const auto& text : Numbered("down ", 1, 5)) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", text.c_str());
        std::this_thread::sleep_for(120ms);  // so that several batches fail
    }
    StartNginx();
    for (const auto& text : Numbered("after ", 1, 5)) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", text.c_str());
    }
    ASSERT_TRUE(WaitUntil([&] {
        const auto contents = Contents(m_logServer);
        return !contents.empty() && contents.back() == "after 5";
    })) << m_nginx->ErrorLog();

    // Everything before and after, once each and in order; of what was
    // written while nginx was down, some in order or none.
    const std::vector<std::string> contents = Contents(m_logServer);
    std::vector<std::string> expected = Numbered("before ", 1, 5);
    std::vector<std::string> down;
    for (const auto& text : contents) {
        if (text.rfind("down ", 0) == 0) {
            down.push_back(text);
        }
    }
    expected.insert(expected.end(), down.begin(), down.end());
    for (const auto& text : Numbered("after ", 1, 5)) {
        expected.push_back(text);
    }
    EXPECT_EQ(contents, expected);
    EXPECT_TRUE(IsSubsequence(down, Numbered("down ", 1, 5)));
    EXPECT_LT(down.size(), 5u);  // the first batches met a closed port
}

// --- https with a private CA --------------------------------------------------

// The host program runs with the test CA as its system trust store (see
// support/private_ca_host.cpp); three servers beside the good one show a
// certificate that must not be trusted.
TEST_F(ThroughNginx, HttpsDeliversOnOneConnectionAndNothingToAnUntrustedCertificate)
{
    const TestCertificates& certificates = TestCertificates::Made();
    struct Bad {
        const char* name;
        const ServerCertificate& certificate;
        const char* why;  // in the client's error
        int port;
    };
    std::vector<Bad> bad{
        {"expired", certificates.expired, "certificate has expired", ClosedLoopbackPort()},
        {"other-host", certificates.otherHost, "subject name", ClosedLoopbackPort()},
        {"other-ca", certificates.otherCa, "unable to get local issuer", ClosedLoopbackPort()}};
    std::vector<std::string> args{TAMSU_PRIVATE_CA_HOST, certificates.trustStore, "5",
                                  "https://localhost:" + std::to_string(m_httpsPort) + "/good"};
    for (const auto& server : bad) {
        m_site.extraServers += ServerWithCertificate(Loopback(server.port), server.certificate);
        m_site.extraAddresses.push_back(Loopback(server.port));
        args.push_back("https://localhost:" + std::to_string(server.port) + "/" + server.name);
    }
    StartNginx();

    TempDirectory directory("tamsu_https");
    int toHost = -1;
    const pid_t host = SpawnProgram(args, directory.File("host.txt"), &toHost);
    ASSERT_GT(host, 0);
    const bool arrived = WaitForContents(m_logServer, 15);
    const std::size_t posts = m_logServer.Requests().size();
    WaitUntil([&] { return AccessesOn(*m_nginx, m_httpsPort).size() >= posts; });
    const std::vector<std::string> contents = Contents(m_logServer);
    ::close(toHost);  // the host ends now, and checks each address
    int status = 0;
    ASSERT_TRUE(WaitForExit(host, status, 60s)) << "the host did not end; killed";
    const std::string output = ReadFile(directory.File("host.txt"));
    if (ExitCodeOf(status) == 77) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << ValueOf(output, "skip");
    }
    ASSERT_EQ(ExitCodeOf(status), 0) << output;
    ASSERT_TRUE(arrived) << m_nginx->ErrorLog();

    std::vector<std::string> expected;
    for (int round = 0; round < 5; ++round) {
        for (int record = 0; record < 3; ++record) {
            expected.push_back("round " + std::to_string(round) + " record " +
                               std::to_string(record));
        }
    }
    EXPECT_EQ(contents, expected);
    for (const auto& request : m_logServer.Requests()) {
        EXPECT_EQ(request.path, "/good/api/unloadlog");  // nothing from the other three
    }
    // The logger's posts on one connection; the host's check came after.
    std::vector<NginxAccess> accesses = AccessesOn(*m_nginx, m_httpsPort);
    ASSERT_EQ(accesses.size(), posts + 1);
    accesses.pop_back();
    ExpectOneConnection(accesses);
    EXPECT_EQ(ValueOf(output, "check0"), "200") << output;
    EXPECT_EQ(ValueOf(output, "delivered0"), "15") << output;
    EXPECT_EQ(ValueOf(output, "lastError0"), "") << output;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_TRUE(AccessesOn(*m_nginx, bad[i].port).empty()) << bad[i].name;
        // The server's status says why nothing was delivered.
        const std::string index = std::to_string(i + 1);
        EXPECT_EQ(ValueOf(output, "delivered" + index), "0") << bad[i].name;
        EXPECT_EQ(ValueOf(output, "lastError" + index).rfind("TLS verification failed: ", 0), 0u)
            << bad[i].name << ": " << output;
        const std::string verdict = ValueOf(output, "check" + std::to_string(i + 1));
        EXPECT_EQ(verdict.rfind("TLS verification failed: ", 0), 0u)
            << bad[i].name << ": " << verdict;
        EXPECT_NE(verdict.find(bad[i].why), std::string::npos) << bad[i].name << ": " << verdict;
    }
}

// Forks while the writer is inside https posts, 30 times: every child's
// record arrives once, over a connection of its own, and the parent's
// connection and records carry on untouched (see support/https_fork_host.cpp).
TEST_F(ThroughNginx, ForksDuringHttpsPostsLoseNothingAndSendNothingTwice)
{
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a threaded process whose "
                        "child starts threads (its die_after_fork)";
    }
    if (kAddressSanitizer) {
        GTEST_SKIP() << kAsanForkReason;
    }
    constexpr int kForks = 30;
    const TestCertificates& certificates = TestCertificates::Made();
    StartNginx();
    TempDirectory directory("tamsu_https_fork");
    const std::string address = "https://localhost:" + std::to_string(m_httpsPort) + "/good";
    const int status = RunProgram(
        {TAMSU_HTTPS_FORK_HOST, certificates.trustStore, address, std::to_string(kForks)},
        directory.File("host.txt"), 120s);
    const std::string output = ReadFile(directory.File("host.txt"));
    if (ExitCodeOf(status) == 77) {
        GTEST_SKIP() << "needs a private mount namespace (root): " << ValueOf(output, "skip");
    }
    ASSERT_EQ(ExitCodeOf(status), 0) << output;
    EXPECT_EQ(NumberOf(output, "children_ok", -1), kForks) << output;
    EXPECT_EQ(ValueOf(output, "parent_flushed"), "1") << output;
    std::map<std::string, int> counts;
    for (const auto& content : Contents(m_logServer)) {
        ++counts[content];
    }
    for (int k = 0; k < kForks; ++k) {
        EXPECT_EQ(counts["child " + std::to_string(k)], 1) << "child " << k;
    }
    const long long parentRecords = NumberOf(output, "parent_records", 0);
    for (long long n = 0; n < parentRecords; ++n) {
        EXPECT_EQ(counts["parent " + std::to_string(n)], 1) << "parent " << n;
    }
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kForks + parentRecords));
}

// --- TLS files per server -----------------------------------------------------

// A private CA for one server, by file and by directory, without the system
// trust store knowing it: the server's posts are delivered, and the system
// store is left as it was, so that the same server without the setting
// fails verification. The setting stays when the level changes and is gone
// after a removal.
TEST_F(ThroughNginx, APrivateCaGivenForOneServerByFileOrDirectoryIsTrustedForItAlone)
{
    StartNginx();
    const TestCertificates& certificates = TestCertificates::Made();
    const std::string address = "https://localhost:" + std::to_string(m_httpsPort) + "/ca";
    tag_NetLogServerTLS byFile;
    byFile.strCAFile = certificates.caCertificate;
    tag_NetLogServerTLS byDirectory;
    byDirectory.strCAPath = certificates.trustStore;
    for (const tag_NetLogServerTLS* tls : {&byFile, &byDirectory}) {
        Tamsu_NetLog log;
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "not trusted yet");
        EXPECT_FALSE(log.Flush(10000));
        EXPECT_NE(StatusOf(log, address).strLastError.find("TLS verification failed"),
                  std::string::npos)
            << StatusOf(log, address).strLastError;
        ASSERT_TRUE(log.SetHTTPServerTLS(address, *tls));
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "trusted by its own CA");
        EXPECT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_WARN);  // a new level keeps the files
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "after a new level");
        EXPECT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;
        log.RemoveHTTPServerAddress(address);
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);  // starts without them
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "registered again");
        EXPECT_FALSE(log.Flush(10000));
    }
    EXPECT_EQ(Contents(m_logServer),
              (std::vector<std::string>{"trusted by its own CA", "after a new level",
                                        "trusted by its own CA", "after a new level"}));
}

// A server that requires client certificates (ssl_verify_client on):
// refused without one, delivered with the one given for it.
TEST_F(ThroughNginx, AServerRequiringAClientCertificateTakesTheOneGivenForIt)
{
    const TestCertificates& certificates = TestCertificates::Made();
    bool ipv6 = false;
    const int port = ClosedLoopbackPortOnBoth(ipv6);
    m_site.extraServers +=
        ServerRequiringClients(Loopback(port), certificates.good, certificates.caCertificate);
    m_site.extraAddresses.push_back(Loopback(port));
    StartNginx();
    const std::string address = "https://localhost:" + std::to_string(port) + "/mutual";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    tag_NetLogServerTLS tls;
    tls.strCAFile = certificates.caCertificate;
    ASSERT_TRUE(log.SetHTTPServerTLS(address, tls));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "without a client certificate");
    EXPECT_FALSE(log.Flush(10000));
    EXPECT_EQ(StatusOf(log, address).nLastStatus, 400);  // nginx: no required certificate
    tls.strClientCertFile = certificates.client.certificate;
    tls.strClientKeyFile = certificates.client.key;
    ASSERT_TRUE(log.SetHTTPServerTLS(address, tls));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "with a client certificate");
    EXPECT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;
    EXPECT_EQ(Contents(m_logServer), std::vector<std::string>{"with a client certificate"});
}

// Files that cannot be read are refused when they are set, by name and
// with the reason, and the posts go on with the files they had; the key's
// contents are never shown.
TEST_F(ThroughNginx, TlsFilesThatCannotBeReadAreRefusedByNameAndThePostsGoOn)
{
    StartNginx();
    const TestCertificates& certificates = TestCertificates::Made();
    const std::string address = "https://localhost:" + std::to_string(m_httpsPort) + "/files";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    EXPECT_FALSE(log.SetHTTPServerTLS(address + "/unknown", tag_NetLogServerTLS()));
    tag_NetLogServerTLS good;
    good.strCAFile = certificates.caCertificate;
    ASSERT_TRUE(log.SetHTTPServerTLS(address, good));
    TempDirectory directory("tamsu_tls_files");
    const struct {
        std::string cert;
        std::string key;
        std::string why;
    } bad[] = {
        {certificates.client.certificate, directory.File("missing.key"),
         "the client key file " + directory.File("missing.key") +
             " cannot be read: No such file or directory"},
        {certificates.client.certificate, directory.Path(),
         "the client key file " + directory.Path() + " is not a file"},
        {"", certificates.client.key, "a client key file needs a client certificate file"},
    };
    for (const auto& files : bad) {
        tag_NetLogServerTLS tls = good;
        tls.strClientCertFile = files.cert;
        tls.strClientKeyFile = files.key;
        EXPECT_FALSE(log.SetHTTPServerTLS(address, tls)) << files.key;
        const std::string said = StatusOf(log, address).strLastError;
        EXPECT_NE(said.find(files.why), std::string::npos) << said;
        EXPECT_EQ(said.find("PRIVATE KEY"), std::string::npos) << said;
    }
    tag_NetLogServerTLS missingCa;
    missingCa.strCAPath = directory.File("no-such-directory");
    EXPECT_FALSE(log.SetHTTPServerTLS(address, missingCa));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "with the files it had");
    EXPECT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;
    EXPECT_EQ(Contents(m_logServer), std::vector<std::string>{"with the files it had"});
}

}  // namespace
