// SPDX-License-Identifier: MIT
#include "FormattedMessage.h"

#include "TextCut.h"

#include <cstdio>
#include <cstring>

namespace {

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
    // Not zero-filled: vsnprintf terminates what it writes. The first and
    // last bytes are set so that the text is terminated also after a
    // conversion that fails part way.
    m_stack[0] = '\0';
    m_stack[kStackBytes - 1] = '\0';
    va_list again;
    va_copy(again, args);
    const int reported = FormatInto(m_stack, kStackBytes, format, args);
    std::size_t length = 0;
    if (reported < 0) {
        m_failed = true;
        length = std::strlen(m_stack);
    } else {
        length = static_cast<std::size_t>(reported);
    }
    if (length >= kStackBytes) {
        // new[] without a value: the buffer is not zero-filled first.
        m_heap.reset(new char[length + 1]);
        FormatInto(m_heap.get(), length + 1, format, again);
        m_text = m_heap.get();
    }
    va_end(again);
    m_serverLength = CutForServers(m_text, length);
}
