// Lookups and gates of the distribution map.
#include <gtest/gtest.h>

#include <csignal>

#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"

namespace moruk::tevo::store {
namespace {

using namespace testing;

constexpr uint8_t kPool = 3;
// Places the pool in the top eight bits, a fixed filler in the middle and idx at the bottom:
// Chunk(2) is 0x0300000123400002. The low 20 bits of the filler are zero, so idx alone decides the
// group as long as it stays below 2^20.
constexpr uint64_t Chunk(uint32_t idx, uint8_t pool = kPool) {
    return static_cast<uint64_t>(pool) << 56 | (uint64_t{0x1234} << 20) | idx;
}
constexpr uint32_t Pg(uint32_t idx, uint8_t pool = kPool) { return MakePGId(pool, idx); }

class LookupTest : public ::testing::Test {
protected:
    // Pool 3, pg_cnt 8, groups 0..4:
    //   0: ACTIVE, six shards on vdisks 10..15 of which 0, 2, 3, 5 are
    //      authoritative, a recovery shard on 13 (index 1, gen 77), a
    //      migration shard on 40; row 0 (4 + 2)
    //   1: row 1 (3 + 0), 2: row 2 (2 + 1, 3 + 0), 3: row 3 (4 + 2, 2 + 0),
    //   4: UNCERTAIN, all three shards authoritative, row 1.
    // Vdisks 10..15 are described, 40 and 13's peers are not all.
    void SetUp() override {
        ASSERT_TRUE(map.Init());
        // Five of eight groups are available, so indexes 5 to 7 are valid for the pool but have no
        // group. Many tests below rely on that gap.
        Response r = PoolResponse(kPool, 8, 5);
        // Each pair is data shards and parity shards of one level. The order of these calls
        // matters, since cur_protect_idx picks a row by position.
        AddProtectRow(r, {{4, 2}});
        AddProtectRow(r, {{3, 0}});
        AddProtectRow(r, {{2, 1}, {3, 0}});
        AddProtectRow(r, {{4, 2}, {2, 0}});
        auto* g = AddGroup(r, kPool, 0);
        // Vdisk and generation are both derived from the index k: shard 3 is on vdisk 13 with
        // generation 23. A test can therefore tell from any one value which shard it was given.
        for (uint32_t k = 0; k < 6; ++k) AddShard(g->mutable_init_set(), 10 + k, k, 20 + k);
        // The order 5, 0, 3, 2 is deliberately not ascending, so a lookup that returned shards in
        // the order of arrival would be caught.
        for (uint32_t k : {5u, 0u, 3u, 2u}) AddShard(g->mutable_auth_set(), 10 + k, k);
        // Vdisk 13 now appears twice in this group, as initial shard 3 with generation 23 and as
        // recovery shard 1 with generation 77. The lookup by vdisk has to choose between them.
        AddShard(g->mutable_recovery_set(), 13, 1, 77);
        AddShard(g->mutable_migration_set(), 40, 4, 88);
        for (uint32_t i = 1; i <= 3; ++i) {
            g = AddGroup(r, kPool, i);
            // Group i uses protect row i, which lets the tests of shard counts and levels pick a
            // row by its group.
            g->set_cur_protect_idx(i);
            AddShard(g->mutable_init_set(), 10, 0);
            AddShard(g->mutable_auth_set(), 10, 0);
        }
        g = AddGroup(r, kPool, 4, ::store::PG_STATUS_UNCERTAIN);
        g->set_cur_protect_idx(1);
        for (uint32_t k = 0; k < 3; ++k) {
            AddShard(g->mutable_init_set(), 10 + k, k);
            AddShard(g->mutable_auth_set(), 10 + k, k);
        }
        for (uint32_t v = 10; v < 16; ++v)
            AddVDisk(r, v, 500 + v, "io" + std::to_string(v), "cma" + std::to_string(v));
        ASSERT_TRUE(map.NotifyCDMapChanged(r));
    }

