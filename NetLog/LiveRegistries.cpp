// SPDX-License-Identifier: MIT
#include "LiveRegistries.h"

#include "ForkRegistry.h"
#include "Mutex.h"
#include "zkNetLog.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

struct Live {
    Mutex mutex;
    std::vector<zkNetLog*> registries TAMSU_GUARDED_BY(mutex);
};

// Made by the first registry, before that registry is complete, so that it
// is destroyed after every registry that is a static object of the host's;
// destroyed at unload, so that nothing of it stays allocated.
Live& TheLive()
{
    static Live live;
    return live;
}

// Not scoped, by nature: what the prepare step takes, the parent's and the
// child's steps release, which the analysis cannot follow from one function
// to another.
void PrepareFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    live.mutex.lock();
    for (zkNetLog* registry : live.registries) {
        registry->LockForFork();
    }
}

void ResumeInParent() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    for (zkNetLog* registry : live.registries) {
        registry->UnlockInForkParent();
    }
    live.mutex.unlock();
}

void StartInChild() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    for (zkNetLog* registry : live.registries) {
        registry->HandOverInForkChild();
    }
    live.mutex.unlock();
}

const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kRegistries,
                                                 tamsu_process::ForkSteps{
                                                     PrepareFork, ResumeInParent, StartInChild});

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
