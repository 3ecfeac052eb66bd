// SPDX-License-Identifier: MIT
// Where one call builds a text (the logger's message, the local log's
// line): never on the caller's stack, which hosts with small thread stacks,
// coroutines or signal stacks cannot spare.
//
// Each thread keeps one buffer between calls, grown to its longest text up
// to kKeptMax bytes. A longer text, and a call nested in another on the same
// thread (a signal handler that logs while a text is being built or
// written), get a buffer of their own, mapped for the call. A thread's
// buffer is freed when the thread ends; at unload, those of the threads
// still alive are left. Not synchronised: each object belongs to one call on
// one thread.
//
// Compiled into each library that uses it (a static library of hidden
// symbols), so that each keeps a buffer of its own per thread: the logger's
// message and the local log's line of the same call never share one.
#pragma once

#include <cstddef>

namespace tamsu_process {

struct ThreadStorageBuffer;  // what a thread keeps between calls

class ThreadStorage {
public:
    // The most a thread keeps between calls: enough for a 64 KiB message and
    // the local log's line of it, which is longer by its prefix, so that
    // neither is built in pages mapped and faulted in anew on every call.
    static constexpr std::size_t kKeptMax = 128 * 1024;

    // Takes the thread's buffer, unless a call on this thread holds it.
    ThreadStorage() noexcept;
    // Frees a buffer of the call's own; gives the thread's back.
    ~ThreadStorage();

    ThreadStorage(const ThreadStorage&) = delete;
    ThreadStorage& operator=(const ThreadStorage&) = delete;

    // Room for size bytes, the first keep of them those held now; null when
    // no memory can be had (what is held stays).
    char* Reserve(std::size_t size, std::size_t keep) noexcept;

    // What Reserve gave last, and its size; null and 0 before.
    char* Data() const noexcept;
    std::size_t Capacity() const noexcept;

    // What the calling thread keeps now, for the tests of the cap.
    static std::size_t KeptCapacity() noexcept;

private:
    bool GrowThreads(std::size_t size, std::size_t keep) noexcept;

    ThreadStorageBuffer* m_thread = nullptr;  // the thread's buffer, while this call holds it
    char* m_own = nullptr;                    // a buffer of this call's own
    std::size_t m_ownCapacity = 0;
};

}  // namespace tamsu_process
