// The local log: one line per record, written in one call so that lines of
// concurrent threads never interleave.
#include "Tamsu_Util.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string LevelText(log_level level)
{
    switch (level) {
        case ZLOG_LEVEL_DEBUG:
            return "DEBUG";
        case ZLOG_LEVEL_INFO:
            return "INFO";
        case ZLOG_LEVEL_NOTICE:
            return "NOTICE";
        case ZLOG_LEVEL_WARN:
            return "WARN";
        case ZLOG_LEVEL_ERROR:
            return "ERROR";
        case ZLOG_LEVEL_FATAL:
            return "FATAL";
    }
    return "LEVEL" + std::to_string(static_cast<int>(level));
}

// localtime_r takes a lock of the C library's that a fork() leaves held in
// the child when another thread was inside it, and the child's every later
// local-time conversion then waits forever. The conversions of this library
// are made under a lock of its own that fork handlers take first, so that
// none is in progress when a host forks.
struct LocalTimeLock {
    std::mutex mutex;
    LocalTimeLock()
    {
        pthread_atfork([] { Get().mutex.lock(); }, [] { Get().mutex.unlock(); },
                       [] { Get().mutex.unlock(); });
    }
    static LocalTimeLock& Get()
    {
        static LocalTimeLock lock;
        return lock;
    }
};

std::tm LocalTimeOf(std::time_t seconds)
{
    std::tm local{};
    std::lock_guard<std::mutex> lock(LocalTimeLock::Get().mutex);
    localtime_r(&seconds, &local);
    return local;
}

std::string LocalTimeText()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm local = LocalTimeOf(seconds);
    char text[64] = {};
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// The host's format, by design: this is a printf-style API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatMessage(const char* format, va_list args)
{
    char small[512];
    va_list probe;
    va_copy(probe, args);
    const int length = std::vsnprintf(small, sizeof small, format, probe);
    va_end(probe);
    if (length < 0) {
        return std::string();
    }
    if (static_cast<size_t>(length) < sizeof small) {
        return std::string(small, static_cast<size_t>(length));
    }
    std::string whole(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&whole[0], whole.size(), format, args);
    whole.resize(static_cast<size_t>(length));
    return whole;
}

#pragma GCC diagnostic pop

std::string BuildLine(log_level level, const char* modulename, const char* funinfo,
                      const char* format, va_list args)
{
    std::string line = "[" + LocalTimeText() + "] " + LevelText(level) + " " + OrEmpty(modulename) +
                       " " + OrEmpty(funinfo) + ": ";
    line += FormatMessage(OrEmpty(format), args);
    line += '\n';
    return line;
}

bool WriteAll(int fd, const std::string& line)
{
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

int WriteToStandardError(const std::string& line)
{
    // stdio locks the stream for the whole call: one line, never interleaved.
    return std::fwrite(line.data(), 1, line.size(), stderr) == line.size() ? 0 : -1;
}

}  // namespace

int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    return WriteToStandardError(BuildLine(slevel, modulename, funinfo, format, args));
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    const std::string line = BuildLine(slevel, modulename, funinfo, format, args);
    const int fd = ::open(OrEmpty(pFileName), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return WriteToStandardError(line);
    }
    // O_APPEND places each write at the end atomically, so whole lines of
    // different threads and processes never overlap.
    const bool written = WriteAll(fd, line);
    ::close(fd);
    return written ? 0 : -1;
}
