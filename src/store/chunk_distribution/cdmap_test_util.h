// Map responses for the tests, the fuzz seeds and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"

namespace moruk::tevo::store::testing {

using Response = ::store::ChunkDistributionMapResponse;
using ShardSet = google::protobuf::RepeatedPtrField<::store::ShardInfo>;

inline void AddShard(ShardSet* set, uint32_t vdisk_id, uint32_t shard_idx, uint64_t gen = 1) {
    ::store::ShardInfo* s = set->Add();
    // The callers pass a pointer to a set inside the response, so the new record belongs to the
    // response and needs no cleanup.
    s->set_vdisk_id(vdisk_id);
    s->set_shard_idx(shard_idx);
    s->set_shard_gen(gen);
}

// A protect row of erasure-coded levels, each {data, parity}.
inline void AddProtectRow(Response& r, const std::vector<std::pair<uint32_t, uint32_t>>& levels) {
    ::store::PoolProtectInfo* row = r.mutable_cdmap()->mutable_pool()->add_protect_table();
    // Levels are numbered from 0 in the order of the list, and this order is the one the row
    // keeps.
    uint32_t n = 0;
    for (auto [data, parity] : levels) {
        ::store::ProtectLevelInfo* l = row->add_protect_level();
        l->set_level(n++);
        l->set_wr_policy(::store::WRITE_POLICY_CONSISTENT_FIRST);
        // Parity 0 selects replication, with all the shards counted as data: {3, 0} gives three
        // data shards and no parity.
        l->set_protect_policy(parity == 0 ? ::store::PROTECT_POLICY_REP : ::store::PROTECT_POLICY_EC);
        l->set_data_shard_cnt(data);
        l->set_parity_shard_cnt(parity);
        // Minimum and degrade counts follow from the pair: {4, 2} gives a minimum of 4 and a
        // degrade count of 2.
        l->set_min_shard_cnt(data);
        l->set_stripe_unit_size(4096);
        l->set_degrade_shard_cnt(parity);
        l->set_ec_type(::store::EC_CAUCHY);
    }
}

// The header of a pool's map, without groups or protect rows.
inline Response PoolResponse(uint32_t pool_id, uint32_t pg_cnt, uint32_t avail, uint64_t ver = 1) {
    Response r;
    ::store::ChunkDistributionMap* m = r.mutable_cdmap();
    m->set_cdmap_ver(ver);
    ::store::PoolInfo* p = m->mutable_pool();
    p->set_pool_id(pool_id);
    // Differs from the map version, so a test can tell the two apart: version 1 comes with pool
    // version 101.
    p->set_pool_ver(ver + 100);
    p->set_chunk_size(64u << 20);
    p->set_total_pg_cnt(pg_cnt);
    p->set_avail_pg_cnt(avail);
    p->set_comp_alg(1);
    p->set_comp_uint_size(32768);
    return r;
}

// The pool id goes above bit 24, so idx must stay below 1 << 24 or it would change the pool: pool
// 2 with idx 5 gives 0x02000005. The returned group belongs to r, and its shard sets start empty.
inline ::store::ChunkProtectGroup* AddGroup(Response& r, uint32_t pool_id, uint32_t idx,
                                           ::store::ChunkProtectGroupStatus status =
                                               ::store::PG_STATUS_ACTIVE) {
    ::store::ChunkProtectGroup* g = r.mutable_cdmap()->mutable_pgs_set()->add_pgs();
    g->set_pg_id(pool_id << 24 | idx);
    g->set_pg_status(status);
    g->set_pg_gen(idx + 7);
    // Both indexes name row 0, so the response also needs an AddProtectRow call for the group to
    // have protection levels.
    g->set_cur_protect_idx(0);
    g->set_new_protect_idx(0);
    return g;
}

inline void AddVDisk(Response& r, uint32_t vdisk_id, uint64_t session, const std::string& io,
                     const std::string& cma) {
    ::store::VDiskInfo* v = r.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    v->set_vdisk_id(vdisk_id);
    v->set_session_id(session);
    v->set_io_address(io);
    v->set_cma_address(cma);
}

// The last octet runs from 1 to 250 before the third one moves on: vdisk 251 gets third octet 1,
// last octet 2 and the suffix 3 after the @.
inline std::string IoAddress(uint32_t vdisk_id) {
    return "10.0." + std::to_string(vdisk_id / 250) + "." + std::to_string(vdisk_id % 250 + 1) +
           ":7000@" + std::to_string(vdisk_id % 8) + ",10.1.0.1:7100";
}

// avail groups of a pool, each with `shards` authoritative shards on vdisks
// 1..vdisks (a 4 + 2 row when shards is 6, else shards + 0), all described.
inline Response UniformResponse(uint32_t pool_id, uint32_t pg_cnt, uint32_t avail, uint32_t shards,
                                uint32_t vdisks = 64, uint64_t ver = 1) {
    Response r = PoolResponse(pool_id, pg_cnt, avail, ver);
    if (shards == 6) {
        AddProtectRow(r, {{4, 2}});
    } else {
        AddProtectRow(r, {{shards, 0}});
    }
    // Groups exist only for indexes below avail; with pg_cnt 8 and avail 6, indexes 6 and 7 have
    // none.
    for (uint32_t i = 0; i < avail; ++i) {
        ::store::ChunkProtectGroup* g = AddGroup(r, pool_id, i);
        for (uint32_t k = 0; k < shards; ++k) {
            // Deals the vdisks out in turn, so vdisks must not be 0 and must be at least shards
            // for a group to have distinct ones. With 6 shards and 64 vdisks, group 1 starts at
            // vdisk 7, and group 10 goes on from 64 to 1 between k = 3 and k = 4.
            const uint32_t vdisk = (i * shards + k) % vdisks + 1;
            AddShard(g->mutable_init_set(), vdisk, k, 3);
            AddShard(g->mutable_auth_set(), vdisk, k, 3);
        }
    }
    // Starts at 1 to match the ids dealt out above; vdisk 5 gets session 1005.
    for (uint32_t v = 1; v <= vdisks; ++v)
        AddVDisk(r, v, 1000 + v, IoAddress(v), "10.2.0." + std::to_string(v % 250) + ":7200");
    return r;
}

}  // namespace moruk::tevo::store::testing
