// SPDX-License-Identifier: MIT
// The time stamp of a record, "[YYYYMDD HH:MM:SS:mmm]": the broken-down
// local time it is written from, the text written digit by digit, and a
// cache of the local-time conversion of the current whole second.
#pragma once

#include "LocalTime.h"
#include "SecondTextCache.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>

typedef struct tag_SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} SYSTEMTIME;

// Broken-down local time of one instant, milliseconds truncated.
static inline void LocalTimeOfInstant(std::chrono::system_clock::time_point instant,
                                      SYSTEMTIME& stNow)
{
    const auto sinceEpoch = instant.time_since_epoch();
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto wholeMillis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch);
    const auto dis_millseconds =
        static_cast<uint64_t>(wholeMillis.count() - 1000 * wholeSeconds.count());
    std::tm local{};
    tamsu_process::LocalTimeOf(wholeSeconds.count(), local);
    stNow.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    stNow.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    stNow.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    stNow.wDay = static_cast<uint16_t>(local.tm_mday);
    stNow.wHour = static_cast<uint16_t>(local.tm_hour);
    stNow.wMinute = static_cast<uint16_t>(local.tm_min);
    stNow.wSecond = static_cast<uint16_t>(local.tm_sec);
    stNow.wMilliseconds = static_cast<uint16_t>(dis_millseconds);
}

// Local time of one reading of the wall clock.
static inline void GetLocalTime(SYSTEMTIME& stNow)
{
    LocalTimeOfInstant(std::chrono::system_clock::now(), stNow);
}

// The longest stamp that 16-bit fields can give, without the terminator.
constexpr std::size_t kTimeStampTextMax = 41;

// A buffer that holds any stamp and its terminator.
constexpr std::size_t kTimeStampBufSize = 50;

// Writes the stamp of stNow to out (room for kTimeStampTextMax characters;
// no terminator) and returns its length: printf's
// "[%04d%-02d%-02d %02d:%02d:%02d:%03d]" of year, month, day, hour, minute,
// second and millisecond, so month and day are left-justified in two
// columns ("[20243 5  09:07:02:045]"). Servers parse this exact form.
std::size_t WriteTimeStampText(const SYSTEMTIME& stNow, char* out);

// The stamp of one clock reading, as WriteTimeStampText(LocalTimeOfInstant(...))
// gives it. The local-time conversion runs once per whole second and zone: a
// second has one local time in one zone (the rules' changes fall on second
// boundaries), and a host that sets TZ and calls tzset() changes the zone's
// names or offset, which the cache compares on every call (SecondTextCache).
// Not synchronised: its owner serialises the calls.
class TimeStampCache {
public:
    // Writes the stamp to out (room for kTimeStampTextMax characters; no
    // terminator) and returns its length.
    std::size_t Write(std::chrono::system_clock::time_point instant, char* out);

private:
    SecondTextCache<kTimeStampTextMax> m_prefix;  // everything before the milliseconds
};
