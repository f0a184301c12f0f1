// Memory registration: the region table, the kinds and hooks around it, the
// three-region split of RegisterMems, the carving of receive work requests
// into the domains' pools, and the buffer region's stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// The tests register heap blocks as memory regions and compare the region table, the pools of
// receive work requests and the buffer allocator's global state with exact numbers. Log lines and
// the register and deregister calls recorded from the transport kinds show what happened on the
// way. Start has to run before ctx_ or a size helper is used, and it clears both records so that a
// test counts only its own effects. The fixture owns the blocks until it is destroyed, after
// TearDown, so registered addresses stay valid for the whole test.
struct FreeRegion {
    void operator()(char* p) const { free(p); }
};
using Region = std::unique_ptr<char, FreeRegion>;

// aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up: 100
// becomes 128 and 4096 stays. Tests register the length they asked for, not the rounded one.
Region NewRegion(size_t len) { return Region(static_cast<char*>(aligned_alloc(64, (len + 63) / 64 * 64))); }

constexpr uint32_t kRawLen = 256;
// The last field is 64 here, yet the tests count 256 work requests per worker, while the server's
// 300 is kept as it is. The pair covers a raised count and an unchanged one.
constexpr qk_domain_attr_t kClient = {0, 0, QK_SERVICE_CLIENT, 64};   // 2 x 256 work requests
constexpr qk_domain_attr_t kServer = {0, 0, QK_SERVICE_SERVER, 300};  // 2 x 300

class TransportMrTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // With 64K chunks a buffer region of 65536 bytes holds exactly one chunk, which the
        // chunk_cnt check below relies on.
        chunk_env_ = std::make_unique<ScopedEnv>("QK_CHUNK_SIZE", "64K");
    }
    void TearDown() override {
        TransportTest::TearDown();
        // Released after the base teardown, in the reverse order of SetUp, so the setting holds
        // until that has finished.
        chunk_env_.reset();
    }
    // Two workers, the kernel TCP kind (and `kinds`), 256-byte data buffers.
    void Start(std::initializer_list<qk_domain_attr_t> domains, uint16_t max_mr = 128, uint8_t kinds = 0) {
        InitOptions o = BaseOptions();
        o.domain_num = static_cast<uint32_t>(domains.size());
        int i = 0;
        for (const qk_domain_attr_t& d : domains) o.domains[i++] = d;
        o.raw_len = kRawLen;
        o.max_mr_num = max_mr;
        // Added to the base options' kinds, not put in their place, so the TCP kind still takes
        // part when a test asks for another one.
        o.transport |= kinds;
        ASSERT_EQ(QkInit(&o, kBaseMask | QK_OPT_RAW_LEN | QK_OPT_MAX_MR_NUM), 0);
        ctx_ = get_qk_ctx();
        ClearCalls();
        LogCapture::Clear();
    }
    uint64_t Total() const {
        uint64_t t = 0;
        for (uint32_t d = 0; d < ctx_->domain_num; ++d) t += qk_wr_total_num(ctx_, d);
        return t;
    }
    // Each work request uses one meta block and one data buffer. For the client domain alone that
    // is 512 * 256 = 131072 bytes of each.
    uint64_t MetaPart() const { return Total() * ctx_->meta_block; }
    uint64_t DataPart() const { return Total() * ctx_->raw_len; }
    char* Block(size_t len) {
        blocks_.push_back(NewRegion(len));
        return blocks_.back().get();
    }
    uint32_t Pooled(uint32_t d) const { return qk_ring_count(ctx_->wr_pools[d]->ring); }
    // Takes the requests out of the pool and leaves it empty, so Pooled has to be read before this
    // is called.
    std::vector<qk_wr_t*> Drain(uint32_t d) {
        std::vector<qk_wr_t*> v;
        void* p;
        while (qk_ring_dequeue(ctx_->wr_pools[d]->ring, &p) == 0) v.push_back(static_cast<qk_wr_t*>(p));
        return v;
    }
    // The id is not compared; an entry counts as free by its address, length, flags and carve
    // offset alone.
    bool Free(uint32_t i) const {
        const qk_mr_t& e = ctx_->mrs[i];
        return e.addr == 0 && e.length == 0 && e.flags == 0 && e.carve_off == 0;
    }

    std::unique_ptr<ScopedEnv> chunk_env_;
    std::vector<Region> blocks_;
    qk_ctx_t* ctx_ = nullptr;
};

