// LogFileCache: the files the local log appends to, kept open between calls.
//
// A file stays in use only while its name still leads to it: each call looks
// the name up first and opens it again when the name now leads to another
// file or to none. A log rotator that renames or removes a file therefore
// finds the next line in a new file at the old name; and since files are
// opened with O_APPEND, a file truncated in place gets it at its new end.
//
// At most kOpenFiles files stay open. Beyond that the least recently used
// idle one is closed; when every one is in use, a call opens, writes and
// closes the file by itself. Thread-safe: the lock guards the table only,
// never a write, and is taken across fork() so that a child never inherits
// it held. Never destroyed: its files are closed when the library is
// unloaded or the process exits, and a call after that opens the file per
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace tamsu_util {

class LogFileCache {
public:
    static constexpr int kOpenFiles = 16;

    enum class Outcome { kWritten, kWriteFailed, kCannotOpen };

    static LogFileCache& Instance();

    // Appends the whole of data to the file named path, created with mode
    // 0644 when missing.
    Outcome Append(const char* path, const char* data, std::size_t size);

    // Closes every file not in use now, and the others once their writes
    // end; from then on nothing is kept open.
    void CloseAll();

    LogFileCache(const LogFileCache&) = delete;
    LogFileCache& operator=(const LogFileCache&) = delete;

private:
    struct Entry {
        std::string path;
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        unsigned users = 0;
        bool retired = false;  // its name leads elsewhere: closed when no longer in use
        uint64_t lastUse = 0;
    };

    // A descriptor lent to one call: slot -1 when the call owns it alone.
    struct Lease {
        int fd = -1;
        int slot = -1;
    };

    class LeaseGuard;

    LogFileCache();

    Lease Acquire(const char* path, std::size_t length, const struct stat& named);
    Lease Install(const char* path, std::size_t length, int fd, const struct stat& opened);
    void Release(const Lease& lease);

    // Caller holds m_mutex.
    int FindNamed(const char* path, std::size_t length) const;
    int FreeSlot();
    void Retire(Entry& entry);
    static void Clear(Entry& entry);

    static void LockBeforeFork();
    static void UnlockInParent();
    static void ResetInChild();

    std::mutex m_mutex;
    Entry m_entries[kOpenFiles];
    uint64_t m_uses = 0;
    bool m_closed = false;
};

}  // namespace tamsu_util
