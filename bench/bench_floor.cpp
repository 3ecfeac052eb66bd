// SPDX-License-Identifier: MIT
// The floor under the whole call: one write(2) of the local log's line as it
// stands, to /dev/null (standard error in the whole-call cases) and to a
// file opened for appending (WriteLogWithFileName's), with nothing else.
#include "FileBenchmarks.h"
#include "LocalLogChoice.h"
#include "WriteBenchmarks.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The bench record's line, written once by the shipped local log and read back.
std::string LocalLogLineOfRecord()
{
    const BenchDirectory directory;
    const std::string file = directory.File("line.log");
    LocalLogToFile(file.c_str(), TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string g_line;
int g_fd = -1;
std::unique_ptr<BenchDirectory> g_directory;

void Open(const std::string& path)
{
    g_line = LocalLogLineOfRecord();
    g_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void SetUpDevNull(const benchmark::State&) { Open("/dev/null"); }

void SetUpFile(const benchmark::State&)
{
    g_directory = std::make_unique<BenchDirectory>();
    Open(g_directory->File("floor.log"));
}

void TearDown(const benchmark::State&)
{
    if (g_fd >= 0) {
        ::close(g_fd);
    }
    g_fd = -1;
    g_directory.reset();
}

void BM_WriteLine(benchmark::State& state)
{
    if (g_fd < 0 || g_line.empty() || g_line.back() != '\n') {
        state.SkipWithError("no line of the shipped local log, or nowhere to write it");
        return;
    }
    const int fd = g_fd;
    const char* const line = g_line.data();
    const std::size_t size = g_line.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, line, size));
    }
    state.SetItemsProcessed(state.iterations());
}

const bool g_registered = [] {
    benchmark::RegisterBenchmark("floor/write_dev_null", BM_WriteLine)
        ->Setup(SetUpDevNull)
        ->Teardown(TearDown)
        ->Apply(FromOneFourAndEightThreads);
    benchmark::RegisterBenchmark("floor/write_file", BM_WriteLine)
        ->Setup(SetUpFile)
        ->Teardown(TearDown)
        ->UseRealTime();
    return true;
}();

}  // namespace
