// SPDX-License-Identifier: MIT
#include "LiveRegistries.h"

#include "ForkRegistry.h"
#include "Mutex.h"
#include "zkNetLog.h"

#include <new>
#include <type_traits>

namespace {

struct Live {
    Mutex mutex;
    LiveRegistryLink* first TAMSU_GUARDED_BY(mutex) = nullptr;
};

// Constant-initialised and never destroyed: it exists before any code of
// the library runs, and still while the fork handler may walk it.
Live g_live;
static_assert(std::is_trivially_destructible<Live>::value, "nothing of it runs at exit");

Live& TheLive() { return g_live; }

// Not scoped, by nature: what the prepare step takes, the parent's and the
// child's steps release, which the analysis cannot follow from one function
// to another.
void PrepareFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    live.mutex.lock();
    for (LiveRegistryLink* link = live.first; link != nullptr; link = link->next) {
        link->registry->LockForFork();
    }
}

void ResumeInParent() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    for (LiveRegistryLink* link = live.first; link != nullptr; link = link->next) {
        link->registry->UnlockInForkParent();
    }
    live.mutex.unlock();
}

void StartInChild() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    Live& live = TheLive();
    for (LiveRegistryLink* link = live.first; link != nullptr; link = link->next) {
        link->registry->HandOverInForkChild();
    }
    live.mutex.unlock();
}

const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kRegistries,
                                                 tamsu_process::ForkSteps{
                                                     PrepareFork, ResumeInParent, StartInChild});

}  // namespace

void AddLiveRegistry(LiveRegistryLink& link, zkNetLog* registry)
{
    if (!s_forkStage.Joined()) {
        throw std::bad_alloc();  // the only failure of pthread_atfork
    }
    Live& live = TheLive();
    MutexLock lock(live.mutex);
    link.registry = registry;
    link.next = live.first;
    live.first = &link;
}

void RemoveLiveRegistry(LiveRegistryLink& link)
{
    Live& live = TheLive();
    MutexLock lock(live.mutex);
    for (LiveRegistryLink** at = &live.first; *at != nullptr; at = &(*at)->next) {
        if (*at == &link) {
            *at = link.next;
            link.next = nullptr;
            return;
        }
    }
}
