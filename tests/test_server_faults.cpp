// SPDX-License-Identifier: MIT
// The shipped library against log servers that misbehave, each a real peer
// on the loopback. Whatever the server does, the host's logging calls return
// while it hangs, servers registered beside it keep receiving, its own writer
// carries on with the next batch, and removing it or ending the logger or the
// process while an upload is in flight ends cleanly.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// --- the misbehaving servers ---------------------------------------------

// A misbehaving server as the table of faults sees it.
class BadServer {
public:
    virtual ~BadServer() = default;
    virtual std::string BaseUrl() = 0;
    virtual std::vector<std::string> Contents() = 0;
    // Whether the server still holds its first request unanswered.
    virtual bool HoldsFirstRequest() { return false; }
    // Lets a hanging server close what it holds, so the test ends sooner.
    virtual void Release() {}
};

class Refusing : public BadServer {
public:
    std::string BaseUrl() override { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> Contents() override { return {}; }

private:
    int m_port = ClosedLoopbackPort();
};

class Raw : public BadServer {
public:
    explicit Raw(RawPeer::Behaviour behaviour) : m_peer(std::move(behaviour)) {}
    std::string BaseUrl() override { return m_peer.BaseUrl(); }
    std::vector<std::string> Contents() override { return ::Contents(m_peer); }
    bool HoldsFirstRequest() override
    {
        return m_peer.Held() == 1 && m_peer.Requests().size() == 1;
    }
    void Release() override { m_peer.Release(); }

private:
    RawPeer m_peer;
};

class Http : public BadServer {
public:
    explicit Http(LoopbackServer::Responder responder) : m_server(std::move(responder)) {}
    std::string BaseUrl() override { return m_server.BaseUrl(); }
    std::vector<std::string> Contents() override { return ::Contents(m_server); }

private:
    LoopbackServer m_server;
};

LoopbackServer::Responder AnswerAfter(std::chrono::milliseconds delay)
{
    return [delay](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(delay);
        response.set_content("late", "text/plain");
    };
}

struct FaultCase {
    const char* name;
    std::function<std::unique_ptr<BadServer>()> make;
    bool hangs;     // holds the first request unanswered
    bool receives;  // the requests reach it
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class ServerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ServerFault, HostAndOtherServersCarryOnAndLaterBatchesStillGoOut)
{
    const FaultCase& fault = GetParam();
    const std::unique_ptr<BadServer> bad = fault.make();
    LoopbackServer good;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(bad->BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(good.BaseUrl(), ZLOG_LEVEL_DEBUG);

    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "r0");
    if (fault.hangs) {
        ASSERT_TRUE(WaitUntil([&] { return bad->HoldsFirstRequest(); }));
    }
    for (int i = 1; i <= 200; ++i) {
        EXPECT_EQ(log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "r%d", i), 0);
    }
    // Every call above has returned, and a hanging server still holds the
    // first post: the calls did not wait for it.
    if (fault.hangs) {
        EXPECT_TRUE(bad->HoldsFirstRequest());
    }
    const std::vector<std::string> written = Numbered("r", 0, 200);
    ASSERT_TRUE(WaitForContents(good, written.size()));
    EXPECT_EQ(Contents(good), written);
    if (fault.hangs) {
        EXPECT_TRUE(bad->HoldsFirstRequest());  // the server beside it was not held up
    }

    if (fault.receives) {
        // Once each, in push order: the batch in trouble, then the rest.
        ASSERT_TRUE(WaitUntil([&] { return bad->Contents().size() >= written.size(); }));
        EXPECT_EQ(bad->Contents(), written);
    }
    bad->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerFault,
    ::testing::Values(
        FaultCase{"ConnectionRefused", [] { return std::make_unique<Refusing>(); }, false, false},
        FaultCase{"NeverAnswers", [] { return std::make_unique<Raw>(RawPeer::NeverAnswer()); },
                  true, true},
        FaultCase{"Answers500", [] { return std::make_unique<Http>(LoopbackServer::Status(500)); },
                  false, true},
        FaultCase{"ClosesMidResponse",
                  [] { return std::make_unique<Raw>(RawPeer::CloseMidResponse()); }, false, true},
        FaultCase{"ClosesWithoutAnswer",
                  [] { return std::make_unique<Raw>(RawPeer::CloseWithoutAnswer()); }, false, true},
        FaultCase{"ClosesAKeptAliveConnectionUnderTheNextRequest",
                  [] { return std::make_unique<Raw>(RawPeer::AnswerOnceThenCloseUnderTheNext()); },
                  false, true},
        FaultCase{"AnswersSlowly", [] { return std::make_unique<Http>(AnswerAfter(300ms)); }, false,
                  true},
        FaultCase{"AnswersWithAnEndlessBody",
                  [] { return std::make_unique<Raw>(RawPeer::EndlessBody()); }, false, true},
        FaultCase{"AnswersWithEndlessHeaders",
                  [] { return std::make_unique<Raw>(RawPeer::EndlessHeaders()); }, false, true}),
    [](const ::testing::TestParamInfo<FaultCase>& testCase) {
        return std::string(testCase.param.name);
    });

