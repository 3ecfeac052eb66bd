// SPDX-License-Identifier: MIT
#include "ForkRegistry.h"

#include "Mutex.h"

#include <pthread.h>

#include <cstddef>
#include <type_traits>

namespace tamsu_process {
namespace {

constexpr std::size_t kStages = static_cast<std::size_t>(ForkStage::kCount);

// Constant-initialised and never destroyed: a library's participant may
// leave after this library's statics would have gone.
struct Stages {
    Mutex mutex;
    ForkSteps steps[kStages] TAMSU_GUARDED_BY(mutex);
};
Stages g_stages;
static_assert(std::is_trivially_destructible<Stages>::value, "nothing of it runs at exit");

// The stages' lock is held across the fork, so that a library joining or
// leaving meanwhile waits; the steps run with it held. Taken before the
// fork, let go after it: a pairing across handlers, which the analysis,
// one function at a time, cannot follow.
void PrepareAll() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    g_stages.mutex.lock();
    for (const ForkSteps& steps : g_stages.steps) {
        if (steps.prepare != nullptr) {
            steps.prepare();
        }
    }
}

void ResumeParent() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    for (std::size_t stage = kStages; stage-- > 0;) {
        if (g_stages.steps[stage].parent != nullptr) {
            g_stages.steps[stage].parent();
        }
    }
    g_stages.mutex.unlock();
}

void StartChild() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    for (std::size_t stage = kStages; stage-- > 0;) {
        if (g_stages.steps[stage].child != nullptr) {
            g_stages.steps[stage].child();
        }
    }
    g_stages.mutex.unlock();
}

// Registered when the first stage joins, or when this library is loaded,
// whichever comes first; both happen as the libraries are loaded, before
// any of their code runs: a handler registered by a first call could be
// caught half-way by another thread's fork. A function's static, so that
// no library's load order can read it before it is set.
bool Registered()
{
    static const bool s_registered = pthread_atfork(PrepareAll, ResumeParent, StartChild) == 0;
    return s_registered;
}

const bool s_registeredAtLoad = Registered();

}  // namespace

ForkParticipant::ForkParticipant(ForkStage stage, const ForkSteps& steps) noexcept
    : m_stage(stage), m_bJoined(Registered())
{
    if (m_bJoined) {
        MutexLock lock(g_stages.mutex);
        g_stages.steps[static_cast<std::size_t>(stage)] = steps;
    }
}

ForkParticipant::~ForkParticipant()
{
    if (m_bJoined) {
        MutexLock lock(g_stages.mutex);
        g_stages.steps[static_cast<std::size_t>(m_stage)] = ForkSteps();
    }
}

}  // namespace tamsu_process
