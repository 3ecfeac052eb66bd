// SPDX-License-Identifier: MIT
// A host with a thread that forks in a loop while the main thread returns
// from main, and a global whose destructor takes a while, so that the forks
// go on while the libraries' objects are destroyed at exit:
//     fork_at_exit_host ADDRESS
// Registers ADDRESS with the process-wide logger, writes a record, starts
// the forking thread (each child exits at once with 0), prints "forking"
// once a child has exited, and returns 0 from main. The process must end by
// itself with status 0; the global's destructor prints "forks_during_exit=N"
// and "children_failed=N".
#include "Tamsu_NetLog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<bool> g_exiting{false};
std::atomic<int> g_forksDuringExit{0};
std::atomic<int> g_childrenFailed{0};
std::atomic<int> g_forks{0};

void ForkForever()
{
    for (;;) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(0);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++g_childrenFailed;
        }
        ++g_forks;
        if (g_exiting) {
            ++g_forksDuringExit;
        }
    }
}

// Built before main, so destroyed after everything made in main, the
// logger's objects among them, while the forks go on.
struct SlowToDestroy {
    ~SlowToDestroy()
    {
        g_exiting = true;
        const int before = g_forksDuringExit.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_forksDuringExit.load() < before + 50 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("forks_during_exit=%d\nchildren_failed=%d\n", g_forksDuringExit.load(),
                    g_childrenFailed.load());
        std::fflush(stdout);
    }
} g_slowToDestroy;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "before the forks");
    std::thread(ForkForever).detach();
    while (g_forks.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("forking\n");
    std::fflush(stdout);
    return 0;
}
