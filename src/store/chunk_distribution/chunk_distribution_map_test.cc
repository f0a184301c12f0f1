// Chunk identity, and how map responses build and rebuild the pool tables.
#include <gtest/gtest.h>

#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"

namespace moruk::tevo::store {
namespace {

using namespace testing;

// Feeds hand-built map responses to a ChunkDistributionMap and checks the pool and vdisk tables
// that result. A test builds a response with the helpers, passes it to NotifyCDMapChanged, then
// compares either the raw tables seen through cdmap() or the answers of the public lookups. Within
// one test the map carries its state from response to response, and several tests rely on that to
// tell what a later response replaces from what it must keep. The last part needs no map at all: a
// bare implementation of the interface shows what the default bodies do.
class CDMapTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no case runs on a map whose
    // Init failed.
    void SetUp() override { ASSERT_TRUE(map.Init()); }
    // A function that returns a value cannot use ASSERT, so a missing pool is recorded with EXPECT
    // and a default PoolMapS is returned instead of dereferencing null. The reference points into
    // an object the map owns and must not outlive that pool.
    const PoolMapS& Pool(uint8_t id) {
        const PoolMapS* p = map.cdmap().pool_map[id].get();
        EXPECT_NE(p, nullptr);
        static const PoolMapS kNone;
        return p != nullptr ? *p : kNone;
    }
    // Googletest builds one fixture object per test, so pools and vdisks of one case never show up
    // in another.
    ChunkDistributionMap map;
};

TEST_F(CDMapTest, ChunkIdentityTable) {
    // The expected index is the low 56 bits masked with pg_cnt - 1. With 4 groups, 5 & 3 gives 1
    // and a low part ending in FE gives 2; with 1024 groups, 1024 wraps to 0 and 1027 to 3. With a
    // single group the mask is 0, so any chunk falls into group 0.
    struct Case {
        uint32_t pool, pg_cnt;
        uint64_t chunk;
        uint32_t index;
    } cases[] = {
        {1, 1, 1ull << 56 | 0x00ABCDEF12345678ull, 0},
        {3, 4, 3ull << 56 | 5, 1},
        {3, 4, 3ull << 56 | 0x00FFFFFFFFFFFFFEull, 2},
        {2, 1024, 2ull << 56 | 0x00FFFFFFFFFFFFFFull, 1023},
        {2, 1024, 2ull << 56 | 1024, 0},
        {255, 1024, 0xFFull << 56 | 1027, 3},
    };
    // Pools 2 and 3 occur in two rows each, so each row gets its own map and cannot be answered
    // from an earlier row's response.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        ChunkDistributionMap m;
        ASSERT_TRUE(m.Init());
        ASSERT_TRUE(m.NotifyCDMapChanged(UniformResponse(c.pool, c.pg_cnt, c.pg_cnt, 3)));
        EXPECT_EQ(PoolIdOfChunk(c.chunk), c.pool);
        EXPECT_EQ(PGIndexOfChunk(c.chunk, c.pg_cnt), c.index);
        // The pool is held as uint32_t, so shifting 255 by 24 gives 0xFF000000 without signed
        // overflow.
        EXPECT_EQ(m.GetPGIdByChunkId(c.chunk), (c.pool << 24) + c.index);
        EXPECT_EQ(PGIndexOfPG(m.GetPGIdByChunkId(c.chunk)), c.index);
        EXPECT_EQ(PoolIdOfPG(m.GetPGIdByChunkId(c.chunk)), c.pool);
    }
    EXPECT_EQ(MakePGId(3, 1), (3u << 24) + 1);
    EXPECT_EQ(CM_MAX_PG_IDX, 65536u);
    EXPECT_EQ(CM_INVALID_CHUNK_ID, 0u);
    // A pool without map: no PG.
    EXPECT_EQ(map.GetPGIdByChunkId(3ull << 56 | 5), 0u);
}

