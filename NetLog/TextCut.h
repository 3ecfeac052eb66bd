// SPDX-License-Identifier: MIT
// Where a text is cut for the servers: after kTextCut bytes, or a little
// before, so that the cut never ends inside a UTF-8 character. A server
// that decodes the body as strict UTF-8 would otherwise refuse the whole
// batch for one long record. Bytes that are not UTF-8 (another code page)
// are passed raw and cut where they stand, as every other byte.
#pragma once

#include <cstddef>

// The length to keep of text[0, length): length itself when it is at most
// kTextCut, else kTextCut, or up to 3 bytes less when the byte at kTextCut
// continues a well-formed UTF-8 sequence that begins before it.
std::size_t CutForServers(const char* text, std::size_t length);

// The same for a NUL-terminated text; reads at most kTextCut + 3 bytes.
std::size_t CutForServers(const char* text);
