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

// Registered when this library is loaded, before any library that uses it
// runs code: a handler registered by a first call could be caught half-way
// by another thread's fork. The outcome is kept in a constant-initialised
// flag, so that a participant that a static initialiser of another module
// makes (an executable's own copy of a library's parts) reads no global
// that has a dynamic initialiser: AddressSanitizer's strict initialisation
// order forbids that, even once it has run.
bool g_registered = false;
const bool s_registering = [] {
    g_registered = pthread_atfork(PrepareAll, ResumeParent, StartChild) == 0;
    return g_registered;
}();

}  // namespace

ForkParticipant::ForkParticipant(ForkStage stage, const ForkSteps& steps) noexcept
    : m_stage(stage), m_bJoined(g_registered)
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