TEST_F(TransportMrTest, RegionBelowTheMinimumIsRefusedAndItsEntryFreed) {
    // No Start has run yet, so the call is turned away for want of a context before its arguments
    // matter.
    EXPECT_EQ(RegisterMem(Block(4096), 4096, QK_MR_META_TX), -1700);
    EXPECT_EQ(LogCapture::Count("QK context not initialized or already exit.\n"), 1);
    Start({kClient});
    char* p = Block(4096);
    // One byte below the minimum. The entry must be zero again afterwards, or each refused call
    // would use up a place in the table.
    EXPECT_EQ(RegisterMem(p, 4095, QK_MR_META_TX), -1710);
    char text[96];
    snprintf(text, sizeof(text), "Invalid argument: addr 0x%lx len 4095, mr minimum is 4096.\n",
             reinterpret_cast<unsigned long>(p));
    EXPECT_EQ(LogCapture::Count(text), 1) << LogCapture::All();
    EXPECT_TRUE(Free(0));
    EXPECT_EQ(RegisterMem(nullptr, 8192, QK_MR_META_TX), -1710);
    EXPECT_TRUE(Free(0));
    ClearCalls();
    LogCapture::Clear();
    // Exactly the minimum is accepted, and the id is 0 because the two refusals left the first
    // entry free.
    EXPECT_EQ(RegisterMem(p, 4096, QK_MR_META_TX), 0);
    const qk_mr_t& e = ctx_->mrs[0];
    EXPECT_EQ(e.addr, reinterpret_cast<uint64_t>(p));
    EXPECT_EQ(e.length, 4096u);
    EXPECT_EQ(e.flags, QK_MR_META_TX);
    EXPECT_EQ(e.id, 0);
    EXPECT_EQ(e.carve_off, 0u);
    // The record reads as kind 3, entry 0. Only one kind was started, so there is one call.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 3 m0"}));
    EXPECT_EQ(LogCapture::Count("mr_id=0 start_addr=0x"), 1);
    EXPECT_EQ(get_mr_by_range(ctx_, reinterpret_cast<uint64_t>(p) + 10, 100), &e);
    UnRegisterMem(0);
    EXPECT_TRUE(Free(0));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 3 m0", "dereg 3 m0"}));
}

TEST_F(TransportMrTest, FullTableIsRefused) {
    Start({kClient}, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RegisterMem(Block(4096), 4096, QK_MR_RAW_TX), i);
    EXPECT_EQ(RegisterMem(Block(4096), 4096, QK_MR_RAW_TX), -1709);
    EXPECT_EQ(LogCapture::Count("Too many MR registered, idx 3, max num 3.\n"), 1);
    // Freeing the middle entry shows that the search for a place begins at the start of the table
    // and not after the last id given out.
    UnRegisterMem(1);
    EXPECT_EQ(RegisterMem(Block(4096), 4096, QK_MR_RAW_TX), 1);  // the first free entry
}

TEST_F(TransportMrTest, AKindRefusingUnregistersFromEveryKind) {
    Start({kClient}, 128, Bit(QK_TRANS_RC));
    Script(QK_TRANS_RC).reg_result = -1;
    EXPECT_EQ(RegisterMem(Block(4096), 4096, QK_MR_META_TX), -1710);
    EXPECT_EQ(LogCapture::Count("Not initialized, or transport is NULL \n"), 1);
    // Kind 0 is asked first and refuses, so kind 3 never registers the region, yet both are told
    // to deregister it. A kind's deregistration therefore has to cope with a region it never
    // accepted.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 0 m0", "dereg 0 m0", "dereg 3 m0"}));
    EXPECT_TRUE(Free(0));
}

// Both hooks return this value. QK_HOOK_CONTINUE lets the operation go on; the other values tried
// here, 7 and 0, end it.
int g_hook_result = QK_HOOK_CONTINUE;
int HookResult(void*, void*, void*, void*, void*) { return g_hook_result; }

