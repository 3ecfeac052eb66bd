// SPDX-License-Identifier: MIT
// Flush, through the real registry and reporters over the test double of the
// HTTP client, whose gate holds posts: what it waits for, what makes it
// false, and that it waits for every server at once, holding no lock.
#include "Tamsu_NetLog.h"

#include "doubles/FakeHttp.h"
#include "support/ServerStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class FlushTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeHttp::Get().Reset();
        FakeHttp::Get().SetAnswer(200);
    }
    void TearDown() override { FakeHttp::Get().OpenGate(); }

    // Flush on a thread of its own, so that the test can act while it waits.
    static std::future<bool> FlushLater(Tamsu_NetLog& log, int timeoutMs)
    {
        return std::async(std::launch::async, [&log, timeoutMs] { return log.Flush(timeoutMs); });
    }
    static bool StillWaiting(std::future<bool>& flush)
    {
        return flush.wait_for(200ms) == std::future_status::timeout;
    }
    // One server, whose first post is held at the gate.
    static bool WithAPostInFlight(Tamsu_NetLog& log)
    {
        FakeHttp::Get().CloseGate();
        log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
        return FakeHttp::Get().WaitForStarted(1);
    }
    static bool WaitUntilFailed(const Tamsu_NetLog& log, const std::string& address,
                                uint64_t batches)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (StatusOf(log, address).dwBatchesFailed < batches) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static std::vector<std::string> Sequences()
    {
        std::vector<std::string> sequences;
        for (const auto& call : FakeHttp::Get().Calls()) {
            sequences.push_back(call.request.vrHeader.at("X-NetLog-Sequence"));
        }
        return sequences;
    }
};

TEST_F(FlushTest, WithNothingQueuedItIsTrueAtOnce)
{
    Tamsu_NetLog log;
    EXPECT_TRUE(log.Flush(0));  // no server
    log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
    EXPECT_TRUE(log.Flush(0));
    EXPECT_TRUE(log.Flush(-1));
    EXPECT_TRUE(log.Flush(1000));
    EXPECT_TRUE(FakeHttp::Get().Calls().empty());
}

// The post in flight and what was queued behind it, both in posts that
// ended; what is written while it waits may go out with them.
TEST_F(FlushTest, WaitsForThePostInFlightAndForWhatWasQueued)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued");
    EXPECT_FALSE(log.Flush(0));  // does not wait
    auto flush = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(flush));
    // Other threads log on meanwhile: the flush holds no lock they need.
    std::async(std::launch::async, [&log] {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "written during the flush");
    }).get();
    FakeHttp::Get().OpenGate();
    EXPECT_TRUE(flush.get());
    EXPECT_EQ(Sequences(), (std::vector<std::string>{"1-1", "2-3"}));
}

TEST_F(FlushTest, AFailedPostMakesItFalse)
{
    FakeHttp::Get().SetAnswer(503);
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x");
    EXPECT_FALSE(log.Flush(20000));
    ASSERT_EQ(FakeHttp::Get().Calls().size(), 1u);
    // A later flush of records delivered again is true.
    FakeHttp::Get().SetAnswer(200);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "y");
    EXPECT_TRUE(log.Flush(20000));
}

// The post in flight when the call begins counts too.
TEST_F(FlushTest, AFailureOfThePostInFlightMakesItFalse)
{
    FakeHttp::Get().SetAnswer(500);
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    auto flush = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(flush));
    FakeHttp::Get().OpenGate();
    EXPECT_FALSE(flush.get());
}

TEST_F(FlushTest, ARecordDroppedFromTheFullQueueMakesItFalse)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued at the flush");
    auto flush = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(flush));
    for (int i = 0; i < 400; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", i);  // pushes "queued at the flush" out
    }
    FakeHttp::Get().OpenGate();
    EXPECT_FALSE(flush.get());
}

// A flush answers for every record written since the previous one: those
// dropped before the call began make it false too, and the next flush
// answers only for what came after.
TEST_F(FlushTest, RecordsLostSinceThePreviousFlushMakeItFalse)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    for (int i = 0; i < 400; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", i);
    }
    auto flush = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(flush));
    FakeHttp::Get().OpenGate();
    EXPECT_FALSE(flush.get());
    EXPECT_EQ(Sequences(), (std::vector<std::string>{"1-1", "101-401"}));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "after");
    EXPECT_TRUE(log.Flush(20000));
    EXPECT_TRUE(log.Flush(0));
}

