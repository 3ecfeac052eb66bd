// SPDX-License-Identifier: MIT
#include "WholeWrite.h"

#include <cerrno>
#include <cstdio>

#include <stdio_ext.h>
#include <unistd.h>

namespace tamsu_util {
namespace {

// Released also when the thread is cancelled inside write().
class StreamLock {
public:
    explicit StreamLock(FILE* stream) : m_stream(stream) { flockfile(m_stream); }
    ~StreamLock() { funlockfile(m_stream); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    FILE* m_stream;
};

// Whether the stream can hold none of the host's bytes: unbuffered (glibc
// gives such a stream a one-byte buffer at its first use, none before) and
// nothing pending. Read without the stream's lock: the C standard allows
// setvbuf only before any other operation on the stream, so its buffer's
// size and mode are settled before a line can be written through it, and a
// line-buffered stream says so before its buffer exists. A host that
// buffers stderr later, while other threads write, breaks that rule itself.
// What another thread wrote through the stream before this call is seen
// pending here; what it writes meanwhile is concurrent with the line, and
// nothing orders the two.
bool HoldsNoHostBytes(FILE* stream)
{
    return __fbufsize(stream) <= 1 && __flbf(stream) == 0 && __fpending(stream) == 0;
}

}  // namespace

bool WriteWhole(int fd, const char* data, std::size_t size)
{
    while (size != 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int WriteToStandardError(const char* data, std::size_t size)
{
    if (HoldsNoHostBytes(stderr)) {
        return WriteWhole(fileno_unlocked(stderr), data, size) ? 0 : -1;
    }
    const StreamLock lock(stderr);
    // A host that buffers stderr gets its earlier output first, as when the
    // line went through the stream.
    if (__fpending(stderr) != 0) {
        fflush_unlocked(stderr);
    }
    return WriteWhole(fileno_unlocked(stderr), data, size) ? 0 : -1;
}

}  // namespace tamsu_util
