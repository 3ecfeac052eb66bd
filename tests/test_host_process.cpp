// SPDX-License-Identifier: MIT
// The shipped library inside real host processes: hosts that fork, hosts
// that take their signals in a thread of their own or exit from code that
// runs on a writer thread, and hosts that pass texts of any length. Real
// loopback servers throughout.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/Nginx.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// --- forked children -----------------------------------------------------------

// Set in a forked child. LeakSanitizer would count what the parent's threads
// held (their batches and transfers, which a child can never free) as lost.
bool g_forkedChild = false;

// A child process with a pipe from the parent: the child runs until the
// parent says "go" (or 30 s pass), then finishes and exits normally.
class Child {
public:
    template <typename Body, typename Finish>
    static std::unique_ptr<Child> Fork(Body body, Finish finish)
    {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) {
            return nullptr;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            g_forkedChild = true;
            ::close(go[1]);
            body();
            pollfd watch{go[0], POLLIN, 0};
            ::poll(&watch, 1, 30000);
            finish();
            std::exit(0);
        }
        ::close(go[0]);
        if (pid < 0) {
            ::close(go[1]);
            return nullptr;
        }
        return std::unique_ptr<Child>(new Child(pid, go[1]));
    }

    ~Child()
    {
        if (m_go >= 0) {
            ::close(m_go);
        }
        if (!m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    void Go()
    {
        ::close(m_go);
        m_go = -1;
    }

    // Whether it exited by itself with status 0 within the deadline; a child
    // that hangs is killed.
    bool ExitedCleanly(std::chrono::seconds deadline = 30s)
    {
        int status = 0;
        m_reaped = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, deadline);
        return m_reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    Child(pid_t pid, int go) : m_pid(pid), m_go(go) {}
    pid_t m_pid;
    int m_go;
    bool m_reaped = false;
};

// How many times each content arrived.
template <typename Server>
std::map<std::string, int> Counts(Server& server)
{
    std::map<std::string, int> counts;
    for (const auto& content : Contents(server)) {
        ++counts[content];
    }
    return counts;
}

template <typename Server>
std::vector<std::string> Missing(Server& server, const std::vector<std::string>& wanted)
{
    const auto counts = Counts(server);
    std::vector<std::string> missing;
    for (const auto& content : wanted) {
        if (counts.count(content) == 0) {
            missing.push_back(content);
        }
    }
    return missing;
}

template <typename Server>
bool ReceivedAll(Server& server, const std::vector<std::string>& wanted)
{
    return Missing(server, wanted).empty();
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const auto& text : texts) {
        joined += (joined.empty() ? "" : " ") + text;
    }
    return joined;
}

std::vector<std::string> Numbered(const std::string& prefix, int count)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(prefix + std::to_string(i));
    }
    return texts;
}

