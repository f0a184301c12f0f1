// The buffer allocator: buffers and descriptors inside a chunk, chunks freed
// by their last put, the search for free chunks and domain ids, the
// environment, statistics, requests no chunk can hold, and many threads.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// Must equal the "64K" that the tests pass to Start, since the expected addresses and byte counts
// are worked out from it.
constexpr uint32_t kChunk = 65536;

// Memory from aligned_alloc has to go back through free, not delete.
struct FreeRegion {
    void operator()(char* p) const { free(p); }
};
using Region = std::unique_ptr<char, FreeRegion>;

// The 64-byte alignment carries over to the buffers: the chunk sizes used here and the rounded
// lengths are multiples of 64.
Region NewRegion(size_t len) { return Region(static_cast<char*>(aligned_alloc(64, len))); }

// Lower-case digits without 0x, as the allocator's %lx prints them, so that expected log lines can
// be put together from addresses.
std::string Hex(uint64_t v) {
    char s[32];
    snprintf(s, sizeof(s), "%lx", static_cast<unsigned long>(v));
    return s;
}

// A running library with a QK_MR_BUF region and one domain id of the test's.
class TransportBufTest : public TransportTest {
protected:
    // The variables are set first because the allocator reads them only when it starts: the domain
    // count with its table, the chunk size with the region. A failed ASSERT here leaves Start
    // only, not the test that called it.
    void Start(const char* chunk_size, size_t region_len, const char* num_domains = nullptr) {
        chunk_env_ = std::make_unique<ScopedEnv>("QK_CHUNK_SIZE", chunk_size);
        domains_env_ = std::make_unique<ScopedEnv>("QK_NUM_DOMAINS", num_domains);
        InitOptions o = BaseOptions();
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        region_ = NewRegion(region_len);
        ASSERT_EQ(RegisterMem(region_.get(), region_len, QK_MR_BUF), 0);
        domain_ = qk_domain_id_alloc();
        ASSERT_GE(domain_, 0);
    }
    // The base goes first, while the region is still allocated and the variables still set; the
    // allocator may hold pointers into the region until it is stopped.
    void TearDown() override {
        TransportTest::TearDown();
        region_.reset();
        chunk_env_.reset();
        domains_env_.reset();
    }
    qk_buf_t* Get(uint32_t len) { return qk_buf_get(static_cast<uint32_t>(domain_), len, 0); }
    // The chunk the domain is carving from, or null when it has none. Valid only while the domain
    // table exists and domain_ is inside it.
    qk_buf_chunk_hdr_t* Current() const { return g_qk_buf_domains.chunks[domain_]; }
    // An index equal to the chunk count gives the end of the last chunk, which serves as an upper
    // bound.
    uint64_t ChunkStart(uint32_t idx) const {
        return reinterpret_cast<uint64_t>(region_.get()) + uint64_t{idx} * g_qk_buf_mr.chunk_size;
    }
    // Kept apart from the region, which peers may read.
    static qk_buf_chunk_hdr_t* Header(uint32_t idx) { return &g_qk_buf_mr.hdrs->hdr[idx]; }
    // Chunks in use, not buffers. Read without the allocator's lock, so no other thread may be
    // getting or putting.
    static uint64_t Used() { return g_qk_buf_mr.used; }
    std::string Tag() const { return "[" + std::to_string(domain_) + "] "; }

    std::unique_ptr<ScopedEnv> chunk_env_, domains_env_;
    Region region_;
    int domain_ = -1;
};