// The 256 pool slots exist from construction on, while the scratch lists get their sizes from
// Init. Exit keeps those sizes, which is why the map can take a response again below without a
// second Init.
TEST_F(CDMapTest, InitSizesTheScratchListsAndExitKeepsThem) {
    ChunkDistributionMap fresh;
    EXPECT_TRUE(fresh.addr_scratch().empty());
    EXPECT_TRUE(fresh.shard_scratch().empty());
    EXPECT_EQ(fresh.cdmap().pool_map.size(), 256u);
    EXPECT_EQ(map.addr_scratch().size(), 128u);
    EXPECT_EQ(map.shard_scratch().size(), 128u);
    EXPECT_EQ(map.protect_scratch().size(), 4u);

    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(3, 4, 4, 6, 8, 9)));
    map.Exit();
    EXPECT_EQ(map.cdmap().pool_map[3], nullptr);
    EXPECT_TRUE(map.cdmap().vdisk_map.empty());
    EXPECT_EQ(map.GetCDMapVer(3), 0u);
    EXPECT_EQ(map.addr_scratch().size(), 128u);
    EXPECT_EQ(map.shard_scratch().size(), 128u);
    EXPECT_EQ(map.protect_scratch().size(), 4u);
    // Rebuilt from nothing.
    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(3, 4, 2, 3, 3, 4)));
    // Version 4 is lower than the 9 applied before Exit, and two groups and three vdisks replace
    // four and eight, so anything left over from the first response would show here.
    EXPECT_EQ(map.GetCDMapVer(3), 4u);
    EXPECT_EQ(Pool(3).pg_entries.size(), 2u);
    EXPECT_EQ(map.cdmap().vdisk_map.size(), 3u);
}

// Nearly every field gets its own value, such as map version 77 against pool version 177, so that
// a copy from the wrong field is noticed.
TEST_F(CDMapTest, HeaderAndProtectTableAreCopied) {
    Response r = PoolResponse(9, 16, 0, 77);
    auto* p = r.mutable_cdmap()->mutable_pool();
    p->set_uncertain_read_flag(1);
    p->set_comp_alg(3);
    AddProtectRow(r, {{2, 1}, {3, 0}});
    // The row must be added first, because level 1 is the second pair of that row: three data
    // shards and no parity.
    auto* l = p->mutable_protect_table(0)->mutable_protect_level(1);
    // A negative value checks that the sign survives the narrowing to int8_t.
    l->set_folding_size(-1);
    l->set_stripe_unit_size(1u << 20);
    l->set_ec_type(::store::EC_ZQV);
    ASSERT_TRUE(map.NotifyCDMapChanged(r));
    const PoolMapS& pool = Pool(9);
    EXPECT_EQ(pool.cdmap_ver, 77u);
    EXPECT_EQ(pool.pool_ver, 177u);
    EXPECT_EQ(pool.pool_id, 9);
    EXPECT_EQ(pool.uncertain_read_flag, 1);
    EXPECT_EQ(pool.comp_alg, 3);
    EXPECT_EQ(pool.pg_cnt, 16u);
    EXPECT_EQ(pool.available_pg_cnt, 0u);
    EXPECT_EQ(pool.chunk_size, 64u << 20);
    EXPECT_EQ(pool.comp_uint_size, 32768u);
    ASSERT_EQ(pool.protect_table.size(), 1u);
    ASSERT_EQ(pool.protect_table[0].protect_info.size(), 2u);
    const ProtectLevelS& s = pool.protect_table[0].protect_info[1];
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(s.data_shard_cnt, 3);
    EXPECT_EQ(s.parity_shard_cnt, 0);
    EXPECT_EQ(s.protect_policy, ::store::PROTECT_POLICY_REP);
    EXPECT_EQ(s.folding_size, -1);
    EXPECT_EQ(s.stripe_unit_size, 1u << 20);
    EXPECT_EQ(s.ec_type, ::store::EC_ZQV);
    EXPECT_EQ(map.GetChunkSizeByPoolId(9), 64u << 20);
    EXPECT_EQ(map.GetPoolVerByPoolId(9), 177u);
    // Chunk 4 falls into group 4, and this pool has no PG entries at all. The compression and
    // version lookups must therefore answer from the pool header alone.
    EXPECT_EQ(map.GetCompAlgByChunkId(9ull << 56 | 4), 3);
    EXPECT_EQ(map.GetCompUintSizeChunkId(9ull << 56 | 4), 32768u);
    EXPECT_EQ(map.GetCDMapVerByChunkId(9ull << 56 | 4), 77u);
}

