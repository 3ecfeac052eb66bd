// SPDX-License-Identifier: MIT
// One line of the local log, built in one buffer:
//     [2024-11-26 10:15:30.250] WARN net Connect: connect failed: timeout\n
// On the stack when it fits, which is nearly always; on the heap otherwise.
#pragma once

#include "Tamsu_Util.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <string>

namespace tamsu_util {

class LocalLogLine {
public:
    // Formats format with args (consumed). Null texts are written as empty.
    LocalLogLine(std::chrono::system_clock::time_point instant, log_level level,
                 const char* modulename, const char* funinfo, const char* format, va_list args);

    LocalLogLine(const LocalLogLine&) = delete;
    LocalLogLine& operator=(const LocalLogLine&) = delete;

    const char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    char m_stack[4096];
    std::string m_heap;
    const char* m_data = m_stack;
    std::size_t m_size = 0;
};

}  // namespace tamsu_util
