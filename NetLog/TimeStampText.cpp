// SPDX-License-Identifier: MIT
#include "TimeStampText.h"

#include <cstring>
#include <ctime>

// Turns a local time into the text of a record's stamp, digit by digit, in the caller's buffer.
// One helper writes everything up to the milliseconds and another the rest; the direct and the
// cached path both join these two pieces, so their stamps agree byte for byte. The cached path
// keeps only the first piece, which holds for a whole second, and writes the milliseconds anew on
// each call.
static_assert(kTimeStampTextMax < kTimeStampBufSize, "the stamp buffer holds every stamp");

namespace {

// printf's %0<width>d, or %-<width>d when leftJustify, of a 16-bit value.
char* WriteField(char* out, unsigned value, std::size_t width, bool leftJustify)
{
    // Five digits hold 65535, the largest 16-bit value; a wider value would overrun the array.
    char digits[5];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The width is a minimum: 45 in width 3 gives "045", 5 left-justified in width 2 gives "5 ",
    // and 12345 in width 4 keeps all five digits.
    const std::size_t padding = count < width ? width - count : 0;
    if (!leftJustify) {
        std::memset(out, '0', padding);
        out += padding;
    }
    // The digits were stored lowest first, so they are copied out backwards.
    while (count != 0) {
        *out++ = digits[--count];
    }
    if (leftJustify) {
        std::memset(out, ' ', padding);
        out += padding;
    }
    return out;
}

// "[%04d%-02d%-02d %02d:%02d:%02d:" of the stamp.
char* WriteUpToMilliseconds(const SYSTEMTIME& stNow, char* out)
{
    *out++ = '[';
    out = WriteField(out, stNow.wYear, 4, false);
    out = WriteField(out, stNow.wMonth, 2, true);
    out = WriteField(out, stNow.wDay, 2, true);
    *out++ = ' ';
    out = WriteField(out, stNow.wHour, 2, false);
    *out++ = ':';
    out = WriteField(out, stNow.wMinute, 2, false);
    *out++ = ':';
    out = WriteField(out, stNow.wSecond, 2, false);
    *out++ = ':';
    return out;
}

// "%03d]" of the stamp.
char* WriteMilliseconds(uint16_t milliseconds, char* out)
{
    out = WriteField(out, milliseconds, 3, false);
    *out++ = ']';
    return out;
}

}  // namespace

std::size_t WriteTimeStampText(const SYSTEMTIME& stNow, char* out)
{
    char* const end = WriteMilliseconds(stNow.wMilliseconds, WriteUpToMilliseconds(stNow, out));
    return static_cast<std::size_t>(end - out);
}

std::size_t TimeStampCache::Write(std::chrono::system_clock::time_point instant, char* out)
{
    // Seconds and milliseconds exactly as LocalTimeOfInstant takes them.
    const auto sinceEpoch = instant.time_since_epoch();
    const int64_t wholeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const int64_t wholeMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    const auto milliseconds =
        static_cast<uint16_t>(static_cast<uint64_t>(wholeMillis - 1000 * wholeSeconds));
    // The text must stop before the milliseconds: it is reused for other instants of the same
    // second, whose milliseconds differ.
    const auto convert = [instant](int64_t, char* text, std::size_t) {
        SYSTEMTIME local;
        std::memset(&local, 0, sizeof local);
        LocalTimeOfInstant(instant, local);
        return static_cast<std::size_t>(WriteUpToMilliseconds(local, text) - text);
    };
    std::size_t prefixLength = 0;
    const char* const prefix = m_prefix.Text(wholeSeconds, convert, prefixLength);
    std::memcpy(out, prefix, prefixLength);
    char* const end = WriteMilliseconds(milliseconds, out + prefixLength);
    return static_cast<std::size_t>(end - out);
}
