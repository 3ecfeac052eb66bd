// SPDX-License-Identifier: MIT
// A transfer handle's internal state, made before its first request.
//
// libcurl 7.88 makes a multi handle inside an easy handle at its first
// transfer, and with it an AF_UNIX socket pair for curl_multi_wakeup(), which
// this client never calls. The pair is made outside the open-socket
// callback, without SOCK_CLOEXEC, and polled and closed by its numbers: a
// program that another thread execs inherits it, and after a host closed
// every descriptor from 3 up libcurl would read and close whatever the host
// put at those numbers.
//
// So the state is made here, by a transfer without a URL (it fails at once,
// after making it), on a thread of its own that the kernel refuses
// socketpair() (a system-call filter that goes with that thread): libcurl
// then makes no pair and works the same without it. Where a thread cannot
// filter its own calls (an unknown architecture, a host's filter refusing
// that), the pair is made as before, set close-on-exec right after, and
// recorded in aside so that its identity can be checked with the sockets'.
#pragma once

#include "OwnedDescriptors.h"

#include <curl/curl.h>

// Resets the handle and makes its state. Blocks for a few microseconds (a
// thread start and end). Does not throw.
void PrepareHandle(CURL* handle, OwnedDescriptors& aside);
