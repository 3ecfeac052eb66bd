// SPDX-License-Identifier: MIT
// The reporter with its writer thread, over the test double of the HTTP
// client: level filter, time stamp, queueing and the upload loop.
#include "zkSubNet.h"

#include "TextCut.h"

#include "doubles/FakeHttp.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>

namespace {

// While armed, every allocation on a writer thread (named "netlog-writer")
// fails, as it does when memory runs out; the failures are counted.
std::atomic<bool> g_writerAllocationsFail{false};
// Written on the writer thread and read by the test, so it is atomic. It is not cleared by arming
// the failures; a test that counts sets it to 0 first.
std::atomic<int> g_writerAllocationsFailed{0};

// Runs inside operator new, so it must not allocate itself: it compares the thread's own name in a
// stack buffer. Sixteen bytes hold the longest name Linux gives a thread, 15 characters and the
// terminating zero.
bool OnAWriterThread()
{
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
           std::strcmp(name, "netlog-writer") == 0;
}

// Arms the failures for a scope. The destructor disarms them, so a test that returns early from a
// failed ASSERT does not leave the writers of later tests without memory. Copying is deleted
// because a copy going out of scope would disarm them too early.
class WriterAllocationsFail {
public:
    WriterAllocationsFail() { g_writerAllocationsFail = true; }
    ~WriterAllocationsFail() { End(); }
    WriterAllocationsFail(const WriterAllocationsFail&) = delete;
    WriterAllocationsFail& operator=(const WriterAllocationsFail&) = delete;
    // May be called before the scope ends, to give memory back in the middle of a test; the
    // destructor's second call then changes nothing.
    void End() { g_writerAllocationsFail = false; }
};

}  // namespace

// Replaces the allocator of the whole test program, library code linked into it included. The flag
// is tested before the thread's name, so while nothing is armed an allocation costs one extra
// atomic load.
void* operator new(std::size_t size)
{
    if (g_writerAllocationsFail.load(std::memory_order_relaxed) && OnAWriterThread()) {
        g_writerAllocationsFailed.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must give a valid pointer even for size 0. One byte is asked for instead.
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace std::chrono_literals;
const char* const kAddress = "http://collector.test:8080";

// A fixed moment, so that a stamp taken at posting time cannot be mistaken for the record's own.
// It is 23 bytes long, the length the batch test checks for.
const char* const kStamp = "[20241126 10:15:30:250]";

// A record as the registry makes it: module and function cut for the
// servers, stamped.
int Offer(zkSubNet& reporter, log_level level, const char* module, const char* func,
          const char* text)
{
    // The registry gives the message cut already.
    const SharedNetLogItem record =
        NetLogRecord::Make(level, kStamp, std::string_view(module, CutForServers(module)),
                           std::string_view(func, CutForServers(func)), text);
    // 1 means the level passed the filter, 0 that it did not. It promises no delivery: a stopped
    // reporter and one with an empty address also return 1.
    return reporter.WriteLog(record);
}

// A body that is not valid JSON fails the test through EXPECT, since ASSERT cannot be used in a
// function that returns a value. The caller then goes on with whatever root holds, so callers
// check sizes before they index.
Json::Value Parse(const std::string& body)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(body.data(), body.data() + body.size(), &root, &errors)) << body;
    return root;
}

// Every record that reached the fake client, in order, as parsed objects.
std::vector<Json::Value> DeliveredRecords()
{
    // Each body is an array with one object per record, so the inner loop joins the batches into
    // one list. Tests can then compare records without knowing how the writer split them into
    // posts. A call counts from its start, even while the gate still holds it.
    std::vector<Json::Value> records;
    for (const auto& call : FakeHttp::Get().Calls()) {
        for (const auto& record : Parse(call.request.strBody)) {
            records.push_back(record);
        }
    }
    return records;
}

