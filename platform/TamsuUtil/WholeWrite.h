// SPDX-License-Identifier: MIT
// Writing a whole line: a signal or a short write never loses part of it.
#pragma once

#include <cstddef>

namespace tamsu_util {

// Writes all size bytes to fd, retrying after EINTR and after a short write.
// False on any other error, or when the descriptor takes nothing.
bool WriteWhole(int fd, const char* data, std::size_t size);

// WriteWhole to standard error, one write(2) while nothing is in the way:
// the stream's lock is taken only where the host gave stderr a buffer,
// whose pending bytes are flushed first. Lines of other threads never come
// in between, but on a pipe only those up to PIPE_BUF bytes are written at
// once. 0, or -1 on an error.
int WriteToStandardError(const char* data, std::size_t size);

}  // namespace tamsu_util