TEST_F(CDMapTest, InitSetByIndexAuthByIndexRecoveryAndMigrationInOrder) {
    Response r = PoolResponse(1, 4, 1);
    AddProtectRow(r, {{2, 1}});
    auto* g = AddGroup(r, 1, 0);
    g->set_pg_gen(42);
    // The protect table has only row 0, yet the response is expected to be applied and the 3
    // stored as it came.
    g->set_new_protect_idx(3);
    // The records arrive as 2, 0, 1 and must land at the positions of their shard indexes. Vdisk
    // 100 + k and generation 10 + k then make position k easy to check.
    AddShard(g->mutable_init_set(), 102, 2, 12);
    AddShard(g->mutable_init_set(), 100, 0, 10);
    AddShard(g->mutable_init_set(), 101, 1, 11);
    // Only the index counts: vdisk and generation differ from the init set's.
    AddShard(g->mutable_auth_set(), 999, 0, 5);
    AddShard(g->mutable_auth_set(), 998, 2, 5);
    // Index 2 comes before index 0, so sorting this set, or placing it by index as the init set
    // is, would fail the checks.
    AddShard(g->mutable_recovery_set(), 7, 2, 70);
    AddShard(g->mutable_recovery_set(), 5, 0, 50);
    // Both records carry shard index 1, and both must be kept.
    AddShard(g->mutable_migration_set(), 9, 1, 90);
    AddShard(g->mutable_migration_set(), 8, 1, 80);
    ASSERT_TRUE(map.NotifyCDMapChanged(r));

    const PgEntryS& e = Pool(1).pg_entries[0];
    EXPECT_EQ(e.pg_id, 1u << 24);
    EXPECT_EQ(e.pg_gen, 42u);
    EXPECT_EQ(e.pg_status, ::store::PG_STATUS_ACTIVE);
    EXPECT_EQ(e.cur_protect_idx, 0);
    EXPECT_EQ(e.new_protect_idx, 3);
    ASSERT_EQ(e.init_set.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(e.init_set[k].shard_idx, k);
        EXPECT_EQ(e.init_set[k].vdisk_id, 100 + k);
        EXPECT_EQ(e.init_set[k].shard_gen, 10 + k);
    }
    EXPECT_TRUE(e.init_set[0].is_auth);
    EXPECT_FALSE(e.init_set[1].is_auth);
    EXPECT_TRUE(e.init_set[2].is_auth);
    ASSERT_EQ(e.recovery_set.size(), 2u);
    EXPECT_EQ(e.recovery_set[0].vdisk_id, 7u);
    EXPECT_EQ(e.recovery_set[0].shard_idx, 2);
    EXPECT_EQ(e.recovery_set[0].shard_gen, 70u);
    EXPECT_EQ(e.recovery_set[1].vdisk_id, 5u);
    ASSERT_EQ(e.migration_set.size(), 2u);
    EXPECT_EQ(e.migration_set[0].vdisk_id, 9u);
    EXPECT_EQ(e.migration_set[1].vdisk_id, 8u);
    EXPECT_FALSE(e.migration_set[0].is_auth);

    // The next response replaces the recovery and migration sets.
    Response r2 = PoolResponse(1, 4, 1);
    AddProtectRow(r2, {{2, 1}});
    g = AddGroup(r2, 1, 0);
    AddShard(g->mutable_init_set(), 100, 0);
    AddShard(g->mutable_recovery_set(), 6, 0);
    ASSERT_TRUE(map.NotifyCDMapChanged(r2));
    const PgEntryS& e2 = Pool(1).pg_entries[0];
    ASSERT_EQ(e2.init_set.size(), 1u);
    // Position 0 was authoritative after the first response. This one has no auth set, so the flag
    // must be cleared and not carried over.
    EXPECT_FALSE(e2.init_set[0].is_auth);
    ASSERT_EQ(e2.recovery_set.size(), 1u);
    EXPECT_EQ(e2.recovery_set[0].vdisk_id, 6u);
    EXPECT_TRUE(e2.migration_set.empty());
}

// Three init records size the set to three positions, but two of them name index 0. The later one,
// vdisk 51, wins, and position 1 keeps the defaults of ShardIdInfS.
TEST_F(CDMapTest, RepeatedShardIndexLeavesAPositionUnset) {
    Response r = PoolResponse(1, 1, 1);
    AddProtectRow(r, {{3, 0}});
    auto* g = AddGroup(r, 1, 0);
    AddShard(g->mutable_init_set(), 50, 0);
    AddShard(g->mutable_init_set(), 51, 0);
    AddShard(g->mutable_init_set(), 52, 2);
    ASSERT_TRUE(map.NotifyCDMapChanged(r));
    const PgEntryS& e = Pool(1).pg_entries[0];
    EXPECT_EQ(e.init_set[0].vdisk_id, 51u);
    EXPECT_EQ(e.init_set[1].shard_idx, kUnsetShardIdx);
    EXPECT_EQ(e.init_set[1].shard_gen, 1u);
    EXPECT_EQ(e.init_set[1].vdisk_id, 0u);
}

