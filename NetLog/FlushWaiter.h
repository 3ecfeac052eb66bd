// SPDX-License-Identifier: MIT
// One Flush call waiting for several servers at once: each server it waits
// for says once when the records it had at the call's start have all been
// in posts that ended, and whether every one of them was delivered.
#pragma once

#include "Mutex.h"

#include <chrono>
#include <condition_variable>

class FlushWaiter {
public:
    // One more server to wait for.
    void Expect()
    {
        MutexLock lock(m_mutex);
        ++m_nPending;
    }

    // A server is done; delivered is false when any of its records was lost.
    void Done(bool delivered)
    {
        MutexLock lock(m_mutex);
        --m_nPending;
        m_bDelivered = m_bDelivered && delivered;
        m_done.notify_all();
    }

    // BLOCKS until every server expected is done or the deadline passes.
    // True when all were done in time and every record was delivered.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        MutexLock lock(m_mutex);
        while (m_nPending > 0) {
            if (m_mutex.WaitUntil(m_done, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        return m_nPending == 0 && m_bDelivered;
    }

private:
    Mutex m_mutex;
    std::condition_variable m_done;
    int m_nPending TAMSU_GUARDED_BY(m_mutex) = 0;
    bool m_bDelivered TAMSU_GUARDED_BY(m_mutex) = true;
};
