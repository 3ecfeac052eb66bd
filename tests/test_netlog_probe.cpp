// SPDX-License-Identifier: MIT
// netlog-probe, the program, against real servers: what it sends, what it
// says about each outcome, and its exit status. Also how it shows addresses.
#include "Collector.h"
#include "ProbeAddress.h"
#include "Tamsu_Http.h"
#include "tamsu_netlog_version.h"

#include "support/ChildProcess.h"
#include "support/Delivery.h"
#include "support/DocumentedFigures.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/RawPeer.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct ProbeRun {
    int exitCode = -1;
    std::string output;
};

ProbeRun Probe(const std::vector<std::string>& args)
{
    TempDirectory directory("tamsu_probe");
    std::vector<std::string> command{TAMSU_NETLOG_PROBE};
    command.insert(command.end(), args.begin(), args.end());
    ProbeRun run;
    run.exitCode = ExitCodeOf(RunProgram(command, directory.File("output.txt"), 30s));
    run.output = ReadFile(directory.File("output.txt"));
    return run;
}

std::string WithThousands(std::size_t number)
{
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

bool Says(const ProbeRun& run, const std::string& phrase)
{
    return run.output.find(phrase) != std::string::npos;
}

// The collector of tools/netlog-collector, in a thread of the test.
class RunningCollector {
public:
    RunningCollector()
    {
        CollectorOptions options;
        options.port = 0;
        options.quiet = true;
        m_server = std::make_unique<CollectorServer>(options, m_out);
        m_thread = std::thread([this] { m_server->Run(); });
    }
    ~RunningCollector()
    {
        m_server->Stop();
        m_thread.join();
    }
    std::string Address() const { return "http://127.0.0.1:" + std::to_string(m_server->Port()); }
    std::size_t Records() const { return m_server->Records(); }

private:
    std::ostringstream m_out;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
};

TEST(Probe, TheCollectorTakesOneRecordAndTheLargestBatch)
{
    RunningCollector collector;
    const ProbeRun one = Probe({collector.Address()});
    EXPECT_EQ(one.exitCode, 0) << one.output;
    EXPECT_TRUE(Says(one, "POST " + collector.Address() + "/api/unloadlog (1 record, "))
        << one.output;
    EXPECT_TRUE(Says(one, "answered 200 in ")) << one.output;
    EXPECT_TRUE(Says(one, "the server took the batch")) << one.output;

    const ProbeRun largest = Probe({"--worst-case", collector.Address()});
    EXPECT_EQ(largest.exitCode, 0) << largest.output;
    const std::size_t stated = StatedLargestBatchBytes();
    ASSERT_NE(stated, 0u);
    EXPECT_TRUE(Says(largest, "(301 records, " + WithThousands(stated) + " bytes)"))
        << largest.output;
    EXPECT_TRUE(WaitUntil([&] { return collector.Records() == 302; }));
}

TEST(Probe, SendsWhatAWriterSends)
{
    LoopbackServer server;
    const ProbeRun run = Probe({server.BaseUrl() + "/tenant-a"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(server.Requests().size(), 1u);
    const ReceivedRequest request = server.Requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/tenant-a/api/unloadlog");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("User-Agent"), "TamsuNetLog/" TAMSU_NETLOG_VERSION);
    const auto records = RecordsOf(request.body);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 40);
    EXPECT_EQ(records[0].module, "netlog-probe");
    EXPECT_EQ(records[0].func, "probe");
    EXPECT_EQ(records[0].happentime.size(), 23u);
}

// The headers given go out as SetHTTPServerHeaders sends them; the output
// names each one and shows no value.
TEST(Probe, SendsTheHeadersGivenAndShowsNoValue)
{
    LoopbackServer server;
    const ProbeRun run = Probe(
        {"--header", "Authorization: Bearer s3cr3t", "--header=X-Api-Key:k3y", server.BaseUrl()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer s3cr3t");
    EXPECT_EQ(server.Requests()[0].Header("X-Api-Key"), "k3y");
    EXPECT_TRUE(Says(run, "  with the header Authorization: ***\n")) << run.output;
    EXPECT_TRUE(Says(run, "  with the header X-Api-Key: ***\n")) << run.output;
    EXPECT_FALSE(Says(run, "s3cr3t")) << run.output;
    EXPECT_FALSE(Says(run, "k3y")) << run.output;
}

// What SetHTTPServerHeaders refuses, the probe refuses before any request,
// with the same reason and without the value.
TEST(Probe, RefusesTheHeadersTheLibraryRefusesAndPostsNothing)
{
    struct Case {
        std::string header;
        std::string address;  // after "http://", before the server's host
        std::string says;
    };
    const std::vector<Case> cases{
        {"X-A: s3cr3t\r\nX-B: c", "",
         "--header: header 1 (X-A): its value holds a control byte 0x0d"},
        {"X A: s3cr3t", "", "--header: header 1: its name holds a space at offset 1"},
        {"Host: s3cr3t", "", "--header: header 1 (Host): the library sets it itself"},
        {"X-NetLog-Host: s3cr3t", "", "the X-NetLog- headers are the library's own"},
        {"Authorization: Bearer s3cr3t", "user:pw@",
         "header 1 (Authorization): the address's user:password@ is sent as Authorization"},
        {"Bearer s3cr3t", "", "--header: a header is given as 'Name: value'"},
        {"X-Empty:  ", "", "header 1 (X-Empty): its value is empty"},
    };
    LoopbackServer server;
    for (const auto& test : cases) {
        const std::string url =
            "http://" + test.address + "127.0.0.1:" + std::to_string(server.Port());
        const ProbeRun run = Probe({"--header", test.header, url});
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_TRUE(Says(run, test.says)) << run.output;
        EXPECT_FALSE(Says(run, "s3cr3t")) << run.output;
        EXPECT_FALSE(Says(run, "POST ")) << run.output;
    }
    EXPECT_TRUE(server.Requests().empty());
}

// --- what it says when the batch is not taken -------------------------------

struct Peers {
    int closedPort = ClosedLoopbackPort();
    RawPeer silent{RawPeer::NeverAnswer()};
    RawPeer closing{RawPeer::CloseWithoutAnswer()};
    LoopbackServer target;
    LoopbackServer redirecting{[this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(target.BaseUrl() + "/tenant-b/api/unloadlog", 301);
    }};
    LoopbackServer missing{LoopbackServer::Status(404)};
    ~Peers() { silent.Release(); }
};

struct Failure {
    const char* name;
    std::function<std::string(Peers&)> address;
    std::vector<std::string> says;
    std::string never;  // empty: no text that must not appear
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

std::string Closed(Peers& peers) { return "127.0.0.1:" + std::to_string(peers.closedPort); }

class ProbeFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ProbeFailure, SaysWhyAndExitsWithOne)
{
    const Failure& failure = GetParam();
    Peers peers;
    const ProbeRun run = Probe({failure.address(peers)});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const auto& phrase : failure.says) {
        EXPECT_TRUE(Says(run, phrase)) << "lacks \"" << phrase << "\":\n" << run.output;
    }
    if (!failure.never.empty()) {
        EXPECT_FALSE(Says(run, failure.never)) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProbeFailure,
    ::testing::Values(
        Failure{"Refused",
                [](Peers& peers) { return "http://" + Closed(peers); },
                {"no answer after ", "could not connect to 127.0.0.1 port ", ": connection refused",
                 "nothing takes connections at that host and port"},
                ""},
        Failure{"NoAnswerAfterSendingIsOfUnknownOutcome",
                [](Peers& peers) { return peers.silent.BaseUrl(); },
                {"timed out: ", "the request went out whole and no answer came",
                 "the outcome is unknown, the server may have taken the batch", "dwRecordsUnknown"},
                "lost"},
        Failure{"ClosedAfterTheRequestIsOfUnknownOutcome",
                [](Peers& peers) { return peers.closing.BaseUrl(); },
                {"closed the connection without an answer",
                 "the outcome is unknown, the server may have taken the batch"},
                "lost"},
        Failure{"Redirect",
                [](Peers& peers) { return peers.redirecting.BaseUrl(); },
                {"answered 301 in ", "which writers do not follow",
                 "register the address it points to instead: http://127.0.0.1:"},
                ""},
        Failure{"NotFound",
                [](Peers& peers) { return peers.missing.BaseUrl(); },
                {"answered 404 in ", "is the address's path right?"},
                ""},
        Failure{"Ipv6WithoutBrackets",
                [](Peers&) { return std::string("http://::1:18081"); },
                {"no request is made for \"http://::1:18081\": the address names "
                 "no host before the ':' at offset 7",
                 "an IPv6 address goes in brackets, the port after them: "
                 "http://[::1]:18081"},
                ""},
        Failure{"NameNoHostCanHave",
                [](Peers&) { return std::string("http://-bad-:1"); },
                {"no request is made for \"http://-bad-:1\": the host's label "
                 "starts with '-' at offset 7"},
                ""},
        Failure{"NeitherANameNorAnIpv4Address",
                [](Peers&) { return std::string("http://1.2.3.4.5:1"); },
                {"no request is made for \"http://1.2.3.4.5:1\": the host "
                 "1.2.3.4.5 at offset 7 is neither a name"},
                ""},
        Failure{"PasswordIsNeverShown",
                [](Peers& peers) { return "http://logger:hunter2@" + Closed(peers) + "/x"; },
                {"POST http://logger:***@127.0.0.1:", "could not connect to "},
                "hunter2"}),
    [](const ::testing::TestParamInfo<Failure>& failure) {
        return std::string(failure.param.name);
    });

// The rest of the command line is tests/tool_command_line.sh's table.
TEST(Probe, WithoutOneAddressSaysSoAndExitsWithTwo)
{
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        const ProbeRun run = Probe(args);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_TRUE(Says(run, "address")) << run.output;
        EXPECT_TRUE(Says(run, "Try 'netlog-probe --help'")) << run.output;
    }
}

// An option is never taken for the address, and an empty address gets no
// request, as from a writer: the probe ends before its "POST" line.
TEST(Probe, OptionsAndAnEmptyAddressMakeNoRequest)
{
    const std::vector<std::vector<std::string>> commandLines{
        {"--version"}, {"--bogus"}, {""}, {"--", ""}, {"--worst-case", ""}};
    for (const auto& args : commandLines) {
        const ProbeRun run = Probe(args);
        EXPECT_GE(run.exitCode, 0) << run.output;
        EXPECT_FALSE(Says(run, "POST ")) << run.output;
    }
}

// Every status that is not 2xx is a failure in words: its meaning, and that
// writers lose such a batch.
TEST(Probe, EveryOtherStatusIsNamedAndExitsWithOne)
{
    struct Case {
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {400, "(Bad Request)"},
        {414, "(URI Too Long): use an address with a shorter path"},
        {418, "(HTTP 418, an error it puts down to the request)"},
        {429, "(Too Many Requests)"},
        {500, "(Internal Server Error)"},
        {507, "(HTTP 507, an error of the server itself)"},
    };
    for (const auto& test : cases) {
        LoopbackServer server(LoopbackServer::Status(test.status));
        const ProbeRun run = Probe({server.BaseUrl()});
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_TRUE(Says(run, "answered " + std::to_string(test.status) + " in ")) << run.output;
        EXPECT_TRUE(Says(run, test.says)) << test.status << ":\n" << run.output;
        if (test.status != 414) {
            EXPECT_TRUE(Says(run, "writers count only a 2xx answer as delivered")) << run.output;
        }
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

// --- behind nginx ---------------------------------------------------------------

// The example's site, and a server beside it with nginx's default body
// limit (1 MiB).
class ProbeThroughNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Nginx::Program().empty()) {
            GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)";
        }
        const TestCertificates& certificates = TestCertificates::Made();
        ASSERT_TRUE(certificates.Ok()) << "openssl: " << certificates.Why();
        NginxSite site = ExampleSiteOnLoopback(m_logServer.Port(), certificates.good);
        const std::string defaultLimit = "127.0.0.1:" + std::to_string(m_defaultLimitPort);
        site.extraServers = "    server {\n        listen " + defaultLimit +
                            ";\n        location / { proxy_pass http://netlog_log_server; }\n"
                            "    }\n";
        site.extraAddresses.push_back(defaultLimit);
        // Mutual TLS: a client certificate from the test CA is required.
        const std::string mutual = "127.0.0.1:" + std::to_string(m_mutualPort);
        site.extraServers += "    server {\n        listen " + mutual +
                             " ssl;\n        ssl_certificate " + certificates.good.certificate +
                             ";\n        ssl_certificate_key " + certificates.good.key +
                             ";\n        ssl_client_certificate " + certificates.caCertificate +
                             ";\n        ssl_verify_client on;\n"
                             "        location / { proxy_pass http://netlog_log_server; }\n"
                             "    }\n";
        site.extraAddresses.push_back(mutual);
        m_site = site;
        m_nginx = std::make_unique<Nginx>(site);
        std::string why;
        ASSERT_TRUE(m_nginx->Start(why)) << why;
    }

    LoopbackServer m_logServer;
    int m_defaultLimitPort = ClosedLoopbackPort();
    int m_mutualPort = ClosedLoopbackPort();
    NginxSite m_site;
    std::unique_ptr<Nginx> m_nginx;
};

TEST_F(ProbeThroughNginx, TheDefaultBodyLimitGets413AndTheDirectiveToRaiseIt)
{
    const ProbeRun run =
        Probe({"--worst-case", "http://127.0.0.1:" + std::to_string(m_defaultLimitPort)});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(Says(run, "answered 413 in ")) << run.output;
    EXPECT_TRUE(Says(run, "a batch can be up to " + WithThousands(StatedLargestBatchBytes())))
        << run.output;
    EXPECT_TRUE(Says(run, "client_max_body_size 22m;")) << run.output;
    EXPECT_TRUE(m_logServer.Requests().empty());
}

TEST_F(ProbeThroughNginx, TheShippedExampleTakesTheLargestBatch)
{
    const ProbeRun run =
        Probe({"--worst-case", "http://127.0.0.1:" + std::to_string(m_site.httpPort)});
    EXPECT_EQ(run.exitCode, 0) << run.output << m_nginx->ErrorLog();
    ASSERT_EQ(m_logServer.Requests().size(), 1u);
    EXPECT_EQ(m_logServer.Requests()[0].body.size(), StatedLargestBatchBytes());
}

// This process's trust store is the system's, which lacks the test CA: the
// advice is the server's own CA, in the probe and in the host, not a change
// of the system store.
TEST_F(ProbeThroughNginx, AnUntrustedCertificateIsTheReason)
{
    const ProbeRun run = Probe({"https://localhost:" + std::to_string(m_site.httpsPort)});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(Says(run, "TLS verification failed: ")) << run.output;
    EXPECT_TRUE(Says(run, "is not signed by a CA of the system's trust store")) << run.output;
    EXPECT_TRUE(Says(run, "--cacert FILE")) << run.output;
    EXPECT_TRUE(Says(run, "SetHTTPServerTLS")) << run.output;
    EXPECT_FALSE(Says(run, "update-ca-certificates")) << run.output;
    EXPECT_TRUE(m_logServer.Requests().empty());
}

// The server's own CA, as SetHTTPServerTLS takes it, by file or directory.
TEST_F(ProbeThroughNginx, APrivateCaGivenByFileOrDirectoryIsTrusted)
{
    const TestCertificates& certificates = TestCertificates::Made();
    const std::string address = "https://localhost:" + std::to_string(m_site.httpsPort);
    const ProbeRun byFile = Probe({"--cacert", certificates.caCertificate, address});
    EXPECT_EQ(byFile.exitCode, 0) << byFile.output;
    EXPECT_TRUE(Says(byFile, "  trusting the CA file " + certificates.caCertificate +
                                 " instead of the system store\n"))
        << byFile.output;
    const ProbeRun byDirectory = Probe({"--capath=" + certificates.trustStore, address});
    EXPECT_EQ(byDirectory.exitCode, 0) << byDirectory.output;
    EXPECT_EQ(m_logServer.Requests().size(), 2u);
}

// A CA given that did not issue the server's certificate: the advice is
// about that CA, not the system store.
TEST_F(ProbeThroughNginx, AGivenCaThatDidNotIssueTheCertificateIsTheReason)
{
    const TestCertificates& certificates = TestCertificates::Made();
    const ProbeRun run = Probe({"--cacert", certificates.client.certificate,
                                "https://localhost:" + std::to_string(m_site.httpsPort)});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(Says(run, "TLS verification failed: ")) << run.output;
    EXPECT_TRUE(Says(run, "not trusted by the CA given with --cacert or --capath")) << run.output;
    EXPECT_FALSE(Says(run, "system store (/etc/ssl/certs)")) << run.output;
    EXPECT_TRUE(m_logServer.Requests().empty());
}

// Mutual TLS: refused without a client certificate, taken with the one
// given, as SetHTTPServerTLS gives it.
TEST_F(ProbeThroughNginx, AServerRequiringAClientCertificateTakesTheOneGiven)
{
    const TestCertificates& certificates = TestCertificates::Made();
    const std::string address = "https://localhost:" + std::to_string(m_mutualPort);
    const ProbeRun without = Probe({"--cacert", certificates.caCertificate, address});
    EXPECT_EQ(without.exitCode, 1) << without.output;
    EXPECT_TRUE(Says(without, "answered 400 in ")) << without.output;
    EXPECT_TRUE(Says(without,
                     "the server requires a client certificate, and none was shown: "
                     "give it with --cert FILE and --key FILE"))
        << without.output;
    const ProbeRun with =
        Probe({"--cacert", certificates.caCertificate, "--cert", certificates.client.certificate,
               "--key", certificates.client.key, address});
    EXPECT_EQ(with.exitCode, 0) << with.output << m_nginx->ErrorLog();
    EXPECT_TRUE(Says(with, "  showing the client certificate " + certificates.client.certificate +
                               " with the key " + certificates.client.key + "\n"))
        << with.output;
    EXPECT_EQ(m_logServer.Requests().size(), 1u);
}

// An encrypted client key, opened with the first line of the pass phrase
// file, which is never shown; a wrong phrase is refused before any post.
TEST_F(ProbeThroughNginx, AnEncryptedKeyOpensWithThePassPhraseFile)
{
    const TestCertificates& certificates = TestCertificates::Made();
    TempDirectory directory("tamsu_probe_key");
    const std::string key = directory.File("client-encrypted.key");
    const std::string made = directory.File("openssl.txt");
    ASSERT_EQ(ExitCodeOf(RunProgram({"openssl", "pkey", "-in", certificates.client.key, "-out", key,
                                     "-aes-256-cbc", "-passout", "pass:pr0bephrase"},
                                    made, 30s)),
              0)
        << ReadFile(made);
    // A client that opens the key only at the handshake would let OpenSSL
    // ask for the phrase on the terminal: only one that reads the files
    // beforehand, and so refuses an encrypted key without its phrase, is run.
    tag_http_Request files;
    files.strClientCertFile = certificates.client.certificate;
    files.strClientKeyFile = key;
    if (Tamsu_HttpClient::TLSFilesProblem(files).empty()) {
        GTEST_SKIP() << "this HTTP client does not read a client key before the handshake, so "
                        "it cannot open an encrypted one with the pass phrase given";
    }
    const std::string right = directory.File("right.txt");
    const std::string wrong = directory.File("wrong.txt");
    std::ofstream(right) << "pr0bephrase\nsecond line\n";
    std::ofstream(wrong) << "n0tthephrase\n";
    const std::string address = "https://localhost:" + std::to_string(m_mutualPort);
    const std::vector<std::string> common{"--cacert", certificates.caCertificate,
                                          "--cert",   certificates.client.certificate,
                                          "--key",    key};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--key-passphrase-file", right, address});
    const ProbeRun opened = Probe(args);
    EXPECT_EQ(opened.exitCode, 0) << opened.output << m_nginx->ErrorLog();
    EXPECT_TRUE(Says(opened, ", opened with the pass phrase given\n")) << opened.output;
    EXPECT_FALSE(Says(opened, "pr0bephrase")) << opened.output;
    args = common;
    args.insert(args.end(), {"--key-passphrase-file", wrong, address});
    const ProbeRun refused = Probe(args);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_TRUE(Says(refused, key)) << refused.output;
    EXPECT_FALSE(Says(refused, "n0tthephrase")) << refused.output;
    EXPECT_EQ(m_logServer.Requests().size(), 1u);
}

// --- how addresses are shown ------------------------------------------------------

TEST(ProbeAddress, HidesThePasswordAndBracketsABareIpv6Address)
{
    struct Case {
        std::string address;
        std::string shown;
        std::string hint;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765", ""},
        {"https://u:pw@logs.example/t", "https://u:***@logs.example/t", ""},
        {"u:pw@logs.example:80", "u:***@logs.example:80", ""},
        {"https://u@logs.example", "https://u@logs.example", ""},
        {"https://u:p@ss@logs.example/x@y", "https://u:***@logs.example/x@y", ""},
        {"http://[::1]:8080/a", "http://[::1]:8080/a", ""},
        {"http://::1:18081", "http://::1:18081", "http://[::1]:18081"},
        {"http://u:pw@fe80::1:80/p", "http://u:***@fe80::1:80/p", "http://u:***@[fe80::1]:80/p"},
        {"http://2001:db8::abcd", "http://2001:db8::abcd", "http://[2001:db8::abcd]"},
        {"::1", "::1", "[::1]"},
        {"http://::", "http://::", "http://[::]"},
        {"http://fe80::1%eth0:80", "http://fe80::1%eth0:80", "http://[fe80::1%eth0]:80"},
        {"http://a:b:c/x", "http://a:b:c/x", ""},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ProbeAddress::WithoutPassword(test.address), test.shown) << test.address;
        EXPECT_EQ(ProbeAddress(test.address).BracketHint(), test.hint) << test.address;
    }
    EXPECT_EQ(ProbeAddress("http://u:s3cret@h").Scrubbed("no s3cret here"), "no *** here");
}

}  // namespace
