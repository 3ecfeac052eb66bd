// SPDX-License-Identifier: MIT
// Delivery, the writer's CPU and memory under a sustained flood from one host
// thread, against real loopback servers and the real HTTP client. Each run
// is one timed window; the figures are counters.
#include "BenchRecord.h"
#include "NetLogLimits.h"

#include "Tamsu_NetLog.h"

#include "support/LoopbackServer.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// 301 records per batch, one batch per 100 ms pause at best.
constexpr double kFullBatch = static_cast<double>(kRecordsPerBatch);
const double kPauseMs = std::chrono::duration<double, std::milli>(kPauseAfterPost).count();
const double kCeilingPerSecond = kFullBatch * 1000 / kPauseMs;
constexpr auto kFloodTime = 3s;

void WriteOne(Tamsu_NetLog& log)
{
    log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                 TAMSU_BENCH_ARGS);
}

std::size_t RecordsIn(const std::string& body)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
        return 0;
    }
    return root.size();
}

struct ServerFigures {
    double recordsPerSecond = 0;
    double recordsPerBatch = 0;
    // Between two posts' arrivals, beyond the pause: the post itself and
    // the writer's work around it.
    double msBeyondPause = 0;
    std::size_t clientPorts = 0;
};

// The first request carries whatever was queued when the writer woke; the
// rate is taken over the batches after it, between its arrival and the last.
ServerFigures Analyse(const std::vector<ReceivedRequest>& requests)
{
    ServerFigures figures;
    std::set<int> ports;
    std::size_t records = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ports.insert(requests[i].remotePort);
        if (i > 0) {
            records += RecordsIn(requests[i].body);
        }
    }
    figures.clientPorts = ports.size();
    if (requests.size() >= 2) {
        const std::chrono::duration<double> window = requests.back().at - requests.front().at;
        const auto batches = static_cast<double>(requests.size() - 1);
        figures.recordsPerSecond = static_cast<double>(records) / window.count();
        figures.recordsPerBatch = static_cast<double>(records) / batches;
        figures.msBeyondPause = window.count() * 1000 / batches - kPauseMs;
    }
    return figures;
}

void Flood(Tamsu_NetLog& log, std::chrono::steady_clock::duration length)
{
    const auto deadline = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 256; ++i) {
            WriteOne(log);
        }
    }
}

void BM_Delivery(benchmark::State& state)
{
    const auto servers = static_cast<std::size_t>(state.range(0));
    double slowest = 0;
    ServerFigures ofSlowest;
    std::size_t mostPorts = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<LoopbackServer>> sinks;  // outlive the logger
        for (std::size_t i = 0; i < servers; ++i) {
            sinks.push_back(std::make_unique<LoopbackServer>());
        }
        {
            Tamsu_NetLog log;
            for (const auto& sink : sinks) {
                log.AddHTTPServerAddress(sink->BaseUrl(), ZLOG_LEVEL_DEBUG);
            }
            Flood(log, kFloodTime);
        }
        slowest = kCeilingPerSecond * 10;
        for (const auto& sink : sinks) {
            const ServerFigures figures = Analyse(sink->Requests());
            if (figures.recordsPerSecond < slowest) {
                slowest = figures.recordsPerSecond;
                ofSlowest = figures;
            }
            mostPorts = std::max(mostPorts, figures.clientPorts);
        }
    }
    state.counters["records_per_s"] = slowest;
    state.counters["of_ceiling"] = slowest / kCeilingPerSecond;
    state.counters["records_per_batch"] = ofSlowest.recordsPerBatch;
    state.counters["ms_beyond_pause"] = ofSlowest.msBeyondPause;
    state.counters["client_ports"] = static_cast<double>(mostPorts);
}

BENCHMARK(BM_Delivery)
    ->Name("delivery/one_server")
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delivery)
    ->Name("delivery/four_servers")
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- the writer's CPU ---------------------------------------------------------

std::set<pid_t> ThreadsOfThisProcess()
{
    std::set<pid_t> threads;
    DIR* const tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        const long id = std::strtol(entry->d_name, nullptr, 10);
        if (id > 0) {
            threads.insert(static_cast<pid_t>(id));
        }
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return threads;
}

