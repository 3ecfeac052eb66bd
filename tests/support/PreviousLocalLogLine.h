// SPDX-License-Identifier: MIT
// The local log's line as it was built before the one-buffer formatter: kept
// here, unchanged but for the clock reading passed in, as the reference that
// the new formatter must match byte for byte.
#pragma once

#include "Tamsu_Util.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace previous {

// Builds one log line, "[time] LEVEL module function: message" and a newline, from a clock reading
// and printf-style arguments. BuildLine turns the time and level into text, then expands the
// message and appends it. Null text pointers become empty strings on the way, since neither
// std::string nor vsnprintf accepts null.
inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

inline std::string LevelText(log_level level)
{
    switch (level) {
        case ZLOG_LEVEL_DEBUG:
            return "DEBUG";
        case ZLOG_LEVEL_INFO:
            return "INFO";
        case ZLOG_LEVEL_NOTICE:
            return "NOTICE";
        case ZLOG_LEVEL_WARN:
            return "WARN";
        case ZLOG_LEVEL_ERROR:
            return "ERROR";
        case ZLOG_LEVEL_FATAL:
            return "FATAL";
    }
    // A value with no case above keeps its number: 42 gives "LEVEL42".
    return "LEVEL" + std::to_string(static_cast<int>(level));
}

inline std::string LocalTimeText(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // to_time_t gives whole seconds, so the fraction is taken separately: 1700000000123 ms since
    // the epoch leaves 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64] = {};
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
inline std::string FormatMessage(const char* format, va_list args)
{
    char small[512];
    va_list probe;
    va_copy(probe, args);
    // This pass measures as well as writes. It uses up the copy, so that args is still unread if a
    // second pass is needed.
    const int length = std::vsnprintf(small, sizeof small, format, probe);
    va_end(probe);
    // After a formatting error the line still goes out, with an empty message.
    if (length < 0) {
        return std::string();
    }
    // length excludes the terminator: 511 characters fit, 512 do not.
    if (static_cast<size_t>(length) < sizeof small) {
        return std::string(small, static_cast<size_t>(length));
    }
    // One byte extra for vsnprintf's terminator, dropped by the resize: 512 characters need 513.
    std::string whole(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&whole[0], whole.size(), format, args);
    whole.resize(static_cast<size_t>(length));
    return whole;
}
#pragma GCC diagnostic pop

inline std::string BuildLine(std::chrono::system_clock::time_point now, log_level level,
                             const char* modulename, const char* funinfo, const char* format,
                             va_list args)
{
    std::string line = "[" + LocalTimeText(now) + "] " + LevelText(level) + " " +
                       OrEmpty(modulename) + " " + OrEmpty(funinfo) + ": ";
    line += FormatMessage(OrEmpty(format), args);
    line += '\n';
    return line;
}

}  // namespace previous
