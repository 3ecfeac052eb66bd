// SPDX-License-Identifier: MIT
// A standard mutex that the thread-safety analysis knows as a lock, and
// the scoped lock that goes with it. libstdc++'s std::mutex carries no
// annotations, so members guarded by one could not be checked.
#pragma once

#include "ThreadAnnotations.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TAMSU_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TAMSU_ACQUIRE() { m_mutex.lock(); }
    void unlock() TAMSU_RELEASE() { m_mutex.unlock(); }
    bool try_lock() TAMSU_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // Takes the mutex if it can before deadline, for a call that must never
    // wait longer than it was told, the lock included. It tries again every
    // 100 us: the mutex is meant for sections of microseconds, and a holder
    // of long (a removal joining a writer) is given up on at the deadline.
    // (A timed mutex would do without polling, but ThreadSanitizer does not
    // follow the system call it waits with.)
    template <typename Clock, typename Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
        TAMSU_TRY_ACQUIRE(true)
    {
        constexpr std::chrono::microseconds kRetry{100};
        while (!m_mutex.try_lock()) {
            const auto now = Clock::now();
            if (now >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::min<typename Clock::duration>(deadline - now, kRetry));
        }
        return true;
    }

    // Waits on condition with this mutex held, as std::condition_variable
    // does: released while waiting, held again on return.
    void Wait(std::condition_variable& condition) TAMSU_REQUIRES(this)
    {
        std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
        condition.wait(held);
        held.release();
    }

    template <typename Clock, typename Duration>
    std::cv_status WaitUntil(std::condition_variable& condition,
                             const std::chrono::time_point<Clock, Duration>& deadline)
        TAMSU_REQUIRES(this)
    {
        std::unique_lock<std::mutex> held(m_mutex, std::adopt_lock);
        const std::cv_status status = condition.wait_until(held, deadline);
        held.release();
        return status;
    }

private:
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction; with AdoptLock, one
// that the caller has taken already.
struct AdoptLock {};

template <typename Lockable>
class TAMSU_SCOPED_CAPABILITY BasicLock {
public:
    explicit BasicLock(Lockable& mutex) TAMSU_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    BasicLock(Lockable& mutex, AdoptLock) TAMSU_REQUIRES(mutex) : m_mutex(mutex) {}
    ~BasicLock() TAMSU_RELEASE() { m_mutex.unlock(); }
    BasicLock(const BasicLock&) = delete;
    BasicLock& operator=(const BasicLock&) = delete;

private:
    Lockable& m_mutex;
};

using MutexLock = BasicLock<Mutex>;
