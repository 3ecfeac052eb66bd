// SPDX-License-Identifier: MIT
// concurrent_dueue: the bounded, blocking FIFO between the threads that log
// and one writer thread.
//
// Contract, per operation:
//  - push_back      never waits for a taker, only for the mutex. Refuses
//                   (returns false) unless the queue is started. With a bound
//                   N > 0 the queue holds at most N + 1 records: a push onto a
//                   queue holding more than N drops the oldest record first
//                   (one form hands it to the caller).
//  - wait_and_pop_front_all
//                   BLOCKS while the queue is empty and not stopped, then
//                   moves every queued record, oldest first, into the
//                   caller's vector. Returns their number, or 0 once stopped.
//  - wait_until_not_empty, pop_front_all_now
//                   the same take in two steps, for a taker that must note
//                   the take under a lock of its own, which it cannot hold
//                   while it waits: the first BLOCKS as the take does, the
//                   second never blocks.
//  - Start / Stop   open / close the queue. Stop discards every queued record
//                   and releases all takers, which then return 0.
//  - SetMaxBufCount stores the bound; call it before the queue is shared.
//  - GetCounts      what went through the queue so far, under the mutex.
//
// Every record queued gets the next number, from 1. Since a full queue
// drops its oldest record, what a take moves out is always a run of
// consecutive numbers, and a gap between two takes is the number of
// records dropped in between.
//
// A failed record copy (out of memory) leaves the operation as an exception
// with the mutex released and the queue consistent.
#pragma once

#include "Mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

template <typename Data>
class concurrent_dueue {
public:
    struct Counts {
        uint64_t dwPushed = 0;      // records queued so far: the number of the newest
        uint64_t dwDropped = 0;     // records dropped as the oldest of a full queue
        uint64_t dwTakenFirst = 0;  // the numbers of the last take's records; 0 before any
        uint64_t dwTakenLast = 0;
        std::size_t nQueued = 0;  // records in the queue now
    };

    concurrent_dueue() = default;
    ~concurrent_dueue() { Stop(); }

    concurrent_dueue(const concurrent_dueue&) = delete;
    concurrent_dueue& operator=(const concurrent_dueue&) = delete;

    // 0 or less means no bound. Not synchronised: set before sharing.
    void SetMaxBufCount(int32_t nSize) { m_MaxBufCount = nSize; }

    void Start()
    {
        MutexLock lock(the_mutex);
        bStart = true;
        bGobalExit = false;
        the_condition_variable.notify_all();
    }

    void Stop()
    {
        MutexLock lock(the_mutex);
        bStart = false;
        bGobalExit = true;
        the_dueue.clear();
        the_condition_variable.notify_all();
    }

    bool push_back(const Data& data)
    {
        Data dropped;
        return push_back(Data(data), dropped);
    }

    bool push_back(Data&& data)
    {
        Data dropped;
        return push_back(std::move(data), dropped);
    }

    // The same, moving the oldest record that a full queue drops into
    // dropped (left alone otherwise), for the caller to destroy after the
    // locks it holds: the push itself stays short.
    bool push_back(Data&& data, Data& dropped)
    {
        if (!bStart) {
            return false;
        }
        MutexLock lock(the_mutex);
        if (IsFull()) {
            dropped = std::move(the_dueue.front());
            the_dueue.pop_front();
            ++m_dwDropped;
        }
        const bool wasEmpty = the_dueue.empty();
        the_dueue.push_back(std::move(data));
        ++m_dwPushed;
        // Takers wait only while the queue is empty.
        if (wasEmpty) {
            the_condition_variable.notify_all();
        }
        return true;
    }

    int32_t wait_and_pop_front_all(std::vector<Data>& popped_value)
    {
        uint64_t dwFirst = 0;
        uint64_t dwLast = 0;
        return wait_and_pop_front_all(popped_value, dwFirst, dwLast);
    }

    // The same, and the numbers of the first and the last record taken.
    // Room for every record is made before the first one is moved, so a
    // failure to make it takes nothing.
    int32_t wait_and_pop_front_all(std::vector<Data>& popped_value, uint64_t& dwFirst,
                                   uint64_t& dwLast)
    {
        popped_value.clear();
        MutexLock lock(the_mutex);
        WaitWhileEmpty();
        return PopAll(popped_value, dwFirst, dwLast);
    }

    // False once the queue is stopped; true when it holds a record.
    bool wait_until_not_empty()
    {
        MutexLock lock(the_mutex);
        WaitWhileEmpty();
        return !bGobalExit;
    }

    // wait_and_pop_front_all without the wait: 0 when the queue is empty
    // or stopped.
    int32_t pop_front_all_now(std::vector<Data>& popped_value, uint64_t& dwFirst, uint64_t& dwLast)
    {
        popped_value.clear();
        MutexLock lock(the_mutex);
        return PopAll(popped_value, dwFirst, dwLast);
    }

    Counts GetCounts()
    {
        MutexLock lock(the_mutex);
        Counts counts;
        counts.dwPushed = m_dwPushed;
        counts.dwDropped = m_dwDropped;
        counts.dwTakenFirst = m_dwTakenFirst;
        counts.dwTakenLast = m_dwTakenLast;
        counts.nQueued = the_dueue.size();
        return counts;
    }

private:
    void WaitWhileEmpty() TAMSU_REQUIRES(the_mutex)
    {
        while (the_dueue.empty() && !bGobalExit) {
            the_mutex.Wait(the_condition_variable);
        }
    }

    int32_t PopAll(std::vector<Data>& popped_value, uint64_t& dwFirst, uint64_t& dwLast)
        TAMSU_REQUIRES(the_mutex)
    {
        if (bGobalExit || the_dueue.empty()) {
            return 0;
        }
        popped_value.reserve(the_dueue.size());
        while (!the_dueue.empty()) {
            popped_value.push_back(std::move(the_dueue.front()));
            the_dueue.pop_front();
        }
        m_dwTakenLast = m_dwPushed;
        m_dwTakenFirst = m_dwPushed - popped_value.size() + 1;
        dwFirst = m_dwTakenFirst;
        dwLast = m_dwTakenLast;
        return static_cast<int32_t>(popped_value.size());
    }

    // The strict test before appending is what lets the queue hold one
    // record beyond its bound.
    bool IsFull() const TAMSU_REQUIRES(the_mutex)
    {
        return m_MaxBufCount > 0 && static_cast<int32_t>(the_dueue.size()) > m_MaxBufCount;
    }

    std::deque<Data> the_dueue TAMSU_GUARDED_BY(the_mutex);
    Mutex the_mutex;
    std::condition_variable the_condition_variable;
    std::atomic<bool> bGobalExit{false};
    std::atomic<bool> bStart{false};
    int32_t m_MaxBufCount = 0;
    uint64_t m_dwPushed TAMSU_GUARDED_BY(the_mutex) = 0;
    uint64_t m_dwDropped TAMSU_GUARDED_BY(the_mutex) = 0;
    uint64_t m_dwTakenFirst TAMSU_GUARDED_BY(the_mutex) = 0;
    uint64_t m_dwTakenLast TAMSU_GUARDED_BY(the_mutex) = 0;
};