// Skips a test whose children start threads where a sanitizer cannot
// follow that.
#define TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS()                                        \
    do {                                                                                        \
        if (kThreadSanitizer) {                                                                 \
            GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a threaded process whose " \
                            "child starts threads (its die_after_fork)";                        \
        }                                                                                       \
    } while (false)

// Threads log while the main thread forks; each child logs, and the first
// also forks a grandchild that logs. Every record reaches the server once,
// and every process ends by itself.
TEST(Fork, ChildrenOfALoggingHostLogAndEndWhileTheParentLosesNothing)
{
    TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS();
    if (kAddressSanitizer) {
        GTEST_SKIP() << kAsanForkReason;
    }
    LoopbackServer server;
    auto log = std::make_unique<Tamsu_NetLog>();
    log->AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);

    // 800 records/s in all: far below what one server takes (301 per 100 ms),
    // so that no record is dropped for the bound.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log->WriteLog(ZLOG_LEVEL_ERROR, "parent", "writer", "p%d-%d", t, i);
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    std::vector<std::string> childRecords{"grandchild"};
    std::vector<std::unique_ptr<Child>> children;
    std::unique_ptr<Child> grandchild;  // the first child's own
    for (int k = 0; k < 8; ++k) {
        const auto records = Numbered("c" + std::to_string(k) + "-", 3);
        childRecords.insert(childRecords.end(), records.begin(), records.end());
        const bool forksAgain = k == 0;
        children.push_back(Child::Fork(
            [&log, &grandchild, records, forksAgain] {
                for (const auto& record : records) {
                    log->WriteLog(ZLOG_LEVEL_ERROR, "child", "main", "%s", record.c_str());
                }
                if (forksAgain) {
                    grandchild = Child::Fork(
                        [&log] {
                            log->WriteLog(ZLOG_LEVEL_ERROR, "grandchild", "main", "grandchild");
                        },
                        [&log] { log.reset(); });
                }
            },
            [&log, &grandchild] {
                if (grandchild) {
                    grandchild->Go();
                    if (!grandchild->ExitedCleanly()) {
                        std::_Exit(3);
                    }
                }
                log.reset();
            }));
        ASSERT_NE(children.back(), nullptr);
        std::this_thread::sleep_for(20ms);
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, childRecords); }, 30s))
        << "missing: " << Joined(Missing(server, childRecords));
    for (auto& child : children) {
        child->Go();
    }
    for (auto& child : children) {
        EXPECT_TRUE(child->ExitedCleanly()) << "a child did not end by itself with status 0";
    }

    std::vector<std::string> everything = childRecords;
    for (int t = 0; t < kThreads; ++t) {
        const auto own = Numbered("p" + std::to_string(t) + "-", kPerThread);
        everything.insert(everything.end(), own.begin(), own.end());
    }
    ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, everything); }, 30s))
        << "missing: " << Joined(Missing(server, everything));
    const auto counts = Counts(server);
    for (const auto& content : everything) {
        EXPECT_EQ(counts.at(content), 1) << content;
    }
    EXPECT_EQ(counts.size(), everything.size());
    // Each thread's records in the order written.
    for (int t = 0; t < kThreads; ++t) {
        const std::string prefix = "p" + std::to_string(t) + "-";
        std::vector<std::string> seen;
        for (const auto& content : Contents(server)) {
            if (content.rfind(prefix, 0) == 0) {
                seen.push_back(content);
            }
        }
        EXPECT_EQ(seen, Numbered(prefix, kPerThread));
    }
}

// A fork that comes while a removal holds the registry waits for it; the
// child has the registry as the removal left it.
TEST(Fork, ARemovalInProgressDelaysTheForkAndTheChildLogsToWhatIsLeft)
{
    TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS();
    RawPeer hung(RawPeer::NeverAnswer());
    LoopbackServer good;
    auto log = std::make_unique<Tamsu_NetLog>();
    log->AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log->AddHTTPServerAddress(good.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "before");
    ASSERT_TRUE(WaitUntil([&] { return hung.Held() == 1; }));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        log->RemoveHTTPServerAddress(hung.BaseUrl());  // holds the registry for about 3 s
        removed = true;
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(removed.load());
    auto child = Child::Fork(
        [&log] {
            for (const char* record : {"child 1", "child 2"}) {
                log->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", record);
            }
        },
        [&log] { log.reset(); });
    ASSERT_NE(child, nullptr);
    remover.join();
    log->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "parent after");
    ASSERT_TRUE(WaitUntil([&] {
        return ReceivedAll(good, {"child 1", "child 2", "parent after"});
    }));
    child->Go();
    EXPECT_TRUE(child->ExitedCleanly());
    const auto counts = Counts(good);
    EXPECT_EQ(counts, (std::map<std::string, int>{
                          {"before", 1}, {"child 1", 1}, {"child 2", 1}, {"parent after", 1}}));
    EXPECT_EQ(hung.Connections(), 1u);  // the child never had the removed server
    EXPECT_EQ(Contents(hung), std::vector<std::string>{"before"});
}

