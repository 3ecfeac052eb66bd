// SPDX-License-Identifier: MIT
#include "LiveRegistries.h"

#include "zkNetLog.h"
#include "zkSubNet.h"

#include "ForkRegistry.h"
#include "Mutex.h"

#include <algorithm>
#include <new>
#include <type_traits>
#include <vector>

namespace {

struct Live {
    Mutex mutex;
    std::vector<zkNetLog*> registries TAMSU_GUARDED_BY(mutex);
};

// What a forked child keeps of the reporters it inherited. Nothing in it is
// ever destroyed, and nothing is allocated until a child keeps a reporter.
struct Inherited {
    Mutex mutex;
    std::vector<std::shared_ptr<zkSubNet>>* reporters TAMSU_PT_GUARDED_BY(mutex) = nullptr;
    std::size_t reserved TAMSU_GUARDED_BY(mutex) =
        0;  // room promised to callers that will keep one
};

static_assert(std::is_trivially_destructible<Inherited>::value, "nothing of it runs at exit");

Inherited& TheInherited()
{
    static Inherited inherited;  // trivially destructible: nothing runs at exit
    return inherited;
}

// Constructed by the first registry, before that registry is complete, so
// it is destroyed after every registry that is a static object.
Live& TheLive()
{
    static Live live;
    return live;
}

// Not scoped, by nature: what the prepare handler takes, the parent and
// child handlers release, which the analysis cannot follow from one
// function to another.
void PrepareFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    live.mutex.lock();
    for (zkNetLog* registry : live.registries) {
        registry->LockForFork();
    }
    TheInherited().mutex.lock();
}

void ResumeInParent() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    TheInherited().mutex.unlock();
    Live& live = TheLive();
    for (zkNetLog* registry : live.registries) {
        registry->UnlockInForkParent();
    }
    live.mutex.unlock();
}

void RestartInChild() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    TheInherited().mutex.unlock();
    Live& live = TheLive();
    for (zkNetLog* registry : live.registries) {
        registry->ForgetReportersInForkChild();
    }
    live.mutex.unlock();
}

// The process's fork handler runs these first, before any other stage takes
// its locks: a registry's lock is held while a server's HTTP client is made.
const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kRegistries,
                                                 tamsu_process::ForkSteps{
                                                     PrepareFork, ResumeInParent, RestartInChild});

}  // namespace

void AddLiveRegistry(zkNetLog* registry)
{
    if (!s_forkStage.Joined()) {
        throw std::bad_alloc();  // the only failure of pthread_atfork
    }
    Live& live = TheLive();
    MutexLock lock(live.mutex);
    live.registries.push_back(registry);
}

void RemoveLiveRegistry(zkNetLog* registry)
{
    Live& live = TheLive();
    MutexLock lock(live.mutex);
    live.registries.erase(std::remove(live.registries.begin(), live.registries.end(), registry),
                          live.registries.end());
}

void ReserveInheritedReporters(std::size_t count)
{
    Inherited& inherited = TheInherited();
    MutexLock lock(inherited.mutex);
    if (inherited.reporters == nullptr) {
        inherited.reporters = new std::vector<std::shared_ptr<zkSubNet>>;
    }
    auto& reporters = *inherited.reporters;
    reporters.reserve(reporters.size() + inherited.reserved + count);
    inherited.reserved += count;
}

void KeepInheritedReporter(std::shared_ptr<zkSubNet>&& reporter) noexcept
{
    Inherited& inherited = TheInherited();
    MutexLock lock(inherited.mutex);
    inherited.reporters->push_back(std::move(reporter));  // within the room reserved
    --inherited.reserved;
}
