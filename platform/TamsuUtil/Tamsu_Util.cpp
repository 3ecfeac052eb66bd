// SPDX-License-Identifier: MIT
// The local log: one line per record, built in the calling thread's buffer
// and written whole, so that lines of concurrent threads never interleave.
#include "Tamsu_Util.h"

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

int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    if (!Writes(slevel)) {
        return 0;
    }
    const tamsu_util::LocalLogLine line(std::chrono::system_clock::now(), slevel, modulename,
                                        funinfo, format, args);
    if (!line.Built()) {
        return -1;
    }
    return tamsu_util::WriteToStandardError(line.Data(), line.Size());
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    if (!Writes(slevel)) {
        return 0;
    }
    const tamsu_util::LocalLogLine line(std::chrono::system_clock::now(), slevel, modulename,
                                        funinfo, format, args);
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