// A child that only exits: the process-wide logger's teardown at exit ends
// by itself, and what the parent had queued stays the parent's to send. The
// child starts no thread.
TEST(Fork, AChildThatOnlyExitsEndsAndSendsNothingOfTheParents)
{
    if (kThreadSanitizer) {
        GTEST_SKIP() << kTsanForkReason;
    }
    RawPeer hung(RawPeer::NeverAnswer());
    LoopbackServer good;
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(good.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(WaitUntil([&] { return hung.Held() == 1; }));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued at the fork");
    auto child = Child::Fork([] {}, [] {});
    ASSERT_NE(child, nullptr);
    child->Go();
    EXPECT_TRUE(child->ExitedCleanly());
    hung.Release();  // the post in flight fails; the next one follows at once
    ASSERT_TRUE(hung.WaitForRequests(2));
    log.RemoveHTTPServerAddress(hung.BaseUrl());
    ASSERT_TRUE(WaitForContents(good, 2));
    log.RemoveHTTPServerAddress(good.BaseUrl());
    EXPECT_EQ(Counts(good),
              (std::map<std::string, int>{{"in flight", 1}, {"queued at the fork", 1}}));
    // The parent's queued record went on the parent's next post, from the
    // parent alone.
    EXPECT_EQ(Counts(hung),
              (std::map<std::string, int>{{"in flight", 1}, {"queued at the fork", 1}}));
    EXPECT_EQ(hung.Connections(), 2u);
}

// Each server of a forked child is a stream of its own, numbered from 1;
// the parent's stream goes on where it was.
TEST(Fork, AChildsServersAreNewStreamsAndTheParentsGoOn)
{
    TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS();
    LoopbackServer server;
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "parent 1");
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "parent 2");
    ASSERT_TRUE(log.Flush(10000));
    auto child = Child::Fork([] {},
                             [&log, &server] {
                                 tag_NetLogServerStatus status;
                                 const bool fresh =
                                     log.GetHTTPServerStatus(server.BaseUrl(), status) &&
                                     status.dwAccepted == 0 && status.dwBatchesPosted == 0;
                                 log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "child");
                                 if (!fresh || !log.Flush(10000)) {
                                     std::_Exit(4);
                                 }
                             });
    ASSERT_NE(child, nullptr);
    child->Go();
    EXPECT_TRUE(child->ExitedCleanly());
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "parent 3");
    ASSERT_TRUE(log.Flush(10000));
    log.RemoveHTTPServerAddress(server.BaseUrl());
    std::map<std::string, std::vector<std::string>> sequences;  // by content
    for (const auto& request : server.Requests()) {
        for (const auto& record : RecordsOf(request.body)) {
            sequences[record.content].push_back(request.Header("X-NetLog-Stream") + " " +
                                                request.Header("X-NetLog-Sequence"));
        }
    }
    ASSERT_EQ(sequences.size(), 4u);
    const std::string parent = sequences["parent 1"].at(0).substr(0, 32);
    // The writer may wake between the first two records: one batch or two.
    const auto one = [&](const char* range) { return std::vector<std::string>{parent + range}; };
    const bool together =
        sequences["parent 1"] == one(" 1-2") && sequences["parent 2"] == one(" 1-2");
    const bool apart = sequences["parent 1"] == one(" 1-1") && sequences["parent 2"] == one(" 2-2");
    EXPECT_TRUE(together || apart)
        << sequences["parent 1"].at(0) << ", " << sequences["parent 2"].at(0);
    EXPECT_EQ(sequences["parent 3"], (std::vector<std::string>{parent + " 3-3"}));
    ASSERT_EQ(sequences["child"].size(), 1u);
    EXPECT_NE(sequences["child"][0].substr(0, 32), parent);
    EXPECT_EQ(sequences["child"][0].substr(33), "1-1");
}

// --- signals -------------------------------------------------------------------

// The host blocks SIGTERM in main after the writer thread exists, and takes
// it with sigwait in a thread of its own: every SIGTERM sent to the process
// reaches that thread, none a writer thread, which would die of it.
TEST(Signals, AProcessDirectedSignalReachesTheHostsSigwaitThread)
{
    LoopbackServer server;
    constexpr int kRounds = 5;
    HostProgram host(TAMSU_SIGWAIT_HOST, {server.BaseUrl(), std::to_string(kRounds)});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForOutput("ready\n")) << host.Output();
    ASSERT_TRUE(WaitForContents(server, 1));  // the writer thread is up and has posted
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(::kill(host.Pid(), SIGTERM), 0);
        ASSERT_TRUE(host.WaitForOutput("took " + std::to_string(round) + "\n", 10s))
            << host.Output();
    }
    ASSERT_TRUE(host.WaitForExit());
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
}

