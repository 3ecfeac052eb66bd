// SPDX-License-Identifier: MIT
// The check a strict JSON server makes before it parses a body: the whole
// body is well-formed UTF-8, with no overlong form, no surrogate, nothing
// above U+10FFFF and no sequence cut short. The library passes the host's
// bytes raw, so one byte of another code page fails a whole batch there.
// Written apart from the library's own cut at character boundaries, so
// that the collector does not share a mistake it should show.
#pragma once

#include <cstddef>
#include <string>

// The offset of the first byte of the first sequence that is not
// well-formed (where a strict decoder stops), or std::string::npos when
// the whole text is.
std::size_t FirstNotStrictUtf8(const std::string& text);

// "byte 0xe9 at offset 57" for the byte at offset in text.
std::string OffendingByte(const std::string& text, std::size_t offset);
