// SPDX-License-Identifier: MIT
// The fork steps of a stage whose whole part is a few mutexes: taken before
// the fork, in the order given, so that no other thread holds one when the
// child is made, and let go after it in the parent and in the child.
//     Mutex g_lock;
//     const ForkParticipant s_stage(ForkStage::kLocalTime, ForkHeldMutexes<g_lock>::kSteps);
#pragma once

#include "ForkRegistry.h"
#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace tamsu_process {

template <Mutex&... kMutexes>
struct ForkHeldMutexes {
    // Taken in one fork handler and let go in another: a pairing that the
    // analysis, one function at a time, cannot follow.
    static void Take() TAMSU_NO_THREAD_SAFETY_ANALYSIS { (kMutexes.lock(), ...); }
    static void Release() TAMSU_NO_THREAD_SAFETY_ANALYSIS { (kMutexes.unlock(), ...); }

    static constexpr ForkSteps kSteps{Take, Release, Release};
};

}  // namespace tamsu_process
