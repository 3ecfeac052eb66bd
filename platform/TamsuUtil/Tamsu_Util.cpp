// SPDX-License-Identifier: MIT
// The local log: one line per record, built in one buffer and written whole,
// so that lines of concurrent threads never interleave.
#include "Tamsu_Util.h"

#include "LocalLogLine.h"
#include "LogFileCache.h"
#include "WholeWrite.h"

#include <chrono>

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
    using Outcome = tamsu_util::LogFileCache::Outcome;
    switch (
        tamsu_util::LogFileCache::Instance().Append(OrEmpty(pFileName), line.Data(), line.Size())) {
        case Outcome::kWritten:
            return 0;
        case Outcome::kWriteFailed:
            return -1;
        case Outcome::kCannotOpen:
            break;
    }
    return tamsu_util::WriteToStandardError(line.Data(), line.Size());
}
