// SPDX-License-Identifier: MIT
// A host program that forks while its writer is inside https posts. In a
// private mount namespace whose system trust store holds the test CA alone
// (as private_ca_host does), a thread logs "parent N" every 2 ms to the one
// address given while the main thread forks FORKS times, 20 ms apart; each
// child logs "child K", flushes and exits. Then the parent stops logging,
// flushes and prints
//     children_ok=<children that flushed and exited 0>
//     parent_records=<records the thread wrote>
//     parent_flushed=<1 when the parent's flush returned true>
//
//   https_fork_host TRUST_STORE ADDRESS FORKS
//
// Exit status: 0 done; 77 the namespace cannot be set up (the test skips).
#include "PrivateMounts.h"
#include "Tamsu_NetLog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    if (const char* refused = EnterPrivateMounts()) {
        return Skip(refused);
    }
    if (!BindOver(argv[1], "/etc/ssl/certs")) {
        return Skip("bind mount over /etc/ssl/certs");
    }
    const int forks = std::atoi(argv[3]);
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[2], ZLOG_LEVEL_DEBUG);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread logger([&] {
        while (!stop) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "parent", "logger", "parent %d", written.load());
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int childrenOk = 0;
    for (int k = 0; k < forks; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pid_t child = ::fork();
        if (child == 0) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "child", "main", "child %d", k);
            std::exit(log.Flush(10000) ? 0 : 5);
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0) {
            ++childrenOk;
        }
    }
    stop = true;
    logger.join();
    const bool flushed = log.Flush(10000);
    std::printf("children_ok=%d\nparent_records=%d\nparent_flushed=%d\n", childrenOk,
                written.load(), flushed ? 1 : 0);
    return 0;
}