// An auth record may name a position no init record wrote: that position
// keeps shard index 0xFF, which no lookup may use as a list position.
TEST_F(CDMapTest, UnsetPositionIsNeverUsedAsAListPosition) {
    Response r = PoolResponse(1, 1, 1);
    AddProtectRow(r, {{3, 0}});
    auto* g = AddGroup(r, 1, 0);
    AddShard(g->mutable_init_set(), 50, 0);
    AddShard(g->mutable_init_set(), 51, 0);
    AddShard(g->mutable_init_set(), 52, 2);
    // Marks position 1 as authoritative although no init record wrote it. Using its shard index
    // 0xFF as a position would reach element 255, past the 128 scratch entries and the caller's
    // list of 3.
    AddShard(g->mutable_auth_set(), 0, 1);
    AddShard(g->mutable_auth_set(), 0, 2);
    ASSERT_TRUE(map.NotifyCDMapChanged(r));
    std::vector<uint32_t> ids;
    // The answer covers all three positions, not just the authoritative ones. Vdisk 51 at position
    // 0 has no auth record, so its id does not appear.
    ASSERT_EQ(map.GetVdiskIdSetByPGId(1u << 24, ids), 3u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 0, 52}));
    const AddrList* scratch = nullptr;
    // The unset position counts towards the 2, although it yields no address; only position 2 is
    // filled.
    EXPECT_EQ(map.GetAddrsByChunkId(1ull << 56, scratch), 2u);
    AddrList mine(3);
    EXPECT_EQ(map.GetAddrsByPGId(1u << 24, mine), 2u);
    EXPECT_EQ(mine[0], nullptr);
    EXPECT_EQ(mine[1], nullptr);
    EXPECT_NE(mine[2], nullptr);
}

TEST_F(CDMapTest, FewerGroupsShrinkAndALowerVersionIsApplied) {
    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(2, 8, 8, 6, 8, 10)));
    EXPECT_EQ(Pool(2).pg_entries.size(), 8u);
    // The version drops from 10 to 4 and the response must still be applied.
    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(2, 8, 3, 6, 8, 4)));
    EXPECT_EQ(Pool(2).pg_entries.size(), 3u);
    EXPECT_EQ(Pool(2).available_pg_cnt, 3u);
    EXPECT_EQ(map.GetCDMapVer(2), 4u);
    // Groups 3 and up are gone.
    EXPECT_FALSE(map.CanChunkBeWriten(2ull << 56 | 5));
    // With pg_cnt 8, chunk 2 falls into group 2, which still exists, while chunk 5 falls into
    // group 5, beyond the three entries left.
    EXPECT_TRUE(map.CanChunkBeWriten(2ull << 56 | 2));
    // More groups again: new entries start at their defaults.
    Response r = PoolResponse(2, 8, 4, 5);
    AddProtectRow(r, {{1, 0}});
    for (uint32_t i = 0; i < 3; ++i) AddGroup(r, 2, i);
    AddGroup(r, 2, 0);  // repeats index 0; index 3 keeps its defaults
    ASSERT_TRUE(map.NotifyCDMapChanged(r));
    const PgEntryS& fresh = Pool(2).pg_entries[3];
    EXPECT_EQ(fresh.pg_id, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.pg_status, 0xFF);
    EXPECT_EQ(fresh.cur_protect_idx, 0xFF);
    EXPECT_TRUE(fresh.init_set.empty());
    // An unwritten entry answers like any other state: read and delete.
    EXPECT_FALSE(map.CanChunkBeWriten(2ull << 56 | 3));
    EXPECT_TRUE(map.CanChunkBeReaded(2ull << 56 | 3));
    EXPECT_TRUE(map.CanChunkBeDelete(2ull << 56 | 3));
    // It has no protection levels and so no shards; asking is no failed check.
    const ProtectList* levels = nullptr;
    // The entry's cur_protect_idx is still 0xFF while the table has one row, so the lookup must
    // answer 0 without using it as an index.
    EXPECT_EQ(map.GetProtectInfoByChunkId(2ull << 56 | 3, levels), 0u);
    EXPECT_EQ(map.GetShardCntByChunkId(2ull << 56 | 3), 0u);
    EXPECT_EQ(map.GetShardCntByPGId(2u << 24 | 3), 0u);
}

