// SPDX-License-Identifier: MIT
#include "LocalLogChoice.h"

#include <atomic>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using WriteFn = decltype(&Static_WriteLog_witharg);
using WriteWithFileNameFn = decltype(&Static_WriteLogWithFileName_witharg);
using SetLevelFn = decltype(&Static_SetLocalLogLevel);

// What dlsym found in the library. A member stays null when the library or that symbol is missing,
// so a null test stands for both.
struct Shipped {
    WriteFn write = nullptr;
    WriteWithFileNameFn writeWithFileName = nullptr;
    SetLevelFn setLevel = nullptr;
};

// Loaded once and kept: its per-thread caches and open files live on.
const Shipped& Library()
{
    // A function-local static is initialised once even when threads race to it. A failed load is
    // kept too, so later calls do not try again.
    static const Shipped shipped = [] {
        Shipped found;
        // RTLD_NOW resolves the library's function references here, not in the middle of a timed
        // call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded later.
        void* const library = ::dlopen(TAMSU_UTIL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            // The entry points' names as the linker knows them (Itanium C++
            // ABI, x86-64): the benchmarks define the same names themselves.
            found.write = reinterpret_cast<WriteFn>(
                ::dlsym(library, "_Z23Static_WriteLog_witharg9log_levelPKcS1_S1_P13__va_list_tag"));
            found.writeWithFileName = reinterpret_cast<WriteWithFileNameFn>(::dlsym(
                library,
                "_Z35Static_WriteLogWithFileName_withargPKc9log_levelS0_S0_S0_P13__va_list_tag"));
            found.setLevel = reinterpret_cast<SetLevelFn>(
                ::dlsym(library, "_Z23Static_SetLocalLogLevel9log_level"));
        }
        return found;
    }();
    return shipped;
}

std::atomic<bool> g_useShipped{false};

}  // namespace

ShippedLocalLog::ShippedLocalLog()
{
    // Both write calls are required; setLevel may be missing, which SetLevel reports by itself.
    m_loaded = Library().write != nullptr && Library().writeWithFileName != nullptr;
    if (!m_loaded) {
        return;
    }
    // Descriptor 2 belongs to the whole process, so its target is kept in a duplicate for the
    // destructor to put back.
    m_savedStandardError = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
    // Set last, so that calls are forwarded only once standard error has been redirected.
    g_useShipped = true;
}

ShippedLocalLog::~ShippedLocalLog()
{
    if (!m_loaded) {
        return;
    }
    // The reverse order of the constructor: forwarding is switched off before standard error is
    // restored.
    g_useShipped = false;
    ::dup2(m_savedStandardError, 2);
    ::close(m_savedStandardError);
}

int ShippedLocalLog::WriteLog(log_level slevel, const char* modulename, const char* funinfo,
                              const char* format, va_list args)
{
    // Calls through the pointer without a null test, so Loaded() must have been true. It does not
    // look at g_useShipped.
    return Library().write(slevel, modulename, funinfo, format, args);
}

int ShippedLocalLog::WriteLogWithFileName(const char* pFileName, log_level slevel,
                                          const char* modulename, const char* funinfo,
                                          const char* format, va_list args)
{
    return Library().writeWithFileName(pFileName, slevel, modulename, funinfo, format, args);
}

bool ShippedLocalLog::SetLevel(log_level minimum)
{
    if (Library().setLevel == nullptr) {
        return false;
    }
    Library().setLevel(minimum);
    return true;
}

int Static_WriteLog_witharg(log_level slevel, const char* modulename, const char* funinfo,
                            const char* format, va_list args)
{
    // Relaxed order is enough because the flag publishes no other data: the function pointers are
    // guarded by the static's own initialisation in Library().
    if (!g_useShipped.load(std::memory_order_relaxed)) {
        return 0;
    }
    return ShippedLocalLog::WriteLog(slevel, modulename, funinfo, format, args);
}

int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                        const char* modulename, const char* funinfo,
                                        const char* format, va_list args)
{
    if (!g_useShipped.load(std::memory_order_relaxed)) {
        return 0;
    }
    return ShippedLocalLog::WriteLogWithFileName(pFileName, slevel, modulename, funinfo, format,
                                                 args);
}