TEST(NeverAnswers, TheTimeOutEndsEachAttemptAndTheNextBatchFollows)
{
    RawPeer hung(RawPeer::NeverAnswer());
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "first");
    ASSERT_TRUE(hung.WaitForRequests(1));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "second");
    ASSERT_TRUE(hung.WaitForRequests(2, 20s));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "third");
    ASSERT_TRUE(hung.WaitForRequests(3, 20s));
    const auto requests = hung.Requests();
    EXPECT_EQ(ContentsOf(RecordsOf(requests[0].body)), std::vector<std::string>{"first"});
    EXPECT_EQ(ContentsOf(RecordsOf(requests[1].body)), std::vector<std::string>{"second"});
    EXPECT_EQ(ContentsOf(RecordsOf(requests[2].body)), std::vector<std::string>{"third"});
    // Each attempt is given up by the client after 3 s, not earlier.
    EXPECT_GE(requests[1].at - requests[0].at, 3s);
    EXPECT_GE(requests[2].at - requests[1].at, 3s);
    EXPECT_EQ(hung.Connections(), 3u);
    hung.Release();
}

TEST(SlowServer, TheQueueStaysAt301AndKeepsTheNewest)
{
    LoopbackServer slow(AnswerAfter(1000ms));
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(slow.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "0");
    ASSERT_TRUE(slow.WaitForRequests(1));
    for (int i = 1; i <= 3000; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", i);
    }
    ASSERT_TRUE(WaitUntil([&] {
        const auto contents = Contents(slow);
        return !contents.empty() && contents.back() == "3000";
    }));
    const auto batches = Batches(slow);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(ContentsOf(batches[0]), std::vector<std::string>{"0"});
    EXPECT_EQ(ContentsOf(batches[1]), Numbered("", 2700, 3000));
}

TEST(EndlessAnswer, TheClientStopsReadingAndTheNextBatchFollows)
{
    for (const auto& behaviour : {RawPeer::EndlessBody(), RawPeer::EndlessHeaders()}) {
        RawPeer peer(behaviour);
        Tamsu_NetLog log;
        log.AddHTTPServerAddress(peer.BaseUrl(), ZLOG_LEVEL_DEBUG);
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "first");
        ASSERT_TRUE(peer.WaitForRequests(1));
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "second");
        ASSERT_TRUE(peer.WaitForRequests(2));
        // The client reads 1 MiB and drops the connection; what else the
        // peer got out is what the sockets' buffers took.
        EXPECT_LT(peer.BytesStreamed(), 64u * 1024 * 1024);
        EXPECT_EQ(Contents(peer), (std::vector<std::string>{"first", "second"}));
    }
}

TEST(Redirect, IsNotFollowed)
{
    LoopbackServer target;
    const std::string location = target.BaseUrl() + "/api/unloadlog";
    LoopbackServer redirecting([location](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(location, 302);
    });
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(redirecting.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "first");
    ASSERT_TRUE(redirecting.WaitForRequests(1));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "second");
    ASSERT_TRUE(redirecting.WaitForRequests(2));
    EXPECT_EQ(Contents(redirecting), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(target.Requests().empty());
}

// --- ending things while an upload is in flight -----------------------------

TEST(InFlight, RemovalWaitsForThePostAndDiscardsWhatIsQueued)
{
    RawPeer hung(RawPeer::NeverAnswer());
    LoopbackServer good;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(good.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(WaitUntil([&] { return hung.Held() == 1; }));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued");

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        log.RemoveHTTPServerAddress(hung.BaseUrl());
        removed = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(removed.load());  // the post is still held, so is the removal
    EXPECT_EQ(hung.Held(), 1);
    hung.Release();  // the post fails now: its connection closes unanswered
    remover.join();

    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "after");
    ASSERT_TRUE(WaitForContents(good, 3));
    EXPECT_EQ(Contents(good), (std::vector<std::string>{"in flight", "queued", "after"}));
    EXPECT_EQ(Contents(hung), std::vector<std::string>{"in flight"});
    EXPECT_EQ(hung.Connections(), 1u);
}

