// SPDX-License-Identifier: MIT
// The local-time text of one whole second, kept until the second or the
// time zone changes: a second has one local time in one zone (the rules'
// changes fall on second boundaries), so the conversion to local time runs
// once per second instead of once per record. Both time texts use it: the
// local log's line and the servers' stamp. Internal: no installed header
// uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// What tzset() leaves behind for the zone in force. A host that sets TZ and
// calls tzset() changes it, so the cached second is converted again at once.
// Zones alike in both names and the standard offset, differing only in
// their summer-time rules, are not told apart until the next second.
struct ZoneKey {
    const char* standardName = nullptr;
    const char* summerName = nullptr;
    long standardOffset = 0;
    int hasSummerTime = 0;

    static ZoneKey Current() { return ZoneKey{tzname[0], tzname[1], timezone, daylight}; }
    bool operator==(const ZoneKey& other) const
    {
        return standardName == other.standardName && summerName == other.summerName &&
               standardOffset == other.standardOffset && hasSummerTime == other.hasSummerTime;
    }
};

// Not synchronised: one per thread, or its owner serialises the calls.
// Constant-initialised and trivially destructible, so it may be a
// thread_local without a guard.
template <std::size_t Capacity>
class SecondTextCache {
public:
    // The text of second in the zone in force. convert(second, text,
    // Capacity) writes it when the cache does not hold it and returns its
    // length, or 0 when it cannot; then this returns null.
    template <typename Convert>
    const char* Text(int64_t second, Convert convert, std::size_t& length)
    {
        // The zone is read before converting: a tzset() in between then
        // leaves a key that differs from the next call's, never a stale
        // text under a current key.
        const ZoneKey zone = ZoneKey::Current();
        if (!(m_length != 0 && m_second == second && m_zone == zone)) {
            m_length = convert(second, m_text, Capacity);
            m_second = second;
            m_zone = zone;
        }
        length = m_length;
        return m_length != 0 ? m_text : nullptr;
    }

private:
    int64_t m_second = 0;
    ZoneKey m_zone;
    std::size_t m_length = 0;  // 0: nothing held
    char m_text[Capacity] = {};
};