// Polls every 5 ms for at most 10 seconds and returns false when the time is up. It serves states
// the fake client cannot signal, such as the reporter's counters and the names of threads.
template <typename Condition>
bool WaitUntilTrue(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Waits for at least n records, so n = 0 returns true at once and extra records do not fail it.
// Callers compare the full list afterwards to catch those.
bool WaitForRecords(std::size_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (DeliveredRecords().size() >= n) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Keeps the order of the batch, so comparing the result with a list of texts also checks the order
// in which records were pushed.
std::vector<std::string> Contents(const Json::Value& batch)
{
    std::vector<std::string> contents;
    for (const auto& record : batch) {
        contents.push_back(record["content"].asString());
    }
    return contents;
}

class ReporterTest : public ::testing::Test {
protected:
    // The fake client is one object for the whole process. Without the reset, calls recorded by an
    // earlier test would satisfy this test's waits and shift its indexes.
    void SetUp() override { FakeHttp::Get().Reset(); }
    void TearDown() override { FakeHttp::Get().OpenGate(); }
};

// The writer posts the stamp the record was made with, however long after.
TEST_F(ReporterTest, PostsTheStampTheRecordWasMadeWithNotOneOfThePost)
{
    // With the gate closed the first post stays inside the fake client. Waiting for it to start
    // before offering the second record makes sure that the second one queues behind it instead of
    // joining the same batch.
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "held");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "queued behind it");
    std::this_thread::sleep_for(1100ms);  // a post of its own would show another second
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(WaitForRecords(2));
    for (const auto& record : DeliveredRecords()) {
        EXPECT_EQ(record["happentime"].asString(), kStamp);
    }
}

// --- level filter and queueing ------------------------------------------

struct FilterCase {
    const char* name;
    // When false, minimum is ignored and the reporter keeps the level it was constructed with.
    bool setLevel;
    int minimum;
    std::vector<int> offered;
    std::vector<int> passing;
};

class ReporterFilter : public ReporterTest, public ::testing::WithParamInterface<FilterCase> {};

// Checks the filter twice: by what WriteLog returns and by what reaches the client, so a record
// that is refused but still queued, or accepted and then lost, shows up.
TEST_P(ReporterFilter, PassesLevelsAtOrAboveTheMinimum)
{
    const FilterCase& c = GetParam();
    zkSubNet reporter(kAddress);
    if (c.setLevel) {
        reporter.SetReportLevel(static_cast<log_level>(c.minimum));
    }
    std::vector<int> accepted;
    for (int level : c.offered) {
        const int result = Offer(reporter, static_cast<log_level>(level), "m", "f", "x");
        ASSERT_TRUE(result == 0 || result == 1);
        if (result == 1) {
            accepted.push_back(level);
        }
    }
    EXPECT_EQ(accepted, c.passing);
    ASSERT_TRUE(WaitForRecords(c.passing.size()));
    std::vector<int> delivered;
    for (const auto& record : DeliveredRecords()) {
        delivered.push_back(record["level"].asInt());
    }
    EXPECT_EQ(delivered, c.passing);
}

// The comparison is numeric, signed and inclusive, and is not tied to the enumerators. With
// minimum 100, 99 is refused and 100 passes; with minimum 0, -1 is refused; with minimum -10, -11
// is refused and -10 passes.
INSTANTIATE_TEST_SUITE_P(
    Levels, ReporterFilter,
    ::testing::Values(
        FilterCase{"DefaultIsError", false, 0, {20, 40, 60, 80, 100, 120}, {100, 120}},
        FilterCase{
            "DebugPassesAll", true, 20, {20, 40, 60, 80, 100, 120}, {20, 40, 60, 80, 100, 120}},
        FilterCase{"Boundary", true, 100, {99, 100, 101}, {100, 101}},
        FilterCase{"NonEnumeratorMinimum", true, 50, {40, 49, 50, 60}, {50, 60}},
        FilterCase{"ZeroPassesStandard", true, 0, {20, 120, -1, 0}, {20, 120, 0}},
        FilterCase{"NegativeLevels", true, -10, {-11, -10, 20, 1000000}, {-10, 20, 1000000}}),
    [](const ::testing::TestParamInfo<FilterCase>& testCase) {
        return std::string(testCase.param.name);
    });

