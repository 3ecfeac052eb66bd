// SPDX-License-Identifier: MIT
#include "ThreadStorage.h"

#include "AllSignalsBlocked.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <pthread.h>
#include <sys/mman.h>

namespace tamsu_process {

struct ThreadStorageBuffer {
    char* data;
    std::size_t capacity;
    bool inUse;  // a call on this thread builds or writes a line in it
    bool ended;  // freed at the thread's end or the library's: nothing is kept any more
};

namespace {

// A kept buffer grows in these steps, so that a thread whose lines grow a
// little at a time reallocates seldom.
constexpr std::size_t kGrowthStep = 1024;
static_assert(ThreadStorage::kKeptMax % kGrowthStep == 0, "the cap is a step");

// Constant-initialised and trivially destructible: a thread_local with a
// destructor would make glibc keep the library loaded past dlclose while
// the thread lives, so that nothing of its unloading would run (its files
// closed, its servers removed). The buffer is freed through a key instead.
thread_local ThreadStorageBuffer t_buffer{};
static_assert(std::is_trivially_destructible<ThreadStorageBuffer>::value,
              "nothing of it runs at exit");

// The key whose destructor frees a thread's buffer when the thread ends. It
// is deleted when the library is unloaded, so that no thread that ends later
// calls into unmapped code; the buffers of the threads alive then are left.
pthread_key_t s_key;
std::atomic<bool> s_bKeyLive{false};

void FreeAtThreadEnd(void* data)
{
    std::free(data);
    t_buffer = ThreadStorageBuffer{nullptr, 0, false, true};
}

// Whether the key now frees data at the thread's end. Signals are blocked
// so that no code of the host's runs on this thread meanwhile: after a
// deletion at exit, a key that the host makes may get the same number, and
// this thread's value for it must stay the host's (none) or be restored.
bool KeepUntilThreadEnd(char* data) noexcept
{
    if (!s_bKeyLive.load(std::memory_order_acquire)) {
        return false;
    }
    const tamsu_process::AllSignalsBlocked blocked;
    if (!s_bKeyLive.load(std::memory_order_seq_cst) || pthread_setspecific(s_key, data) != 0) {
        return false;
    }
    if (s_bKeyLive.load(std::memory_order_seq_cst)) {
        return true;
    }
    pthread_setspecific(s_key, nullptr);  // deleted meanwhile: the number may be the host's
    return false;
}

// Made when the library is loaded, before any host thread can call; at
// unload or exit the key goes, and so does the buffer of the thread that
// unloads, which no call on it uses (other threads may still log at exit,
// and keep theirs).
struct KeyAtLoad {
    KeyAtLoad() noexcept
    {
        s_bKeyLive.store(pthread_key_create(&s_key, &FreeAtThreadEnd) == 0,
                         std::memory_order_release);
    }
    ~KeyAtLoad()
    {
        if (s_bKeyLive.exchange(false, std::memory_order_seq_cst)) {
            pthread_key_delete(s_key);
        }
        ThreadStorageBuffer& mine = t_buffer;
        if (!mine.inUse) {
            std::free(mine.data);
            mine = ThreadStorageBuffer{nullptr, 0, false, true};
        }
    }
    KeyAtLoad(const KeyAtLoad&) = delete;
    KeyAtLoad& operator=(const KeyAtLoad&) = delete;
};
const KeyAtLoad s_keyAtLoad;

// A buffer of a call's own comes straight from the kernel: a call nested in
// a signal handler may have interrupted malloc itself, whose lock it would
// wait for forever. Its size is rounded up to the smallest page there is
// (the kernel maps whole pages of its own size in any case).
char* MapRoom(std::size_t& size) noexcept
{
    constexpr std::size_t kPage = 4096;
    size = (size + kPage - 1) / kPage * kPage;
    void* const room =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return room != MAP_FAILED ? static_cast<char*>(room) : nullptr;
}

void UnmapRoom(char* room, std::size_t size) noexcept
{
    if (room != nullptr) {
        ::munmap(room, size);
    }
}

}  // namespace

// A signal that arrives between the test and the mark runs its whole call
// in between, and gives the buffer back before this one goes on.
ThreadStorage::ThreadStorage() noexcept
{
    ThreadStorageBuffer& thread = t_buffer;
    if (!thread.inUse && !thread.ended) {
        thread.inUse = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        m_thread = &thread;
    }
}

ThreadStorage::~ThreadStorage()
{
    UnmapRoom(m_own, m_ownCapacity);
    if (m_thread != nullptr) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        m_thread->inUse = false;
    }
}

char* ThreadStorage::Data() const noexcept
{
    if (m_own != nullptr) {
        return m_own;
    }
    return m_thread != nullptr ? m_thread->data : nullptr;
}

std::size_t ThreadStorage::Capacity() const noexcept
{
    if (m_own != nullptr) {
        return m_ownCapacity;
    }
    return m_thread != nullptr ? m_thread->capacity : 0;
}

std::size_t ThreadStorage::KeptCapacity() noexcept { return t_buffer.capacity; }

char* ThreadStorage::Reserve(std::size_t size, std::size_t keep) noexcept
{
    if (size <= Capacity()) {
        return Data();
    }
    if (m_own == nullptr && m_thread != nullptr && size <= kKeptMax && GrowThreads(size, keep)) {
        return m_thread->data;
    }
    std::size_t capacity = size;
    char* const own = MapRoom(capacity);
    if (own == nullptr) {
        return nullptr;
    }
    if (keep != 0) {
        std::memcpy(own, Data(), keep);
    }
    UnmapRoom(m_own, m_ownCapacity);
    m_own = own;
    m_ownCapacity = capacity;
    return own;
}

bool ThreadStorage::GrowThreads(std::size_t size, std::size_t keep) noexcept
{
    ThreadStorageBuffer& thread = *m_thread;
    std::size_t capacity = (size + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
    capacity = capacity < kKeptMax ? capacity : kKeptMax;
    auto* const grown = static_cast<char*>(std::malloc(capacity));
    if (grown == nullptr) {
        return false;
    }
    if (keep != 0) {
        std::memcpy(grown, thread.data, keep);
    }
    if (!KeepUntilThreadEnd(grown)) {
        std::free(grown);
        return false;
    }
    std::free(thread.data);
    thread.data = grown;
    thread.capacity = capacity;
    return true;
}

}  // namespace tamsu_process
