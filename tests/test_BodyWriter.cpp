// SPDX-License-Identifier: MIT
// The body of a batch, byte for byte.
#include "BodyWriter.h"

#include "support/PreviousBodyWriter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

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

std::string Body(const std::vector<tag_NetLogItem>& items) { return UploadBody(items); }

std::string ContentBody(const std::string& content)
{
    return Body({Item(100, "t", "m", "f", content)});
}

std::string ExpectedContentBody(const std::string& escaped)
{
    return "[{\"content\":\"" + escaped +
           "\",\"func\":\"f\",\"happentime\":\"t\",\"level\":100,\"module\":\"m\"}]\n";
}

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

std::vector<tag_NetLogItem> Records(std::size_t count, const std::string& content)
{
    std::vector<tag_NetLogItem> batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(Item(static_cast<int>(i) - 3,
                             "[20241126 10:15:30:" + std::to_string(i) + "]",
                             "module " + std::to_string(i), "Func", content + std::to_string(i)));
    }
    return batch;
}

// One writer kept from batch to batch, as a writer thread keeps it, gives
// every batch the bytes of the previous writer, which built a fresh tree per
// batch: after longer and shorter batches, an empty one, texts holding NUL
// bytes and texts that no longer do. Each batch is gone before the next is
// written, so that a sanitizer build sees any text read after its batch.
TEST(KeptBodyWriter, GivesEveryBatchTheBytesOfAFreshTree)
{
    const char nulInside[] = "nul \0 inside\0";
    const std::string withNul(nulInside, sizeof nulInside - 1);
    const std::vector<std::function<std::vector<tag_NetLogItem>()>> batches = {
        [] { return Records(1, "first"); },
        [] { return Records(5, "longer \"quoted\"\t"); },
        [] { return Records(2, "shorter"); },
        [] { return std::vector<tag_NetLogItem>(); },
        [&withNul] {
            std::vector<tag_NetLogItem> batch = Records(3, withNul);
            batch[1].strModuleName = withNul;
            batch[2].strBeginTime = std::string(1, '\0');
            return batch;
        },
        [] { return Records(3, "no nul any more \xC3\xA9"); },
        [] { return Records(301, "a full batch"); },
        [] { return Records(1, ""); },
        [] { return Records(4, "after the full one"); },
    };
    BodyWriter kept;
    std::string body = "what the buffer held before";
    for (std::size_t i = 0; i < batches.size(); ++i) {
        std::string expected;
        {
            const std::vector<tag_NetLogItem> batch = batches[i]();
            kept.Write(batch, body);
            expected = previous::BodyWriter().Write(batch);
        }
        EXPECT_EQ(body, expected) << "batch " << i;
        EXPECT_EQ(UploadBody(batches[i]()), expected) << "batch " << i << ", a fresh writer";
    }
}

// The registry's records, each in one block, give the bytes of the same
// records as separate texts: empty texts, NUL bytes inside and at the end,
// a text of the servers' whole cut. The batch of shared records is all
// that is left of them while the body is written, so that a sanitizer build
// sees a text read from a freed block.
TEST(KeptBodyWriter, GivesSharedRecordsTheBytesOfTheSameTexts)
{
    const char nulInside[] = "nul \0 inside\0";
    const std::string withNul(nulInside, sizeof nulInside - 1);
    std::vector<tag_NetLogItem> texts = Records(4, "shared \xC3\xA9");
    texts.push_back(Item(0, "", "", "", ""));
    texts.push_back(Item(-7, withNul, withNul, std::string(1, '\0'), withNul));
    texts.push_back(Item(120, "[20241126 10:15:30:250]", "m", "f", std::string(4096, 'x')));
    std::vector<SharedNetLogItem> shared;
    for (const tag_NetLogItem& item : texts) {
        const SharedNetLogItem record = NetLogRecord::Make(
            item.loglevel, item.strBeginTime, item.strModuleName, item.strFuncinfo, item.strLog);
        shared.push_back(record);
        shared.push_back(record);  // a second server's reference to the same block
        EXPECT_EQ(shared.back().get(), record.get());
    }
    BodyWriter kept;
    std::string body;
    kept.Write(shared, body);
    std::vector<tag_NetLogItem> twice;
    for (const tag_NetLogItem& item : texts) {
        twice.push_back(item);
        twice.push_back(item);
    }
    EXPECT_EQ(body, previous::BodyWriter().Write(twice));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const NetLogRecord& record = *shared[2 * i];
        EXPECT_EQ(record.Level(), texts[i].loglevel);
        EXPECT_EQ(record.BeginTime(), texts[i].strBeginTime);
        EXPECT_EQ(record.ModuleName(), texts[i].strModuleName);
        EXPECT_EQ(record.Funcinfo(), texts[i].strFuncinfo);
        EXPECT_EQ(record.Log(), texts[i].strLog);
        EXPECT_EQ(record.Log().data()[record.Log().size()], '\0') << "terminated, record " << i;
    }
}

// A record's last reference gives its block to the spare, and the next
// record that fits is made in it with its own texts; a record another
// queue still holds, or one too long for the block, is not.
TEST(RecordSpare, TheNextRecordThatFitsTakesTheDroppedOnesBlock)
{
    RecordSpare spare;
    const auto make = [&spare](const std::string& message) {
        return NetLogRecord::Make(
            1, 2,
            [](char* out) {
                out[0] = 's';
                out[1] = 't';
                return std::size_t{2};
            },
            "module", "func", message, &spare);
    };
    SharedNetLogItem dropped = make("first");
    const NetLogRecord* const block = dropped.get();
    spare.Keep(dropped);
    EXPECT_FALSE(dropped);
    SharedNetLogItem next = make("second");
    EXPECT_EQ(next.get(), block);
    EXPECT_EQ(next->Log(), "second");
    EXPECT_EQ(next->BeginTime(), "st");
    EXPECT_EQ(next->ModuleName(), "module");

    SharedNetLogItem held = next;  // another queue's reference
    spare.Keep(next);
    EXPECT_EQ(held.get(), block);
    EXPECT_EQ(held->Log(), "second");
    EXPECT_NE(make("third").get(), block);  // the spare is empty

    spare.Keep(held);
    const SharedNetLogItem longer = make(std::string(4096, 'l'));
    EXPECT_EQ(longer->Log(), std::string(4096, 'l'));
    spare.Keep(held);  // an empty reference: nothing
    spare.Clear();
}

}  // namespace
