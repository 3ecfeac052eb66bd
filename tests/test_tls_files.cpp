// SPDX-License-Identifier: MIT
// A server's TLS settings as the host sets them: the whole set checked when
// it is set, in the library's words naming the file; an encrypted key taken
// only with its pass phrase, never prompted for on the host's terminal; and
// every accepted setting verified afresh on a new connection.
#include "Tamsu_NetLog.h"

#include "support/ChildProcess.h"
#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/OwnHttpClient.h"
#include "support/ServerStatus.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Replaces the whole file, so a later test can put other certificates under a name the logger
// already knows. The stream is a temporary, closed at the end of the statement, so the text is in
// the file before the next call reads it.
void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One row of the table: the settings to try, and in said both the expected verdict and the
// expected text.
struct FilesCase {
    const char* name;
    tag_NetLogServerTLS tls;
    std::string said;  // the status's error after a refusal; "" when the set is taken
};

// Takes the five strings by position: CA file, CA directory, client certificate, client key, pass
// phrase. An empty string leaves that setting out; the phrase defaults to empty because only the
// rows about encryption pass one.
tag_NetLogServerTLS Files(const std::string& caFile, const std::string& caPath,
                          const std::string& certificate, const std::string& key,
                          const std::string& phrase = "")
{
    tag_NetLogServerTLS tls;
    tls.strCAFile = caFile;
    tls.strCAPath = caPath;
    tls.strClientCertFile = certificate;
    tls.strClientKeyFile = key;
    tls.strClientKeyPassphrase = phrase;
    return tls;
}