// The two records may travel in one post or in two, and the joined list hides the difference.
// Quotes, a tab and a two-byte UTF-8 character must come back unchanged from the JSON escaping.
TEST_F(ReporterTest, QueuesTheCallersTextsUnchangedAndEmptyTextsAsEmpty)
{
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_FATAL, "mod\xC3\xA9", "Func(int)", "a \"b\"\tc");
    Offer(reporter, ZLOG_LEVEL_FATAL, "", "", "");
    ASSERT_TRUE(WaitForRecords(2));
    const auto records = DeliveredRecords();
    EXPECT_EQ(records[0]["module"].asString(), "mod\xC3\xA9");
    EXPECT_EQ(records[0]["func"].asString(), "Func(int)");
    EXPECT_EQ(records[0]["content"].asString(), "a \"b\"\tc");
    EXPECT_EQ(records[0]["level"].asInt(), 120);
    EXPECT_EQ(records[1]["module"].asString(), "");
    EXPECT_EQ(records[1]["func"].asString(), "");
    EXPECT_EQ(records[1]["content"].asString(), "");
}

// The level is applied when a record is offered, not when the writer takes it. The record queued
// at 100 is still posted after the minimum rises to 120, while the next one at 100 is refused.
TEST_F(ReporterTest, NewLevelLeavesQueuedRecordsQueued)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "queued");
    reporter.SetReportLevel(ZLOG_LEVEL_FATAL);
    EXPECT_EQ(Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "filtered"), 0);
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    EXPECT_EQ(Contents(Parse(FakeHttp::Get().Calls()[1].request.strBody)),
              std::vector<std::string>{"queued"});
}

// The record in flight has left the queue and takes no place in it. Of the 400 offered behind it
// the oldest 99 are pushed out, which leaves 100 to 400, that is 301 records.
TEST_F(ReporterTest, FullQueueKeepsTheNewest301)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "first");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    for (int i = 1; i <= 400; ++i) {
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", std::to_string(i).c_str());
    }
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    const auto contents = Contents(Parse(FakeHttp::Get().Calls()[1].request.strBody));
    ASSERT_EQ(contents.size(), 301u);
    EXPECT_EQ(contents.front(), "100");
    EXPECT_EQ(contents.back(), "400");
}

// Records written over dropped ones, whose strings were longer, carry their
// own texts and nothing else, for lengths around the short-string and cut
// limits.
TEST_F(ReporterTest, RecordsWrittenOverDroppedOnesCarryExactlyTheirOwnTexts)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "first");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    const std::string longest(6000, 'L');
    // These 301 records fill the queue exactly, so each record of the second loop pushes one of
    // them out. Any 'L' in the batch would be left over from a dropped record.
    for (int i = 0; i < 301; ++i) {
        Offer(reporter, ZLOG_LEVEL_FATAL, longest.c_str(), longest.c_str(), longest.c_str());
    }
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 100, 4093, 4094, 4095, 6000};
    struct Expected {
        int level;
        std::string module;
        std::string func;
        std::string content;
    };
    std::vector<Expected> expected;
    // The indexes step at different speeds to mix long and short texts in one record. For i = 27
    // the module has lengths[7] = 4094 bytes, the function lengths[2] = 15 and the content
    // lengths[0] = 0.
    for (int i = 0; i < 301; ++i) {
        const std::string module(lengths[i % 10], 'm');
        const std::string func(lengths[i / 10 % 10], 'f');
        const std::string content(lengths[(i + 3) % 10], 'c');
        // Levels run from 100 to 400, so each record has its own and a swapped pair would be
        // noticed. None is below the default minimum, so the filter refuses nothing.
        Offer(reporter, static_cast<log_level>(ZLOG_LEVEL_ERROR + i), module.c_str(), func.c_str(),
              content.c_str());
        // Offer cuts module and function to 4094 bytes but passes the content whole. The reporter
        // adds no cut of its own, so a content of 6000 bytes is expected back in full.
        expected.push_back(
            {ZLOG_LEVEL_ERROR + i, module.substr(0, 4094), func.substr(0, 4094), content});
    }
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    const Json::Value batch = Parse(FakeHttp::Get().Calls()[1].request.strBody);
    ASSERT_EQ(batch.size(), expected.size());
    for (Json::ArrayIndex i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i]["level"].asInt(), expected[i].level) << i;
        EXPECT_EQ(batch[i]["module"].asString(), expected[i].module) << i;
        EXPECT_EQ(batch[i]["func"].asString(), expected[i].func) << i;
        EXPECT_EQ(batch[i]["content"].asString(), expected[i].content) << i;
        EXPECT_EQ(batch[i]["happentime"].asString().size(), 23u) << i;
    }
}

