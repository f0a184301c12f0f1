// Hooks (order, limits, duplicates, removal, take-over) and rings (sizes,
// bounds, bursts, index wrap, and a multi-producer multi-consumer stress).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "network/transport/spine/hook.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// The ids of the hooks that ran, in order.
std::vector<int> ran_;

// Each id makes a separate instantiation with its own address, so one body serves as many distinct
// hooks, and qk_hooks_deregister can tell two of them apart.
template <int Id, int Result = QK_HOOK_CONTINUE>
int Recording(void*, void*, void*, void*, void*) {
    ran_.push_back(Id);
    return Result;
}

// A hook table of its own, without a running library.
class TransportHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Clear();
        LogCapture::Install();
        ASSERT_EQ(qk_hooks_init(&ctx_), 0);
        ran_.clear();
    }
    void TearDown() override {
        // BadRecordsAndMissingTable cleans the context in its own body, so this can be the second
        // clean of the same context and has to tolerate that.
        qk_hooks_clean(&ctx_);
        SetNetLogHandler(NetLogHandlerStdOut);
    }
    // Value-initialised, so every pointer starts NULL, including `hooks`, until SetUp builds the
    // table.
    qk_ctx_t ctx_{};
};

TEST_F(TransportHookTest, HigherPriorityRunsFirst) {
    // Listed in ascending priority, so the expected order can only come from sorting, not from the
    // order of registration.
    const qk_hook_t hooks[] = {{Recording<0>, QK_HOOK_TYPE_PRE_POLL, 0},
                               {Recording<90>, QK_HOOK_TYPE_PRE_POLL, 90}};
    ASSERT_EQ(qk_hooks_register(hooks, 2), 0);
    EXPECT_EQ(qk_hook_run(QK_HOOK_TYPE_PRE_POLL), QK_HOOK_CONTINUE);
    EXPECT_EQ(ran_, (std::vector<int>{90, 0}));
    EXPECT_EQ(ctx_.hooks, g_qk_hooks);
}

TEST_F(TransportHookTest, FifthHookOfATypeIsRefused) {
    // The fifth record's priority, 50, would rank second. It is still refused, because what counts
    // is the number of entries in use and not the rank.
    const qk_hook_t hooks[] = {{Recording<1>, QK_HOOK_TYPE_PRE_EXIT, 1},
                               {Recording<3>, QK_HOOK_TYPE_PRE_EXIT, 3},
                               {Recording<2>, QK_HOOK_TYPE_PRE_EXIT, 2},
                               {Recording<100>, QK_HOOK_TYPE_PRE_EXIT, 100},
                               {Recording<50>, QK_HOOK_TYPE_PRE_EXIT, 50}};
    // A failure part-way does not roll back: the records stored before the refused one stay
    // registered and run below.
    EXPECT_EQ(qk_hooks_register(hooks, 5), -1700);
    EXPECT_EQ(LogCapture::Count("Failed to register hook caused not enough memory, type 10."), 1);
    qk_hook_run(QK_HOOK_TYPE_PRE_EXIT);
    EXPECT_EQ(ran_, (std::vector<int>{100, 3, 2, 1}));  // the first four stay
    // Other types are unaffected.
    const qk_hook_t other = {Recording<7>, QK_HOOK_TYPE_POST_POLL, 7};
    EXPECT_EQ(qk_hooks_register(&other, 1), 0);
}

TEST_F(TransportHookTest, SamePriorityTwiceIsLoggedAndSkipped) {
    const qk_hook_t hooks[] = {{Recording<1>, QK_HOOK_TYPE_POST_REG_MEM, 90},
                               {Recording<2>, QK_HOOK_TYPE_POST_REG_MEM, 90}};
    // A duplicate is no failure for the caller: the result is 0, the record registered first keeps
    // the priority, and the second never runs.
    EXPECT_EQ(qk_hooks_register(hooks, 2), 0);
    EXPECT_EQ(LogCapture::Count("Hook 1 priority 90 double register."), 1);
    EXPECT_EQ(LogCapture::Lines()[0].level, QK_LOG_WARNING);
    qk_hook_run(QK_HOOK_TYPE_POST_REG_MEM);
    EXPECT_EQ(ran_, (std::vector<int>{1}));
}

