/*
 * Tests the per-thread block pools against a transport that records registrations and can be told
 * to refuse them. The tests work on the real pools of the running thread, so the fixture forgets
 * old regions before each test and clears both pools after it. Expected addresses are computed
 * from the recorded region start and the block size. Many refusals are checked twice, by error
 * code and by counting log lines.
 */
#include "network/mempool/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "common/perf_clock.h"
#include "network/mempool/mempool_test_util.h"

namespace moruk::tevo::network::mempool {
namespace {

using testing::MempoolTest;
using testing::MrTransport;

constexpr int kBlocks = 8192;
// 256 * 8192 = 2097152 bytes, the region size that also appears in the expected log texts.
constexpr int64_t kHeadRegion = 256 * kBlocks;

class BlockPoolTest : public MempoolTest {
protected:
    // Regions of earlier tests, whose memory may have been reused since, would
    // name their owners in the diagnostics of this one.
    BlockPoolTest() { g_region_vec.Clear(); }
    // The pools are the thread's own and outlive the test: leave them clear
    // (on a pool that is not initialised Clear only logs).
    ~BlockPoolTest() override {
        BlockPool::GetHeadPool()->Clear();
        BlockPool::GetDataPool()->Clear();
    }

    // Init must succeed here, so tests of a failing or repeated Init call it on the pool
    // themselves.
    static BlockPool* Head() {
        BlockPool* pool = BlockPool::GetHeadPool();
        EXPECT_EQ(pool->Init(), 0);
        return pool;
    }

    // The default of 44 bytes is below both pools' limits. len starts at -1, so an output left
    // unwritten would show.
    static void* Get(BlockPool* pool, int64_t size = 44) {
        void* addr = nullptr;
        int64_t len = -1;
        const common::Error e = pool->GetMem(size, &addr, &len);
        EXPECT_TRUE(e.ok()) << e.code();
        EXPECT_EQ(len, size);
        return addr;
    }

    static char* Offset(void* base, int64_t bytes) { return static_cast<char*>(base) + bytes; }

};

// One row for each pool: block is the distance between neighbouring blocks, max_alloc the largest
// request accepted.
struct Geometry {
    const char* name;
    BlockPool* (*get)();
    int64_t block;
    int64_t max_alloc;
    int flags;
};

TEST_F(BlockPoolTest, EachThreadHasAHeadAndADataPoolOfFixedGeometry) {
    const Geometry cases[] = {
        {"head", &BlockPool::GetHeadPool, 256, 128, 2},
        {"data", &BlockPool::GetDataPool, 32768, 32768, 8},
    };
    for (const Geometry& c : cases) {
        SCOPED_TRACE(c.name);
        BlockPool* pool = c.get();
        EXPECT_EQ(pool, c.get());
        BlockPool* other = nullptr;
        // The other thread's pool ends with that thread, so the pointer is only compared, never
        // used.
        std::thread([&] { other = c.get(); }).join();
        EXPECT_NE(pool, other);

        // Taken anew for each pool, since the head pool's registration is already listed when the
        // data pool's turn comes.
        const size_t regs_before = transport->regs().size();
        ASSERT_EQ(pool->Init(), 0);
        ASSERT_EQ(transport->regs().size(), regs_before + 1);
        const MrTransport::Reg reg = transport->regs().back();
        // 2097152 bytes for the head pool and 268435456 for the data pool.
        EXPECT_EQ(reg.len, static_cast<uint64_t>(c.block * kBlocks));
        EXPECT_EQ(reg.flags, c.flags);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(reg.addr) % 4096, 0u);
        EXPECT_EQ(pool->Size(), static_cast<uint64_t>(pool->Capacity()));
        EXPECT_EQ(pool->Capacity(), kBlocks);

        // A fresh pool hands its blocks out from the region's start upwards.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(pool), Offset(reg.addr, i * c.block));
        // The request size does not change the step: the largest request takes block 3 and the
        // empty one block 4, at offsets 768 and 1024 in the head pool.
        EXPECT_EQ(Get(pool, c.max_alloc), Offset(reg.addr, 3 * c.block));
        EXPECT_EQ(Get(pool, 0), Offset(reg.addr, 4 * c.block));  // no lower limit
        void* addr = nullptr;
        int64_t len = -1;
        EXPECT_EQ(pool->GetMem(c.max_alloc + 1, &addr, &len).code(),
                  -error::kErrorNetworkParameterIsWrong);
        // A refused request leaves the output alone and takes no block, so five are out and 8187
        // idle.
        EXPECT_EQ(len, -1);
        EXPECT_EQ(pool->Size(), static_cast<uint64_t>(kBlocks - 5));
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool->ReturnMem(Offset(reg.addr, i * c.block)).ok());
    }
    // The number logged is the request limit, so the head pool reports 128 although its blocks
    // have 256 bytes.
    EXPECT_EQ(Count("is larger than block size: 128"), 1);
    EXPECT_EQ(Count("is larger than block size: 32768"), 1);
}

