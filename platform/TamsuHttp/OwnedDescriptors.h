// SPDX-License-Identifier: MIT
// Descriptors that the transfer library holds for a client, each with the
// identity it had when it was recorded (device, inode and type, never the
// number alone), so that none of them is used or closed once the host has
// closed it and its number names a file or socket of the host's own.
//
// Lock-free: a fork may come at any moment of a transfer, and the child
// reads the table in its fork handler. One thread at a time changes it (the
// thread that uses the client).
#pragma once

#include "DescriptorIdentity.h"

#include <array>
#include <atomic>
#include <vector>

class OwnedDescriptors {
public:
    // More than any transfer opens at once: a connection being made (two
    // addresses tried at once) beside the kept one and the wake-up's two.
    static constexpr int kSlots = 16;

    OwnedDescriptors() = default;
    OwnedDescriptors(const OwnedDescriptors&) = delete;
    OwnedDescriptors& operator=(const OwnedDescriptors&) = delete;

    // Records fd with the identity it has now. False when it cannot be
    // recorded (no room, or an identity that tells nothing apart): the
    // caller must not rely on it then.
    bool Add(int fd);

    // Forgets fd. True when it was recorded and still is what was recorded:
    // only then may the caller close it.
    bool Remove(int fd);

    // Whether every recorded descriptor still is what it was.
    bool AllStillOurs() const;

    // Closes every recorded descriptor that still is what it was and
    // forgets the rest. Allocates nothing, so it may run in a fork handler.
    void CloseOursForgetOthers();

    // Forgets every descriptor, closing none.
    void ForgetAll();

    // The numbers recorded now.
    void AppendNumbers(std::vector<int>& numbers) const;

private:
    struct Slot {
        // -1 when free; set last, so that a fork in between leaves the
        // child a slot that is empty or whole.
        std::atomic<int> fd{-1};
        tamsu_process::DescriptorIdentity identity;
    };

    std::array<Slot, kSlots> m_slots;
};
