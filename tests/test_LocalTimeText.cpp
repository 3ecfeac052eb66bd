// SPDX-License-Identifier: MIT
// The local log's time text and its per-thread cache, against the previous
// formatter: runs of clock readings, and zones changed by the host.
#include "LocalTimeText.h"
#include "TimeStampText.h"

#include "support/ClockRun.h"
#include "support/PreviousLocalLogLine.h"
#include "support/ScopedZone.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace {

using std::chrono::system_clock;
using tamsu_util::kLocalTimeTextMax;

std::string Written(system_clock::time_point instant)
{
    // The buffer is not initialised; the length WriteLocalTimeText returns bounds the string, so
    // no terminating zero is relied on.
    char text[kLocalTimeTextMax];
    return std::string(text, tamsu_util::WriteLocalTimeText(instant, text));
}

class LocalTimeTextRuns : public ::testing::TestWithParam<InstantRun> {};

TEST_P(LocalTimeTextRuns, EveryReadingGivesThePreviousText)
{
    const InstantRun& run = GetParam();
    // A named object, so the zone holds until both formatters have gone through the whole run.
    const ScopedZone zone(run.zone);
    std::string first;
    const auto previousText = [](system_clock::time_point instant) {
        return previous::LocalTimeText(instant);
    };
    // The comparison runs before the message is streamed, so first is read only after Differences
    // has returned.
    EXPECT_EQ(Differences(run, previousText, Written, first), 0u) << first;
}

// The step times the count decides what a run crosses. IntoSummerTime covers 7 ms * 20000 = 140 s
// from 60 s before the change, so it ends about 80 s after it. ClockGoesBack starts 60 s after the
// autumn change and steps back 120 s across it. Year2261 ends near 9200001000 s, below the roughly
// 9223372036 s that a signed 64-bit count of nanoseconds can hold.
INSTANTIATE_TEST_SUITE_P(
    Clocks, LocalTimeTextRuns,
    ::testing::Values(
        // 2024-03-31 00:59:00 UTC: local 01:59 CET, then 03:00 CEST.
        InstantRun{"IntoSummerTime", kCentralEurope, 1711846740, std::chrono::milliseconds(7),
                   20000},
        // 2024-10-27 00:59:00 UTC: local 02:59 CEST, then 02:00 CET again.
        InstantRun{"OutOfSummerTime", kCentralEurope, 1729990740, std::chrono::milliseconds(7),
                   20000},
        InstantRun{"ClockGoesBack", kCentralEurope, 1729990860, std::chrono::milliseconds(-3),
                   40000},
        InstantRun{"SecondsApart", "UTC0", 1732616130, std::chrono::milliseconds(1001), 5000},
        InstantRun{"DaysApart", kCentralEurope, 1700000000, std::chrono::hours(31), 2000},
        InstantRun{"Year1700", "UTC0", -8520336000, std::chrono::milliseconds(250), 4000},
        InstantRun{"Year2261", "UTC0", 9200000000, std::chrono::milliseconds(250), 4000},
        // Negative remainders before the epoch are printed with their sign.
        InstantRun{"AcrossTheEpoch", "UTC0", -3, std::chrono::microseconds(700), 9000}),
    [](const ::testing::TestParamInfo<InstantRun>& runInfo) {
        // GoogleTest needs these names unique and made of letters and digits.
        return std::string(runInfo.param.name);
    });

// One fixed instant for the zone tests, so a different text can come only from the zone.
const system_clock::time_point kInstant =
    system_clock::from_time_t(1732616130) + std::chrono::milliseconds(250);

TEST(LocalTimeText, ZoneSetByTheHostTakesEffectWithinTheSameSecond)
{
    const ScopedZone zone("UTC0");
    // The first entry repeats the zone already set. XST-5 and XST-6 share an abbreviation and
    // differ only in offset: 15:15:30, then 16:15:30.
    for (const char* next : {"UTC0", "XST-5", "XST-6", "YST+3:30", kCentralEurope, "UTC0"}) {
        ScopedZone::Set(next);
        EXPECT_EQ(Written(kInstant), previous::LocalTimeText(kInstant)) << next;
    }
}

// Each thread has its own cache; each must notice the change by itself.
TEST(LocalTimeText, AnotherThreadSeesTheNewZoneOnItsNextCall)
{
    const ScopedZone zone("UTC0");
    std::promise<std::string> before;
    std::promise<void> zoneChanged;
    std::promise<std::string> after;
    std::thread other([&] {
        before.set_value(Written(kInstant));
        zoneChanged.get_future().wait();
        after.set_value(Written(kInstant));
    });
    // Waits until the other thread has formatted once under UTC0. The zone then changes while that
    // thread is blocked on zoneChanged, so the change never overlaps its formatting.
    const std::string inUtc = before.get_future().get();
    ScopedZone::Set("XST-5");
    zoneChanged.set_value();
    const std::string inXst = after.get_future().get();
    other.join();
    EXPECT_EQ(inUtc, "2024-11-26 10:15:30.250");
    // In a POSIX zone string a negative offset lies east of UTC: 10:15 plus 5 hours.
    EXPECT_EQ(inXst, "2024-11-26 15:15:30.250");
}

// Whether the child pid exits with 0 within a generous deadline; killed
// (by its pid) after it.
bool ExitsCleanly(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The C library's time-zone lock, held by a thread inside a conversion when
// another forks, stays held in the child, and the child's first conversion
// waits forever. Both texts convert under the fork handler's lock, so no
// child inherits it held: a thread per text converting without a pause,
// while this one forks; every child converts once more and exits.
TEST(LocalTimeText, ForksAmidConversionsOnOtherThreadsLeaveEveryChildConverting)
{
    std::atomic<bool> stop{false};
    // A new second every time: no cached text spares a conversion.
    const auto convertUntilStopped = [&stop](void (*convert)(system_clock::time_point)) {
        auto instant = system_clock::now();
        while (!stop.load(std::memory_order_relaxed)) {
            instant += std::chrono::seconds(1);
            convert(instant);
        }
    };
    std::thread stamps(convertUntilStopped, [](system_clock::time_point instant) {
        SYSTEMTIME local;
        LocalTimeOfInstant(instant, local);
    });
    std::thread lines(convertUntilStopped,
                      [](system_clock::time_point instant) { Written(instant); });
    constexpr int kForks = 200;
    int clean = 0;
    for (int fork = 0; fork < kForks; ++fork) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const auto instant = system_clock::now() - std::chrono::hours(24 * 400);
            SYSTEMTIME local;
            LocalTimeOfInstant(instant, local);
            ::_exit(Written(instant).empty() || local.wYear < 1970 ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        clean += ExitsCleanly(pid) ? 1 : 0;
    }
    stop = true;
    stamps.join();
    lines.join();
    EXPECT_EQ(clean, kForks);
}

}  // namespace
