// SPDX-License-Identifier: MIT
#include "LogFileCache.h"

#include "WholeWrite.h"

#include "ForkRegistry.h"

#include <cstring>
#include <ctime>
#include <new>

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
    // Never destroyed: a host thread may still log while the process exits,
    // after CloseAll.
    static tamsu_process::NoDestructor<LogFileCache> s_cache(
        tamsu_process::ConstructWith(), [](void* storage) { new (storage) LogFileCache(); });
    return *s_cache;
}

bool LogFileCache::IdentityOfOpened(int fd, tamsu_process::DescriptorIdentity& identity)
{
    return tamsu_process::DescriptorIdentity::OfNamedFile(fd, identity) && identity.IsDistinct();
}

// Read through the virtual system call page: no system call, and a
// resolution of a few milliseconds, which is all the interval needs.
int64_t LogFileCache::CoarseNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 * 1000 * 1000 + now.tv_nsec;
}

bool LogFileCache::NameLeadsTo(const char* path, const tamsu_process::DescriptorIdentity& file)
{
    tamsu_process::DescriptorIdentity named;
    return tamsu_process::DescriptorIdentity::OfName(path, named) && named == file;
}

bool LogFileCache::StillUsable(const char* path, const Lease& lease)
{
    return (!lease.checkName || NameLeadsTo(path, lease.identity)) &&
           lease.identity.IsHeldBy(lease.fd);
}

LogFileCache::LogFileCache() { s_forkedCache = this; }

LogFileCache::Outcome LogFileCache::Append(const char* path, const char* data, std::size_t size)
{
    const std::size_t length = std::strlen(path);
    const int64_t now = CoarseNow();
    Lease lease = AcquireKept(path, length, now);
    if (lease.fd >= 0 && !StillUsable(path, lease)) {
        ReleaseGivenUp(lease);
        lease = Lease{};
    }
    if (lease.fd < 0) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return Outcome::kCannotOpen;
        }
        tamsu_process::DescriptorIdentity identity;
        lease =
            Install(path, length, fd, IdentityOfOpened(fd, identity) ? &identity : nullptr, now);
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
}

// One call per interval looks the name up; the others meanwhile write to
// the file kept.
LogFileCache::Lease LogFileCache::AcquireKept(const char* path, std::size_t length, int64_t now)
{
    const MutexLock lock(m_mutex);
    const int slot = FindNamed(path, length);
    if (slot < 0) {
        return Lease{};
    }
    Entry& entry = m_entries[slot];
    ++entry.users;
    entry.lastUse = ++m_uses;
    Lease lease{entry.fd, slot, entry.identity, false};
    if (now >= entry.nameCheckDue) {
        entry.nameCheckDue = now + kNameCheckIntervalNs;
        lease.checkName = true;
    }
    return lease;
}

LogFileCache::Lease LogFileCache::Install(const char* path, std::size_t length, int fd,
                                          const tamsu_process::DescriptorIdentity* identity,
                                          int64_t now)
{
    const MutexLock lock(m_mutex);
    if (m_closed || identity == nullptr) {
        return Lease{fd, -1, {}, false};  // kept for this call only
    }
    const int named = FindNamed(path, length);
    if (named >= 0 && *identity == m_entries[named].identity) {
        // Another thread opened the same file meanwhile: share its descriptor.
        ::close(fd);
        Entry& entry = m_entries[named];
        ++entry.users;
        entry.lastUse = ++m_uses;
        return Lease{entry.fd, named, entry.identity, false};
    }
    if (named >= 0) {
        Retire(m_entries[named]);
    }
    const int slot = FreeSlot();
    if (slot < 0) {
        return Lease{fd, -1, *identity, false};
    }
    Entry& entry = m_entries[slot];
    try {
        entry.path.assign(path, length);
    } catch (...) {
        return Lease{fd, -1, *identity, false};  // no memory for the name: this call keeps the file
    }
    entry.fd = fd;
    entry.identity = *identity;
    entry.nameCheckDue = now + kNameCheckIntervalNs;
    entry.users = 1;
    entry.retired = false;
    entry.lastUse = ++m_uses;
    return Lease{fd, slot, *identity, false};
}

void LogFileCache::Release(const Lease& lease)
{
    if (lease.slot < 0) {
        ::close(lease.fd);  // opened by this call, for this call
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
void LogFileCache::ReleaseGivenUp(const Lease& lease)
{
    {
        const MutexLock lock(m_mutex);
        Retire(m_entries[lease.slot]);
    }
    Release(lease);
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
    // Closed only while the descriptor is known to be the one opened here:
    // a host that closed it may have the number for one of its own by now.
    if (entry.identity.IsHeldBy(entry.fd)) {
        ::close(entry.fd);
    }
    entry.fd = -1;
    entry.users = 0;
    entry.retired = false;
    std::string().swap(entry.path);  // nothing left allocated once all are closed
}

void LogFileCache::LockBeforeFork() { s_forkedCache->m_mutex.lock(); }

void LogFileCache::UnlockInParent() { s_forkedCache->m_mutex.unlock(); }

// A child starts with none of the parent's files: a child that closes every
// descriptor it inherited, as daemons do, must leave the cache nothing that
// could name a file of the child's own later. The threads that held leases
// do not exist in the child.
void LogFileCache::ResetInChild()
{
    LogFileCache& cache = *s_forkedCache;
    for (Entry& entry : cache.m_entries) {
        if (entry.fd >= 0) {
            cache.Clear(entry);
        }
    }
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
