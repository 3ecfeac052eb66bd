// The local log's entry points, doing nothing: the benchmarks measure what
// the library adds to the host's own logging, not the host's logging.
#include "Tamsu_Util.h"

int Static_WriteLog_witharg(log_level, const char*, const char*, const char*, va_list) { return 0; }

int Static_WriteLogWithFileName_witharg(const char*, log_level, const char*, const char*,
                                        const char*, va_list)
{
    return 0;
}
