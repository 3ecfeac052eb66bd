// SPDX-License-Identifier: MIT
#include "ProcessWideLocks.h"

#include "ForkRegistry.h"

namespace {

// Constant-initialised and trivially destroyed: a client that ends after
// this library's statics still finds them.
Mutex g_making;
Mutex g_pool;

// Taken before the fork, let go after it: a pairing across handlers, which
// the analysis, one function at a time, cannot follow.
void LockBeforeFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    g_making.lock();
    g_pool.lock();
}

void UnlockAfterFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS
{
    g_pool.unlock();
    g_making.unlock();
}

const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kHttpClients,
                                                 tamsu_process::ForkSteps{LockBeforeFork,
                                                                          UnlockAfterFork,
                                                                          UnlockAfterFork});

}  // namespace

Mutex& MakingLock() { return g_making; }

Mutex& PoolLock() { return g_pool; }