// The host's own code runs on a writer thread and calls exit() there: the
// logger's teardown then runs on that very thread and must not join it.
TEST(Signals, ExitFromAWriterThreadEndsTheProcessCleanly)
{
    LoopbackServer server;
    HostProgram host(TAMSU_EXIT_ON_WRITER_HOST, {server.BaseUrl()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit());
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
    EXPECT_NE(host.Output().find("exit from the writer thread"), std::string::npos)
        << host.Output();
}

// --- exit order and calls from inside the logger -----------------------------

// Globals of the host built before the logger's first use are destroyed
// after its teardown at exit: one that logs from its destructor, and a
// worker pool that joins threads still logging, end cleanly; what they log
// then goes to the local log only. An atexit handler that flushes then
// learns that nothing was delivered.
TEST(ExitOrder, GlobalsThatLogAfterTheTeardownEndCleanly)
{
    for (const char* mode :
         {"logs-in-destructor", "pool-joins-loggers", "flushes-after-teardown"}) {
        LoopbackServer server;
        HostProgram host(TAMSU_EXIT_ORDER_HOST, {mode, server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << mode << "\n" << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << mode << ": " << host.HowItEnded();
        const std::string output = host.Output();
        EXPECT_NE(output.find("main returns"), std::string::npos) << mode;
        if (std::string(mode) == "flushes-after-teardown") {
            // Nothing can be delivered after the teardown: never true.
            EXPECT_NE(output.find("flush after teardown: 0"), std::string::npos) << output;
        }
        if (std::string(mode) == "logs-in-destructor") {
            EXPECT_NE(output.find("from a global's destructor"), std::string::npos) << output;
            for (const auto& request : server.Requests()) {
                EXPECT_EQ(request.body.find("destructor"), std::string::npos);
            }
        }
    }
}

// A host's write() that logs is called by the local log's own write: that
// call ends at once instead of recursing. Its connect() that logs is called
// on the writer thread while a removal holds the logger's lock and waits for
// that thread: the record goes to the local log only, without the lock.
TEST(CallsFromInside, WrappersThatLogNeitherRecurseNorDeadlock)
{
    {
        LoopbackServer server;
        HostProgram host(TAMSU_WRAPPED_LIBC_HOST, {"write", server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
        EXPECT_NE(host.Output().find("done"), std::string::npos);
        std::vector<std::string> contents;
        for (const auto& request : server.Requests()) {
            for (const auto& record : RecordsOf(request.body)) {
                contents.push_back(record.content);
            }
        }
        // The host's own calls arrive, the wrapper's call for its write of
        // "ready" among them; nothing of the local log's writes.
        EXPECT_EQ(contents, (std::vector<std::string>{"record 0", "record 1", "record 2",
                                                      "write of 6 bytes to 1"}));
    }
    {
        LoopbackServer server;
        HostProgram host(TAMSU_WRAPPED_LIBC_HOST, {"connect", server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
        const std::string output = host.Output();
        EXPECT_NE(output.find("done"), std::string::npos) << output;
        EXPECT_NE(output.find("trace connect: connect on"), std::string::npos) << output;
        for (const auto& request : server.Requests()) {
            EXPECT_EQ(request.body.find("connect on"), std::string::npos) << request.body;
        }
    }
}

// Every call of the logger, made from inside it, returns at once: from the
// local log's write on a host thread, and from a writer thread's connect()
// while a removal or the exit's teardown holds the lock and joins that very
// thread. Those from the writer refuse (false, or nothing done); those
// from inside a call do nothing either. The removal and the exit finish.
TEST(CallsFromInside, EveryCallReturnsAtOnceAndTheRemovalAndTheExitFinish)
{
    for (const char* mode :
         {"write-calls-every-one", "connect-calls-every-one", "connect-calls-every-one-at-exit"}) {
        LoopbackServer server;
        HostProgram host(TAMSU_WRAPPED_LIBC_HOST, {mode, server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << mode << "\n" << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << mode << ": " << host.HowItEnded() << "\n"
                                        << host.Output();
        const std::string output = host.Output();
        const std::string where = std::string(mode).substr(0, std::string(mode).find('-'));
        EXPECT_NE(output.find(where + ": status false flush false tls false returned"),
                  std::string::npos)
            << mode << "\n"
            << output;
        EXPECT_NE(output.find("done"), std::string::npos) << mode;
        // Nothing the calls from inside did reached a server: no record
        // logged from inside, no server added.
        for (const auto& request : server.Requests()) {
            EXPECT_EQ(request.body.find("logged from inside"), std::string::npos) << mode;
            EXPECT_EQ(request.path.find("added-from-inside"), std::string::npos) << mode;
        }
    }
}

// --- hosts that close every descriptor from 3 up ---------------------------------

struct ClosingHost {
    const char* name;
    const char* how;     // close_range or close_loop
    const char* where;   // here, or in a child forked after it logged
    bool threadFilters;  // false: the process refuses threads a filter of their own
};

void PrintTo(const ClosingHost& host, std::ostream* out) { *out << host.name; }

class HostClosingDescriptors : public ::testing::TestWithParam<ClosingHost> {};

std::vector<std::string> BothWays(const std::string& what)
{
    std::vector<std::string> texts = Numbered(what + " ", 5);
    const auto file = Numbered("file " + what + " ", 5);
    texts.insert(texts.end(), file.begin(), file.end());
    return texts;
}

// Lines of the local log that name one of texts.
std::size_t LinesWith(const std::string& log, const std::vector<std::string>& texts)
{
    std::size_t found = 0;
    for (const auto& text : texts) {
        found += log.find(": " + text + "\n") != std::string::npos ? 1u : 0u;
    }
    return found;
}

// The host logs both ways, closes every descriptor from 3 up and opens files
// and sockets of its own at those numbers, then logs on and rotates its log
// file (support/close_descriptors_host.cpp). Its files and sockets hold
// exactly what it put there, its log lines go where they belong, every
// record reaches the server once, and it exits. The server closes each
// connection after its answer, so every batch after the close comes on a new
// connection, and the removal before the check cleans up the new state.
TEST_P(HostClosingDescriptors, ItsOwnFilesAndSocketsKeepWhatItWroteAndLoggingCarriesOn)
{
    const ClosingHost& param = GetParam();
    const bool inChild = std::string(param.where) == "child";
    if (inChild) {
        TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS();
    }
    RawPeer server(RawPeer::Answer());
    TempDirectory directory("tamsu_closing");
    const std::string logFile = directory.File("host.log");
    std::vector<std::string> args{param.how, param.where, logFile, directory.Path(),
                                  server.BaseUrl()};
    if (!param.threadFilters) {
        args.push_back("--no-thread-filters");
    }
    HostProgram host(TAMSU_CLOSE_DESCRIPTORS_HOST, args);
    ASSERT_TRUE(host.Started());

    std::vector<std::string> before = BothWays("before");
    ASSERT_TRUE(host.WaitForOutput("phase=logged\n")) << host.Output();
    ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, before); }))
        << "missing: " << Joined(Missing(server, before));
    host.Send("go\n");
    if (inChild) {
        const auto child = BothWays("child before");
        before.insert(before.end(), child.begin(), child.end());
        ASSERT_TRUE(host.WaitForOutput("phase=child-logged\n")) << host.Output();
        ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, before); }))
            << "missing: " << Joined(Missing(server, before));
        host.Send("go\n");
    }
    std::vector<std::string> after = BothWays("after");
    const std::vector<std::string> rotated = BothWays("rotated");
    after.insert(after.end(), rotated.begin(), rotated.end());
    ASSERT_TRUE(host.WaitForOutput("phase=logged-after\n")) << host.Output();
    ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, after); }))
        << "missing: " << Joined(Missing(server, after)) << "\n"
        << host.Output();
    host.Send("go\n");
    host.CloseInput();
    ASSERT_TRUE(host.WaitForExit(60s)) << "the host did not end; killed\n" << host.Output();
    const std::string output = host.Output();
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "own_intact"), "1") << output;

    const auto counts = Counts(server);
    for (const auto& content : before) {
        EXPECT_EQ(counts.at(content), 1) << content;
    }
    for (const auto& content : after) {
        EXPECT_EQ(counts.at(content), 1) << content;
    }
    EXPECT_EQ(counts.size(), before.size() + after.size());
    // The log file's lines up to the rename went to the file renamed, the
    // later ones to the new file at the name.
    std::vector<std::string> fileBefore;
    for (const auto& text : before) {
        if (text.rfind("file ", 0) == 0) {
            fileBefore.push_back(text);
        }
    }
    const auto fileAfter = Numbered("file after ", 5);
    const auto fileRotated = Numbered("file rotated ", 5);
    const std::string renamed = ReadFile(logFile + ".1");
    const std::string current = ReadFile(logFile);
    EXPECT_EQ(LinesWith(renamed, fileBefore), fileBefore.size()) << renamed;
    EXPECT_EQ(LinesWith(renamed, fileAfter), fileAfter.size()) << renamed;
    EXPECT_EQ(LinesWith(renamed, fileRotated), 0u) << renamed;
    EXPECT_EQ(LinesWith(current, fileRotated), fileRotated.size()) << current;
    EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 5) << current;
    EXPECT_EQ(std::count(renamed.begin(), renamed.end(), '\n'),
              static_cast<long>(fileBefore.size() + fileAfter.size()))
        << renamed;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostClosingDescriptors,
    ::testing::Values(ClosingHost{"CloseRange", "close_range", "here", true},
                      ClosingHost{"CloseLoop", "close_loop", "here", true},
                      ClosingHost{"CloseRangeInAForkedChild", "close_range", "child", true},
                      ClosingHost{"CloseLoopInAForkedChild", "close_loop", "child", true},
                      ClosingHost{"CloseRangeWithoutThreadFilters", "close_range", "here", false},
                      ClosingHost{"CloseLoopInAForkedChildWithoutThreadFilters", "close_loop",
                                  "child", false}),
    [](const ::testing::TestParamInfo<ClosingHost>& host) { return std::string(host.param.name); });

