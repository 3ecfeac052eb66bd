// The local log: one line per record, built in one buffer and written whole,
// so that lines of concurrent threads never interleave.
#include "Tamsu_Util.h"

#include "LocalLogLine.h"
#include "WholeWrite.h"

#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    const tamsu_util::LocalLogLine line(std::chrono::system_clock::now(), slevel, modulename,
                                        funinfo, format, args);
    return tamsu_util::WriteToStandardError(line.Data(), line.Size());
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    const tamsu_util::LocalLogLine line(std::chrono::system_clock::now(), slevel, modulename,
                                        funinfo, format, args);
    const int fd = ::open(OrEmpty(pFileName), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return tamsu_util::WriteToStandardError(line.Data(), line.Size());
    }
    // O_APPEND places each write at the end atomically, so whole lines of
    // different threads and processes never overlap.
    const bool written = tamsu_util::WriteWhole(fd, line.Data(), line.Size());
    ::close(fd);
    return written ? 0 : -1;
}
