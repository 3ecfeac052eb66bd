// SPDX-License-Identifier: MIT
// The references: spdlog asynchronous with a null sink (against the library's
// own part) and with a file sink on /dev/null (against the whole call), both
// dropping the oldest message when full; and spdlog synchronous with a file
// sink flushed after every line (against the local log's files); and the
// asynchronous one with the file sink and messages of 64,000 and 65,536
// bytes, against the whole call's.
#include "FileBenchmarks.h"
#include "WriteBenchmarks.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace {

// Each benchmark logs through a global logger that its Setup builds and its Teardown drops, so
// construction and the final drain stay outside the timed loop. All threads of a run share that
// logger. The asynchronous logger holds its pool weakly, so g_pool must stay alive while messages
// are being logged.
std::shared_ptr<spdlog::details::thread_pool> g_pool;
std::shared_ptr<spdlog::async_logger> g_logger;

void SetUpAsync(spdlog::sink_ptr sink)
{
    constexpr std::size_t kQueueSlots = 8192;  // spdlog's default
    // One worker thread empties the queue. With overrun_oldest a caller does not wait for a free
    // slot, so a slow sink costs messages rather than caller time.
    g_pool = std::make_shared<spdlog::details::thread_pool>(kQueueSlots, 1);
    g_logger = std::make_shared<spdlog::async_logger>(
        "bench", std::move(sink), g_pool, spdlog::async_overflow_policy::overrun_oldest);
}

void SetUpSpdlog(const benchmark::State&)
{
    SetUpAsync(std::make_shared<spdlog::sinks::null_sink_mt>());
}

void SetUpSpdlogDevNull(const benchmark::State&)
{
    SetUpAsync(std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"));
}

void TearDownSpdlog(const benchmark::State&)
{
    // Messages still queued hold their own reference to the logger, so it can go first; the pool's
    // destructor then joins the worker.
    g_logger.reset();
    g_pool.reset();
}

void BM_Spdlog(benchmark::State& state)
{
    spdlog::async_logger& logger = *g_logger;
    for (auto _ : state) {
        logger.error(TAMSU_BENCH_FMT_FORMAT, TAMSU_BENCH_ARGS);
    }
    // Counts calls, including those whose message the queue later dropped.
    state.SetItemsProcessed(state.iterations());
}

template <std::size_t Length>
void BM_SpdlogLargeMessage(benchmark::State& state)
{
    // Built before the loop, so the timing covers formatting and queueing but not making the text.
    const std::string padding = BenchPadding(Length);
    spdlog::async_logger& logger = *g_logger;
    for (auto _ : state) {
        // The "{}" joins the macro by literal concatenation, so the macro must expand to a string
        // literal.
        logger.error(TAMSU_BENCH_FMT_FORMAT "{}", TAMSU_BENCH_ARGS, padding);
    }
    state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<BenchDirectory> g_directory;
std::shared_ptr<spdlog::logger> g_fileLogger;

void SetUpSpdlogFlushed(const benchmark::State&)
{
    // The directory must exist before the sink opens its file inside it, and Teardown releases
    // them in the opposite order.
    g_directory = std::make_unique<BenchDirectory>();
    g_fileLogger = std::make_shared<spdlog::logger>(
        "file",
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_directory->File("spdlog.log")));
    // Trace is the lowest level, so the error calls below flush too.
    g_fileLogger->flush_on(spdlog::level::trace);
}

void TearDownSpdlogFlushed(const benchmark::State&)
{
    g_fileLogger.reset();
    g_directory.reset();
}

void BM_SpdlogFlushed(benchmark::State& state)
{
    spdlog::logger& logger = *g_fileLogger;
    for (auto _ : state) {
        logger.error(TAMSU_BENCH_FMT_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

// Registration happens during static initialization, before main runs the benchmarks. The summary
// tables look figures up by these exact names.
const bool g_registered = [] {
    benchmark::RegisterBenchmark("write/spdlog", BM_Spdlog)
        ->Setup(SetUpSpdlog)
        ->Teardown(TearDownSpdlog)
        ->Apply(FromOneFourAndEightThreads);
    benchmark::RegisterBenchmark("write/spdlog_dev_null", BM_Spdlog)
        ->Setup(SetUpSpdlogDevNull)
        ->Teardown(TearDownSpdlog)
        ->Apply(FromOneFourAndEightThreads);
    benchmark::RegisterBenchmark("write/spdlog_dev_null/message_64000",
                                 BM_SpdlogLargeMessage<kBenchLargeFits>)
        ->Setup(SetUpSpdlogDevNull)
        ->Teardown(TearDownSpdlog)
        ->UseRealTime();
    benchmark::RegisterBenchmark("write/spdlog_dev_null/message_65536",
                                 BM_SpdlogLargeMessage<kBenchLargePasses>)
        ->Setup(SetUpSpdlogDevNull)
        ->Teardown(TearDownSpdlog)
        ->UseRealTime();
    benchmark::RegisterBenchmark("file/spdlog_flushed", BM_SpdlogFlushed)
        ->Setup(SetUpSpdlogFlushed)
        ->Teardown(TearDownSpdlogFlushed)
        ->UseRealTime();
    return true;
}();

}  // namespace
