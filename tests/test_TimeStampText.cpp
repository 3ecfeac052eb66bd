// SPDX-License-Identifier: MIT
// The stamp written digit by digit, and its per-second cache, against the
// reference: printf's stamp of LocalTimeOfInstant.
#include "TimeStampText.h"

#include "support/ClockRun.h"
#include "support/ReferenceStamp.h"
#include "support/ScopedZone.h"
#include "support/SystemTimeOf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using std::chrono::system_clock;

std::string Reference(const SYSTEMTIME& time) { return ReferenceStamp(time); }

// The string is built from the returned length, so no terminating NUL is needed and the buffer can
// be exactly as long as the longest stamp. A wrong length shows up as a difference in the text.
std::string Written(const SYSTEMTIME& time)
{
    char text[kTimeStampTextMax] = {};
    return std::string(text, WriteTimeStampText(time, text));
}

// Counts the differences and keeps the first, so a sweep fails with one
// readable message instead of thousands.
class Comparison {
public:
    void Check(const SYSTEMTIME& time)
    {
        ++m_checked;
        const std::string expected = Reference(time);
        const std::string actual = Written(time);
        // The counter moves only when the texts differ, because && skips its right side otherwise.
        // The postfix form compares the old value, so m_first is filled at the first difference
        // and kept from then on.
        if (actual != expected && m_differences++ == 0) {
            m_first = "expected \"" + expected + "\", wrote \"" + actual + "\"";
        }
    }
    void Expect() const
    {
        // Without this a sweep whose loops never ran would pass with zero differences.
        EXPECT_GT(m_checked, 0u);
        EXPECT_EQ(m_differences, 0u) << m_first;
    }

private:
    std::size_t m_checked = 0;
    std::size_t m_differences = 0;
    std::string m_first;
};

TEST(TimeStamp, MonthAndDayAreLeftJustifiedInTwoColumns)
{
    // Month and day take two columns each and one space follows: "2024", "3 ", "5 ", " " give
    // "20243 5  ". With two-digit fields just that one space is left.
    EXPECT_EQ(Written(SystemTimeOf(2024, 3, 5, 9, 7, 2, 45)), "[20243 5  09:07:02:045]");
    EXPECT_EQ(Written(SystemTimeOf(2024, 11, 5, 14, 30, 9, 7)), "[2024115  14:30:09:007]");
    EXPECT_EQ(Written(SystemTimeOf(2024, 12, 25, 23, 59, 59, 999)), "[20241225 23:59:59:999]");
    EXPECT_EQ(Written(SystemTimeOf(2024, 12, 25, 23, 59, 59, 999)).size(), 23u);
}

TEST(TimeStamp, LargestFieldsFitTheBuffer)
{
    const std::string stamp =
        Written(SystemTimeOf(65535, 65535, 65535, 65535, 65535, 65535, 65535));
    // The column widths are minimums, so five-digit values are written in full and the padding
    // vanishes.
    EXPECT_EQ(stamp, "[655356553565535 65535:65535:65535:65535]");
    EXPECT_LT(stamp.size(), kTimeStampBufSize);
}

TEST(TimeStamp, LocalTimeTruncatesMilliseconds)
{
    const char* previous = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate what getenv returned. Afterwards
    // previous is only tested for null, to tell an unset TZ from an empty one.
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm when{};
    // A std::tm counts years from 1900 and months from 0, so 2 is March. timegm reads the fields
    // as UTC, which matches the zone set above.
    when.tm_year = 2024 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 9;
    when.tm_min = 7;
    when.tm_sec = 2;
    // 45900 microseconds are 45.9 milliseconds: truncation gives 045, rounding would give 046.
    const auto instant =
        std::chrono::system_clock::from_time_t(timegm(&when)) + std::chrono::microseconds(45900);
    SYSTEMTIME local{};
    LocalTimeOfInstant(instant, local);
    EXPECT_EQ(Written(local), "[20243 5  09:07:02:045]");
    EXPECT_EQ(local.wDayOfWeek, 2);  // a Tuesday
    // TZ belongs to the whole process, so it is put back for later tests. The checks above are
    // EXPECTs, which do not leave the test before this point when they fail.
    if (previous != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimeStampText, CalendarDaysAndHoursOfYearsOfEveryWidth)
{
    Comparison comparison;
    // The years stand on both sides of each change of width, from one digit to five. Day 31 is
    // tried in every month, since the stamp is written from the fields as given and no calendar is
    // asked.
    for (int year : {0, 1, 9, 10, 99, 100, 999, 1000, 1970, 2024, 9999, 10000, 65535}) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                for (int hour = 0; hour < 24; ++hour) {
                    comparison.Check(SystemTimeOf(year, month, day, hour, 7, 2, 45));
                }
            }
        }
    }
    comparison.Expect();
}

TEST(TimeStampText, EveryMinuteSecondAndMillisecond)
{
    Comparison comparison;
    for (int minute = 0; minute < 60; ++minute) {
        for (int second = 0; second <= 60; ++second) {
            // Every seventh minute goes through all 1000 milliseconds; the others step by 37,
            // which gives 28 values from 0 to 999 and keeps the sweep short.
            for (int millis = 0; millis < 1000; millis += minute % 7 == 0 ? 1 : 37) {
                comparison.Check(SystemTimeOf(2024, 3, 5, 9, minute, second, millis));
            }
        }
    }
    comparison.Expect();
}

