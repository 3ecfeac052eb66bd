// SPDX-License-Identifier: MIT
// The exported class over test doubles of the local log and the reporter:
// the message formatted once, the local log first, then the servers.
#include "Tamsu_NetLog.h"

#include "TimeStampText.h"
#include "doubles/FakeLocalLog.h"
#include "doubles/FakeSubNet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// First in the file: it must see the very first calls of Instance.
TEST(Instance, ConcurrentFirstCallsGiveOneObject)
{
    std::vector<std::thread> threads;
    // The slots exist before any thread starts and the vector is not resized afterwards, so each
    // thread can write its own element without a lock.
    std::vector<const Tamsu_NetLog*> seen(16, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; by reference, two threads could write the same slot.
        threads.emplace_back([&seen, i] { seen[i] = &Tamsu_NetLog::Instance(); });
    }
    // Joining orders every thread's store before the reads below; without it the comparison would
    // race with the threads.
    for (auto& thread : threads) {
        thread.join();
    }
    // The set folds equal pointers, so sixteen identical addresses leave one element, and a second
    // object would make it two.
    EXPECT_EQ(std::set<const Tamsu_NetLog*>(seen.begin(), seen.end()).size(), 1u);
    // Sixteen null slots would also fold to one element; comparing with a later call rules that
    // out.
    EXPECT_EQ(seen[0], &Tamsu_NetLog::Instance());
}

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both doubles are reached through a process-wide Get(), so they are reset before each
        // test to keep one test's records out of the next one's counts.
        FakeSubNet::Get().Reset();
        FakeLocalLog::Get().Reset();
    }
    // Returned by value, as a snapshot: a test has to take it after the log calls it wants to
    // examine.
    std::vector<FakeReporterEvent> Writes() { return FakeSubNet::Get().Events("write"); }
    std::vector<FakeLocalLogCall> LocalCalls() { return FakeLocalLog::Get().Calls(); }
};

TEST_F(FacadeTest, WithNoServerTheLocalLogIsStillWritten)
{
    Tamsu_NetLog log;
    EXPECT_EQ(log.WriteLog(ZLOG_LEVEL_INFO, "mod", "fn", "hello %d", 1), 0);
    const auto calls = LocalCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].withFileName);
    EXPECT_EQ(calls[0].level, ZLOG_LEVEL_INFO);
    EXPECT_EQ(calls[0].module, "mod");
    EXPECT_EQ(calls[0].funinfo, "fn");
    EXPECT_EQ(calls[0].format, "hello %d");  // no server: the local log formats it
    EXPECT_EQ(calls[0].text, "hello 1");
    EXPECT_TRUE(Writes().empty());
}

// With a server that takes the record, the message is formatted once and
// the local log gets the text; one that takes none leaves it to the local
// log, as when there is no server.
TEST_F(FacadeTest, TheMessageIsFormattedOnceWhenAServerTakesIt)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_ERROR);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "taken %d", 1);
    log.WriteLog(ZLOG_LEVEL_WARN, "m", "f", "below %d", 2);
    // The second server's lower minimum is what lets the next WARN record be taken; once it is
    // removed, the remaining minimum is ERROR and the same level is refused again.
    log.AddHTTPServerAddress("http://b", ZLOG_LEVEL_WARN);
    log.WriteLog(ZLOG_LEVEL_WARN, "m", "f", "taken by b %d", 3);
    log.RemoveHTTPServerAddress("http://b");
    log.WriteLog(ZLOG_LEVEL_WARN, "m", "f", "below again %d", 4);
    const auto calls = LocalCalls();
    // Stops the test on a wrong count, since the loop below indexes the four expected pairs by the
    // position of each call.
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"%s", "taken 1"},
        {"below %d", "below 2"},
        {"%s", "taken by b 3"},
        {"below again %d", "below again 4"}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].format, expected[i].first) << i;
        EXPECT_EQ(calls[i].text, expected[i].second) << i;
    }
    // "taken 1" to a; "taken by b 3" to both (the double filters nothing).
    EXPECT_EQ(Writes().size(), 3u);
}

TEST_F(FacadeTest, BothPathsFormatFromAllTheArguments)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    // Pointer, int and double arguments are mixed so that a skipped or reread argument would
    // change the text on either side.
    log.WriteLog(ZLOG_LEVEL_WARN, "m", "f", "%s-%d-%s-%.1f", "one", 2, "three", 4.0);
    ASSERT_EQ(LocalCalls().size(), 1u);
    EXPECT_EQ(LocalCalls()[0].text, "one-2-three-4.0");
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0].text, "one-2-three-4.0");
}

TEST_F(FacadeTest, LocalLogGetsTheWholeTextServersTheCut)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    const std::string text(6000, 'q');
    log.WriteLog(ZLOG_LEVEL_WARN, "m", "f", "%s", text.c_str());
    EXPECT_EQ(LocalCalls()[0].text, text);
    // Of the 6000 bytes the server gets the first 4094, so 1906 are cut, while the local log keeps
    // them all.
    EXPECT_EQ(Writes()[0].text, text.substr(0, 4094));
}

