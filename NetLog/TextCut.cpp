// SPDX-License-Identifier: MIT
#include "TextCut.h"

#include "NetLogLimits.h"

#include <cstring>

namespace {

constexpr std::size_t kLongestSequence = 4;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[0, available), or 0
// when there is none there: no lead byte, an overlong form, a surrogate,
// beyond U+10FFFF, or too few continuation bytes.
std::size_t SequenceLength(const unsigned char* text, std::size_t available)
{
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range, narrowed for some leads
    unsigned char high = 0xBF;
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
    }
    if (length == 0 || length > available || text[1] < low || text[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!IsContinuation(text[i])) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::size_t CutForServers(const char* text, std::size_t length)
{
    if (length <= kTextCut) {
        return length;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (!IsContinuation(bytes[kTextCut])) {
        return kTextCut;  // the cut falls between two characters
    }
    for (std::size_t back = 1; back < kLongestSequence; ++back) {
        const std::size_t start = kTextCut - back;
        if (!IsContinuation(bytes[start])) {
            const std::size_t sequence = SequenceLength(bytes + start, length - start);
            return start + sequence > kTextCut ? start : kTextCut;
        }
    }
    return kTextCut;  // continuation bytes only: not UTF-8, cut where they stand
}

std::size_t CutForServers(const char* text)
{
    return CutForServers(text, ::strnlen(text, kTextCut + kLongestSequence - 1));
}
