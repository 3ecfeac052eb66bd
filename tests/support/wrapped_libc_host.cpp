// SPDX-License-Identifier: MIT
// Hosts that wrap a libc call and log from the wrapper, as tracing and
// auditing wrappers do; the program exports the wrapper, so the logger's
// own calls reach it:
//     wrapped_libc_host write ADDRESS
//         every write() is logged first: the local log's own write would
//         log again, without end, if the logger took that call;
//     wrapped_libc_host write-calls-every-one ADDRESS
//         the local log's write to standard error calls every call of the
//         logger, each of which must return at once;
//     wrapped_libc_host connect ADDRESS
//         every connect() is logged first, slowly: the writer thread's
//         connect then logs while a removal holds the logger's lock and
//         waits for that very thread;
//     wrapped_libc_host connect-calls-every-one ADDRESS
//     wrapped_libc_host connect-calls-every-one-at-exit ADDRESS
//         the writer thread's connect() calls every call of the logger
//         while a removal, or the exit's teardown, holds the logger's lock
//         and waits for that very thread.
// Prints what each call returned and "done", and returns 0, when the host
// came through.
#include "Tamsu_NetLog.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

enum class Wrap { kNothing, kLog, kCallEveryOne };

std::atomic<Wrap> g_write{Wrap::kNothing};
std::atomic<Wrap> g_connect{Wrap::kNothing};
std::string g_address;

void Say(const char* what)
{
    // Straight to the descriptor: the wrapper of write() must not see it.
    ::syscall(SYS_write, STDOUT_FILENO, what, std::char_traits<char>::length(what));
}

// Every call of the logger, from inside it; none may wait.
void CallEveryOne(const char* where)
{
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    std::string said = std::string(where) + ":";
    tag_NetLogServerStatus status;
    said += log.GetHTTPServerStatus(g_address, status) ? " status true" : " status false";
    said += log.Flush(5000) ? " flush true" : " flush false";
    said += log.SetHTTPServerTLS(g_address, tag_NetLogServerTLS()) ? " tls true" : " tls false";
    said += log.SetHTTPServerHeaders(g_address, {{"X-Api-Key", "k"}}) ? " headers true"
                                                                      : " headers false";
    log.AddHTTPServerAddress(g_address + "/added-from-inside", ZLOG_LEVEL_DEBUG);
    log.RemoveHTTPServerAddress(g_address);
    log.WriteLog(ZLOG_LEVEL_ERROR, "trace", where, "logged from inside");
    said += " returned\n";
    Say(said.c_str());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t size)
{
    const Wrap wrap = g_write.load();
    if (wrap == Wrap::kLog) {
        Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_INFO, "trace", "write",
                                          "write of %zu bytes to %d", size, fd);
    } else if (wrap == Wrap::kCallEveryOne && fd == STDERR_FILENO) {
        CallEveryOne("write");
    }
    return ::syscall(SYS_write, fd, data, size);
}

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address,
                                                              socklen_t length)
{
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    const Wrap wrap = g_connect.load();
    if (wrap != Wrap::kNothing) {
        // Long enough for the removal or the exit to hold the lock by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (wrap == Wrap::kLog) {
        Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_INFO, "trace", "connect", "connect on %d", fd);
    } else if (wrap == Wrap::kCallEveryOne) {
        CallEveryOne("connect");
    }
    return real(fd, address, length);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    const std::string mode = argv[1];
    g_address = argv[2];
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(g_address, ZLOG_LEVEL_DEBUG);
    if (mode == "write" || mode == "write-calls-every-one") {
        g_write = mode == "write" ? Wrap::kLog : Wrap::kCallEveryOne;
        for (int i = 0; i < 3; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "record %d", i);
        }
        const char ready[] = "ready\n";
        if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) {  // logged by the wrapper
            return 3;
        }
        g_write = Wrap::kNothing;
        if (!log.Flush(10000)) {
            return 3;
        }
    } else if (mode == "connect" || mode == "connect-calls-every-one" ||
               mode == "connect-calls-every-one-at-exit") {
        g_connect = mode == "connect" ? Wrap::kLog : Wrap::kCallEveryOne;
        log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "posted while connect logs");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer is connecting
        if (mode != "connect-calls-every-one-at-exit") {
            log.RemoveHTTPServerAddress(g_address);
        }
    } else {
        return 2;
    }
    Say("done\n");
    return 0;
}