// --- the writer loop -------------------------------------------------------

TEST_F(ReporterTest, EachBatchIsOnePostOfEverythingQueuedInPushOrder)
{
    // Holding r0 in the client lets r1 to r4 gather in the queue. Without the gate the writer
    // could take them in several smaller batches and the expected split would depend on timing.
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "r0");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    for (const char* text : {"r1", "r2", "r3", "r4"}) {
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", text);
    }
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    const auto calls = FakeHttp::Get().Calls();
    EXPECT_EQ(Contents(Parse(calls[0].request.strBody)), std::vector<std::string>{"r0"});
    EXPECT_EQ(Contents(Parse(calls[1].request.strBody)),
              (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
    char host[256] = {};
    // One byte less than the buffer is offered because gethostname need not terminate a name it
    // had to truncate. The zeroed last byte then ends the string.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // First and last record number of each batch, counted from 1: r0 is 1, and r1 to r4 are 2 to
    // 5.
    const std::string sequences[] = {"1-1", "2-5"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const tag_http_Request& request = calls[i].request;
        EXPECT_EQ(request.strUrl, std::string(kAddress) + "/api/unloadlog");
        EXPECT_EQ(request.strMothod, "post");
        EXPECT_EQ(request.strContentType, "application/json");
        EXPECT_TRUE(request.isOutUTF);
        EXPECT_EQ(request.nTimeOut, 3);
        EXPECT_TRUE(request.strNetAddress.empty());
        EXPECT_TRUE(request.strVersion.empty());
        EXPECT_TRUE(request.strBodyFileName.empty());
        // One stream for the reporter, the batch's numbers, this host.
        EXPECT_EQ(request.vrHeader.size(), 3u);
        // at() throws when a header is absent, which gtest reports as a failure of this test.
        EXPECT_TRUE(
            std::regex_match(request.vrHeader.at("X-NetLog-Stream"), std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(request.vrHeader.at("X-NetLog-Stream"),
                  calls[0].request.vrHeader.at("X-NetLog-Stream"));
        EXPECT_EQ(request.vrHeader.at("X-NetLog-Sequence"), sequences[i]);
        EXPECT_EQ(request.vrHeader.at("X-NetLog-Host"), host);
        EXPECT_EQ(calls[i].client, calls[0].client);  // one client for every batch
    }
}

TEST_F(ReporterTest, UrlIsPlainConcatenation)
{
    for (const std::string address : {"http://h:1/", "http://h:1/api/unloadlog", "h:1"}) {
        // Clears the call of the previous round, which would satisfy the wait below. That round's
        // reporter is already destroyed, so it can add no late call.
        FakeHttp::Get().Reset();
        zkSubNet reporter(address);
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "x");
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
        EXPECT_EQ(FakeHttp::Get().Calls()[0].request.strUrl, address + "/api/unloadlog");
    }
}

class ReporterResult : public ReporterTest, public ::testing::WithParamInterface<int32_t> {};

// "b" is offered after the first post has ended, so it has to wait out the pause. The second body
// holding "b" alone also shows that "a" is not sent again after a failure.
TEST_P(ReporterResult, NextBatchFollowsThePauseWhateverDoHttpReturns)
{
    FakeHttp::Get().SetResult(GetParam());
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "a");
    ASSERT_TRUE(FakeHttp::Get().WaitForEnded(1));
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "b");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    const auto calls = FakeHttp::Get().Calls();
    EXPECT_EQ(Contents(Parse(calls[1].request.strBody)), std::vector<std::string>{"b"});
    EXPECT_GE(calls[1].started - calls[0].ended, 100ms);
}

INSTANTIATE_TEST_SUITE_P(Results, ReporterResult, ::testing::Values(0, -1, 404, 500));