TEST_F(CDMapTest, VDiskEntriesAreInsertOnly) {
    Response r = UniformResponse(4, 2, 2, 3, 3);
    ASSERT_TRUE(map.NotifyCDMapChanged(r));
    // The pointer is kept across the next response to prove that the entry itself stays in place,
    // not merely that its text is equal. Addresses already handed out in ShardInfoS depend on
    // this.
    const std::string* addr1 = map.GetVdiskAddrByVdiskId(4, 1);
    ASSERT_NE(addr1, nullptr);
    EXPECT_EQ(*addr1, IoAddress(1));
    EXPECT_EQ(map.GetVdiskSessionByVdiskId(4, 1), 1001u);

    // Omits vdisk 2, gives vdisk 1 a new address and session, adds vdisk 9.
    Response r2 = UniformResponse(4, 2, 2, 3, 3, 2);
    // Drops the vdisks the helper put in, so the response carries only the three added below.
    r2.mutable_cdmap()->mutable_vdisks_set()->clear_vdisks_set();
    AddVDisk(r2, 1, 5555, "new:1@0,new:2", "newcma");
    AddVDisk(r2, 3, 1003, IoAddress(3), "x");
    AddVDisk(r2, 9, 9, "nine@0,nine", "ninecma");
    ASSERT_TRUE(map.NotifyCDMapChanged(r2));
    EXPECT_EQ(map.GetVdiskAddrByVdiskId(4, 1), addr1);
    EXPECT_EQ(*map.GetVdiskAddrByVdiskId(4, 1), IoAddress(1));
    EXPECT_EQ(map.GetVdiskSessionByVdiskId(4, 1), 1001u);
    ASSERT_NE(map.GetVdiskAddrByVdiskId(4, 2), nullptr);
    EXPECT_EQ(*map.GetVdiskAddrByVdiskId(4, 2), IoAddress(2));
    EXPECT_EQ(*map.GetVdiskCMAAddrByVdiskId(0, 9), "ninecma");
    // The pool id plays no part.
    EXPECT_EQ(map.GetVdiskSessionByVdiskId(200, 9), 9u);
}

// A shard moved to another vdisk by the next response is handed out with
// the new vdisk's addresses, also after a lookup handed out the old ones.
TEST_F(CDMapTest, MovedShardGetsItsNewVdisksAddresses) {
    // The shard stays at index 0 while its vdisk goes from 10 to 20 and back. An entry pointer
    // cached in ShardIdInfS by the previous round's lookup would give the old address. The last
    // round returns to an entry that already exists.
    for (uint32_t vdisk : {10u, 20u, 10u}) {
        SCOPED_TRACE(vdisk);
        Response r = PoolResponse(1, 1, 1);
        AddProtectRow(r, {{1, 0}});
        auto* g = AddGroup(r, 1, 0);
        AddShard(g->mutable_init_set(), vdisk, 0);
        AddShard(g->mutable_auth_set(), vdisk, 0);
        AddShard(g->mutable_recovery_set(), vdisk + 1, 0);
        AddVDisk(r, vdisk, 1, "io" + std::to_string(vdisk), "cma");
        AddVDisk(r, vdisk + 1, 1, "io" + std::to_string(vdisk + 1), "cma");
        ASSERT_TRUE(map.NotifyCDMapChanged(r));
        ShardList l(1);
        ASSERT_EQ(map.GetAddrsByChunkId(1ull << 56, l), 1u);
        EXPECT_EQ(*l[0].io_address, "io" + std::to_string(vdisk));
        ShardInfoS s;
        // Vdisk + 1 appears only in the recovery set, so this lookup has to search beyond the init
        // set.
        ASSERT_TRUE(map.GetShardInfo(1u << 24, vdisk + 1, s));
        EXPECT_EQ(*s.io_address, "io" + std::to_string(vdisk + 1));
    }
}

TEST_F(CDMapTest, FreePoolAndClearPoolsKeepVDisksAndOtherPools) {
    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(1, 2, 2, 3, 3)));
    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(2, 2, 2, 3, 3)));
    ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(3, 2, 2, 3, 3)));
    map.FreePool(2);
    // The second call meets a slot that is already empty and must change nothing.
    map.FreePool(2);
    EXPECT_EQ(map.GetCDMapVer(2), 0u);
    EXPECT_EQ(map.GetCDMapVer(1), 1u);
    // Pool 77 was never mapped; naming it must not disturb the clearing of the others.
    map.ClearPoolsCdmap({1, 3, 77});
    EXPECT_EQ(map.GetCDMapVer(1), 0u);
    EXPECT_EQ(map.GetCDMapVer(3), 0u);
    EXPECT_EQ(map.cdmap().vdisk_map.size(), 3u);
    // Without a pool even reading is refused, unlike an unwritten PG entry in a mapped pool, which
    // allows it.
    EXPECT_FALSE(map.CanChunkBeReaded(1ull << 56));
}

