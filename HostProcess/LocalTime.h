// SPDX-License-Identifier: MIT
// The one conversion to local time of the libraries that share this unit:
// the local log's line and the servers' stamp both convert through it.
//
// localtime_r takes a lock of the C library's that a fork() leaves held in
// the child when another thread was inside it, and every later local-time
// conversion of the child then waits forever. The conversion runs under a
// lock of its own that the process's fork handler takes (the kLocalTime
// stage), so that none of the libraries' conversions is in progress when a
// host forks.
#pragma once

#include "HostProcessApi.h"

#include <cstdint>
#include <ctime>

namespace tamsu_process {

// The broken-down local time of second (since the epoch) in the zone in
// force; false, leaving local alone, when it cannot be represented.
TAMSU_HOST_PROCESS_API bool LocalTimeOf(int64_t second, std::tm& local);

}  // namespace tamsu_process
