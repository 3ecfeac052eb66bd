// SPDX-License-Identifier: MIT
// Whether a request record can go on the wire as it stands: nothing in it
// may move or cut the path, break the request apart or smuggle in a
// header.
#pragma once

#include "Tamsu_Http.h"

#include <string>

// The method as it goes into the request line (upper case, GET for none);
// false when it is not a plain word.
bool ToWireMethod(const std::string& text, std::string& method);

// Why the record cannot be sent as it stands, or null when it can.
const char* RequestProblem(const tag_http_Request& request);
