#include "LogFileCache.h"

#include "WholeWrite.h"

#include <cstring>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <pthread.h>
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

bool SameFile(const struct stat& named, dev_t device, ino_t inode)
{
    return named.st_dev == device && named.st_ino == inode;
}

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

LogFileCache::LogFileCache()
{
    s_forkedCache = this;
    pthread_atfork(&LockBeforeFork, &UnlockInParent, &ResetInChild);
}

LogFileCache::Outcome LogFileCache::Append(const char* path, const char* data, std::size_t size)
{
    const std::size_t length = std::strlen(path);
    struct stat named;
    Lease lease;
    if (::stat(path, &named) == 0) {
        lease = Acquire(path, length, named);
    }
    if (lease.fd < 0) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return Outcome::kCannotOpen;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0) {
            std::memset(&opened, 0, sizeof opened);  // no link: kept for this call only
        }
        lease = Install(path, length, fd, opened);
    }
    const LeaseGuard guard(*this, lease);
    // O_APPEND places each write at the end atomically, so whole lines of
    // different threads and processes never overlap.
    return WriteWhole(lease.fd, data, size) ? Outcome::kWritten : Outcome::kWriteFailed;
}

void LogFileCache::CloseAll()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (Entry& entry : m_entries) {
        Retire(entry);
    }
}

LogFileCache::Lease LogFileCache::Acquire(const char* path, std::size_t length,
                                          const struct stat& named)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const int slot = FindNamed(path, length);
    if (slot < 0) {
        return Lease{};
    }
    Entry& entry = m_entries[slot];
    if (!SameFile(named, entry.device, entry.inode)) {
        Retire(entry);  // renamed, removed or replaced: the name is opened again
        return Lease{};
    }
    ++entry.users;
    entry.lastUse = ++m_uses;
    return Lease{entry.fd, slot};
}

LogFileCache::Lease LogFileCache::Install(const char* path, std::size_t length, int fd,
                                          const struct stat& opened)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || opened.st_nlink == 0) {
        return Lease{fd, -1};
    }
    const int named = FindNamed(path, length);
    if (named >= 0 && SameFile(opened, m_entries[named].device, m_entries[named].inode)) {
        // Another thread opened the same file meanwhile: share its descriptor.
        ::close(fd);
        Entry& entry = m_entries[named];
        ++entry.users;
        entry.lastUse = ++m_uses;
        return Lease{entry.fd, named};
    }
    if (named >= 0) {
        Retire(m_entries[named]);
    }
    const int slot = FreeSlot();
    if (slot < 0) {
        return Lease{fd, -1};
    }
    Entry& entry = m_entries[slot];
    try {
        entry.path.assign(path, length);
    } catch (...) {
        return Lease{fd, -1};  // no memory for the name: this call keeps the file alone
    }
    entry.fd = fd;
    entry.device = opened.st_dev;
    entry.inode = opened.st_ino;
    entry.users = 1;
    entry.retired = false;
    entry.lastUse = ++m_uses;
    return Lease{fd, slot};
}

void LogFileCache::Release(const Lease& lease)
{
    if (lease.slot < 0) {
        ::close(lease.fd);
        return;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    Entry& entry = m_entries[lease.slot];
    if (entry.users > 0) {  // 0 only in a child forked by a signal handler amid this write
        --entry.users;
    }
    if (entry.retired && entry.users == 0) {
        Clear(entry);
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
    entry.retired = true;
    if (entry.users == 0) {
        Clear(entry);
    }
}

void LogFileCache::Clear(Entry& entry)
{
    ::close(entry.fd);
    entry.fd = -1;
    entry.users = 0;
    entry.retired = false;
    std::string().swap(entry.path);  // nothing left allocated once all are closed
}

void LogFileCache::LockBeforeFork() { s_forkedCache->m_mutex.lock(); }

void LogFileCache::UnlockInParent() { s_forkedCache->m_mutex.unlock(); }

// The threads that held leases do not exist in the child: their files are
// the child's to use or close.
void LogFileCache::ResetInChild()
{
    LogFileCache& cache = *s_forkedCache;
    for (Entry& entry : cache.m_entries) {
        entry.users = 0;
        if (entry.retired) {
            Clear(entry);
        }
    }
    cache.m_mutex.unlock();
}

}  // namespace tamsu_util
