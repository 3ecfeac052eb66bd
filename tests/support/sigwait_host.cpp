// SPDX-License-Identifier: MIT
// A host program that takes its SIGTERM with sigwait in a thread of its own,
// as many services do. It registers the server named on the command line
// first, so that the logger's writer thread exists before the host blocks
// the signal in its main thread; then it logs, prints "ready" and waits.
// Each SIGTERM is taken by the sigwait thread, which prints "took N"; after
// ROUNDS of them main returns 0. A SIGTERM that reaches any other thread
// kills the process instead.
#include "Tamsu_NetLog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <pthread.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVER_ADDRESS ROUNDS\n", argv[0]);
        return 2;
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);

    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    const int rounds = std::atoi(argv[2]);
    std::thread taker([&] {
        for (int round = 1; round <= rounds; ++round) {
            int signal = 0;
            sigwait(&terminate, &signal);
            log.WriteLog(ZLOG_LEVEL_NOTICE, "host", "taker", "took %d", round);
            std::printf("took %d\n", round);
            std::fflush(stdout);
        }
    });
    log.WriteLog(ZLOG_LEVEL_NOTICE, "host", "main", "ready");
    std::printf("ready\n");
    std::fflush(stdout);
    taker.join();
    return 0;
}
