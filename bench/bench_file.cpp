// SPDX-License-Identifier: MIT
// What a line to a named file costs the calling thread: WriteLogWithFileName
// as a host calls it (the shipped local log; no server, or one against a
// closed port), the shipped local log's file call alone, and the previous
// local log's way, which built the line from string pieces and opened and
// closed the file on every call. Besides: a text formatted already and
// passed as "%s"; a record below the local log's minimum level; and the
// host's call with one server that accepts every post.
#include "AcceptingServers.h"
#include "FileBenchmarks.h"
#include "LocalLogChoice.h"
#include "WriteBenchmarks.h"

#include "Tamsu_NetLog.h"

#include "support/PreviousLocalLogLine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>

#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::unique_ptr<BenchDirectory> g_directory;
std::string g_file;
std::unique_ptr<ShippedLocalLog> g_shipped;
std::unique_ptr<Tamsu_NetLog> g_log;
std::unique_ptr<AcceptingServers> g_accepting;  // outlives the logger

template <int Servers>
void SetUpFile(const benchmark::State&)
{
    g_directory = std::make_unique<BenchDirectory>();
    g_file = g_directory->File("host.log");
    g_shipped = std::make_unique<ShippedLocalLog>();
    g_log = std::make_unique<Tamsu_NetLog>();
    const int port = ClosedLoopbackPort();
    for (int server = 0; server < Servers; ++server) {
        g_log->AddHTTPServerAddress(ClosedLoopbackAddress(port, server), ZLOG_LEVEL_DEBUG);
    }
}

void SetUpFileAccepting(const benchmark::State& state)
{
    SetUpFile<0>(state);
    g_accepting = std::make_unique<AcceptingServers>(*g_log, 1);
}

// Also undoes a level that a case set.
void TearDownFile(const benchmark::State&)
{
    ShippedLocalLog::SetLevel(static_cast<log_level>(INT_MIN));
    g_log.reset();
    g_accepting.reset();
    g_shipped.reset();
    g_directory.reset();
}

bool Loaded(benchmark::State& state)
{
    if (!g_shipped->Loaded()) {
        state.SkipWithError("the shipped local log could not be loaded");
    }
    return g_shipped->Loaded();
}

void BM_WholeWithFileName(benchmark::State& state)
{
    if (!Loaded(state)) {
        return;
    }
    Tamsu_NetLog& log = *g_log;
    const char* const file = g_file.c_str();
    for (auto _ : state) {
        log.WriteLogWithFileName(file, ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction,
                                 TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LocalLogFile(benchmark::State& state)
{
    if (!Loaded(state)) {
        return;
    }
    const char* const file = g_file.c_str();
    for (auto _ : state) {
        LocalLogToFile(file, TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

// What the facade hands the local log once it formats each record itself.
void BM_LocalLogFileText(benchmark::State& state)
{
    if (!Loaded(state)) {
        return;
    }
    char text[128];
    std::snprintf(text, sizeof text, TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    const char* const file = g_file.c_str();
    for (auto _ : state) {
        LocalLogToFile(file, "%s", text);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LocalLogFileBelowLevel(benchmark::State& state)
{
    if (!Loaded(state)) {
        return;
    }
    if (!ShippedLocalLog::SetLevel(ZLOG_LEVEL_FATAL)) {
        state.SkipWithError("the shipped local log has no level");
        return;
    }
    const char* const file = g_file.c_str();
    for (auto _ : state) {
        LocalLogToFile(file, TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

__attribute__((format(printf, 2, 3))) void ReopenPerCall(const char* file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = previous::BuildLine(std::chrono::system_clock::now(), ZLOG_LEVEL_ERROR,
                                                 kBenchModule, kBenchFunction, format, args);
    va_end(args);
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
}

void BM_ReopenPerCall(benchmark::State& state)
{
    const char* const file = g_file.c_str();
    for (auto _ : state) {
        ReopenPerCall(file, TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    }
    state.SetItemsProcessed(state.iterations());
}

const bool g_registered = [] {
    const auto add = [](const char* name, void (*run)(benchmark::State&),
                        void (*setUp)(const benchmark::State&)) {
        benchmark::RegisterBenchmark(name, run)
            ->Setup(setUp)
            ->Teardown(TearDownFile)
            ->UseRealTime();
    };
    add("file/whole_no_server", BM_WholeWithFileName, SetUpFile<0>);
    add("file/whole_one_server", BM_WholeWithFileName, SetUpFile<1>);
    add("file/whole_one_server_accepting", BM_WholeWithFileName, SetUpFileAccepting);
    add("file/local_log", BM_LocalLogFile, SetUpFile<0>);
    add("file/local_log_text", BM_LocalLogFileText, SetUpFile<0>);
    add("file/local_log_below_level", BM_LocalLogFileBelowLevel, SetUpFile<0>);
    add("file/reopen_per_call", BM_ReopenPerCall, SetUpFile<0>);
    return true;
}();

}  // namespace