// Every 16-bit value of one field, the others plain: all widths and paddings.
TEST(TimeStampText, EverySixteenBitValueOfEachField)
{
    // Pointers to members let one loop set each field that appears in the stamp; the day of the
    // week does not appear in it.
    uint16_t SYSTEMTIME::*const fields[] = {
        &SYSTEMTIME::wYear,   &SYSTEMTIME::wMonth,  &SYSTEMTIME::wDay,         &SYSTEMTIME::wHour,
        &SYSTEMTIME::wMinute, &SYSTEMTIME::wSecond, &SYSTEMTIME::wMilliseconds};
    for (auto field : fields) {
        Comparison comparison;
        // The counter is wider than the field: a 16-bit one would wrap from 0xFFFF to 0 and the
        // loop would not end.
        for (unsigned value = 0; value <= 0xFFFF; ++value) {
            SYSTEMTIME time = SystemTimeOf(2024, 11, 26, 10, 15, 30, 250);
            time.*field = static_cast<uint16_t>(value);
            comparison.Check(time);
        }
        comparison.Expect();
    }
}

TEST(TimeStampText, LongestStampFitsTheLimit)
{
    const std::string longest =
        Written(SystemTimeOf(65535, 65535, 65535, 65535, 65535, 65535, 65535));
    EXPECT_EQ(longest, "[655356553565535 65535:65535:65535:65535]");
    // Equality, not just a bound: two brackets, seven fields of five digits, one space and three
    // colons make 41 characters.
    EXPECT_EQ(longest.size(), kTimeStampTextMax);
}

// --- the cache -------------------------------------------------------------

std::string ReferenceOfInstant(system_clock::time_point instant)
{
    SYSTEMTIME local{};
    LocalTimeOfInstant(instant, local);
    return Reference(local);
}

// Takes the cache by reference, so what one reading leaves in it is there for the next.
std::string Cached(TimeStampCache& cache, system_clock::time_point instant)
{
    char text[kTimeStampTextMax] = {};
    return std::string(text, cache.Write(instant, text));
}

class TimeStampCacheRuns : public ::testing::TestWithParam<InstantRun> {};

TEST_P(TimeStampCacheRuns, EveryReadingGivesTheReferenceStamp)
{
    const InstantRun& run = GetParam();
    const ScopedZone zone(run.zone);
    // One cache serves the whole run. A fresh one for each reading would never meet a stored
    // second, and the test would show nothing about reuse.
    TimeStampCache cache;
    std::string first;
    const auto cached = [&cache](system_clock::time_point instant) {
        return Cached(cache, instant);
    };
    EXPECT_EQ(Differences(run, ReferenceOfInstant, cached, first), 0u) << first;
}

// The runs are long enough to cross what they aim at: 20000 steps of 7 ms last 140 seconds and
// pass the zone change after 60; 40000 steps of -3 ms go back 120 seconds and pass it in reverse.
// BeforeTheEpoch starts three seconds below zero and crosses it after 3000 steps.
INSTANTIATE_TEST_SUITE_P(
    Clocks, TimeStampCacheRuns,
    ::testing::Values(
        // 2024-03-31 00:59:00 UTC: local 01:59 CET, then 03:00 CEST.
        InstantRun{"IntoSummerTime", kCentralEurope, 1711846740, std::chrono::milliseconds(7),
                   20000},
        // 2024-10-27 00:59:00 UTC: local 02:59 CEST, then 02:00 CET again.
        InstantRun{"OutOfSummerTime", kCentralEurope, 1729990740, std::chrono::milliseconds(7),
                   20000},
        InstantRun{"ClockGoesBack", kCentralEurope, 1729990860, std::chrono::milliseconds(-3),
                   40000},
        InstantRun{"SecondsApart", "UTC", 1732616130, std::chrono::milliseconds(1001), 5000},
        InstantRun{"DaysApart", kCentralEurope, 1700000000, std::chrono::hours(31), 2000},
        // Near both ends of what the clock's nanoseconds can hold (1677 to 2262);
        // years of other widths are swept through WriteTimeStampText above.
        InstantRun{"Year1700", "UTC", -8520336000, std::chrono::milliseconds(250), 4000},
        InstantRun{"Year2261", "UTC", 9200000000, std::chrono::milliseconds(250), 4000},
        InstantRun{"BeforeTheEpoch", "UTC", -3, std::chrono::milliseconds(1), 6000}),
    [](const ::testing::TestParamInfo<InstantRun>& runInfo) {
        return std::string(runInfo.param.name);
    });

// The host changes its zone within one second: the next stamp is in the new
// zone, as each reading converted by itself would be.
TEST(TimeStampCache, ZoneSetByTheHostTakesEffectWithinTheSameSecond)
{
    const ScopedZone zone("UTC0");
    // The instant stays the same in every round, so a changed stamp can come from the zone alone.
    const auto instant = system_clock::from_time_t(1732616130) + std::chrono::milliseconds(250);
    TimeStampCache cache;
    std::vector<std::string> stamps;
    // In these zone strings the sign counts westward: "XST-5" is five hours ahead of UTC and
    // "YST+3:30" is behind it, so 10:15:30 becomes 06:45:30. The last entry returns to the first
    // zone.
    for (const char* next : {"UTC0", "XST-5", "XST-6", "YST+3:30", kCentralEurope, "UTC0"}) {
        ScopedZone::Set(next);
        stamps.push_back(Cached(cache, instant));
        EXPECT_EQ(stamps.back(), ReferenceOfInstant(instant)) << next;
    }
    // The literal stamps back up the comparison above: if the cache and the reference both missed
    // a zone change, they would still agree with each other.
    EXPECT_EQ(stamps,
              (std::vector<std::string>{"[20241126 10:15:30:250]", "[20241126 15:15:30:250]",
                                        "[20241126 16:15:30:250]", "[20241126 06:45:30:250]",
                                        "[20241126 11:15:30:250]", "[20241126 10:15:30:250]"}));
}

}  // namespace
