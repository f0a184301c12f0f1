// Eight threads allocate across the size classes and large sizes, hand
// every object to another thread, which updates its count and frees it.
// At the end every page is free again.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3000;
// Objects made and not yet freed, across all threads. A thread the scheduler
// leaves out (two cores, eight threads) frees nothing meanwhile: without a
// bound the others would fill the 1 GiB area with objects waiting for it.
constexpr int kMaxOutstanding = 128;

struct Inbox {
    std::mutex mu;
    std::deque<std::pair<char*, size_t>> objs;
};

size_t PickSize(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0:
            return 2 * 1024 * 1024 + 1 + rng() % (2 * 1024 * 1024);  // a large block
        case 1:
            return 4096 + rng() % (2 * 1024 * 1024 - 4096);
        default:
            return 1 + rng() % 4096;
    }
}

// The object is this thread's alone now: its count and bytes are checked and
// changed without a lock, then it goes.
void Consume(char* p, size_t size, int from) {
    ASSERT_EQ(p[0], static_cast<char>(from));
    ASSERT_EQ(p[size - 1], static_cast<char>(from));
    uint32_t before = jxbuf_get_refcnt(p + size - 1);
    ASSERT_NE(before, JXBUF_REFCNT_FAIL);
    ASSERT_EQ(jxbuf_add_refcnt(p), before + 1);
    ASSERT_EQ(jxbuf_dec_refcnt(p + size / 2), before);
    jxbuf_free(p);
}

TEST(JxbufStressTest, EightThreadsAllocateAndFreeAcrossEachOther) {
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    utcp_test::PresentAreas(JXBUF_GIB, {0x100000000ULL});
    ASSERT_EQ(jxbuf_init(0, JXBUF_GIB, nullptr), 0);
    Inbox boxes[kThreads];
    std::atomic<int> finished{0};
    std::atomic<int> outstanding{0};
    auto drain = [&boxes, &outstanding](int t) {
        std::deque<std::pair<char*, size_t>> mine;
        {
            std::lock_guard<std::mutex> g(boxes[t].mu);
            mine.swap(boxes[t].objs);
        }
        for (auto& [obj, tagged] : mine) {
            Consume(obj, tagged & ((1ULL << 56) - 1), static_cast<int>(tagged >> 56));
            outstanding.fetch_sub(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &boxes, &finished, &outstanding, &drain] {
            std::mt19937 rng(1000 + t);
            for (int r = 0; r < kRounds; r++) {
                while (outstanding.load() >= kMaxOutstanding) {
                    drain(t);
                    std::this_thread::yield();
                }
                outstanding.fetch_add(1);
                size_t size = PickSize(rng);
                char* p = static_cast<char*>(jxbuf_malloc(size));
                ASSERT_NE(p, nullptr) << size;
                p[0] = p[size - 1] = static_cast<char>(t);
                Inbox& to = boxes[(t + 1 + rng() % (kThreads - 1)) % kThreads];
                {
                    std::lock_guard<std::mutex> g(to.mu);
                    to.objs.emplace_back(p, size | (static_cast<size_t>(t) << 56));
                }
                drain(t);
            }
            // Keep taking deliveries until every thread has made its last.
            finished.fetch_add(1);
            while (finished.load() < kThreads) {
                drain(t);
                std::this_thread::yield();
            }
            drain(t);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_tc_stats.tnum, 0);
    EXPECT_EQ(__g_cache_map->free_pages, __g_cache_map->total_pages);
    for (int c = 1; c < CLASS_MAX; c++) EXPECT_EQ(g_central_cache[c].span_cnt, 0) << c;
}

}  // namespace
