// SPDX-License-Identifier: MIT
#include "OwnedDescriptors.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IdentityOf(int fd, uint64_t& device, uint64_t& inode)
{
    struct stat found {};
    if (::fstat(fd, &found) != 0) {
        return false;
    }
    device = static_cast<uint64_t>(found.st_dev);
    inode = static_cast<uint64_t>(found.st_ino);
    return true;
}

}  // namespace

bool OwnedDescriptors::Add(int fd)
{
    uint64_t device = 0;
    uint64_t inode = 0;
    if (fd < 0 || !IdentityOf(fd, device, inode)) {
        return false;
    }
    for (Slot& slot : m_slots) {
        if (slot.fd.load(std::memory_order_relaxed) < 0) {
            // The number last: a fork in between leaves the child a slot
            // that is empty or whole.
            slot.device.store(device, std::memory_order_relaxed);
            slot.inode.store(inode, std::memory_order_relaxed);
            slot.fd.store(fd, std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool OwnedDescriptors::Remove(int fd)
{
    for (Slot& slot : m_slots) {
        if (slot.fd.load(std::memory_order_acquire) == fd && fd >= 0) {
            const bool ours = StillOurs(slot, fd);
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
        if (fd >= 0 && !StillOurs(slot, fd)) {
            return false;
        }
    }
    return true;
}

void OwnedDescriptors::CloseOursForgetOthers()
{
    for (Slot& slot : m_slots) {
        const int fd = slot.fd.exchange(-1, std::memory_order_acq_rel);
        if (fd >= 0 && StillOurs(slot, fd)) {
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

bool OwnedDescriptors::StillOurs(const Slot& slot, int fd)
{
    uint64_t device = 0;
    uint64_t inode = 0;
    return IdentityOf(fd, device, inode) && device == slot.device.load(std::memory_order_relaxed) &&
           inode == slot.inode.load(std::memory_order_relaxed);
}
