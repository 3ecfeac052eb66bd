// SPDX-License-Identifier: MIT
// The process's open descriptors at one moment, each by number and
// identity, so that what a call made can be told from what was there
// before: a descriptor is new when its number is new, or when its number
// now leads elsewhere (closed and made again meanwhile).
#pragma once

#include "DescriptorIdentity.h"

#include <vector>

struct NumberedIdentity {
    int fd = -1;
    tamsu_process::DescriptorIdentity identity;
};

class DescriptorSnapshot {
public:
    // Reads /proc/self/fd. Taken() is false where it cannot be read (no
    // /proc, no descriptor left for the directory, no memory).
    static DescriptorSnapshot Take() noexcept;

    bool Taken() const { return m_taken; }

    // The numbers in later that are new since this snapshot, in order.
    std::vector<int> NewIn(const DescriptorSnapshot& later) const;

    // Those of numbers that lead to the same in later as in this snapshot.
    std::vector<int> KeptIn(const std::vector<int>& numbers, const DescriptorSnapshot& later) const;

private:
    const NumberedIdentity* Find(int fd) const;

    bool m_taken = false;
    std::vector<NumberedIdentity> m_open;  // by number
};
