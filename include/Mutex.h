// SPDX-License-Identifier: MIT
// A standard mutex that the thread-safety analysis knows as a lock, and
// the scoped lock that goes with it. libstdc++'s std::mutex carries no
// annotations, so members guarded by one could not be checked.
#pragma once

#include "ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class TAMSU_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TAMSU_ACQUIRE() { m_mutex.lock(); }
    void unlock() TAMSU_RELEASE() { m_mutex.unlock(); }
    bool try_lock() TAMSU_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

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

// Holds the mutex from construction to destruction.
class TAMSU_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TAMSU_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() TAMSU_RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};
