// SPDX-License-Identifier: MIT
// Hosts that wrap a libc call and log from the wrapper, as tracing and
// auditing wrappers do; the program exports the wrapper, so the logger's
// own calls reach it:
//     wrapped_libc_host write ADDRESS
//         every write() is logged first: the local log's own write would
//         log again, without end, if the logger took that call;
//     wrapped_libc_host connect ADDRESS
//         every connect() is logged first, slowly: the writer thread's
//         connect then logs while a removal holds the logger's lock and
//         waits for that very thread.
// Prints "done" and returns 0 when the host came through.
#include "Tamsu_NetLog.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {
bool g_wrapWrite = false;
bool g_wrapConnect = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t size)
{
    if (g_wrapWrite) {
        Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_INFO, "trace", "write",
                                          "write of %zu bytes to %d", size, fd);
    }
    return ::syscall(SYS_write, fd, data, size);
}

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address,
                                                              socklen_t length)
{
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    if (g_wrapConnect) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_INFO, "trace", "connect", "connect on %d", fd);
    }
    return real(fd, address, length);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    const std::string mode = argv[1];
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(argv[2], ZLOG_LEVEL_DEBUG);
    if (mode == "write") {
        g_wrapWrite = true;
        for (int i = 0; i < 3; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "record %d", i);
        }
        const char ready[] = "ready\n";
        if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) {  // logged by the wrapper
            return 3;
        }
        if (!log.Flush(10000)) {
            return 3;
        }
    } else if (mode == "connect") {
        g_wrapConnect = true;
        log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "posted while connect logs");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer is connecting
        log.RemoveHTTPServerAddress(argv[2]);
    } else {
        return 2;
    }
    g_wrapWrite = false;
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
