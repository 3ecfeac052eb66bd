// SPDX-License-Identifier: MIT
// A host program that ships its log records to two log servers.
//
//     netlog_demo http://127.0.0.1:8765/ops http://127.0.0.1:8765/alerts
//
// The first server gets every record, the second only errors and worse.
// Every record also goes to the local log (standard error).
#include "Tamsu_NetLog.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Nothing queued survives a server's removal or the end of the process, and
// a server receives a batch at most every 100 ms: a short-lived program
// gives its records time to leave.
void LetTheWritersPost() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }

void Work(int worker)
{
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    const log_level levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                                ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};
    for (int step = 1; step <= 2; ++step) {
        for (const log_level level : levels) {
            log.WriteLog(level, "worker", __FUNCTION__, "worker %d, step %d, level %d", worker,
                         step, static_cast<int>(level));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s EVERYTHING_SERVER ERRORS_SERVER\n", argv[0]);
        return 2;
    }
    const std::string everything = argv[1];
    const std::string errors = argv[2];

    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(everything, ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(errors, ZLOG_LEVEL_ERROR);
    std::printf("registered %s (all levels) and %s (ERROR and above)\n", everything.c_str(),
                errors.c_str());

    std::vector<std::thread> workers;
    for (int worker = 1; worker <= 3; ++worker) {
        workers.emplace_back(Work, worker);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::printf("3 threads wrote 12 records each\n");
    LetTheWritersPost();

    log.RemoveHTTPServerAddress(everything);
    log.WriteLog(ZLOG_LEVEL_ERROR, "main", __FUNCTION__, "written after %s was removed",
                 everything.c_str());
    std::printf("removed %s, then wrote one more error\n", everything.c_str());
    LetTheWritersPost();
    return 0;
}