std::set<std::string> ThreadsOfThisProcess()
{
    std::set<std::string> threads;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                threads.insert(entry->d_name);
            }
        }
        ::closedir(tasks);
    }
    return threads;
}

// The removal joins the server's writer: when it returns, the thread is
// gone, not left to end on its own.
TEST(InFlight, RemovalEndsTheWriterThreadBeforeItReturns)
{
    LoopbackServer server;
    RawPeer hung(RawPeer::NeverAnswer());
    // The servers' own threads start as they listen: go on once they have.
    std::set<std::string> settled = ThreadsOfThisProcess();
    for (int same = 0; same < 5;) {
        std::this_thread::sleep_for(20ms);
        const std::set<std::string> now = ThreadsOfThisProcess();
        same = now == settled ? same + 1 : 0;
        settled = now;
    }
    Tamsu_NetLog log;
    // The threads a registration starts: its writer, nothing else yet.
    const auto WriterOf = [&log](const std::string& address) {
        const std::set<std::string> before = ThreadsOfThisProcess();
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
        std::set<std::string> started;
        for (const std::string& thread : ThreadsOfThisProcess()) {
            if (before.count(thread) == 0) {
                started.insert(thread);
            }
        }
        return started;
    };
    const std::set<std::string> idle = WriterOf(server.BaseUrl());
    const std::set<std::string> posting = WriterOf(hung.BaseUrl());
    ASSERT_EQ(idle.size(), 1u);
    ASSERT_EQ(posting.size(), 1u);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "posted");
    ASSERT_TRUE(WaitForContents(server, 1));
    ASSERT_TRUE(hung.WaitForRequests(1));
    log.RemoveHTTPServerAddress(server.BaseUrl());
    EXPECT_EQ(ThreadsOfThisProcess().count(*idle.begin()), 0u);
    EXPECT_EQ(ThreadsOfThisProcess().count(*posting.begin()), 1u);
    // One with a post in flight: the removal waits for it, then for the writer.
    std::thread releaser([&hung] {
        std::this_thread::sleep_for(200ms);
        hung.Release();  // its post in flight ends now
    });
    log.RemoveHTTPServerAddress(hung.BaseUrl());
    EXPECT_EQ(ThreadsOfThisProcess().count(*posting.begin()), 0u);
    releaser.join();
}

TEST(InFlight, RemovalOfAServerThatNeverAnswersEndsAfterTheTimeOut)
{
    RawPeer hung(RawPeer::NeverAnswer());
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(hung.WaitForRequests(1));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued");
    auto removal = std::async(std::launch::async, [&] {
        log.RemoveHTTPServerAddress(hung.BaseUrl());
        return std::chrono::steady_clock::now();
    });
    ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
    // The post was given up by the client's time-out, not cut short.
    EXPECT_GE(removal.get() - hung.Requests()[0].at, 3s);
    EXPECT_TRUE(WaitUntil([&] { return hung.Held() == 0; }));
    EXPECT_EQ(Contents(hung), std::vector<std::string>{"in flight"});
}