// A post that failed before the call began still counts: Flush says whether
// what was written got through, however fast the failure came; the flush
// that answered for it completed, so the next one answers for nothing more.
TEST_F(FlushTest, APostThatFailedBeforeTheCallMakesItFalse)
{
    FakeHttp::Get().SetAnswer(500);
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x");
    ASSERT_TRUE(WaitUntilFailed(log, "http://a.test", 1));
    EXPECT_FALSE(log.Flush(0));
    EXPECT_TRUE(log.Flush(0));  // nothing since
    EXPECT_TRUE(log.Flush(20000));
}

// A flush that runs out of time answers for nothing: what it waited for is
// the next one's to answer for, and a failure among it makes that false,
// whether the failure comes while the first waits or after it gave up.
TEST_F(FlushTest, AFlushThatTimesOutLeavesItsRecordsToTheNextOne)
{
    for (const bool answeredAfterTheFirst : {true, false}) {
        FakeHttp::Get().Reset();
        FakeHttp::Get().SetAnswer(500);
        Tamsu_NetLog log;
        ASSERT_TRUE(WithAPostInFlight(log));
        for (int i = 0; i < 9; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued %d", i);
        }
        if (answeredAfterTheFirst) {
            EXPECT_FALSE(log.Flush(300));
            FakeHttp::Get().OpenGate();
            EXPECT_FALSE(log.Flush(20000));
        } else {
            auto first = FlushLater(log, 300);
            auto second = FlushLater(log, 20000);
            EXPECT_FALSE(first.get());
            FakeHttp::Get().OpenGate();
            EXPECT_FALSE(second.get());
        }
        EXPECT_EQ(StatusOf(log, "http://a.test").dwRecordsFailed, 10u);
        FakeHttp::Get().SetAnswer(200);
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "delivered");
        EXPECT_TRUE(log.Flush(20000)) << answeredAfterTheFirst;
    }
}

// Concurrent flushes each answer for what was written before their own call
// since the last one that completed.
TEST_F(FlushTest, ConcurrentFlushesEachAnswerForWhatCameBeforeTheirCall)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    auto first = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(first));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "written after the first flush began");
    auto second = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(second));
    // The post in flight is delivered; the next one, after the pause, fails.
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForEnded(1));
    FakeHttp::Get().SetAnswer(500);
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_EQ(Sequences(), (std::vector<std::string>{"1-1", "2-2"}));
}

// Records that a removal discards are lost: the next flush says so once.
TEST_F(FlushTest, ARemovalThatDiscardsRecordsMakesTheNextFlushFalse)
{
    for (const bool failedInFlight : {false, true}) {
        FakeHttp::Get().Reset();
        FakeHttp::Get().SetAnswer(failedInFlight ? 500 : 200);
        Tamsu_NetLog log;
        ASSERT_TRUE(WithAPostInFlight(log));
        if (!failedInFlight) {
            for (int i = 0; i < 20; ++i) {
                log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "discarded %d", i);
            }
        }
        auto removal = std::async(std::launch::async,
                                  [&log] { log.RemoveHTTPServerAddress("http://a.test"); });
        EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout);
        FakeHttp::Get().OpenGate();
        removal.get();
        EXPECT_FALSE(log.Flush(0)) << failedInFlight;
        EXPECT_TRUE(log.Flush(0)) << failedInFlight;
    }
    // A removal that loses nothing changes nothing.
    FakeHttp::Get().Reset();
    FakeHttp::Get().SetAnswer(200);
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "delivered");
    ASSERT_TRUE(log.Flush(20000));
    log.RemoveHTTPServerAddress("http://a.test");
    EXPECT_TRUE(log.Flush(0));
}

