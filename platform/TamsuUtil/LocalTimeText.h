// SPDX-License-Identifier: MIT
// The local time of one clock reading as the local log writes it,
// "2024-11-26 10:15:30.250". The conversion to local time runs once per
// whole second and time zone on each thread; the milliseconds are written
// per call.
#pragma once

#include <chrono>
#include <cstddef>

namespace tamsu_util {

// The longest text, without a terminator.
constexpr std::size_t kLocalTimeTextMax = 63;

// Writes the text of instant to out (room for kLocalTimeTextMax characters;
// no terminator) and returns its length. Thread-safe.
std::size_t WriteLocalTimeText(std::chrono::system_clock::time_point instant, char* out);

}  // namespace tamsu_util