TEST_F(ReporterTest, ThrowingDoHttpLosesTheBatchAndSkipsThePause)
{
    FakeHttp::Get().SetThrow(true);
    zkSubNet reporter(kAddress);
    // With the pause every gap would be 100 ms or more; without it, a gap
    // is the time of one wake-up. Five tries make a slow machine harmless.
    std::chrono::steady_clock::duration shortest = std::chrono::hours(1);
    // Each round makes two posts, numbers 2 * round + 1 and 2 * round + 2; round 2, for example,
    // waits for the fifth and the sixth. Calls are indexed from 0, hence one less below.
    for (std::size_t round = 0; round < 5; ++round) {
        FakeHttp::Get().CloseGate();
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "lost");
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2 * round + 1));
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "next");
        FakeHttp::Get().OpenGate();
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2 * round + 2));
        // The second post must be over before the next round closes the gate, or the gate would
        // hold this one and the counts would no longer match.
        ASSERT_TRUE(FakeHttp::Get().WaitForEnded(2 * round + 2));
        const auto calls = FakeHttp::Get().Calls();
        EXPECT_EQ(Contents(Parse(calls[2 * round + 1].request.strBody)),
                  std::vector<std::string>{"next"});
        // One gap below 100 ms is proof enough that no pause was made, so the shortest is kept and
        // slow rounds do not matter.
        shortest = std::min(shortest, calls[2 * round + 1].started - calls[2 * round].ended);
    }
    EXPECT_LT(shortest, 100ms);
}

// Records are accepted as usual although they cannot be sent. The inner scope destroys the
// reporter before the calls are checked, so its writer can no longer add one.
TEST_F(ReporterTest, EmptyAddressNeverCallsTheClient)
{
    {
        zkSubNet reporter("");
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "x"), 1);
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(FakeHttp::Get().Calls().empty());
}

// Some reporters are destroyed before their writer has settled into waiting. A stop that the
// writer could miss would make this loop hang.
TEST_F(ReporterTest, DestroyingAnIdleReporterEndsItsWriter)
{
    for (int i = 0; i < 20; ++i) {
        zkSubNet reporter(kAddress);
    }
    EXPECT_EQ(FakeHttp::Get().LiveClients(), 0);
    EXPECT_TRUE(FakeHttp::Get().Calls().empty());
}

TEST_F(ReporterTest, DestroyingDuringARequestWaitsForItAndThePauseAndSendsNothingMore)
{
    FakeHttp::Get().CloseGate();
    auto reporter = std::make_unique<zkSubNet>(kAddress);
    Offer(*reporter, ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    Offer(*reporter, ZLOG_LEVEL_ERROR, "m", "f", "discarded 1");
    Offer(*reporter, ZLOG_LEVEL_ERROR, "m", "f", "discarded 2");
    std::atomic<bool> destroyed{false};
    std::chrono::steady_clock::time_point destroyedAt;
    // The destructor blocks until the gate opens, so it needs a thread of its own; on this thread
    // the test would wait for itself. destroyedAt needs no lock because it is read after the join.
    std::thread destroyer([&] {
        reporter.reset();
        destroyedAt = std::chrono::steady_clock::now();
        destroyed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroyed.load());  // still waiting for the request
    FakeHttp::Get().OpenGate();
    destroyer.join();
    const auto calls = FakeHttp::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The writer still makes its pause after the last post, so destruction ends at least 100 ms
    // after that post did.
    EXPECT_GE(destroyedAt - calls[0].ended, 100ms);
    EXPECT_EQ(FakeHttp::Get().LiveClients(), 0);
}

TEST_F(ReporterTest, StopDiscardsTheQueueAndLetsThePostInProgressFinish)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "discarded");
    // Stop returns without waiting for the post in progress. The gate is opened further down on
    // this same thread, so a Stop that waited would never return.
    reporter.Stop();
    // The result is 1 because the level passes, even though a stopped reporter queues nothing
    // more.
    EXPECT_EQ(Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "refused"), 1);
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForEnded(1));
    std::this_thread::sleep_for(300ms);  // past the pause: a second post would have begun
    EXPECT_EQ(FakeHttp::Get().Calls().size(), 1u);
}

// --- status ---------------------------------------------------------------

tag_NetLogServerStatus StatusOf(zkSubNet& reporter)
{
    tag_NetLogServerStatus status;
    reporter.GetStatus(status);
    return status;
}

