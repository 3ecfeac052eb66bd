// SPDX-License-Identifier: MIT
// Hosts whose own globals outlive the process-wide logger's teardown at
// exit, because they were built before its first use:
//     exit_order_host logs-in-destructor ADDRESS
//         a global whose destructor logs;
//     exit_order_host pool-joins-loggers ADDRESS
//         a global worker pool whose destructor stops and joins threads
//         that log until then;
//     exit_order_host flushes-after-teardown ADDRESS
//         an atexit handler, registered before the logger's first use, that
//         flushes with records queued: it prints "flush after teardown: 0"
//         when the flush said, as it must, that nothing was delivered.
// Each writes "main returns" and returns 0 from main; the process must then
// end by itself with status 0.
#include "Tamsu_NetLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LogsInDestructor {
    bool armed = false;
    ~LogsInDestructor()
    {
        if (armed) {
            Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_ERROR, "host", "~LogsInDestructor",
                                              "from a global's destructor");
        }
    }
};

struct WorkerPool {
    std::atomic<bool> stopping{false};
    std::vector<std::thread> workers;
    void Start(int count)
    {
        for (int i = 0; i < count; ++i) {
            workers.emplace_back([this, i] {
                for (int n = 0; !stopping; ++n) {
                    Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_INFO, "pool", "work",
                                                      "worker %d record %d", i, n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
    }
    ~WorkerPool()
    {
        stopping = true;
        for (auto& worker : workers) {
            worker.join();
        }
    }
};

// Runs after the logger's teardown, which was registered after it.
void FlushAfterTeardown()
{
    const bool delivered = Tamsu_NetLog::Instance().Flush(3000);
    std::printf("flush after teardown: %d\n", delivered ? 1 : 0);
    std::fflush(stdout);
}

// Built before main, so before the logger: destroyed after its teardown.
LogsInDestructor g_logsInDestructor;
WorkerPool g_pool;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "flushes-after-teardown" && std::atexit(FlushAfterTeardown) != 0) {
        return 3;
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[2], ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "from main");
    if (mode == "logs-in-destructor") {
        g_logsInDestructor.armed = true;
    } else if (mode == "pool-joins-loggers") {
        g_pool.Start(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (mode == "flushes-after-teardown") {
        for (int i = 0; i < 20; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "queued at exit %d", i);
        }
    } else {
        return 2;
    }
    std::printf("main returns\n");
    std::fflush(stdout);
    return 0;
}
