// SPDX-License-Identifier: MIT
// A host that writes a few records just before main returns, and flushes
// first, as README's quick start does:
//     flush_before_exit_host ADDRESS RECORDS TIMEOUT_MS
// prints "flushed=1" when Flush returned true, "flushed=0" otherwise.
#include "Tamsu_NetLog.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    const int records = std::atoi(argv[2]);
    for (int i = 1; i <= records; ++i) {
        log.WriteLog(ZLOG_LEVEL_INFO, "host", "main", "record %d", i);
    }
    const bool flushed = log.Flush(std::atoi(argv[3]));
    std::printf("flushed=%d\n", flushed ? 1 : 0);
    return 0;
}
