// SPDX-License-Identifier: MIT
#include "Printable.h"

#include <cstdio>

// Copies the text byte by byte and turns control bytes into visible escapes, so ESC (27) becomes
// \x1b. The range tests use the unsigned value, so bytes from 0x80 up, as in UTF-8, pass
// unchanged.
std::string Printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}