// Priority 0 on an empty table must not read as a duplicate of an empty entry.
TEST_F(TransportHookTest, PriorityZeroOnAnEmptyType) {
    const qk_hook_t h = {Recording<5>, QK_HOOK_TYPE_DUMP_EP_STAT, 0};
    EXPECT_EQ(qk_hooks_register(&h, 1), 0);
    qk_hook_run(QK_HOOK_TYPE_DUMP_EP_STAT);
    EXPECT_EQ(ran_, (std::vector<int>{5}));
}

TEST_F(TransportHookTest, DeregisterOneKeepsTheOther) {
    const qk_hook_t hooks[] = {{Recording<90>, QK_HOOK_TYPE_PRE_RECV_DONE, 90},
                               {Recording<0>, QK_HOOK_TYPE_PRE_RECV_DONE, 0}};
    ASSERT_EQ(qk_hooks_register(hooks, 2), 0);
    // This empties the first slot of the type. The remaining hook has to move up into it, since
    // qk_hook_run stops at the first NULL function and would never reach an entry behind a gap.
    qk_hooks_deregister(&hooks[0], 1);
    qk_hook_run(QK_HOOK_TYPE_PRE_RECV_DONE);
    EXPECT_EQ(ran_, (std::vector<int>{0}));
    // A record whose function differs removes nothing.
    const qk_hook_t stranger = {Recording<1>, QK_HOOK_TYPE_PRE_RECV_DONE, 0};
    // Type and priority equal those of the live hook, so the function comparison alone protects
    // it.
    qk_hooks_deregister(&stranger, 1);
    // Without this the list would still hold the 0 from the run above and read {0, 0}.
    ran_.clear();
    qk_hook_run(QK_HOOK_TYPE_PRE_RECV_DONE);
    EXPECT_EQ(ran_, (std::vector<int>{0}));
}

TEST_F(TransportHookTest, ResultOtherThanContinueTakesOver) {
    // The first hook returns 0, which differs from QK_HOOK_CONTINUE (-256). Even a plain success
    // code therefore ends the chain and becomes the result of qk_hook_run.
    const qk_hook_t hooks[] = {{Recording<100, 0>, QK_HOOK_TYPE_PRE_SEND, 100},
                               {Recording<0>, QK_HOOK_TYPE_PRE_SEND, 0}};
    ASSERT_EQ(qk_hooks_register(hooks, 2), 0);
    EXPECT_EQ(qk_hook_run(QK_HOOK_TYPE_PRE_SEND), 0);
    EXPECT_EQ(ran_, (std::vector<int>{100}));  // the normal path is not reached
}

TEST_F(TransportHookTest, ArgumentsReachTheHook) {
    // Static, so that the lambda can write to it without a capture; a lambda with captures would
    // not convert to the plain function pointer in qk_hook_t.
    static void* seen[5];
    const qk_hook_t h = {[](void* a, void* b, void* c, void* d, void* e) {
                             void* v[] = {a, b, c, d, e};
                             for (int i = 0; i < 5; ++i) seen[i] = v[i];
                             return 3;
                         },
                         QK_HOOK_TYPE_PRE_POLL, 1};
    ASSERT_EQ(qk_hooks_register(&h, 1), 0);
    int x[5];
    EXPECT_EQ(qk_hook_run(QK_HOOK_TYPE_PRE_POLL, &x[0], &x[1], &x[2], &x[3], &x[4]), 3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], &x[i]);
}

TEST_F(TransportHookTest, BadRecordsAndMissingTable) {
    // QK_HOOK_TYPE_NUM is 13, one past the last valid type, so it probes the exact edge of the
    // table.
    const qk_hook_t bad_type = {Recording<1>, QK_HOOK_TYPE_NUM, 1};
    EXPECT_EQ(qk_hooks_register(&bad_type, 1), -1700);
    // With a count of 0 even a bad record is not an error.
    EXPECT_EQ(qk_hooks_register(&bad_type, 0), 0);
    EXPECT_EQ(qk_hook_run(QK_HOOK_TYPE_NUM), QK_HOOK_CONTINUE);
    const qk_hook_t h = {Recording<1>, QK_HOOK_TYPE_PRE_SEND, 1};
    // Takes the table away early. The record `h` is valid, so the failure below can only come from
    // the missing table.
    qk_hooks_clean(&ctx_);
    EXPECT_EQ(g_qk_hooks, nullptr);
    EXPECT_EQ(qk_hooks_register(&h, 1), -1700);
    EXPECT_EQ(qk_hook_run(QK_HOOK_TYPE_PRE_SEND), QK_HOOK_CONTINUE);
    EXPECT_TRUE(ran_.empty());
}

// ---------------------------------------------------------------------------

