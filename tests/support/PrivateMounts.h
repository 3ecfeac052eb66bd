// SPDX-License-Identifier: MIT
// For the host programs that give themselves a view of a system file of
// their own (the trust store, /etc/hosts, /etc/resolv.conf): a private mount
// namespace, a file mounted over the system's, and the exit status with
// which a host says that this machine cannot give it that (not root), so
// that its test skips.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

constexpr int kSkipStatus = 77;

// Prints "skip=<what>: <the last error>" for the test, and gives the status.
inline int Skip(const char* what)
{
    std::printf("skip=%s: %s\n", what, std::strerror(errno));
    return kSkipStatus;
}

// A mount namespace of this process's own, whose mounts reach no other:
// nullptr, or what was refused. Before any thread exists, since unshare
// needs a process that shares nothing.
inline const char* EnterPrivateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        return "unshare(CLONE_NEWNS)";
    }
    // The type is ignored with these flags; memcheck wants a text all the same.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "private mounts";
    }
    return nullptr;
}

inline bool BindOver(const char* source, const char* target)
{
    return ::mount(source, target, "none", MS_BIND, nullptr) == 0;
}

// Writes text to a file of its own and mounts it over target. The file may
// go once mounted: the mount keeps it.
inline bool BindTextOver(const std::string& text, const char* target)
{
    char path[] = "/tmp/tamsu_mounted_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool mounted = written && BindOver(path, target);
    ::unlink(path);
    return mounted;
}
