// SPDX-License-Identifier: MIT
#include "LiveRegistries.h"

#include "zkNetLog.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Live {
    std::mutex mutex;
    std::vector<zkNetLog*> registries;
};

// Constructed by the first registry, before that registry is complete, so
// it is destroyed after every registry that is a static object.
Live& TheLive()
{
    static Live live;
    return live;
}

// Not scoped, by nature: what the prepare handler takes, the parent and
// child handlers release.
void PrepareFork()
{
    Live& live = TheLive();
    live.mutex.lock();
    for (zkNetLog* registry : live.registries) {
        registry->LockForFork();
    }
}

void ResumeInParent()
{
    Live& live = TheLive();
    for (zkNetLog* registry : live.registries) {
        registry->UnlockInForkParent();
    }
    live.mutex.unlock();
}

void RestartInChild()
{
    Live& live = TheLive();
    for (zkNetLog* registry : live.registries) {
        registry->ResetInForkChild();
    }
    live.mutex.unlock();
}

void RegisterForkHandlersOnce()
{
    static const bool registered = [] {
        if (pthread_atfork(PrepareFork, ResumeInParent, RestartInChild) != 0) {
            throw std::bad_alloc();  // its only failure; the next registry tries again
        }
        return true;
    }();
    (void)registered;
}

}  // namespace

void AddLiveRegistry(zkNetLog* registry)
{
    RegisterForkHandlersOnce();
    Live& live = TheLive();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.registries.push_back(registry);
}

void RemoveLiveRegistry(zkNetLog* registry)
{
    Live& live = TheLive();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.registries.erase(std::remove(live.registries.begin(), live.registries.end(), registry),
                          live.registries.end());
}
