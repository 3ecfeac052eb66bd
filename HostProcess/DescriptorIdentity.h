// SPDX-License-Identifier: MIT
// What an open descriptor leads to, so that the library never reads,
// writes, polls or closes a number unless it can tell that the descriptor
// is still its own: a host that closes every descriptor from 3 up, then
// opens files of its own, gets the same numbers back.
//
// The identity is the device, the inode and the file type. Files, pipes and
// sockets each have an inode of their own, so their identity tells them
// apart. Anonymous-inode descriptors (eventfd, epoll, inotify, timerfd,
// signalfd) all share one device and inode: their identity tells nothing
// apart, and such a descriptor is never taken for one of the library's.
//
// Each question is one statx; where statx is refused (ENOSYS, or EPERM from
// a host's system-call filter), fstat or stat answers instead, decided once
// for the process.
#pragma once

#include "HostProcessApi.h"

#include <cstdint>

namespace tamsu_process {

class TAMSU_HOST_PROCESS_API DescriptorIdentity {
public:
    DescriptorIdentity() = default;

    // The identity of fd now; false when fd is not open (or the system
    // refuses to say). One system call.
    static bool Of(int fd, DescriptorIdentity& identity) noexcept;

    // The same, and false as well when what fd leads to has no name left
    // (removed since it was opened). One system call.
    static bool OfNamedFile(int fd, DescriptorIdentity& identity) noexcept;

    // The identity of what path leads to now, links followed as open()
    // follows them: what a descriptor opened on it would have. False when
    // nothing is there. One system call.
    static bool OfName(const char* path, DescriptorIdentity& identity) noexcept;

    // Whether this identity tells its descriptor apart from every other
    // one: false for an anonymous inode, and for no identity at all.
    bool IsDistinct() const noexcept;

    // Whether the descriptor is either end of a pipe (both ends share one
    // identity).
    bool IsPipe() const noexcept;

    // Whether fd leads to this identity now: one system call. Always false
    // for an identity that is not distinct.
    bool IsHeldBy(int fd) const noexcept;

    bool operator==(const DescriptorIdentity& other) const noexcept;
    bool operator!=(const DescriptorIdentity& other) const noexcept { return !(*this == other); }

private:
    uint32_t m_deviceMajor = 0;
    uint32_t m_deviceMinor = 0;
    uint64_t m_inode = 0;
    uint32_t m_type = 0;  // the file type bits of the mode; 0 for an anonymous inode
};

}  // namespace tamsu_process