// Holds while no post is in progress. Records already taken but not yet answered are in none of
// the sums, and their batch already counts as posted, so callers wait for the counters to settle
// first. After the burst test: 401 accepted = 0 queued + 99 dropped + 302 delivered.
void ExpectEveryRecordAccountedFor(const tag_NetLogServerStatus& status)
{
    EXPECT_EQ(status.dwAccepted, status.dwQueued + status.dwDroppedFull + status.dwDroppedError +
                                     status.dwRecordsDelivered + status.dwRecordsFailed);
    EXPECT_EQ(status.dwBatchesPosted, status.dwBatchesDelivered + status.dwBatchesFailed);
}

// The first group is what the fake client is told to return, report or throw; delivered and
// lastError are what the reporter must make of it.
struct OutcomeCase {
    const char* name;
    int32_t result;
    int32_t status;
    const char* clientError;
    bool doThrow;
    bool delivered;
    const char* lastError;
};

class ReporterOutcome : public ReporterTest, public ::testing::WithParamInterface<OutcomeCase> {};

// What the client returned decides what a batch counts as, and the words
// of the last failure.
TEST_P(ReporterOutcome, CountsTheBatchAndSaysWhy)
{
    const OutcomeCase& c = GetParam();
    FakeHttp::Get().SetResult(c.result);
    FakeHttp::Get().SetAnswer(c.status, c.clientError);
    FakeHttp::Get().SetThrow(c.doThrow);
    zkSubNet reporter(kAddress);
    reporter.SetReportLevel(ZLOG_LEVEL_DEBUG);
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "one");
    Offer(reporter, ZLOG_LEVEL_DEBUG, "m", "f", "two");
    // The writer may take both records at once or one by one, so the wait goes by records and
    // accepts one batch or two. The counters are updated after the client returns, so the end of a
    // call is not enough to wait for.
    ASSERT_TRUE(WaitUntilTrue([&] {
        const auto status = StatusOf(reporter);
        return status.dwBatchesDelivered + status.dwBatchesFailed >= 1 && status.dwQueued == 0 &&
               status.dwBatchesPosted == status.dwBatchesDelivered + status.dwBatchesFailed &&
               status.dwRecordsDelivered + status.dwRecordsFailed == 2;
    }));
    const auto status = StatusOf(reporter);
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.nReportLevel, ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(status.dwAccepted, 2u);
    EXPECT_EQ(status.dwRecordsDelivered, c.delivered ? 2u : 0u);
    EXPECT_EQ(status.dwRecordsFailed, c.delivered ? 0u : 2u);
    // A post that threw has no answer, so the status is 0 although the fake was set up with 200.
    EXPECT_EQ(status.nLastStatus, c.doThrow ? 0 : c.status);
    EXPECT_EQ(status.strLastError, c.lastError);
    EXPECT_GE(c.delivered ? status.tmLastDelivered : status.tmLastFailed, before);
    // The time of the outcome that did not happen stays 0.
    EXPECT_EQ(c.delivered ? status.tmLastFailed : status.tmLastDelivered, 0);
}

// Delivery takes both a result of 0 and a success status: 200 and 204 count, 301 and 502 do not.
// When the client itself fails, its own words are kept rather than the status.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReporterOutcome,
    ::testing::Values(OutcomeCase{"Answered200", 0, 200, "", false, true, ""},
                      OutcomeCase{"Answered204", 0, 204, "", false, true, ""},
                      OutcomeCase{"Answered502", 0, 502, "", false, false, "HTTP 502"},
                      OutcomeCase{"Answered301", 0, 301, "", false, false, "HTTP 301"},
                      OutcomeCase{"NoAnswer", -1, 0, "could not connect: refused", false, false,
                                  "could not connect: refused"},
                      // A status line came, then the connection broke: no delivery.
                      OutcomeCase{"BrokenAfterTheStatusLine", -1, 200, "connection broken: reset",
                                  false, false, "connection broken: reset"},
                      OutcomeCase{"ClientThrows", 0, 200, "", true, false,
                                  "not posted: fake transport failure"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& testCase) {
        return std::string(testCase.param.name);
    });