TEST_F(TransportBufTest, OneByteTakesSixtyFourBytesAndOneDescriptor) {
    Start("64K", 4 * kChunk);
    // Calls the allocator directly because Get passes 0 as the value, and the value is checked
    // here.
    qk_buf_t* b = qk_buf_get(static_cast<uint32_t>(domain_), 1, 0x77);
    ASSERT_NE(b, nullptr);
    const uint64_t start = ChunkStart(0);
    qk_buf_chunk_hdr_t* h = Header(0);
    EXPECT_EQ(Current(), h);
    // Descriptors are carved from the end of the chunk downwards, 56 bytes each, while the data
    // grows up from its start.
    EXPECT_EQ(reinterpret_cast<uint64_t>(b), start + kChunk - 56);
    EXPECT_EQ(b->addr, start);
    EXPECT_EQ(b->len, 1u);
    EXPECT_EQ(b->value, 0x77u);
    EXPECT_EQ(b->domain, static_cast<uint32_t>(domain_));
    EXPECT_EQ(b->chunk, h);
    // The header is not in the region, which peers may read.
    const auto at = reinterpret_cast<uint64_t>(h);
    EXPECT_TRUE(at + sizeof(*h) <= ChunkStart(0) || at >= ChunkStart(4)) << Hex(at);
    // Stamped with the transport clock.
    EXPECT_EQ(static_cast<uint64_t>(b->ctime.tv_sec), TestClock::StartNs() / 1000000000);
    EXPECT_EQ(b->ctime.tv_nsec, 0);
    EXPECT_EQ(h->owner, g_qk_buf_mr.hdrs);
    EXPECT_EQ(h->idx, 0u);
    // The length is rounded up to a multiple of 64: (1 + 63) & ~63 = 64.
    EXPECT_EQ(h->bump, start + 64);
    // desc_top names the slot of the next descriptor, so after one get it is already two
    // descriptors below the end: 65536 - 112 = 65424.
    EXPECT_EQ(h->desc_top, start + kChunk - 2 * 56);
    EXPECT_EQ(h->count, 1);
    EXPECT_EQ(Used(), 1u);
    EXPECT_EQ(LogCapture::Count(Tag() + "Got chunk(0x" + Hex(reinterpret_cast<uint64_t>(h)) + "): idx 0, data " +
                                Hex(start) + ", buf " + Hex(start + kChunk - 56) + ".\n"),
              1)
        << LogCapture::All();
    EXPECT_EQ(LogCapture::Count(Tag() + "Got buf(0x" + Hex(reinterpret_cast<uint64_t>(b)) + "): addr " + Hex(start) +
                                ", len 1.\n"),
              1);
    // The next one follows at the next 64 bytes, its descriptor below.
    qk_buf_t* c = Get(65);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->addr, start + 64);
    EXPECT_EQ(reinterpret_cast<uint64_t>(c), start + kChunk - 2 * 56);
    // 65 bytes round up to 128, and 64 + 128 = 192.
    EXPECT_EQ(h->bump, start + 192);
    EXPECT_EQ(h->count, 2);
    qk_buf_put(b);
    qk_buf_put(c);
    qk_buf_put(nullptr);
    EXPECT_EQ(Used(), 0u);
}

TEST_F(TransportBufTest, LastPutFreesTheChunkAndTheSearchGoesOnAfterIt) {
    Start("64K", 4 * kChunk);
    // The search starts after the chunk taken last, so a chunk just freed is not the next one
    // handed out. After chunk 3 the position is 4, which is past the last bit, and the search
    // starts again at 0.
    for (uint32_t want : {0u, 1u, 2u, 3u, 0u, 1u}) {
        SCOPED_TRACE(want);
        qk_buf_t* a = Get(100);
        qk_buf_t* b = Get(200);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->chunk, Header(want));
        EXPECT_EQ(b->chunk, Header(want));
        EXPECT_EQ(Used(), 1u);
        qk_buf_put(a);
        // One buffer is still out, so the domain keeps its chunk and would go on carving from it.
        EXPECT_EQ(Current(), Header(want));
        EXPECT_EQ(Used(), 1u);
        // Chunks 0 and 1 come round twice in this loop; without clearing, their second pass would
        // count the lines of the first as well.
        LogCapture::Clear();
        qk_buf_put(b);
        EXPECT_EQ(Current(), nullptr);
        EXPECT_EQ(Used(), 0u);
        EXPECT_EQ(g_qk_buf_mr.bitmap[0], 0xfu);
        EXPECT_EQ(LogCapture::Count(Tag() + "Put chunk(0x" + Hex(reinterpret_cast<uint64_t>(Header(want))) +
                                    "): idx " + std::to_string(want) + ".\n"),
                  1);
        EXPECT_EQ(LogCapture::Count(Tag() + "Put buf(0x" + Hex(reinterpret_cast<uint64_t>(b)) + ").\n"), 1);
    }
}