struct RingDeleter {
    // unique_ptr skips its deleter for NULL, so a failed qk_ring_create never leads to a
    // qk_ring_free call here.
    void operator()(qk_ring_t* r) const { qk_ring_free(r); }
};
using RingPtr = std::unique_ptr<qk_ring_t, RingDeleter>;

// The ring only carries pointers and never follows them, so plain numbers can stand in for
// objects. The tests number items from 1, which keeps NULL from passing as an item.
void* Item(uintptr_t i) { return reinterpret_cast<void*>(i); }

TEST(TransportRingTest, SizeIsThePowerOfTwoAboveTheCapacity) {
    // The size is strictly above the capacity, so an exact power of two doubles: 4095 gives 4096,
    // but 4096 gives 8192. The last case is the largest capacity allowed, and its size, 2^31, is
    // the highest power of two that 32 bits hold.
    const struct {
        uint32_t capacity, size;
    } cases[] = {{0, 1}, {1, 2}, {2, 4}, {5, 8}, {4095, 4096}, {4096, 8192}, {0x7fffffff, 0x80000000u}};
    for (const auto& c : cases) EXPECT_EQ(qk_ring_size_for(c.capacity), c.size) << c.capacity;
    RingPtr r(qk_ring_create(4096));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 8192u);
    EXPECT_EQ(r->mask, 8191u);
    EXPECT_EQ(r->capacity, 4096u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r.get()) % 64, 0u);
    // Producers and consumers write their indices on separate cache lines, so neither side keeps
    // invalidating the other's.
    EXPECT_EQ(reinterpret_cast<char*>(&r->cons) - reinterpret_cast<char*>(&r->prod), 64);
}

TEST(TransportRingTest, HoldsExactlyItsCapacity) {
    RingPtr r(qk_ring_create(4096));
    for (uintptr_t i = 1; i <= 4096; ++i) ASSERT_EQ(qk_ring_enqueue(r.get(), Item(i)), 0) << i;
    // The capacity is the limit, not the 8192 slots: free space is 4096 + 0 - 4096 = 0, less than
    // the one slot asked for.
    EXPECT_EQ(qk_ring_enqueue(r.get(), Item(4097)), -1);
    // The count is masked with size - 1. 4096 & 8191 stays 4096, whereas a ring of just 4096 slots
    // would report 0 when full.
    EXPECT_EQ(qk_ring_count(r.get()), 4096u);
    void* out = nullptr;
    for (uintptr_t i = 1; i <= 4096; ++i) {
        ASSERT_EQ(qk_ring_dequeue(r.get(), &out), 0);
        ASSERT_EQ(out, Item(i));
    }
    EXPECT_EQ(qk_ring_dequeue(r.get(), &out), -1);
    EXPECT_EQ(qk_ring_count(r.get()), 0u);
}

TEST(TransportRingTest, BulkFormsTakeAllOrNoneAndBurstsTakeWhatIsThere) {
    RingPtr r(qk_ring_create(16));
    void* in[16];
    for (uintptr_t i = 0; i < 16; ++i) in[i] = Item(i + 1);
    EXPECT_EQ(qk_ring_enqueue_bulk(r.get(), in, 10), 10u);
    EXPECT_EQ(qk_ring_enqueue_bulk(r.get(), in, 7), 0u);  // 6 free: all or none
    // The refused call claimed nothing, so the count is unchanged.
    EXPECT_EQ(qk_ring_count(r.get()), 10u);
    void* out[256];
    EXPECT_EQ(qk_ring_dequeue_bulk(r.get(), out, 256), 10u);
    for (uintptr_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], Item(i + 1));
    EXPECT_EQ(qk_ring_dequeue_bulk(r.get(), out, 256), 0u);
    // A request for nothing also returns 0, so 0 means "full" only when n is above zero.
    EXPECT_EQ(qk_ring_enqueue_bulk(r.get(), in, 0), 0u);
}

