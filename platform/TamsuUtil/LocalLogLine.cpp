// SPDX-License-Identifier: MIT
#include "LocalLogLine.h"

#include "HostText.h"
#include "LocalTimeText.h"

#include <charconv>
#include <climits>
#include <cstring>

namespace tamsu_util {
namespace {

using tamsu_text::FormatInto;
using tamsu_text::OrEmpty;

constexpr std::size_t kLevelTextMax = sizeof "LEVEL-2147483648" - 1;

std::size_t WriteLevelText(log_level level, char* out)
{
    const char* name = nullptr;
    switch (level) {
        case ZLOG_LEVEL_DEBUG:
            name = "DEBUG";
            break;
        case ZLOG_LEVEL_INFO:
            name = "INFO";
            break;
        case ZLOG_LEVEL_NOTICE:
            name = "NOTICE";
            break;
        case ZLOG_LEVEL_WARN:
            name = "WARN";
            break;
        case ZLOG_LEVEL_ERROR:
            name = "ERROR";
            break;
        case ZLOG_LEVEL_FATAL:
            name = "FATAL";
            break;
    }
    if (name != nullptr) {
        const std::size_t length = std::strlen(name);
        std::memcpy(out, name, length);
        return length;
    }
    std::memcpy(out, "LEVEL", 5);
    char* const end = std::to_chars(out + 5, out + kLevelTextMax, static_cast<int>(level)).ptr;
    return static_cast<std::size_t>(end - out);
}

char* Put(char* out, const char* text, std::size_t length)
{
    std::memcpy(out, text, length);
    return out + length;
}

// What glibc's printf writes for a null argument of a plain %s.
constexpr char kNullText[] = "(null)";

// Room for a message to be formatted on a thread's first call, or in a
// buffer of a call's own: most messages fit, and a longer one is formatted
// again into room of its size.
constexpr std::size_t kFirstMessageRoom = 256;

// The format of a text the caller formatted already.
bool IsPlainText(const char* format)
{
    return format != nullptr && format[0] == '%' && format[1] == 's' && format[2] == '\0';
}

}  // namespace

LocalLogLine::LocalLogLine(std::chrono::system_clock::time_point instant, log_level level,
                           const char* modulename, const char* funinfo, const char* format,
                           va_list args)
{
    char timeText[kLocalTimeTextMax];
    const std::size_t timeLength = WriteLocalTimeText(instant, timeText);
    char levelText[kLevelTextMax];
    const std::size_t levelLength = WriteLevelText(level, levelText);
    const char* const module = OrEmpty(modulename);
    const char* const function = OrEmpty(funinfo);
    const std::size_t moduleLength = std::strlen(module);
    const std::size_t functionLength = std::strlen(function);

    // "[" time "] " level " " module " " function ": " message "\n"
    const std::size_t prefixLength =
        timeLength + levelLength + moduleLength + functionLength + sizeof "[]   : " - 1;

    // A text formatted already is measured and copied once. The formatter
    // would fail on more than INT_MAX bytes, leaving the message empty.
    const bool plainText = IsPlainText(format);
    const char* text = nullptr;
    std::size_t messageLength = kFirstMessageRoom;
    if (plainText) {
        text = va_arg(args, const char*);
        text = text != nullptr ? text : kNullText;
        messageLength = std::strlen(text);
        messageLength = messageLength <= static_cast<std::size_t>(INT_MAX) ? messageLength : 0;
    }
    char* line = m_storage.Reserve(prefixLength + messageLength + 1, 0);
    if (line == nullptr) {
        return;
    }
    char* out = line;
    *out++ = '[';
    out = Put(out, timeText, timeLength);
    out = Put(out, "] ", 2);
    out = Put(out, levelText, levelLength);
    *out++ = ' ';
    out = Put(out, module, moduleLength);
    *out++ = ' ';
    out = Put(out, function, functionLength);
    out = Put(out, ": ", 2);

    if (plainText) {
        std::memcpy(out, text, messageLength);
    } else {
        // A failed conversion leaves the message empty. A message that does
        // not fit is formatted again, from the list itself, into room of the
        // size the first attempt reported.
        const std::size_t room = m_storage.Capacity() - prefixLength;
        va_list probe;
        va_copy(probe, args);
        const int reported = FormatInto(out, room, OrEmpty(format), probe);
        va_end(probe);
        messageLength = reported < 0 ? 0 : static_cast<std::size_t>(reported);
        if (messageLength >= room) {
            line = m_storage.Reserve(prefixLength + messageLength + 1, prefixLength);
            if (line == nullptr) {
                return;
            }
            FormatInto(line + prefixLength, messageLength + 1, OrEmpty(format), args);
        }
    }
    line[prefixLength + messageLength] = '\n';
    m_data = line;
    m_size = prefixLength + messageLength + 1;
}

}  // namespace tamsu_util
