// SPDX-License-Identifier: MIT
// A host program for the fault tests: registers the log server named on the
// command line with the process-wide logger, writes one record, waits for a
// line on standard input (the test sends it once the server holds the
// upload), queues one more record and returns from main while the upload is
// still in flight. The test expects exit status 0.
#include "Tamsu_NetLog.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SERVER_ADDRESS\n", argv[0]);
        return 2;
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "child", "main", "in flight at exit");
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 3;
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "child", "main", "queued at exit");
    return 0;
}