// A burst beyond the bound while a post is in flight: the records dropped
// are counted, and the next batch's numbers begin after the gap they left.
TEST_F(ReporterTest, DroppedRecordsAreCountedAndLeaveAGapInTheNumbers)
{
    FakeHttp::Get().SetAnswer(200);
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    for (int i = 1; i <= 400; ++i) {
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", std::to_string(i).c_str());
    }
    // Read while the gate is closed, so the numbers stand still: 400 records were offered behind
    // the one in flight, 301 fit and 99 were dropped.
    const auto queued = StatusOf(reporter);
    EXPECT_EQ(queued.dwQueued, 301u);
    EXPECT_EQ(queued.dwDroppedFull, 99u);
    EXPECT_EQ(queued.dwBatchesPosted, 1u);  // the one in flight
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForEnded(2));
    // The fake sees a call end before the reporter has counted it, so the counter needs a wait of
    // its own.
    ASSERT_TRUE(WaitUntilTrue([&] { return StatusOf(reporter).dwBatchesDelivered == 2; }));
    const auto calls = FakeHttp::Get().Calls();
    EXPECT_EQ(calls[0].request.vrHeader.at("X-NetLog-Sequence"), "1-1");
    // Numbers are given to records before any are dropped. The one in flight is 1 and text i gets
    // i + 1, so the dropped texts 1 to 99 take 2 to 100 with them and the batch begins at 101.
    EXPECT_EQ(calls[1].request.vrHeader.at("X-NetLog-Sequence"), "101-401");
    const auto status = StatusOf(reporter);
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.dwAccepted, 401u);
    EXPECT_EQ(status.dwRecordsDelivered, 302u);
    EXPECT_EQ(status.dwDroppedFull, 99u);
}

// Each reporter is a stream of its own; a new one begins at 1.
TEST_F(ReporterTest, EachReporterIsAStreamOfItsOwn)
{
    std::set<std::string> streams;
    for (int i = 0; i < 3; ++i) {
        FakeHttp::Get().Reset();
        zkSubNet reporter(kAddress);
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "x");
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
        const auto headers = FakeHttp::Get().Calls()[0].request.vrHeader;
        EXPECT_EQ(headers.at("X-NetLog-Sequence"), "1-1");
        streams.insert(headers.at("X-NetLog-Stream"));
    }
    EXPECT_EQ(streams.size(), 3u);
}

// An address that no post can be made for is never posted to: its status
// says why from the start, in the library's words and with the offset of
// the byte at fault, and its batches count as failed.
TEST_F(ReporterTest, AnAddressNoPostCanBeMadeForFailsEveryBatchWithTheReason)
{
    const struct {
        const char* address;
        const char* why;
    } cases[] = {
        {"", "the address is empty"},
        {"http:", "is not followed by \"//\" and a host"},
        {"http:/x", "is not followed by \"//\" and a host"},
        {"http://", "names no host"},
        {"https:///x", "names no host"},
        {"http://:8080", "names no host before the ':' at offset 7"},
        {"http://127.0.0.1:8080 ", "holds a space at offset 21"},
        {"http://us er:pw@127.0.0.1/", "holds a space at offset 9"},
        {"http://127.0.0.1:99999", "port 99999 at offset 17 is out of range"},
        {"http://127.0.0.1:0", "port 0 at offset 17 is out of range"},
        {"http://127.0.0.1:8a/", "the port 8a at offset 17 is not a number"},
        {"http://127.0.0.1:80/ok?x=1", "holds a '?' at offset 22"},
        {"http://127.0.0.1/a#b", "holds a '#' at offset 18"},
        {"http://127.0.0.1/\ta", "holds a control byte 0x09 at offset 17"},
        {"http://a$b/", "the host holds a '$' at offset 8"},
        {"http://h\xc3\xa9/", "the host holds the byte 0xc3 at offset 8"},
        {"http://::1:8080/", "names no host before the ':' at offset 7"},
        {"http://127.0.0.1:80:81/", "a second ':' at offset 19"},
        {"http://[::1/", "has no ']'"},
        {"http://[zz]:80/", "the host [zz] is not an IPv6 address"},
        {"http://a@b@127.0.0.1/", "a second '@' at offset 10"},
        {"ftp://127.0.0.1/", "the scheme ftp is not http or https"},
    };
    for (const auto& c : cases) {
        zkSubNet reporter(c.address);
        // Read before any record is offered, which shows that the address is judged when the
        // reporter is made.
        const auto registered = StatusOf(reporter);
        EXPECT_NE(registered.strLastError.find(c.why), std::string::npos)
            << c.address << ": " << registered.strLastError;
        EXPECT_NE(registered.strLastError.find("nothing is sent"), std::string::npos) << c.address;
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", "x");
        ASSERT_TRUE(WaitUntilTrue([&] { return StatusOf(reporter).dwRecordsFailed == 1; }))
            << c.address;
        const auto status = StatusOf(reporter);
        EXPECT_EQ(status.dwBatchesFailed, 1u) << c.address;
        EXPECT_EQ(status.nLastStatus, 0) << c.address;
        // The failed batch must leave the reason as it was, not replace it with a vaguer message
        // about the post.
        EXPECT_EQ(status.strLastError, registered.strLastError) << c.address;
    }
    EXPECT_TRUE(FakeHttp::Get().Calls().empty());
}

