// SPDX-License-Identifier: MIT
// NameWatch: which log files' names may lead to another file now, learnt
// from the kernel (inotify) instead of looking each name up on every call.
//
// A file at an absolute path without symbolic links is watched for being
// renamed, removed or replaced (each changes its link count), and each
// directory above it, up to kDirectories of them, for being renamed or
// removed: whatever else makes the name lead elsewhere happens to one of
// these. One inotify instance per process, made when the first name is
// watched; it counts against the user's limit of instances
// (fs.inotify.max_user_instances), and without one every name is looked up
// per call. Not synchronised: its owner serialises the calls.
#pragma once

#include <cstddef>

#include <sys/types.h>

namespace tamsu_util {

class NameWatch {
public:
    static constexpr int kDirectories = 15;

    // The watches of one file: the file's own first, then its directories'.
    struct Watches {
        int descriptors[kDirectories + 1] = {};
        int count = 0;
        bool Holds(int descriptor) const;
    };

    // The watches that fired since the last Drain; all when too many did to
    // be listed, or when events were lost.
    struct Changes {
        int descriptors[64] = {};
        int count = 0;
        bool all = false;
    };

    NameWatch() = default;
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // Starts watching what the name leads to now, the open file fd. False
    // when it cannot: a relative name, a symbolic link on the path, a path
    // too deep, a name no longer leading to fd, or no watch to be had. Then
    // nothing is left watched.
    bool Watch(const char* path, std::size_t length, int fd, Watches& watches);

    // Stops one watch; the owner calls it once no file it keeps holds it.
    void Remove(int descriptor);

    // What happened since the last call, read without waiting. When the
    // descriptor is no longer the instance (a host closed it), it is
    // forgotten, not closed, and all is set: the next Watch makes another.
    void Drain(Changes& changes);

    // In a forked child: the instance is shared with the parent, whose
    // events this process must not read away. Lets go of it without
    // removing any watch; the files it watched must be looked up per call.
    void AbandonInChild();

    void Close();

private:
    bool Open();
    bool Add(const char* path, unsigned events, Watches& watches);
    // False when the descriptor no longer is the instance made here: a host
    // closed it, and the number may name one of its own files by now.
    bool StillOurs() const;

    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

}  // namespace tamsu_util
