// SPDX-License-Identifier: MIT
#include "StrictUtf8.h"

#include <cstdio>

namespace {

// A lead byte's sequence: its length (0 for a byte that begins none) and
// the range its second byte must fall in, which is where overlong forms,
// surrogates and values above U+10FFFF are ruled out. Every byte after
// the second is 0x80 to 0xBF.
struct Sequence {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

Sequence SequenceOf(unsigned char lead)
{
    if (lead < 0x80) {
        return {1, 0, 0};
    }
    if (lead < 0xC2) {
        return {0, 0, 0};  // a continuation byte, or C0 and C1: overlong only
    }
    if (lead < 0xE0) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};  // below A0: overlong
    }
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};  // above 9F: the surrogates D800 to DFFF
    }
    if (lead < 0xF0) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};  // below 90: overlong
    }
    if (lead < 0xF4) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};  // above 8F: beyond U+10FFFF
    }
    return {0, 0, 0};  // F5 and up: beyond U+10FFFF
}

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Whether bytes[0, available) begins with the well-formed sequence of
// its lead.
bool WellFormedAt(const unsigned char* bytes, std::size_t available, const Sequence& sequence)
{
    if (sequence.length == 0 || sequence.length > available) {
        return false;
    }
    if (sequence.length == 1) {
        return true;
    }
    if (bytes[1] < sequence.low || bytes[1] > sequence.high) {
        return false;
    }
    for (std::size_t i = 2; i < sequence.length; ++i) {
        if (!IsContinuation(bytes[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::size_t FirstNotStrictUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
        const Sequence sequence = SequenceOf(bytes[at]);
        if (!WellFormedAt(bytes + at, size - at, sequence)) {
            return at;
        }
        at += sequence.length;
    }
    return std::string::npos;
}

std::string OffendingByte(const std::string& text, std::size_t offset)
{
    char value[8];
    std::snprintf(value, sizeof value, "0x%02x", static_cast<unsigned char>(text[offset]));
    return std::string("byte ") + value + " at offset " + std::to_string(offset);
}
