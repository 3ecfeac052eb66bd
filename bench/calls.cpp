// A fixed number of WriteLog calls from one thread, for callgrind to count:
//     valgrind --tool=callgrind --collect-atstart=no tamsu_netlog_calls one_server 20000
// Only the measured calls are collected (the warm-up and the set-up are not),
// and only on this thread: the writer threads run but are not counted.
#include "BenchRecord.h"
#include "NaiveFloor.h"

#include "Tamsu_NetLog.h"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Scenario {
    const char* name;
    int servers;
    log_level minimum;
};

const Scenario kScenarios[] = {
    {"no_server", 0, ZLOG_LEVEL_DEBUG},
    {"one_server", 1, ZLOG_LEVEL_DEBUG},
    {"filtered", 1, ZLOG_LEVEL_FATAL},
    {"four_servers", 4, ZLOG_LEVEL_DEBUG},
};

void NaiveMany(NaiveQueue& queue, long calls)
{
    for (long i = 0; i < calls; ++i) {
        NaiveWrite(queue, ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                   TAMSU_BENCH_ARGS);
    }
}

// The naive floor, counted the same way: the baseline of the ratios.
int CountNaive(long calls)
{
    NaiveQueue queue;
    NaiveMany(queue, 1000);
    CALLGRIND_TOGGLE_COLLECT;
    NaiveMany(queue, calls);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("naive %ld\n", calls);
    return 0;
}

void WriteMany(Tamsu_NetLog& log, long calls)
{
    for (long i = 0; i < calls; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                     TAMSU_BENCH_ARGS);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const Scenario* scenario = nullptr;
    for (const Scenario& candidate : kScenarios) {
        if (argc == 3 && std::strcmp(argv[1], candidate.name) == 0) {
            scenario = &candidate;
        }
    }
    const long calls = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (argc == 3 && std::strcmp(argv[1], "naive") == 0 && calls > 0) {
        return CountNaive(calls);
    }
    if (scenario == nullptr || calls <= 0) {
        std::fprintf(stderr, "usage: %s naive|no_server|one_server|filtered|four_servers CALLS\n",
                     argv[0]);
        return 2;
    }
    Tamsu_NetLog log;
    const int port = ClosedLoopbackPort();
    for (int server = 0; server < scenario->servers; ++server) {
        log.AddHTTPServerAddress(ClosedLoopbackAddress(port, server), scenario->minimum);
    }
    WriteMany(log, 1000);  // first calls fill the queues and caches
    CALLGRIND_TOGGLE_COLLECT;
    WriteMany(log, calls);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s %ld\n", scenario->name, calls);
    return 0;
}
