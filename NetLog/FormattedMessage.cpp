// SPDX-License-Identifier: MIT
#include "FormattedMessage.h"

#include "HostText.h"
#include "TextCut.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using tamsu_text::FormatInto;

// Room for size bytes, or std::bad_alloc.
char* RoomIn(tamsu_process::ThreadStorage& storage, std::size_t size)
{
    char* const room = storage.Reserve(size, 0);
    if (room == nullptr) {
        throw std::bad_alloc();
    }
    return room;
}

}  // namespace

FormattedMessage::FormattedMessage(const char* format, va_list args)
{
    char* text = RoomIn(m_storage, std::max(kFirstBytes, m_storage.Capacity()));
    const std::size_t room = m_storage.Capacity();
    // The first and last bytes are set so that the text is terminated also
    // after a conversion that fails part way.
    text[0] = '\0';
    text[room - 1] = '\0';
    va_list again;
    va_copy(again, args);
    const int reported = FormatInto(text, room, format, args);
    std::size_t length = 0;
    if (reported < 0) {
        m_failed = true;
        length = std::strlen(text);
    } else {
        length = static_cast<std::size_t>(reported);
    }
    try {
        if (length >= room) {
            text = RoomIn(m_storage, length + 1);
            FormatInto(text, length + 1, format, again);
        }
    } catch (...) {
        va_end(again);
        throw;
    }
    va_end(again);
    m_text = text;
    m_serverLength = CutForServers(m_text, length);
}
