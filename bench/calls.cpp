// SPDX-License-Identifier: MIT
// A fixed number of WriteLog calls from one thread, for callgrind to count:
//     valgrind --tool=callgrind --collect-atstart=no tamsu_netlog_calls one_server 20000
// Only the measured calls are collected (the warm-up and the set-up are not),
// and only on this thread: the writer threads run but are not counted.
// The whole_ scenarios call the shipped local log as well (whole_message_N
// with a message of N bytes, the sizes of BenchRecord.h); eight_servers
// against one_server gives what each server beyond the first adds;
// local_log counts the local log's call alone and previous_local_log the
// line as it was built before, all written to standard error on /dev/null.
// The whole_file_ scenarios write standard error to a file and post to a
// server that never answers: its queue is full when the calls are counted
// (whole_file_full, and with eight servers whole_file_eight_full), or never
// fills (whole_file_not_full, which counts at most 200 calls after 50).
// The program prints the scenario and the number of calls it counted.
#include "BenchRecord.h"
#include "FileBenchmarks.h"
#include "LocalLogChoice.h"
#include "NaiveFloor.h"

#include "Tamsu_NetLog.h"

#include "support/PreviousLocalLogLine.h"

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Where a scenario's writers post, and so whether their queues are full.
enum class Servers {
    kClosed,   // refused at once: the writers keep taking batches
    kStalled,  // never answered: after the first take the queues stay full
};

// Warm-up calls before the counted ones, and the most calls counted: a
// queue behind a stalled server that is not to fill gets fewer than its
// bound of them in all.
constexpr long kWarmUp = 1000;
constexpr long kNotFullWarmUp = 50;
constexpr long kNotFullMost = 200;

struct Scenario {
    const char* name;
    int servers;
    log_level minimum;
    bool wholeCall;
    std::size_t messageLength;
    Servers posts = Servers::kClosed;
    bool toFile = false;  // standard error on a file, else on /dev/null
    bool full = true;     // with a stalled server: the queue full when counted
};

const Scenario kScenarios[] = {
    {"no_server", 0, ZLOG_LEVEL_DEBUG, false, kBenchMessageLength},
    {"one_server", 1, ZLOG_LEVEL_DEBUG, false, kBenchMessageLength},
    {"filtered", 1, ZLOG_LEVEL_FATAL, false, kBenchMessageLength},
    {"four_servers", 4, ZLOG_LEVEL_DEBUG, false, kBenchMessageLength},
    {"eight_servers", 8, ZLOG_LEVEL_DEBUG, false, kBenchMessageLength},
    {"whole_no_server", 0, ZLOG_LEVEL_DEBUG, true, kBenchMessageLength},
    {"whole_one_server", 1, ZLOG_LEVEL_DEBUG, true, kBenchMessageLength},
    {"whole_eight_servers", 8, ZLOG_LEVEL_DEBUG, true, kBenchMessageLength},
    {"whole_message_4000", 1, ZLOG_LEVEL_DEBUG, true, kBenchLongFits},
    {"whole_message_4096", 1, ZLOG_LEVEL_DEBUG, true, kBenchLongPasses},
    {"whole_message_8000", 1, ZLOG_LEVEL_DEBUG, true, kBenchLongerFits},
    {"whole_message_8192", 1, ZLOG_LEVEL_DEBUG, true, kBenchLongerPasses},
    {"whole_message_64000", 1, ZLOG_LEVEL_DEBUG, true, kBenchLargeFits},
    {"whole_message_65536", 1, ZLOG_LEVEL_DEBUG, true, kBenchLargePasses},
    {"whole_file_full", 1, ZLOG_LEVEL_DEBUG, true, kBenchMessageLength, Servers::kStalled, true},
    {"whole_file_not_full", 1, ZLOG_LEVEL_DEBUG, true, kBenchMessageLength, Servers::kStalled, true,
     false},
    {"whole_file_eight_full", 8, ZLOG_LEVEL_DEBUG, true, kBenchMessageLength, Servers::kStalled,
     true},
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

__attribute__((format(printf, 1, 2))) void LocalLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ShippedLocalLog::WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, format, args);
    va_end(args);
}

