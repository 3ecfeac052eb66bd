// SPDX-License-Identifier: MIT
// One line of the local log, built in one buffer:
//     [2024-11-26 10:15:30.250] WARN net Connect: connect failed: timeout\n
// The buffer is the calling thread's own (ThreadStorage), not the caller's
// stack, and it stays the line's until the object goes.
#pragma once

#include "Tamsu_Util.h"
#include "ThreadStorage.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>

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

    // False when no memory could be had for the line: then there is none.
    bool Built() const { return m_data != nullptr; }
    const char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    tamsu_process::ThreadStorage m_storage;
    const char* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace tamsu_util
