// Generation arrays: the live and free rules, the reuse distance, high_water,
// refused updates, and lock-free lookups while one writer inserts and removes
// with deferred frees.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

struct ArrayFree {
    void operator()(qk_ep_array_t* a) const { qk_ep_array_destroy(a); }
};
using Array = std::unique_ptr<qk_ep_array_t, ArrayFree>;

Array Make(uint32_t capacity) {
    Array a(qk_ep_array_create(capacity));
    EXPECT_NE(a, nullptr);
    return a;
}

void* Val(uint64_t key) { return reinterpret_cast<void*>(key * 16); }

bool Live(const qk_ep_array_t* a, uint32_t i) { return a->entries[i].stamp >= a->generation; }

std::vector<uint32_t> LiveIndices(const qk_ep_array_t* a) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < a->capacity; ++i)
        if (Live(a, i)) out.push_back(i);
    return out;
}

// What holds between updates: live entries carry the generation exactly,
// nothing is ahead of it, high_water is one past the highest live entry, and
// the spare entry stays untouched.
void ExpectSound(const qk_ep_array_t* a) {
    uint32_t top = 0;
    for (uint32_t i = 0; i < a->capacity; ++i) {
        const qk_ep_array_entry_t& e = a->entries[i];
        EXPECT_LE(e.stamp, a->generation) << "entry " << i;
        if (e.stamp == a->generation) {
            top = i + 1;
            EXPECT_EQ(qk_ep_array_find(a, e.key), e.value) << "entry " << i;
        }
    }
    EXPECT_EQ(a->high_water, top);
    const qk_ep_array_entry_t& spare = a->entries[a->capacity];
    EXPECT_EQ(spare.stamp | spare.key, 0u);
    EXPECT_EQ(spare.value, nullptr);
}

