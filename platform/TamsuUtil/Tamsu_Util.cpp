// SPDX-License-Identifier: MIT
// The local log: one line per record, built in the calling thread's buffer
// and written whole, so that lines of concurrent threads never interleave.
#include "Tamsu_Util.h"
#include "Tamsu_UtilInstant.h"

#include "HostText.h"
#include "LocalLogLine.h"
#include "LogFileCache.h"
#include "WholeWrite.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace {

// The minimum level, wider than a level so that one value above every level
// means off: one load and one comparison per call, whatever the setting.
// Constant-initialised, so it holds before any constructor runs.
constexpr int64_t kEverything = INT_MIN;
constexpr int64_t kOff = static_cast<int64_t>(INT_MAX) + 1;
std::atomic<int64_t> s_minimum{kEverything};

// Relaxed: the level orders nothing else; a host that needs a call to see a
// change orders them itself.
bool Writes(log_level level)
{
    return static_cast<int64_t>(level) >= s_minimum.load(std::memory_order_relaxed);
}

}  // namespace

void Static_SetLocalLogLevel(log_level minimum)
{
    s_minimum.store(static_cast<int64_t>(minimum), std::memory_order_relaxed);
}

void Static_SetLocalLogOff() { s_minimum.store(kOff, std::memory_order_relaxed); }

bool Static_LocalLogWritesLevel(log_level slevel) { return Writes(slevel); }

namespace {

using Instant = std::chrono::system_clock::time_point;

Instant InstantOf(int64_t nInstantNs)
{
    return Instant(
        std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(nInstantNs)));
}

int WriteToStandardError(Instant instant, log_level slevel, const char* modulename,
                         const char* funinfo, const char* format, va_list args)
{
    if (!Writes(slevel)) {
        return 0;
    }
    const tamsu_util::LocalLogLine line(instant, slevel, modulename, funinfo, format, args);
    if (!line.Built()) {
        return -1;
    }
    return tamsu_util::WriteToStandardError(line.Data(), line.Size());
}

int WriteToFile(Instant instant, const char* pFileName, log_level slevel, const char* modulename,
                const char* funinfo, const char* format, va_list args)
{
    if (!Writes(slevel)) {
        return 0;
    }
    const tamsu_util::LocalLogLine line(instant, slevel, modulename, funinfo, format, args);
    if (!line.Built()) {
        return -1;
    }
    using Outcome = tamsu_util::LogFileCache::Outcome;
    switch (tamsu_util::LogFileCache::Instance().Append(tamsu_text::OrEmpty(pFileName), line.Data(),
                                                        line.Size())) {
        case Outcome::kWritten:
            return 0;
        case Outcome::kWriteFailed:
            return -1;
        case Outcome::kCannotOpen:
            break;
    }
    return tamsu_util::WriteToStandardError(line.Data(), line.Size());
}

}  // namespace

// The clock is read only for a record that is written.
int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    if (!Writes(slevel)) {
        return 0;
    }
    return WriteToStandardError(std::chrono::system_clock::now(), slevel, modulename, funinfo,
                                format, args);
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    if (!Writes(slevel)) {
        return 0;
    }
    return WriteToFile(std::chrono::system_clock::now(), pFileName, slevel, modulename, funinfo,
                       format, args);
}

int Static_WriteLogAtInstant_witharg(int64_t nInstantNs, log_level slevel, const char* modulename,
                                     const char* funinfo, const char* format, va_list args)
{
    return WriteToStandardError(InstantOf(nInstantNs), slevel, modulename, funinfo, format, args);
}

int Static_WriteLogWithFileNameAtInstant_witharg(int64_t nInstantNs, const char* pFileName,
                                                 log_level slevel, const char* modulename,
                                                 const char* funinfo, const char* format,
                                                 va_list args)
{
    return WriteToFile(InstantOf(nInstantNs), pFileName, slevel, modulename, funinfo, format, args);
}
