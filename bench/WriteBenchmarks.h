// SPDX-License-Identifier: MIT
// Shared by the benchmarks of the caller's cost.
#pragma once

#include "BenchRecord.h"

#include <benchmark/benchmark.h>

// Every write benchmark runs from 1, 4 and 8 threads, timed by the wall clock
// so that the calls per second of all threads add up.
inline void FromOneFourAndEightThreads(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
}

// The cases that the targets name only at 1 and 8 threads.
inline void FromOneAndEightThreads(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Threads(1)->Threads(8)->UseRealTime();
}
