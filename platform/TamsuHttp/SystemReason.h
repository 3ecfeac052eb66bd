// SPDX-License-Identifier: MIT
// The system's reason for an error number, in its own words, for messages:
// "Connection refused", "Too many open files".
#pragma once

#include <cstring>
#include <string>

namespace tamsu_http {

inline std::string SystemReason(int error)
{
    char buffer[128] = {};
    // The GNU form: it returns the text, which need not be in buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// The same, starting in lower case, to follow a colon.
inline std::string LowerFirst(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace tamsu_http
