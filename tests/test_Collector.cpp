// SPDX-License-Identifier: MIT
// The collector: what it accepts, what it prints and what it writes.
#include "Collector.h"
#include "Merge.h"
#include "NetLogLimits.h"

#include "Tamsu_Http.h"
#include "Tamsu_NetLog.h"

#include "support/ChildProcess.h"
#include "support/Delivery.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The level 100 prints as ERROR in the readable lines, while 7 is a level with no such expectation
// here. The first record's content, module and func are looked up again in the collector's output,
// so changing them means changing the checks in the tests that post this body.
const std::string kBatch =
    "[{\"content\":\"connect failed\",\"func\":\"Connect\",\"happentime\":\"[20241126 "
    "10:15:30:250]\",\"level\":100,\"module\":\"net\"},{\"content\":\"x\",\"func\":\"f\","
    "\"happentime\":\"t\",\"level\":7,\"module\":\"m\"}]\n";

TEST(Collector, ParsesABatchOfRecords)
{
    std::vector<CollectedRecord> records;
    std::string why;
    ASSERT_TRUE(ParseUploadBody(kBatch, "/ops", records, why)) << why;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].server, "/ops");
    EXPECT_EQ(records[0].level, 100);
    EXPECT_EQ(records[0].module, "net");
    EXPECT_EQ(records[1].content, "x");
    // The same vector still holds the two records of the first parse, so the empty result below
    // shows that a parse replaces what its output held rather than appending to it. An array with
    // no records is a valid body, not an error.
    EXPECT_TRUE(ParseUploadBody("[]", "/", records, why));
    EXPECT_TRUE(records.empty());
}

TEST(Collector, RejectsWhatIsNotAnArrayOfRecords)
{
    // Each body breaks one rule: nothing to parse, null, an object in place of the array, an
    // element that is no object, a level given as a string, a level left out, a content that is a
    // number, text after the closing bracket, and a body cut short.
    const char* const bad[] = {
        "",
        "null\n",
        "{\"content\":\"x\"}",
        "[1]",
        "[{\"content\":\"x\",\"func\":\"f\",\"happentime\":\"t\",\"level\":\"100\",\"module\":"
        "\"m\"}]",
        "[{\"content\":\"x\",\"func\":\"f\",\"happentime\":\"t\",\"module\":\"m\"}]",
        "[{\"content\":1,\"func\":\"f\",\"happentime\":\"t\",\"level\":1,\"module\":\"m\"}]",
        "[] trailing",
        "[{\"content\":\"x\"",
    };
    // Fresh outputs for each body, so that a reason left by the previous one cannot satisfy the
    // check that a failed parse gives one. The vector must also stay empty: a caller never sees
    // part of a batch.
    for (const char* body : bad) {
        std::vector<CollectedRecord> records;
        std::string why;
        EXPECT_FALSE(ParseUploadBody(body, "/", records, why)) << body;
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(records.empty());
    }
}

TEST(Collector, ReadableLinesNameStandardLevelsAndDefuseControlBytes)
{
    CollectedRecord record;
    // Server and path differ on purpose. The expected line begins with the path, so it shows that
    // the readable form prints where the batch was posted and not the shortened server value.
    record.server = "/ops";
    record.path = "/ops/api/unloadlog";
    record.level = 80;
    record.happentime = "[20243 5  09:07:02:045]";
    record.module = "net";
    record.func = "Connect";
    // A newline would start a forged line and the escape byte would begin a terminal command, so
    // the expected text holds them as the two characters \n and the four characters \x1b. The tab
    // becomes \t too, while the two bytes of the accented letter, both 0x80 or above, pass
    // unchanged.
    record.content = "a\nb\x1B[2Jc\tcaf\xC3\xA9";
    EXPECT_EQ(ReadableLine(record),
              "/ops/api/unloadlog [20243 5  09:07:02:045] WARN net Connect: "
              "a\\nb\\x1b[2Jc\\tcaf\xC3\xA9");
    // A level without a standard name is printed as its number. The spaces in the searched text
    // pin it as a whole field just before the module, sign included.
    record.level = -3;
    EXPECT_NE(ReadableLine(record).find(" -3 net "), std::string::npos);
}

TEST(Collector, JsonLinesKeepEveryByte)
{
    CollectedRecord record;
    record.server = "/";
    record.level = 120;
    record.content = "q\"\xFF";
    EXPECT_EQ(JsonLine(record),
              "{\"content\":\"q\\\"\xFF\",\"func\":\"\",\"happentime\":\"\","
              "\"level\":120,\"module\":\"\",\"path\":\"\",\"server\":\"/\"}");
}

// The first line's address: the one to register, or for an address that
// stands for all of the machine's, the loopback one and a word that any of
// them works.
TEST(Collector, SaysWhichAddressToRegister)
{
    const struct {
        std::string host;
        std::string says;
    } cases[] = {
        {"127.0.0.1", "http://127.0.0.1:8765"},
        {"::1", "http://[::1]:8765"},
        {"0.0.0.0",
         "all IPv4 addresses, port 8765: register http://127.0.0.1:8765 on this "
         "machine, or http://ADDRESS:8765 with any of the machine's addresses"},
        {"::",
         "all addresses, port 8765: register http://[::1]:8765 or http://127.0.0.1:8765 on "
         "this machine, or http://ADDRESS:8765 with any of the machine's addresses"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddressToRegister(c.host, 8765), c.says);
    }
}

