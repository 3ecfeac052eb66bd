// SPDX-License-Identifier: MIT
// The like-for-like table: the whole call with one server that accepts (and
// with eight), against spdlog with the same sink, standard error, on
// /dev/null, on a pipe that a thread drains and on a file. Two references:
// spdlog asynchronous, dropping the oldest message when full (its
// "dropped_share" counter says which share of the lines it dropped), and
// spdlog synchronous, which like the local log writes each line before the
// call returns (its sink flushes every line).
#include "AcceptingServers.h"
#include "FileBenchmarks.h"
#include "LocalLogChoice.h"
#include "WriteBenchmarks.h"

#include "Tamsu_NetLog.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

enum class Destination { kDevNull, kPipe, kFile };

// Standard error on the destination while it lives; a pipe's other end is
// drained by a thread of its own.
class StandardErrorOn {
public:
    explicit StandardErrorOn(Destination destination)
    {
        int descriptor = -1;
        switch (destination) {
            case Destination::kDevNull:
                descriptor = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                break;
            case Destination::kPipe: {
                int ends[2] = {-1, -1};
                if (::pipe2(ends, O_CLOEXEC) == 0) {
                    descriptor = ends[1];
                    m_drain = std::thread([reading = ends[0]] {
                        static char s_buffer[1 << 16];
                        while (::read(reading, s_buffer, sizeof s_buffer) > 0) {
                        }
                        ::close(reading);
                    });
                }
                break;
            }
            case Destination::kFile:
                m_directory = std::make_unique<BenchDirectory>();
                descriptor = ::open(m_directory->File("stderr.log").c_str(),
                                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                break;
        }
        m_local = std::make_unique<ShippedLocalLog>(descriptor);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    ~StandardErrorOn()
    {
        m_local.reset();  // standard error back: the pipe's last writer gone
        if (m_drain.joinable()) {
            m_drain.join();
        }
    }
    StandardErrorOn(const StandardErrorOn&) = delete;
    StandardErrorOn& operator=(const StandardErrorOn&) = delete;

    bool Ready() const { return m_local->Loaded(); }

private:
    std::unique_ptr<BenchDirectory> m_directory;
    std::thread m_drain;
    std::unique_ptr<ShippedLocalLog> m_local;
};

std::unique_ptr<StandardErrorOn> g_destination;
std::unique_ptr<Tamsu_NetLog> g_log;
std::unique_ptr<AcceptingServers> g_accepting;  // outlives the logger
std::shared_ptr<spdlog::details::thread_pool> g_pool;
std::shared_ptr<spdlog::logger> g_spdlog;

template <Destination To, int Servers>
void SetUpLibrary(const benchmark::State&)
{
    g_destination = std::make_unique<StandardErrorOn>(To);
    g_log = std::make_unique<Tamsu_NetLog>();
    g_accepting = std::make_unique<AcceptingServers>(*g_log, Servers);
}

template <Destination To>
void SetUpAsync(const benchmark::State&)
{
    g_destination = std::make_unique<StandardErrorOn>(To);
    constexpr std::size_t kQueueSlots = 8192;  // spdlog's default
    g_pool = std::make_shared<spdlog::details::thread_pool>(kQueueSlots, 1);
    g_spdlog = std::make_shared<spdlog::async_logger>(
        "fair", std::make_shared<spdlog::sinks::stderr_sink_mt>(), g_pool,
        spdlog::async_overflow_policy::overrun_oldest);
}

template <Destination To>
void SetUpSync(const benchmark::State&)
{
    g_destination = std::make_unique<StandardErrorOn>(To);
    g_spdlog =
        std::make_shared<spdlog::logger>("fair", std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

void TearDown(const benchmark::State&)
{
    g_log.reset();
    g_accepting.reset();
    g_spdlog.reset();
    g_pool.reset();
    g_destination.reset();
}

void BM_Library(benchmark::State& state)
{
    if (!g_destination->Ready()) {
        state.SkipWithError("standard error could not be redirected");
        return;
    }
    Tamsu_NetLog& log = *g_log;
    for (auto _ : state) {
        log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                     TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state)
{
    spdlog::logger& logger = *g_spdlog;
    const std::size_t overrunsBefore = g_pool ? g_pool->overrun_counter() : 0;
    for (auto _ : state) {
        logger.error(TAMSU_BENCH_FMT_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
    if (g_pool && state.thread_index() == 0) {
        const double lines = static_cast<double>(state.iterations()) * state.threads();
        state.counters["dropped_share"] =
            static_cast<double>(g_pool->overrun_counter() - overrunsBefore) / lines;
    }
}

using SetUp = void (*)(const benchmark::State&);

void Register(const std::string& name, void (*run)(benchmark::State&), SetUp setUp)
{
    benchmark::RegisterBenchmark(("fair/" + name).c_str(), run)
        ->Setup(setUp)
        ->Teardown(TearDown)
        ->Apply(FromOneAndEightThreads);
}

template <Destination To>
void RegisterDestination(const std::string& where)
{
    Register(where + "/library_one_server", BM_Library, SetUpLibrary<To, 1>);
    Register(where + "/library_eight_servers", BM_Library, SetUpLibrary<To, 8>);
    Register(where + "/spdlog_async", BM_Spdlog, SetUpAsync<To>);
    Register(where + "/spdlog_sync", BM_Spdlog, SetUpSync<To>);
}

const bool g_registered = [] {
    RegisterDestination<Destination::kDevNull>("dev_null");
    RegisterDestination<Destination::kPipe>("pipe");
    RegisterDestination<Destination::kFile>("file");
    return true;
}();

}  // namespace
