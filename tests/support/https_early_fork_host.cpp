// SPDX-License-Identifier: MIT
// A host program that forks DELAY_US microseconds after its first records
// to an https server, while its writer makes its first TLS context or
// handshake. The child logs "TAG child", flushes and exits (status 0 when
// its flush delivered, else it prints child_error=<its status's error>);
// the parent waits for it (at most 30 s, then kills
// it), logs "TAG parent after", flushes, and prints
//     child=<the child's exit status, or "hangs">
//     parent_flushed=<1 when the parent's flush delivered everything>
//
//   https_early_fork_host ADDRESS CA_FILE DELAY_US TAG
#include "Tamsu_NetLog.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string WaitForChild(pid_t child)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "hangs";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 2;
    }
    const std::string tag = argv[4];
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    tag_NetLogServerTLS tls;
    tls.strCAFile = argv[2];
    if (!log.SetHTTPServerTLS(argv[1], tls)) {
        return 4;
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "%s parent before", tag.c_str());
    std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[3])));
    const pid_t child = ::fork();
    if (child == 0) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "host", "child", "%s child", tag.c_str());
        const bool flushed = log.Flush(10000);
        if (!flushed) {
            tag_NetLogServerStatus status;
            log.GetHTTPServerStatus(argv[1], status);
            std::printf("child_error=%s\n", status.strLastError.c_str());
            std::fflush(stdout);
        }
        std::exit(flushed ? 0 : 5);
    }
    if (child < 0) {
        return 6;
    }
    const std::string childEnded = WaitForChild(child);
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "%s parent after", tag.c_str());
    const bool flushed = log.Flush(10000);
    std::printf("child=%s\nparent_flushed=%d\n", childEnded.c_str(), flushed ? 1 : 0);
    return 0;
}