    // Loads a map for pool 1 with four groups, all of status 1 except the one at idx. Each call
    // replaces pool 1's map as a whole, and pool 3 from SetUp stays loaded beside it.
    void SetStatus(uint32_t idx, int status, uint32_t uncertain_flag) {
        Response r = PoolResponse(1, 4, 4);
        r.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(uncertain_flag);
        AddProtectRow(r, {{1, 0}});
        for (uint32_t i = 0; i < 4; ++i) {
            auto* g = AddGroup(r, 1, i);
            g->set_pg_status(static_cast<::store::ChunkProtectGroupStatus>(i == idx ? status : 1));
        }
        ASSERT_TRUE(map.NotifyCDMapChanged(r));
    }

    ChunkDistributionMap map;
};

// Only ACTIVE allows writes. UNCERTAIN blocks everything unless the pool's flag permits reads, and
// RECONSTRUCTION blocks writes and deletes. An unknown status such as 0xFF behaves like INVALID:
// reads and deletes pass, writes do not.
TEST_F(LookupTest, GateTable) {
    struct Case {
        int status;
        uint32_t flag;
        bool write, read, del;
    } cases[] = {
        {::store::PG_STATUS_ACTIVE, 0, true, true, true},
        {::store::PG_STATUS_DEGRADE, 0, false, true, true},
        {::store::PG_STATUS_UNCERTAIN, 0, false, false, false},
        {::store::PG_STATUS_UNCERTAIN, 1, false, true, false},
        {::store::PG_STATUS_RECONSTRUCTION, 0, false, true, false},
        {::store::PG_STATUS_INVALID, 0, false, true, true},
        {0xFF, 0, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status * 10 + c.flag);
        SetStatus(2, c.status, c.flag);
        // Pool 1 has four groups and the low bits of this chunk are 2, so it falls in group 2, the
        // one whose status was just set.
        const uint64_t chunk = 1ull << 56 | 0xABC0000 | 2;
        EXPECT_EQ(map.CanChunkBeWriten(chunk), c.write);
        EXPECT_EQ(map.CanChunkBeReaded(chunk), c.read);
        EXPECT_EQ(map.CanChunkBeDelete(chunk), c.del);
    }
    // An index at or above avail_pg_cnt (5 of 8): no PG, every gate false.
    for (uint32_t idx : {5u, 7u}) {
        EXPECT_FALSE(map.CanChunkBeWriten(Chunk(idx)));
        EXPECT_FALSE(map.CanChunkBeReaded(Chunk(idx)));
        EXPECT_FALSE(map.CanChunkBeDelete(Chunk(idx)));
    }
}

TEST_F(LookupTest, AuthoritativeShardsInShardIndexOrder) {
    ShardList mine(6);
    // Group 0 has six initial shards, but just the four authoritative ones are counted and copied,
    // packed at the front of the list and sorted by shard index.
    ASSERT_EQ(map.GetAddrsByPGId(Pg(0), mine), 4u);
    const uint32_t want[] = {0, 2, 3, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mine[i].shard_idx, want[i]);
        EXPECT_EQ(mine[i].vdisk_id, 10 + want[i]);
        EXPECT_EQ(mine[i].shard_gen, 20 + want[i]);
        ASSERT_NE(mine[i].io_address, nullptr);
        EXPECT_EQ(*mine[i].io_address, "io" + std::to_string(10 + want[i]));
        EXPECT_EQ(*mine[i].cma_address, "cma" + std::to_string(10 + want[i]));
    }
    EXPECT_EQ(mine[4].vdisk_id, 0u);  // beyond the count: untouched

    const ShardList* scratch = nullptr;
    EXPECT_EQ(map.GetAddrsByPGId(Pg(0), scratch), 4u);
    // The overload that takes a pointer hands out the map's own list. The next lookup that uses
    // this list overwrites it, so a caller must read or copy the result before asking again.
    EXPECT_EQ(scratch, &map.shard_scratch());
    EXPECT_EQ((*scratch)[3].shard_idx, 5);
    scratch = nullptr;
    EXPECT_EQ(map.GetAddrsByChunkId(Chunk(0), scratch), 4u);
    EXPECT_EQ(scratch, &map.shard_scratch());
    ShardList by_chunk(4);
    EXPECT_EQ(map.GetAddrsByChunkId(Chunk(0), by_chunk), 4u);
    // Position 2 is the third authoritative shard, index 3, hence vdisk 10 + 3.
    EXPECT_EQ(by_chunk[2].vdisk_id, 13u);
    // A caller's list shorter than the shards gets what it holds.
    ShardList two(2);
    // The count is limited to the list's size here, unlike with the address lists tested below,
    // which still report all four.
    EXPECT_EQ(map.GetAddrsByPGId(Pg(0), two), 2u);
    EXPECT_EQ(two[1].shard_idx, 2);

