// SPDX-License-Identifier: MIT
// A host program that ships its log records to two log servers.
//
//     netlog_demo http://127.0.0.1:8765/ops http://127.0.0.1:8765/alerts
//
// The first server gets every record, the second only errors and worse.
// Every record also goes to the local log (standard error).
#include "Tamsu_NetLog.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Nothing queued survives a server's removal or the end of the process: a
// program that wants its last records delivered flushes before it goes on.
void DeliverWhatIsQueued(Tamsu_NetLog& log)
{
    if (!log.Flush(5000)) {
        std::printf("not every record was delivered\n");
    }
}

// What each server's records met, as the host can ask for it.
void PrintStatus(const Tamsu_NetLog& log, const std::string& address)
{
    tag_NetLogServerStatus status;
    if (log.GetHTTPServerStatus(address, status)) {
        std::printf("%s: %llu records accepted, %llu delivered in %llu posts, %llu lost\n",
                    address.c_str(), static_cast<unsigned long long>(status.dwAccepted),
                    static_cast<unsigned long long>(status.dwRecordsDelivered),
                    static_cast<unsigned long long>(status.dwBatchesDelivered),
                    static_cast<unsigned long long>(status.dwDroppedFull + status.dwDroppedError +
                                                    status.dwRecordsFailed));
    }
}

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
    DeliverWhatIsQueued(log);
    PrintStatus(log, everything);
    PrintStatus(log, errors);

    log.RemoveHTTPServerAddress(everything);
    log.WriteLog(ZLOG_LEVEL_ERROR, "main", __FUNCTION__, "written after %s was removed",
                 everything.c_str());
    std::printf("removed %s, then wrote one more error\n", everything.c_str());
    DeliverWhatIsQueued(log);
    return 0;
}
