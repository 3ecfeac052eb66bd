// SPDX-License-Identifier: MIT
// Hosts that fork, through the shipped library and real loopback servers:
// children that log while their parent's threads log, a fork that waits for
// a removal in progress, a child that only exits, and a child's servers as
// streams of its own.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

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

// A forked child's fresh reporters post with the headers its parent set
// for the server, in a stream of their own.
TEST(Fork, AChildsServersKeepTheirHeaders)
{
    TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS();
    LoopbackServer server;
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    ASSERT_TRUE(log.SetHTTPServerHeaders(server.BaseUrl(),
                                         {{"Authorization", "Bearer t0ken"}, {"X-Api-Key", "k"}}));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "parent");
    ASSERT_TRUE(log.Flush(10000));
    auto child = Child::Fork([] {},
                             [&log] {
                                 log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "child");
                                 if (!log.Flush(10000)) {
                                     std::_Exit(4);
                                 }
                             });
    ASSERT_NE(child, nullptr);
    child->Go();
    EXPECT_TRUE(child->ExitedCleanly());
    log.RemoveHTTPServerAddress(server.BaseUrl());
    std::map<std::string, ReceivedRequest> byContent;
    for (const auto& request : server.Requests()) {
        for (const auto& record : RecordsOf(request.body)) {
            byContent[record.content] = request;
        }
    }
    ASSERT_EQ(byContent.size(), 2u);
    for (const auto& entry : byContent) {
        EXPECT_EQ(entry.second.Header("Authorization"), "Bearer t0ken") << entry.first;
        EXPECT_EQ(entry.second.Header("X-Api-Key"), "k") << entry.first;
    }
    EXPECT_NE(byContent["child"].Header("X-NetLog-Stream"),
              byContent["parent"].Header("X-NetLog-Stream"));
}

}  // namespace

// LeakSanitizer stays off in a forked child (see g_forkedChild).
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return g_forkedChild ? 1 : 0;
}