// --- programs the host starts --------------------------------------------------------

// A program that a host with 50 servers starts gets none of the library's
// descriptors: the connections are close-on-exec, and the transfer
// library's wake-up pairs are never made, or made close-on-exec where the
// system refuses threads a filter of their own.
TEST(Exec, AProgramStartedByAHostWithFiftyServersInheritsNoneOfTheirDescriptors)
{
    for (const bool threadFilters : {true, false}) {
        RawPeer server(RawPeer::Answer());
        std::vector<std::string> args{"exec", server.BaseUrl(), "50"};
        if (!threadFilters) {
            args.push_back("--no-thread-filters");
        }
        HostProgram host(TAMSU_CLOSE_DESCRIPTORS_HOST, args);
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForOutput("phase=logged\n")) << host.Output();
        ASSERT_TRUE(server.WaitForRequests(50, 30s)) << server.Requests().size();
        host.Send("go\n");
        host.CloseInput();
        ASSERT_TRUE(host.WaitForExit(60s)) << host.Output();
        const std::string output = host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
        EXPECT_EQ(ValueOf(output, "inherited"), "0") << threadFilters << "\n" << output;
    }
}

// --- TLS secrets --------------------------------------------------------------------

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

// --- stack ------------------------------------------------------------------------

// A host thread on a stack of its own, filled with a pattern: after a first
// call of each kind (whose one-time set-up, the time zone's file among it,
// is not the call's), a second one must leave the pattern alone beyond the
// most stack use the public header states, 4 KB.
class PatternStack {
public:
    PatternStack() : m_base(static_cast<unsigned char*>(std::aligned_alloc(4096, kSize))) {}
    ~PatternStack() { std::free(m_base); }
    PatternStack(const PatternStack&) = delete;
    PatternStack& operator=(const PatternStack&) = delete;

