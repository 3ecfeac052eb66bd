// SPDX-License-Identifier: MIT
// What one WriteLog costs the calling thread, from 1, 4 and 8 threads: the
// library's own part (local log off, writer threads running against a
// closed port so that their takes contend with the pushes), the whole call
// (the shipped local log writing to /dev/null as well), and the naive floor:
// the library's own work done inline with nothing around it. Besides, from
// one thread: the whole call with messages of the lengths of BenchRecord.h,
// either side of a buffer or a cut. And the whole call with servers that
// accept every post (one and eight, from 1 and 8 threads), as a host's
// flood meets them.
#include "AcceptingServers.h"
#include "LocalLogChoice.h"
#include "NaiveFloor.h"
#include "WriteBenchmarks.h"

#include "Tamsu_NetLog.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// --- the library -------------------------------------------------------------

std::unique_ptr<Tamsu_NetLog> g_log;
std::unique_ptr<ShippedLocalLog> g_shipped;     // only for the whole call
std::unique_ptr<AcceptingServers> g_accepting;  // outlives the logger

template <int Servers, log_level Minimum>
void SetUpLibrary(const benchmark::State&)
{
    g_log = std::make_unique<Tamsu_NetLog>();
    const int port = ClosedLoopbackPort();
    for (int server = 0; server < Servers; ++server) {
        g_log->AddHTTPServerAddress(ClosedLoopbackAddress(port, server), Minimum);
    }
}

template <int Servers, log_level Minimum>
void SetUpWholeCall(const benchmark::State& state)
{
    SetUpLibrary<Servers, Minimum>(state);
    g_shipped = std::make_unique<ShippedLocalLog>();
}

template <int Servers>
void SetUpAccepting(const benchmark::State&)
{
    g_log = std::make_unique<Tamsu_NetLog>();
    g_accepting = std::make_unique<AcceptingServers>(*g_log, Servers);
    g_shipped = std::make_unique<ShippedLocalLog>();
}

void TearDownLibrary(const benchmark::State&)
{
    g_log.reset();
    g_shipped.reset();
    g_accepting.reset();
}

void BM_Library(benchmark::State& state)
{
    if (g_shipped && !g_shipped->Loaded()) {
        state.SkipWithError("the shipped local log could not be loaded");
        return;
    }
    Tamsu_NetLog& log = *g_log;
    for (auto _ : state) {
        log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                     TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

template <std::size_t Length>
void BM_LongMessage(benchmark::State& state)
{
    if (!g_shipped->Loaded()) {
        state.SkipWithError("the shipped local log could not be loaded");
        return;
    }
    const std::string padding = BenchPadding(Length);
    Tamsu_NetLog& log = *g_log;
    for (auto _ : state) {
        log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_LONG_FORMAT,
                     TAMSU_BENCH_ARGS, padding.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

// --- the naive floor -----------------------------------------------------------

std::unique_ptr<NaiveQueue> g_naive;

void SetUpNaive(const benchmark::State&) { g_naive = std::make_unique<NaiveQueue>(); }
void TearDownNaive(const benchmark::State&) { g_naive.reset(); }

void BM_Naive(benchmark::State& state)
{
    NaiveQueue& queue = *g_naive;
    for (auto _ : state) {
        NaiveWrite(queue, ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                   TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

void RegisterWrite(const char* name, void (*run)(benchmark::State&),
                   void (*setUp)(const benchmark::State&),
                   void (*tearDown)(const benchmark::State&))
{
    benchmark::RegisterBenchmark(name, run)->Setup(setUp)->Teardown(tearDown)->Apply(
        FromOneFourAndEightThreads);
}

const bool g_registered = [] {
    RegisterWrite("write/library/no_server", BM_Library, SetUpLibrary<0, ZLOG_LEVEL_DEBUG>,
                  TearDownLibrary);
    RegisterWrite("write/library/one_server", BM_Library, SetUpLibrary<1, ZLOG_LEVEL_DEBUG>,
                  TearDownLibrary);
    RegisterWrite("write/library/filtered", BM_Library, SetUpLibrary<1, ZLOG_LEVEL_FATAL>,
                  TearDownLibrary);
    RegisterWrite("write/library/four_servers", BM_Library, SetUpLibrary<4, ZLOG_LEVEL_DEBUG>,
                  TearDownLibrary);
    RegisterWrite("write/whole/no_server", BM_Library, SetUpWholeCall<0, ZLOG_LEVEL_DEBUG>,
                  TearDownLibrary);
    RegisterWrite("write/whole/one_server", BM_Library, SetUpWholeCall<1, ZLOG_LEVEL_DEBUG>,
                  TearDownLibrary);
    RegisterWrite("write/whole/filtered", BM_Library, SetUpWholeCall<1, ZLOG_LEVEL_FATAL>,
                  TearDownLibrary);
    RegisterWrite("write/whole/four_servers", BM_Library, SetUpWholeCall<4, ZLOG_LEVEL_DEBUG>,
                  TearDownLibrary);
    RegisterWrite("write/naive", BM_Naive, SetUpNaive, TearDownNaive);
    benchmark::RegisterBenchmark("write/whole/message_4000", BM_LongMessage<kBenchLongFits>)
        ->Setup(SetUpWholeCall<1, ZLOG_LEVEL_DEBUG>)
        ->Teardown(TearDownLibrary)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write/whole/message_4096", BM_LongMessage<kBenchLongPasses>)
        ->Setup(SetUpWholeCall<1, ZLOG_LEVEL_DEBUG>)
        ->Teardown(TearDownLibrary)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write/whole/message_8000", BM_LongMessage<kBenchLongerFits>)
        ->Setup(SetUpWholeCall<1, ZLOG_LEVEL_DEBUG>)
        ->Teardown(TearDownLibrary)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write/whole/message_8192", BM_LongMessage<kBenchLongerPasses>)
        ->Setup(SetUpWholeCall<1, ZLOG_LEVEL_DEBUG>)
        ->Teardown(TearDownLibrary)
        ->UseRealTime();
    // The thread's later calls: its buffer grew at the first iterations.
    benchmark::RegisterBenchmark("write/whole/message_64000", BM_LongMessage<kBenchLargeFits>)
        ->Setup(SetUpAccepting<1>)
        ->Teardown(TearDownLibrary)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write/whole/message_65536", BM_LongMessage<kBenchLargePasses>)
        ->Setup(SetUpAccepting<1>)
        ->Teardown(TearDownLibrary)
        ->UseRealTime();
    for (const auto& accepting :
         {std::make_pair("write/accepting/one_server", SetUpAccepting<1>),
          std::make_pair("write/accepting/eight_servers", SetUpAccepting<8>)}) {
        benchmark::RegisterBenchmark(accepting.first, BM_Library)
            ->Setup(accepting.second)
            ->Teardown(TearDownLibrary)
            ->Apply(FromOneAndEightThreads);
    }
    return true;
}();

}  // namespace
