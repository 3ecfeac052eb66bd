// SPDX-License-Identifier: MIT
// netlog-probe's one post: the batch a writer would send, through the
// library's HTTP client with a writer's settings, and what came of it.
#pragma once

#include <ostream>
#include <string>

// Posts one test record (or, with largest, the largest batch a writer can
// send) to strAddress + "/api/unloadlog" and tells out what happened.
// Returns the exit status: 0 only when the server answered 2xx.
int RunProbe(const std::string& strAddress, bool largest, std::ostream& out);