TEST(InFlight, DestroyingTheLoggerEndsEveryWriterAndSendsNothingQueued)
{
    RawPeer first(RawPeer::NeverAnswer());
    RawPeer second(RawPeer::NeverAnswer());
    LoopbackServer good;
    auto log = std::make_unique<Tamsu_NetLog>();
    for (const auto& address : {first.BaseUrl(), second.BaseUrl(), good.BaseUrl()}) {
        log->AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    log->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(WaitUntil([&] { return first.Held() == 1 && second.Held() == 1; }));
    for (int i = 0; i < 10; ++i) {
        log->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued %d", i);
    }
    ASSERT_TRUE(WaitForContents(good, 11));

    auto destruction = std::async(std::launch::async, [&] { log.reset(); });
    ASSERT_EQ(destruction.wait_for(60s), std::future_status::ready);
    // Queued records die with the logger, on every server, also on one whose
    // turn to be joined comes after another's post ran into its time-out.
    EXPECT_EQ(Contents(first), std::vector<std::string>{"in flight"});
    EXPECT_EQ(Contents(second), std::vector<std::string>{"in flight"});
    EXPECT_EQ(first.Connections() + second.Connections(), 2u);
}

// With a name server that never answers, a post ends with its time-out (3 s)
// instead of the system resolver's (10 s in the program's resolv.conf), and
// so do the removal of a server whose writer is resolving and the unloading
// of the library; the resolver threads left behind end later without harm.
// The program runs in a mount namespace of its own: see
// support/silent_dns_host.cpp.
TEST(SilentNameServer, APostARemovalAndAnUnloadEndWithTheTimeOut)
{
    HostProgram host(TAMSU_SILENT_DNS_HOST, {});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(60s)) << host.Output();
    const std::string output = host.Output();
    if (host.ExitedWith(77)) {
        GTEST_SKIP() << "needs a private mount namespace and port 53 on the loopback (root): "
                     << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_LT(NumberOf(output, "dohttp_result", 0), 0) << output;
    EXPECT_EQ(ValueOf(output, "dohttp_error").rfind("timed out: ", 0), 0u) << output;
    EXPECT_EQ(ValueOf(output, "removal_resolving"), "1") << output;
    EXPECT_EQ(ValueOf(output, "unload_resolving"), "1") << output;
    // Generous: the point is 3 s and not 10 s.
    EXPECT_LT(NumberOf(output, "dohttp_ms", 99999), 6000) << output;
    EXPECT_LT(NumberOf(output, "removal_ms", 99999), 6000) << output;
    EXPECT_LT(NumberOf(output, "unload_ms", 99999), 6000) << output;
    EXPECT_GE(NumberOf(output, "dohttp_ms", 0), 2900) << output;
}

// A host whose getaddrinfo() sleeps far longer than the post's time-out (the
// program exports its own: support/slow_resolver_host.cpp). The removal of a
// server whose writer is inside such a lookup waits for the post, which the
// time-out ends, not for the lookup: each removal returns while its lookup
// still sleeps.
TEST(SlowResolver, ARemovalReturnsWhileTheWritersLookupStillSleeps)
{
    HostProgram host(TAMSU_SLOW_RESOLVER_HOST,
                     {"cycles", "8", "3", std::to_string(ClosedLoopbackPort())});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(90s)) << host.Output();
    const std::string output = host.Output();
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(ValueOf(output, "removal" + std::to_string(cycle) + "_while_asleep"), "1")
            << output;
    }
}

// Each post that times out inside a lookup leaves the lookup's thread behind
// until the lookup ends: a server has more threads than its writer then, but
// no more than one for each time-out that fits into one lookup's length.
TEST(SlowResolver, LookupsLeftBehindAddAtMostOneThreadPerTimeOutOfTheirLength)
{
    constexpr int kLookupSeconds = 7;
    constexpr int kTimeOutSeconds = 3;
    HostProgram host(TAMSU_SLOW_RESOLVER_HOST, {"threads", std::to_string(kLookupSeconds), "12",
                                                std::to_string(ClosedLoopbackPort())});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit(90s)) << host.Output();
    const std::string output = host.Output();
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    const long long added =
        NumberOf(output, "max_threads", 999) - NumberOf(output, "baseline_threads", 0);
    EXPECT_GE(NumberOf(output, "lookups", 0), 3) << output;
    EXPECT_GE(NumberOf(output, "max_asleep", 0), 2) << output;  // several at once
    // The writer, and the lookups started one time-out apart.
    const int bound = 1 + (kLookupSeconds + kTimeOutSeconds - 1) / kTimeOutSeconds;
    EXPECT_LE(added, bound) << output;
    EXPECT_GE(added, 3) << output;
}

TEST(InFlight, AHostThatReturnsFromMainDuringAnUploadExitsWithStatusZero)
{
    RawPeer hung(RawPeer::NeverAnswer());
    HostProgram host(TAMSU_EXIT_IN_FLIGHT_HOST, {hung.BaseUrl()});
    ASSERT_TRUE(host.Started());
    const bool inFlight = hung.WaitForRequests(1);
    EXPECT_TRUE(host.Send("go\n"));  // main returns now
    host.CloseInput();
    EXPECT_TRUE(inFlight);
    EXPECT_TRUE(host.WaitForExit(60s)) << "the host did not end; killed";
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
    EXPECT_EQ(Contents(hung), std::vector<std::string>{"in flight at exit"});
}

}  // namespace
