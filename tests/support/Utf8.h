// SPDX-License-Identifier: MIT
// Strict UTF-8, as a server that decodes a body before parsing it checks:
// no overlong form, no surrogate, nothing beyond U+10FFFF, no sequence cut.
// It decodes each code point and checks its value, on purpose not the
// library's way (the ranges of each lead's second byte), so that the two
// check each other.
#pragma once

#include <cstddef>
#include <string>

inline bool IsStrictUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size;) {
        const unsigned char lead = bytes[at];
        // The sequence's length by its lead's high bits, the payload bits the
        // lead carries, and the least value that needs this length.
        std::size_t length = 0;
        char32_t value = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead >> 5) == 0x6) {
            length = 2;
            value = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead >> 4) == 0xE) {
            length = 3;
            value = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead >> 3) == 0x1E) {
            length = 4;
            value = lead & 0x07u;
            least = 0x10000;
        } else {
            return false;  // a continuation byte, or 0xF8 and up
        }
        if (size - at < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((bytes[at + i] >> 6) != 0x2) {
                return false;
            }
            value = (value << 6) | (bytes[at + i] & 0x3Fu);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        at += length;
    }
    return true;
}