class RunningCollector : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char path[] = "/tmp/tamsu_collector_XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        m_directory = path;
        CollectorOptions options;
        // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
        // helpers below ask the server for the real number through Port().
        options.port = 0;
        options.jsonLinesFile = m_directory + "/records.jsonl";
        // The flag is read once, here, so a test body that changed it later would have no effect
        // on the running server.
        options.strict = m_strict;
        m_server.reset(new CollectorServer(options, m_out));
        // Run occupies this thread until Stop is called from the test's thread, which is why the
        // server needs a thread of its own while the test posts to it.
        m_thread = std::thread([this] { m_server->Run(); });
    }
    void TearDown() override
    {
        // The order matters: the thread is inside Run on this server object, so it has to be
        // joined before the object is destroyed. The file is then unlinked before rmdir, which
        // removes nothing but empty directories.
        StopServer();
        m_server.reset();
        unlink((m_directory + "/records.jsonl").c_str());
        rmdir(m_directory.c_str());
    }
    // The server thread writes m_out; the test reads it only after the join.
    void StopServer()
    {
        // Most tests stop the server themselves to read the output, and TearDown calls this again;
        // after the first join the thread is no longer joinable and the second call does nothing.
        // Since the client is dropped below, Post cannot be used once this has run.
        if (!m_thread.joinable()) {
            return;
        }
        m_client.reset();  // else the server waits out the idle connection
        m_server->Stop();
        m_thread.join();
    }
    // Through the library's HTTP client, which puts the path on the wire as
    // the library's uploads do.
    int Post(const std::string& path, const std::string& body,
             const std::map<std::string, std::string>& headers = {})
    {
        tag_http_Request request;
        request.strUrl = "http://127.0.0.1:" + std::to_string(m_server->Port()) + path;
        request.strMothod = "post";
        request.strBody = body;
        request.vrHeader = headers;
        tag_http_response response;
        // The server thread may still be starting: retry a refused connection.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Zero means that an answer came, whatever its status, so a 400 or 404 is returned at
            // once and not retried. With 100 attempts 20 ms apart, the sleeps add up to about two
            // seconds before -1 is returned.
            if (m_client->DoHttp(request, response) == 0) {
                return response.nRequestCode;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // A crafted request, headers as given, on a connection of its own.
    int PostWithHeaders(const httplib::Headers& headers, const std::string& body)
    {
        // httplib::Headers is a multimap, so unlike Post, which takes a map, this can send the
        // same header twice. The client lives for one call and its connection closes with it,
        // leaving nothing idle for Stop to wait on.
        httplib::Client client("127.0.0.1", m_server->Port());
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The result converts to true when an answer arrived, even one with an error status;
            // it is false when the request itself failed, and that case is retried.
            if (const auto result =
                    client.Post("/api/unloadlog", headers, body, "application/json")) {
                return result->status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Reads the whole file from the start on every call, while the server is still running.
    // Callers use it after their posts have been answered, so they rely on a batch's lines being
    // in the file by the time its answer is sent.
    std::vector<Json::Value> JsonLines() const
    {
        std::vector<Json::Value> lines;
        std::ifstream file(m_directory + "/records.jsonl");
        for (std::string line; std::getline(file, line);) {
            Json::Value value;
            std::istringstream text(line);
            // The stream operator throws on text that does not parse, so a broken line ends the
            // test with a failure instead of being passed over.
            text >> value;
            lines.push_back(value);
        }
        return lines;
    }
    bool m_strict = false;  // set before SetUp
    std::string m_directory;
    // Declared before the server, which is handed this stream in SetUp, so that it outlives the
    // server when members are destroyed in reverse order.
    std::ostringstream m_out;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
    // Held by pointer so that StopServer can close its connection by destroying it before the
    // fixture itself goes away.
    std::unique_ptr<Tamsu_HttpClient> m_client{new Tamsu_HttpClient};
};

TEST(Collector, JsonLinesCarryTheirStreamNumberHostAndReceiptWhenTheyHaveThem)
{
    CollectedRecord record;
    record.server = "/";
    record.path = "//api/unloadlog";
    record.level = 40;
    record.stream = std::string(32, 'e');
    record.seq = 18446744073709551615ULL;
    record.host = "web-1";
    record.batch = 7;
    record.received = "2026-05-04T10:15:30.250Z";
    EXPECT_EQ(
        JsonLine(record),
        "{\"batch\":7,\"content\":\"\",\"func\":\"\",\"happentime\":\"\",\"host\":\"web-1\","
        "\"level\":40,\"module\":\"\",\"path\":\"//api/unloadlog\",\"received\":\"2026-05-04T10:"
        "15:30.250Z\",\"seq\":18446744073709551615,\"server\":\"/\",\"stream\":\"" +
            record.stream + "\"}");
}

TEST_F(RunningCollector, AnswersUploadsAndRejectsOtherRequests)
{
    EXPECT_EQ(Post("/api/unloadlog", kBatch), 200);
    EXPECT_EQ(Post("/ops/api/unloadlog", kBatch), 200);
    EXPECT_EQ(Post("/api/unloadlog", "not json"), 400);
    EXPECT_EQ(Post("/api/other", kBatch), 404);
    // Two accepted posts of two records make four records in two batches. The 400 and the 404 add
    // to neither count, and the file below has no lines from them either.
    EXPECT_EQ(m_server->Records(), 4u);
    EXPECT_EQ(m_server->Batches(), 2u);
    std::ifstream lines(m_directory + "/records.jsonl");
    std::vector<std::string> written;
    for (std::string line; std::getline(lines, line);) {
        written.push_back(line);
    }
    ASSERT_EQ(written.size(), 4u);
    EXPECT_NE(written[0].find("\"server\":\"/\""), std::string::npos);
    EXPECT_NE(written[2].find("\"server\":\"/ops\""), std::string::npos);
    StopServer();
    const std::string printed = m_out.str();
    EXPECT_NE(printed.find("/ops/api/unloadlog [20241126 10:15:30:250] ERROR net Connect: "
                           "connect failed"),
              std::string::npos);
    EXPECT_NE(printed.find("/api/unloadlog rejected a batch: body is not JSON"), std::string::npos);
}

// --- the stream headers ----------------------------------------------------

// A body of n records whose contents are "r1", "r2", ..., or text then the
// number.
std::string Batch(std::size_t n, const std::string& text = "r")
{
    // The text goes into the JSON as it is, without escaping. That is what lets later tests put
    // raw Latin-1 bytes in a body, and it means that a quote or backslash would break the JSON.
    // With n = 0 the loop does not run and the body is an empty array.
    std::string body = "[";
    for (std::size_t i = 1; i <= n; ++i) {
        // A comma goes before each record but the first, so Batch(2) holds contents r1 and r2.
        // Level 40 is the one that the readable lines show as INFO.
        body += std::string(i == 1 ? "" : ",") + "{\"content\":\"" + text + std::to_string(i) +
                "\",\"func\":\"f\",\"happentime\":\"t\",\"level\":40,\"module\":\"m\"}";
    }
    return body + "]\n";
}

httplib::Headers StreamOf(const std::string& stream, const std::string& sequence,
                          const std::string& host = "web-1")
{
    // The sequence is passed on as text rather than as two numbers, so that a test can send one
    // that does not parse.
    return {{"X-NetLog-Stream", stream}, {"X-NetLog-Sequence", sequence}, {"X-NetLog-Host", host}};
}

// Both names have the 32 lower-case hex digits that the collector asks for. The second uses each
// of the sixteen digits twice, so a digit wrongly refused would show up as a malformed batch.
const std::string kStreamA(32, 'a');
const std::string kStreamB = "0123456789abcdef0123456789abcdef";

TEST_F(RunningCollector, CountsEachStreamsRecordsAndWhatItsGapsMiss)
{
    struct Post {
        std::string stream;
        std::string sequence;
        std::size_t records;
    };
    // A: 1-2 and 3-5 follow on, 9 leaves out 6 to 8, 12-13 leaves out 10
    // and 11. B is first seen at 4: 1 to 3 never came.
    const std::vector<Post> posts{{kStreamA, "1-2", 2},
                                  {kStreamA, "3-5", 3},
                                  {kStreamB, "4-5", 2},
                                  {kStreamA, "9-9", 1},
                                  {kStreamA, "12-13", 2}};
    for (const auto& post : posts) {
        ASSERT_EQ(PostWithHeaders(StreamOf(post.stream, post.sequence,
                                           post.stream == kStreamA ? "web-1" : "db\x1b"),
                                  Batch(post.records)),
                  200);
    }
    const std::vector<StreamCount> streams = m_server->Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].stream, kStreamA);
    EXPECT_EQ(streams[0].host, "web-1");
    EXPECT_EQ(streams[0].records, 8u);
    EXPECT_EQ(streams[0].batches, 4u);
    EXPECT_EQ(streams[0].highest, 13u);
    EXPECT_EQ(streams[0].missing, 5u);
    EXPECT_EQ(streams[0].gaps, 2u);
    EXPECT_EQ(streams[0].duplicates, 0u);
    EXPECT_EQ(streams[1].stream, kStreamB);
    EXPECT_EQ(streams[1].missing, 3u);
    EXPECT_EQ(streams[1].gaps, 1u);
    EXPECT_EQ(m_server->WithoutStreamHeaders().batches, 0u);

    // Each record's line names its stream and number, in the batch's order.
    const std::vector<Json::Value> lines = JsonLines();
    ASSERT_EQ(lines.size(), 10u);
    const std::vector<std::pair<std::string, std::uint64_t>> numbered{
        {kStreamA, 1}, {kStreamA, 2}, {kStreamA, 3}, {kStreamA, 4},  {kStreamA, 5},
        {kStreamB, 4}, {kStreamB, 5}, {kStreamA, 9}, {kStreamA, 12}, {kStreamA, 13}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["stream"].asString(), numbered[i].first) << i;
        EXPECT_EQ(lines[i]["seq"].asUInt64(), numbered[i].second) << i;
    }
    EXPECT_EQ(lines[9]["content"].asString(), "r2");

    m_server->PrintSummary("summary:");
    StopServer();
    const std::string printed = m_out.str();
    EXPECT_NE(printed.find("summary: 10 records in 5 batches\n"
                           "  stream " +
                           kStreamA +
                           " from web-1 to /api/unloadlog: 8 records in 4 batches, numbers up to "
                           "13, 5 missing in 2 gaps\n"
                           "  stream " +
                           kStreamB +
                           " from db\\x1b to /api/unloadlog: 2 records in 1 batch, numbers up to "
                           "5, 3 missing in 1 gap\n"),
              std::string::npos)
        << printed;
}