// The names of this process's threads.
std::multiset<std::string> ThreadNames()
{
    // A multiset, because several writers share one name and the tests count them.
    std::multiset<std::string> names;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            // Leaves out "." and ".."; the other entries are thread ids. A thread that ends before
            // its comm file is opened yields an empty name, which does not disturb the counts of
            // named ones.
            if (entry->d_name[0] != '.') {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                names.insert(name);
            }
        }
        ::closedir(tasks);
    }
    return names;
}

// Each writer names itself; the thread that made the reporter keeps its name.
TEST_F(ReporterTest, EachWriterIsNamedAndTheHostsThreadKeepsItsName)
{
    ASSERT_EQ(pthread_setname_np(pthread_self(), "host-thread"), 0);
    {
        zkSubNet first(kAddress);
        zkSubNet second("http://other.test:8080");
        // On Linux a new thread starts with its creator's name, so the writers are called
        // "host-thread" until they rename themselves. That is why this is polled and not read
        // once.
        ASSERT_TRUE(WaitUntilTrue([] { return ThreadNames().count("netlog-writer") == 2; }));
        char name[16] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
        EXPECT_STREQ(name, "host-thread");
    }
    EXPECT_EQ(ThreadNames().count("netlog-writer"), 0u);
}

// A take that finds no memory for its batch leaves the records queued and
// tries again after the pause, not at once: while memory stays short the
// writer makes one attempt per pause, far from the thousands a spin makes.
// Once memory is back, the records go out whole and the counts add up.
TEST_F(ReporterTest, NoMemoryForABatchKeepsItQueuedAndTheWriterWaitsForThePause)
{
    FakeHttp::Get().SetAnswer(200);
    zkSubNet reporter(kAddress);
    // The failing allocator recognises the writer by its name. Arming it before the writer has
    // named itself would let early allocations through.
    ASSERT_TRUE(WaitUntilTrue([] { return ThreadNames().count("netlog-writer") == 1; }));
    g_writerAllocationsFailed = 0;
    // Declared after the reporter and so destroyed before it: if an ASSERT ends the test early,
    // memory is back before the reporter's destructor waits for its writer.
    WriterAllocationsFail failing;
    for (int i = 1; i <= 5; ++i) {
        Offer(reporter, ZLOG_LEVEL_ERROR, "m", "f", std::to_string(i).c_str());
    }
    // Two failures show that the writer survived the first one and tried again. The test's own
    // thread still allocates, so the offers above succeed.
    ASSERT_TRUE(WaitUntilTrue([] { return g_writerAllocationsFailed.load() >= 2; }));
    std::this_thread::sleep_for(500ms);
    failing.End();
    // About one attempt per 100 ms pause; a machine that is slow makes fewer.
    EXPECT_LT(g_writerAllocationsFailed.load(), 50);
    ASSERT_TRUE(WaitForRecords(5));
    EXPECT_EQ(Contents(Parse(FakeHttp::Get().Calls().at(0).request.strBody)),
              (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    ASSERT_TRUE(WaitUntilTrue([&] { return StatusOf(reporter).dwRecordsDelivered == 5; }));
    const auto status = StatusOf(reporter);
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.dwAccepted, 5u);
    EXPECT_EQ(status.dwDroppedFull + status.dwDroppedError + status.dwRecordsFailed, 0u);
    // The takes that found no memory are not counted as posts, and the five records go out
    // together in the first one that succeeds.
    EXPECT_EQ(status.dwBatchesPosted, 1u);
}

}  // namespace