TEST_F(BlockPoolTest, BlocksRunOutAndComeBackFirstInFirstOut) {
    BlockPool* pool = Head();
    std::vector<void*> out;
    for (int i = 0; i < kBlocks; ++i) out.push_back(Get(pool));
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).code(), -error::kErrorBlockPoolIsEmpty);
    EXPECT_EQ(Count("block pool is empty. "), 1);
    EXPECT_EQ(pool->Size(), 0u);

    ASSERT_TRUE(pool->ReturnMem(out[5]).ok());
    // The only idle block is the one just returned, so it has to come back.
    EXPECT_EQ(Get(pool), out[5]);
    for (void* p : out) ASSERT_TRUE(pool->ReturnMem(p).ok());

    // Idle now: out[0..8191] in order. A then B go behind all of them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(pool), out[i]);
    // With out[0..2] taken, out[3..8191] are idle, and the two blocks returned here queue up
    // behind those 8189.
    ASSERT_TRUE(pool->ReturnMem(out[2]).ok());  // A
    ASSERT_TRUE(pool->ReturnMem(out[0]).ok());  // B
    // Drains the older blocks first; only then may A and B appear, in the order they were
    // returned.
    for (int i = 3; i < kBlocks; ++i) ASSERT_EQ(Get(pool), out[i]);
    EXPECT_EQ(Get(pool), out[2]);
    EXPECT_EQ(Get(pool), out[0]);
    for (int i = 0; i < kBlocks; ++i) {
        // out[1] is still out from the first three and goes back last, so no block is returned
        // twice.
        if (i == 1) continue;
        ASSERT_TRUE(pool->ReturnMem(out[i]).ok());
    }
    ASSERT_TRUE(pool->ReturnMem(out[1]).ok());
    EXPECT_EQ(pool->Size(), static_cast<uint64_t>(kBlocks));
}

TEST_F(BlockPoolTest, AReturnedBlockStartsWithTheInitMagic) {
    BlockPool* pool = Head();
    auto* block = static_cast<unsigned char*>(Get(pool));
    const uint16_t header_magic = 0xB59E;
    // Stands in for a header left in the block, which the return has to overwrite.
    std::memcpy(block, &header_magic, 2);
    block[2] = 0x77;
    ASSERT_TRUE(pool->ReturnMem(block).ok());
    // 0x2516 is stored in host byte order, so the low byte 0x16 comes first on a little-endian
    // machine.
    EXPECT_EQ(block[0], 0x16);
    EXPECT_EQ(block[1], 0x25);
    EXPECT_EQ(block[2], 0x77);  // only two bytes are written
}

TEST_F(BlockPoolTest, AddressesThatAreNoBlockOfTheRegionAreRefused) {
    BlockPool* pool = Head();
    // A fresh pool hands out its first block first, so this is the start of the region and the
    // offsets below count from there.
    void* start = Get(pool);
    ASSERT_TRUE(pool->ReturnMem(start).ok());
    // 100 and 255 lie inside the region but on no block start; 2097152 is one past its end and
    // -256 just before it. The last two belong to no recorded region, so their owner is 0 and they
    // log a thread mismatch.
    const int64_t offsets[] = {100, 255, kHeadRegion, -256};
    for (const int64_t off : offsets) {
        SCOPED_TRACE(off);
        EXPECT_EQ(pool->ReturnMem(Offset(start, off)).code(), -error::kErrorNetworkParameterIsWrong);
    }
    EXPECT_EQ(Count("the buf address is not belong to region, return addr : "), 4);
    // Inside the thread's own region: the owner is this thread, so no mismatch.
    EXPECT_EQ(Count("thread id is not match. return's buf tid: "), 2);
    // A refused address must not enter the idle queue.
    EXPECT_EQ(pool->Size(), static_cast<uint64_t>(kBlocks));
}

TEST_F(BlockPoolTest, ABlockGivenBackToAnotherPoolIsRefusedAndNamesItsOwner) {
    BlockPool* head = Head();
    BlockPool* data = BlockPool::GetDataPool();
    // Initialised so that the refusal below comes from the address check, not from an unready
    // pool.
    ASSERT_EQ(data->Init(), 0);
    void* block = Get(head);

    // The data pool of the same thread: same owner, only the region line.
    EXPECT_EQ(data->ReturnMem(block).code(), -error::kErrorNetworkParameterIsWrong);
    EXPECT_EQ(Count("the buf address is not belong to region"), 1);
    EXPECT_EQ(Count("thread id is not match."), 0);

    // The head pool of another thread: both lines, with both threads' ids.
    const int mine = common::sysutils::GetTid();
    int theirs = 0;
    common::Error refused;
    std::thread([&] {
        BlockPool* other = BlockPool::GetHeadPool();
        // This pool needs its own region too, or ReturnMem would stop at the initialisation check.
        ASSERT_EQ(other->Init(), 0);
        theirs = common::sysutils::GetTid();
        refused = other->ReturnMem(block);
        // Has to happen on this thread while it lives: the pool's destructor does not free the
        // region.
        other->Clear();
    }).join();
    EXPECT_EQ(refused.code(), -error::kErrorNetworkParameterIsWrong);
    EXPECT_EQ(Count("thread id is not match. return's buf tid: " + std::to_string(mine) +
                    " now tid: " + std::to_string(theirs)),
              1);
    EXPECT_EQ(Count("the buf address is not belong to region"), 2);
    // The refusals left the block out, so its own pool still accepts it.
    EXPECT_TRUE(head->ReturnMem(block).ok());
}

