// The reference: an asynchronous spdlog logger with a null sink that drops the
// oldest message when its queue is full, logging the same message.
#include "WriteBenchmarks.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>

namespace {

std::shared_ptr<spdlog::details::thread_pool> g_pool;
std::shared_ptr<spdlog::async_logger> g_logger;

void SetUpSpdlog(const benchmark::State&)
{
    constexpr std::size_t kQueueSlots = 8192;  // spdlog's default
    g_pool = std::make_shared<spdlog::details::thread_pool>(kQueueSlots, 1);
    g_logger = std::make_shared<spdlog::async_logger>(
        "bench", std::make_shared<spdlog::sinks::null_sink_mt>(), g_pool,
        spdlog::async_overflow_policy::overrun_oldest);
}

void TearDownSpdlog(const benchmark::State&)
{
    g_logger.reset();
    g_pool.reset();
}

void BM_Spdlog(benchmark::State& state)
{
    spdlog::async_logger& logger = *g_logger;
    for (auto _ : state) {
        logger.error(TAMSU_BENCH_FMT_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

const bool g_registered = [] {
    benchmark::RegisterBenchmark("write/spdlog", BM_Spdlog)
        ->Setup(SetUpSpdlog)
        ->Teardown(TearDownSpdlog)
        ->Apply(FromOneFourAndEightThreads);
    return true;
}();

}  // namespace