TEST_F(FacadeTest, FileNameReachesOnlyTheLocalLog)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(log.WriteLogWithFileName("/tmp/x.log", ZLOG_LEVEL_ERROR, "m", "f", "v=%d", 9), 0);
    EXPECT_EQ(log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "v=%d", 9), 0);
    const auto calls = LocalCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].withFileName);
    EXPECT_EQ(calls[0].fileName, "/tmp/x.log");
    EXPECT_EQ(calls[0].text, "v=9");
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    // The two server records are compared with each other, field by field, so a file name leaking
    // into any of these fields would make them differ.
    EXPECT_EQ(writes[0].level, writes[1].level);
    EXPECT_EQ(writes[0].module, writes[1].module);
    EXPECT_EQ(writes[0].funinfo, writes[1].funinfo);
    EXPECT_EQ(writes[0].text, writes[1].text);
}

// One clock reading per call: the local line is stamped with the instant
// the servers' record carries, through either entry; a call for the local
// log alone leaves the reading to it.
TEST_F(FacadeTest, TheLocalLineAndTheRecordShareOneClockReading)
{
    Tamsu_NetLog log;
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "alone");
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "one %d", 1);
    log.WriteLogWithFileName("/tmp/x.log", ZLOG_LEVEL_ERROR, "m", "f", "two %d", 2);
    const auto calls = LocalCalls();
    const auto writes = Writes();
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(calls[0].instantNs, -1);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const int64_t instantNs = calls[i + 1].instantNs;
        ASSERT_GT(instantNs, 0) << i;
        SYSTEMTIME local{};
        LocalTimeOfInstant(std::chrono::system_clock::time_point(
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::nanoseconds(instantNs))),
                           local);
        char stamp[kTimeStampBufSize];
        EXPECT_EQ(writes[i].stamp, std::string(stamp, WriteTimeStampText(local, stamp))) << i;
    }
}

TEST_F(FacadeTest, AThrowingLocalLogStopsTheRecord)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    // The local log runs before the servers, so its exception ends the record before a reporter is
    // called; both entry points still return 0.
    FakeLocalLog::Get().SetThrow(true);
    EXPECT_EQ(log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x"), 0);
    EXPECT_EQ(log.WriteLogWithFileName("f.log", ZLOG_LEVEL_ERROR, "m", "f", "x"), 0);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(FacadeTest, AThrowingReporterNeverReachesTheHost)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    // The fault is tied to the address, which must match the one added above. An exception that
    // escaped WriteLog would fail the test before the return value could be compared.
    FakeSubNet::Get().ThrowOnWrite("http://a");
    EXPECT_EQ(log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x"), 0);
}

TEST_F(FacadeTest, NullTextsAreTakenAsEmpty)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(log.WriteLog(ZLOG_LEVEL_ERROR, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(log.WriteLogWithFileName(nullptr, ZLOG_LEVEL_ERROR, nullptr, nullptr, nullptr), 0);
    for (const auto& call : LocalCalls()) {
        EXPECT_EQ(call.module, "");
        EXPECT_EQ(call.funinfo, "");
        EXPECT_EQ(call.text, "");
        // Holds for both calls: the first has no file name to give, the second passes null.
        EXPECT_EQ(call.fileName, "");
    }
    const auto writes = Writes();
    // Two writes show that a null format still produces a record, with empty text, and does not
    // drop it.
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes) {
        EXPECT_EQ(write.module, "");
        EXPECT_EQ(write.funinfo, "");
        EXPECT_EQ(write.text, "");
    }
}

TEST_F(FacadeTest, LevelsOutsideTheEnumerationPassUnchanged)
{
    Tamsu_NetLog log;
    // Written as a subtraction because 2147483648 does not fit an int. As the server's minimum,
    // this lowest int lets every level below through.
    log.AddHTTPServerAddress("http://a", static_cast<log_level>(-2147483647 - 1));
    for (int level : {-2147483647 - 1, -1, 0, 7, 121, 2147483647}) {
        log.WriteLog(static_cast<log_level>(level), "m", "f", "x");
    }
    std::vector<int> local;
    std::vector<int> servers;
    for (const auto& call : LocalCalls()) {
        local.push_back(call.level);
    }
    for (const auto& write : Writes()) {
        servers.push_back(write.level);
    }
    // Order and values must both match, so clamping 121 to ZLOG_LEVEL_FATAL, for example, would
    // fail here.
    const std::vector<int> expected{-2147483647 - 1, -1, 0, 7, 121, 2147483647};
    EXPECT_EQ(local, expected);
    EXPECT_EQ(servers, expected);
    // The minimum passed with the address must reach the reporter unchanged too.
    EXPECT_EQ(FakeSubNet::Get().Events("level")[0].level, -2147483647 - 1);
}

TEST_F(FacadeTest, OwnObjectsHaveTheirOwnServers)
{
    Tamsu_NetLog mine;
    mine.AddHTTPServerAddress("http://mine", ZLOG_LEVEL_DEBUG);
    // No test here adds a server to the shared instance, so a write could only come from a server
    // list shared with the local object.
    Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "to the instance");
    EXPECT_TRUE(Writes().empty());
    EXPECT_NE(&mine, &Tamsu_NetLog::Instance());
}

}  // namespace