    // Runs call twice on a thread of this stack; the bytes the second call
    // took below the frame that made it.
    template <typename Call>
    std::size_t SecondCallUse(Call call)
    {
        struct Run {
            PatternStack* stack;
            Call* call;
            std::size_t used;
        } run{this, &call, 0};
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setstack(&attributes, m_base, kSize);
        pthread_t thread;
        const int made = ::pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                auto& self = *static_cast<Run*>(argument);
                (*self.call)();
                self.used = self.stack->Measure(*self.call);
                return nullptr;
            },
            &run);
        ::pthread_attr_destroy(&attributes);
        if (made != 0) {
            return kSize;
        }
        ::pthread_join(thread, nullptr);
        return run.used;
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    static constexpr unsigned char kPattern = 0xA5;

    template <typename Call>
    __attribute__((noinline)) std::size_t Measure(Call& call)
    {
        volatile unsigned char here = 0;
        // Addresses as numbers: the frame lies inside m_base's block, which
        // the compiler cannot know.
        const std::size_t below =
            reinterpret_cast<std::uintptr_t>(&here) - reinterpret_cast<std::uintptr_t>(m_base);
        // The fill itself runs just below this frame: leave it a margin.
        std::memset(m_base, kPattern, below - 1024);
        call();
        std::size_t untouched = 0;
        while (untouched < below && m_base[untouched] == kPattern) {
            ++untouched;
        }
        return below - untouched;
    }

    unsigned char* m_base;
};

