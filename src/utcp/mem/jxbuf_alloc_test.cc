// Allocation, free, reference counts and the thread caches over one 1 GiB
// area in the bed (jxbuf_bed.h); each case is a process of its own, since
// jxbuf_init runs once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

jxbuf_span* SpanOf(const void* p) {
    jxbuf_page* page = jxbuf_page_get(reinterpret_cast<uint64_t>(p));
    return page == nullptr ? nullptr : jxbuf_page_span(page);
}

uint64_t FreePages() { return __g_cache_map->free_pages; }

// The free spans on the page heap as (start, length), in list order.
std::vector<std::pair<uint32_t, uint32_t>> HeapSpans() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < JXBUF_HEAP_LISTS; i++) {
        jxbuf_list* head = &__g_cache_map->heap.lists[i];
        for (jxbuf_list* it = head->next; it != head; it = it->next) {
            jxbuf_span* s = JXBUF_CONTAINER(it, jxbuf_span, node);
            out.emplace_back(s->start, s->length);
        }
    }
    return out;
}

class JxbufAllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
        utcp_test::PresentAreas(JXBUF_GIB, {0x100000000ULL});
        ASSERT_EQ(jxbuf_init(0, JXBUF_GIB, nullptr), 0);
        ASSERT_EQ(__g_cache_map->total_pages, 16384u);
    }
};

TEST_F(JxbufAllocTest, SizesAndFlagsAsOneTable) {
    struct Row {
        const char* name;
        size_t size;
        uint32_t flags;
        bool null;
        uint8_t status;      // of the span that holds the block
        uint32_t elem_size;  // of that span
    };
    const Row rows[] = {
        {"0 bytes", 0, 0, true, 0, 0},
        {"1 byte", 1, 0, false, SPAN_CARVED, 8},
        {"1025 bytes", 1025, 0, false, SPAN_CARVED, 1152},
        {"2 MiB", 2 * kMiB, 0, false, SPAN_CARVED, 2 * kMiB},
        {"2 MiB + 1", 2 * kMiB + 1, 0, false, SPAN_IN_USE, 33 * 65536},
        {"512 MiB + 1", 512 * kMiB + 1, 0, true, 0, 0},
        {"512 MiB", 512 * kMiB, 0, false, SPAN_IN_USE, 512 * kMiB},
        {"flags 2", 4 * kMiB, 2, true, 0, 0},
        {"flags 1, 4 MiB", 4 * kMiB, 1, false, SPAN_IN_USE, 4 * kMiB},
        {"flags 1, 2 MiB", 2 * kMiB, 1, true, 0, 0},
        {"flags 1, 1 byte", 1, 1, true, 0, 0},
    };
    std::vector<void*> blocks;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        void* p = jxbuf_malloc_flags(r.size, r.flags);
        if (r.null) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(is_jxbuf_mem(reinterpret_cast<uint64_t>(p), r.size));
        jxbuf_span* s = SpanOf(p);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->status, r.status);
        EXPECT_EQ(s->elem_size, r.elem_size);
        EXPECT_EQ(jxbuf_addr_aligned(static_cast<char*>(p) + r.size - 1), reinterpret_cast<uint64_t>(p));
        if (r.status == SPAN_IN_USE) {
            EXPECT_EQ(s->length, r.elem_size / 65536);
            EXPECT_EQ(s->flags, r.flags);
            EXPECT_EQ(jxbuf_span_va(s), reinterpret_cast<uint64_t>(p));
        }
        blocks.push_back(p);
    }
    // The never-free block stays allocated, however often it is freed.
    void* never = blocks.back();
    uint64_t before = FreePages();
    jxbuf_free(never);
    jxbuf_free(never);
    EXPECT_EQ(SpanOf(never)->status, SPAN_IN_USE);
    EXPECT_EQ(FreePages(), before);
    blocks.pop_back();
    for (void* p : blocks) jxbuf_free(p);
    EXPECT_EQ(SpanOf(never)->status, SPAN_IN_USE);
}

void* NoRecord(size_t, size_t) { return nullptr; }

