// SPDX-License-Identifier: MIT
// netlog-probe's one post: the batch a writer would send, through the
// library's HTTP client with a writer's settings, and what came of it.
#pragma once

#include "ExtraHeaders.h"
#include "NetLogServerTLS.h"

#include <ostream>
#include <string>

// What the host gives a server besides its address: the same settings as
// SetHTTPServerTLS and SetHTTPServerHeaders take.
struct ProbeSettings {
    bool largest = false;  // the largest batch a writer can send, not one record
    tag_NetLogServerTLS tls;
    ExtraHeaderList headers;  // checked by ExtraHeadersProblem
};

// Posts one test record (or the largest batch) to strAddress +
// "/api/unloadlog" with the settings and tells out what happened. Returns
// the exit status: 0 only when the server answered 2xx.
int RunProbe(const std::string& strAddress, const ProbeSettings& settings, std::ostream& out);