__attribute__((format(printf, 1, 2))) void PreviousLocalLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = previous::BuildLine(std::chrono::system_clock::now(), ZLOG_LEVEL_ERROR,
                                                 kBenchModule, kBenchFunction, format, args);
    va_end(args);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The local log's line alone, shipped or previous, to standard error on /dev/null.
int CountLocalLog(const char* name, long calls)
{
    const ShippedLocalLog shipped;
    if (!shipped.Loaded()) {
        std::fprintf(stdout, "the shipped local log could not be loaded\n");
        return 1;
    }
    const bool previousLine = std::strcmp(name, "previous_local_log") == 0;
    const auto writeMany = [previousLine](long count) {
        for (long i = 0; i < count; ++i) {
            if (previousLine) {
                PreviousLocalLog(TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
            } else {
                LocalLog(TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
            }
        }
    };
    writeMany(1000);  // the first calls fill the caches
    CALLGRIND_TOGGLE_COLLECT;
    writeMany(calls);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s %ld\n", name, calls);
    return 0;
}

// With no padding, the bench's record itself.
void WriteMany(Tamsu_NetLog& log, long calls, const std::string& padding)
{
    for (long i = 0; i < calls; ++i) {
        if (padding.empty()) {
            log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                         TAMSU_BENCH_ARGS);
        } else {
            log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_LONG_FORMAT,
                         TAMSU_BENCH_ARGS, padding.c_str());
        }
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
    if (argc == 3 && calls > 0 &&
        (std::strcmp(argv[1], "local_log") == 0 ||
         std::strcmp(argv[1], "previous_local_log") == 0)) {
        return CountLocalLog(argv[1], calls);
    }
    if (scenario == nullptr || calls <= 0) {
        std::fprintf(stderr,
                     "usage: %s naive|local_log|previous_local_log|no_server|one_server|filtered|"
                     "four_servers|eight_servers|whole_no_server|whole_one_server|"
                     "whole_eight_servers|whole_message_4000|whole_message_4096|"
                     "whole_message_8000|whole_message_8192|whole_message_64000|"
                     "whole_message_65536|whole_file_full|whole_file_not_full|"
                     "whole_file_eight_full CALLS\n",
                     argv[0]);
        return 2;
    }
    std::unique_ptr<BenchDirectory> directory;
    std::unique_ptr<ShippedLocalLog> shipped;
    if (scenario->wholeCall) {
        int file = -1;
        if (scenario->toFile) {
            directory = std::make_unique<BenchDirectory>();
            file = ::open(directory->File("stderr.log").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        shipped = file >= 0 ? std::make_unique<ShippedLocalLog>(file)
                            : std::make_unique<ShippedLocalLog>();
        if (file >= 0) {
            ::close(file);
        }
        if (!shipped->Loaded()) {
            std::fprintf(stdout, "the shipped local log could not be loaded\n");
            return 1;
        }
    }
    Tamsu_NetLog log;
    const int port =
        scenario->posts == Servers::kStalled ? StalledLoopbackPort() : ClosedLoopbackPort();
    for (int server = 0; server < scenario->servers; ++server) {
        log.AddHTTPServerAddress(ClosedLoopbackAddress(port, server), scenario->minimum);
    }
    const std::string padding = BenchPadding(scenario->messageLength);
    long counted = calls;
    if (scenario->full) {
        WriteMany(log, kWarmUp, padding);  // first calls fill the queues and caches
    } else {
        WriteMany(log, kNotFullWarmUp, padding);
        counted = std::min(calls, kNotFullMost);
    }
    CALLGRIND_TOGGLE_COLLECT;
    WriteMany(log, counted, padding);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%s %ld\n", scenario->name, counted);
    return 0;
}
