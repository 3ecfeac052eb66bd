// SPDX-License-Identifier: MIT
// The descriptors a transfer handle holds, each with the identity it had
// when it was made (device and inode), so that none of them is used or
// closed once the host has closed it and its number names a file or socket
// of the host's own.
//
// Lock-free: a fork may come at any moment of a transfer, and the child
// reads the table in its fork handler. One thread at a time changes it (the
// thread that uses the client).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

class OwnedDescriptors {
public:
    // More than any transfer opens at once: a connection being made (two
    // addresses tried at once) beside the kept ones.
    static constexpr int kSlots = 16;

    OwnedDescriptors() = default;
    OwnedDescriptors(const OwnedDescriptors&) = delete;
    OwnedDescriptors& operator=(const OwnedDescriptors&) = delete;

    // Records fd, made just now. False when it cannot be recorded (no room,
    // or the system tells no identity): the caller must not use it then.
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

private:
    struct Slot {
        std::atomic<int> fd{-1};
        std::atomic<uint64_t> device{0};
        std::atomic<uint64_t> inode{0};
    };

    static bool StillOurs(const Slot& slot, int fd);

    std::array<Slot, kSlots> m_slots;
};
