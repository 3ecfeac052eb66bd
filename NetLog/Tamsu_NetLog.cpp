// SPDX-License-Identifier: MIT
#include "Tamsu_NetLog.h"

#include "zkNetLog.h"

#include <cstdarg>
#include <memory>

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The local log first, then the servers. Each gets its own copy of the
// argument list, since a va_list can be walked only once. A throwing local
// log ends the record there; nothing gets out to the host.
template <typename WriteLocal>
void WriteEverywhere(zkNetLog* registry, log_level slevel, const char* modulename,
                     const char* funinfo, const char* format, va_list args, WriteLocal writeLocal)
{
    va_list forLocal;
    va_list forServers;
    va_copy(forLocal, args);
    va_copy(forServers, args);
    try {
        writeLocal(forLocal);
        if (registry != nullptr) {
            registry->WriteLog(slevel, OrEmpty(modulename), OrEmpty(funinfo), OrEmpty(format),
                               forServers);
        }
    } catch (...) {
        // Logging must never fail the host.
    }
    va_end(forServers);
    va_end(forLocal);
}

}  // namespace

Tamsu_NetLog::Tamsu_NetLog() : m_Log(new zkNetLog) {}

Tamsu_NetLog::~Tamsu_NetLog()
{
    delete m_Log;
    m_Log = nullptr;
}

Tamsu_NetLog& Tamsu_NetLog::Instance()
{
    static const std::shared_ptr<Tamsu_NetLog> s_log(new Tamsu_NetLog);
    return *s_log;
}

void Tamsu_NetLog::AddHTTPServerAddress(const std::string& strAddress, log_level nReportLevel)
{
    if (m_Log != nullptr) {
        m_Log->AddHTTPServerAddress(strAddress, nReportLevel);
    }
}

void Tamsu_NetLog::RemoveHTTPServerAddress(const std::string& strAddress)
{
    if (m_Log != nullptr) {
        m_Log->RemoveHTTPServerAddress(strAddress);
    }
}

int Tamsu_NetLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                           const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteEverywhere(m_Log, slevel, modulename, funinfo, format, args, [&](va_list forLocal) {
        Static_WriteLog_witharg(slevel, OrEmpty(modulename), OrEmpty(funinfo), OrEmpty(format),
                                forLocal);
    });
    va_end(args);
    return 0;
}

int Tamsu_NetLog::WriteLogWithFileName(const char* pFileName, log_level slevel,
                                       const char* modulename, const char* funinfo,
                                       const char* format, ...)
{
    va_list args;
    va_start(args, format);
    WriteEverywhere(m_Log, slevel, modulename, funinfo, format, args, [&](va_list forLocal) {
        Static_WriteLogWithFileName_witharg(OrEmpty(pFileName), slevel, OrEmpty(modulename),
                                            OrEmpty(funinfo), OrEmpty(format), forLocal);
    });
    va_end(args);
    return 0;
}