TEST_F(JxbufAllocTest, LargeBlocksSplitAndMergeWithinTheCap) {
    // A split whose remainder gets no record leaves the span listed whole.
    jxbuf_span_calloc = NoRecord;
    EXPECT_EQ(jxbuf_malloc(4 * kMiB), nullptr);
    EXPECT_EQ(jxbuf_malloc(1), nullptr);
    jxbuf_span_calloc = calloc;
    auto spans = HeapSpans();
    ASSERT_EQ(spans.size(), 2u);
    for (auto& s : spans) {
        EXPECT_EQ(s.second, 8192u);
        EXPECT_EQ(SpanOf(reinterpret_cast<void*>(__g_cache_map->pages[s.first]->va))->status,
                  SPAN_IN_PAGE_HEAP);
    }
    EXPECT_EQ(FreePages(), 16384u);
    void* p = jxbuf_malloc(4 * kMiB);
    EXPECT_NE(p, nullptr);
    jxbuf_free(p);
    EXPECT_EQ(HeapSpans().size(), 2u);

    // Two initial spans of 8192 pages; the blocks come from one of them.
    void* a = jxbuf_malloc(256 * kMiB);
    void* b = jxbuf_malloc(256 * kMiB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    jxbuf_span* sa = SpanOf(a);
    jxbuf_span* sb = SpanOf(b);
    ASSERT_EQ(sa->length, 4096u);
    ASSERT_EQ(sb->length, 4096u);
    ASSERT_EQ(sa->start + 4096, sb->start);
    EXPECT_EQ(FreePages(), 8192u);
    // a's free neighbour before it is a full 8192-page span: no merge.
    jxbuf_free(a);
    spans = HeapSpans();
    ASSERT_EQ(spans.size(), 2u);
    // b joins a: one span of 8192 pages over both.
    jxbuf_free(b);
    spans = HeapSpans();
    ASSERT_EQ(spans.size(), 2u);
    for (auto& s : spans) EXPECT_EQ(s.second, 8192u);
    EXPECT_EQ(FreePages(), 16384u);
    jxbuf_span* merged = SpanOf(b);
    EXPECT_EQ(SpanOf(a), merged);
    EXPECT_EQ(merged->status, SPAN_IN_PAGE_HEAP);
    EXPECT_EQ(merged->length, 8192u);
    for (uint32_t p = merged->start; p < merged->start + merged->length; p++) {
        ASSERT_EQ(__g_cache_map->pages[p]->span, merged);
    }
    // Smaller blocks come back together into the one span again.
    std::vector<void*> small;
    for (int i = 0; i < 6; i++) small.push_back(jxbuf_malloc(3 * kMiB + 1));
    for (int i : {1, 4, 0, 5, 2, 3}) jxbuf_free(small[i]);
    spans = HeapSpans();
    ASSERT_EQ(spans.size(), 2u);
    for (auto& s : spans) EXPECT_EQ(s.second, 8192u);
    // Both halves at once: 512 MiB each.
    void* h1 = jxbuf_malloc(512 * kMiB);
    void* h2 = jxbuf_malloc(512 * kMiB);
    EXPECT_NE(h1, nullptr);
    EXPECT_NE(h2, nullptr);
    EXPECT_EQ(jxbuf_malloc(3 * kMiB), nullptr);
    EXPECT_EQ(__g_cache_map->low_mem, 1u);
    jxbuf_free(h1);
    EXPECT_EQ(__g_cache_map->low_mem, 0u);
    jxbuf_free(h2);
}

using JxbufAllocDeathTest = JxbufAllocTest;

TEST_F(JxbufAllocDeathTest, ChecksAbortWithTheirTexts) {
    char* big = static_cast<char*>(jxbuf_malloc(4 * kMiB));
    ASSERT_NE(big, nullptr);
    EXPECT_DEATH(jxbuf_free(big + 65536),
                 "PANIC: jxbuf: [0-9]+: assertion failed jxbuf:[0-9]+: \\(uint64_t\\)addr == start");
    char* gone = static_cast<char*>(jxbuf_malloc(4 * kMiB));
    jxbuf_free(gone);
    EXPECT_DEATH(jxbuf_free(gone), "assertion failed jxbuf:[0-9]+: span->status != SPAN_IN_PAGE_HEAP");
    int local = 0;
    EXPECT_DEATH(jxbuf_free(&local), "assertion failed jxbuf:[0-9]+: page != NULL");
    EXPECT_DEATH(jxbuf_free(nullptr), "assertion failed jxbuf:[0-9]+: page != NULL");
}

TEST_F(JxbufAllocTest, ReferenceCounts) {
    // A fresh span of the 2 MiB class: four objects, highest address first.
    std::vector<char*> objs;
    for (int i = 0; i < 4; i++) objs.push_back(static_cast<char*>(jxbuf_malloc(2 * kMiB)));
    jxbuf_span* s = SpanOf(objs[0]);
    ASSERT_EQ(s->elem_cnt, 4u);
    char* start = reinterpret_cast<char*>(jxbuf_span_va(s));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(objs[i], start + (3 - i) * 2 * kMiB) << i;
        EXPECT_EQ(jxbuf_get_refcnt(objs[i]), 0u) << i;
    }
    // 10 bytes into the third object.
    char* third = start + 2 * 2 * kMiB;
    EXPECT_EQ(jxbuf_add_refcnt(third + 10), 1u);
    EXPECT_EQ(jxbuf_get_refcnt(third), 1u);
    EXPECT_EQ(jxbuf_get_refcnt(third + 2 * kMiB - 1), 1u);
    EXPECT_EQ(jxbuf_get_refcnt(start), 0u);
    EXPECT_EQ(jxbuf_get_refcnt(start + 3 * 2 * kMiB), 0u);
    EXPECT_EQ(jxbuf_dec_refcnt(third + 10), 0u);
    // At the bounds.
    EXPECT_EQ(jxbuf_dec_refcnt(third), JXBUF_REFCNT_FAIL);
    EXPECT_EQ(jxbuf_get_refcnt(third), 0u);
    s->refcnt[2] = 0xFFFFFFFEu;
    EXPECT_EQ(jxbuf_add_refcnt(third), JXBUF_REFCNT_FAIL);
    EXPECT_EQ(jxbuf_get_refcnt(third), 0xFFFFFFFEu);
    EXPECT_EQ(jxbuf_dec_refcnt(third), 0xFFFFFFFDu);
    s->refcnt[2] = 0;
    // A large block has one count; outside jxbuf memory and in free spans
    // every call fails.
    char* big = static_cast<char*>(jxbuf_malloc(3 * kMiB));
    EXPECT_EQ(jxbuf_add_refcnt(big + 3 * kMiB - 1), 1u);
    EXPECT_EQ(jxbuf_get_refcnt(big), 1u);
    int local = 0;
    EXPECT_EQ(jxbuf_get_refcnt(&local), JXBUF_REFCNT_FAIL);
    EXPECT_EQ(jxbuf_add_refcnt(&local), JXBUF_REFCNT_FAIL);
    EXPECT_EQ(jxbuf_addr_aligned(&local), 0u);
    jxbuf_free(big);
    EXPECT_EQ(jxbuf_get_refcnt(big), JXBUF_REFCNT_FAIL);
    EXPECT_EQ(jxbuf_addr_aligned(big), 0u);
}

