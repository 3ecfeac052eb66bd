// SPDX-License-Identifier: MIT
// The body of a full batch (301 records), as the writer thread builds it
// batch after batch: the reporter's jsoncpp writer, which keeps its tree and
// output buffer; the previous jsoncpp writer, a fresh tree per batch; and a
// hand-written one. All must give the same bytes; the setup checks that
// before anything is timed.
#include "HandWrittenBody.h"
#include "support/PreviousBodyWriter.h"

#include "BodyWriter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Mostly plain text, some quotes, tabs, line breaks, UTF-8 and a control
// byte, as real messages have.
std::vector<tag_NetLogItem> FullBatch()
{
    const char* const messages[] = {
        "order 123456 for cust-42 rejected: credit limit (retry 2 of 5)",
        "open \"main.db\" failed\tcode 5",
        "caf\xC3\xA9 menu loaded: 12 items",
        "stack:\n  at Submit()\n  at Run()",
        "escape \x1B[0m in a terminal string \\ path C:\\tmp",
    };
    std::vector<tag_NetLogItem> batch(301);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        tag_NetLogItem& item = batch[i];
        item.loglevel = i % 7 == 0 ? 120 : 100;
        item.strBeginTime = "[20241126 10:15:30:" + std::to_string(100 + i % 900) + "]";
        item.strModuleName = "billing";
        item.strFuncinfo = "SubmitOrder";
        item.strLog = messages[i % (sizeof messages / sizeof messages[0])];
    }
    return batch;
}

// build(batch, body) writes the body into body.
template <typename Build>
void Measure(benchmark::State& state, Build build)
{
    const std::vector<tag_NetLogItem> batch = FullBatch();
    const std::string expected = handwritten::Body(batch);
    std::string body;
    build(batch, body);
    if (body != expected || previous::BodyWriter().Write(batch) != expected) {
        state.SkipWithError("the bodies differ");
        return;
    }
    for (auto _ : state) {
        build(batch, body);
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(expected.size()));
}

void BM_Jsoncpp(benchmark::State& state)
{
    BodyWriter writer;
    Measure(state, [&writer](const std::vector<tag_NetLogItem>& batch, std::string& body) {
        writer.Write(batch, body);
    });
}

void BM_PreviousJsoncpp(benchmark::State& state)
{
    previous::BodyWriter writer;
    Measure(state, [&writer](const std::vector<tag_NetLogItem>& batch, std::string& body) {
        body = writer.Write(batch);
    });
}

void BM_HandWritten(benchmark::State& state)
{
    Measure(state, [](const std::vector<tag_NetLogItem>& batch, std::string& body) {
        body = handwritten::Body(batch);
    });
}

BENCHMARK(BM_Jsoncpp)->Name("body/jsoncpp")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviousJsoncpp)->Name("body/previous_jsoncpp")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandWritten)->Name("body/hand_written")->Unit(benchmark::kMicrosecond);

}  // namespace
