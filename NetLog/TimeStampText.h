// SPDX-License-Identifier: MIT
// The record's time stamp without snprintf: the same text as
// FormatTimeStamp, digit by digit, and a cache of the local-time conversion
// of the current whole second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct tag_SYSTEMTIME;

// The longest stamp that 16-bit fields can give, without the terminator.
constexpr std::size_t kTimeStampTextMax = 41;

// Writes FormatTimeStamp's text of stNow to out (room for kTimeStampTextMax
// characters; no terminator) and returns its length.
std::size_t WriteTimeStampText(const tag_SYSTEMTIME& stNow, char* out);

// The stamp of one clock reading, as FormatTimeStamp(LocalTimeOfInstant(...))
// gives it. The local-time conversion runs once per whole second and zone: a
// second has one local time in one zone (the rules' changes fall on second
// boundaries), and a host that sets TZ and calls tzset() changes the zone's
// names or offset, which the cache compares on every call. Not synchronised:
// its owner serialises the calls.
class TimeStampCache {
public:
    // Writes the stamp to out (room for kTimeStampTextMax characters; no
    // terminator) and returns its length.
    std::size_t Write(std::chrono::system_clock::time_point instant, char* out);

private:
    // What tzset() leaves behind for the zone in force. Zones alike in both
    // names and the standard offset, differing only in their summer-time
    // rules, are not told apart until the next second.
    struct Zone {
        const char* standardName = nullptr;
        const char* summerName = nullptr;
        long standardOffset = 0;
        int hasSummerTime = 0;
        bool operator==(const Zone& other) const;
    };
    static Zone CurrentZone();

    bool m_valid = false;
    int64_t m_second = 0;
    Zone m_zone;
    char m_prefix[kTimeStampTextMax] = {};  // everything before the milliseconds
    std::size_t m_prefixLength = 0;
};
