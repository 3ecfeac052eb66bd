// SPDX-License-Identifier: MIT
// Delivery and memory under a sustained flood from one host thread, against
// real loopback servers and the real HTTP client. Each run is one timed
// window; the figures are counters.
#include "BenchRecord.h"

#include "Tamsu_NetLog.h"

#include "support/LoopbackServer.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// 301 records per batch, one batch per 100 ms pause at best.
constexpr double kCeilingPerSecond = 3010.0;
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
        figures.recordsPerSecond = static_cast<double>(records) / window.count();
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
            slowest = std::min(slowest, figures.recordsPerSecond);
            mostPorts = std::max(mostPorts, figures.clientPorts);
        }
    }
    state.counters["records_per_s"] = slowest;
    state.counters["of_ceiling"] = slowest / kCeilingPerSecond;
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
