// SPDX-License-Identifier: MIT
// What every write benchmark logs: a 62-byte message from short module and
// function names, as a typical call site would. The format is a macro so that
// printf-style checking sees a literal at each call.
#pragma once

#include <cstddef>
#include <string>

#define TAMSU_BENCH_PRINTF_FORMAT "order %d for %s rejected: %s (retry %d of %d)"
#define TAMSU_BENCH_FMT_FORMAT "order {} for {} rejected: {} (retry {} of {})"
#define TAMSU_BENCH_ARGS 123456, "cust-42", "credit limit", 2, 5

constexpr const char* kBenchModule = "billing";
constexpr const char* kBenchFunction = "SubmitOrder";

// A long message: the same record followed by a text that pads it to a
// given length. 4,000 and 4,096 bytes lie either side of 4 KB, the servers'
// cut (and the stack buffer of earlier builds' local log line); 8,000 and
// 8,192 either side of 8 KB, the stack buffer earlier builds formatted the
// message into (now a thread's buffer, grown to its longest message);
// 64,000 and 65,536 bytes either side of the 64 KiB line that the local log
// keeps per thread.
#define TAMSU_BENCH_LONG_FORMAT TAMSU_BENCH_PRINTF_FORMAT "%s"
constexpr std::size_t kBenchMessageLength = 62;
constexpr std::size_t kBenchLongFits = 4000;
constexpr std::size_t kBenchLongPasses = 4096;
constexpr std::size_t kBenchLongerFits = 8000;
constexpr std::size_t kBenchLongerPasses = 8192;
constexpr std::size_t kBenchLargeFits = 64000;
constexpr std::size_t kBenchLargePasses = 64 * 1024;
// The padding that makes the message messageLength bytes long.
inline std::string BenchPadding(std::size_t messageLength)
{
    return std::string(messageLength - kBenchMessageLength, 'x');
}

// A loopback port on which nothing listens (bound once, then closed): a
// writer's requests to it fail at once, so its thread keeps taking batches.
int ClosedLoopbackPort();
// A loopback port that is listened on but never accepted from, for the
// process's life: a writer's post to it waits for its time-out, and the
// queue behind it fills.
int StalledLoopbackPort();
std::string ClosedLoopbackAddress(int port, int server);
