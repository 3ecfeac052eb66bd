// SPDX-License-Identifier: MIT
#include "LocalTimeText.h"

#include "LocalTime.h"
#include "SecondTextCache.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace tamsu_util {
namespace {

// "2024-11-26 10:15:30." of the current second, per thread, so that
// concurrent callers share nothing.
using SecondText = SecondTextCache<40>;
thread_local SecondText t_secondText;

std::tm LocalTimeOf(int64_t second)
{
    std::tm local{};
    tamsu_process::LocalTimeOf(second, local);
    return local;
}

// What printf's "%0<width>lld" writes: the sign counts in the width, and
// zeros fill after it. Room for 21 characters.
char* PutPadded(char* out, long long value, int width)
{
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<int>(end - digits);
    const char* first = digits;
    if (value < 0) {
        *out++ = *first++;
    }
    for (int filled = length; filled < width; ++filled) {
        *out++ = '0';
    }
    std::memcpy(out, first, static_cast<std::size_t>(end - first));
    return out + (end - first);
}

// The longest "%04d-%02d-%02d %02d:%02d:%02d." of any broken-down time.
constexpr std::size_t kDateAndTimeMax = 6 * 12;

// "2024-11-26 10:15:30." as printf wrote it, without printf, whose frame
// alone is larger than the stack a line may take.
std::size_t WriteDateAndTime(const std::tm& local, char* out)
{
    char* at = PutPadded(out, static_cast<long long>(local.tm_year) + 1900, 4);
    *at++ = '-';
    at = PutPadded(at, static_cast<long long>(local.tm_mon) + 1, 2);
    *at++ = '-';
    at = PutPadded(at, local.tm_mday, 2);
    *at++ = ' ';
    at = PutPadded(at, local.tm_hour, 2);
    *at++ = ':';
    at = PutPadded(at, local.tm_min, 2);
    *at++ = ':';
    at = PutPadded(at, local.tm_sec, 2);
    *at++ = '.';
    return static_cast<std::size_t>(at - out);
}

// Outside the cached range: the whole text at once, cut to the longest.
std::size_t WriteUncached(int64_t second, int64_t millis, char* out)
{
    char text[kDateAndTimeMax + 24];
    const std::size_t date = WriteDateAndTime(LocalTimeOf(second), text);
    const auto length = static_cast<std::size_t>(PutPadded(text + date, millis, 3) - text);
    const std::size_t kept = length < kLocalTimeTextMax ? length : kLocalTimeTextMax;
    std::memcpy(out, text, kept);
    return kept;
}

std::size_t Convert(int64_t second, char* text, std::size_t room)
{
    char whole[kDateAndTimeMax];
    const std::size_t length = WriteDateAndTime(LocalTimeOf(second), whole);
    if (length >= room) {
        return 0;
    }
    std::memcpy(text, whole, length);
    return length;
}

}  // namespace

std::size_t WriteLocalTimeText(std::chrono::system_clock::time_point instant, char* out)
{
    // Both truncate towards zero; before the epoch the remainder is negative
    // and printed with its sign, which only the uncached path does.
    const auto sinceEpoch = instant.time_since_epoch();
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    if (millis < 0) {
        return WriteUncached(second, millis, out);
    }
    std::size_t length = 0;
    const char* const text = t_secondText.Text(second, Convert, length);
    if (text == nullptr) {
        return WriteUncached(second, millis, out);
    }
    std::memcpy(out, text, length);
    char* digits = out + length;
    const auto thousandths = static_cast<unsigned>(millis);
    digits[0] = static_cast<char>('0' + thousandths / 100);
    digits[1] = static_cast<char>('0' + thousandths / 10 % 10);
    digits[2] = static_cast<char>('0' + thousandths % 10);
    return length + 3;
}

}  // namespace tamsu_util
