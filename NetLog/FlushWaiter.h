// SPDX-License-Identifier: MIT
// One Flush call, waiting for several servers at once. Each server answers
// for its records written since the last flush that completed, up to the
// call: at once when they are all resolved already, else when the last of
// them has been in a post that ended. A flush that completes (every server
// answered before the deadline) then moves each server's account on, so
// that the next flush covers what comes after; one that runs out of time
// covers nothing and moves nothing.
#pragma once

#include "Mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

// How far a server's records have been answered for by completed flushes.
// Shared by the server's reporter and the flushes that answer for it, so
// that a flush can move it on after the reporter is gone.
struct FlushAccount {
    std::atomic<uint64_t> dwAnsweredThrough{0};  // the newest record answered for
    std::atomic<uint64_t> dwErrorsAnswered{0};   // the records lost unnumbered, answered for

    // Both only ever grow: concurrent flushes each move them as far as they
    // answered.
    void MoveOn(uint64_t dwThrough, uint64_t dwErrors)
    {
        RaiseTo(dwAnsweredThrough, dwThrough);
        RaiseTo(dwErrorsAnswered, dwErrors);
    }

private:
    static void RaiseTo(std::atomic<uint64_t>& value, uint64_t wanted)
    {
        uint64_t now = value.load(std::memory_order_relaxed);
        while (now < wanted &&
               !value.compare_exchange_weak(now, wanted, std::memory_order_relaxed)) {
        }
    }
};

class FlushWaiter {
public:
    enum class Outcome { kDelivered, kNotDelivered, kTimedOut };

    // One server's part: everything up to dwThrough (and dwErrors records
    // lost unnumbered), already resolved, delivered or not.
    void AddResolved(std::shared_ptr<FlushAccount> account, uint64_t dwThrough, uint64_t dwErrors,
                     bool bDelivered) TAMSU_EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        m_answers.push_back(Answer{std::move(account), dwThrough, dwErrors});
        m_bDelivered = m_bDelivered && bDelivered;
    }

    // One server's part still in the queue or in flight: the server calls
    // Done once for it.
    void AddPending(std::shared_ptr<FlushAccount> account, uint64_t dwThrough, uint64_t dwErrors)
        TAMSU_EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        m_answers.push_back(Answer{std::move(account), dwThrough, dwErrors});
        ++m_nPending;
    }

    void Done(bool bDelivered) TAMSU_EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        --m_nPending;
        m_bDelivered = m_bDelivered && bDelivered;
        m_done.notify_all();
    }

    // BLOCKS until every part is done or the deadline passes (a deadline in
    // the past does not wait). When every part is done, the accounts are
    // moved on and the outcome says whether all was delivered.
    Outcome WaitUntil(std::chrono::steady_clock::time_point deadline) TAMSU_EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        while (m_nPending > 0) {
            if (m_mutex.WaitUntil(m_done, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        if (m_nPending > 0) {
            return Outcome::kTimedOut;
        }
        for (const Answer& answer : m_answers) {
            answer.account->MoveOn(answer.dwThrough, answer.dwErrors);
        }
        return m_bDelivered ? Outcome::kDelivered : Outcome::kNotDelivered;
    }

private:
    struct Answer {
        std::shared_ptr<FlushAccount> account;
        uint64_t dwThrough = 0;
        uint64_t dwErrors = 0;
    };

    Mutex m_mutex;
    std::condition_variable m_done;
    std::vector<Answer> m_answers TAMSU_GUARDED_BY(m_mutex);
    int m_nPending TAMSU_GUARDED_BY(m_mutex) = 0;
    bool m_bDelivered TAMSU_GUARDED_BY(m_mutex) = true;
};
