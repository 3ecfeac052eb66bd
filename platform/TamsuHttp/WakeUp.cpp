// SPDX-License-Identifier: MIT
#include "WakeUp.h"

#include "DescriptorSnapshot.h"
#include "ProcessWideLocks.h"

#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>

namespace {

// How often what seemed new is looked at again before the wake-up is left
// in doubt.
constexpr int kLooksAgain = 3;

bool IsUnixStreamSocket(int fd)
{
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return false;
    }
    length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX &&
           type == SOCK_STREAM;
}

// Through the identity's statx, not fstat: ThreadSanitizer takes an fstat
// of a descriptor that a host thread has just made for a race with it.
bool IsPipe(int fd)
{
    tamsu_process::DescriptorIdentity identity;
    return tamsu_process::DescriptorIdentity::Of(fd, identity) && identity.IsPipe();
}

bool AreOnePipe(int first, int second)
{
    tamsu_process::DescriptorIdentity one;
    tamsu_process::DescriptorIdentity other;
    return tamsu_process::DescriptorIdentity::Of(first, one) &&
           tamsu_process::DescriptorIdentity::Of(second, other) && one.IsPipe() && one == other;
}

bool IsAnonymous(int fd)
{
    tamsu_process::DescriptorIdentity identity;
    return tamsu_process::DescriptorIdentity::Of(fd, identity) && !identity.IsDistinct();
}

// Proven descriptors are the handle's own from now on: close-on-exec, and
// recorded so that each can be checked before it is used or closed.
bool Record(const std::vector<int>& fresh, OwnedDescriptors& wakeUp)
{
    for (const int fd : fresh) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !wakeUp.Add(fd)) {
            wakeUp.ForgetAll();
            return false;
        }
    }
    return true;
}

// What curl_multi_init() made among what is new since before. A multi
// handle never closes its wake-up by itself, so what another thread opened
// and closed meanwhile (glibc reads a file or two when a thread first
// allocates) is told apart by looking again: whatever is gone or changed
// was not the handle's.
WakeUpShape FindWhatWasMade(const DescriptorSnapshot& before, std::vector<int>& fresh)
{
    DescriptorSnapshot seen = DescriptorSnapshot::Take();
    if (!before.Taken() || !seen.Taken()) {
        return WakeUpShape::kInDoubt;
    }
    fresh = OfWakeUpKinds(before.NewIn(seen));
    WakeUpShape shape = ShapeOf(fresh);
    for (int look = 0; look < kLooksAgain && shape == WakeUpShape::kInDoubt; ++look) {
        std::this_thread::yield();
        DescriptorSnapshot again = DescriptorSnapshot::Take();
        if (!again.Taken()) {
            break;
        }
        fresh = seen.KeptIn(fresh, again);
        seen = std::move(again);
        shape = ShapeOf(fresh);
    }
    return shape;
}

}  // namespace

bool IsProven(WakeUpShape shape)
{
    return shape == WakeUpShape::kNone || shape == WakeUpShape::kSocketPair ||
           shape == WakeUpShape::kPipe;
}

std::vector<int> OfWakeUpKinds(const std::vector<int>& fresh)
{
    std::vector<int> kinds;
    for (const int fd : fresh) {
        if (IsUnixStreamSocket(fd) || IsPipe(fd) || IsAnonymous(fd)) {
            kinds.push_back(fd);
        }
    }
    return kinds;
}

WakeUpShape ShapeOf(const std::vector<int>& all)
{
    const std::vector<int> fresh = OfWakeUpKinds(all);
    if (fresh.empty()) {
        return WakeUpShape::kNone;
    }
    if (fresh.size() == 1) {
        return IsAnonymous(fresh[0]) ? WakeUpShape::kAnonymous : WakeUpShape::kInDoubt;
    }
    if (fresh.size() == 2 && IsUnixStreamSocket(fresh[0]) && IsUnixStreamSocket(fresh[1])) {
        return WakeUpShape::kSocketPair;
    }
    if (fresh.size() == 2 && AreOnePipe(fresh[0], fresh[1])) {
        return WakeUpShape::kPipe;
    }
    return WakeUpShape::kInDoubt;
}

CURLM* MakeMultiHandle(OwnedDescriptors& wakeUp, WakeUpShape& shape)
{
    MutexLock lock(MakingLock());
    const DescriptorSnapshot before = DescriptorSnapshot::Take();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return nullptr;
    }
    try {
        std::vector<int> fresh;
        shape = FindWhatWasMade(before, fresh);
        if (shape != WakeUpShape::kNone && IsProven(shape) && !Record(fresh, wakeUp)) {
            shape = WakeUpShape::kInDoubt;
        }
    } catch (...) {
        shape = WakeUpShape::kInDoubt;  // no memory to compare: nothing is proven
    }
    return multi;
}
