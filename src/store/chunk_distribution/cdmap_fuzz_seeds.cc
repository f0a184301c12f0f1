/*
 * Builds the starting inputs of the map-response fuzzer. Complete responses are gathered as
 * protobuf messages first: uniform maps, one hand-made map with mixed group states, and copies of
 * a uniform map with one field changed. They are serialised together at the end, in the order they
 * were added, so each seed is a message that parses and mutation starts beyond the parser.
 */
#include "store/chunk_distribution/cdmap_fuzz.h"
#include "store/chunk_distribution/cdmap_test_util.h"

namespace moruk::tevo::store {

std::vector<std::string> CDMapFuzzSeeds() {
    using namespace testing;
    std::vector<Response> maps;
    maps.push_back(UniformResponse(3, 4, 4, 6, 8));
    maps.push_back(UniformResponse(0, 1, 1, 3, 3));
    maps.push_back(UniformResponse(7, 16, 9, 2, 5));
    {
        // Uncertain and degraded groups, recovery and migration shards, two
        // levels, an undescribed vdisk, unset positions and partial auth.
        Response r = PoolResponse(5, 8, 3);
        // Row 0 has two levels and row 1 has one. Groups use row 0 unless they set
        // cur_protect_idx, as the degraded group does.
        AddProtectRow(r, {{2, 1}, {3, 0}});
        AddProtectRow(r, {{4, 2}});
        r.mutable_cdmap()->mutable_pool()->set_uncertain_read_flag(1);
        auto* g = AddGroup(r, 5, 2, ::store::PG_STATUS_UNCERTAIN);
        AddShard(g->mutable_init_set(), 11, 2);
        AddShard(g->mutable_init_set(), 12, 0);
        AddShard(g->mutable_init_set(), 13, 1);
        AddShard(g->mutable_auth_set(), 11, 2);
        AddShard(g->mutable_recovery_set(), 21, 1);
        AddShard(g->mutable_migration_set(), 31, 0);
        g = AddGroup(r, 5, 0, ::store::PG_STATUS_DEGRADE);
        g->set_cur_protect_idx(1);
        AddShard(g->mutable_init_set(), 99, 1);
        AddShard(g->mutable_init_set(), 98, 1);
        AddShard(g->mutable_auth_set(), 0, 0);
        g = AddGroup(r, 5, 1, ::store::PG_STATUS_RECONSTRUCTION);
        AddVDisk(r, 11, 1, "a:1@0,b:1", "c:1");
        AddVDisk(r, 12, 2, "a:2@0,b:2", "c:2");
        maps.push_back(r);
    }
    {
        // Near misses: each breaks one rule.
        Response r = UniformResponse(2, 8, 4, 6, 6);
        // Six still covers the four available groups, but it is no power of two.
        r.mutable_cdmap()->mutable_pool()->set_total_pg_cnt(6);
        maps.push_back(r);
        r = UniformResponse(2, 8, 4, 6, 6);
        // Index 5 lies past the four available groups, though below the total of 8.
        r.mutable_cdmap()->mutable_pgs_set()->mutable_pgs(1)->set_pg_id(2u << 24 | 5);
        maps.push_back(r);
        r = UniformResponse(2, 8, 4, 6, 6);
        // 258 is 256 + 2, so cut to eight bits it would pass for the valid policy 2.
        r.mutable_cdmap()->mutable_pool()->mutable_protect_table(0)->mutable_protect_level(0)
            ->set_protect_policy(static_cast<::store::ProtectPolicy>(258));
        maps.push_back(r);
    }
    std::vector<std::string> out;
    for (const Response& r : maps) out.push_back(r.SerializeAsString());
    return out;
}

}  // namespace moruk::tevo::store
