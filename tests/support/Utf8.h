// SPDX-License-Identifier: MIT
// Strict UTF-8, as a server that decodes a body before parsing it checks:
// no overlong form, no surrogate, nothing beyond U+10FFFF, no sequence cut.
#pragma once

#include <cstddef>
#include <string>

inline bool IsStrictUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size;) {
        const unsigned char lead = bytes[at];
        std::size_t length = 1;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (at + length > size || bytes[at + 1] < low || bytes[at + 1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if ((bytes[at + i] & 0xC0) != 0x80) {
                return false;
            }
        }
        at += length;
    }
    return true;
}