// The CPU time, in ns, that a thread of this process has used, from its CPU
// clock: the clock id pthread_getcpuclockid gives, which Linux makes from
// the thread's id (the writer's pthread_t is the library's own). Negative
// when the clock cannot be read.
double ThreadCpuNs(pid_t thread)
{
    const auto clock =
        static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6u);  // per thread, sched
    timespec used{};
    if (::clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return static_cast<double>(used.tv_sec) * 1e9 + static_cast<double>(used.tv_nsec);
}

// The writer thread's CPU per record while one host thread floods a server
// that accepts every post: over kCpuBatches full batches after the first,
// between the moments their ends are counted (the writer then pauses, so
// each reading falls between two cycles of take, body and post).
constexpr uint64_t kCpuBatches = 30;
constexpr auto kCpuDeadline = std::chrono::seconds(20);

void BM_WriterCpu(benchmark::State& state)
{
    double nsPerRecord = 0;
    double recordsCounted = 0;
    for (auto _ : state) {
        LoopbackServer sink;
        // Its thread pool exists once it has answered: no thread of its
        // is started after the writer's.
        httplib::Client warmUp("127.0.0.1", sink.Port());
        if (!warmUp.Get("/")) {
            state.SkipWithError("the loopback server does not answer");
            break;
        }
        Tamsu_NetLog log;
        const std::set<pid_t> before = ThreadsOfThisProcess();
        log.AddHTTPServerAddress(sink.BaseUrl(), ZLOG_LEVEL_DEBUG);
        std::vector<pid_t> started;
        for (const pid_t thread : ThreadsOfThisProcess()) {
            if (before.count(thread) == 0) {
                started.push_back(thread);
            }
        }
        if (started.size() != 1 || ThreadCpuNs(started.front()) < 0) {
            state.SkipWithError("no single writer thread whose CPU clock can be read");
            break;
        }
        const pid_t writer = started.front();

        tag_NetLogServerStatus status;
        uint64_t firstBatch = 0;
        uint64_t firstRecords = 0;
        double firstCpu = 0;
        const auto deadline = std::chrono::steady_clock::now() + kCpuDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < 256; ++i) {
                WriteOne(log);
            }
            log.GetHTTPServerStatus(sink.BaseUrl(), status);
            if (firstBatch == 0 && status.dwBatchesDelivered >= 1) {
                firstCpu = ThreadCpuNs(writer);
                firstBatch = status.dwBatchesDelivered;
                firstRecords = status.dwRecordsDelivered;
            } else if (firstBatch != 0 && status.dwBatchesDelivered >= firstBatch + kCpuBatches) {
                const double cpu = ThreadCpuNs(writer);
                recordsCounted = static_cast<double>(status.dwRecordsDelivered - firstRecords);
                nsPerRecord = (cpu - firstCpu) / recordsCounted;
                break;
            }
        }
        if (nsPerRecord <= 0) {
            state.SkipWithError("the writer delivered too few batches in time");
            break;
        }
    }
    state.counters["us_per_record"] = nsPerRecord / 1000;
    state.counters["records"] = recordsCounted;
    // The share of one core the writer takes at the ceiling's rate.
    state.counters["core_at_ceiling"] = nsPerRecord * kCeilingPerSecond / 1e9;
}

BENCHMARK(BM_WriterCpu)->Name("writer/cpu")->Iterations(1)->Unit(benchmark::kMillisecond);

// --- memory ---------------------------------------------------------------------

double ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
}

// The server holds the first request; everything after it only passes
// through the bounded queue. Both readings must be the same.
void BM_Memory(benchmark::State& state)
{
    constexpr int kN = 100000;
    double afterN = 0;
    double afterTenN = 0;
    for (auto _ : state) {
        LoopbackServer sink;
        sink.Hold();
        {
            Tamsu_NetLog log;
            log.AddHTTPServerAddress(sink.BaseUrl(), ZLOG_LEVEL_DEBUG);
            WriteOne(log);
            if (!sink.WaitForRequests(1)) {
                state.SkipWithError("the held server got no request");
                break;
            }
            for (int i = 0; i < kN; ++i) {
                WriteOne(log);
            }
            afterN = ResidentKiB();
            for (int i = 0; i < 9 * kN; ++i) {
                WriteOne(log);
            }
            afterTenN = ResidentKiB();
            sink.Release();
        }
    }
    state.counters["N"] = kN;
    state.counters["rss_N_kib"] = afterN;
    state.counters["rss_10N_kib"] = afterTenN;
}

BENCHMARK(BM_Memory)->Name("memory/held_server")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