// The ten operations with a default body answer 0 and touch no output.
struct MinimalMap : CDMAPInterface {
    // Only the pure virtual operations are overridden, so the defaults stay reachable, and a new
    // pure virtual in the interface stops this struct from compiling until it is added here.
    bool GetShardInfo(uint32_t, uint32_t, ShardInfoS&) override { return false; }
    uint32_t GetPGGenByPGId(uint32_t) override { return 0; }
    uint32_t GetAddrsByChunkId(uint64_t, const AddrList*&) override { return 0; }
    bool IsPGIdStoredInVdiskId(uint32_t, uint32_t) override { return false; }
    void ClearPoolsCdmap(const std::unordered_set<uint8_t>&) override {}
    uint64_t GetCDMapVerByChunkId(uint64_t) override { return 0; }
    uint32_t GetVdiskIdSetByPGId(uint32_t, std::vector<uint32_t>&) override { return 0; }
    uint32_t GetAddrsByPGId(uint32_t, ShardList&) override { return 0; }
    uint32_t GetAddrsByChunkId(uint64_t, AddrList&) override { return 0; }
    uint32_t GetAddrsByChunkId(uint64_t, ShardList&) override { return 0; }
    bool CanChunkBeWriten(uint64_t) override { return false; }
    bool CanChunkBeReaded(uint64_t) override { return false; }
    bool CanChunkBeDelete(uint64_t) override { return false; }
    uint32_t GetAddrsByPGId(uint32_t, AddrList&) override { return 0; }
    bool NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse&) override { return false; }
    uint64_t GetVdiskSessionByVdiskId(uint8_t, uint32_t) override { return 0; }
    const std::string* GetVdiskAddrByVdiskId(uint8_t, uint32_t) override { return nullptr; }
    const std::string* GetVdiskCMAAddrByVdiskId(uint8_t, uint32_t) override { return nullptr; }
    uint8_t GetCompAlgByChunkId(uint64_t) override { return 0; }
    uint32_t GetCompUintSizeChunkId(uint64_t) override { return 0; }
    bool Init() override { return true; }
    void Exit() override {}
    uint32_t GetShardCntByChunkId(uint64_t) override { return 0; }
    bool GetAllShardsByChunkId(uint64_t, ShardList*, ShardList*, ShardList*) override {
        return false;
    }
};

TEST(CDMAPInterfaceTest, DefaultBodiesAnswerZeroAndLeaveOutputs) {
    MinimalMap m;
    // The calls must go through the base reference: the overloads declared in MinimalMap hide the
    // base overloads of the same name, such as GetAddrsByChunkId with a ShardList pointer.
    CDMAPInterface& i = m;
    const ProtectList sentinel_levels;
    // Pointing at a real object, not null, tells an untouched output from one that was reset to
    // null; -7 does the same for the error number.
    const ProtectList* levels = &sentinel_levels;
    const ShardList sentinel_shards;
    const ShardList* shards = &sentinel_shards;
    int32_t err = -7;
    EXPECT_EQ(i.GetProtectInfoByChunkId(1, levels), 0u);
    EXPECT_EQ(i.GetProtectInfoByPGId(1, levels), 0u);
    EXPECT_EQ(levels, &sentinel_levels);
    EXPECT_EQ(i.GetChunkSizeByPoolId(1), 0u);
    EXPECT_EQ(i.GetAddrsByChunkId(1, shards), 0u);
    EXPECT_EQ(i.GetAddrsByChunkId(1, shards, &err), 0u);
    EXPECT_EQ(i.GetAddrsByPGId(1, shards), 0u);
    EXPECT_EQ(shards, &sentinel_shards);
    EXPECT_EQ(err, -7);
    EXPECT_EQ(i.GetPGIdByChunkId(1ull << 56), 0u);
    EXPECT_EQ(i.GetCDMapVer(1), 0u);
    EXPECT_EQ(i.GetPoolVerByPoolId(1), 0u);
    EXPECT_EQ(i.GetShardCntByPGId(1), 0u);
}

}  // namespace
}  // namespace moruk::tevo::store
