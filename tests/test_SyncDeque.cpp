// SPDX-License-Identifier: MIT
#include "SyncDeque.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = concurrent_dueue<int>;
using namespace std::chrono_literals;

std::vector<int> Range(int first, int last)
{
    std::vector<int> values;
    for (int value = first; value <= last; ++value) {
        values.push_back(value);
    }
    return values;
}

// Runs a take on its own thread, so a test can see whether it is still blocked.
class BackgroundTake {
public:
    explicit BackgroundTake(Queue& queue)
        : m_result(std::async(std::launch::async, [this, &queue] {
              const int32_t count = queue.wait_and_pop_front_all(m_taken);
              return count;
          }))
    {
    }
    bool StillWaitingAfter(std::chrono::milliseconds time)
    {
        return m_result.wait_for(time) == std::future_status::timeout;
    }
    int32_t Result() { return m_result.get(); }
    const std::vector<int>& Taken() const { return m_taken; }

private:
    std::vector<int> m_taken;
    std::future<int32_t> m_result;
};

TEST(SyncDeque, NewQueueRefusesRecordsUntilStarted)
{
    Queue queue;
    EXPECT_FALSE(queue.push_back(1));
    queue.Start();
    EXPECT_TRUE(queue.push_back(2));
    std::vector<int> taken;
    EXPECT_EQ(queue.wait_and_pop_front_all(taken), 1);
    EXPECT_EQ(taken, std::vector<int>{2});
}

struct BoundCase {
    int32_t bound;
    int pushes;
    int firstKept;
};

class SyncDequeBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SyncDequeBound, KeepsBoundPlusOneNewestRecordsInPushOrder)
{
    const BoundCase c = GetParam();
    Queue queue;
    queue.SetMaxBufCount(c.bound);
    queue.Start();
    for (int value = 1; value <= c.pushes; ++value) {
        ASSERT_TRUE(queue.push_back(value));
    }
    std::vector<int> taken;
    const int32_t count = queue.wait_and_pop_front_all(taken);
    EXPECT_EQ(taken, Range(c.firstKept, c.pushes));
    EXPECT_EQ(count, static_cast<int32_t>(taken.size()));
}

INSTANTIATE_TEST_SUITE_P(Bounds, SyncDequeBound,
                         ::testing::Values(BoundCase{300, 301, 1},  // exactly full: nothing dropped
                                           BoundCase{300, 302, 2},  // first record dropped
                                           BoundCase{300, 1000, 700}, BoundCase{1, 2, 1},
                                           BoundCase{1, 5, 4}, BoundCase{0, 1000, 1},  // no bound
                                           BoundCase{-5, 1000, 1}));

TEST(SyncDeque, LoweringTheBoundDropsOnlyOneRecordPerPush)
{
    Queue queue;
    queue.Start();
    for (int value = 1; value <= 10; ++value) {
        queue.push_back(value);
    }
    queue.SetMaxBufCount(2);
    queue.push_back(11);
    std::vector<int> taken;
    EXPECT_EQ(queue.wait_and_pop_front_all(taken), 10);
    EXPECT_EQ(taken, Range(2, 11));
}

// The oldest record a full queue drops goes to the caller, who frees it
// after its own lock; a push that drops nothing leaves the caller's alone.
// A taker waiting after an earlier take is woken by the next push.
TEST(SyncDeque, APushOntoAFullQueueHandsTheDroppedRecordToTheCaller)
{
    Queue queue;
    queue.SetMaxBufCount(2);
    queue.Start();
    std::vector<int> dropped;
    for (int value = 1; value <= 6; ++value) {
        int out = -1;
        ASSERT_TRUE(queue.push_back(static_cast<int>(value), out));
        dropped.push_back(out);
    }
    EXPECT_EQ(dropped, (std::vector<int>{-1, -1, -1, 1, 2, 3}));
    EXPECT_EQ(queue.GetCounts().dwDropped, 3u);
    std::vector<int> taken;
    EXPECT_EQ(queue.wait_and_pop_front_all(taken), 3);
    EXPECT_EQ(taken, Range(4, 6));

    BackgroundTake take(queue);
    EXPECT_TRUE(take.StillWaitingAfter(50ms));
    int out = -1;
    queue.push_back(7, out);
    queue.push_back(8, out);
    EXPECT_EQ(out, -1);
    EXPECT_GE(take.Result(), 1);
    ASSERT_FALSE(take.Taken().empty());
    EXPECT_EQ(take.Taken().front(), 7);
}

