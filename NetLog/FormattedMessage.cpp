// SPDX-License-Identifier: MIT
#include "FormattedMessage.h"

#include "TextCut.h"

#include <cstdio>
#include <cstring>

namespace {

// The buffer of the calling thread's messages.
struct ThreadText {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};
thread_local ThreadText t_text;

// Room for a text of size bytes and its terminator, in whole kilobytes.
std::size_t RoomFor(std::size_t size)
{
    const std::size_t kilobytes = (size + 1 + 1023) / 1024;
    return kilobytes * 1024;
}

void Reserve(ThreadText& text, std::size_t capacity)
{
    // new[] without a value: not zero-filled first.
    std::unique_ptr<char[]> bigger(new char[capacity]);
    text.bytes = std::move(bigger);
    text.capacity = capacity;
}

// The host's format, by design: this is a printf-style API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int FormatInto(char* out, std::size_t room, const char* format, va_list args)
{
    return std::vsnprintf(out, room, format, args);
}
#pragma GCC diagnostic pop

}  // namespace

FormattedMessage::FormattedMessage(const char* format, va_list args)
{
    ThreadText& text = t_text;
    if (text.capacity == 0) {
        Reserve(text, kFirstBytes);
    }
    // The first and last bytes are set so that the text is terminated also
    // after a conversion that fails part way.
    text.bytes[0] = '\0';
    text.bytes[text.capacity - 1] = '\0';
    va_list again;
    va_copy(again, args);
    const int reported = FormatInto(text.bytes.get(), text.capacity, format, args);
    m_text = text.bytes.get();
    std::size_t length = 0;
    if (reported < 0) {
        m_failed = true;
        length = std::strlen(m_text);
    } else {
        length = static_cast<std::size_t>(reported);
    }
    try {
        if (length >= text.capacity) {
            const std::size_t room = RoomFor(length);
            char* out = nullptr;
            if (room <= kKeptPerThread) {
                Reserve(text, room);
                out = text.bytes.get();
            } else {
                m_ownBuffer.reset(new char[length + 1]);
                out = m_ownBuffer.get();
            }
            FormatInto(out, length + 1, format, again);
            m_text = out;
        }
    } catch (...) {
        va_end(again);
        throw;
    }
    va_end(again);
    m_serverLength = CutForServers(m_text, length);
}