struct Snapshot {
    uint64_t generation;
    uint32_t high_water;
    std::vector<uint64_t> stamps;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Snap(const qk_ep_array_t* a) {
    Snapshot s{a->generation, a->high_water, {}};
    for (uint32_t i = 0; i <= a->capacity; ++i) s.stamps.push_back(a->entries[i].stamp);
    return s;
}

TEST(EpArrayTest, CreateStartsEmptyAtGenerationOne) {
    EXPECT_EQ(qk_ep_array_create(0), nullptr);
    for (uint32_t cap : {QK_EP_ARRAY_EP_NUM, QK_EP_ARRAY_CH_NUM}) {
        Array a = Make(cap);
        EXPECT_EQ(a->generation, 1u);
        EXPECT_EQ(a->capacity, cap);
        EXPECT_EQ(a->high_water, 0u);
        EXPECT_TRUE(LiveIndices(a.get()).empty());
        EXPECT_EQ(qk_ep_array_find(a.get(), 0), nullptr);
        ExpectSound(a.get());
    }
}

TEST(EpArrayTest, LiveEntriesFollowTheGenerationAndRemovedOnesFallBehind) {
    Array a = Make(QK_EP_ARRAY_CH_NUM);
    for (uint64_t k = 1; k <= 3; ++k) {
        EXPECT_EQ(qk_ep_array_insert(a.get(), k, Val(k)), static_cast<int>(k - 1));
        EXPECT_EQ(a->generation, k + 1);
        ExpectSound(a.get());
    }
    EXPECT_EQ(qk_ep_array_remove(a.get(), 2), 0);
    EXPECT_EQ(a->generation, 5u);
    EXPECT_EQ(a->entries[1].stamp, 4u);  // kept: one behind
    EXPECT_EQ(LiveIndices(a.get()), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(qk_ep_array_find(a.get(), 2), nullptr);
    EXPECT_EQ(qk_ep_array_find(a.get(), 3), Val(3));
    // The removed entry is not free yet; a never-used one is.
    EXPECT_EQ(qk_ep_array_insert(a.get(), 4, Val(4)), 3);
    EXPECT_EQ(a->entries[1].stamp, 4u);
    ExpectSound(a.get());
}

// Insert-remove pairs: an entry comes back 9 pairs (more than 16 updates)
// after it was removed, so the array cycles through 9 entries and high_water
// follows the single live one.
TEST(EpArrayTest, AlternatingUpdatesCycleThroughNineEntries) {
    Array a = Make(QK_EP_ARRAY_CH_NUM);
    for (uint64_t p = 0; p < 40; ++p) {
        ASSERT_EQ(qk_ep_array_insert(a.get(), p + 1, Val(p + 1)), static_cast<int>(p % 9)) << "pair " << p;
        EXPECT_EQ(a->high_water, p % 9 + 1);
        ASSERT_EQ(qk_ep_array_remove(a.get(), p + 1), 0);
        EXPECT_EQ(a->high_water, 0u);
        ExpectSound(a.get());
    }
}

// A full array with one entry just removed: that entry is the only candidate,
// and it is refused until 15 further updates have passed; the 16th takes it.
TEST(EpArrayTest, RemovedEntryIsReusedOnlyByTheSixteenthUpdate) {
    struct Case {
        uint32_t further;  // updates between the removal and the insert
        int expect;        // what the insert gives
    };
    for (const Case c : {Case{0, -1}, Case{1, -1}, Case{14, -1}, Case{15, 5}}) {
        SCOPED_TRACE(c.further);
        Array a = Make(QK_EP_ARRAY_CH_NUM);
        for (uint64_t k = 1; k <= QK_EP_ARRAY_CH_NUM; ++k) ASSERT_GE(qk_ep_array_insert(a.get(), k, Val(k)), 0);
        ASSERT_EQ(qk_ep_array_remove(a.get(), 6), 0);  // entry 5
        for (uint32_t i = 0; i < c.further; ++i) ASSERT_EQ(qk_ep_array_remove(a.get(), QK_EP_ARRAY_CH_NUM - i), 0);
        EXPECT_EQ(a->high_water, QK_EP_ARRAY_CH_NUM - c.further);
        const Snapshot before = Snap(a.get());
        EXPECT_EQ(qk_ep_array_insert(a.get(), 100, Val(100)), c.expect);
        if (c.expect < 0) {
            EXPECT_EQ(Snap(a.get()), before);
            EXPECT_EQ(qk_ep_array_find(a.get(), 100), nullptr);
        } else {
            EXPECT_EQ(qk_ep_array_find(a.get(), 100), Val(100));
            EXPECT_EQ(qk_ep_array_find(a.get(), 6), nullptr);
            // Each insert is itself an update: the later removals come due
            // one by one, each at the 16th update after it.
            EXPECT_EQ(qk_ep_array_insert(a.get(), 101, Val(101)), 31);
            EXPECT_EQ(qk_ep_array_insert(a.get(), 102, Val(102)), 30);
        }
        ExpectSound(a.get());
    }
}

// The question leaves the array as it was, and its answer is the insert's.
TEST(EpArrayTest, CanInsertAnswersAsTheInsertWouldAndChangesNothing) {
    struct Case {
        const char* name;
        uint32_t filled;   // keys 1..filled
        uint32_t removed;  // key 1, then the highest keys, one update each
        uint64_t key;
        bool expect;
    };
    const Case cases[] = {
        {"empty", 0, 0, 1, true},
        {"room left", 3, 0, 9, true},
        {"key already live", 3, 0, 2, false},
        {"full", QK_EP_ARRAY_CH_NUM, 0, 99, false},
        {"only a fresh removal free", QK_EP_ARRAY_CH_NUM, 1, 99, false},
        {"that removal 15 updates old", QK_EP_ARRAY_CH_NUM, QK_EP_ARRAY_REUSE_DIST, 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array a = Make(QK_EP_ARRAY_CH_NUM);
        for (uint64_t k = 1; k <= c.filled; ++k) ASSERT_GE(qk_ep_array_insert(a.get(), k, Val(k)), 0);
        for (uint32_t i = 0; i < c.removed; ++i)
            ASSERT_EQ(qk_ep_array_remove(a.get(), i == 0 ? 1 : c.filled + 1 - i), 0);
        const Snapshot before = Snap(a.get());
        EXPECT_EQ(qk_ep_array_can_insert(a.get(), c.key), c.expect);
        EXPECT_EQ(Snap(a.get()), before);
        EXPECT_EQ(qk_ep_array_insert(a.get(), c.key, Val(c.key)) >= 0, c.expect);
        ExpectSound(a.get());
    }
}

TEST(EpArrayTest, HighWaterIsLoweredOnlyWhenTheHighestEntryGoes) {
    struct Case {
        const char* name;
        uint32_t filled;                // keys 1..filled in entries 0..filled-1
        std::vector<uint32_t> removed;  // entry indices, in order
        std::vector<uint32_t> after;    // high_water after each removal
    };
    const Case cases[] = {
        {"highest first", 4, {3, 2, 1, 0}, {3, 2, 1, 0}},
        {"lower ones keep it", 3, {0, 1}, {3, 3}},
        {"lowered past removed ones", 5, {2, 3, 4}, {5, 5, 2}},
        {"down to nothing", 4, {1, 3, 2, 0}, {4, 3, 1, 0}},
        {"a gap at the bottom", 3, {0, 2}, {3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array a = Make(QK_EP_ARRAY_CH_NUM);
        for (uint64_t k = 1; k <= c.filled; ++k) ASSERT_GE(qk_ep_array_insert(a.get(), k, Val(k)), 0);
        for (size_t i = 0; i < c.removed.size(); ++i) {
            ASSERT_EQ(qk_ep_array_remove(a.get(), c.removed[i] + 1), 0);
            EXPECT_EQ(a->high_water, c.after[i]) << "after removing entry " << c.removed[i];
            ExpectSound(a.get());
        }
        // The removed entries are still too recent: the next insert goes above
        // them and raises high_water again.
        EXPECT_EQ(qk_ep_array_insert(a.get(), 99, Val(99)), static_cast<int>(c.filled));
        EXPECT_EQ(a->high_water, c.filled + 1);
        ExpectSound(a.get());
    }
}

TEST(EpArrayTest, RefusedUpdatesChangeNothing) {
    for (uint32_t cap : {QK_EP_ARRAY_EP_NUM, QK_EP_ARRAY_CH_NUM}) {
        SCOPED_TRACE(cap);
        Array a = Make(cap);
        for (uint64_t k = 1; k <= cap; ++k) ASSERT_EQ(qk_ep_array_insert(a.get(), k, Val(k)), static_cast<int>(k - 1));
        EXPECT_EQ(a->high_water, cap);
        EXPECT_EQ(qk_ep_array_find(a.get(), cap), Val(cap));
        const Snapshot full = Snap(a.get());
        EXPECT_EQ(qk_ep_array_insert(a.get(), cap + 1, Val(cap + 1)), -1);  // full
        EXPECT_EQ(qk_ep_array_remove(a.get(), cap + 1), -1);                // unknown key
        EXPECT_EQ(Snap(a.get()), full);
        // Entry 0 ages through 15 further removals; then a key that is still
        // live is refused although entry 0 is free.
        ASSERT_EQ(qk_ep_array_remove(a.get(), 1), 0);
        for (uint32_t i = 0; i + 1 < QK_EP_ARRAY_REUSE_DIST; ++i) ASSERT_EQ(qk_ep_array_remove(a.get(), cap - i), 0);
        const Snapshot reusable = Snap(a.get());
        EXPECT_EQ(qk_ep_array_insert(a.get(), 2, Val(2)), -1);
        EXPECT_EQ(qk_ep_array_remove(a.get(), 1), -1);  // already removed
        EXPECT_EQ(Snap(a.get()), reusable);
        EXPECT_EQ(qk_ep_array_insert(a.get(), 1, Val(1)), 0);
        ExpectSound(a.get());
    }
}

struct Obj {
    std::atomic<uint64_t> key;
};

void FreeObj(void* p) {
    auto* o = static_cast<Obj*>(p);
    o->key.store(0, std::memory_order_relaxed);  // a late reader sees a wrong key
    delete o;
}

// Two workers look keys up without locks and read what they found while one
// writer inserts and removes under the API lock, freeing removed values only
// through deferred freeing. Two keys stay live throughout and must never be
// missed; a found value must be the key's own. Under AddressSanitizer a free
// that came too early is a use after free; ThreadSanitizer checks the
// synchronisation.
// A reader held up longer than the reuse distance: it took entry 0's stamp
// while key 1 lived there, and reads on while the writer gives the entry to
// key 2, just after the new key and before the new value. Key 2 with key 1's
// value would be a freed endpoint handed out as a live one: the reader must
// see the entry change under it.
struct HeldReader {
    std::atomic<int> step{0};  // 1 held at entry 0; 2 let go; 3 done
    void* found = reinterpret_cast<void*>(1);
};
HeldReader* g_held = nullptr;

void WaitStep(const std::atomic<int>& step, int want) {
    while (step.load() < want) std::this_thread::yield();
}

void LetTheReaderOn(qk_ep_array_t*, uint32_t slot) {
    if (g_held == nullptr || slot != 0) return;
    g_held->step.store(2);
    WaitStep(g_held->step, 3);
}

TEST(EpArrayTest, ReaderHeldAcrossAReuseNeverPairsTheNewKeyWithTheOldValue) {
    Array a = Make(QK_EP_ARRAY_CH_NUM);
    ASSERT_EQ(qk_ep_array_insert(a.get(), 1, Val(1)), 0);
    HeldReader held;
    g_held = &held;
    std::thread reader([&] {
        held.found = qk_ep_array_find_held(a.get(), 2, [&](uint32_t i) {
            if (i != 0 || held.step.load() != 0) return;
            held.step.store(1);
            WaitStep(held.step, 2);
        });
        held.step.store(3);
    });
    WaitStep(held.step, 1);
    // Key 1 goes; 16 updates later its entry is the first free one again.
    ASSERT_EQ(qk_ep_array_remove(a.get(), 1), 0);
    for (uint64_t k = 10; k < 17; ++k) {
        ASSERT_GT(qk_ep_array_insert(a.get(), k, Val(k)), 0);
        ASSERT_EQ(qk_ep_array_remove(a.get(), k), 0);
    }
    ASSERT_EQ(qk_ep_array_insert(a.get(), 17, Val(17)), 8);
    qk_ep_array_set_insert_seam(LetTheReaderOn);
    const int slot = qk_ep_array_insert(a.get(), 2, Val(2));
    qk_ep_array_set_insert_seam(nullptr);
    reader.join();
    g_held = nullptr;
    ASSERT_EQ(slot, 0);
    // Not found (the insert was not done yet) is right; key 1's value never.
    EXPECT_EQ(held.found, nullptr);
    EXPECT_EQ(qk_ep_array_find(a.get(), 2), Val(2));
    ExpectSound(a.get());
}

TEST_F(TransportTest, LookupsWhileOneWriterInsertsAndRemoves) {
    InitOptions opts = BaseOptions();
    ASSERT_EQ(QkInit(&opts, kBaseMask), 0);
    qk_ctx_t* ctx = get_qk_ctx();
    qk_ep_array_t* arr = qk_ep_array_create(QK_EP_ARRAY_CH_NUM);
    ASSERT_NE(arr, nullptr);

    // Keys 1 (entry 0) and 9 (entry 8) stay; 2..8 go at once, so both
    // neighbours of entry 8 churn.
    std::vector<Obj*> fixed;
    for (uint64_t k = 1; k <= 9; ++k) {
        auto* o = new Obj{{k}};
        ASSERT_EQ(qk_ep_array_insert(arr, k, o), static_cast<int>(k - 1));
        if (k == 1 || k == 9) fixed.push_back(o);
    }
    for (uint64_t k = 2; k <= 8; ++k) {
        Obj* o = static_cast<Obj*>(qk_ep_array_find(arr, k));
        ASSERT_EQ(qk_ep_array_remove(arr, k), 0);
        ASSERT_EQ(rcu_postpone(ctx, 0, FreeObj, o), 0);
    }

    std::atomic<uint64_t> latest{9};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> lookups{0}, missed_fixed{0}, wrong{0};
    std::vector<std::thread> readers;
    for (uint16_t w = 0; w < 2; ++w)
        readers.emplace_back([&, w] {
            WorkerInitOptions wo{QK_SERVICE_CLIENT};
            EXPECT_EQ(QkWorkerInit(w, &wo), 0);
            ready.fetch_add(1);
            qk_rcu_node_t* node = &ctx->workers[w].rcu_node[0];
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (uint64_t k : {uint64_t{1}, uint64_t{9}}) {
                    auto* o = static_cast<Obj*>(qk_ep_array_find(arr, k));
                    if (o == nullptr || o->key.load(std::memory_order_relaxed) != k) missed_fixed.fetch_add(1);
                }
                const uint64_t top = latest.load(std::memory_order_relaxed);
                const uint64_t k = top - (n * 7 + w) % 40;
                auto* o = static_cast<Obj*>(qk_ep_array_find(arr, k));
                if (o != nullptr && o->key.load(std::memory_order_relaxed) != k) wrong.fetch_add(1);
                ++n;
                lookups.fetch_add(1, std::memory_order_relaxed);
                rcu_record_quiescent(ctx, 0, node);
            }
        });
    while (ready.load() != 2) std::this_thread::yield();

    std::mt19937 rng(7);
    std::deque<Obj*> churn;
    uint64_t refused = 0;
    for (int i = 0; i < 20000 || lookups.load() < 2000; ++i) {
        rpc_write_lock();
        if (churn.size() < 24 && (churn.empty() || rng() % 3 != 0)) {
            const uint64_t k = latest.load(std::memory_order_relaxed) + 1;
            auto* o = new Obj{{k}};
            if (qk_ep_array_insert(arr, k, o) >= 0) {
                churn.push_back(o);
                latest.store(k, std::memory_order_relaxed);
            } else {
                delete o;  // never published
                ++refused;
            }
        } else {
            // Mostly the oldest, sometimes the newest (often the highest).
            const bool newest = rng() % 4 == 0;
            Obj* o = newest ? churn.back() : churn.front();
            newest ? churn.pop_back() : churn.pop_front();
            EXPECT_EQ(qk_ep_array_remove(arr, o->key.load(std::memory_order_relaxed)), 0);
            EXPECT_EQ(rcu_postpone(ctx, 0, FreeObj, o), 0);
        }
        rcu_try_free(ctx, 0, 0);
        rpc_write_unlock();
    }
    stop = true;
    for (std::thread& t : readers) t.join();

    EXPECT_EQ(missed_fixed.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(refused, 0u);  // the writer also ran into a full array
    rpc_write_lock();
    ExpectSound(arr);
    for (Obj* o : churn) {
        EXPECT_EQ(qk_ep_array_remove(arr, o->key.load()), 0);
        EXPECT_EQ(rcu_postpone(ctx, 0, FreeObj, o), 0);
    }
    rcu_clean(ctx, 0);
    rpc_write_unlock();
    EXPECT_EQ(LiveIndices(arr), (std::vector<uint32_t>{0, 8}));
    for (Obj* o : fixed) delete o;
    qk_ep_array_destroy(arr);
}

}  // namespace
}  // namespace qk_test