TEST_F(TransportMrTest, HooksAfterRegistrationAndBeforeUnregistration) {
    Start({kClient});
    static const qk_hook_t hooks[] = {{HookResult, QK_HOOK_TYPE_POST_REG_MEM, 0},
                                      {HookResult, QK_HOOK_TYPE_PRE_UNREG_MEM, 0}};
    rpc_write_lock();
    ASSERT_EQ(qk_hooks_register(hooks, 2), 0);
    rpc_write_unlock();
    g_hook_result = 7;
    // The hook runs after the kinds have registered the region and its result does not undo that,
    // so the entry stays in use although the caller got no id.
    EXPECT_EQ(RegisterMem(Block(4096), 4096, QK_MR_META_TX), 7);  // in place of the MR id
    EXPECT_FALSE(Free(0));
    g_hook_result = 0;
    UnRegisterMem(0);
    EXPECT_FALSE(Free(0));  // the hook kept it
    // No dereg appears, because the hook stopped the removal before the kinds were called.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 3 m0"}));
    g_hook_result = QK_HOOK_CONTINUE;
    UnRegisterMem(0);
    EXPECT_TRUE(Free(0));
}

TEST_F(TransportMrTest, UnregisteringWhatIsNotThereOnlyLogs) {
    Start({kClient}, 4);
    // With four entries the valid ids are 0 to 3, so 4 and -1 are out of range, while 1 is in
    // range but empty and gets a different message.
    UnRegisterMem(4);
    UnRegisterMem(-1);
    UnRegisterMem(1);
    EXPECT_EQ(LogCapture::Count("MR(4) doesn't exists, max num.\n"), 1);
    EXPECT_EQ(LogCapture::Count("MR(-1) doesn't exists, max num.\n"), 1);
    EXPECT_EQ(LogCapture::Count("MR(1) is an empty MR.\n"), 1);
    EXPECT_TRUE(Calls().empty());
    QkExit();
    LogCapture::Clear();
    UnRegisterMem(0);
    UnRegisterMems(0);
    EXPECT_EQ(LogCapture::Count("QK context not initialized or already exit.\n"), 2);
}

TEST_F(TransportMrTest, RegionLookups) {
    Start({kClient});
    char* a = Block(8192);
    char* b = Block(4096);
    ASSERT_EQ(RegisterMem(a, 8192, QK_MR_META_TX), 0);
    ASSERT_EQ(RegisterMem(b, 4096, QK_MR_RAW_TX | QK_MR_META_RX), 1);
    const uint64_t ua = reinterpret_cast<uint64_t>(a);
    const uint64_t ub = reinterpret_cast<uint64_t>(b);
    // A range must lie wholly inside one region: the last byte with length 1 fits, with length 2
    // it does not, and length 0 matches the region around it. The two huge sums wrap: ua + 16 +
    // (UINT64_MAX - 8) is ua + 7, which a plain comparison of addr + len with the region's end
    // would accept.
    const struct {
        uint64_t addr, len;
        int want;  // entry index, -1: none
    } ranges[] = {
        {ua, 8192, 0},      {ua + 8191, 1, 0},  {ua + 8191, 2, -1}, {ua - 1, 2, -1},
        {ub, 4096, 1},      {ub + 100, 0, 1},   {ua + 16, UINT64_MAX - 8, -1},
        {UINT64_MAX - 4, 8, -1},
    };
    for (const auto& r : ranges) {
        qk_mr_t* e = get_mr_by_range(ctx_, r.addr, r.len);
        EXPECT_EQ(e, r.want < 0 ? nullptr : &ctx_->mrs[r.want]) << r.addr - ua << " " << r.len;
    }
    EXPECT_EQ(qk_mr_find_room(ctx_, QK_MR_META_TX, 8192), &ctx_->mrs[0]);
    EXPECT_EQ(qk_mr_find_room(ctx_, QK_MR_META_TX | QK_MR_RAW_TX, 8193), nullptr);
    EXPECT_EQ(qk_mr_find_room(ctx_, QK_MR_RAW_TX, 1), &ctx_->mrs[1]);
    // Region 0 now has 8192 - 4096 = 4096 bytes left and region 1 also has 4096, so 4097 fits
    // neither. A request for 4096 gets region 0, which has only one of the two flags: one shared
    // flag is enough, and the first match wins.
    ctx_->mrs[0].carve_off = 4096;
    EXPECT_EQ(qk_mr_find_room(ctx_, QK_MR_META_TX | QK_MR_META_RX, 4097), nullptr);
    EXPECT_EQ(qk_mr_find_room(ctx_, QK_MR_META_TX | QK_MR_META_RX, 4096), &ctx_->mrs[0]);
    ctx_->mrs[0].carve_off = 0;
}

