#include "common/executor/mpmc_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <thread>
#include <vector>

namespace moruk::tevo::common {
namespace {

// One consumer of values p * per_producer + i until all are popped; each
// consumer sees any one producer's values in order.
void Consume(MpmcQueue<uint64_t>& q, int producers, int per_producer, std::vector<std::atomic<int>>& seen,
             std::atomic<int>& popped) {
    std::vector<int64_t> last(producers, -1);
    uint64_t v;
    while (popped.load() < producers * per_producer) {
        if (!q.pop(v)) continue;
        seen[v].fetch_add(1);
        const int p = static_cast<int>(v / per_producer);
        EXPECT_GT(static_cast<int64_t>(v), last[p]);
        last[p] = static_cast<int64_t>(v);
        popped.fetch_add(1);
    }
}

TEST(MpmcQueue, FifoAndGrowthPastTheReservation) {
    MpmcQueue<uint64_t> q(4);
    uint64_t v = 0;
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.pop(v));
    for (uint64_t i = 0; i < 5000; ++i) q.push(i);  // several chunks
    EXPECT_FALSE(q.empty());
    for (uint64_t i = 0; i < 5000; ++i) {
        ASSERT_TRUE(q.pop(v));
        ASSERT_EQ(v, i);
    }
    EXPECT_FALSE(q.pop(v));
    EXPECT_TRUE(q.empty());
}

TEST(MpmcQueue, ConcurrentProducersAndConsumersPassEveryValueOnce) {
    const int producers = 4, consumers = 4, per_producer = 20000;
    MpmcQueue<uint64_t> q(16);
    std::vector<std::atomic<int>> seen(producers * per_producer);
    std::atomic<int> popped{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) q.push(uint64_t(p) * per_producer + i);
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] { Consume(q, producers, per_producer, seen, popped); });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto& s) { return s.load() == 1; }));
    EXPECT_TRUE(q.empty());
}

// Capacities across the chunk sizes: below the first chunk, at a chunk's end
// and inside a later chunk.
TEST(MpmcQueue, BoundedHoldsExactlyItsCapacity) {
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}, size_t{1023}, size_t{1024}, size_t{5000}}) {
        SCOPED_TRACE(capacity);
        MpmcQueue<uint64_t> q(capacity, kMpmcBounded);
        EXPECT_TRUE(q.bounded());
        // Twice round: nodes come back to the free list and the limit holds.
        for (int round = 0; round < 2; ++round) {
            for (uint64_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.try_push(i));
            EXPECT_FALSE(q.try_push(99));
            EXPECT_THROW(q.push(99), std::bad_alloc);
            uint64_t v = 0;
            for (uint64_t i = 0; i < capacity; ++i) {
                ASSERT_TRUE(q.pop(v));
                ASSERT_EQ(v, i);
            }
            EXPECT_FALSE(q.pop(v));
        }
    }
}

TEST(MpmcQueue, BoundedTakesAgainWhatWasPopped) {
    MpmcQueue<uint64_t> q(2, kMpmcBounded);
    uint64_t v = 0;
    ASSERT_TRUE(q.try_push(1));
    ASSERT_TRUE(q.try_push(2));
    EXPECT_FALSE(q.try_push(3));
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 1u);
    q.push(4);  // a freed node, no growth
    EXPECT_FALSE(q.try_push(5));
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 2u);
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 4u);
}

TEST(MpmcQueue, UnboundedTryPushUsesOnlyFreeNodes) {
    MpmcQueue<uint64_t> q(0);  // one chunk of nodes, nothing more without push
    uint64_t pushed = 0;
    while (q.try_push(pushed)) ++pushed;
    EXPECT_EQ(pushed, 1023u);  // the first chunk less the dummy
    q.push(pushed);            // grows
    EXPECT_TRUE(q.try_push(pushed + 1));
}

// Producers spin on refusals of a small bounded queue while consumers drain
// it: nothing lost, nothing twice, per-producer order kept.
TEST(MpmcQueue, BoundedUnderContention) {
    const int producers = 4, consumers = 2, per_producer = 20000;
    MpmcQueue<uint64_t> q(8, kMpmcBounded);
    std::vector<std::atomic<int>> seen(producers * per_producer);
    std::atomic<int> popped{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                while (!q.try_push(uint64_t(p) * per_producer + i)) std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] { Consume(q, producers, per_producer, seen, popped); });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto& s) { return s.load() == 1; }));
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace moruk::tevo::common
