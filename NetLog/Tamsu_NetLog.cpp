// SPDX-License-Identifier: MIT
#include "Tamsu_NetLog.h"

#include "FormattedMessage.h"
#include "HostText.h"
#include "NoDestructor.h"
#include "Tamsu_UtilInstant.h"
#include "ThreadMark.h"
#include "zkNetLog.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <new>

namespace {

using tamsu_text::OrEmpty;

// The local log's entry points take a format; the message formatted here
// reaches them as the one argument of "%s", stamped with the instant the
// servers' record gets.
int WriteLocalText(int64_t nInstantNs, log_level slevel, const char* modulename,
                   const char* funinfo, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int WriteLocalText(int64_t nInstantNs, log_level slevel, const char* modulename,
                   const char* funinfo, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result =
        Static_WriteLogAtInstant_witharg(nInstantNs, slevel, modulename, funinfo, format, args);
    va_end(args);
    return result;
}

int WriteLocalFileText(int64_t nInstantNs, const char* pFileName, log_level slevel,
                       const char* modulename, const char* funinfo, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
int WriteLocalFileText(int64_t nInstantNs, const char* pFileName, log_level slevel,
                       const char* modulename, const char* funinfo, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = Static_WriteLogWithFileNameAtInstant_witharg(
        nInstantNs, pFileName, slevel, modulename, funinfo, format, args);
    va_end(args);
    return result;
}

int64_t NanosecondsOf(std::chrono::system_clock::time_point instant)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

// At process exit, or when the library is unloaded, the instance's servers
// are removed: what they queued is discarded and their writers joined.
// Later calls reach the local log only.
class ProcessExit {
public:
    explicit ProcessExit(zkNetLog& registry) : m_registry(registry) {}
    ~ProcessExit() { m_registry.Close(); }
    ProcessExit(const ProcessExit&) = delete;
    ProcessExit& operator=(const ProcessExit&) = delete;

private:
    zkNetLog& m_registry;
};

// Whether this call may wait for the registry's lock: not from inside the
// logger, and not on a writer thread, which a removal may be joining while
// it holds that lock.
bool MayWaitForRegistry(const tamsu_process::ThreadMark& inside)
{
    return !inside.Reentered() && !tamsu_process::ThreadMark::OnWriterThread();
}

// A call that waits for the registry's lock: false at once where it may
// not wait, and false when no memory is left for it (a copy of a text, a
// forked child's servers).
template <typename Call>
bool AnsweredFromOutside(Call call) noexcept
{
    const tamsu_process::ThreadMark inside;
    if (!MayWaitForRegistry(inside)) {
        return false;
    }
    try {
        return call();
    } catch (...) {
        return false;
    }
}

}  // namespace

Tamsu_NetLog::Tamsu_NetLog() : m_Log(new zkNetLog) {}

Tamsu_NetLog::Tamsu_NetLog(zkNetLog* registry) : m_Log(registry) {}

Tamsu_NetLog::~Tamsu_NetLog()
{
    delete m_Log;
    m_Log = nullptr;
}

Tamsu_NetLog& Tamsu_NetLog::Instance()
{
    // Never freed: a host may log from anywhere during exit, also from a
    // destructor that runs after the instance's teardown, and must find them.
    static tamsu_process::NoDestructor<zkNetLog> s_registry;
    static tamsu_process::NoDestructor<Tamsu_NetLog> s_log(
        tamsu_process::ConstructWith(),
        [](void* storage) { new (storage) Tamsu_NetLog(s_registry.get()); });
    static const ProcessExit s_exit(*s_registry);
    return *s_log;
}

// Throws, as the header says, where the others answer false.
void Tamsu_NetLog::AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel)
{
    const tamsu_process::ThreadMark inside;
    if (MayWaitForRegistry(inside)) {
        m_Log->AddHTTPServerAddress(strAddress, nReportLevel);
    }
}

void Tamsu_NetLog::RemoveHTTPServerAddress(const std::string& strAddress)
{
    // False also when a forked child has no memory for its own servers yet:
    // nothing is removed then.
    AnsweredFromOutside([&] {
        m_Log->RemoveHTTPServerAddress(strAddress);
        return true;
    });
}

bool Tamsu_NetLog::SetHTTPServerTLS(const std::string& strAddress, const tag_NetLogServerTLS& tls)
{
    return AnsweredFromOutside([&] { return m_Log->SetHTTPServerTLS(strAddress, tls); });
}

bool Tamsu_NetLog::SetHTTPServerHeaders(
    const std::string& strAddress, const std::vector<std::pair<std::string, std::string>>& headers)
{
    return AnsweredFromOutside([&] { return m_Log->SetHTTPServerHeaders(strAddress, headers); });
}

bool Tamsu_NetLog::GetHTTPServerStatus(const std::string& strAddress,
                                       tag_NetLogServerStatus& status) const
{
    return AnsweredFromOutside([&] { return m_Log->GetHTTPServerStatus(strAddress, status); });
}

bool Tamsu_NetLog::Flush(int nTimeoutMs)
{
    return AnsweredFromOutside([&] { return m_Log->Flush(nTimeoutMs); });
}

int Tamsu_NetLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                           const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLogV(slevel, modulename, funinfo, format, args);
    va_end(args);
    return 0;
}

int Tamsu_NetLog::WriteLogWithFileName(const char* pFileName, log_level slevel,
                                       const char* modulename, const char* funinfo,
                                       const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteLogWithFileNameV(pFileName, slevel, modulename, funinfo, format, args);
    va_end(args);
    return 0;
}

int Tamsu_NetLog::WriteLogV(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    return WriteLogWithFileNameV(nullptr, slevel, modulename, funinfo, format, args);
}

int Tamsu_NetLog::WriteLogWithFileNameV(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    const tamsu_process::ThreadMark inside;
    if (inside.Reentered()) {
        return 0;
    }
    const char* const module = OrEmpty(modulename);
    const char* const function = OrEmpty(funinfo);
    try {
        // A writer thread must never wait for the registry, whose removal
        // may be joining that very thread.
        const bool forServers =
            !tamsu_process::ThreadMark::OnWriterThread() && m_Log->AnyServerTakes(slevel);
        if (!forServers) {
            // For the local log alone, which formats it itself (or, below
            // its own level, not at all).
            if (pFileName == nullptr) {
                Static_WriteLog_witharg(slevel, module, function, OrEmpty(format), args);
            } else {
                Static_WriteLogWithFileName_witharg(pFileName, slevel, module, function,
                                                    OrEmpty(format), args);
            }
            return 0;
        }
        const FormattedMessage message(OrEmpty(format), args);
        // One clock reading for the local line and the servers' record.
        const auto instant = std::chrono::system_clock::now();
        const int64_t instantNs = NanosecondsOf(instant);
        // The local log first: a throwing one ends the record there.
        if (pFileName == nullptr) {
            WriteLocalText(instantNs, slevel, module, function, "%s", message.Whole());
        } else {
            WriteLocalFileText(instantNs, pFileName, slevel, module, function, "%s",
                               message.Whole());
        }
        m_Log->WriteLog(instant, slevel, module, function, message.ForServers(),
                        message.ServerLength());
    } catch (...) {
        // Logging must never fail the host.
    }
    return 0;
}
