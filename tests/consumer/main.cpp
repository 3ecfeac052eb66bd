// SPDX-License-Identifier: MIT
// A host program built against the installed library: it sends one record
// to the log server at SERVER and stays until its standard input closes, so
// whoever runs it decides when the record has had time to leave (nothing
// queued is sent at exit). It first prints the version its header gives, in
// numbers and as text, for the test to compare with the installed package's.
//
//     consumer SERVER TEXT
#include "Tamsu_NetLog.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVER TEXT\n", argv[0]);
        return 2;
    }
    std::printf("version=%d.%d.%d %s\n", TAMSU_NETLOG_VERSION_MAJOR, TAMSU_NETLOG_VERSION_MINOR,
                TAMSU_NETLOG_VERSION_PATCH, TAMSU_NETLOG_VERSION);
    std::fflush(stdout);
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "consumer", __FUNCTION__, "%s", argv[2]);
    while (std::getchar() != EOF) {
    }
    return 0;
}
