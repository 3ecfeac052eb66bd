// SPDX-License-Identifier: MIT
#include "OpenSslLife.h"

#include "ForkRegistry.h"
#include "Mutex.h"
#include "NoDestructor.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>
#include <type_traits>

namespace tamsu_http {
namespace {

// The shared side's scopes last microseconds, and an exclusive holder waits
// only for those open: a short sleep between looks costs nothing, and
// unlike a condition variable it leaves nothing a forked child could find
// half-used.
constexpr std::chrono::microseconds kRetry{100};

// Constant-initialised and never destroyed: a writer still running while
// the process exits finds it as it was.
struct CallLock {
    Mutex mutex;
    unsigned dwOpen TAMSU_GUARDED_BY(mutex) = 0;  // scopes open, on every thread
    unsigned dwExclusiveWaiting TAMSU_GUARDED_BY(mutex) = 0;
    bool bCleanedUp TAMSU_GUARDED_BY(mutex) = false;
};
CallLock g_calls;
static_assert(std::is_trivially_destructible<CallLock>::value, "nothing of it runs at exit");

// Whether the calling thread has a scope open: its own scope must not hold
// off an exclusive holder on the same thread (a host's wrapper of send()
// that forks or exits from inside our socket's write).
thread_local bool t_bInScope = false;

// Returns with the lock's mutex held and no scope open on another thread;
// new scopes wait meanwhile. Taken in one step and let go in another (the
// fork handler's), which the analysis cannot follow inside.
void TakeExclusive() TAMSU_ACQUIRE(g_calls.mutex) TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    g_calls.mutex.lock();
    ++g_calls.dwExclusiveWaiting;
    const unsigned mine = t_bInScope ? 1 : 0;
    while (g_calls.dwOpen > mine) {
        g_calls.mutex.unlock();
        std::this_thread::sleep_for(kRetry);
        g_calls.mutex.lock();
    }
}

void GiveExclusive() TAMSU_RELEASE(g_calls.mutex) TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    --g_calls.dwExclusiveWaiting;
    g_calls.mutex.unlock();
}

// In the child only the forking thread exists: no other scope is open and
// no other holder waits. Allocates nothing and waits for nothing.
void ResetInChild() TAMSU_RELEASE(g_calls.mutex) TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    g_calls.dwOpen = t_bInScope ? 1 : 0;
    g_calls.dwExclusiveWaiting = 0;
    g_calls.mutex.unlock();
}

const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kOpenSsl,
                                                 tamsu_process::ForkSteps{
                                                     TakeExclusive, GiveExclusive, ResetInChild});

// Run by OpenSSL first thing in its clean-up, whoever started it (its own
// exit handler, registered by a host that initialised it before us, or the
// host's call): waits until no call of ours is in progress, and from then
// on no scope makes one.
void OnOpenSslCleanup()
{
    TakeExclusive();
    g_calls.bCleanedUp = true;
    GiveExclusive();
}

// OpenSSL keeps the address of OnOpenSslCleanup until its clean-up runs:
// this library must stay mapped until then, also after a host's dlclose.
void KeepThisLibraryLoaded()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OnOpenSslCleanup), &info) != 0 &&
        info.dli_fname != nullptr) {
        // The handle is dropped on purpose: RTLD_NODELETE outlives it.
        (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

struct Preparation {
    bool bReady = false;
    std::string strWhy;
};

Preparation Prepare()
{
    Preparation result;
    OpenSslCall call;
    if (!call.Usable()) {
        result.strWhy = "OpenSSL has been cleaned up: the process is ending";
        return result;
    }
    // The configuration is read as every OpenSSL program reads it (the
    // system's crypto policy); no exit handler of OpenSSL's own, which
    // would free its state under a writer still in a handshake.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        ERR_clear_error();
        result.strWhy = "OpenSSL could not be initialised";
        return result;
    }
    KeepThisLibraryLoaded();
    if (OPENSSL_atexit(OnOpenSslCleanup) != 1) {
        ERR_clear_error();
        result.strWhy = "OpenSSL could not be initialised: no memory";
        return result;
    }
    result.bReady = true;
    return result;
}

}  // namespace

bool PrepareOpenSsl(std::string& why)
{
    // Never destroyed: a writer may ask while the process exits.
    static tamsu_process::NoDestructor<Preparation> s_prepared(Prepare());
    if (!s_prepared->bReady) {
        why = s_prepared->strWhy;
    }
    return s_prepared->bReady;
}

OpenSslCall::OpenSslCall() : m_bOutermost(!t_bInScope), m_bUsable(false)
{
    for (;;) {
        {
            MutexLock lock(g_calls.mutex);
            if (!m_bOutermost || g_calls.dwExclusiveWaiting == 0) {
                if (m_bOutermost) {
                    ++g_calls.dwOpen;
                }
                m_bUsable = !g_calls.bCleanedUp;
                break;
            }
        }
        std::this_thread::sleep_for(kRetry);
    }
    t_bInScope = true;
}

OpenSslCall::~OpenSslCall()
{
    if (!m_bOutermost) {
        return;
    }
    t_bInScope = false;
    MutexLock lock(g_calls.mutex);
    --g_calls.dwOpen;
}

bool OpenSslCall::Usable() const { return m_bUsable; }

}  // namespace tamsu_http