    // Uncertain in a pool without uncertain reads: nothing, list untouched;
    // the map-owned forms still hand out the list.
    ShardList none(3);
    EXPECT_EQ(map.GetAddrsByPGId(Pg(4), none), 0u);
    EXPECT_EQ(none[0].io_address, nullptr);
    scratch = nullptr;
    // Index 7 is within pg_cnt but has no group. The count is 0 and the pointer is set all the
    // same, so callers of this form must go by the count and not by a null test.
    EXPECT_EQ(map.GetAddrsByPGId(Pg(7), scratch), 0u);
    EXPECT_EQ(scratch, &map.shard_scratch());
}

TEST_F(LookupTest, VdiskIdSetAndAddressLists) {
    std::vector<uint32_t> ids{9, 9};
    ASSERT_EQ(map.GetVdiskIdSetByPGId(Pg(0), ids), 6u);
    // The vector is resized from 2 to 6 and indexed by shard index, not packed. Shards 1 and 4 are
    // not authoritative, so their places hold 0.
    EXPECT_EQ(ids, (std::vector<uint32_t>{10, 0, 12, 13, 0, 15}));
    std::vector<uint32_t> untouched{9};
    // Without a group the vector keeps its old content, so a caller that ignores the 0 would read
    // stale ids.
    EXPECT_EQ(map.GetVdiskIdSetByPGId(Pg(6), untouched), 0u);
    EXPECT_EQ(untouched, std::vector<uint32_t>{9});

    const std::string marker = "marker";
    // The marker fills all six places beforehand, which shows which ones the lookup writes. Places
    // 1 and 4 must keep it, so a caller that wants null for absent shards has to clear its list
    // first.
    AddrList addrs(6, &marker);
    ASSERT_EQ(map.GetAddrsByChunkId(Chunk(0), addrs), 4u);
    for (uint32_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        if (k == 1 || k == 4) {
            EXPECT_EQ(addrs[k], &marker);
        } else {
            EXPECT_EQ(*addrs[k], "io" + std::to_string(10 + k));
        }
    }
    AddrList by_pg(6, &marker);
    ASSERT_EQ(map.GetAddrsByPGId(Pg(0), by_pg), 4u);
    EXPECT_EQ(by_pg, addrs);
    // A list without position 5 is written only where it has positions.
    AddrList short_list(3, &marker);
    // The return value counts the authoritative shards and not the places written: a list of three
    // receives shards 0 and 2, and the answer is still 4. The value must not be used as a bound
    // for reading the list.
    EXPECT_EQ(map.GetAddrsByPGId(Pg(0), short_list), 4u);
    EXPECT_EQ(*short_list[2], "io12");

    const AddrList* scratch = nullptr;
    ASSERT_EQ(map.GetAddrsByChunkId(Chunk(0), scratch), 4u);
    ASSERT_EQ(scratch, &map.addr_scratch());
    EXPECT_EQ(*(*scratch)[5], "io15");
    // In the map's own list the place of a shard that is not authoritative is null, so readers
    // must test each pointer before using it.
    EXPECT_EQ((*scratch)[1], nullptr);
}

TEST_F(LookupTest, ShardInfoPrefersRecoveryThenMigrationThenInit) {
    ShardInfoS s;
    // Vdisk 13 holds initial shard 3 and recovery shard 1. Index 1 with generation 77 shows that
    // the recovery set is searched before the initial one.
    ASSERT_TRUE(map.GetShardInfo(Pg(0), 13, s));
    EXPECT_EQ(s.shard_idx, 1);
    EXPECT_EQ(s.shard_gen, 77u);
    ASSERT_TRUE(map.GetShardInfo(Pg(0), 40, s));
    EXPECT_EQ(s.shard_idx, 4);
    EXPECT_EQ(s.shard_gen, 88u);
    // Not authoritative, still found.
    ASSERT_TRUE(map.GetShardInfo(Pg(0), 11, s));
    EXPECT_EQ(s.shard_idx, 1);
    EXPECT_EQ(s.shard_gen, 21u);
    EXPECT_EQ(*s.io_address, "io11");
    ShardInfoS kept;
    // A value set beforehand must survive both failed lookups, the unknown vdisk 99 and the
    // missing group 6, so the output is written on success only.
    kept.vdisk_id = 1234;
    EXPECT_FALSE(map.GetShardInfo(Pg(0), 99, kept));
    EXPECT_FALSE(map.GetShardInfo(Pg(6), 10, kept));
    EXPECT_EQ(kept.vdisk_id, 1234u);

    EXPECT_TRUE(map.IsPGIdStoredInVdiskId(Pg(0), 40));
    EXPECT_TRUE(map.IsPGIdStoredInVdiskId(Pg(0), 11));
    EXPECT_FALSE(map.IsPGIdStoredInVdiskId(Pg(0), 16));
    EXPECT_FALSE(map.IsPGIdStoredInVdiskId(Pg(5), 10));
    EXPECT_EQ(map.GetPGGenByPGId(Pg(2)), 9u);
    EXPECT_EQ(map.GetPGGenByPGId(Pg(5)), 0u);
}

TEST_F(LookupTest, UndescribedVdiskGetsAnEmptyEntryOnlyFromShardLookups) {
    // Queries by vdisk id do not create an entry: after all three, vdisk 40 is still absent from
    // the table.
    EXPECT_EQ(map.GetVdiskAddrByVdiskId(kPool, 40), nullptr);
    EXPECT_EQ(map.GetVdiskCMAAddrByVdiskId(kPool, 40), nullptr);
    EXPECT_EQ(map.GetVdiskSessionByVdiskId(kPool, 40), 0u);
    EXPECT_EQ(map.cdmap().vdisk_map.count(40), 0u);
    ShardInfoS s;
    // Finding the shard on vdisk 40 inserts an entry for it with empty addresses, so shard results
    // can point at strings even for an undescribed vdisk. This lookup therefore changes the map.
    ASSERT_TRUE(map.GetShardInfo(Pg(0), 40, s));
    ASSERT_NE(s.io_address, nullptr);
    EXPECT_EQ(*s.io_address, "");
    EXPECT_EQ(*s.cma_address, "");
    ASSERT_EQ(map.cdmap().vdisk_map.count(40), 1u);
    // The pointers are equal, so a query by vdisk id now finds the very entry that the shard
    // lookup made, and returns an empty string where it returned null before.
    EXPECT_EQ(map.GetVdiskAddrByVdiskId(kPool, 40), s.io_address);

    ShardList init, recov, migra;
    ASSERT_TRUE(map.GetAllShardsByChunkId(Chunk(0), &init, &recov, &migra));
    ASSERT_EQ(init.size(), 6u);
    ASSERT_EQ(recov.size(), 1u);
    ASSERT_EQ(migra.size(), 1u);
    EXPECT_EQ(init[1].vdisk_id, 11u);  // not authoritative, listed all the same
    EXPECT_EQ(recov[0].shard_gen, 77u);
    // The same address pointer comes back, so the second shard lookup reused the entry for vdisk
    // 40.
    EXPECT_EQ(migra[0].io_address, s.io_address);
}

TEST_F(LookupTest, ShardCountsAndProtectLevels) {
    EXPECT_EQ(map.GetShardCntByChunkId(Chunk(0)), 6u);
    EXPECT_EQ(map.GetShardCntByChunkId(Chunk(1)), 3u);
    // The levels of a row multiply: (2 + 1) * (3 + 0) is 9, and for row 3 (4 + 2) * (2 + 0) is 12.
    // Adding them would give 6 and 8.
    EXPECT_EQ(map.GetShardCntByChunkId(Chunk(2)), 9u);
    EXPECT_EQ(map.GetShardCntByPGId(Pg(3)), 12u);
    // The upper 32 bits of the argument have no effect, so the group is found from the lower half
    // alone.
    EXPECT_EQ(map.GetShardCntByPGId(uint64_t{0xABCD} << 32 | Pg(3)), 12u);
    EXPECT_EQ(map.GetShardCntByChunkId(Chunk(6)), 0u);

    const ProtectList* levels = nullptr;
    ASSERT_EQ(map.GetProtectInfoByChunkId(Chunk(2), levels), 2u);
    ASSERT_EQ(levels, &map.protect_scratch());
    ASSERT_EQ(map.GetProtectInfoByPGId(Pg(2), levels), 2u);
    EXPECT_EQ((*levels)[1].data_shard_cnt, 3);
    // Four levels are not in any row here: fill the list, then ask for two.
    EXPECT_EQ(map.GetProtectInfoByPGId(Pg(0), levels), 1u);
    EXPECT_EQ((*levels)[0].data_shard_cnt, 4);
    EXPECT_EQ((*levels)[1].data_shard_cnt, 3);  // left from the lookup before
    ASSERT_EQ(map.GetProtectInfoByPGId(Pg(3), levels), 2u);
    const ProtectLevel& l = (*levels)[0];
    EXPECT_EQ(l.data_shard_cnt, 4);
    EXPECT_EQ(l.parity_shard_cnt, 2);
    EXPECT_EQ(l.min_shard_cnt, 4);
    EXPECT_EQ(l.degrade_shard_cnt, 2);
    EXPECT_EQ(l.protect_policy, ::store::PROTECT_POLICY_EC);
    EXPECT_EQ(l.wr_policy, ::store::WRITE_POLICY_CONSISTENT_FIRST);
    EXPECT_EQ(l.ec_type, ::store::EC_CAUCHY);
    EXPECT_EQ(l.stripe_unit_size, 4096u);
    EXPECT_EQ((*levels)[1].level, 1);
    EXPECT_EQ((*levels)[1].protect_policy, ::store::PROTECT_POLICY_REP);
    const ProtectList* unset = nullptr;
    EXPECT_EQ(map.GetProtectInfoByPGId(Pg(6), unset), 0u);
    // Without a group this lookup leaves the caller's pointer alone, so it is still null here.
    EXPECT_EQ(unset, nullptr);
}

TEST_F(LookupTest, ErrorReportingLookup) {
    const ShardList* shards = nullptr;
    int32_t err = -1;
    // err starts at -1 so that the 0 read afterwards must have been written by the lookup.
    EXPECT_EQ(map.GetAddrsByChunkId(Chunk(0), shards, &err), 4u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(shards, &map.shard_scratch());
    // Uncertain without uncertain reads: 0 shards, no error.
    err = -1;
    // Zero shards alone does not mean failure. Group 4 exists but may not be read, so err is 0,
    // and a caller has to look at err to tell this from a missing group.
    EXPECT_EQ(map.GetAddrsByChunkId(Chunk(4), shards, &err), 0u);
    EXPECT_EQ(err, 0);
    struct Case {
        const char* what;
        uint64_t chunk;
    } cases[] = {
        {"index at avail_pg_cnt", Chunk(5)},
        {"index below pg_cnt, above avail", Chunk(7)},
        {"pool without map", Chunk(0, 9)},
        {"pool 0 without map", Chunk(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ShardList* out = nullptr;
        err = 0;
        EXPECT_EQ(map.GetAddrsByChunkId(c.chunk, out, &err), 0u);
        // All four ways of having no group give the same code, and the output pointer stays null,
        // unlike with the overload that has no err argument.
        EXPECT_EQ(err, 12205);
        EXPECT_EQ(out, nullptr);
    }
}

// A chunk of a pool without map has no PG, even while pool 0 holds PG 0.
TEST_F(LookupTest, UnmappedPoolWhilePoolZeroIsMapped) {
    // The first pass has no map for pool 0, the second loads one. The answers for pool 9 must be
    // the same in both, since PG id 0 is the result for "no group" and also the true id of pool 0,
    // group 0. A lookup that went on with the bare id would return pool 0's data in the second
    // pass.
    for (bool pool0 : {false, true}) {
        SCOPED_TRACE(pool0);
        if (pool0) {
            ASSERT_TRUE(map.NotifyCDMapChanged(UniformResponse(0, 4, 4, 3, 3)));
            ASSERT_TRUE(map.CanChunkBeWriten(Chunk(1, 0)));
        }
        const uint64_t chunk = Chunk(0, 9);
        EXPECT_EQ(map.GetPGIdByChunkId(chunk), 0u);
        EXPECT_FALSE(map.CanChunkBeWriten(chunk));
        EXPECT_FALSE(map.CanChunkBeReaded(chunk));
        EXPECT_FALSE(map.CanChunkBeDelete(chunk));
        EXPECT_EQ(map.GetShardCntByChunkId(chunk), 0u);
        EXPECT_EQ(map.GetChunkSizeByPoolId(9), 0u);
        EXPECT_EQ(map.GetCDMapVer(9), 0u);
        EXPECT_EQ(map.GetCDMapVerByChunkId(chunk), 0u);
        EXPECT_EQ(map.GetPoolVerByPoolId(9), 0u);
        EXPECT_EQ(map.GetCompAlgByChunkId(chunk), 0);
        EXPECT_EQ(map.GetCompUintSizeChunkId(chunk), 0u);
        const ProtectList* levels = nullptr;
        EXPECT_EQ(map.GetProtectInfoByChunkId(chunk, levels), 0u);
        EXPECT_EQ(levels, nullptr);
        ShardList shards(4);
        EXPECT_EQ(map.GetAddrsByChunkId(chunk, shards), 0u);
        AddrList addrs(4);
        EXPECT_EQ(map.GetAddrsByChunkId(chunk, addrs), 0u);
        EXPECT_EQ(addrs[0], nullptr);
        const ShardList* out = nullptr;
        int32_t err = 0;
        EXPECT_EQ(map.GetAddrsByChunkId(chunk, out, &err), 0u);
        EXPECT_EQ(err, 12205);
        ShardList init, recov, migra;
        EXPECT_FALSE(map.GetAllShardsByChunkId(chunk, &init, &recov, &migra));
    }
    // Pool 0's own PG 0 has PG id 0: the all-shards lookup answers false.
    ShardList init, recov, migra;
    // Chunk 0x1000 lies in pool 0 and its low bits select group 0. The group is loaded by now, yet
    // its id cannot be told from "no group", so the answer is false.
    EXPECT_FALSE(map.GetAllShardsByChunkId(0x1000, &init, &recov, &migra));
}

using LookupDeathTest = LookupTest;

// A failed check reports on standard output and raises SIGABRT.
#define EXPECT_CHECK_FAILS(stmt) EXPECT_EXIT(stmt, ::testing::KilledBySignal(SIGABRT), "")

// Each statement runs in a child process, so the abort ends that process and the fixture's map is
// still usable for the next line.
TEST_F(LookupDeathTest, ProgrammingErrorsStopTheProcess) {
    const ShardList* out = nullptr;
    ShardList l;
    EXPECT_CHECK_FAILS(map.GetAddrsByChunkId(Chunk(0), out, nullptr));
    // Index 8 equals pg_cnt and stops the process, while 5 to 7 are merely unavailable and answer
    // 0. Ids taken from GetPGIdByChunkId stay below the limit.
    EXPECT_CHECK_FAILS(map.GetAddrsByPGId(Pg(8), l));
    EXPECT_CHECK_FAILS(map.GetShardCntByPGId(Pg(9)));
    EXPECT_CHECK_FAILS(map.GetAllShardsByChunkId(Chunk(0), nullptr, &l, &l));
    // All three lists are given, so it is the chunk id 0 itself that is refused. Callers must rule
    // it out before they ask.
    EXPECT_CHECK_FAILS(map.GetAllShardsByChunkId(0, &l, &l, &l));
}

}  // namespace
}  // namespace moruk::tevo::store
