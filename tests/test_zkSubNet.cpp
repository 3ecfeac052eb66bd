// SPDX-License-Identifier: MIT
// The reporter with its writer thread, over the test double of the HTTP
// client: level filter, time stamp, queueing, the upload loop and the body.
#include "zkSubNet.h"

#include "doubles/FakeHttp.h"
#include "support/SystemTimeOf.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

struct zkSubNetAccess {
    static std::string FormatLogItem(const std::vector<tag_NetLogItem>& varlist)
    {
        return zkSubNet::FormatLogItem(varlist);
    }
};

namespace {

using namespace std::chrono_literals;
const char* const kAddress = "http://collector.test:8080";

tag_NetLogItem Item(int level, std::string time, std::string module, std::string func,
                    std::string log)
{
    tag_NetLogItem item;
    item.loglevel = level;
    item.strBeginTime = std::move(time);
    item.strModuleName = std::move(module);
    item.strFuncinfo = std::move(func);
    item.strLog = std::move(log);
    return item;
}

std::string Body(const std::vector<tag_NetLogItem>& items)
{
    return zkSubNetAccess::FormatLogItem(items);
}

std::string ContentBody(const std::string& content)
{
    return Body({Item(100, "t", "m", "f", content)});
}

std::string ExpectedContentBody(const std::string& escaped)
{
    return "[{\"content\":\"" + escaped +
           "\",\"func\":\"f\",\"happentime\":\"t\",\"level\":100,\"module\":\"m\"}]\n";
}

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
    std::vector<Json::Value> records;
    for (const auto& call : FakeHttp::Get().Calls()) {
        for (const auto& record : Parse(call.request.strBody)) {
            records.push_back(record);
        }
    }
    return records;
}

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
    void SetUp() override { FakeHttp::Get().Reset(); }
    void TearDown() override { FakeHttp::Get().OpenGate(); }
};

// --- time stamp -----------------------------------------------------------

std::string Stamp(const SYSTEMTIME& time)
{
    char chBuff[kTimeStampBufSize] = {};
    FormatTimeStamp(time, chBuff);
    return chBuff;
}

TEST(TimeStamp, MonthAndDayAreLeftJustifiedInTwoColumns)
{
    EXPECT_EQ(Stamp(SystemTimeOf(2024, 3, 5, 9, 7, 2, 45)), "[20243 5  09:07:02:045]");
    EXPECT_EQ(Stamp(SystemTimeOf(2024, 11, 5, 14, 30, 9, 7)), "[2024115  14:30:09:007]");
    EXPECT_EQ(Stamp(SystemTimeOf(2024, 12, 25, 23, 59, 59, 999)), "[20241225 23:59:59:999]");
    EXPECT_EQ(Stamp(SystemTimeOf(2024, 12, 25, 23, 59, 59, 999)).size(), 23u);
}

TEST(TimeStamp, LargestFieldsFitTheBuffer)
{
    const std::string stamp = Stamp(SystemTimeOf(65535, 65535, 65535, 65535, 65535, 65535, 65535));
    EXPECT_EQ(stamp, "[655356553565535 65535:65535:65535:65535]");
    EXPECT_LT(stamp.size(), kTimeStampBufSize);
}

TEST(TimeStamp, LocalTimeTruncatesMilliseconds)
{
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 9;
    when.tm_min = 7;
    when.tm_sec = 2;
    const auto instant =
        std::chrono::system_clock::from_time_t(timegm(&when)) + std::chrono::microseconds(45900);
    SYSTEMTIME local{};
    LocalTimeOfInstant(instant, local);
    EXPECT_EQ(Stamp(local), "[20243 5  09:07:02:045]");
    EXPECT_EQ(local.wDayOfWeek, 2);  // a Tuesday
    if (previous != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(ReporterTest, StampIsTheMomentOfAcceptance)
{
    SYSTEMTIME before{};
    GetLocalTime(before);
    {
        zkSubNet reporter(kAddress);
        reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x");
        ASSERT_TRUE(WaitForRecords(1));
    }
    const std::string stamp = DeliveredRecords()[0]["happentime"].asString();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[\d{4}[ \d]{4} \d\d:\d\d:\d\d:\d{3}\])")))
        << stamp;
    EXPECT_EQ(stamp.substr(0, 5), "[" + std::to_string(before.wYear));
}

// --- level filter and queueing ------------------------------------------

struct FilterCase {
    const char* name;
    bool setLevel;
    int minimum;
    std::vector<int> offered;
    std::vector<int> passing;
};

class ReporterFilter : public ReporterTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ReporterFilter, PassesLevelsAtOrAboveTheMinimum)
{
    const FilterCase& c = GetParam();
    zkSubNet reporter(kAddress);
    if (c.setLevel) {
        reporter.SetReportLevel(static_cast<log_level>(c.minimum));
    }
    std::vector<int> accepted;
    for (int level : c.offered) {
        const int result = reporter.WriteLog(static_cast<log_level>(level), "m", "f", "x");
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

TEST_F(ReporterTest, QueuesTheCallersTextsUnchangedAndEmptyTextsAsEmpty)
{
    zkSubNet reporter(kAddress);
    reporter.WriteLog(ZLOG_LEVEL_FATAL, "mod\xC3\xA9", "Func(int)", "a \"b\"\tc");
    reporter.WriteLog(ZLOG_LEVEL_FATAL, "", "", "");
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

TEST_F(ReporterTest, NewLevelLeavesQueuedRecordsQueued)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "queued");
    reporter.SetReportLevel(ZLOG_LEVEL_FATAL);
    EXPECT_EQ(reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "filtered"), 0);
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    EXPECT_EQ(Contents(Parse(FakeHttp::Get().Calls()[1].request.strBody)),
              std::vector<std::string>{"queued"});
}

