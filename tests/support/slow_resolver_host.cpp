// SPDX-License-Identifier: MIT
// A host program whose getaddrinfo() is slow, as a wrapper of a tracing or
// caching resolver can be: the program exports its own, which the HTTP
// client's resolver threads then call. A lookup of kSlowName sleeps SLEEP
// seconds before it answers 127.0.0.1; any other name goes to the C
// library's at once.
//
//   slow_resolver_host cycles SLEEP N PORT
//       N times: registers http://kSlowName:PORT, writes a record, waits
//       until the writer's lookup is asleep and removes the server. Prints
//       per cycle "removalI_ms=..." and "removalI_while_asleep=0|1" (whether
//       a lookup still slept when the removal returned), then "total_ms=...".
//   slow_resolver_host threads SLEEP SECONDS PORT
//       registers the server and writes a record every 100 ms for SECONDS,
//       sampling the process's threads (/proc/self/task) meanwhile. Prints
//       "baseline_threads=..." (before the server), "max_threads=...",
//       "lookups=..." (how many started) and "max_asleep=..." (most lookups
//       asleep at once).
//
// Either way it waits, before it exits, until every lookup has woken (at
// most SLEEP + 5 s), so that no resolver thread is cut short. Exit status 0,
// or 2 for bad arguments.
#include "Tamsu_NetLog.h"

#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSlowName = "logs.slow.test";

std::atomic<int> g_sleepSeconds{0};
std::atomic<int> g_started{0};
std::atomic<int> g_asleep{0};
std::atomic<int> g_maxAsleep{0};

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int ThreadsOfThisProcess()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

bool WaitUntil(const std::atomic<int>& value, int atLeast, std::chrono::seconds deadline)
{
    const auto end = Clock::now() + deadline;
    while (value.load() < atLeast && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return value.load() >= atLeast;
}

void WaitForEveryLookupToWake()
{
    const auto end = Clock::now() + std::chrono::seconds(g_sleepSeconds.load() + 5);
    while (g_asleep.load() > 0 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Cycles(int count, const std::string& address)
{
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    const auto start = Clock::now();
    for (int cycle = 0; cycle < count; ++cycle) {
        const int seen = g_started.load();
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
        log.WriteLog(ZLOG_LEVEL_ERROR, "host", "cycle", "cycle %d", cycle);
        WaitUntil(g_started, seen + 1, std::chrono::seconds(10));
        const auto removing = Clock::now();
        log.RemoveHTTPServerAddress(address);
        const int asleep = g_asleep.load();
        std::printf("removal%d_ms=%lld\nremoval%d_while_asleep=%d\n", cycle,
                    MillisecondsSince(removing), cycle, asleep > 0 ? 1 : 0);
    }
    std::printf("total_ms=%lld\n", MillisecondsSince(start));
    return 0;
}

int Threads(int seconds, const std::string& address)
{
    // A thread started and joined first: ThreadSanitizer starts a thread of
    // its own with the process's first, which must count in the baseline.
    std::thread([] {}).join();
    std::printf("baseline_threads=%d\n", ThreadsOfThisProcess());
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    int most = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (int record = 0; Clock::now() < end; ++record) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "host", "threads", "record %d", record);
        most = std::max(most, ThreadsOfThisProcess());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log.RemoveHTTPServerAddress(address);
    std::printf("max_threads=%d\nlookups=%d\nmax_asleep=%d\n", most, g_started.load(),
                g_maxAsleep.load());
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const addrinfo* hints,
                                                                  addrinfo** result)
{
    static const auto next = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (next == nullptr) {
        return EAI_SYSTEM;
    }
    if (node == nullptr || std::strcmp(node, kSlowName) != 0) {
        return next(node, service, hints, result);
    }
    ++g_started;
    const int asleep = ++g_asleep;
    int most = g_maxAsleep.load();
    while (asleep > most && !g_maxAsleep.compare_exchange_weak(most, asleep)) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(g_sleepSeconds.load()));
    --g_asleep;
    return next("127.0.0.1", service, hints, result);
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s cycles|threads SLEEP N|SECONDS PORT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    g_sleepSeconds = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const std::string address = std::string("http://") + kSlowName + ":" + argv[4];
    int status = 2;
    if (mode == "cycles") {
        status = Cycles(count, address);
    } else if (mode == "threads") {
        status = Threads(count, address);
    }
    std::fflush(stdout);
    WaitForEveryLookupToWake();
    return status;
}
