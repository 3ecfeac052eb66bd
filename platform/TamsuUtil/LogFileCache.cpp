// SPDX-License-Identifier: MIT
#include "LogFileCache.h"

#include "WholeWrite.h"

#include "ForkRegistry.h"

#include <cstring>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsu_util {

// Gives the lease back also when the thread is cancelled inside write().
class LogFileCache::LeaseGuard {
public:
    LeaseGuard(LogFileCache& cache, const Lease& lease) : m_cache(cache), m_lease(lease) {}
    ~LeaseGuard() { m_cache.Release(m_lease); }
    LeaseGuard(const LeaseGuard&) = delete;
    LeaseGuard& operator=(const LeaseGuard&) = delete;

private:
    LogFileCache& m_cache;
    Lease m_lease;
};

namespace {

// The fork handlers reach the cache through this, not through Instance(),
// whose guard is held while the cache is being made.
LogFileCache* s_forkedCache = nullptr;

// Made when the library is loaded, so the cache exists before any host
// thread can call; closes the files when it is unloaded or the process ends.
struct CloseAtUnload {
    CloseAtUnload() { LogFileCache::Instance(); }
    ~CloseAtUnload() { LogFileCache::Instance().CloseAll(); }
    CloseAtUnload(const CloseAtUnload&) = delete;
    CloseAtUnload& operator=(const CloseAtUnload&) = delete;
};
const CloseAtUnload s_closeAtUnload;

}  // namespace

LogFileCache& LogFileCache::Instance()
{
    // In the library's own storage and never destroyed: a host thread may
    // still log while the process exits, after CloseAll.
    static std::aligned_storage_t<sizeof(LogFileCache), alignof(LogFileCache)> storage;
    static LogFileCache* const cache = new (&storage) LogFileCache;
    return *cache;
}

bool LogFileCache::FileIdentity::operator==(const FileIdentity& other) const
{
    return deviceMajor == other.deviceMajor && deviceMinor == other.deviceMinor &&
           inode == other.inode;
}

// Asks for the inode alone: a query of the file's times would make the
// kernel stamp the next write with a fine-grained time, which costs more
// than the query itself.
bool LogFileCache::IdentityOfName(const char* path, FileIdentity& identity)
{
    struct statx found;
    if (::statx(AT_FDCWD, path, 0, STATX_INO, &found) != 0) {
        return false;
    }
    identity.deviceMajor = found.stx_dev_major;
    identity.deviceMinor = found.stx_dev_minor;
    identity.inode = found.stx_ino;
    return true;
}

bool LogFileCache::IdentityOfDescriptor(int fd, FileIdentity& identity, unsigned& links)
{
    struct statx found;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_NLINK, &found) != 0) {
        return false;
    }
    identity.deviceMajor = found.stx_dev_major;
    identity.deviceMinor = found.stx_dev_minor;
    identity.inode = found.stx_ino;
    links = found.stx_nlink;
    return true;
}

// The inode alone, as in IdentityOfName.
bool LogFileCache::StillLeadsToItsFile(const Lease& lease)
{
    struct statx found;
    if (::statx(lease.fd, "", AT_EMPTY_PATH, STATX_INO, &found) != 0) {
        return false;
    }
    FileIdentity now;
    now.deviceMajor = found.stx_dev_major;
    now.deviceMinor = found.stx_dev_minor;
    now.inode = found.stx_ino;
    return now == lease.file;
}

// False also when the file has no name left, which the next call would not
// find again.
bool LogFileCache::IdentityOfLinkedFile(int fd, FileIdentity& identity)
{
    unsigned links = 0;
    return IdentityOfDescriptor(fd, identity, links) && links != 0;
}

LogFileCache::LogFileCache() { s_forkedCache = this; }