// Batches in any order: a late one fills its gap, numbers that came before
// are duplicates and never make missing negative; what is missing is every
// number up to the highest not received, whatever came when.
TEST_F(RunningCollector, BatchesInAnyOrderFillTheirGapsAndRepeatsAreDuplicates)
{
    struct Step {
        std::string sequence;
        std::uint64_t highest;
        std::uint64_t missing;
        std::uint64_t gaps;
        std::uint64_t duplicates;
    };
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    const std::string largest = std::to_string(kLargest) + "-" + std::to_string(kLargest);
    const std::vector<Step> steps{
        {"4-6", 6, 3, 1, 0},     // first seen above 1: 1 to 3 missing so far
        {"10-12", 12, 6, 2, 0},  // a second gap, 7 to 9
        {"1-2", 12, 4, 2, 0},    // late: fills the first gap but for 3
        {"8-8", 12, 3, 3, 0},    // splits the second gap in two
        {"3-3", 12, 2, 2, 0},    // closes the first gap
        {"5-7", 12, 1, 1, 2},    // 5 and 6 again; 7 new
        {"9-9", 12, 0, 0, 0},    // the last hole filled
        {"1-12", 12, 0, 0, 12},  // the whole stream again
        {"13-14", 14, 0, 0, 0},  // in order again
        // The largest number, twice: 15 up to just below it are missing,
        // and nothing overflows.
        {largest, kLargest, kLargest - 15, 1, 0},
        {largest, kLargest, kLargest - 15, 1, 1},
    };
    std::uint64_t records = 0;
    std::uint64_t duplicates = 0;
    for (const auto& step : steps) {
        const std::size_t dash = step.sequence.find('-');
        const std::size_t count =
            static_cast<std::size_t>(std::stoull(step.sequence.substr(dash + 1)) -
                                     std::stoull(step.sequence.substr(0, dash)) + 1);
        ASSERT_EQ(PostWithHeaders(StreamOf(kStreamA, step.sequence), Batch(count)), 200);
        records += count;
        duplicates += step.duplicates;
        const auto streams = m_server->Streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].highest, step.highest) << step.sequence;
        EXPECT_EQ(streams[0].missing, step.missing) << step.sequence;
        EXPECT_EQ(streams[0].gaps, step.gaps) << step.sequence;
        EXPECT_EQ(streams[0].duplicates, duplicates) << step.sequence;
        EXPECT_EQ(streams[0].records, records) << step.sequence;
    }
    m_server->PrintSummary("summary:");
    StopServer();
    EXPECT_NE(m_out.str().find(", " + std::to_string(kLargest - 15) + " missing in 1 gap, " +
                               std::to_string(duplicates) + " duplicates\n"),
              std::string::npos)
        << m_out.str();
}

// The numbers of one stream are followed in a bounded set of intervals:
// past it the lowest gap is settled as missing for good, and what still
// arrives at or below it is counted as too late to place.
TEST(StreamCounts, ASettledGapStaysMissingAndWhatComesIntoItIsTooLate)
{
    StreamCounts counts(1);
    const auto take = [&](std::uint64_t first, std::uint64_t last) {
        counts.Take(BatchSequence{kStreamA, "web-1", first, last}, "/api/unloadlog",
                    Intake::kTaken);
    };
    // Every odd number: each one an interval of its own, one gap before
    // each but the first.
    const std::uint64_t intervals = ReceivedNumbers::kMaxIntervals + 10;
    for (std::uint64_t i = 0; i < intervals; ++i) {
        take(2 * i + 1, 2 * i + 1);
    }
    StreamCount count = counts.Streams().at(0);
    EXPECT_EQ(count.highest, 2 * intervals - 1);
    EXPECT_EQ(count.missing, intervals - 1);
    EXPECT_EQ(count.gaps, intervals - 1);
    EXPECT_EQ(count.duplicates, 0u);
    take(2, 2);                                  // into a settled gap
    take(2 * intervals - 2, 2 * intervals - 2);  // into one still followed
    count = counts.Streams().at(0);
    EXPECT_EQ(count.missing, intervals - 2);
    EXPECT_EQ(count.gaps, intervals - 2);
    EXPECT_EQ(count.duplicates, 1u);
    EXPECT_EQ(count.tooLate, 1u);
    EXPECT_NE(counts.Lines().find(", 1 duplicate (1 too late to place)\n"), std::string::npos)
        << counts.Lines();
}

// Headers that are missing or malformed: the batch is still taken and
// printed, and counted apart; its lines carry no stream or seq. A valid
// batch after each is counted as ever.
TEST_F(RunningCollector, ABatchWithoutOrWithMalformedStreamHeadersIsTakenAndCountedApart)
{
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::size_t records;
        std::string why;  // empty: no headers at all
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const std::vector<Case> cases{
        {"none", {}, 2, ""},
        {"upper-case stream", StreamOf(upper, "1-1"), 1, "not 32 lower-case hex digits"},
        {"short stream", StreamOf(std::string(31, 'a'), "1-1"), 1, "not 32 lower-case hex"},
        {"long stream", StreamOf(std::string(33, 'a'), "1-1"), 1, "not 32 lower-case hex"},
        {"not hex", StreamOf(std::string(31, 'a') + "g", "1-1"), 1, "not 32 lower-case hex"},
        {"first above last", StreamOf(kStreamB, "3-2"), 2, "not 1 <= FIRST <= LAST"},
        {"zero", StreamOf(kStreamB, "0-0"), 1, "not 1 <= FIRST <= LAST"},
        {"more records", StreamOf(kStreamB, "1-3"), 2, "numbers 3 records, the body holds 2"},
        {"fewer records", StreamOf(kStreamB, "1-1"), 2, "numbers 1 records, the body holds 2"},
        {"empty body", StreamOf(kStreamB, "1-1"), 0, "the body holds 0"},
        {"overflow", StreamOf(kStreamB, "1-18446744073709551616"), 1, "numbers of 64 bits"},
        {"one number", StreamOf(kStreamB, "5"), 1, "not FIRST-LAST"},
        {"three numbers", StreamOf(kStreamB, "1-2-3"), 2, "not FIRST-LAST"},
        {"a sign", StreamOf(kStreamB, "+1-1"), 1, "not FIRST-LAST"},
        {"a space", StreamOf(kStreamB, "1 -1"), 1, "not FIRST-LAST"},
        {"no host",
         {{"X-NetLog-Stream", kStreamB}, {"X-NetLog-Sequence", "1-1"}},
         1,
         "X-NetLog-Host is missing"},
        {"no stream",
         {{"X-NetLog-Sequence", "1-1"}, {"X-NetLog-Host", "h"}},
         1,
         "X-NetLog-Stream is missing"},
        {"two streams",
         {{"X-NetLog-Stream", kStreamB},
          {"X-NetLog-Stream", kStreamA},
          {"X-NetLog-Sequence", "1-1"},
          {"X-NetLog-Host", "h"}},
         1,
         "X-NetLog-Stream is repeated"},
    };
    std::uint64_t without = 0;
    std::uint64_t malformed = 0;
    std::uint64_t valid = 0;
    std::size_t lines = 0;
    for (const auto& test : cases) {
        ASSERT_EQ(PostWithHeaders(test.headers, Batch(test.records)), 200) << test.name;
        (test.why.empty() ? without : malformed) += test.records;
        lines += test.records;
        const auto jsonLines = JsonLines();
        ASSERT_EQ(jsonLines.size(), lines) << test.name;
        for (std::size_t i = lines - test.records; i < lines; ++i) {
            EXPECT_FALSE(jsonLines[i].isMember("stream")) << test.name;
            EXPECT_FALSE(jsonLines[i].isMember("seq")) << test.name;
        }
        ++valid;
        ASSERT_EQ(
            PostWithHeaders(StreamOf(kStreamA, std::to_string(valid) + "-" + std::to_string(valid)),
                            Batch(1)),
            200);
        ++lines;
    }
    EXPECT_EQ(m_server->WithoutStreamHeaders().records, without);
    EXPECT_EQ(m_server->WithoutStreamHeaders().batches, 1u);
    EXPECT_EQ(m_server->MalformedStreamHeaders().records, malformed);
    EXPECT_EQ(m_server->MalformedStreamHeaders().batches, cases.size() - 1);
    const auto streams = m_server->Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].records, valid);
    EXPECT_EQ(streams[0].missing, 0u);
    EXPECT_EQ(streams[0].duplicates, 0u);

    m_server->PrintSummary("summary:");
    StopServer();
    const std::string printed = m_out.str();
    for (const auto& test : cases) {
        if (!test.why.empty()) {
            EXPECT_NE(printed.find("/api/unloadlog took a batch with malformed stream headers: "),
                      std::string::npos);
            EXPECT_NE(printed.find(test.why), std::string::npos) << test.name << "\n" << printed;
        }
    }
    EXPECT_NE(printed.find("  without stream headers: 2 records in 1 batch\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("  with malformed stream headers: " + std::to_string(malformed) +
                           " records in " + std::to_string(cases.size() - 1) + " batches\n"),
              std::string::npos)
        << printed;
}

