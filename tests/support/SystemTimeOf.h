// SPDX-License-Identifier: MIT
// A broken-down time from plain numbers, for the tests of the stamp.
#pragma once

#include "TimeStampText.h"

#include <cstdint>

inline SYSTEMTIME SystemTimeOf(int year, int month, int day, int hour, int minute, int second,
                               int millis)
{
    SYSTEMTIME time{};
    time.wYear = static_cast<uint16_t>(year);
    time.wMonth = static_cast<uint16_t>(month);
    time.wDay = static_cast<uint16_t>(day);
    time.wHour = static_cast<uint16_t>(hour);
    time.wMinute = static_cast<uint16_t>(minute);
    time.wSecond = static_cast<uint16_t>(second);
    time.wMilliseconds = static_cast<uint16_t>(millis);
    return time;
}
