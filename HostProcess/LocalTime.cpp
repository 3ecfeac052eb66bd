// SPDX-License-Identifier: MIT
#include "LocalTime.h"

#include "ForkHeldMutexes.h"
#include "ForkRegistry.h"
#include "Mutex.h"

namespace tamsu_process {
namespace {

// Constant-initialised: it exists before any code of the libraries runs.
Mutex g_conversionLock;

const ForkParticipant s_forkStage(ForkStage::kLocalTime, ForkHeldMutexes<g_conversionLock>::kSteps);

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