TEST_F(ReporterTest, FullQueueKeepsTheNewest301)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "first");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    for (int i = 1; i <= 400; ++i) {
        reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", std::to_string(i).c_str());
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
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "first");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    const std::string longest(6000, 'L');
    for (int i = 0; i < 301; ++i) {
        reporter.WriteLog(ZLOG_LEVEL_FATAL, longest.c_str(), longest.c_str(), longest.c_str());
    }
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 100, 4093, 4094, 4095, 6000};
    struct Expected {
        int level;
        std::string module;
        std::string func;
        std::string content;
    };
    std::vector<Expected> expected;
    for (int i = 0; i < 301; ++i) {
        const std::string module(lengths[i % 10], 'm');
        const std::string func(lengths[i / 10 % 10], 'f');
        const std::string content(lengths[(i + 3) % 10], 'c');
        reporter.WriteLog(static_cast<log_level>(ZLOG_LEVEL_ERROR + i), module.c_str(),
                          func.c_str(), content.c_str());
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
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "r0");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    for (const char* text : {"r1", "r2", "r3", "r4"}) {
        reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", text);
    }
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2));
    const auto calls = FakeHttp::Get().Calls();
    EXPECT_EQ(Contents(Parse(calls[0].request.strBody)), std::vector<std::string>{"r0"});
    EXPECT_EQ(Contents(Parse(calls[1].request.strBody)),
              (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
    for (const auto& call : calls) {
        const tag_http_Request& request = call.request;
        EXPECT_EQ(request.strUrl, std::string(kAddress) + "/api/unloadlog");
        EXPECT_EQ(request.strMothod, "post");
        EXPECT_EQ(request.strContentType, "application/json");
        EXPECT_TRUE(request.isOutUTF);
        EXPECT_EQ(request.nTimeOut, 3);
        EXPECT_TRUE(request.strNetAddress.empty());
        EXPECT_TRUE(request.strVersion.empty());
        EXPECT_TRUE(request.strBodyFileName.empty());
        EXPECT_TRUE(request.vrHeader.empty());
        EXPECT_EQ(call.client, calls[0].client);  // one client for every batch
    }
}

TEST_F(ReporterTest, UrlIsPlainConcatenation)
{
    for (const std::string address : {"http://h:1/", "http://h:1/api/unloadlog", " x "}) {
        FakeHttp::Get().Reset();
        zkSubNet reporter(address);
        reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x");
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
        EXPECT_EQ(FakeHttp::Get().Calls()[0].request.strUrl, address + "/api/unloadlog");
    }
}

class ReporterResult : public ReporterTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ReporterResult, NextBatchFollowsThePauseWhateverDoHttpReturns)
{
    FakeHttp::Get().SetResult(GetParam());
    zkSubNet reporter(kAddress);
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "a");
    ASSERT_TRUE(FakeHttp::Get().WaitForEnded(1));
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "b");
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
    for (std::size_t round = 0; round < 5; ++round) {
        FakeHttp::Get().CloseGate();
        reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "lost");
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2 * round + 1));
        reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "next");
        FakeHttp::Get().OpenGate();
        ASSERT_TRUE(FakeHttp::Get().WaitForStarted(2 * round + 2));
        ASSERT_TRUE(FakeHttp::Get().WaitForEnded(2 * round + 2));
        const auto calls = FakeHttp::Get().Calls();
        EXPECT_EQ(Contents(Parse(calls[2 * round + 1].request.strBody)),
                  std::vector<std::string>{"next"});
        shortest = std::min(shortest, calls[2 * round + 1].started - calls[2 * round].ended);
    }
    EXPECT_LT(shortest, 100ms);
}

