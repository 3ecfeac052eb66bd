// The local log: one line per record, built in one buffer and written in one
// call, so that lines of concurrent threads never interleave.
#include "Tamsu_Util.h"

#include "LocalLogLine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

bool WriteAll(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

int WriteToStandardError(const tamsu_util::LocalLogLine& line)
{
    // stdio locks the stream for the whole call: one line, never interleaved.
    return std::fwrite(line.Data(), 1, line.Size(), stderr) == line.Size() ? 0 : -1;
}

}  // namespace

int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    const tamsu_util::LocalLogLine line(std::chrono::system_clock::now(), slevel, modulename,
                                        funinfo, format, args);
    return WriteToStandardError(line);
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    const tamsu_util::LocalLogLine line(std::chrono::system_clock::now(), slevel, modulename,
                                        funinfo, format, args);
    const int fd = ::open(OrEmpty(pFileName), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return WriteToStandardError(line);
    }
    // O_APPEND places each write at the end atomically, so whole lines of
    // different threads and processes never overlap.
    const bool written = WriteAll(fd, line.Data(), line.Size());
    ::close(fd);
    return written ? 0 : -1;
}
