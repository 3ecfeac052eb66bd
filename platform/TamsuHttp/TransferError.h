// SPDX-License-Identifier: MIT
// Failures of a request in words, for tag_http_response::strError: what
// kind of failure it was, then libcurl's own detail.
#pragma once

#include <curl/curl.h>

#include <string>

// A request the client refused to send, for the given reason.
std::string RefusedRequestText(const char* reason);

// A transfer that ended with result and no usable answer; detail is
// libcurl's error buffer (may be empty), osErrno the last system error of
// the transfer (0: none), which tells a refused connection from one that
// found no route.
std::string TransferErrorText(CURLcode result, const char* detail, long osErrno);

// The multi handle that drives the transfer failed.
std::string MultiErrorText(CURLMcode result);
