// SPDX-License-Identifier: MIT
// The local log's entry points for a caller that read the clock already:
// the logger, whose record for the servers carries the same instant as the
// local line of the same call. As Static_WriteLog_witharg and
// Static_WriteLogWithFileName_witharg (Tamsu_Util.h) in every other way;
// nInstantNs is the wall clock's reading in nanoseconds since the epoch.
#pragma once

#include "Tamsu_Util.h"

#include <cstdarg>
#include <cstdint>

TAMSU_UTIL_API int Static_WriteLogAtInstant_witharg(int64_t nInstantNs, log_level slevel,
                                                    const char* modulename, const char* funinfo,
                                                    const char* format, va_list args);

TAMSU_UTIL_API int Static_WriteLogWithFileNameAtInstant_witharg(
    int64_t nInstantNs, const char* pFileName, log_level slevel, const char* modulename,
    const char* funinfo, const char* format, va_list args);