// A full chunk is let go for a fresh one and freed by its own last put.
TEST_F(TransportBufTest, FullChunkIsLetGoAndFreedByItsLastPut) {
    Start("64K", 4 * kChunk);
    qk_buf_t* b[4];
    for (qk_buf_t*& x : b) {
        // After three gets the data ends at 49152 and desc_top is 65536 - 4 * 56 = 65312. A fourth
        // would end at 65536, above desc_top, so it needs a fresh chunk.
        x = Get(16384);
        ASSERT_NE(x, nullptr);
    }
    EXPECT_EQ(b[2]->chunk, Header(0));  // three of 16 KiB fit below the descriptors
    EXPECT_EQ(b[3]->chunk, Header(1));
    EXPECT_EQ(Current(), Header(1));
    EXPECT_EQ(Used(), 2u);
    // The third put brings chunk 0 to zero buffers. It is no longer the domain's current chunk, so
    // the put frees it and leaves chunk 1 in place.
    for (int i = 0; i < 3; ++i) qk_buf_put(b[i]);
    EXPECT_EQ(Used(), 1u);
    EXPECT_EQ(Current(), Header(1));
    // A set bit is a free chunk: 0xd is 1101 in binary, so only chunk 1 is in use.
    EXPECT_EQ(g_qk_buf_mr.bitmap[0], 0xdu);
    qk_buf_put(b[3]);
    EXPECT_EQ(Used(), 0u);
}

TEST_F(TransportBufTest, OutOfChunksFailsUntilAChunkIsFree) {
    Start("64K", 4 * kChunk);
    std::vector<qk_buf_t*> held;
    // A second 32768 bytes would end at 65536, above the descriptors, so each get moves on to
    // another chunk.
    for (int i = 0; i < 4; ++i) held.push_back(Get(32768));  // one per chunk
    for (qk_buf_t* x : held) ASSERT_NE(x, nullptr);
    EXPECT_EQ(Used(), 4u);
    EXPECT_EQ(Get(32768), nullptr);
    EXPECT_EQ(LogCapture::Count(Tag() + "Failed to get chunk(4).\n"), 1);
    EXPECT_EQ(LogCapture::Count(Tag() + "Failed to get buffer (32768B).\n"), 1);
    // The failed get made the domain let go of chunk 3. That chunk still holds a buffer, so it
    // stays in use until its own put.
    EXPECT_EQ(Current(), nullptr);
    qk_buf_put(held[1]);
    qk_buf_t* again = Get(32768);
    ASSERT_NE(again, nullptr);
    // The search position is 4 after the last chunk taken, so it wraps to 0 and finds the one bit
    // that is set, bit 1.
    EXPECT_EQ(again->chunk, Header(1));
    qk_buf_put(again);
    for (int i : {0, 2, 3}) qk_buf_put(held[static_cast<size_t>(i)]);
    EXPECT_EQ(Used(), 0u);
}

