// SPDX-License-Identifier: MIT
// The texts a host passes to a printf-style logging call, taken the same way
// by the logger and by the local log: a null text reads as empty, and the
// host's format is formatted with vsnprintf. Internal: no installed header
// uses it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace tamsu_text {

inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// vsnprintf into out, room bytes with the terminating zero; returns what
// vsnprintf returns (the whole text's length, or a negative value when a
// conversion failed). The format is the host's, not a literal: that is what
// a printf-style call takes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
inline int FormatInto(char* out, std::size_t room, const char* format, va_list args)
{
    return std::vsnprintf(out, room, format, args);
}
#pragma GCC diagnostic pop

}  // namespace tamsu_text