LogFileCache::Outcome LogFileCache::Append(const char* path, const char* data, std::size_t size)
{
    const std::size_t length = std::strlen(path);
    bool lookUp = false;
    Lease lease = AcquireWatched(path, length, lookUp);
    FileIdentity named;
    if (lookUp && IdentityOfName(path, named)) {
        lease = AcquireLookedUp(path, length, named);
    }
    if (lease.fd >= 0 && !StillLeadsToItsFile(lease)) {
        ReleaseForeign(lease);
        lease = Lease{};
    }
    if (lease.fd < 0) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return Outcome::kCannotOpen;
        }
        FileIdentity opened;
        lease = Install(path, length, fd, IdentityOfLinkedFile(fd, opened) ? &opened : nullptr);
    }
    const LeaseGuard guard(*this, lease);
    // O_APPEND places each write at the end atomically, so whole lines of
    // different threads and processes never overlap.
    return WriteWhole(lease.fd, data, size) ? Outcome::kWritten : Outcome::kWriteFailed;
}

void LogFileCache::CloseAll()
{
    const MutexLock lock(m_mutex);
    m_closed = true;
    for (Entry& entry : m_entries) {
        Retire(entry);
    }
    m_watch.Close();
}

LogFileCache::Lease LogFileCache::AcquireWatched(const char* path, std::size_t length, bool& lookUp)
{
    const MutexLock lock(m_mutex);
    ApplyWatchReports();
    const int slot = FindNamed(path, length);
    if (slot < 0) {
        return Lease{};
    }
    Entry& entry = m_entries[slot];
    if (!entry.watched) {
        lookUp = true;
        return Lease{};
    }
    ++entry.users;
    entry.lastUse = ++m_uses;
    return Lease{entry.fd, slot, entry.file};
}

LogFileCache::Lease LogFileCache::AcquireLookedUp(const char* path, std::size_t length,
                                                  const FileIdentity& named)
{
    const MutexLock lock(m_mutex);
    const int slot = FindNamed(path, length);
    if (slot < 0) {
        return Lease{};
    }
    Entry& entry = m_entries[slot];
    if (!(named == entry.file)) {
        Retire(entry);  // renamed, removed or replaced: the name is opened again
        return Lease{};
    }
    // Used again: worth watching. A name used once, then pushed out by
    // others, is never watched, which would cost more than it saves.
    if (!entry.watchTried) {
        entry.watchTried = true;
        entry.watched = m_watch.Watch(path, length, entry.fd, entry.watches);
    }
    ++entry.users;
    entry.lastUse = ++m_uses;
    return Lease{entry.fd, slot, entry.file};
}

LogFileCache::Lease LogFileCache::Install(const char* path, std::size_t length, int fd,
                                          const FileIdentity* opened)
{
    const MutexLock lock(m_mutex);
    if (m_closed || opened == nullptr) {
        return Lease{fd, -1, FileIdentity{}};  // kept for this call only
    }
    const int named = FindNamed(path, length);
    if (named >= 0 && *opened == m_entries[named].file) {
        // Another thread opened the same file meanwhile: share its descriptor.
        ::close(fd);
        Entry& entry = m_entries[named];
        ++entry.users;
        entry.lastUse = ++m_uses;
        return Lease{entry.fd, named, entry.file};
    }
    if (named >= 0) {
        Retire(m_entries[named]);
    }
    const int slot = FreeSlot();
    if (slot < 0) {
        return Lease{fd, -1, *opened};
    }
    Entry& entry = m_entries[slot];
    try {
        entry.path.assign(path, length);
    } catch (...) {
        return Lease{fd, -1, *opened};  // no memory for the name: this call keeps the file alone
    }
    entry.fd = fd;
    entry.file = *opened;
    entry.watchTried = false;
    entry.users = 1;
    entry.retired = false;
    entry.lastUse = ++m_uses;
    return Lease{fd, slot, *opened};
}

void LogFileCache::Release(const Lease& lease)
{
    if (lease.slot < 0) {
        ::close(lease.fd);
        return;
    }
    const MutexLock lock(m_mutex);
    Entry& entry = m_entries[lease.slot];
    if (entry.users > 0) {  // 0 only in a child forked by a signal handler amid this write
        --entry.users;
    }
    if (entry.retired && entry.users == 0) {
        Clear(entry);
    }
}

// The entry cannot have been cleared meanwhile: the lease keeps it in use.
// Clear then closes nothing, since the descriptor leads elsewhere.
void LogFileCache::ReleaseForeign(const Lease& lease)
{
    if (lease.slot < 0) {
        return;  // a call's own descriptor is checked by nobody: not reached
    }
    {
        const MutexLock lock(m_mutex);
        Retire(m_entries[lease.slot]);
    }
    Release(lease);
}