// Every worker takes an id at start; ids run out; an id outside the table is
// refused by a get and ignored by a free (out-of-bounds accesses before).
TEST_F(TransportBufTest, DomainIdsRunOutAndIdsOutsideTheTableAreRefused) {
    // Of the four ids the two workers take 0 and 1 and Start takes 2, which leaves 3 for the test.
    Start("64K", 4 * kChunk, "4");
    EXPECT_EQ(g_qk_buf_domains.max_id, 4u);
    const qk_ctx_t* ctx = get_qk_ctx();
    EXPECT_EQ(ctx->workers[0].buf_domain, 0);
    EXPECT_EQ(ctx->workers[1].buf_domain, 1);
    EXPECT_EQ(domain_, 2);
    EXPECT_EQ(qk_domain_id_alloc(), 3);
    EXPECT_EQ(qk_domain_id_alloc(), -1);
    // A freed id drops its chunk, which its last put then frees.
    qk_buf_t* b = Get(1);
    ASSERT_NE(b, nullptr);
    qk_domain_id_free(2);
    EXPECT_EQ(g_qk_buf_domains.chunks[2], nullptr);
    // Freeing the id only clears the domain's pointer. The chunk holds one buffer and so still
    // counts as used.
    EXPECT_EQ(Used(), 1u);
    EXPECT_EQ(qk_domain_id_alloc(), 2);  // the search wraps to the freed id
    // The buffer's domain number now belongs to the new holder of id 2. The put reaches the chunk
    // through the buffer itself, and the domain's slot is already null.
    qk_buf_put(b);
    EXPECT_EQ(Used(), 0u);

    LogCapture::Clear();
    // 4 is the first id past the table, -1 is caught before it is turned into an unsigned index,
    // and 1 << 20 is far outside. None may set a bit, as the empty bitmap below shows.
    for (int id : {4, -1, 1 << 20}) qk_domain_id_free(id);
    EXPECT_EQ(LogCapture::Count("buf domain id 4 is out of range, max id 4.\n"), 1);
    EXPECT_EQ(g_qk_buf_domains.id_bitmap[0], 0u);
    EXPECT_EQ(qk_domain_id_alloc(), -1);
    EXPECT_EQ(qk_buf_get(4, 1, 0), nullptr);
    EXPECT_EQ(qk_buf_get(UINT32_MAX, 1, 0), nullptr);
    EXPECT_EQ(LogCapture::Count("[4] Failed to get buffer (1B).\n"), 1);
    EXPECT_EQ(Used(), 0u);
    // With the library stopped there is no domain table, and both calls report failure instead of
    // reading it.
    QkExit();
    EXPECT_EQ(qk_domain_id_alloc(), -1);
    EXPECT_EQ(qk_buf_get(0, 1, 0), nullptr);
}

using TransportBufEnvTest = TransportTest;

TEST_F(TransportBufEnvTest, ChunkSizeFromTheEnvironment) {
    // Starts at the quote that closes the value in the message, so one text matches whatever the
    // value was.
    const char* kWarn = "\" is invalid, chunk size 4194304 is used.\n";
    // 152 is the smallest size taken: room for a header, a 56-byte descriptor and a 64-byte
    // buffer. "4096M" is 2^32 and does not fit 32 bits, "-1" wraps to a huge number in strtoull,
    // and "64KB" has text after its suffix. "4096K" equals the default but is a proper value, so
    // it gives no warning.
    const struct {
        const char* value;
        uint32_t size;
        bool warned;
    } cases[] = {
        {nullptr, 4194304, false}, {"64K", 65536, false},      {"64k", 65536, false},
        {"2m", 2097152, false},    {"2M", 2097152, false},     {"0x100000", 1048576, false},
        {"4096K", 4194304, false}, {"152", 152, false},        {"0", 4194304, true},
        {"garbage", 4194304, true}, {"151", 4194304, true},   {"16", 4194304, true},
        {"64KB", 4194304, true},   {"4096M", 4194304, true},   {"-1", 4194304, true},
        {"", 4194304, true},
    };
    // The allocator keeps a pointer to this record until qk_buf_uninit, so it has to outlive every
    // round of the loop.
    qk_mr_t mr{};
    mr.addr = 0x10000000;  // never touched by the start
    mr.length = 8u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        ScopedEnv env("QK_CHUNK_SIZE", c.value);
        LogCapture::Clear();
        ASSERT_EQ(qk_buf_init(&mr), 0);
        EXPECT_EQ(g_qk_buf_mr.chunk_size, c.size);
        // Only whole chunks count: 8388608 / 152 is 55188, and the 32 bytes left over are not
        // used.
        EXPECT_EQ(g_qk_buf_mr.chunk_cnt, mr.length / c.size);
        EXPECT_EQ(LogCapture::Count("Init buf_mr: chunk_size " + std::to_string(c.size) + ", chunk_cnt " +
                                    std::to_string(mr.length / c.size) + ", next_bit 0.\n"),
                  1);
        EXPECT_EQ(LogCapture::Count(kWarn), c.warned ? 1 : 0) << LogCapture::All();
        // Each round has to stop the allocator, since a second start while a region is in place is
        // refused.
        qk_buf_uninit();
        EXPECT_EQ(g_qk_buf_mr.bitmap, nullptr);
    }
}

