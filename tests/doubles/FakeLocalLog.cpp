// SPDX-License-Identifier: MIT
#include "FakeLocalLog.h"

#include "Tamsu_UtilInstant.h"

#include <cstdio>
#include <stdexcept>

// Takes the place of the local log's write functions: each one fills a call record from its
// arguments and hands it to Write, which formats the text, stores the record in one shared list
// and then returns 0 or throws. Nothing goes to a file or to standard error. Tests read the list
// through Calls, and a mutex guards it together with the throw setting, so several threads may log
// at once.
FakeLocalLog& FakeLocalLog::Get()
{
    static FakeLocalLog instance;
    return instance;
}

void FakeLocalLog::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_throw = false;
}

void FakeLocalLog::SetThrow(bool doThrow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_throw = doThrow;
}

std::vector<FakeLocalLogCall> FakeLocalLog::Calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void FakeLocalLog::Record(FakeLocalLogCall call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

bool FakeLocalLog::ShouldThrow()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_throw;
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Text beyond 16383 characters is cut off, as vsnprintf keeps the last byte of the buffer for the
// terminator.
std::string Format(const char* format, va_list args)
{
    char text[16384] = {};
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}
#pragma GCC diagnostic pop

int Write(FakeLocalLogCall call, const char* format, va_list args)
{
    // The format is kept beside its result, so a test can check either: "%s" with "a" records
    // format "%s" and text "a".
    call.format = format;
    call.text = Format(format, args);
    // Recorded before the throw, so a call that fails still shows up in Calls. Record and
    // ShouldThrow each take the mutex themselves; holding it across both would deadlock.
    FakeLocalLog::Get().Record(std::move(call));
    if (FakeLocalLog::Get().ShouldThrow()) {
        throw std::runtime_error("fake local log failure");
    }
    return 0;
}

}  // namespace

// No minimum level is applied here, unlike in the real log: a record of any level is stored.
int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    FakeLocalLogCall call;
    call.level = slevel;
    call.module = modulename;
    call.funinfo = funinfo;
    return Write(std::move(call), format, args);
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    FakeLocalLogCall call;
    call.withFileName = true;
    call.fileName = pFileName;
    call.level = slevel;
    call.module = modulename;
    call.funinfo = funinfo;
    return Write(std::move(call), format, args);
}

// The logger's own entries: recorded as the host's, with the instant.
int Static_WriteLogAtInstant_witharg(int64_t nInstantNs, log_level slevel, const char* modulename,
                                     const char* funinfo, const char* format, va_list args)
{
    FakeLocalLogCall call;
    call.level = slevel;
    call.module = modulename;
    call.funinfo = funinfo;
    // Stored as the nanosecond count received, without the conversion to a clock time that the
    // real log makes, so a test can compare it exactly.
    call.instantNs = nInstantNs;
    return Write(std::move(call), format, args);
}

int Static_WriteLogWithFileNameAtInstant_witharg(int64_t nInstantNs, const char* pFileName,
                                                 log_level slevel, const char* modulename,
                                                 const char* funinfo, const char* format,
                                                 va_list args)
{
    FakeLocalLogCall call;
    call.withFileName = true;
    call.fileName = pFileName;
    call.level = slevel;
    call.module = modulename;
    call.funinfo = funinfo;
    call.instantNs = nInstantNs;
    return Write(std::move(call), format, args);
}
