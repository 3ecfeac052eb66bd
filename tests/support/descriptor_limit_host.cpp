// SPDX-License-Identifier: MIT
// A host at its descriptor limit (ulimit -n): it lowers the limit, opens
// /dev/null until no descriptor is left, then logs to the servers given and
// prints, per server N (from 0), what its status says:
//     failedN=<records in failed posts>
//     lastErrorN=<why the last post failed>
//     statusN=<the last post's HTTP status>
//
//   descriptor_limit_host ADDRESS...
#include "Tamsu_NetLog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    Tamsu_NetLog log;
    for (int i = 1; i < argc; ++i) {
        log.AddHTTPServerAddress(argv[i], ZLOG_LEVEL_DEBUG);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 3;
    }
    std::vector<int> taken;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
        taken.push_back(fd);
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "at the limit");
    log.Flush(10000);
    for (int i = 1; i < argc; ++i) {
        tag_NetLogServerStatus status;
        log.GetHTTPServerStatus(argv[i], status);
        std::printf("failed%d=%llu\nlastError%d=%s\nstatus%d=%d\n", i - 1,
                    static_cast<unsigned long long>(status.dwRecordsFailed), i - 1,
                    status.strLastError.c_str(), i - 1, status.nLastStatus);
    }
    // Given back before the logger's teardown, which a sanitizer's checks
    // may want a descriptor for.
    for (const int fd : taken) {
        ::close(fd);
    }
    return 0;
}