// Runs tasks on a thread of its own, one at a time, until it goes.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Run(std::function<void()> fn) {
        std::unique_lock<std::mutex> g(mu_);
        task_ = std::move(fn);
        cv_.notify_all();
        cv_.wait(g, [this] { return !task_; });
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || task_; });
            if (task_) {
                task_();
                task_ = nullptr;
                cv_.notify_all();
            } else if (stop_) {
                return;
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(JxbufAllocTest, ThreadCacheSlowStartAndOverflow) {
    int64_t unclaimed = g_tc_stats.unclaimed_cache_space;
    EXPECT_EQ(unclaimed, 104857600);
    jxbuf_thread_cache* tc = jxbuf_tc_local();
    EXPECT_EQ(jxbuf_tc_max_size(tc), 65536);
    EXPECT_EQ(g_tc_stats.unclaimed_cache_space, unclaimed - 65536);

    // Refills of the 16-byte class: 1, 2, ... up to the batch (32), then the
    // batch each time while the max length grows by it up to 8192.
    jxbuf_free_list* list = &tc->lists[2];
    std::vector<void*> held;
    std::vector<uint32_t> fetched;
    std::vector<uint32_t> max_after;
    while (max_after.size() < 300) {
        ASSERT_EQ(list->length, 0u);
        held.push_back(jxbuf_malloc(16));
        fetched.push_back(list->length + 1);
        max_after.push_back(list->max_length);
        while (list->length > 0) held.push_back(jxbuf_malloc(16));
    }
    // A refill that empties the class's last span brings fewer (4096
    // objects of 16 bytes to a span).
    uint64_t total = 0;
    for (uint32_t k = 0; k < fetched.size(); k++) {
        SCOPED_TRACE("refill " + std::to_string(k + 1));
        total += fetched[k];
        uint32_t ask = k < 32 ? k + 1 : 32u;
        if (fetched[k] != ask) {
            ASSERT_LT(fetched[k], ask);
            ASSERT_EQ(total % 4096, 0u);
        }
        uint32_t want = k < 31 ? k + 2 : std::min<uint32_t>(32 + 32 * (k - 30), 8192);
        ASSERT_EQ(max_after[k], want);
    }

    // The 8-byte class at a max length of 32: the 33rd free sends 32 back at once.
    jxbuf_free_list* l1 = &tc->lists[1];
    std::vector<void*> ones;
    while (l1->max_length < 32 || l1->length > 0) ones.push_back(jxbuf_malloc(1));
    ASSERT_EQ(l1->max_length, 32u);
    ASSERT_GE(ones.size(), 33u);
    jxbuf_central_list* c1 = &g_central_cache[1];
    int32_t central_free = c1->elem_free;
    for (int i = 0; i < 32; i++) jxbuf_free(ones[i]);
    EXPECT_EQ(l1->length, 32u);
    EXPECT_EQ(c1->elem_free, central_free);
    jxbuf_free(ones[32]);
    EXPECT_EQ(l1->length, 1u);
    EXPECT_EQ(c1->elem_free, central_free + 32);
    EXPECT_EQ(l1->max_length, 32u);
    for (size_t i = 33; i < ones.size(); i++) jxbuf_free(ones[i]);
    for (void* p : held) jxbuf_free(p);
}

class JxbufSettingsTest : public JxbufAllocTest {
protected:
    void SetUp() override {
        setenv("JXBUF_MIN_THREAD_CACHE_SIZE", "128", 1);
        setenv("JXBUF_OVERALL_THREAD_CACHE_SIZE", "10", 1);
        JxbufAllocTest::SetUp();
    }
};

TEST_F(JxbufSettingsTest, BudgetsFromTheEnvironment) {
    EXPECT_EQ(kMinThreadCacheSize, 131072);
    EXPECT_EQ(g_tc_stats.overall_thread_cache_size, 10485760);
    EXPECT_EQ(g_tc_stats.unclaimed_cache_space, 10485760);
    jxbuf_thread_cache* tc = jxbuf_tc_local();
    EXPECT_EQ(jxbuf_tc_max_size(tc), 131072);
    EXPECT_EQ(g_tc_stats.unclaimed_cache_space, 10485760 - 131072);
}

TEST_F(JxbufAllocTest, DrainAtThreadExitReturnsWholeSpans) {
    // One initial span goes to a large block; the thread carves 128 pages
    // of the other and keeps the freed object in its cache.
    void* big = jxbuf_malloc(512 * kMiB);
    ASSERT_NE(big, nullptr);
    std::thread t([] {
        void* o = jxbuf_malloc(2 * kMiB);
        ASSERT_NE(o, nullptr);
        jxbuf_free(o);
        EXPECT_EQ(jxbuf_tc_local()->lists[108].length, 1u);
        EXPECT_EQ(jxbuf_malloc(512 * kMiB), nullptr);
    });
    t.join();
    EXPECT_EQ(g_central_cache[108].span_cnt, 0);
    EXPECT_EQ(FreePages(), 8192u);
    EXPECT_EQ(g_tc_stats.tnum, 0);
    EXPECT_EQ(g_tc_stats.unclaimed_cache_space, 104857600);
    void* again = jxbuf_malloc(512 * kMiB);
    EXPECT_NE(again, nullptr);
    jxbuf_free(again);
    jxbuf_free(big);
}

class JxbufStealTest : public JxbufAllocTest {
protected:
    void SetUp() override {
        setenv("JXBUF_OVERALL_THREAD_CACHE_SIZE", "1", 1);
        JxbufAllocTest::SetUp();
    }
};

// One 2 MiB object through the caller's cache: the free always scavenges.
void Cycle() {
    void* p = jxbuf_malloc(2 * kMiB);
    ASSERT_NE(p, nullptr);
    jxbuf_free(p);
}

TEST_F(JxbufStealTest, BudgetMovesBetweenThreads) {
    jxbuf_thread_cache* a_tc = nullptr;
    jxbuf_thread_cache* b_tc = nullptr;
    {
        Worker a;
        a.Run([&] { a_tc = jxbuf_tc_local(); });
        EXPECT_EQ(g_tc_stats.unclaimed_cache_space, 1048576 - 65536);
        // The unclaimed pool first: 15 steps of 64 KiB.
        for (int i = 0; i < 15; i++) a.Run(Cycle);
        EXPECT_EQ(jxbuf_tc_max_size(a_tc), 1048576);
        EXPECT_EQ(g_tc_stats.unclaimed_cache_space, 0);
        Worker b;
        b.Run([&] { b_tc = jxbuf_tc_local(); });
        EXPECT_EQ(g_tc_stats.unclaimed_cache_space, -65536);
        // Then robbed from a, down to its minimum.
        for (int i = 1; i <= 15; i++) {
            b.Run(Cycle);
            ASSERT_EQ(jxbuf_tc_max_size(a_tc), 1048576 - i * 65536) << i;
            ASSERT_EQ(jxbuf_tc_max_size(b_tc), 65536 + i * 65536) << i;
        }
        // Nothing left to steal: both stay.
        b.Run(Cycle);
        EXPECT_EQ(jxbuf_tc_max_size(a_tc), 65536);
        EXPECT_EQ(jxbuf_tc_max_size(b_tc), 1048576);
        EXPECT_EQ(g_tc_stats.tnum, 2);
    }
    EXPECT_EQ(g_tc_stats.tnum, 0);
    EXPECT_EQ(g_tc_stats.unclaimed_cache_space, 1048576);
    EXPECT_EQ(FreePages(), 16384u);
}

}  // namespace