TEST_F(TransportMrTest, BlockSizeAgainstMetaAndData) {
    Start({kClient});
    const uint64_t need = MetaPart() + DataPart();
    EXPECT_EQ(need, 512u * (256 + kRawLen));
    char* p = Block(need + 65536);
    // A block of exactly meta plus data is refused as well, since the buffer region is made from
    // what remains and nothing would.
    EXPECT_EQ(RegisterMems(p, need), -1700);
    EXPECT_EQ(LogCapture::Count("Register memory failed cause of memory size(" + std::to_string(need) +
                                ") less than raw and meta(" + std::to_string(need) + ").\n"),
              1);
    // One byte more leaves a buffer region below the minimum.
    EXPECT_EQ(RegisterMems(p, need + 1), -1710);
    EXPECT_EQ(LogCapture::Count(" len 1, mr minimum is 4096.\n"), 1);
    // The meta and data parts were large enough on their own, but the three entries stand or fall
    // together.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(Free(i)) << i;
    // No work request may point into a block whose registration failed.
    EXPECT_EQ(Pooled(0), 0u);
    EXPECT_EQ(g_qk_buf_mr.bitmap, nullptr);

    ClearCalls();
    ASSERT_EQ(RegisterMems(p, need + 65536), 0);
    const uint64_t up = reinterpret_cast<uint64_t>(p);
    // The block is cut in address order: 131072 bytes of meta, 131072 of data, and the remaining
    // 65536 for buffers, in entries 0, 1 and 2.
    const struct {
        uint64_t addr, len;
        uint16_t flags;
    } want[] = {{up, MetaPart(), QK_MR_META_RX | QK_MR_META_TX},
                {up + MetaPart(), DataPart(), QK_MR_RAW_RX | QK_MR_RAW_TX},
                {up + need, 65536, QK_MR_BUF}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx_->mrs[i].addr, want[i].addr) << i;
        EXPECT_EQ(ctx_->mrs[i].length, want[i].len) << i;
        EXPECT_EQ(ctx_->mrs[i].flags, want[i].flags) << i;
        EXPECT_EQ(ctx_->mrs[i].id, i);
    }
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 3 m0", "reg 3 m1", "reg 3 m2"}));
    EXPECT_EQ(Pooled(0), 512u);
    EXPECT_EQ(g_qk_buf_mr.mr, &ctx_->mrs[2]);
    EXPECT_EQ(g_qk_buf_mr.chunk_cnt, 1u);
}

TEST_F(TransportMrTest, ThreeConsecutiveFreeEntriesAreNeeded) {
    Start({kClient}, 6);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(RegisterMem(Block(4096), 4096, QK_MR_META_TX), i);
    // Entries 0, 2, 3 and 5 are now free. That is four in number, but the longest run is two, so
    // the three-region call must still fail.
    for (int i : {0, 2, 3}) UnRegisterMem(i);  // live: 1 and 4
    const uint64_t size = MetaPart() + DataPart() + 65536;
    char* p = Block(size);
    EXPECT_EQ(RegisterMems(p, size), -1709);
    EXPECT_EQ(LogCapture::Count("Too many MR registered,num 6, max num 6.\n"), 1);
    UnRegisterMem(4);
    // Freeing entry 4 makes 2 to 5 one run. The id returned is that of the meta entry, and the
    // buffer region lands two further on, in entry 4.
    EXPECT_EQ(RegisterMems(p, size), 2);
    EXPECT_EQ(ctx_->mrs[4].flags, QK_MR_BUF);
}

