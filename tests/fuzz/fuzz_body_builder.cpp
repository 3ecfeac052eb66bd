// SPDX-License-Identifier: MIT
// Fuzz target for the body builder: arbitrary bytes in the four text fields
// and any level, in batches of up to 16 records. The body must have exactly
// the shape servers parse, decoding its escapes must give back every
// original byte of every field, and its bytes must be those of the previous
// writer (a fresh tree per batch) and of one writer kept across all inputs,
// as a writer thread keeps it from batch to batch.
//
// Input layout, per record: a 4-byte level (little endian), then for each of
// module, func, happentime and content a 2-byte length and that many bytes
// (cut to what is left). Any input maps to some batch, the empty one too.
#include "BodyWriter.h"
#include "zkSubNet.h"

#include "support/BodyDecoder.h"
#include "support/PreviousBodyWriter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The writer's own way to a body, over the queue's shared records.
struct zkSubNetAccess {
    static std::string FormatLogItem(const std::vector<tag_NetLogItem>& varlist)
    {
        std::vector<SharedNetLogItem> shared;
        for (const tag_NetLogItem& item : varlist) {
            shared.push_back(NetLogRecord::Make(item.loglevel, item.strBeginTime,
                                                item.strModuleName, item.strFuncinfo, item.strLog));
        }
        static BodyWriter s_writer;
        std::string body;
        zkSubNet::FormatLogItem(s_writer, shared, body);
        return body;
    }
};

namespace {

constexpr std::size_t kMaxRecords = 16;

class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool AtEnd() const { return m_at >= m_size; }

    uint32_t Number(std::size_t bytes)
    {
        uint32_t value = 0;
        for (std::size_t i = 0; i < bytes && m_at < m_size; ++i, ++m_at) {
            value |= static_cast<uint32_t>(m_data[m_at]) << (8 * i);
        }
        return value;
    }

    std::string Text()
    {
        const std::size_t wanted = Number(2);
        const std::size_t length = std::min(wanted, m_size - m_at);
        std::string text(reinterpret_cast<const char*>(m_data + m_at), length);
        m_at += length;
        return text;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

std::vector<tag_NetLogItem> Batch(const uint8_t* data, std::size_t size)
{
    Reader reader(data, size);
    std::vector<tag_NetLogItem> batch;
    while (!reader.AtEnd() && batch.size() < kMaxRecords) {
        tag_NetLogItem item;
        item.loglevel = static_cast<int>(reader.Number(4));
        item.strModuleName = reader.Text();
        item.strFuncinfo = reader.Text();
        item.strBeginTime = reader.Text();
        item.strLog = reader.Text();
        batch.push_back(std::move(item));
    }
    return batch;
}

[[noreturn]] void Fault(const std::string& what, const std::string& body)
{
    std::fprintf(stderr, "body builder fault: %s\nbody (%zu bytes): %s\n", what.c_str(),
                 body.size(), BodyDecoder::Escape(body.substr(0, 2000)).c_str());
    std::abort();
}

void ExpectSame(const char* field, const std::string& original, const std::string& decoded,
                const std::string& body)
{
    if (original != decoded) {
        Fault(std::string(field) + " decodes to other bytes: \"" + BodyDecoder::Escape(decoded) +
                  "\" instead of \"" + BodyDecoder::Escape(original) + "\"",
              body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::vector<tag_NetLogItem> batch = Batch(data, size);
    const std::string body = zkSubNetAccess::FormatLogItem(batch);
    std::vector<DecodedRecord> decoded;
    std::string why;
    if (!BodyDecoder::Decode(body, decoded, why)) {
        Fault("not the body's shape: " + why, body);
    }
    static previous::BodyWriter s_previous;
    if (body != s_previous.Write(batch)) {
        Fault("other bytes than the previous writer's", body);
    }
    static BodyWriter s_kept;
    std::string kept;
    s_kept.Write(batch, kept);
    if (kept != body) {
        Fault(
            "a writer kept from the inputs before gives other bytes: " + BodyDecoder::Escape(kept),
            body);
    }
    if (batch.empty() != (body == "null\n")) {
        Fault("an empty batch must be exactly null and nothing else is", body);
    }
    if (decoded.size() != batch.size()) {
        Fault(std::to_string(decoded.size()) + " records for a batch of " +
                  std::to_string(batch.size()),
              body);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (decoded[i].level != batch[i].loglevel) {
            Fault("level " + std::to_string(decoded[i].level) + " instead of " +
                      std::to_string(batch[i].loglevel),
                  body);
        }
        ExpectSame("module", batch[i].strModuleName, decoded[i].module, body);
        ExpectSame("func", batch[i].strFuncinfo, decoded[i].func, body);
        ExpectSame("happentime", batch[i].strBeginTime, decoded[i].happentime, body);
        ExpectSame("content", batch[i].strLog, decoded[i].content, body);
    }
    return 0;
}
