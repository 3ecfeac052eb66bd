// SPDX-License-Identifier: MIT
#include "OwnedDescriptors.h"

#include <unistd.h>

// Tracks descriptors in a fixed table of slots and compares a number with its stored identity
// again before vouching for it or closing it; AppendNumbers lists numbers without that check. A
// slot's number is also its in-use mark, stored with release after the identity, so a reader that
// acquires it sees the identity whole.
bool OwnedDescriptors::Add(int fd)
{
    tamsu_process::DescriptorIdentity identity;
    if (!tamsu_process::DescriptorIdentity::Of(fd, identity) || !identity.IsDistinct()) {
        return false;
    }
    for (Slot& slot : m_slots) {
        if (slot.fd.load(std::memory_order_relaxed) < 0) {
            slot.identity = identity;
            slot.fd.store(fd, std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool OwnedDescriptors::Remove(int fd)
{
    for (Slot& slot : m_slots) {
        // Free slots hold -1, so without the fd >= 0 test Remove(-1) would match one.
        if (fd >= 0 && slot.fd.load(std::memory_order_acquire) == fd) {
            const bool ours = slot.identity.IsHeldBy(fd);
            slot.fd.store(-1, std::memory_order_release);
            return ours;
        }
    }
    return false;
}

bool OwnedDescriptors::AllStillOurs() const
{
    for (const Slot& slot : m_slots) {
        const int fd = slot.fd.load(std::memory_order_acquire);
        if (fd >= 0 && !slot.identity.IsHeldBy(fd)) {
            return false;
        }
    }
    return true;
}

void OwnedDescriptors::CloseOursForgetOthers()
{
    for (Slot& slot : m_slots) {
        // Emptying the slot before the close means the table no longer lists the number once the
        // kernel can hand it out again.
        const int fd = slot.fd.exchange(-1, std::memory_order_acq_rel);
        if (fd >= 0 && slot.identity.IsHeldBy(fd)) {
            ::close(fd);
        }
    }
}

void OwnedDescriptors::ForgetAll()
{
    for (Slot& slot : m_slots) {
        slot.fd.store(-1, std::memory_order_release);
    }
}

void OwnedDescriptors::AppendNumbers(std::vector<int>& numbers) const
{
    for (const Slot& slot : m_slots) {
        const int fd = slot.fd.load(std::memory_order_acquire);
        if (fd >= 0) {
            numbers.push_back(fd);
        }
    }
}
