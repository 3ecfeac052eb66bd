// SPDX-License-Identifier: MIT
// ExtraHeaders: request headers that a host adds to one server's posts
// (Tamsu_NetLog::SetHTTPServerHeaders, netlog-probe --header), such as a
// bearer token or an API key. The library and the probe share this check,
// so that the probe refuses what the call refuses.
//
// A set is taken whole or not at all. A header is refused when:
// - its name is not an HTTP token (letters, digits and ! # $ % & ' * + - .
//   ^ _ ` | ~), or is given twice, compared without case;
// - its value is empty, begins or ends with a space or tab, or holds a
//   control byte (CR, LF, NUL and every other below 0x20 but tab, and DEL):
//   a value is visible bytes, bytes from 0x80 up, and spaces and tabs
//   between them;
// - the library sets it, or it governs the framing or the connection,
//   which the library owns: Host, Content-Type, Content-Length,
//   Content-Encoding, Transfer-Encoding, Connection, Keep-Alive, TE,
//   Trailer, Upgrade, Proxy-Connection, Expect, User-Agent, Accept, any
//   X-NetLog-*, and Authorization when the address carries a
//   "user:password@";
// - the set is larger than the limits of NetLogLimits.h.
// The reasons name a header by its position and, when the name is a
// token, by its name; a value is never shown.
#pragma once

#include "Tamsu_Http.h"

#include <string>
#include <utility>
#include <vector>

using ExtraHeader = std::pair<std::string, std::string>;
using ExtraHeaderList = std::vector<ExtraHeader>;

// Why headers cannot go with the posts to strAddress, or "" when they can,
// e.g. "header 2 (X-Api-Key): its value holds a control byte 0x0a at
// offset 7".
std::string ExtraHeadersProblem(const std::string& strAddress, const ExtraHeaderList& headers);

// "Name: value" as a command line gives it, split at the first ':', the
// spaces and tabs around the value dropped as an HTTP server drops them.
// False, with why, when it has no ':'; what it gives is checked by
// ExtraHeadersProblem, which also refuses a line break in it.
bool ParseHeaderLine(const std::string& line, ExtraHeader& header, std::string& why);

// How a header that ExtraHeadersProblem took is shown anywhere: "Name: ***".
std::string MaskedHeader(const ExtraHeader& header);

// Adds the headers, checked by ExtraHeadersProblem, to the request.
void AddExtraHeaders(tag_http_Request& request, const ExtraHeaderList& headers);
