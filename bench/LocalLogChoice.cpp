// SPDX-License-Identifier: MIT
#include "LocalLogChoice.h"

#include <climits>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Off before any benchmark runs.
const bool g_offAtStart = [] {
    Static_SetLocalLogOff();
    return true;
}();

}  // namespace

ShippedLocalLog::ShippedLocalLog()
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If the open fails, nothing is redirected: Loaded() stays false and the local log stays off.
    if (null >= 0) {
        RedirectTo(null);
        ::close(null);
    }
}

ShippedLocalLog::ShippedLocalLog(int descriptor) { RedirectTo(descriptor); }

// Keeps a duplicate of standard error for the destructor, then points descriptor 2 at the
// destination. A descriptor of -1 makes dup2 fail, which leaves Loaded() false.
void ShippedLocalLog::RedirectTo(int descriptor)
{
    static_cast<void>(g_offAtStart);
    m_savedStandardError = ::dup(2);
    if (m_savedStandardError < 0 || ::dup2(descriptor, 2) < 0) {
        return;
    }
    m_loaded = true;
    // The lowest int, so that no level lies below the minimum.
    Static_SetLocalLogLevel(static_cast<log_level>(INT_MIN));
}

ShippedLocalLog::~ShippedLocalLog()
{
    // Off before standard error is put back, so that later records don't reach the real one.
    Static_SetLocalLogOff();
    // Still -1 if dup failed, and then there is nothing to restore.
    if (m_savedStandardError >= 0) {
        ::dup2(m_savedStandardError, 2);
        ::close(m_savedStandardError);
    }
}

int ShippedLocalLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                              const char* format, va_list args)
{
    return Static_WriteLog_witharg(slevel, modulename, funinfo, format, args);
}

int ShippedLocalLog::WriteLogWithFileName(const char* pFileName, log_level slevel,
                                          const char* modulename, const char* funinfo,
                                          const char* format, va_list args)
{
    return Static_WriteLogWithFileName_witharg(pFileName, slevel, modulename, funinfo, format,
                                               args);
}

// Replaces the minimum RedirectTo set; the next successful redirect sets it to INT_MIN again.
bool ShippedLocalLog::SetLevel(log_level minimum)
{
    Static_SetLocalLogLevel(minimum);
    return true;
}