TEST_F(BlockPoolTest, InitTwiceRegistersOnceAndClearThenInitGivesANewRegion) {
    BlockPool* pool = Head();
    EXPECT_EQ(pool->Init(), 0);
    EXPECT_EQ(Count("the pool is inited already. please do not init repeatly."), 1);
    ASSERT_EQ(transport->regs().size(), 1u);
    const int first_id = transport->regs()[0].id;

    pool->Clear();
    EXPECT_EQ(transport->unregs(), std::vector<int>{first_id});
    EXPECT_EQ(pool->Size(), 0u);
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).code(), -error::kErrorBlockPoolIsNotInitYet);
    // The address belongs to the freed region, but the initialisation check returns before the
    // memory is touched.
    EXPECT_EQ(pool->ReturnMem(transport->regs()[0].addr).code(), -error::kErrorBlockPoolIsNotInitYet);
    pool->Clear();  // not initialised: only logs
    EXPECT_EQ(transport->unregs().size(), 1u);
    // One line each from GetMem, ReturnMem and the second Clear.
    EXPECT_EQ(Count("the pool is not inited! "), 3);

    ASSERT_EQ(pool->Init(), 0);
    ASSERT_EQ(transport->regs().size(), 2u);
    EXPECT_NE(transport->regs()[1].id, first_id);
    void* block = Get(pool);
    EXPECT_EQ(block, transport->regs()[1].addr);
    // Holds even if the new region reuses the old address, since both entries name this thread.
    EXPECT_EQ(g_region_vec.GetTid(block), common::sysutils::GetTid());
    EXPECT_TRUE(pool->ReturnMem(block).ok());
}

TEST_F(BlockPoolTest, InitFailuresLeaveThePoolUninitialisedAndHoldNothing) {
    BlockPool* pool = BlockPool::GetHeadPool();
    // Init looks for the transport before it allocates, so this failure has nothing to undo.
    WithoutTransport([&] { EXPECT_EQ(pool->Init(), -error::kErrorNetworkIsNotInited); });
    EXPECT_EQ(Count("transport not initialized!"), 1);
    // The transport's own code appears only in the log; the caller gets the pool's registration
    // error.
    transport->Refuse(-1730);
    EXPECT_EQ(pool->Init(), -error::kErrorNetworkRegisterMemoryFailed);
    EXPECT_EQ(Count("register mem failed! error no: -1730, mem addr: "), 1);
    EXPECT_EQ(Count("region_size: 2097152, access_flags: 2"), 1);
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).code(), -error::kErrorBlockPoolIsNotInitYet);

    // Lets registrations succeed again.
    transport->Refuse(0);
    EXPECT_EQ(pool->Init(), 0);  // and the failed tries left no memory behind
    EXPECT_EQ(pool->Size(), static_cast<uint64_t>(kBlocks));
}

TEST_F(BlockPoolTest, ClearWithoutATransportStillFreesTheRegion) {
    BlockPool* pool = Head();
    WithoutTransport([&] { pool->Clear(); });
    // The registration could not be released, so the transport must have seen no call.
    EXPECT_TRUE(transport->unregs().empty());
    EXPECT_EQ(Count("transport not initialized!"), 1);
    void* addr = nullptr;
    int64_t len = 0;
    EXPECT_EQ(pool->GetMem(44, &addr, &len).code(), -error::kErrorBlockPoolIsNotInitYet);
    // Clear resets the pool even without a transport, so a new region can be set up.
    EXPECT_EQ(pool->Init(), 0);  // usable again
}

TEST_F(BlockPoolTest, TheStatisticsLineDescribesTheRegion) {
    BlockPool* pool = Head();
    const MrTransport::Reg reg = transport->regs().back();
    std::ostringstream os;
    os << *pool;
    std::ostringstream want;
    want << " head region { addr: " << reg.addr << ", len: 2097152, mr_id: " << reg.id
         << ", thread id: " << common::sysutils::GetTid()
         << ", access_flags: 2, idle_node_deque size: 8192 } \n";
    EXPECT_EQ(os.str(), want.str());
    // Init logs the pool after filling the queue, so its line already shows 8192 idle blocks and
    // matches the text built here.
    EXPECT_EQ(Count("init block success. info: " + want.str()), 1);
}

}  // namespace
}  // namespace moruk::tevo::network::mempool