// The indices run through 2^32: fullness and order must hold across the wrap.
TEST(TransportRingTest, IndicesWrapAround) {
    RingPtr r(qk_ring_create(4096));
    const uint32_t start = 0xffffffffu - 100;
    // Four equal indices describe an empty ring. Plain writes will do because no other thread uses
    // the ring yet.
    r->prod.head = r->prod.tail = r->cons.head = r->cons.tail = start;
    // The start lies 101 steps before 2^32, so the producer index passes zero in the first round
    // and stands at 3995 when the ring is full. Free space is then 4096 - 101 - 3995 = 0 modulo
    // 2^32. Slots run on without a jump, from 8191 to 0, because the size divides 2^32.
    for (int round = 0; round < 3; ++round) {
        for (uintptr_t i = 1; i <= 4096; ++i) ASSERT_EQ(qk_ring_enqueue(r.get(), Item(i)), 0) << i;
        EXPECT_EQ(qk_ring_enqueue(r.get(), Item(1)), -1);
        EXPECT_EQ(qk_ring_count(r.get()), 4096u);
        void* out = nullptr;
        for (uintptr_t i = 1; i <= 4096; ++i) {
            ASSERT_EQ(qk_ring_dequeue(r.get(), &out), 0);
            ASSERT_EQ(out, Item(i));
        }
        EXPECT_EQ(qk_ring_count(r.get()), 0u);
    }
}

TEST(TransportRingTest, RefusesWhatCannotBeBuilt) {
    LogCapture::Install();
    testing::internal::CaptureStdout();
    // One above QK_RING_MAX_CAPACITY: the next power of two would be 2^32, which a 32-bit size
    // cannot hold.
    EXPECT_EQ(qk_ring_create(0x80000000u), nullptr);
    EXPECT_EQ(qk_alloc_ring_aligned(64, 48), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot reserve memory"), std::string::npos);
    EXPECT_NE(out.find("qk_alloc_ring_aligned(): Invalid alignment: 48"), std::string::npos);
    void* p = qk_alloc_ring_aligned(100, 128);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
    free(p);
    // This suite has no fixture, so the test itself puts back the handler it replaced.
    SetNetLogHandler(NetLogHandlerStdOut);
}

// Four producers and four consumers, single and burst forms mixed, through a
// small ring: every item comes out exactly once.
TEST(TransportRingTest, ManyProducersAndConsumersConserveEveryItem) {
    constexpr uintptr_t kPerProducer = 20000;
    constexpr int kProducers = 4, kConsumers = 4;
    // 64 places for 80000 items keep the threads running into a full or an empty ring.
    RingPtr r(qk_ring_create(64));
    // One counter per item, indexed by its number; entry 0 stays unused.
    std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer + 1);
    std::atomic<uintptr_t> taken{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p)
        ts.emplace_back([&, p] {
            uintptr_t next = p * kPerProducer + 1;
            const uintptr_t end = next + kPerProducer;
            while (next < end) {
                void* batch[8];
                // 1 + next % 8 lies between 1 and 8, so the batch array is never overrun, and end
                // - next trims the last batch. Producer 0 sends 2 items from 1, 4 from 3, then 8
                // at a time from 7, and the final 2 from 19999.
                const uint32_t n = static_cast<uint32_t>(std::min<uintptr_t>(1 + next % 8, end - next));
                for (uint32_t i = 0; i < n; ++i) batch[i] = Item(next + i);
                // `next` advances only on success. A refused batch is rebuilt and sent again
                // whole, which is right only because a bulk enqueue stores all or nothing.
                if (n == 1 ? qk_ring_enqueue(r.get(), batch[0]) == 0
                           : qk_ring_enqueue_bulk(r.get(), batch, n) == n)
                    next += n;
                else
                    std::this_thread::yield();
            }
        });
    for (int c = 0; c < kConsumers; ++c)
        ts.emplace_back([&, c] {
            void* out[16];
            // An empty ring is no reason to stop, as producers may still be filling it; only the
            // shared total ends the loop.
            while (taken.load() < kProducers * kPerProducer) {
                // Even-numbered consumers take bursts of up to 16, odd-numbered ones a single item
                // at a time.
                const uint32_t n = c % 2 == 0 ? qk_ring_dequeue_bulk(r.get(), out, 16)
                                              : (qk_ring_dequeue(r.get(), out) == 0 ? 1u : 0u);
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                for (uint32_t i = 0; i < n; ++i) seen[reinterpret_cast<uintptr_t>(out[i])].fetch_add(1);
                taken.fetch_add(n);
            }
        });
    // Joining makes every thread's updates visible here, so the checks below see final values.
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(taken.load(), kProducers * kPerProducer);
    // The total alone could hide one lost item behind one delivered twice, so both are counted
    // separately.
    uintptr_t missing = 0, doubled = 0;
    for (uintptr_t i = 1; i < seen.size(); ++i) {
        if (seen[i] == 0) ++missing;
        if (seen[i] > 1) ++doubled;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(qk_ring_count(r.get()), 0u);
}

}  // namespace
}  // namespace qk_test
