// SPDX-License-Identifier: MIT
// The bytes of one request as they go on the wire: request line, headers
// in the order servers have always seen them, then the body.
#pragma once

#include "HttpAddress.h"
#include "Tamsu_Http.h"

#include <string>

namespace tamsu_http {

// method is the request line's (see ToWireMethod). The path goes out as
// given, only bytes from 0x80 up percent-encoded (a request line cannot
// carry them raw). Whether a body is sent: bSendsBody.
std::string RequestBytes(const tag_http_Request& request, const std::string& method,
                         const HttpAddress& address, bool& bSendsBody);

}  // namespace tamsu_http
