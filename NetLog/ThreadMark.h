// SPDX-License-Identifier: MIT
// What the calling thread is doing in the logger, so that a call from inside
// the logger ends at once instead of recursing or deadlocking: a host's
// wrapper around write() or connect() that logs runs inside the local log's
// write or inside a writer thread's post. One byte per thread, constant-
// initialised: nothing to construct or destroy.
#pragma once

enum : unsigned char {
    kInsideLogger = 1,  // a call of this library is in progress on this thread
    kWriterThread = 2,  // a server's writer thread
};

inline thread_local unsigned char t_loggerThreadMark = 0;
