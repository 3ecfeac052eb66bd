// SPDX-License-Identifier: MIT
// zkSubNet: the delivery path to one log server.
//
// The registry calls every public operation, always under its own lock, so
// at most one host thread is inside a reporter at a time. WriteLog filters by
// level, stamps the record with the local time and queues it; it never waits
// for the network. The reporter's own writer thread takes everything queued
// in one go, posts it as one JSON array to the address followed by
// "/api/unloadlog", pauses 100 ms and takes again. Best effort: one attempt
// per batch, the result is not looked at, a failed batch is lost, and beyond
// 301 queued records the oldest is dropped.
#pragma once

#include "SyncDeque.h"
#include "Tamsu_Http.h"
#include "Tamsu_Util.h"
#include "TimeStampText.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct tag_SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} SYSTEMTIME;

// Broken-down local time of one instant, milliseconds truncated.
static inline void LocalTimeOfInstant(std::chrono::system_clock::time_point instant,
                                      SYSTEMTIME& stNow)
{
    const auto sinceEpoch = instant.time_since_epoch();
    const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto wholeMillis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch);
    const auto dis_millseconds =
        static_cast<uint64_t>(wholeMillis.count() - 1000 * wholeSeconds.count());
    const auto seconds = static_cast<std::time_t>(wholeSeconds.count());
    std::tm local{};
    localtime_r(&seconds, &local);
    stNow.wYear = static_cast<uint16_t>(local.tm_year + 1900);
    stNow.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    stNow.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    stNow.wDay = static_cast<uint16_t>(local.tm_mday);
    stNow.wHour = static_cast<uint16_t>(local.tm_hour);
    stNow.wMinute = static_cast<uint16_t>(local.tm_min);
    stNow.wSecond = static_cast<uint16_t>(local.tm_sec);
    stNow.wMilliseconds = static_cast<uint16_t>(dis_millseconds);
}

// Local time of one reading of the wall clock.
static inline void GetLocalTime(SYSTEMTIME& stNow)
{
    LocalTimeOfInstant(std::chrono::system_clock::now(), stNow);
}

// Size of the stamp buffer: the longest text 16-bit fields can give is 41
// characters.
constexpr std::size_t kTimeStampBufSize = 50;

// Writes the stamp text, e.g. "[20243 5  09:07:02:045]": month and day are
// left-justified in two columns. Servers parse this exact form.
void FormatTimeStamp(const SYSTEMTIME& stNow, char (&chBuff)[kTimeStampBufSize]);

typedef struct tag_NetLogItem {
    int loglevel = 0;
    std::string strBeginTime;
    std::string strModuleName;
    std::string strFuncinfo;
    std::string strLog;
} ST_NETLOGITEM;

class zkSubNet {
public:
    // Starts the writer thread as its very last step. Throws when the HTTP
    // client or the thread cannot be created; then nothing is left running.
    explicit zkSubNet(const std::string& strAddress);

    // Discards what is queued, then joins the writer thread, which first
    // finishes a post in progress and the pause after it. On the writer
    // thread itself (the host exits from code that runs there), the thread
    // is detached instead: a thread cannot join itself.
    ~zkSubNet();

    // Discards what is queued and queues nothing more; the writer ends once
    // a post in progress and the pause after it are over. Does not wait for
    // that: the destructor does.
    void Stop();

    zkSubNet(const zkSubNet&) = delete;
    zkSubNet& operator=(const zkSubNet&) = delete;

    void SetReportLevel(log_level Level);

    // Fork support, called by the registry with its lock held. Before
    // fork(): takes the queue's lock. In the parent: releases it. In the
    // child: the parent's writer thread does not exist there, so its thread
    // object is forgotten (never joined), the HTTP client gives up what it
    // shares with the parent, and the queue drops the parent's records; no
    // thread is started in the fork handler. EnsureWriteThread then starts
    // a writer when the reporter has none; false when it could not.
    void LockForFork();
    void UnlockInForkParent();
    void ResetInForkChild();
    bool EnsureWriteThread();

    // Returns 0 when the level filter drops the record, 1 otherwise (also
    // when queueing failed). Copies every text before it returns.
    int WriteLog(log_level slevel, const char* modulename, const char* funinfo, const char* szLog);

private:
    friend struct zkSubNetAccess;  // lets tests and the fuzzer reach the body builder

    void StartWriteThread();
    void WriteThread();
    void UploadBatch(const std::vector<tag_NetLogItem>& batch);
    static std::string FormatLogItem(const std::vector<tag_NetLogItem>& varlist);

    std::shared_ptr<std::thread> m_writeThread;
    log_level m_ReportLevel;
    TimeStampCache m_stampCache;  // used by WriteLog only, which the registry serialises
    std::string m_strServerAddress;
    Tamsu_HttpClient m_httpClient;
    concurrent_dueue<tag_NetLogItem> m_vrWriteList;
};
