// SPDX-License-Identifier: MIT
#include "DescriptorSnapshot.h"

#include <algorithm>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Appends the open numbers but the directory's own; false on a read error.
bool ReadNumbers(int directory, std::vector<int>& numbers)
{
    // Aligned for dirent64 because the records are read in place through a cast pointer.
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(directory, buffer, sizeof buffer);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            return false;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            // Records vary in length, so the step to the next one comes from the record itself.
            at += entry->d_reclen;
            char* end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            // "." and ".." fail the number test; the directory's own descriptor is skipped because
            // it is open only for this reading.
            if (end != entry->d_name && *end == '\0' && number != directory) {
                numbers.push_back(static_cast<int>(number));
            }
        }
    }
}

}  // namespace

DescriptorSnapshot DescriptorSnapshot::Take() noexcept
{
    DescriptorSnapshot snapshot;
    try {
        std::vector<int> numbers;
        const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) {
            return snapshot;
        }
        // The inner try lets the directory be closed even when growing the list throws; read then
        // stays false.
        bool read = false;
        try {
            read = ReadNumbers(directory, numbers);
        } catch (...) {
        }
        ::close(directory);
        // A partial list is discarded, since a descriptor missing from it would later pass for
        // new.
        if (!read) {
            return snapshot;
        }
        // NewIn and Find both rely on ascending numbers.
        std::sort(numbers.begin(), numbers.end());
        snapshot.m_open.reserve(numbers.size());
        for (const int fd : numbers) {
            NumberedIdentity entry;
            entry.fd = fd;
            // One closed meanwhile is simply not there.
            if (tamsu_process::DescriptorIdentity::Of(fd, entry.identity)) {
                snapshot.m_open.push_back(entry);
            }
        }
        snapshot.m_taken = true;
    } catch (...) {
        snapshot.m_open.clear();
        snapshot.m_taken = false;
    }
    return snapshot;
}

// Walks both sorted lists in step. With 3:A, 5:B here and 3:A, 5:C, 7:D in later, the result is 5
// and 7. A snapshot not taken is empty, which makes everything in later look new, so Taken() has
// to be checked first.
std::vector<int> DescriptorSnapshot::NewIn(const DescriptorSnapshot& later) const
{
    std::vector<int> fresh;
    auto before = m_open.begin();
    for (const NumberedIdentity& now : later.m_open) {
        while (before != m_open.end() && before->fd < now.fd) {
            ++before;
        }
        const bool same =
            before != m_open.end() && before->fd == now.fd && before->identity == now.identity;
        if (!same) {
            fresh.push_back(now.fd);
        }
    }
    return fresh;
}

// Keeps the order of numbers, which need not be sorted; a number absent from either snapshot is
// dropped.
std::vector<int> DescriptorSnapshot::KeptIn(const std::vector<int>& numbers,
                                            const DescriptorSnapshot& later) const
{
    std::vector<int> kept;
    for (const int fd : numbers) {
        const NumberedIdentity* here = Find(fd);
        const NumberedIdentity* there = later.Find(fd);
        if (here != nullptr && there != nullptr && here->identity == there->identity) {
            kept.push_back(fd);
        }
    }
    return kept;
}

// Binary search; the pointer leads into m_open and is valid only as long as this snapshot lives
// unchanged.
const NumberedIdentity* DescriptorSnapshot::Find(int fd) const
{
    const auto found = std::lower_bound(
        m_open.begin(), m_open.end(), fd,
        [](const NumberedIdentity& entry, int number) { return entry.fd < number; });
    return found != m_open.end() && found->fd == fd ? &*found : nullptr;
}