TEST_F(TransportBufEnvTest, DomainCountFromTheEnvironment) {
    // The number is read in base 0, so "0x10" is 16 and "010" is octal 8. No suffix or other
    // trailing text is taken here, and zero domains are refused.
    const struct {
        const char* value;
        uint32_t n;
        bool warned;
    } cases[] = {
        {nullptr, 64, false}, {"8", 8, false},   {"0x10", 16, false}, {"010", 8, false}, {"100", 100, false},
        {"0", 64, true},      {"x", 64, true},   {"7z", 64, true},    {"", 64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        ScopedEnv env("QK_NUM_DOMAINS", c.value);
        LogCapture::Clear();
        ASSERT_EQ(qk_buf_domain_init(), 0);
        EXPECT_EQ(LogCapture::Count("buf domains.max_id is " + std::to_string(c.n) + ".\n"), 1);
        EXPECT_EQ(LogCapture::Count("\" is invalid, 64 domains are used.\n"), c.warned ? 1 : 0);
        // A new table starts its search at 0, so the ids come in rising order. With 100 domains
        // the bitmap spans two words, and only 36 bits of the second are set, which is why the
        // next call fails.
        for (uint32_t i = 0; i < c.n; ++i) EXPECT_EQ(qk_domain_id_alloc(), static_cast<int>(i));
        EXPECT_EQ(qk_domain_id_alloc(), -1);
        qk_buf_domain_uninit();
    }
}

TEST_F(TransportBufTest, StatisticsAfterAResetReportEqualCurrentAndMaximum) {
    Start("64K", 4 * kChunk);
    qk_buf_t* a = Get(32768);
    qk_buf_t* b = Get(32768);
    qk_buf_t* c = Get(32768);
    ASSERT_NE(c, nullptr);
    // Chunks 0 and 2 become free and chunk 1 stays in use, while the maximum remains at three: 3 *
    // 65536 = 196608 bytes.
    qk_buf_put(a);
    qk_buf_put(c);
    LogCapture::Clear();
    qk_buf_stats_t s{};
    EXPECT_EQ(qk_buf_stats_dump(&s), 0);
    EXPECT_EQ(s.cur_used, 65536u);
    EXPECT_EQ(s.max_used, 3u * 65536);
    // The bitmap prints as 16 hex digits per 64-bit word; four chunks need one word, and d marks
    // chunks 0, 2 and 3 as free.
    EXPECT_EQ(LogCapture::Count("bitmap: 000000000000000d.\n"), 1) << LogCapture::All();
    EXPECT_EQ(LogCapture::Count("stats: cur_used 65536 Bytes max_used 196608 Bytes.\n"), 1);
    // The maximum drops to the present use, not to zero, because the chunk of b is still taken.
    qk_buf_stats_reset();
    EXPECT_EQ(qk_buf_stats_dump(&s), 0);
    EXPECT_EQ(s.cur_used, s.max_used);
    EXPECT_EQ(LogCapture::Count("stats: cur_used 65536 Bytes max_used 65536 Bytes.\n"), 1);
    qk_buf_put(b);
}

// A request no chunk could hold takes no chunk, and the current chunk keeps
// serving smaller ones.
TEST_F(TransportBufTest, RequestNoChunkCanHoldTakesNoChunk) {
    Start("64K", 4 * kChunk);
    qk_buf_t* full = Get(kChunk - 56 - 8);  // the largest: 65472 bytes of data
    ASSERT_NE(full, nullptr);
    qk_buf_put(full);
    // One byte more than the largest: 65473 rounds up to 65536, which exceeds the 65480 bytes left
    // beside one descriptor.
    EXPECT_EQ(Get(kChunk - 56 - 7), nullptr);
    EXPECT_EQ(Used(), 0u);
    EXPECT_EQ(LogCapture::Count(Tag() + "Failed to get buffer (65473B).\n"), 1);
    // This message is kept for a region that has run out of chunks, which is not the case here.
    EXPECT_EQ(LogCapture::Count("Failed to get chunk"), 0);
    qk_buf_t* small = Get(64);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(Get(100000), nullptr);
    // The refusal comes before the domain lets its chunk go, so the next small get carries on
    // right behind the first.
    EXPECT_EQ(Current(), small->chunk);
    qk_buf_t* next = Get(64);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->addr, small->addr + 64);
    EXPECT_EQ(Used(), 1u);
    qk_buf_put(small);
    qk_buf_put(next);
    EXPECT_EQ(Used(), 0u);
}