// Runs every row against one logger and one address, so settings follow one another as they would
// in a host that keeps changing them. No record is written here: the verdict is the return value
// of SetHTTPServerTLS, and the reason is read back from the address's status.
TEST(TlsFiles, TheWholeSetIsCheckedWhenItIsSetAndARefusalNamesTheFile)
{
    const TestCertificates& c = TestCertificates::Made();
    ASSERT_TRUE(c.Ok()) << "openssl: " << c.Why();
    TempDirectory d("tamsu_tls_set");
    const std::string notPem = d.File("notes.txt");
    Write(notPem, "not a certificate\n");
    const std::string broken = d.File("broken.pem");
    // The BEGIN and END lines are in order but the body is not base64 ('!' is outside its
    // alphabet). The file therefore holds a certificate that fails to parse, unlike notes.txt,
    // which holds none.
    Write(broken, "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n");
    const std::string big = d.File("big.pem");
    Write(big, "");
    // Extends the empty file to 17 MiB, just past the 16 MiB that the expected message names,
    // without writing that much data.
    ASSERT_EQ(::truncate(big.c_str(), 17 * 1024 * 1024), 0);
    const std::string fifo = d.File("fifo");
    // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = d.File("empty");
    // Serves two rows: as a directory given where a CA file belongs, and as a CA directory with
    // nothing in it.
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    const std::string missing = d.File("missing.pem");
    const std::string both = d.File("client-with-key.pem");
    // Certificate first, key after it, in one PEM file. A row that names this file and no key file
    // expects the key to be found here; the row with the bare certificate and no key file expects
    // the refusal to name the certificate file.
    Write(both, ReadFile(c.client.certificate) + ReadFile(c.client.key));
    const std::string ca = c.caCertificate;
    const std::string cert = c.client.certificate;
    const std::string key = c.client.key;
    const std::string pkcs8 = c.encryptedClientKey;
    const std::string traditional = c.encryptedTraditionalClientKey;
    const std::string phrase = TestCertificates::kKeyPassphrase;
    const FilesCase cases[] = {
        {"none: the system's store", Files("", "", "", ""), ""},
        {"a CA file and a CA directory", Files(ca, c.trustStore, "", ""), ""},
        {"a client certificate and key", Files(ca, "", cert, key), ""},
        {"the key in the certificate file", Files(ca, "", both, ""), ""},
        {"an encrypted key with its phrase", Files(ca, "", cert, pkcs8, phrase), ""},
        {"an older encrypted key with its phrase", Files(ca, "", cert, traditional, phrase), ""},
        {"a phrase for a key that needs none", Files(ca, "", cert, key, phrase), ""},
        {"a missing CA file", Files(missing, "", "", ""),
         "the CA file " + missing + " cannot be read: No such file or directory"},
        {"a directory as CA file", Files(empty, "", "", ""),
         "the CA file " + empty + " is not a file"},
        {"a FIFO as CA file", Files(fifo, "", "", ""), "the CA file " + fifo + " is not a file"},
        {"a device as CA file", Files("/dev/null", "", "", ""),
         "the CA file /dev/null is not a file"},
        {"a CA file too large", Files(big, "", "", ""),
         "the CA file " + big + " is larger than 16 MiB"},
        {"a CA file of text", Files(notPem, "", "", ""),
         "the CA file " + notPem + " holds no certificate"},
        {"a key as CA file", Files(key, "", "", ""),
         "the CA file " + key + " holds no certificate"},
        {"a CA file with a broken certificate", Files(broken, "", "", ""),
         "the CA file " + broken + " holds a certificate that cannot be parsed"},
        {"a missing CA directory", Files("", missing, "", ""),
         "the CA directory " + missing + " cannot be read: No such file or directory"},
        {"a file as CA directory", Files("", ca, "", ""),
         "the CA directory " + ca + " cannot be read: Not a directory"},
        {"a CA directory without hashed names", Files("", empty, "", ""),
         "the CA directory " + empty +
             " holds no certificate file named by its hash (as openssl rehash names them)"},
        {"a key without a certificate", Files(ca, "", "", key),
         "a client key file needs a client certificate file"},
        {"a certificate file holding a key only", Files(ca, "", key, key),
         "the client certificate file " + key + " holds no certificate"},
        {"a key file holding a certificate only", Files(ca, "", cert, cert),
         "the client key file " + cert + " holds no private key"},
        {"a certificate file without its key", Files(ca, "", cert, ""),
         "the client certificate file " + cert + " holds no private key"},
        {"another certificate's key", Files(ca, "", cert, c.good.key),
         "the client key file " + c.good.key + " does not match the certificate file " + cert},
        {"an encrypted key without a phrase", Files(ca, "", cert, pkcs8),
         "the client key file " + pkcs8 + " is encrypted and no pass phrase is set"},
        {"an older encrypted key without a phrase", Files(ca, "", cert, traditional),
         "the client key file " + traditional + " is encrypted and no pass phrase is set"},
        {"a wrong phrase", Files(ca, "", cert, pkcs8, phrase + "!"),
         "the client key file " + pkcs8 + " cannot be decrypted with the pass phrase set"},
        {"a wrong phrase for the older key", Files(ca, "", cert, traditional, "wrong"),
         "the client key file " + traditional + " cannot be decrypted with the pass phrase set"},
    };
    const std::string address = "https://127.0.0.1:9/tls";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    // The status is read right after each setting. Neighbouring refusals expect different texts,
    // so a message left over from the row before would not pass.
    for (const FilesCase& row : cases) {
        SCOPED_TRACE(row.name);
        const bool taken = log.SetHTTPServerTLS(address, row.tls);
        const std::string said = StatusOf(log, address).strLastError;
        if (row.said.empty()) {
            EXPECT_TRUE(taken) << said;
            continue;
        }
        EXPECT_FALSE(taken);
        EXPECT_EQ(said, row.said);
        // Checked for every refusal, whichever file it is about. The row with phrase + "!"
        // contains the right phrase, so a message quoting that wrong phrase would be caught here
        // too.
        EXPECT_EQ(said.find(phrase), std::string::npos) << said;
    }
}