// Each domain's pool holds exactly its count, every receive area sits at the
// end of its own meta block with its own data buffer and its domain in the
// high nibble of its class.
TEST_F(TransportMrTest, TwoDomainsGetExactlyTheirWorkRequests) {
    Start({kClient, kServer});
    ASSERT_EQ(qk_wr_total_num(ctx_, 0), 512u);
    ASSERT_EQ(qk_wr_total_num(ctx_, 1), 600u);
    const uint64_t size = MetaPart() + DataPart() + 65536;
    char* p = Block(size);
    memset(p, 0x0a, size);  // the class bytes' low nibble stays as found
    ASSERT_EQ(RegisterMems(p, size), 0);
    // The three entries are filled before they are registered, so the meta
    // entry's registration already carves from the data entry; the data
    // entry's then finds the pools full and reports them again.
    EXPECT_EQ(LogCapture::Count("global wr num is 512, domain 0.\n"), 2) << LogCapture::All();
    EXPECT_EQ(LogCapture::Count("global wr num is 600, domain 1.\n"), 2);
    EXPECT_EQ(ctx_->mrs[0].carve_off, MetaPart());
    EXPECT_EQ(ctx_->mrs[1].carve_off, DataPart());
    const uint64_t meta0 = ctx_->mrs[0].addr, data0 = ctx_->mrs[1].addr;
    std::set<uint64_t> metas, datas;
    for (uint32_t d = 0; d < 2; ++d) {
        EXPECT_EQ(Pooled(d), qk_wr_total_num(ctx_, d));
        for (qk_wr_t* wr : Drain(d)) {
            const uint64_t m = reinterpret_cast<uint64_t>(wr->rx.meta);
            const uint64_t data = reinterpret_cast<uint64_t>(wr->rx.data);
            // The request structure lives inside its own meta block at a fixed offset, so it needs
            // no separate memory and goes away with the region.
            EXPECT_EQ(reinterpret_cast<uint64_t>(wr), m + ctx_->rx_wr_off);
            EXPECT_EQ((m - meta0) % ctx_->meta_block, 0u);
            EXPECT_LT(m - meta0, MetaPart());
            EXPECT_EQ((data - data0) % kRawLen, 0u);
            EXPECT_LT(data - data0, DataPart());
            // The filler 0x0a survives in the low nibble: domain 0 gives 0x0a and domain 1 gives
            // 0x1a.
            EXPECT_EQ(wr->rx.cls, (d << 4) | 0x0a);
            EXPECT_EQ(wr->ch, nullptr);
            metas.insert(m);
            datas.insert(data);
        }
    }
    // 512 + 600 distinct addresses in each set prove that no two requests share a meta block or a
    // data buffer, even across domains.
    EXPECT_EQ(metas.size(), 1112u);
    EXPECT_EQ(datas.size(), 1112u);
}

// Pools are filled to their count and never beyond; a later registration
// tops them up from the carve offsets the earlier ones left.
TEST_F(TransportMrTest, LaterRegistrationsTopThePoolsUp) {
    Start({kClient});
    const uint32_t meta = ctx_->meta_block;
    EXPECT_EQ(RegisterMem(Block(100 * meta), 100 * meta, QK_MR_META_RX), 0);
    EXPECT_EQ(Pooled(0), 0u);  // no data buffers yet
    // A request needs one meta block and one data buffer, so the 100 waiting meta blocks now pair
    // with 100 of the 300 buffers and 200 buffers remain.
    EXPECT_EQ(RegisterMem(Block(300 * kRawLen), 300 * kRawLen, QK_MR_RAW_RX), 1);
    EXPECT_EQ(Pooled(0), 100u);
    EXPECT_EQ(ctx_->mrs[1].carve_off, 100u * kRawLen);
    // The 200 buffers left over from entry 1 are used first, which brings the pool to 300 and
    // takes 200 of the new meta blocks.
    EXPECT_EQ(RegisterMem(Block(1000 * meta), 1000 * meta, QK_MR_META_RX), 2);
    EXPECT_EQ(Pooled(0), 300u);  // until the data buffers ran out
    EXPECT_EQ(ctx_->mrs[2].carve_off, 200u * meta);
    // The pool lacks 512 - 300 = 212 requests, so only 212 of the 1000 new buffers are carved and
    // the rest stay behind the offset.
    EXPECT_EQ(RegisterMem(Block(1000 * kRawLen), 1000 * kRawLen, QK_MR_RAW_RX), 3);
    EXPECT_EQ(Pooled(0), 512u);
    EXPECT_EQ(ctx_->mrs[3].carve_off, 212u * kRawLen);
    // Full pools: a further receive region carves nothing.
    EXPECT_EQ(RegisterMem(Block(65536), 65536, QK_MR_META_RX), 4);
    EXPECT_EQ(Pooled(0), 512u);
    EXPECT_EQ(ctx_->mrs[4].carve_off, 0u);
    // Unregistering a receive region takes its work requests out of the pool.
    UnRegisterMem(0);
    // Entry 0 supplied 100 meta blocks, so 512 - 100 = 412 requests remain, all of them with their
    // meta in entry 2.
    EXPECT_EQ(Pooled(0), 412u);
    for (qk_wr_t* wr : Drain(0)) EXPECT_EQ(get_mr_by_range(ctx_, reinterpret_cast<uint64_t>(wr->rx.meta), meta)->id, 2);
}

