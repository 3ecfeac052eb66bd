// SPDX-License-Identifier: MIT
#include "NameWatch.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsu_util {
namespace {

// The file itself: renamed away, or its link count changed by a removal, by
// another file renamed over it, or by a new link. Times changed by other
// means (chmod, touch) report the same, which only costs a reopen. Neither
// kind of watch follows a symbolic link: a directory on the path that is a
// link is no directory to IN_ONLYDIR, and a file that is one fails the
// check of Watch, so a link, which may be pointed elsewhere unreported, is
// never watched.
constexpr unsigned kFileEvents = IN_MOVE_SELF | IN_ATTRIB | IN_DELETE_SELF | IN_DONT_FOLLOW;
constexpr unsigned kDirectoryEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

bool SameFile(const struct statx& left, const struct statx& right)
{
    return left.stx_ino == right.stx_ino && left.stx_dev_major == right.stx_dev_major &&
           left.stx_dev_minor == right.stx_dev_minor;
}

}  // namespace

bool NameWatch::Watches::Holds(int descriptor) const
{
    for (int i = 0; i < count; ++i) {
        if (descriptors[i] == descriptor) {
            return true;
        }
    }
    return false;
}

bool NameWatch::Watch(const char* path, std::size_t length, int fd, Watches& watches)
{
    watches.count = 0;
    if (length == 0 || path[0] != '/' || !Open()) {
        return false;  // a relative name follows the working directory, unreported
    }
    bool watched = Add(path, kFileEvents, watches);
    // Every directory on the path but the root, each prefix up to a slash;
    // "." and ".." name directories on the path too.
    std::string directory(path, length);
    for (std::size_t slash = directory.rfind('/'); watched && slash != 0;
         slash = directory.rfind('/')) {
        directory.resize(slash);
        watched =
            watches.count <= kDirectories && Add(directory.c_str(), kDirectoryEvents, watches);
    }
    // The watches went by name: they hold only if the name, itself no link,
    // still leads to the file opened, now that they are in place.
    struct statx named;
    struct statx opened;
    watched = watched && ::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_INO, &named) == 0 &&
              ::statx(fd, "", AT_EMPTY_PATH, STATX_INO, &opened) == 0 && SameFile(named, opened);
    if (!watched) {
        for (int i = 0; i < watches.count; ++i) {
            Remove(watches.descriptors[i]);
        }
        watches.count = 0;
    }
    return watched;
}

// An instance of the host's own at that number would lose its watch.
void NameWatch::Remove(int descriptor)
{
    if (m_fd >= 0 && StillOurs()) {
        ::inotify_rm_watch(m_fd, descriptor);
    }
}

void NameWatch::Drain(Changes& changes)
{
    changes.count = 0;
    changes.all = false;
    if (m_fd < 0) {
        return;
    }
    // First whether the descriptor is still the instance: a host that closed
    // it may have a file or socket of its own at the number, which must
    // neither be asked nor read (it may hold the host's data, or nothing,
    // which would hide every rename from now on).
    if (!StillOurs()) {
        m_fd = -1;  // not ours to read or close any more
        changes.all = true;
        return;
    }
    // Asking how much is pending is the cheapest question to the kernel,
    // and nearly always the answer is nothing.
    int pending = 0;
    if (::ioctl(m_fd, FIONREAD, &pending) == 0 && pending == 0) {
        return;
    }
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        if (got <= 0) {
            Close();  // broken: every name is looked up per call from now on
            changes.all = true;
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if ((event->mask & IN_Q_OVERFLOW) != 0 || changes.count == 64) {
                changes.all = true;
            } else {
                changes.descriptors[changes.count++] = event->wd;
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}

// Closing the child's descriptor removes no watch: they go only when the
// last descriptor of the instance is closed, and the parent keeps its own.
void NameWatch::AbandonInChild() { Close(); }

void NameWatch::Close()
{
    if (m_fd >= 0 && StillOurs()) {
        ::close(m_fd);
    }
    m_fd = -1;
}

bool NameWatch::Open()
{
    // One that is no longer ours is let go by the next Drain, which also
    // gives up every file it watched.
    if (m_fd >= 0) {
        return StillOurs();
    }
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    struct stat made;
    if (m_fd >= 0 && ::fstat(m_fd, &made) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd >= 0) {
        m_device = made.st_dev;
        m_inode = made.st_ino;
    }
    return m_fd >= 0;
}

bool NameWatch::StillOurs() const
{
    struct stat now;
    return ::fstat(m_fd, &now) == 0 && now.st_dev == m_device && now.st_ino == m_inode;
}

bool NameWatch::Add(const char* path, unsigned events, Watches& watches)
{
    const int descriptor = ::inotify_add_watch(m_fd, path, events);
    if (descriptor < 0) {
        return false;
    }
    if (!watches.Holds(descriptor)) {
        watches.descriptors[watches.count++] = descriptor;
    }
    return true;
}

}  // namespace tamsu_util