TEST_F(ReporterTest, EmptyAddressNeverCallsTheClient)
{
    {
        zkSubNet reporter("");
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x"), 1);
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(FakeHttp::Get().Calls().empty());
}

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
    reporter->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    reporter->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "discarded 1");
    reporter->WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "discarded 2");
    std::atomic<bool> destroyed{false};
    std::chrono::steady_clock::time_point destroyedAt;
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
    EXPECT_GE(destroyedAt - calls[0].ended, 100ms);
    EXPECT_EQ(FakeHttp::Get().LiveClients(), 0);
}

TEST_F(ReporterTest, StopDiscardsTheQueueAndLetsThePostInProgressFinish)
{
    FakeHttp::Get().CloseGate();
    zkSubNet reporter(kAddress);
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "in flight");
    ASSERT_TRUE(FakeHttp::Get().WaitForStarted(1));
    reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "discarded");
    reporter.Stop();
    EXPECT_EQ(reporter.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "refused"), 1);
    FakeHttp::Get().OpenGate();
    ASSERT_TRUE(FakeHttp::Get().WaitForEnded(1));
    std::this_thread::sleep_for(300ms);  // past the pause: a second post would have begun
    EXPECT_EQ(FakeHttp::Get().Calls().size(), 1u);
}

// --- the body ---------------------------------------------------------------

TEST(Body, WorkedExampleIsExactly245Bytes)
{
    const std::string body =
        Body({Item(100, "[20241126 10:15:30:250]", "net", "Connect", "connect failed: timeout"),
              Item(120, "[20241126 10:15:30:251]", "db", "Open", "open \"main\" failed\tcode 5")});
    EXPECT_EQ(body,
              "[{\"content\":\"connect failed: timeout\",\"func\":\"Connect\",\"happentime\":"
              "\"[20241126 10:15:30:250]\",\"level\":100,\"module\":\"net\"},{\"content\":"
              "\"open \\\"main\\\" failed\\tcode 5\",\"func\":\"Open\",\"happentime\":"
              "\"[20241126 10:15:30:251]\",\"level\":120,\"module\":\"db\"}]\n");
    EXPECT_EQ(body.size(), 245u);
}

TEST(Body, EscapesEveryControlByteAndNothingElse)
{
    const char* const shortForms[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
    for (int byte = 1; byte < 0x20; ++byte) {
        std::string expected;
        if (byte >= 0x08 && byte <= 0x0D && shortForms[byte - 0x08] != nullptr) {
            expected = shortForms[byte - 0x08];
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", byte);
            expected = hex;
        }
        EXPECT_EQ(ContentBody(std::string(1, static_cast<char>(byte))),
                  ExpectedContentBody(expected))
            << "byte " << byte;
    }
    EXPECT_EQ(ContentBody("\""), ExpectedContentBody("\\\""));
    EXPECT_EQ(ContentBody("\\"), ExpectedContentBody("\\\\"));
    EXPECT_EQ(ContentBody("/\x7F ~"), ExpectedContentBody("/\x7F ~"));
    EXPECT_EQ(ContentBody("\x1B[0m"), ExpectedContentBody("\\u001b[0m"));
}

TEST(Body, BytesFrom0x80PassThroughRawValidUtf8OrNot)
{
    EXPECT_EQ(ContentBody("caf\xC3\xA9"), ExpectedContentBody("caf\xC3\xA9"));
    EXPECT_EQ(ContentBody("\xFF"), ExpectedContentBody("\xFF"));
    EXPECT_EQ(ContentBody("\xE2\x82"), ExpectedContentBody("\xE2\x82"));  // cut sequence
    EXPECT_EQ(ContentBody("\xF0\x9F\x98\x80"), ExpectedContentBody("\xF0\x9F\x98\x80"));
    std::string high;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        high.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(ContentBody(high), ExpectedContentBody(high));
}

TEST(Body, EmptyTextsAndNegativeLevels)
{
    EXPECT_EQ(
        Body({Item(-5, "", "", "", "")}),
        "[{\"content\":\"\",\"func\":\"\",\"happentime\":\"\",\"level\":-5,\"module\":\"\"}]\n");
    EXPECT_EQ(Body({Item(0, "", "", "", ""), Item(-2147483647 - 1, "", "", "", "")}),
              "[{\"content\":\"\",\"func\":\"\",\"happentime\":\"\",\"level\":0,\"module\":\"\"},"
              "{\"content\":\"\",\"func\":\"\",\"happentime\":\"\",\"level\":-2147483648,"
              "\"module\":\"\"}]\n");
}

TEST(Body, EmptyBatchIsNull) { EXPECT_EQ(Body({}), "null\n"); }

}  // namespace