// Two flushes at once over records that a removal discarded: both cover
// them, so both are false, whichever returns first; the next one is true.
TEST_F(FlushTest, TwoFlushesAtOnceOverADiscardAreBothFalse)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    for (int i = 0; i < 20; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "discarded %d", i);
    }
    auto removal =
        std::async(std::launch::async, [&log] { log.RemoveHTTPServerAddress("http://a.test"); });
    EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout);
    FakeHttp::Get().OpenGate();
    removal.get();
    // Both wait for a post held at the gate, then for nothing else.
    FakeHttp::Get().CloseGate();
    log.AddHTTPServerAddress("http://b.test", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "delivered");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    auto first = FlushLater(log, 20000);
    auto second = FlushLater(log, 20000);
    EXPECT_TRUE(StillWaiting(first));
    EXPECT_TRUE(StillWaiting(second));
    FakeHttp::Get().OpenGate();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_TRUE(log.Flush(0));
}

// A post that was sent whole and got no answer may have arrived: nothing
// confirmed it, so the flush is false, and the status counts it apart.
TEST_F(FlushTest, APostOfUnknownOutcomeMakesItFalse)
{
    FakeHttp::Get().SetResult(Tamsu_HttpClient::kNoAnswerAfterSending);
    FakeHttp::Get().SetAnswer(0, "timed out: no answer after the request was sent");
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x");
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "y");
    EXPECT_FALSE(log.Flush(20000));
    const tag_NetLogServerStatus status = StatusOf(log, "http://a.test");
    EXPECT_EQ(status.dwBatchesUnknown + status.dwBatchesFailed, status.dwBatchesPosted);
    EXPECT_EQ(status.dwRecordsUnknown, 2u);
    EXPECT_EQ(status.dwRecordsFailed, 0u);
    EXPECT_NE(status.strLastError.find("timed out"), std::string::npos);
}

// However long a removal waits for its post, a flush waits for it no longer
// than its own time-out.
TEST_F(FlushTest, AFlushBehindARemovalReturnsWithinItsTimeOut)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    auto removal =
        std::async(std::launch::async, [&log] { log.RemoveHTTPServerAddress("http://a.test"); });
    EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout);  // it holds the lock now
    for (const int timeoutMs : {0, 300}) {
        auto flush = FlushLater(log, timeoutMs);
        // Returned while the removal still waits for the post.
        ASSERT_EQ(flush.wait_for(20s), std::future_status::ready) << timeoutMs;
        EXPECT_FALSE(flush.get()) << timeoutMs;
        EXPECT_EQ(removal.wait_for(0ms), std::future_status::timeout) << timeoutMs;
    }
    FakeHttp::Get().OpenGate();
    removal.get();
}

TEST_F(FlushTest, ARemovalDuringTheCallMakesItFalseOnceThePostInFlightEnds)
{
    Tamsu_NetLog log;
    ASSERT_TRUE(WithAPostInFlight(log));
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "discarded by the removal");
    auto flush = FlushLater(log, 60000);
    EXPECT_TRUE(StillWaiting(flush));
    auto removal =
        std::async(std::launch::async, [&log] { log.RemoveHTTPServerAddress("http://a.test"); });
    EXPECT_TRUE(StillWaiting(flush));  // the removal waits for the post in flight
    FakeHttp::Get().OpenGate();
    removal.get();
    EXPECT_FALSE(flush.get());
    EXPECT_EQ(FakeHttp::Get().Calls().size(), 1u);
}

TEST_F(FlushTest, AServerThatNeverFinishesItsPostMakesItFalseAtTheTimeOut)
{
    FakeHttp::Get().CloseGate();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a.test", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    EXPECT_FALSE(log.Flush(300));
    EXPECT_FALSE(FakeHttp::Get().WaitForEnded(1, 0ms));  // it returned while the post was held
    FakeHttp::Get().OpenGate();  // so that the log's destruction can join its writer
}

// Every server's post is in flight at once: the servers are flushed side
// by side, not one after another.
TEST_F(FlushTest, ServersAreFlushedInParallel)
{
    FakeHttp::Get().CloseGate();
    Tamsu_NetLog log;
    for (const char* address :
         {"http://a.test", "http://b.test", "http://c.test", "http://d.test"}) {
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "to every server");
    auto flush = FlushLater(log, 20000);
    EXPECT_TRUE(FakeHttp::Get().WaitForStarted(4));
    EXPECT_TRUE(StillWaiting(flush));
    FakeHttp::Get().OpenGate();
    EXPECT_TRUE(flush.get());
}

TEST_F(FlushTest, AnAddressThatSendsNothingMakesItFalse)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "to nobody");
    EXPECT_FALSE(log.Flush(20000));
}

}  // namespace
