// SPDX-License-Identifier: MIT
#include "LocalTime.h"

#include "ForkRegistry.h"
#include "Mutex.h"

namespace tamsu_process {
namespace {

// Constant-initialised: it exists before any code of the libraries runs.
Mutex g_conversionLock;

// Taken before the fork, let go after it in parent and child: a pairing
// across handlers, which the analysis, one function at a time, cannot follow.
void LockBeforeFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS { g_conversionLock.lock(); }
void UnlockAfterFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS { g_conversionLock.unlock(); }

const ForkParticipant s_forkStage(ForkStage::kLocalTime,
                                  ForkSteps{LockBeforeFork, UnlockAfterFork, UnlockAfterFork});

}  // namespace

bool LocalTimeOf(int64_t second, std::tm& local)
{
    const auto seconds = static_cast<std::time_t>(second);
    std::tm converted{};
    bool done = false;
    {
        const MutexLock lock(g_conversionLock);
        done = localtime_r(&seconds, &converted) != nullptr;
    }
    if (done) {
        local = converted;
    }
    return done;
}

}  // namespace tamsu_process
