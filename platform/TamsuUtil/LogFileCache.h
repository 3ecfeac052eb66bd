// SPDX-License-Identifier: MIT
// LogFileCache: the files the local log appends to, kept open between calls.
//
// Before each write the kept descriptor is checked to lead still to the file
// it was opened on (one statx): a host that closed it, as daemons close every
// descriptor from 3 up, may have put a file or socket of its own at that
// number. Such a descriptor is forgotten, neither written nor closed, and the
// name is opened again.
//
// A file stays in use only while its name still leads to it. A name is
// looked up on every call; once a kept file is used again, NameWatch takes
// over if it can (an absolute name without symbolic links): the kernel then
// reports a rename, removal or replacement of the file or of a directory
// above it, and each call reads those reports instead of the name.
// Either way a file that a log rotator renamed, removed or replaced is
// followed by the file now at that name, opened (and created if missing) on
// the next call; and since files are opened with O_APPEND, a file truncated
// in place gets the next line at its new end.
//
// At most kOpenFiles files stay open, besides the watch. Beyond that the
// least recently used idle one is closed; when every one is in use, a call
// opens, writes and closes the file by itself. Thread-safe: the lock guards
// the table and the watch, never a write, and is taken across fork() so
// that a child never inherits it held; a child starts with no file open.
// Never destroyed: its files are closed when the library is unloaded or the
// process exits, and a call after that opens the file per call.
#pragma once

#include "Mutex.h"
#include "NameWatch.h"
#include "ThreadAnnotations.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tamsu_util {

class LogFileCache {
public:
    static constexpr int kOpenFiles = 16;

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
    // Which file a name or a descriptor leads to.
    struct FileIdentity {
        uint32_t deviceMajor = 0;
        uint32_t deviceMinor = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity& other) const;
    };

    struct Entry {
        std::string path;
        int fd = -1;
        FileIdentity file;
        bool watched = false;  // else its name is looked up per call
        bool watchTried = false;
        NameWatch::Watches watches;
        unsigned users = 0;
        bool retired = false;  // its name leads elsewhere: closed when no longer in use
        uint64_t lastUse = 0;
    };

    // A descriptor lent to one call: slot -1 when the call owns it alone.
    struct Lease {
        int fd = -1;
        int slot = -1;
        FileIdentity file;  // what fd led to when it was opened
    };

    class LeaseGuard;

    LogFileCache();

    static bool IdentityOfName(const char* path, FileIdentity& identity);
    // Whether the lent descriptor still leads to the file it was opened on:
    // a host that closed it may have the number for a file of its own.
    static bool StillLeadsToItsFile(const Lease& lease);
    static bool IdentityOfDescriptor(int fd, FileIdentity& identity, unsigned& links);
    static bool IdentityOfLinkedFile(int fd, FileIdentity& identity);

    // A watched file still at its name; lookUp is set for a kept file whose
    // name must be looked up instead.
    Lease AcquireWatched(const char* path, std::size_t length, bool& lookUp)
        TAMSU_EXCLUDES(m_mutex);
    Lease AcquireLookedUp(const char* path, std::size_t length, const FileIdentity& named)
        TAMSU_EXCLUDES(m_mutex);
    Lease Install(const char* path, std::size_t length, int fd, const FileIdentity* opened)
        TAMSU_EXCLUDES(m_mutex);
    void Release(const Lease& lease) TAMSU_EXCLUDES(m_mutex);
    // Gives the lease back and forgets its descriptor, which the host
    // closed: never closed here, and the name is opened again.
    void ReleaseForeign(const Lease& lease) TAMSU_EXCLUDES(m_mutex);

    void ApplyWatchReports() TAMSU_REQUIRES(m_mutex);
    int FindNamed(const char* path, std::size_t length) const TAMSU_REQUIRES(m_mutex);
    int FreeSlot() TAMSU_REQUIRES(m_mutex);
    void Retire(Entry& entry) TAMSU_REQUIRES(m_mutex);
    void Clear(Entry& entry) TAMSU_REQUIRES(m_mutex);
    void StopWatching(Entry& entry) TAMSU_REQUIRES(m_mutex);

    Mutex m_mutex;
    Entry m_entries[kOpenFiles] TAMSU_GUARDED_BY(m_mutex);
    NameWatch m_watch TAMSU_GUARDED_BY(m_mutex);
    uint64_t m_uses TAMSU_GUARDED_BY(m_mutex) = 0;
    bool m_closed TAMSU_GUARDED_BY(m_mutex) = false;
};

}  // namespace tamsu_util
