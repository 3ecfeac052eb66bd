// SPDX-License-Identifier: MIT
// The largest body a batch can have, produced by the logger itself (the real
// registry and reporter over the test double of the HTTP client), against
// the figure docs/delivery.md states and the limit the shipped nginx example
// sets, which every document that tells nginx's users gives the same.
#include "Tamsu_NetLog.h"

#include "doubles/FakeHttp.h"
#include "support/BodyDecoder.h"
#include "support/DocumentedFigures.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Every text at its worst: longer than any cut, and each byte needing the
// longest escape, \u0001. The lowest int is the longest level.
std::string LargestBatchTheLoggerPosts()
{
    FakeHttp& http = FakeHttp::Get();
    http.Reset();
    http.CloseGate();
    const auto lowest = static_cast<log_level>(INT_MIN);
    const std::string text(5000, '\x01');
    {
        Tamsu_NetLog log;
        log.AddHTTPServerAddress("http://collector.test", lowest);
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
        EXPECT_TRUE(http.WaitForStarted(1));
        // Beyond the queue's bound, so that the batch is as long as one gets.
        for (int i = 0; i < 400; ++i) {
            log.WriteLog(lowest, text.c_str(), text.c_str(), "%s", text.c_str());
        }
        http.OpenGate();
        EXPECT_TRUE(http.WaitForStarted(2));
    }
    const auto calls = http.Calls();
    return calls.size() >= 2 ? calls[1].request.strBody : std::string();
}

TEST(LargestBatch, IsTheSizeTheDocsStateAndFitsTheShippedNginxLimit)
{
    const std::string body = LargestBatchTheLoggerPosts();

    std::vector<DecodedRecord> records;
    std::string why;
    ASSERT_TRUE(BodyDecoder::Decode(body, records, why)) << why;
    ASSERT_EQ(records.size(), 301u);
    const std::string cut(4094, '\x01');
    for (const auto& record : records) {
        EXPECT_EQ(record.level, INT_MIN);
        EXPECT_EQ(record.content, cut);
        EXPECT_EQ(record.module, cut);
        EXPECT_EQ(record.func, cut);
        EXPECT_EQ(record.happentime.size(), 23u);
    }

    const std::size_t stated = StatedLargestBatchBytes();
    ASSERT_NE(stated, 0u) << kLargestBatchPage << " states no largest batch";
    EXPECT_EQ(body.size(), stated);
    const std::size_t shippedLimit = NginxBodyLimitIn(SourceFile("examples/nginx/netlog.conf"));
    EXPECT_GE(shippedLimit, body.size());
    for (const char* document : {"README.md", kLargestBatchPage, "docs/record-format.md"}) {
        EXPECT_EQ(NginxBodyLimitIn(SourceFile(document)), shippedLimit) << document;
    }
}

}  // namespace