// Two such requests in a row once left an empty chunk that no put would ever
// free.
TEST_F(TransportBufTest, OversizeRequestsLeaveNoChunkBehind) {
    Start("64K", 4 * kChunk);
    EXPECT_EQ(Get(70000), nullptr);
    EXPECT_EQ(Get(70000), nullptr);
    // The get takes a chunk and the put, being its last, gives it back, so any chunk still counted
    // below would be left from the refused requests.
    qk_buf_put(Get(1));
    EXPECT_EQ(Used(), 0u);
    EXPECT_EQ(g_qk_buf_mr.bitmap[0], 0xfu);
    EXPECT_EQ(Current(), nullptr);
}

// A chunk size without room for header, descriptor and buffer falls back to
// 4 MiB instead of writing the header outside its chunk.
TEST_F(TransportBufTest, TooSmallChunkSizeFallsBackToFourMiB) {
    // The region is 4 MiB so that exactly one chunk of the default size fits in it.
    Start("16", 4u << 20);
    EXPECT_EQ(LogCapture::Count("QK_CHUNK_SIZE \"16\" is invalid, chunk size 4194304 is used.\n"), 1);
    EXPECT_EQ(g_qk_buf_mr.chunk_size, 4u << 20);
    EXPECT_EQ(g_qk_buf_mr.chunk_cnt, 1u);
    qk_buf_t* b = Get(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->chunk, Header(0));
    qk_buf_put(b);
}

// Threads with a domain each share the chunk bitmap and its counters.
TEST_F(TransportBufTest, ThreadsWithADomainEach) {
    // The 32 chunks are exactly the 32 bits checked at the end.
    Start("64K", 32 * kChunk);
    std::vector<std::thread> ts;
    // A chunk's buffer count is changed without a lock, so every thread uses its own domain and
    // puts back only the buffers it got itself.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            const int id = qk_domain_id_alloc();
            ASSERT_GE(id, 0);
            std::deque<qk_buf_t*> held;
            uint32_t len = 64u * static_cast<uint32_t>(t + 1);
            for (int i = 0; i < 20000; ++i) {
                // A fixed pseudo-random sequence of lengths from 1 to 20000, with a different
                // starting value for each thread; the unsigned product wraps by rule.
                len = (len * 1103515245u + 12345u) % 20000u + 1;
                // A get may fail while the other threads hold the chunks. That is allowed here,
                // and only real buffers are queued.
                if (qk_buf_t* b = qk_buf_get(static_cast<uint32_t>(id), len, static_cast<uint64_t>(i))) {
                    EXPECT_EQ(b->domain, static_cast<uint32_t>(id));
                    held.push_back(b);
                }
                // Up to eight buffers stay out and the oldest goes back first, so chunks are often
                // let go while they still hold buffers and are freed by a later put.
                if (held.size() > 8) {
                    qk_buf_put(held.front());
                    held.pop_front();
                }
            }
            for (qk_buf_t* b : held) qk_buf_put(b);
            // Comes after the puts, whose last one has already freed the domain's current chunk;
            // freeing an id does not itself free a chunk.
            qk_domain_id_free(id);
        });
    // The counters below are read without the lock, so all threads must have ended first.
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(Used(), 0u);
    EXPECT_EQ(g_qk_buf_mr.bitmap[0], 0xffffffffu);
}

}  // namespace
}  // namespace qk_test