// A host program with a pseudo-terminal as its controlling terminal and
// standard input, a line typed into it before it starts.
class ProgramOnTerminal {
public:
    // Any step that fails returns early and leaves m_pid at -1, which Started() reports as false.
    // The program's output goes to a file, so that what appears on the terminal can be told apart
    // from it.
    ProgramOnTerminal(const std::vector<std::string>& args, const std::string& typed,
                      const std::string& output)
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal;
        // O_CLOEXEC keeps the master side out of the program that is executed.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        // The terminal side can be opened only after grantpt and unlockpt, so the order of this
        // chain matters.
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0) {
            return;
        }
        // Opened before the fork, so the typed text already waits in the terminal's input when the
        // program starts. The text needs its closing newline: a terminal in its default line mode
        // hands out whole lines.
        const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 ||
            ::write(m_master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
            return;
        }
        // execv wants writable char pointers, so argv points into these copies, which must stay
        // unchanged until the exec. Both vectors are filled before the fork because allocating
        // memory in the child is not safe there.
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        for (std::string& arg : copies) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        const char* path = output.c_str();
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only calls that are safe between fork and exec.
            const int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // setsid comes first: only a session leader without a controlling terminal can take
            // one with TIOCSCTTY. The copies made by dup2 do not inherit close-on-exec, so
            // descriptors 0, 1 and 2 survive the exec while the original terminal descriptor
            // closes. Exit code 126 tells a failed set-up from 127, a failed exec.
            if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
                ::dup2(terminal, STDIN_FILENO) < 0 || out < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
                ::dup2(out, STDERR_FILENO) < 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(terminal);
    }
    // Kills and reaps the program only if WaitForExit was never called. After a wait the number
    // may already belong to another process, so it is left alone.
    ~ProgramOnTerminal()
    {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    // A copy would close the same descriptor and kill the same process a second time.
    ProgramOnTerminal(const ProgramOnTerminal&) = delete;
    ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

    bool Started() const { return m_pid > 0; }
    bool WaitForExit(std::chrono::milliseconds deadline)
    {
        m_waited = true;
        // The leading :: picks the free function from the support headers; without it this member
        // would hide that one.
        return ::WaitForExit(m_pid, m_status, deadline);
    }
    // Has a meaning only after WaitForExit has returned true; before that m_status is still its
    // initial 0.
    int ExitCode() const { return ExitCodeOf(m_status); }

    // What the program wrote to its terminal (and the terminal's echo of
    // what was typed).
    std::string Shown() const
    {
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        std::string shown;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            // The descriptor was made non-blocking above, so read returns -1 once nothing is
            // queued, and also when the other side of the terminal is closed. Either way the text
            // is complete. Reading consumes it: a second call would return only what came later.
            if (got <= 0) {
                return shown;
            }
            shown.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int m_master = -1;
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_waited = false;
};

// Puts an nginx in front of a log server for each test, with an additional server that asks for a
// client certificate. A skip or a failed assertion in SetUp keeps the test body from running. The
// site description is finished before Nginx is made from it.
class TlsThroughNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Nginx::Program().empty()) {
            GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)";
        }
        const TestCertificates& c = TestCertificates::Made();
        ASSERT_TRUE(c.Ok()) << "openssl: " << c.Why();
        m_site = ExampleSiteOnLoopback(m_logServer.Port(), c.good);
        bool ipv6 = false;
        m_mutualPort = ClosedLoopbackPortOnBoth(ipv6);
        const std::string listen = "127.0.0.1:" + std::to_string(m_mutualPort);
        m_site.extraServers += ServerRequiringClientCertificates(listen, c.good, c.caCertificate);
        m_site.extraAddresses.push_back(listen);
        m_nginx = std::make_unique<Nginx>(m_site);
        std::string why;
        ASSERT_TRUE(m_nginx->Start(why)) << why;
    }

    LoopbackServer m_logServer;
    NginxSite m_site;
    int m_mutualPort = 0;
    // A pointer because it can be made only once m_site is filled in. Declared last, it is
    // destroyed first, so nginx goes before the log server behind it.
    std::unique_ptr<Nginx> m_nginx;
};

// Refused without its phrase and with a wrong one, used with the right one
// by a server that requires a client certificate; meanwhile nothing is
// prompted on the host's terminal, nothing read from its standard input,
// no signal's disposition changed, and the phrase is shown nowhere
// (support/tls_terminal_host.cpp).
TEST_F(TlsThroughNginx, AnEncryptedKeyIsNeverAskedForOnTheHostsTerminal)
{
    if (kHttpClientOverLibcurl) {
        GTEST_SKIP() << kWaitsForOwnClient;
    }
    const TestCertificates& c = TestCertificates::Made();
    const std::string key = c.encryptedClientKey;
    const std::string address = "https://localhost:" + std::to_string(m_mutualPort) + "/terminal";
    TempDirectory directory("tamsu_terminal");
    const std::string output = directory.File("output");
    // The pass phrase travels as an argument, so the host program holds it throughout; the checks
    // below look for it in the output. The typed line is the bait: a prompt reading the terminal
    // would swallow it.
    ProgramOnTerminal host({TAMSU_TLS_TERMINAL_HOST, address, c.caCertificate, c.client.certificate,
                            key, TestCertificates::kKeyPassphrase},
                           "typed on the terminal\n", output);
    ASSERT_TRUE(host.Started());
    // The terminal holds a single line, so a repeated prompt would wait for input that never
    // comes; the deadline turns that into a failure.
    ASSERT_TRUE(host.WaitForExit(60s)) << "the host hangs:\n" << ReadFile(output);
    const std::string said = ReadFile(output);
    ASSERT_EQ(host.ExitCode(), 0) << said;
    EXPECT_EQ(ValueOf(said, "without"),
              "1the client key file " + key + " is encrypted and no pass phrase is set");
    EXPECT_EQ(ValueOf(said, "wrong"),
              "1the client key file " + key + " cannot be decrypted with the pass phrase set");
    EXPECT_EQ(ValueOf(said, "right"), "1");
    // On failure nginx's error log is printed, since the server's side of a refused handshake
    // would be there.
    EXPECT_EQ(ValueOf(said, "flushed"), "1") << m_nginx->ErrorLog();
    EXPECT_EQ(ValueOf(said, "signals_changed"), "0");
    EXPECT_EQ(ValueOf(said, "stdin_left"), "typed on the terminal");
    const std::string shown = host.Shown();
    // Looks for the word "phrase", which a prompt would be expected to show, not for the secret
    // itself. The echo of the typed line does not contain that word, so it cannot trip the check.
    EXPECT_EQ(shown.find("phrase"), std::string::npos) << shown;
    EXPECT_EQ(said.find(TestCertificates::kKeyPassphrase), std::string::npos) << said;
    EXPECT_EQ(Contents(m_logServer), std::vector<std::string>{"with an encrypted key"});
}

