// SPDX-License-Identifier: MIT
// Writing a whole line: a signal or a short write never loses part of it.
#pragma once

#include <cstddef>

namespace tamsu_util {

// Writes all size bytes to fd, retrying after EINTR and after a short write.
// False on any other error, or when the descriptor takes nothing.
bool WriteWhole(int fd, const char* data, std::size_t size);

// WriteWhole to standard error under the stream's own lock, the one stdio
// holds for each call on it: lines of other threads, and the host's own
// output through stderr, never come in between. 0, or -1 on an error.
int WriteToStandardError(const char* data, std::size_t size);

}  // namespace tamsu_util
