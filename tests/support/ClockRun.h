// SPDX-License-Identifier: MIT
// A run of clock readings, in one time zone, for tests that sweep a time
// text over many instants against a reference: summer-time changes, the
// clock going back, far years.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

struct InstantRun {
    const char* name;
    const char* zone;
    int64_t firstSecond;             // since the epoch
    std::chrono::microseconds step;  // between readings; negative: the clock goes back
    int readings;
};

inline void PrintTo(const InstantRun& run, std::ostream* out) { *out << run.name; }

// Compares actual(instant) with expected(instant) at every reading of the
// run; returns how many differ, and the first of them in first.
template <typename Expected, typename Actual>
std::size_t Differences(const InstantRun& run, Expected expected, Actual actual, std::string& first)
{
    auto instant =
        std::chrono::system_clock::from_time_t(static_cast<std::time_t>(run.firstSecond)) +
        std::chrono::microseconds(999);  // sub-millisecond part is cut, not rounded
    std::size_t differences = 0;
    for (int i = 0; i < run.readings; ++i, instant += run.step) {
        const std::string wanted = expected(instant);
        const std::string got = actual(instant);
        if (got != wanted && differences++ == 0) {
            first = "reading " + std::to_string(i) + ": expected \"" + wanted + "\", got \"" + got +
                    "\"";
        }
    }
    return differences;
}