TEST(Stack, ACallTakesNoMoreOfTheCallersStackThanTheHeaderSays)
{
    if (kAddressSanitizer || kThreadSanitizer) {
        GTEST_SKIP() << "the sanitizers' frames carry shadow and red zones of their own";
    }
    LoopbackServer server;
    TempDirectory directory("netlog_stack");
    const std::string file = directory.Path() + "/host.log";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    const std::string longText(200000, 'x');  // past what a thread keeps: a buffer of its own
    PatternStack stack;
    const std::size_t plain = stack.SecondCallUse(
        [&] { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "short %d %.3f", 1, 2.5); });
    const std::string mediumText(20000, 'm');  // in the thread's own buffer, grown for it
    const std::size_t mediumMessage = stack.SecondCallUse(
        [&] { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "medium %s", mediumText.c_str()); });
    const std::size_t longMessage = stack.SecondCallUse(
        [&] { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "long %s", longText.c_str()); });
    const std::size_t toFile = stack.SecondCallUse([&] {
        log.WriteLogWithFileName(file.c_str(), ZLOG_LEVEL_ERROR, "m", "f", "file %s", "line");
    });
    constexpr std::size_t kMost = 4 * 1024;
    EXPECT_LE(plain, kMost) << plain << " bytes";
    EXPECT_LE(mediumMessage, kMost) << mediumMessage << " bytes";
    EXPECT_LE(longMessage, kMost) << longMessage << " bytes";
    EXPECT_LE(toFile, kMost) << toFile << " bytes";
    EXPECT_TRUE(log.Flush(10000));  // and every record got through
    EXPECT_EQ(Contents(server).size(), 8u);
}

// --- memory ----------------------------------------------------------------------

constexpr bool kSanitizedHeap = kAddressSanitizer || kThreadSanitizer;

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// A server that never answers, flooded with records whose module and
// function texts are far longer than the cut: resident size stays within
// the per-server bound, however long the texts and however many records.
TEST(Memory, ResidentSizeStaysFlatWhatEverTheTextsAServerCannotTake)
{
    if (kSanitizedHeap) {
        GTEST_SKIP() << "the sanitizers' allocators keep freed memory (quarantine, shadow), so "
                        "resident size says nothing about the library's own bound";
    }
    RawPeer hung(RawPeer::NeverAnswer());
    auto log = std::make_unique<Tamsu_NetLog>();
    log->AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    const std::string module(100 * 1024, 'm');
    const std::string func(100 * 1024, 'f');
    const std::string content(100 * 1024, 'c');
    const auto flood = [&](int records) {
        for (int i = 0; i < records; ++i) {
            log->WriteLogWithFileName("/dev/null", ZLOG_LEVEL_ERROR, module.c_str(), func.c_str(),
                                      "%s", content.c_str());
        }
    };
    // Past the first post, so that a full queue and a full batch in flight
    // are both counted in the baseline.
    flood(400);
    ASSERT_TRUE(hung.WaitForRequests(1));
    std::this_thread::sleep_for(3500ms);  // the first post times out; the second takes 301
    ASSERT_TRUE(hung.WaitForRequests(2, 10s));
    flood(400);
    const long baseline = ResidentKiB();
    long peak = baseline;
    for (int round = 0; round < 40; ++round) {  // about 8 s: two more posts
        flood(200);
        peak = std::max(peak, ResidentKiB());
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(hung.Requests().size(), 3u);
    // Per server at most 301 queued records and one batch in flight, each of
    // 3 x 4094 bytes of text, and the batch's body: well under 16 MiB here.
    // Without the cut the queue alone would take 301 x 300 KiB, 88 MiB.
    EXPECT_LT(peak - baseline, 32 * 1024) << "baseline " << baseline << " KiB, peak " << peak;
    EXPECT_LT(baseline, 256 * 1024) << "baseline " << baseline << " KiB";
    hung.Release();
    log.reset();
}

}  // namespace

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return g_forkedChild ? 1 : 0;
}