// A file whose watch reported a change is given up; its name is opened
// again on the next call.
void LogFileCache::ApplyWatchReports()
{
    NameWatch::Changes changes;
    m_watch.Drain(changes);
    if (changes.count == 0 && !changes.all) {
        return;
    }
    for (Entry& entry : m_entries) {
        if (!entry.watched) {
            continue;
        }
        bool changed = changes.all;
        for (int i = 0; i < changes.count && !changed; ++i) {
            changed = entry.watches.Holds(changes.descriptors[i]);
        }
        if (changed) {
            Retire(entry);
        }
    }
}

int LogFileCache::FindNamed(const char* path, std::size_t length) const
{
    for (int slot = 0; slot < kOpenFiles; ++slot) {
        const Entry& entry = m_entries[slot];
        if (entry.fd >= 0 && !entry.retired && entry.path.size() == length &&
            std::memcmp(entry.path.data(), path, length) == 0) {
            return slot;
        }
    }
    return -1;
}

// An empty slot, or else the least recently used idle one, closed first.
int LogFileCache::FreeSlot()
{
    int oldest = -1;
    for (int slot = 0; slot < kOpenFiles; ++slot) {
        const Entry& entry = m_entries[slot];
        if (entry.fd < 0) {
            return slot;
        }
        if (entry.users == 0 && (oldest < 0 || entry.lastUse < m_entries[oldest].lastUse)) {
            oldest = slot;
        }
    }
    if (oldest >= 0) {
        Clear(m_entries[oldest]);
    }
    return oldest;
}

void LogFileCache::Retire(Entry& entry)
{
    if (entry.fd < 0) {
        return;
    }
    StopWatching(entry);
    entry.retired = true;
    if (entry.users == 0) {
        Clear(entry);
    }
}

void LogFileCache::Clear(Entry& entry)
{
    StopWatching(entry);
    // Closed only while the descriptor still leads to the file: a host that
    // closed it may have the number for a file of its own by now.
    FileIdentity now;
    unsigned links = 0;
    if (IdentityOfDescriptor(entry.fd, now, links) && now == entry.file) {
        ::close(entry.fd);
    }
    entry.fd = -1;
    entry.users = 0;
    entry.retired = false;
    std::string().swap(entry.path);  // nothing left allocated once all are closed
}

// A watch may serve several files: another name of the same file, or
// files in the same directory. It goes with the last of them.
void LogFileCache::StopWatching(Entry& entry)
{
    if (!entry.watched) {
        return;
    }
    entry.watched = false;
    for (int i = 0; i < entry.watches.count; ++i) {
        const int descriptor = entry.watches.descriptors[i];
        bool shared = false;
        for (const Entry& other : m_entries) {
            shared = shared || (other.watched && other.watches.Holds(descriptor));
        }
        if (!shared) {
            m_watch.Remove(descriptor);
        }
    }
    entry.watches.count = 0;
}

void LogFileCache::LockBeforeFork() { s_forkedCache->m_mutex.lock(); }

void LogFileCache::UnlockInParent() { s_forkedCache->m_mutex.unlock(); }

// A child starts with none of the parent's files: a child that closes every
// descriptor it inherited, as daemons do, must leave the cache nothing that
// could name a file of the child's own later. The watch is the parent's:
// dropped without removing a watch of it. The threads that held leases do
// not exist in the child.
void LogFileCache::ResetInChild()
{
    LogFileCache& cache = *s_forkedCache;
    for (Entry& entry : cache.m_entries) {
        entry.watched = false;
        entry.watches.count = 0;
        if (entry.fd >= 0) {
            cache.Clear(entry);
        }
    }
    cache.m_watch.AbandonInChild();
    cache.m_mutex.unlock();
}

namespace {

const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kLocalLogFiles,
                                                 tamsu_process::ForkSteps{
                                                     &LogFileCache::LockBeforeFork,
                                                     &LogFileCache::UnlockInParent,
                                                     &LogFileCache::ResetInChild});

}  // namespace

}  // namespace tamsu_util
