// SPDX-License-Identifier: MIT
// What one call takes besides time, as a host linked to the shipped
// libraries pays it (scripts/instructions runs it):
//     tamsu_netlog_per_call stack CASE
// prints the bytes of stack that the case's call took below its caller, on
// a painted stack of its own thread, in a fresh process: *_first is the
// process's first logging call, *_later the thread's second;
//     tamsu_netlog_per_call syscalls CASE CALLS
// makes CALLS calls of the case between two marks that strace shows, a
// write(2) of "begin" and of "end" to descriptor -1 on the calling thread,
// so that the system calls of that thread between them can be counted.
// The library's cases log the bench record with one server that accepts
// every post, to standard error on /dev/null or to a file in a fresh
// directory; spdlog's are its asynchronous logger with a file sink on
// /dev/null and its synchronous one with a file sink flushed per line.
#include "BenchRecord.h"

#include "Tamsu_NetLog.h"

#include "support/LoopbackServer.h"
#include "support/PaintedStack.h"

#ifdef TAMSU_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Where the file cases write: a directory of their own, removed at the end.
class ScratchFile {
public:
    ScratchFile()
    {
        char path[] = "/tmp/tamsu_per_call_XXXXXX";
        if (::mkdtemp(path) != nullptr) {
            m_directory = path;
            m_file = m_directory + "/host.log";
        }
    }
    ~ScratchFile()
    {
        if (!m_directory.empty()) {
            ::unlink(m_file.c_str());
            ::rmdir(m_directory.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* Path() const { return m_file.c_str(); }

private:
    std::string m_directory;
    std::string m_file;
};

// Standard error on /dev/null for as long as it lives, as in the benchmarks.
class QuietStandardError {
public:
    QuietStandardError() : m_saved(::dup(2))
    {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStandardError()
    {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int m_saved;
};

// The library's cases: the whole call, one server that accepts every post.
struct LibraryHost {
    LoopbackServer server;  // outlives the logger
    Tamsu_NetLog log;
    ScratchFile file;

    LibraryHost() { log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG); }

    void Write()
    {
        log.WriteLog(ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction, TAMSU_BENCH_PRINTF_FORMAT,
                     TAMSU_BENCH_ARGS);
    }
    void WriteToFile()
    {
        log.WriteLogWithFileName(file.Path(), ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction,
                                 TAMSU_BENCH_PRINTF_FORMAT, TAMSU_BENCH_ARGS);
    }
};

#ifdef TAMSU_BENCH_HAVE_SPDLOG
struct SpdlogHost {
    ScratchFile file;
    std::shared_ptr<spdlog::details::thread_pool> pool =
        std::make_shared<spdlog::details::thread_pool>(8192, 1);
    std::shared_ptr<spdlog::async_logger> async = std::make_shared<spdlog::async_logger>(
        "async", std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"), pool,
        spdlog::async_overflow_policy::overrun_oldest);
    std::shared_ptr<spdlog::logger> flushed = std::make_shared<spdlog::logger>(
        "flushed", std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.Path()));

    SpdlogHost() { flushed->flush_on(spdlog::level::trace); }

    void Write() { async->error(TAMSU_BENCH_FMT_FORMAT, TAMSU_BENCH_ARGS); }
    void WriteToFile() { flushed->error(TAMSU_BENCH_FMT_FORMAT, TAMSU_BENCH_ARGS); }
};
#endif

struct Case {
    const char* name;
    bool spdlog;
    bool toFile;
    bool first;  // the process's first call, else the thread's second
};

const Case kCases[] = {
    {"write_first", false, false, true},     {"write_later", false, false, false},
    {"file_first", false, true, true},       {"file_later", false, true, false},
    {"spdlog_first", true, false, true},     {"spdlog_later", true, false, false},
    {"spdlog_file_first", true, true, true}, {"spdlog_file_later", true, true, false},
};

const Case* FindCase(const char* name)
{
    for (const Case& candidate : kCases) {
        if (std::strcmp(candidate.name, name) == 0) {
            return &candidate;
        }
    }
    return nullptr;
}

// A mark that strace shows on the calling thread: a write to no descriptor.
void Mark(const char* text)
{
    const ssize_t written = ::write(-1, text, std::strlen(text));
    static_cast<void>(written);
}

template <typename Host>
int Run(const Case& what, const char* mode, long calls)
{
    const QuietStandardError quiet;
    Host host;
    const std::function<void()> call = [&host, &what] {
        if (what.toFile) {
            host.WriteToFile();
        } else {
            host.Write();
        }
    };
    if (std::strcmp(mode, "stack") == 0) {
        const std::function<void()> prepare = what.first ? std::function<void()>([] {}) : call;
        const std::size_t depth = PaintedStack::DepthOf(prepare, call);
        std::printf("%zu\n", depth);
        return depth > 0 ? 0 : 1;
    }
    call();  // what the first call opens and sets up is not counted
    Mark("begin");
    for (long i = 0; i < calls; ++i) {
        call();
    }
    Mark("end");
    std::printf("%s %ld\n", what.name, calls);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Case* const what = argc >= 3 ? FindCase(argv[2]) : nullptr;
    const bool stack = argc == 3 && std::strcmp(argv[1], "stack") == 0;
    const long calls =
        argc == 4 && std::strcmp(argv[1], "syscalls") == 0 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (what == nullptr || (!stack && calls <= 0)) {
        std::fprintf(stderr, "usage: %s stack CASE | syscalls CASE CALLS\n  CASE:", argv[0]);
        for (const Case& candidate : kCases) {
            std::fprintf(stderr, " %s", candidate.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (!what->spdlog) {
        return Run<LibraryHost>(*what, argv[1], calls);
    }
#ifdef TAMSU_BENCH_HAVE_SPDLOG
    return Run<SpdlogHost>(*what, argv[1], calls);
#else
    std::fprintf(stderr, "built without spdlog\n");
    return 3;
#endif
}
