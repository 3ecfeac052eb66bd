// SPDX-License-Identifier: MIT
// Which local log the benchmarks' calls reach. The benchmarks link the
// shipped libraries as a host does; the local log is turned off by default,
// so that a call's figure is the library's own part (the local log's test of
// its level aside). While a ShippedLocalLog lives the local log writes every
// record, to standard error on the destination chosen (/dev/null unless
// told otherwise): the whole call, as a host pays for it.
#pragma once

#include "Tamsu_Util.h"

#include <cstdarg>

class ShippedLocalLog {
public:
    ShippedLocalLog();
    // With standard error on descriptor, which the caller keeps.
    explicit ShippedLocalLog(int descriptor);
    ~ShippedLocalLog();
    ShippedLocalLog(const ShippedLocalLog&) = delete;
    ShippedLocalLog& operator=(const ShippedLocalLog&) = delete;

    // False when standard error could not be redirected.
    bool Loaded() const { return m_loaded; }

    // The shipped entry points themselves, for the local log's own figures.
    static int WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                        const char* format, va_list args);
    static int WriteLogWithFileName(const char* pFileName, log_level slevel, const char* modulename,
                                    const char* funinfo, const char* format, va_list args);
    // The shipped local log's minimum level while this object lives.
    static bool SetLevel(log_level minimum);

private:
    void RedirectTo(int descriptor);

    bool m_loaded = false;
    int m_savedStandardError = -1;
};
