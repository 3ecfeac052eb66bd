// SPDX-License-Identifier: MIT
// One line of the local log, built in one buffer:
//     [2024-11-26 10:15:30.250] WARN net Connect: connect failed: timeout\n
// On the stack when it fits, which is nearly always; otherwise in one heap
// buffer of the line's size.
#pragma once

#include "Tamsu_Util.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <memory>

namespace tamsu_util {

class LocalLogLine {
public:
    // Formats format with args (consumed). Null texts are written as empty.
    // A format of exactly "%s", the text a caller formatted already, is
    // copied as it stands, without a formatter run, into the same bytes.
    LocalLogLine(std::chrono::system_clock::time_point instant, log_level level,
                 const char* modulename, const char* funinfo, const char* format, va_list args);

    LocalLogLine(const LocalLogLine&) = delete;
    LocalLogLine& operator=(const LocalLogLine&) = delete;

    const char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    // Where a line of size bytes goes, and how much room it has there.
    char* Room(std::size_t size, std::size_t& capacity);

    char m_stack[4096];
    std::unique_ptr<char[]> m_heap;
    const char* m_data = m_stack;
    std::size_t m_size = 0;
};

}  // namespace tamsu_util
