// SPDX-License-Identifier: MIT
// The naive floor: one accepted record's work done inline, with nothing
// around it: vsnprintf into a stack buffer, one clock reading, localtime_r,
// snprintf of the stamp, four string copies, a copy pushed into a
// mutex-guarded deque (oldest dropped beyond 301) with a notify. The write
// benchmarks and the instruction counter both measure it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

struct NaiveRecord {
    int level = 0;
    std::string time;
    std::string module;
    std::string func;
    std::string log;
};

class NaiveQueue {
public:
    void Push(const NaiveRecord& record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_records.size() > kBound) {
            m_records.pop_front();
        }
        m_records.push_back(record);
        m_changed.notify_one();
    }

private:
    static constexpr std::size_t kBound = 300;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<NaiveRecord> m_records;
};

__attribute__((format(printf, 5, 6))) inline void NaiveWrite(NaiveQueue& queue, int level,
                                                             const char* module, const char* func,
                                                             const char* format, ...)
{
    char message[4096];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(message, sizeof message - 1, format, args);
#pragma GCC diagnostic pop
    va_end(args);

    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
    const auto wholeSeconds = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&wholeSeconds, &local);
    char stamp[50];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    std::snprintf(stamp, sizeof stamp, "[%04d%-02d%-02d %02d:%02d:%02d:%03d]", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis.count()));
#pragma GCC diagnostic pop

    NaiveRecord record;
    record.level = level;
    record.time = stamp;
    record.module = module;
    record.func = func;
    record.log = message;
    queue.Push(record);
}
