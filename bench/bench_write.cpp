// What one WriteLog costs the calling thread, from 1, 4 and 8 threads: the
// library (local log a no-op, writer threads running against a closed port so
// that their takes contend with the pushes), and the naive floor: the same
// work done inline with nothing around it.
#include "WriteBenchmarks.h"

#include "Tamsu_NetLog.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace {

// --- the library -------------------------------------------------------------

std::unique_ptr<Tamsu_NetLog> g_log;

template <int Servers, log_level Minimum>
void SetUpLibrary(const benchmark::State&)
{
    g_log = std::make_unique<Tamsu_NetLog>();
    const int port = ClosedLoopbackPort();
    for (int server = 0; server < Servers; ++server) {
        g_log->AddHTTPServerAddress(ClosedLoopbackAddress(port, server), Minimum);
    }
}

void TearDownLibrary(const benchmark::State&) { g_log.reset(); }

void BM_Library(benchmark::State& state)
{
    Tamsu_NetLog& log = *g_log;
    for (auto _ : state) {
        log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                     TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

// --- the naive floor -----------------------------------------------------------

struct NaiveRecord {
    int level = 0;
    std::string time;
    std::string module;
    std::string func;
    std::string log;
};

class NaiveQueue {
public:
    void Push(const NaiveRecord& record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_records.size() > kBound) {
            m_records.pop_front();
        }
        m_records.push_back(record);
        m_changed.notify_one();
    }

private:
    static constexpr std::size_t kBound = 300;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<NaiveRecord> m_records;
};

std::unique_ptr<NaiveQueue> g_naive;

void SetUpNaive(const benchmark::State&) { g_naive = std::make_unique<NaiveQueue>(); }
void TearDownNaive(const benchmark::State&) { g_naive.reset(); }

__attribute__((format(printf, 5, 6))) void NaiveWrite(NaiveQueue& queue, int level,
                                                      const char* module, const char* func,
                                                      const char* format, ...)
{
    char message[4096];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(message, sizeof message - 1, format, args);
#pragma GCC diagnostic pop
    va_end(args);

    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
    const auto wholeSeconds = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&wholeSeconds, &local);
    char stamp[50];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    std::snprintf(stamp, sizeof stamp, "[%04d%-02d%-02d %02d:%02d:%02d:%03d]", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis.count()));
#pragma GCC diagnostic pop

    NaiveRecord record;
    record.level = level;
    record.time = stamp;
    record.module = module;
    record.func = func;
    record.log = message;
    queue.Push(record);
}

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
    RegisterWrite("write/naive", BM_Naive, SetUpNaive, TearDownNaive);
    return true;
}();

}  // namespace
