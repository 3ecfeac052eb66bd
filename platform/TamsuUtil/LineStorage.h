// SPDX-License-Identifier: MIT
// Where one call of the local log builds its line: never on the caller's
// stack, which hosts with small thread stacks, coroutines or signal stacks
// cannot spare.
//
// Each thread keeps one buffer between calls, grown to its longest line up
// to kKeptMax bytes. A longer line, and a call nested in another on the same
// thread (a signal handler that logs while a line is being built or
// written), get a buffer of their own, mapped for the call. A thread's
// buffer is freed when the thread ends; at unload, those of the threads
// still alive are left. Not synchronised: each object belongs to one call on
// one thread.
#pragma once

#include <cstddef>

namespace tamsu_util {

struct ThreadLineBuffer;  // what a thread keeps between calls

class LineStorage {
public:
    // The most a thread keeps between calls: as much as the facade keeps
    // for a message, so that the line of a 64 KiB message, which is longer
    // than the message by its prefix, is built in it too and not in pages
    // mapped and faulted in anew on every call.
    static constexpr std::size_t kKeptMax = 128 * 1024;

    // Takes the thread's buffer, unless a call on this thread holds it.
    LineStorage() noexcept;
    // Frees a buffer of the call's own; gives the thread's back.
    ~LineStorage();

    LineStorage(const LineStorage&) = delete;
    LineStorage& operator=(const LineStorage&) = delete;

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

    ThreadLineBuffer* m_thread = nullptr;  // the thread's buffer, while this call holds it
    char* m_own = nullptr;                 // a buffer of this call's own
    std::size_t m_ownCapacity = 0;
};

}  // namespace tamsu_util
