// SPDX-License-Identifier: MIT
// A host program whose own code runs on a writer thread of the logger and
// ends the process there with exit(), as a host's handler of a synchronous
// signal may. The host's connect() stands in for that code: the program
// exports it, so the HTTP client's connection attempt, made on the writer
// thread, calls it. Exit status 0 means the logger's teardown, which then
// runs on the writer thread itself, ended cleanly.
#include "Tamsu_NetLog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
pid_t g_mainThread = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int, const sockaddr*, socklen_t)
{
    if (::gettid() == g_mainThread) {
        std::_Exit(3);  // not what this program is about
    }
    std::printf("exit from the writer thread\n");
    std::fflush(stdout);
    std::exit(0);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SERVER_ADDRESS\n", argv[0]);
        return 2;
    }
    g_mainThread = ::gettid();
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "the writer connects now");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 4;  // the writer never connected
}