// Every accepted setting, the same file names included, makes the next
// post go on a new connection, verified against what the files hold now:
// a CA file rewritten to name another CA fails the next post.
TEST_F(TlsThroughNginx, EveryAcceptedSettingIsVerifiedAfreshOnANewConnection)
{
    if (kHttpClientOverLibcurl) {
        GTEST_SKIP() << kWaitsForOwnClient;
    }
    const TestCertificates& c = TestCertificates::Made();
    TempDirectory directory("tamsu_tls_change");
    const std::string ca = directory.File("ca.pem");
    // A copy, because this test rewrites the file under its name; the certificates from Made()
    // must stay as they are.
    Write(ca, ReadFile(c.caCertificate));
    const std::string address = "https://localhost:" + std::to_string(m_site.httpsPort) + "/drop";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    tag_NetLogServerTLS tls;
    tls.strCAFile = ca;
    ASSERT_TRUE(log.SetHTTPServerTLS(address, tls));
    // Each record is flushed before the next is written, so the two go out as separate posts, and
    // the second can show whether the connection was kept.
    for (const char* text : {"one", "two"}) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", text);
        ASSERT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;
    }
    // Nothing has changed, neither the settings nor the file; the setting alone must still move
    // "three" to a new connection.
    ASSERT_TRUE(log.SetHTTPServerTLS(address, tls));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "three");
    ASSERT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;

    Write(ca, ReadFile(c.untrustedCaCertificate));
    // Accepted, because the file holds a sound certificate; that it is the wrong CA for this
    // server shows only when the next post verifies the server.
    ASSERT_TRUE(log.SetHTTPServerTLS(address, tls));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "four");
    EXPECT_FALSE(log.Flush(10000));
    const std::string said = StatusOf(log, address).strLastError;
    EXPECT_NE(said.find("the certificate of localhost is not signed by the CA file " + ca),
              std::string::npos)
        << said;

    Write(ca, ReadFile(c.caCertificate));
    ASSERT_TRUE(log.SetHTTPServerTLS(address, tls));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "five");
    EXPECT_TRUE(log.Flush(10000)) << StatusOf(log, address).strLastError;
    // "four" is missing although "five" got through after it: the refused record is not delivered
    // late.
    EXPECT_EQ(Contents(m_logServer), (std::vector<std::string>{"one", "two", "three", "five"}));

    // nginx logs a request after its answer has gone out: the last line may
    // come a moment after the flush that the answer ended.
    const auto postsLogged = [this] {
        std::vector<NginxAccess> posts;
        for (const NginxAccess& line : m_nginx->AccessLog()) {
            // The address ends in /drop and the logger appends /api/unloadlog to it, so other
            // requests in the log are not counted.
            if (line.uri == "/drop/api/unloadlog") {
                posts.push_back(line);
            }
        }
        return posts;
    };
    std::vector<NginxAccess> posts = postsLogged();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for at least four lines, ten seconds at most. The assertion after the loop guards the
    // indexing below and also fails if there are more than four.
    while (posts.size() < 4u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        posts = postsLogged();
    }
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[1].connection, posts[0].connection);  // kept between posts
    // request counts within one connection: "one" is its first and "two" its second.
    EXPECT_EQ(posts[1].request, 2);
    // Index 2 is "three" and index 3 is "five"; each follows a new setting, so each is the first
    // request of a connection other than its predecessor's. "four" has no line here, since its
    // connection failed verification before any request was sent.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_NE(posts[i].connection, posts[i - 1].connection) << "post " << i;
        EXPECT_EQ(posts[i].request, 1) << "post " << i;
    }
}

}  // namespace