TEST_F(TransportMrTest, UnregisteringTheBufferRegionEmptiesThePoolsAndStopsTheAllocator) {
    Start({kClient, kServer});
    const uint64_t size = MetaPart() + DataPart() + 4 * 65536;
    ASSERT_EQ(RegisterMems(Block(size), size), 0);
    const int domain = qk_domain_id_alloc();
    // Kept across the stop on purpose, so that the later put happens when the allocator no longer
    // runs.
    qk_buf_t* held = qk_buf_get(static_cast<uint32_t>(domain), 100, 0);
    ASSERT_NE(held, nullptr);
    LogCapture::Clear();
    // Only the buffer region is removed, yet both pools must be empty afterwards, although the
    // meta and data regions are still registered.
    UnRegisterMem(2);
    for (uint32_t d = 0; d < 2; ++d) {
        EXPECT_EQ(Pooled(d), 0u);
        EXPECT_EQ(LogCapture::Count("clear global wr pool, domain " + std::to_string(d) + ".\n"), 1);
    }
    EXPECT_EQ(LogCapture::Count("Uninit buf_mr.\n"), 1);
    EXPECT_EQ(LogCapture::Count("mr_id=2 start_addr=0x"), 1);
    EXPECT_TRUE(Free(2));
    EXPECT_EQ(qk_buf_get(static_cast<uint32_t>(domain), 100, 0), nullptr);
    EXPECT_EQ(LogCapture::Count("Failed to get chunk(0).\n"), 1);
    qk_buf_put(held);  // after the stop: touches nothing of the allocator
    LogCapture::Clear();
    // Covers entries 0 to 2. The already empty third one is merely logged and does not keep the
    // other two from being released.
    UnRegisterMems(0);
    EXPECT_TRUE(Free(0));
    EXPECT_TRUE(Free(1));
    EXPECT_EQ(LogCapture::Count("MR(2) is an empty MR.\n"), 1);
}

// A second buffer region is refused by the allocator and, since its caller
// gets no id, taken back from the kinds at once; the first region's
// allocator keeps running. A stop of the library stops the allocator with it.
TEST_F(TransportMrTest, OneBufferRegionAtATime) {
    Start({kClient});
    ASSERT_EQ(RegisterMem(Block(65536), 65536, QK_MR_BUF), 0);
    ClearCalls();
    // The kinds register the region before the allocator refuses it, which is why a reg and a
    // dereg for entry 1 both appear below.
    EXPECT_EQ(RegisterMem(Block(65536), 65536, QK_MR_BUF), -12);
    EXPECT_EQ(LogCapture::Count("buf_mr already initialized by mr_id=0.\n"), 1);
    EXPECT_EQ(LogCapture::Count("Buf init failed, mr_id=1 start_addr=0x"), 1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"reg 3 m1", "dereg 3 m1"}));
    EXPECT_TRUE(Free(1));
    UnRegisterMem(1);
    EXPECT_EQ(LogCapture::Count("MR(1) is an empty MR.\n"), 1);
    EXPECT_EQ(g_qk_buf_mr.mr, &ctx_->mrs[0]);
    const int domain = qk_domain_id_alloc();
    qk_buf_t* b = qk_buf_get(static_cast<uint32_t>(domain), 1, 0);
    ASSERT_NE(b, nullptr);
    qk_buf_put(b);
    // The buffer region is still registered here, so the cleared allocator state is the work of
    // the exit alone.
    QkExit();
    EXPECT_EQ(g_qk_buf_mr.bitmap, nullptr);
    EXPECT_EQ(g_qk_buf_mr.mr, nullptr);
}

}  // namespace
}  // namespace qk_test