// The take in two steps, as a writer that notes it under a lock of its own
// makes it: the wait blocks as the take does and takes nothing; the take
// that follows takes everything pushed by then, numbered, and never waits.
TEST(SyncDeque, TheTwoStepTakeWaitsThenTakesEverythingWithoutWaiting)
{
    Queue queue;
    queue.Start();
    std::vector<int> taken;
    uint64_t first = 0;
    uint64_t last = 0;
    EXPECT_EQ(queue.pop_front_all_now(taken, first, last), 0);  // empty: no wait
    auto waited = std::async(std::launch::async, [&queue] { return queue.wait_until_not_empty(); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    queue.push_back(1);
    EXPECT_TRUE(waited.get());
    queue.push_back(2);
    EXPECT_TRUE(queue.wait_until_not_empty());  // records there: returns at once
    EXPECT_EQ(queue.pop_front_all_now(taken, first, last), 2);
    EXPECT_EQ(taken, (std::vector<int>{1, 2}));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 2u);
    // Once stopped, the wait ends false and the take takes nothing, also
    // what was pushed before.
    queue.push_back(3);
    EXPECT_EQ(queue.GetCounts().nQueued, 1u);
    queue.Stop();
    EXPECT_FALSE(queue.wait_until_not_empty());
    EXPECT_EQ(queue.pop_front_all_now(taken, first, last), 0);
    EXPECT_TRUE(taken.empty());
}

TEST(SyncDeque, AStopReleasesATwoStepWaitOnAnEmptyQueue)
{
    Queue queue;
    queue.Start();
    auto waited = std::async(std::launch::async, [&queue] { return queue.wait_until_not_empty(); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    queue.Stop();
    EXPECT_FALSE(waited.get());
}

TEST(SyncDeque, TakeOnEmptyQueueWaitsForOnePush)
{
    Queue queue;
    queue.Start();
    BackgroundTake take(queue);
    EXPECT_TRUE(take.StillWaitingAfter(50ms));
    queue.push_back(7);
    EXPECT_EQ(take.Result(), 1);
    EXPECT_EQ(take.Taken(), std::vector<int>{7});
}

TEST(SyncDeque, TakeEmptiesTheCallersVectorFirst)
{
    Queue queue;
    queue.Start();
    std::vector<int> taken{100, 200, 300};
    queue.push_back(1);
    queue.push_back(2);
    EXPECT_EQ(queue.wait_and_pop_front_all(taken), 2);
    EXPECT_EQ(taken, (std::vector<int>{1, 2}));
}

TEST(SyncDeque, StopReleasesAWaitingTakerWithZero)
{
    Queue queue;
    queue.Start();
    BackgroundTake take(queue);
    EXPECT_TRUE(take.StillWaitingAfter(20ms));
    queue.Stop();
    EXPECT_EQ(take.Result(), 0);
    EXPECT_TRUE(take.Taken().empty());
}

TEST(SyncDeque, TakeOnNeverStartedQueueWaitsUntilStop)
{
    Queue queue;
    BackgroundTake take(queue);
    EXPECT_TRUE(take.StillWaitingAfter(50ms));
    queue.Stop();
    EXPECT_EQ(take.Result(), 0);
}

TEST(SyncDeque, StopDiscardsQueuedRecordsAndRefusesNewOnes)
{
    Queue queue;
    queue.Start();
    queue.push_back(1);
    queue.push_back(2);
    queue.Stop();
    std::vector<int> taken{9};
    EXPECT_EQ(queue.wait_and_pop_front_all(taken), 0);
    EXPECT_TRUE(taken.empty());
    EXPECT_FALSE(queue.push_back(3));
    queue.Stop();  // a second Stop, as the owner's and the queue's destructors do
    EXPECT_EQ(queue.wait_and_pop_front_all(taken), 0);
}

TEST(SyncDeque, StartAfterStopOpensTheQueueAgain)
{
    Queue queue;
    queue.Start();
    queue.push_back(1);
    queue.Stop();
    queue.Start();
    BackgroundTake take(queue);
    EXPECT_TRUE(take.StillWaitingAfter(50ms));  // the discarded record does not come back
    EXPECT_TRUE(queue.push_back(2));
    EXPECT_EQ(take.Result(), 1);
    EXPECT_EQ(take.Taken(), std::vector<int>{2});
}

TEST(SyncDeque, ConcurrentProducersKeepEachOnesOrder)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    concurrent_dueue<std::pair<int, int>> queue;
    queue.Start();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                queue.push_back({p, i});
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    std::vector<std::pair<int, int>> batch;
    while (received < kProducers * kPerProducer) {
        ASSERT_GT(queue.wait_and_pop_front_all(batch), 0);
        for (const auto& record : batch) {
            ASSERT_EQ(record.second, next[static_cast<size_t>(record.first)]++);
            ++received;
        }
    }
    for (auto& producer : producers) {
        producer.join();
    }
}

}  // namespace
