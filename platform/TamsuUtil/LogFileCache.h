// SPDX-License-Identifier: MIT
// LogFileCache: the files the local log appends to, kept open between calls.
//
// Before each write the kept descriptor is checked to lead still to the file
// it was opened on (DescriptorIdentity, one statx, or fstat where statx is
// refused): a host that closed it, as daemons close every descriptor from 3
// up, may have put a file, socket, eventfd or epoll of its own at that
// number. Such a descriptor is
// forgotten, neither read, written nor closed, and the name is opened again.
//
// A file stays in use while its name still leads to it. The name is looked
// up (one statx) at most once per kNameCheckIntervalNs per file, timed by a
// clock that costs no system call; the lines in between go to the file kept.
// So after a log rotator renamed, removed or replaced a file, or a directory
// or link on its path, the lines of at most that interval still go to the
// file rotated, and the next ones to the file now at that name, opened (and
// created if missing). Files are opened with O_APPEND, so a file truncated
// in place gets the next line at its new end.
//
// At most kOpenFiles files stay open. Beyond that the least recently used
// idle one is closed; when every one is in use, a call opens, writes and
// closes the file by itself. Thread-safe: the lock guards the table, never a
// write or a look-up of a name, and is taken across fork() so that a child never
// inherits it held; a child starts with no file open. Never destroyed: its
// files are closed when the library is unloaded or the process exits, and a
// call after that opens the file per call.
#pragma once

#include "DescriptorIdentity.h"
#include "Mutex.h"
#include "NoDestructor.h"
#include "ThreadAnnotations.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamsu_util {

class LogFileCache {
public:
    static constexpr int kOpenFiles = 16;
    // How long a kept file's name is taken to lead to it without a look.
    static constexpr int64_t kNameCheckIntervalNs = 100 * 1000 * 1000;

    enum class Outcome { kWritten, kWriteFailed, kCannotOpen };

    static LogFileCache& Instance();

    // Appends the whole of data to the file named path, created with mode
    // 0644 when missing.
    Outcome Append(const char* path, const char* data, std::size_t size) TAMSU_EXCLUDES(m_mutex);

    // Closes every file not in use now, and the others once their writes
    // end; from then on nothing is kept open.
    void CloseAll() TAMSU_EXCLUDES(m_mutex);

    LogFileCache(const LogFileCache&) = delete;
    LogFileCache& operator=(const LogFileCache&) = delete;

    // The process's fork handler's steps for the open files. The lock is
    // taken before the fork and let go after it, in parent and child (the
    // child's resets the table while it holds it): a pairing across
    // functions, which the analysis, one function at a time, cannot follow.
    static void LockBeforeFork() TAMSU_NO_THREAD_SAFETY_ANALYSIS;
    static void UnlockInParent() TAMSU_NO_THREAD_SAFETY_ANALYSIS;
    static void ResetInChild() TAMSU_NO_THREAD_SAFETY_ANALYSIS;

private:
    // What a descriptor just opened leads to. False when it cannot be told,
    // or the file has no name left, which the next call would not find
    // again: the call keeps it alone.
    static bool IdentityOfOpened(int fd, tamsu_process::DescriptorIdentity& identity);

    struct Entry {
        std::string path;
        int fd = -1;
        tamsu_process::DescriptorIdentity identity;
        int64_t nameCheckDue = 0;  // on the coarse monotonic clock, in ns
        unsigned users = 0;
        bool retired = false;  // given up: closed when no longer in use
        uint64_t lastUse = 0;
    };

    // A descriptor lent to one call: slot -1 when the call owns it alone.
    struct Lease {
        int fd = -1;
        int slot = -1;
        tamsu_process::DescriptorIdentity identity;
        bool checkName = false;  // this call looks the name up
    };

    class LeaseGuard;

    LogFileCache();

    static int64_t CoarseNow();
    static bool NameLeadsTo(const char* path, const tamsu_process::DescriptorIdentity& file);
    // Whether the lent descriptor is still the one kept, and its name still
    // leads to its file where this call looks.
    static bool StillUsable(const char* path, const Lease& lease);

    Lease AcquireKept(const char* path, std::size_t length, int64_t now) TAMSU_EXCLUDES(m_mutex);
    Lease Install(const char* path, std::size_t length, int fd,
                  const tamsu_process::DescriptorIdentity* identity, int64_t now)
        TAMSU_EXCLUDES(m_mutex);
    void Release(const Lease& lease) TAMSU_EXCLUDES(m_mutex);
    // Gives the lease back and gives its file up: the name is opened again.
    void ReleaseGivenUp(const Lease& lease) TAMSU_EXCLUDES(m_mutex);

    int FindNamed(const char* path, std::size_t length) const TAMSU_REQUIRES(m_mutex);
    int FreeSlot() TAMSU_REQUIRES(m_mutex);
    void Retire(Entry& entry) TAMSU_REQUIRES(m_mutex);
    void Clear(Entry& entry) TAMSU_REQUIRES(m_mutex);

    Mutex m_mutex;
    Entry m_entries[kOpenFiles] TAMSU_GUARDED_BY(m_mutex);
    uint64_t m_uses TAMSU_GUARDED_BY(m_mutex) = 0;
    bool m_closed TAMSU_GUARDED_BY(m_mutex) = false;
};

}  // namespace tamsu_util