// Where a batch went, as the readable lines, the lines about malformed or
// rejected batches and the streams' summary show it: the request's path as
// posted, so that "http://h:p" and "http://h:p/" differ and two servers on
// one collector can be told apart. The JSON lines keep the server value
// that users' scripts read.
TEST_F(RunningCollector, ShowsThePathOfEachBatchAsPosted)
{
    struct Prefix {
        std::string prefix;  // the registered address's path
        std::string path;    // as posted, and as shown
        std::string server;  // the JSON lines' value
        std::string stream;
        std::string host;
    };
    const std::vector<Prefix> prefixes{
        {"", "/api/unloadlog", "/", std::string(32, '1'), "web-1"},
        {"/", "//api/unloadlog", "/", std::string(32, '2'), "web-2"},
        {"/ops", "/ops/api/unloadlog", "/ops", std::string(32, '3'), "web-1"},
        {"/alerts", "/alerts/api/unloadlog", "/alerts", std::string(32, '4'), "db-2"},
        // Bytes from 0x80 up go on the wire percent-encoded: shown so.
        {"/caf\xC3\xA9", "/caf%c3%a9/api/unloadlog", "/caf\xC3\xA9", std::string(32, '5'), "web-1"},
    };
    const auto headers = [](const Prefix& p, const std::string& sequence) {
        const httplib::Headers stream = StreamOf(p.stream, sequence, p.host);
        return std::map<std::string, std::string>(stream.begin(), stream.end());
    };
    for (const auto& p : prefixes) {
        const std::string upload = p.prefix + "/api/unloadlog";
        EXPECT_EQ(Post(upload, Batch(1), headers(p, "1-1")), 200) << upload;
        EXPECT_EQ(Post(upload, Batch(1), headers(p, "1-2")), 200) << upload;  // malformed
        EXPECT_EQ(Post(upload, "not json"), 400) << upload;
    }
    // A broken sender's stream, posted to a second path: it keeps its first.
    EXPECT_EQ(Post("/alerts/api/unloadlog", Batch(1), headers(prefixes[2], "2-2")), 200);

    const std::vector<Json::Value> lines = JsonLines();
    ASSERT_EQ(lines.size(), 2 * prefixes.size() + 1);
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        EXPECT_EQ(lines[2 * i]["server"].asString(), prefixes[i].server) << prefixes[i].path;
        EXPECT_EQ(lines[2 * i + 1]["server"].asString(), prefixes[i].server) << prefixes[i].path;
        // The path as posted and the sender's host, on the stream's batch
        // and on the malformed one alike.
        for (const auto& line : {lines[2 * i], lines[2 * i + 1]}) {
            EXPECT_EQ(line["path"].asString(), prefixes[i].path);
            EXPECT_EQ(line["host"].asString(), prefixes[i].host);
            EXPECT_TRUE(std::regex_match(line["received"].asString(),
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
                << line["received"].asString();
        }
        EXPECT_EQ(lines[2 * i + 1]["batch"].asUInt64(), lines[2 * i]["batch"].asUInt64() + 1);
    }
    EXPECT_EQ(lines.back()["server"].asString(), "/alerts");

    m_server->PrintSummary("summary:");
    StopServer();
    const std::string printed = "\n" + m_out.str();
    for (const auto& p : prefixes) {
        EXPECT_NE(printed.find("\n" + p.path + " t INFO m f: r1\n"), std::string::npos) << p.path;
        EXPECT_NE(printed.find("\n" + p.path + " took a batch with malformed stream headers: "),
                  std::string::npos)
            << p.path;
        EXPECT_NE(printed.find("\n" + p.path + " rejected a batch: body is not JSON\n"),
                  std::string::npos)
            << p.path;
        const std::string counts = p.stream == prefixes[2].stream
                                       ? "2 records in 2 batches, numbers up to 2"
                                       : "1 record in 1 batch, numbers up to 1";
        EXPECT_NE(printed.find("\n  stream " + p.stream + " from " + p.host + " to " + p.path +
                               ": " + counts + ", 0 missing in 0 gaps\n"),
                  std::string::npos)
            << p.path << printed;
    }
}

// --- bodies that are not strict UTF-8 -------------------------------------

// A host's text in Latin-1, copied raw by the library: the whole body is
// not UTF-8, which a strict server refuses.
const std::string kLatin1 = "caf\xE9 r";

// "byte 0xe9 at offset N" for the first Latin-1 byte of body.
std::string Latin1At(const std::string& body)
{
    // The offset counts from 0 in the whole body, not in the record's text. In Batch(1, kLatin1)
    // the opening bracket, brace and content key take 13 bytes and c, a, f three more, so the byte
    // is at offset 16. The body must contain the byte, or find gives npos and the text is
    // meaningless.
    return "byte 0xe9 at offset " + std::to_string(body.find('\xE9'));
}

std::map<std::string, std::string> HeadersOf(const std::string& stream, const std::string& sequence,
                                             const std::string& host = "web-1")
{
    // The same three headers as StreamOf, in the map type that Post takes.
    const httplib::Headers headers = StreamOf(stream, sequence, host);
    return {headers.begin(), headers.end()};
}

// Without --strict such a batch is taken as any other, reported when it
// comes and counted on its stream's line or its kind's; well-formed UTF-8
// beyond ASCII is not.
TEST_F(RunningCollector, ABatchThatIsNotStrictUtf8IsTakenReportedAndCounted)
{
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the space after it cannot continue
    // one, so the body is malformed from that byte on. The text still parses as JSON, which is why
    // a collector that is not strict can take it.
    const std::string latin1 = Batch(1, kLatin1);
    EXPECT_EQ(Post("/ops/api/unloadlog", latin1, HeadersOf(kStreamA, "1-1")), 200);
    EXPECT_EQ(Post("/ops/api/unloadlog", Batch(1, "caf\xC3\xA9 r"), HeadersOf(kStreamA, "2-2")),
              200);
    EXPECT_EQ(Post("/ops/api/unloadlog", Batch(1, "caf\xC3\xA9 r"), HeadersOf(kStreamB, "1-1")),
              200);
    EXPECT_EQ(Post("/api/unloadlog", latin1), 200);
    // Two records are numbered and one is sent, so this batch is both malformed in its headers and
    // not strict UTF-8. It is counted with the malformed ones and leaves the second stream at one
    // record with none marked.
    EXPECT_EQ(Post("/api/unloadlog", latin1, HeadersOf(kStreamB, "1-2")), 200);  // malformed
    EXPECT_EQ(m_server->Records(), 5u);
    EXPECT_EQ(m_server->Batches(), 5u);
    const auto streams = m_server->Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].notStrictUtf8, 1u);
    EXPECT_EQ(streams[0].records, 2u);
    EXPECT_EQ(streams[1].notStrictUtf8, 0u);
    EXPECT_EQ(m_server->WithoutStreamHeaders().notStrictUtf8, 1u);
    EXPECT_EQ(m_server->MalformedStreamHeaders().notStrictUtf8, 1u);
    const std::vector<Json::Value> lines = JsonLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["content"].asString(), kLatin1 + "1");

    m_server->PrintSummary("summary:");
    StopServer();
    const std::string printed = m_out.str();
    // The report comes directly before the batch's own record, and the record's text is printed
    // with its Latin-1 byte unchanged.
    EXPECT_NE(
        printed.find("/ops/api/unloadlog took a batch that is not strict UTF-8: " +
                     Latin1At(latin1) + "\n/ops/api/unloadlog t INFO m f: " + kLatin1 + "1\n"),
        std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\n/api/unloadlog took a batch that is not strict UTF-8: " +
                           Latin1At(latin1) + "\n"),
              std::string::npos)
        << printed;
    // The clause about strict UTF-8 appears just on the lines that have such a batch. The second
    // stream's line ends after its gaps, although it too carried text beyond ASCII.
    EXPECT_NE(printed.find("summary: 5 records in 5 batches\n"
                           "  stream " +
                           kStreamA +
                           " from web-1 to /ops/api/unloadlog: 2 records in 2 batches, numbers "
                           "up to 2, 0 missing in 0 gaps, 1 batch not strict UTF-8\n"
                           "  stream " +
                           kStreamB +
                           " from web-1 to /ops/api/unloadlog: 1 record in 1 batch, numbers up "
                           "to 1, 0 missing in 0 gaps\n"
                           "  without stream headers: 1 record in 1 batch, 1 batch not strict "
                           "UTF-8\n"
                           "  with malformed stream headers: 1 record in 1 batch, 1 batch not "
                           "strict UTF-8\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("rejected"), std::string::npos) << printed;
}

class RunningStrictCollector : public RunningCollector {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so the flag is in place when the
    // server's options are filled in. Setting it in a test body would be too late.
    RunningStrictCollector() { m_strict = true; }
};

// With --strict such a batch is answered 400 before it is parsed, as a
// strict server answers it: not printed, not written, not received, so
// that its stream's next batch shows its records missing; its stream's
// line still counts it, also when it was the stream's first.
TEST_F(RunningStrictCollector, ABatchThatIsNotStrictUtf8IsRefusedAndCountedOnly)
{
    const std::string latin1 = Batch(2, kLatin1);
    EXPECT_EQ(Post("/ops/api/unloadlog", Batch(1), HeadersOf(kStreamA, "1-1")), 200);
    // The refused batch does not advance the stream: its highest number stays at 1, so when 4-4
    // arrives the numbers 2 and 3 are counted as two missing in one gap.
    EXPECT_EQ(Post("/ops/api/unloadlog", latin1, HeadersOf(kStreamA, "2-3")), 400);
    EXPECT_EQ(Post("/ops/api/unloadlog", Batch(1, "caf\xC3\xA9 r"), HeadersOf(kStreamA, "4-4")),
              200);
    // A stream whose first batch is refused is still listed, with the host and path it came with.
    // Its counts stay at zero and its numbers at 0, since the refused 1-2 is not taken up.
    EXPECT_EQ(Post("/alerts/api/unloadlog", latin1, HeadersOf(kStreamB, "1-2", "db-2")), 400);
    EXPECT_EQ(Post("/api/unloadlog", latin1), 400);
    // This body fails on both grounds. The reason checked below is the UTF-8 one, at offset 0,
    // which shows that the bytes are examined before the JSON parser sees them.
    EXPECT_EQ(Post("/api/unloadlog", "\xFF not JSON either"), 400);
    EXPECT_EQ(m_server->Records(), 2u);
    EXPECT_EQ(m_server->Batches(), 2u);
    const std::vector<Json::Value> lines = JsonLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["seq"].asUInt64(), 1u);
    EXPECT_EQ(lines[1]["seq"].asUInt64(), 4u);
    EXPECT_EQ(m_server->WithoutStreamHeaders().records, 0u);
    EXPECT_EQ(m_server->WithoutStreamHeaders().notStrictUtf8, 2u);

    // The answer's body gives the reason too.
    httplib::Client client("127.0.0.1", m_server->Port());
    // This post carries no stream headers even though it goes to /ops, so it raises the count for
    // batches without them from the two checked above to the three in the summary.
    const auto answer = client.Post("/ops/api/unloadlog", latin1, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "body is not strict UTF-8: " + Latin1At(latin1) + "\n");

    m_server->PrintSummary("summary:");
    StopServer();
    const std::string printed = m_out.str();
    const std::string refused = " rejected a batch: body is not strict UTF-8: ";
    EXPECT_NE(printed.find("/ops/api/unloadlog" + refused + Latin1At(latin1) + "\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("/alerts/api/unloadlog" + refused + Latin1At(latin1) + "\n"),
              std::string::npos);
    EXPECT_NE(printed.find("\n/api/unloadlog" + refused + "byte 0xff at offset 0\n"),
              std::string::npos);
    // The reason names the byte and its offset but does not quote the text, so nothing of a
    // refused body reaches the output.
    EXPECT_EQ(printed.find(kLatin1), std::string::npos) << printed;
    EXPECT_EQ(printed.find("took a batch"), std::string::npos) << printed;
    EXPECT_NE(printed.find("summary: 2 records in 2 batches\n"
                           "  stream " +
                           kStreamA +
                           " from web-1 to /ops/api/unloadlog: 2 records in 2 batches, numbers "
                           "up to 4, 2 missing in 1 gap, 1 batch not strict UTF-8\n"
                           "  stream " +
                           kStreamB +
                           " from db-2 to /alerts/api/unloadlog: 0 records in 0 batches, numbers "
                           "up to 0, 0 missing in 0 gaps, 1 batch not strict UTF-8\n"
                           "  without stream headers: 0 records in 0 batches, 3 batches not "
                           "strict UTF-8\n"),
              std::string::npos)
        << printed;
}

// --- many connections, slow ones, and what it refuses ---------------------

// A client connection on the bare socket, for requests that a client
// library would not send: half a head, half a body, a wrong method.
class RawConnection {
public:
    explicit RawConnection(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (m_fd >= 0 &&
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawConnection()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return m_fd >= 0; }

    bool Send(const std::string& text)
    {
        return m_fd >= 0 && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(text.size());
    }

    // What arrives until the head and a body of its Content-Length are in,
    // the peer closes, or 20 s pass.
    std::string Answer()
    {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_fd >= 0 && std::chrono::steady_clock::now() < end && !Whole(answer)) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }

    // Whether the collector has closed it; false while it is open.
    bool Closed() const
    {
        char byte = 0;
        const ssize_t got = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    static bool Whole(const std::string& answer)
    {
        const std::size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        const std::size_t at = answer.find("Content-Length: ");
        const std::size_t length =
            at == std::string::npos || at > end ? 0 : std::stoul(answer.substr(at + 16));
        return answer.size() >= end + 4 + length;
    }

    int m_fd = -1;
};

// A collector with options of the test's own, serving in a thread.
class CollectorWith {
public:
    explicit CollectorWith(CollectorOptions options)
    {
        options.port = 0;
        m_server = std::make_unique<CollectorServer>(options, m_out);
        m_thread = std::thread([this] { m_server->Run(); });
    }
    ~CollectorWith() { Stop(); }

    CollectorServer& Server() { return *m_server; }
    int Port() const { return m_server->Port(); }

    // What it printed; it stops first, so that no thread writes any more.
    std::string Printed()
    {
        Stop();
        return m_out.str();
    }

private:
    void Stop()
    {
        if (m_thread.joinable()) {
            m_server->Stop();
            m_thread.join();
        }
    }

    std::ostringstream m_out;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
};

const std::string kOneRecord =
    "[{\"content\":\"c\",\"func\":\"f\",\"happentime\":\"t\",\"level\":40,\"module\":\"m\"}]";

std::string Upload(const std::string& body, const std::string& path = "/api/unloadlog")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 64 requests stopped half-way, in their heads or in their bodies, hold
// only their own connections: a real post is answered while they are all
// still open, and each of them gets its answer once it is whole.
TEST(CollectorConnections, HalfSentRequestsDelayNoOther)
{
    CollectorOptions options;
    options.requestTimeoutSeconds = 600;  // none of them is closed meanwhile
    options.threads = 2;
    CollectorWith collector(options);
    const std::string whole = Upload(kOneRecord);
    std::vector<std::unique_ptr<RawConnection>> halves;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < 64; ++i) {
        // Half of them stop in the head, half in the body.
        const std::size_t cut = i % 2 == 0 ? 20 : whole.size() - 10;
        halves.push_back(std::make_unique<RawConnection>(collector.Port()));
        ASSERT_TRUE(halves.back()->Send(whole.substr(0, cut))) << i;
        cuts.push_back(cut);
    }
    RawConnection real(collector.Port());
    ASSERT_TRUE(real.Send(whole));
    EXPECT_EQ(real.Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        EXPECT_FALSE(halves[i]->Closed()) << i;
    }
    for (std::size_t i = 0; i < halves.size(); ++i) {
        ASSERT_TRUE(halves[i]->Send(whole.substr(cuts[i]))) << i;
        EXPECT_EQ(halves[i]->Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
    }
    EXPECT_EQ(collector.Server().Records(), 65u);
}

// A request that stops coming is closed after the request time-out, a
// connection that sends nothing after the idle one; a kept-alive
// connection that was answered goes on to its next request meanwhile.
TEST(CollectorConnections, StalledRequestsAndIdleConnectionsAreClosed)
{
    CollectorOptions options;
    options.requestTimeoutSeconds = 1;
    options.idleTimeoutSeconds = 2;
    CollectorWith collector(options);
    RawConnection stalledHead(collector.Port());
    RawConnection stalledBody(collector.Port());
    RawConnection idle(collector.Port());
    const std::string whole = Upload(kOneRecord);
    ASSERT_TRUE(stalledHead.Send(whole.substr(0, 30)));
    ASSERT_TRUE(stalledBody.Send(whole.substr(0, whole.size() - 5)));
    ASSERT_TRUE(idle.Connected());
    EXPECT_TRUE(WaitUntil([&] { return stalledHead.Closed(); }));
    EXPECT_TRUE(WaitUntil([&] { return stalledBody.Closed(); }));
    EXPECT_TRUE(WaitUntil([&] { return idle.Closed(); }));
    EXPECT_EQ(collector.Server().Records(), 0u);
}

// Past the limit a connection is closed at once and a line says so; once
// one closes, the next is taken.
TEST(CollectorConnections, ConnectionsPastTheLimitAreClosedWithALine)
{
    CollectorOptions options;
    options.maxConnections = 4;
    options.idleTimeoutSeconds = 600;
    CollectorWith collector(options);
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 4; ++i) {
        // Answered, so that it is surely counted, and kept alive.
        open.push_back(std::make_unique<RawConnection>(collector.Port()));
        ASSERT_TRUE(open.back()->Send(Upload(kOneRecord)));
        ASSERT_EQ(open.back()->Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
    }
    RawConnection refused(collector.Port());
    refused.Send(Upload(kOneRecord));
    EXPECT_EQ(refused.Answer(), "");
    EXPECT_TRUE(refused.Closed());
    EXPECT_EQ(collector.Server().Refused(), 1u);
    open.pop_back();
    // The collector sees the close a moment later: a refused try is retried.
    bool answered = false;
    WaitUntil([&] {
        RawConnection again(collector.Port());
        answered =
            again.Send(Upload(kOneRecord)) && again.Answer().rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
        return answered;
    });
    EXPECT_TRUE(answered);
    EXPECT_NE(collector.Printed().find("refused a connection from 127.0.0.1:"), std::string::npos);
}

// What is not an upload is answered at once, before any body, and printed
// as one line with its status.
TEST(CollectorConnections, WrongRequestsAreAnsweredAndPrintedWithTheirStatus)
{
    const struct {
        std::string head;
        std::string status;
        std::string printed;
    } cases[] = {
        {"GET /api/unloadlog HTTP/1.1\r\nHost: h\r\n\r\n", "405 Method Not Allowed",
         "/api/unloadlog GET answered 405: only POST is taken\n"},
        {"PUT /ops/api/unloadlog HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]",
         "405 Method Not Allowed", "/ops/api/unloadlog PUT answered 405"},
        {"POST /api/other HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n[]", "404 Not Found",
         "/api/other POST answered 404: not a path that ends in /api/unloadlog\n"},
        {"GET /%1b[2J HTTP/1.1\r\nHost: h\r\n\r\n", "404 Not Found", "/%1b[2J GET answered 404"},
        // Only the head is sent: the answer cannot wait for 22 MB.
        {"POST /api/unloadlog HTTP/1.1\r\nHost: h\r\nContent-Length: " +
             std::to_string(kLargestBodyBytes + 1) + "\r\n\r\n",
         "413 ",
         "/api/unloadlog POST answered 413: a body of " + std::to_string(kLargestBodyBytes + 1) +
             " bytes, larger than the "},
    };
    CollectorWith collector{CollectorOptions{}};
    for (const auto& c : cases) {
        RawConnection connection(collector.Port());
        ASSERT_TRUE(connection.Send(c.head)) << c.head;
        EXPECT_EQ(connection.Answer().rfind("HTTP/1.1 " + c.status, 0), 0u) << c.head;
    }
    const std::string printed = collector.Printed();
    for (const auto& c : cases) {
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.head << printed;
    }
    EXPECT_EQ(collector.Server().Records(), 0u);
}

// --- counting across collectors -------------------------------------------

std::string WithStream(const std::string& body, const std::string& sequence,
                       const std::string& path = "/api/unloadlog")
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-NetLog-Stream: " + kStreamA +
           "\r\nX-NetLog-Sequence: " + sequence + "\r\nX-NetLog-Host: web-1\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One stream shared out between two collectors, as a balancer does, with a
// repeat and a batch without stream headers: each collector alone counts
// the other's share as missing; merged, their --out files count as one
// collector would have.
TEST(CollectorMerge, TheOutFilesOfTwoCollectorsCountAsOne)
{
    TempDirectory directory("tamsu_collector_merge");
    const std::vector<std::string> files{directory.File("a.jsonl"), directory.File("b.jsonl")};
    std::vector<std::unique_ptr<CollectorWith>> collectors;
    for (const auto& file : files) {
        CollectorOptions options;
        options.jsonLinesFile = file;
        options.quiet = true;
        collectors.push_back(std::make_unique<CollectorWith>(options));
    }
    const struct {
        std::size_t to;
        std::string sequence;  // empty: no stream headers
    } posts[] = {{0, "1-2"}, {1, "3-4"}, {1, "7-8"}, {0, "5-6"}, {1, "3-4"}, {0, ""}, {0, "10-10"}};
    for (const auto& post : posts) {
        const std::size_t n = post.sequence == "10-10" ? 1 : 2;
        RawConnection connection(collectors[post.to]->Port());
        ASSERT_TRUE(connection.Send(post.sequence.empty() ? Upload(Batch(n))
                                                          : WithStream(Batch(n), post.sequence)));
        ASSERT_EQ(connection.Answer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << post.sequence;
    }
    EXPECT_EQ(collectors[0]->Server().Streams().at(0).missing, 5u);  // 3, 4, 7, 8, 9
    EXPECT_EQ(collectors[1]->Server().Streams().at(0).missing, 4u);  // 1, 2, 5, 6
    collectors.clear();
    {
        std::ofstream junk(files[1], std::ios::app);
        junk << "not a record\n{\"level\":40}\n";
    }

    MergedCounts merged(10);
    std::string why;
    ASSERT_TRUE(MergeJsonLines(files, merged, why)) << why;
    EXPECT_EQ(merged.records, 13u);
    EXPECT_EQ(merged.batches, 7u);
    const std::vector<StreamCount> streams = merged.counts.Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].host, "web-1");
    EXPECT_EQ(streams[0].records, 11u);
    EXPECT_EQ(streams[0].batches, 6u);
    EXPECT_EQ(streams[0].highest, 10u);
    EXPECT_EQ(streams[0].missing, 1u);  // 9
    EXPECT_EQ(streams[0].gaps, 1u);
    EXPECT_EQ(streams[0].duplicates, 2u);
    EXPECT_EQ(merged.counts.WithoutHeaders().records, 2u);
    ASSERT_EQ(merged.skipped.size(), 1u);
    EXPECT_EQ(merged.skipped[0], std::make_pair(files[1], std::size_t{2}));

    // The program prints it in the collector's own lines, and exits 0; a
    // file it cannot read ends it with 1, no file with 2.
    const std::string output = directory.File("merged.txt");
    const auto run = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> command{TAMSU_NETLOG_COLLECTOR, "--merge"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ExitCodeOf(RunProgram(command, output, std::chrono::seconds(20)));
    };
    EXPECT_EQ(run(files), 0);
    EXPECT_NE(ReadFile(output).find("netlog-collector merged: 13 records in 7 batches\n  stream " +
                                    kStreamA +
                                    " from web-1 to /api/unloadlog: 11 records in 6 batches, "
                                    "numbers up to 10, 1 missing in 1 gap, 2 duplicates\n"
                                    "  without stream headers: 2 records in 1 batch\n"),
              std::string::npos)
        << ReadFile(output);
    EXPECT_NE(ReadFile(output).find(files[1] + ": skipped 2 lines that are not a collector's "
                                               "record\n"),
              std::string::npos);
    EXPECT_EQ(run({files[0], directory.File("none")}), 1);
    EXPECT_NE(ReadFile(output).find("cannot read " + directory.File("none") +
                                    ": No such file or directory"),
              std::string::npos);
    EXPECT_EQ(run({}), 2);
}

// A line whose texts are of another type is no collector's record: it is
// skipped, and the lines around it are counted.
TEST(CollectorMerge, ALineWithMembersOfAnotherTypeIsSkipped)
{
    const std::string record = R"({"level":20,"content":"x","path":"/api/unloadlog"})";
    const std::vector<std::string> lines{
        R"({"level":20,"content":"x","path":[]})",
        R"({"level":20,"content":"x","host":{}})",
        R"({"level":20,"content":"x","received":[1]})",
        R"({"level":20,"content":"x","batch":1,"received":{}})",
    };
    TempDirectory directory("tamsu_collector_merge_types");
    const std::string file = directory.File("out.jsonl");
    {
        std::ofstream out(file);
        out << record << "\n";
        for (const auto& line : lines) {
            out << line << "\n";
        }
        out << record << "\n";
    }
    MergedCounts merged(10);
    std::string why;
    ASSERT_TRUE(MergeJsonLines({file}, merged, why)) << why;
    EXPECT_EQ(merged.records, 2u);
    ASSERT_EQ(merged.skipped.size(), 1u);
    EXPECT_EQ(merged.skipped[0].second, lines.size());
}

// A sender that makes up a stream per batch: past the limit, the batches of
// new streams are counted together, and the streams followed go on.
TEST(CollectorServer, StreamsPastTheLimitAreCountedTogether)
{
    // Builds its own server instead of using the fixture, because the limit on streams is an
    // option that has to be set before the server is constructed.
    std::ostringstream out;
    CollectorOptions options;
    options.port = 0;
    options.quiet = true;
    options.maxStreams = 2;
    CollectorServer server(options, out);
    // The thread uses the local server by reference, so it has to be stopped and joined before the
    // test returns and the server is destroyed.
    std::thread serving([&] { server.Run(); });
    httplib::Client client("127.0.0.1", server.Port());
    // The first two streams fill the limit. The next two are new and go to the shared count, where
    // the second one's start at 4 is not tracked as a gap. The last batch belongs to a stream
    // already followed, which must still be counted on its own.
    const std::vector<std::pair<std::string, std::string>> posts{{kStreamA, "1-1"},
                                                                 {kStreamB, "1-1"},
                                                                 {std::string(32, 'c'), "1-1"},
                                                                 {std::string(32, 'd'), "4-4"},
                                                                 {kStreamA, "2-2"}};
    for (const auto& post : posts) {
        const auto result = client.Post("/api/unloadlog", StreamOf(post.first, post.second),
                                        Batch(1), "application/json");
        EXPECT_TRUE(result && result->status == 200) << post.first;
    }
    const auto streams = server.Streams();
    ASSERT_EQ(streams.size(), 2u);
    // The batches 1-1 and 2-2 of the first stream, the second of which came after the limit had
    // been passed.
    EXPECT_EQ(streams[0].records, 2u);
    EXPECT_EQ(server.BeyondTheStreamLimit().batches, 2u);
    EXPECT_EQ(server.BeyondTheStreamLimit().records, 2u);
    // One not strict UTF-8 is counted so there too.
    const auto latin1 = client.Post("/api/unloadlog", StreamOf(std::string(32, 'e'), "1-1"),
                                    Batch(1, kLatin1), "application/json");
    EXPECT_TRUE(latin1 && latin1->status == 200);
    EXPECT_EQ(server.BeyondTheStreamLimit().notStrictUtf8, 1u);
    server.PrintSummary("summary:");
    server.Stop();
    serving.join();
    EXPECT_NE(out.str().find("  of streams beyond the 2 followed: 3 records in 3 batches, 1 batch "
                             "not strict UTF-8\n"),
              std::string::npos)
        << out.str();
}

// A port that a collector listens on is refused to a second one, with the
// reason (the HTTP server library's default socket options would let both
// listen and split the connections). Once the first has stopped, closing a
// kept-alive connection itself and leaving it in TIME_WAIT, the port is
// taken again at once.
TEST(CollectorServer, APortInUseIsRefusedAndAStoppedCollectorsPortTakenAgain)
{
    std::ostringstream out;
    CollectorOptions options;
    options.port = 0;
    // Held by pointer because it has to be destroyed in the middle of the test, before the last
    // collector is made on the same port.
    auto first = std::make_unique<CollectorServer>(options, out);
    std::thread serving([&] { first->Run(); });
    // The options are reused with the real port in place of 0; otherwise the second collector
    // would be given another free port and there would be no conflict.
    options.port = first->Port();
    try {
        // Run is never called on this one: the refusal is expected from the constructor, so a
        // collector that cannot have its port fails before it serves anything.
        CollectorServer second(options, out);
        ADD_FAILURE() << "a second collector listens on port " << options.port;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Address already in use"), std::string::npos)
            << error.what();
    }

    httplib::Client client("127.0.0.1", options.port);
    // Keeps the connection open after the answer, so that Stop finds one to close. The side that
    // closes a TCP connection first is the one left in TIME_WAIT, and this test needs that to be
    // the collector.
    client.set_keep_alive(true);
    int status = -1;
    for (int attempt = 0; attempt < 100 && status < 0; ++attempt) {
        if (const auto posted = client.Post("/api/unloadlog", kBatch, "application/json")) {
            status = posted->status;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(status, 200);
    first->Stop();
    serving.join();
    first.reset();
    EXPECT_NO_THROW(CollectorServer again(options, out));
}

// The port that the program at output says it listens on, once it says so;
// 0 when it does not in time.
int ListeningPort(const std::string& output)
{
    int port = 0;
    const std::string listening = "netlog-collector listening on http://127.0.0.1:";
    WaitUntil([&] {
        const std::string printed = ReadFile(output);
        const std::size_t at = printed.find(listening);
        // The file is read while the program may still be writing it. Without waiting for the end
        // of the line, a port such as 45123 could be read as 45.
        if (at == std::string::npos || printed.find('\n', at) == std::string::npos) {
            return false;
        }
        // Reading starts just past the searched text, and atoi stops at the first character that
        // is not a digit.
        port = std::atoi(printed.c_str() + at + listening.size());
        return true;
    });
    return port;
}

// The program itself: SIGUSR1 prints the counts so far and it serves on;
// SIGTERM prints them again and ends it with status 0.
TEST(CollectorProgram, Sigusr1PrintsTheCountsAndItCarriesOn)
{
    TempDirectory directory("tamsu_collector_program");
    const std::string output = directory.File("output.txt");
    const pid_t pid = SpawnProgram({TAMSU_NETLOG_COLLECTOR, "--port", "0", "--quiet", "--out",
                                    directory.File("records.jsonl")},
                                   output);
    ASSERT_GT(pid, 0);
    const int port = ListeningPort(output);
    // A check that lets the test go on, as a fatal one would return here and leave the child
    // process running. The posts are skipped when there is no port, but the signal and the wait
    // for the exit still take place.
    EXPECT_GT(port, 0);
    const auto post = [&](const httplib::Headers& headers, std::size_t records) {
        httplib::Client client("127.0.0.1", port);
        const auto result =
            client.Post("/api/unloadlog", headers, Batch(records), "application/json");
        return result ? result->status : -1;
    };
    if (port > 0) {
        EXPECT_EQ(post(StreamOf(kStreamA, "1-2"), 2), 200);
        // Jumps over 3 and 4, which gives the two missing in one gap that both printed summaries
        // show.
        EXPECT_EQ(post(StreamOf(kStreamA, "5-5"), 1), 200);
        EXPECT_EQ(post({}, 1), 200);
        ::kill(pid, SIGUSR1);
        const std::string soFar =
            "netlog-collector so far: 4 records in 3 batches\n  stream " + kStreamA +
            " from web-1 to /api/unloadlog: 3 records in 2 batches, "
            "numbers up to 5, 2 missing in 1 gap\n  without stream headers: 1 record in 1 "
            "batch\n";
        // A signal is handled at some later moment in the other process, so the output file is
        // polled until the whole text is there.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(output).find(soFar) != std::string::npos; }))
            << ReadFile(output);
        // Shows that the program still serves after the signal and that printing did not reset the
        // counts: the final summary has five records in four batches.
        EXPECT_EQ(post(StreamOf(kStreamA, "6-6"), 1), 200);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(WaitForExit(pid, status, std::chrono::seconds(20)));
    EXPECT_EQ(ExitCodeOf(status), 0);
    // The process has ended by now, so its output is complete and one read is enough.
    const std::string printed = ReadFile(output);
    EXPECT_NE(
        printed.find("netlog-collector stopped: 5 records in 4 batches\n  stream " + kStreamA +
                     " from web-1 to /api/unloadlog: 4 records in 3 batches, numbers up to 6, "
                     "2 missing in 1 gap\n  without stream headers: 1 record in 1 batch\n"),
        std::string::npos)
        << printed;
}

// The program itself with --strict: a body that is not strict UTF-8 is
// answered 400 and neither printed nor written; the summary counts it.
TEST(CollectorProgram, StrictRefusesABodyThatIsNotStrictUtf8)
{
    TempDirectory directory("tamsu_collector_strict");
    const std::string output = directory.File("output.txt");
    const std::string records = directory.File("records.jsonl");
    const pid_t pid =
        SpawnProgram({TAMSU_NETLOG_COLLECTOR, "--port", "0", "--strict", "--out", records}, output);
    ASSERT_GT(pid, 0);
    const int port = ListeningPort(output);
    EXPECT_GT(port, 0);
    const std::string latin1 = Batch(1, kLatin1);
    if (port > 0) {
        httplib::Client client("127.0.0.1", port);
        const auto refused = client.Post("/ops/api/unloadlog", StreamOf(kStreamA, "1-1"), latin1,
                                         "application/json");
        EXPECT_TRUE(refused && refused->status == 400);
        const auto taken = client.Post("/ops/api/unloadlog", StreamOf(kStreamA, "2-2"), Batch(1),
                                       "application/json");
        EXPECT_TRUE(taken && taken->status == 200);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(WaitForExit(pid, status, std::chrono::seconds(20)));
    EXPECT_EQ(ExitCodeOf(status), 0);
    const std::string printed = ReadFile(output);
    EXPECT_NE(printed.find("/ops/api/unloadlog rejected a batch: body is not strict UTF-8: " +
                           Latin1At(latin1) + "\n/ops/api/unloadlog t INFO m f: r1\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("netlog-collector stopped: 1 record in 1 batch\n  stream " + kStreamA +
                           " from web-1 to /ops/api/unloadlog: 1 record in 1 batch, numbers up "
                           "to 2, 1 missing in 1 gap, 1 batch not strict UTF-8\n"),
              std::string::npos)
        << printed;
    const std::string written = ReadFile(records);
    EXPECT_EQ(written.find(kLatin1), std::string::npos) << written;
    EXPECT_NE(written.find("\"seq\":2"), std::string::npos) << written;
}

// The host's status and the collector's summary, side by side, for two
// servers of one host on one collector: each status names the stream that
// the collector counts, and the two agree on every figure, drops included.
TEST_F(RunningCollector, TheHostsStatusMatchesTheSummaryForEachServer)
{
    // Kept without a path, because its length is used further down to cut a registered address to
    // its path: the /ops address leaves /ops.
    const std::string base = "http://127.0.0.1:" + std::to_string(m_server->Port());
    const std::string ops = base + "/ops";
    const std::string alerts = base + "/alerts";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(ops, ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(alerts, ZLOG_LEVEL_ERROR);
    // A burst far over a queue's bound, whatever the machine's load: each
    // writer drops what it cannot hold.
    for (int i = 0; i < 5000; ++i) {
        log.WriteLog(i % 2 == 0 ? ZLOG_LEVEL_ERROR : ZLOG_LEVEL_INFO, "m", "f", "%d", i);
    }
    // The collector learns of missing numbers when a higher one arrives. If the burst ended in
    // dropped records, its count would stay below the host's, so the queues are drained first to
    // make room for one more record that carries a higher number to both servers.
    log.Flush(20000);
    log.WriteLog(ZLOG_LEVEL_FATAL, "m", "f", "last");  // the last number arrives
    ASSERT_TRUE(log.Flush(20000));
    const std::vector<StreamCount> streams = m_server->Streams();
    ASSERT_EQ(streams.size(), 2u);
    char host[256] = {};
    // One byte less than the buffer is offered and the buffer starts zeroed, so the name is
    // terminated even if it is cut.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    for (const auto& address : {ops, alerts}) {
        tag_NetLogServerStatus status;
        ASSERT_TRUE(log.GetHTTPServerStatus(address, status));
        // Matched by stream name, not by position, since the collector lists streams as they
        // arrive and either server's first batch may come first.
        const auto counted =
            std::find_if(streams.begin(), streams.end(),
                         [&](const StreamCount& c) { return c.stream == status.strStream; });
        ASSERT_NE(counted, streams.end()) << address;
        EXPECT_EQ(counted->path, address.substr(base.size()) + "/api/unloadlog");
        EXPECT_EQ(counted->host, host);
        EXPECT_EQ(counted->records, status.dwRecordsDelivered) << address;
        EXPECT_EQ(counted->batches, status.dwBatchesDelivered) << address;
        // The status holds the number that the next record will get, so the last one given is one
        // less.
        EXPECT_EQ(counted->highest, status.dwNextSequence - 1) << address;
        // A record that was dropped from a full queue or failed to be delivered had already used
        // up a number, so the collector sees both kinds as missing.
        EXPECT_EQ(counted->missing, status.dwDroppedFull + status.dwRecordsFailed) << address;
        // Makes sure that the burst really overflowed each queue; otherwise the comparison of
        // missing records could pass with zero on both sides.
        EXPECT_GT(status.dwDroppedFull, 0u) << address;
    }
}

}  // namespace
