// SPDX-License-Identifier: MIT
// The collector: what it accepts, what it prints and what it writes.
#include "Collector.h"

#include "Tamsu_Http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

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
    EXPECT_TRUE(ParseUploadBody("[]", "/", records, why));
    EXPECT_TRUE(records.empty());
}

TEST(Collector, RejectsWhatIsNotAnArrayOfRecords)
{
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
    record.server = "/ops";
    record.level = 80;
    record.happentime = "[20243 5  09:07:02:045]";
    record.module = "net";
    record.func = "Connect";
    record.content = "a\nb\x1B[2Jc\tcaf\xC3\xA9";
    EXPECT_EQ(ReadableLine(record),
              "/ops [20243 5  09:07:02:045] WARN net Connect: a\\nb\\x1b[2Jc\\tcaf\xC3\xA9");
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
              "\"level\":120,\"module\":\"\",\"server\":\"/\"}");
}

class RunningCollector : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/tamsu_collector_XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        m_directory = path;
        CollectorOptions options;
        options.port = 0;
        options.jsonLinesFile = m_directory + "/records.jsonl";
        m_server.reset(new CollectorServer(options, m_out));
        m_thread = std::thread([this] { m_server->Run(); });
    }
    void TearDown() override
    {
        StopServer();
        m_server.reset();
        unlink((m_directory + "/records.jsonl").c_str());
        rmdir(m_directory.c_str());
    }
    // The server thread writes m_out; the test reads it only after the join.
    void StopServer()
    {
        if (!m_thread.joinable()) {
            return;
        }
        m_client.reset();  // else the server waits out the idle connection
        m_server->Stop();
        m_thread.join();
    }
    int Post(const std::string& path, const std::string& body)
    {
        tag_http_Request request;
        request.strUrl = "http://127.0.0.1:" + std::to_string(m_server->Port()) + path;
        request.strMothod = "post";
        request.strBody = body;
        tag_http_response response;
        // The server thread may still be starting: retry a refused connection.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (m_client->DoHttp(request, response) == 0) {
                return response.nRequestCode;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string m_directory;
    std::ostringstream m_out;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
    std::unique_ptr<Tamsu_HttpClient> m_client{new Tamsu_HttpClient};
};

TEST_F(RunningCollector, AnswersUploadsAndRejectsOtherRequests)
{
    EXPECT_EQ(Post("/api/unloadlog", kBatch), 200);
    EXPECT_EQ(Post("/ops/api/unloadlog", kBatch), 200);
    EXPECT_EQ(Post("/api/unloadlog", "not json"), 400);
    EXPECT_EQ(Post("/api/other", kBatch), 404);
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
    EXPECT_NE(printed.find("/ops [20241126 10:15:30:250] ERROR net Connect: connect failed"),
              std::string::npos);
    EXPECT_NE(printed.find("rejected a batch: body is not JSON"), std::string::npos);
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
    auto first = std::make_unique<CollectorServer>(options, out);
    std::thread serving([&] { first->Run(); });
    options.port = first->Port();
    try {
        CollectorServer second(options, out);
        ADD_FAILURE() << "a second collector listens on port " << options.port;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Address already in use"), std::string::npos)
            << error.what();
    }

    httplib::Client client("127.0.0.1", options.port);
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

}  // namespace
