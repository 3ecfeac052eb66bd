// SPDX-License-Identifier: MIT
// Resident memory stays bounded against a server that never answers,
// whatever the texts the host writes.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr bool kSanitizedHeap = kAddressSanitizer || kThreadSanitizer;

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// A server that never answers, flooded with records whose module and
// function texts are far longer than the cut: resident size stays within
// the per-server bound, however long the texts and however many records.
TEST(Memory, ResidentSizeStaysFlatWhatEverTheTextsAServerCannotTake)
{
    if (kSanitizedHeap) {
        GTEST_SKIP() << "the sanitizers' allocators keep freed memory (quarantine, shadow), so "
                        "resident size says nothing about the library's own bound";
    }
    RawPeer hung(RawPeer::NeverAnswer());
    auto log = std::make_unique<Tamsu_NetLog>();
    log->AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    const std::string module(100 * 1024, 'm');
    const std::string func(100 * 1024, 'f');
    const std::string content(100 * 1024, 'c');
    const auto flood = [&](int records) {
        for (int i = 0; i < records; ++i) {
            log->WriteLogWithFileName("/dev/null", ZLOG_LEVEL_ERROR, module.c_str(), func.c_str(),
                                      "%s", content.c_str());
        }
    };
    // Past the first post, so that a full queue and a full batch in flight
    // are both counted in the baseline.
    flood(400);
    ASSERT_TRUE(hung.WaitForRequests(1));
    std::this_thread::sleep_for(3500ms);  // the first post times out; the second takes 301
    ASSERT_TRUE(hung.WaitForRequests(2, 10s));
    flood(400);
    const long baseline = ResidentKiB();
    long peak = baseline;
    for (int round = 0; round < 40; ++round) {  // about 8 s: two more posts
        flood(200);
        peak = std::max(peak, ResidentKiB());
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(hung.Requests().size(), 3u);
    // Per server at most 301 queued records and one batch in flight, each of
    // 3 x 4094 bytes of text, and the batch's body: well under 16 MiB here.
    // Without the cut the queue alone would take 301 x 300 KiB, 88 MiB.
    EXPECT_LT(peak - baseline, 32 * 1024) << "baseline " << baseline << " KiB, peak " << peak;
    EXPECT_LT(baseline, 256 * 1024) << "baseline " << baseline << " KiB";
    hung.Release();
    log.reset();
}

}  // namespace
