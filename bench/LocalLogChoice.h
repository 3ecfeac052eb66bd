// SPDX-License-Identifier: MIT
// Which local log the benchmarks' calls reach. The local log's entry points
// linked into the benchmarks do nothing by default, so that the figures are
// the library's own part. While a ShippedLocalLog lives they call the local
// log library as shipped instead, loaded by its path, with standard error
// sent to /dev/null: the whole call, as a host pays for it.
#pragma once

#include "Tamsu_Util.h"

class ShippedLocalLog {
public:
    ShippedLocalLog();
    ~ShippedLocalLog();
    ShippedLocalLog(const ShippedLocalLog&) = delete;
    ShippedLocalLog& operator=(const ShippedLocalLog&) = delete;

    // False when the library or its entry points could not be found; the
    // calls then still do nothing.
    bool Loaded() const { return m_loaded; }

    // The shipped entry points themselves, for the local log's own figures.
    static int WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                        const char* format, va_list args);
    static int WriteLogWithFileName(const char* pFileName, log_level slevel, const char* modulename,
                                    const char* funinfo, const char* format, va_list args);
    // The shipped local log's minimum level; false when it has no such call.
    static bool SetLevel(log_level minimum);

private:
    bool m_loaded = false;
    int m_savedStandardError = -1;
};
