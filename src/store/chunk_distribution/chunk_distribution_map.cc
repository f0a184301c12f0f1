/*
 * Turns checked protobuf responses into tables per pool plus one vdisk table shared by the pools,
 * and answers lookups by chunk, PG or vdisk from them. NotifyCDMapChanged is the way in:
 * CheckCDMapResponse must accept a response before Apply rewrites its pool. Lookups for a chunk
 * reduce its id to a PG and share a Found, which points into the pool's tables. Init sizes the
 * scratch lists through which several lookups answer, so a later call can overwrite an earlier
 * answer. Nothing here takes a lock, and lookups write too, to scratch lists and cached vdisk
 * pointers, so calls on one object must not overlap.
 */
#include "store/chunk_distribution/chunk_distribution_map.h"

#include <string>

#include "store/chunk_distribution/cdmap_check.h"
#include "tevo_log.h"

namespace moruk::tevo::store {

namespace {

void CopyShard(const ::store::ShardInfo& from, ShardIdInfS& to) {
    // Has to compare before vdisk_id is overwritten below. A shard that stays on its vdisk keeps
    // the cached pointer and spares FillShard a lookup; one that moved must drop it, or it would
    // hand out the old vdisk's addresses.
    if (to.vdisk_id != from.vdisk_id()) to.vdisk = nullptr;
    to.shard_gen = from.shard_gen();
    to.vdisk_id = from.vdisk_id();
    to.shard_idx = static_cast<uint8_t>(from.shard_idx());
    // Apply sets the mark again from the auth set once the init set is copied.
    to.is_auth = false;
}

void AppendShards(const google::protobuf::RepeatedPtrField<::store::ShardInfo>& from,
                  std::vector<ShardIdInfS>& to) {
    // Replaces the old list rather than adding to it. The capacity stays for reuse, but the cached
    // vdisk pointers go with the old records.
    to.clear();
    to.reserve(static_cast<size_t>(from.size()));
    for (const auto& s : from) CopyShard(s, to.emplace_back());
}

void CopyLevel(const ::store::ProtectLevelInfo& from, ProtectLevelS& to) {
    to.level = static_cast<uint8_t>(from.level());
    to.wr_policy = static_cast<uint8_t>(from.wr_policy());
    to.protect_policy = static_cast<uint8_t>(from.protect_policy());
    to.data_shard_cnt = static_cast<uint8_t>(from.data_shard_cnt());
    to.parity_shard_cnt = static_cast<uint8_t>(from.parity_shard_cnt());
    to.min_shard_cnt = static_cast<uint8_t>(from.min_shard_cnt());
    to.degrade_shard_cnt = static_cast<uint8_t>(from.degrade_shard_cnt());
    to.ec_type = static_cast<uint8_t>(from.ec_type());
    to.folding_size = static_cast<int8_t>(from.folding_size());
    to.stripe_unit_size = from.stripe_unit_size();
}

// The stored and the handed-out level are separate types, so a new field has to be copied here as
// well as in CopyLevel.
ProtectLevel HandOut(const ProtectLevelS& l) {
    ProtectLevel p;
    p.level = l.level;
    p.wr_policy = l.wr_policy;
    p.protect_policy = l.protect_policy;
    p.data_shard_cnt = l.data_shard_cnt;
    p.parity_shard_cnt = l.parity_shard_cnt;
    p.min_shard_cnt = l.min_shard_cnt;
    p.degrade_shard_cnt = l.degrade_shard_cnt;
    p.ec_type = l.ec_type;
    p.stripe_unit_size = l.stripe_unit_size;
    p.folding_size = l.folding_size;
    return p;
}

// The first match wins. On a miss found is left alone, which lets callers chain several sets with
// one pointer. The result points into the set and lasts only until the set is rewritten.
bool OnVdisk(const std::vector<ShardIdInfS>& set, uint32_t vdisk_id, const ShardIdInfS** found) {
    for (const ShardIdInfS& s : set) {
        if (s.vdisk_id == vdisk_id) {
            *found = &s;
            return true;
        }
    }
    return false;
}

}  // namespace

ChunkDistributionMap::~ChunkDistributionMap() { Exit(); }

bool ChunkDistributionMap::Init() {
    // The sizes are also limits: AuthShards and ProtectLevels stop at the end of a scratch list,
    // so one left empty would yield 0 results.
    addr_scratch_.resize(kScratchAddrs);
    shard_scratch_.resize(kScratchShards);
    protect_scratch_.resize(kScratchLevels);
    return true;
}

// The vdisk records stay, since shards of other pools may point at them. A slot that is already
// empty is no problem.
void ChunkDistributionMap::FreePool(uint8_t pool_id) { cdmap_.pool_map[pool_id].reset(); }

void ChunkDistributionMap::ClearPoolsCdmap(const std::unordered_set<uint8_t>& pool_ids) {
    for (uint8_t id : pool_ids) FreePool(id);
}

void ChunkDistributionMap::Exit() {
    // Pools go before the vdisk table because their shards cache pointers into it. The counter is
    // wider than a pool id, so the loop would end even with 256 pools.
    for (uint32_t id = 0; id < kMaxPools; ++id) FreePool(static_cast<uint8_t>(id));
    cdmap_.vdisk_map.clear();
}

bool ChunkDistributionMap::NotifyCDMapChanged(
    const ::store::ChunkDistributionMapResponse& response) {
    // An empty reason means the response passed. A refused one leaves the held map as it was,
    // since nothing is written before Apply.
    if (std::string why = CheckCDMapResponse(response); !why.empty()) {
        // Without this test protobuf would supply a default map, and the log would blame pool 0,
        // version 0.
        if (response.has_cdmap()) {
            TEVO_LOG(chunkclient_logger, error,
                     "cdmap check error: refused the map of pool "
                         << response.cdmap().pool().pool_id() << " version "
                         << response.cdmap().cdmap_ver() << ": " << why);
        } else {
            TEVO_LOG(chunkclient_logger, error, "cdmap check error: refused a response: " << why);
        }
        return false;
    }
    Apply(response.cdmap());
    return true;
}

// The steps of a whole-pool rewrite; CheckCDMapResponse has made every index
// and size in the map safe to use.
void ChunkDistributionMap::Apply(const ::store::ChunkDistributionMap& map) {
    const ::store::PoolInfo& info = map.pool();
    const uint8_t pool_id = static_cast<uint8_t>(info.pool_id());
    // A reference, so that a pool seen for the first time is created in the table itself. A known
    // pool is rewritten in place, which keeps its allocations and the vdisk pointers cached in its
    // shards.
    std::unique_ptr<PoolMapS>& slot = cdmap_.pool_map[pool_id];
    if (!slot) slot = std::make_unique<PoolMapS>();
    PoolMapS& pool = *slot;

    pool.pool_id = pool_id;
    pool.pool_ver = info.pool_ver();
    // Not compared with the held version: the master's answer is the map.
    pool.cdmap_ver = map.cdmap_ver();
    pool.uncertain_read_flag = static_cast<uint8_t>(info.uncertain_read_flag());
    pool.chunk_size = info.chunk_size();
    pool.available_pg_cnt = info.avail_pg_cnt();
    pool.pg_cnt = info.total_pg_cnt();
    pool.comp_alg = static_cast<uint8_t>(info.comp_alg());
    pool.comp_uint_size = info.comp_uint_size();

    // Must match available_pg_cnt, the bound PgEntry tests before it takes an entry's address.
    // Surviving entries keep their contents until the group loop overwrites them, which is what
    // lets CopyShard find reusable vdisk pointers.
    pool.pg_entries.resize(pool.available_pg_cnt);

    pool.protect_table.resize(static_cast<size_t>(info.protect_table_size()));
    for (int i = 0; i < info.protect_table_size(); ++i) {
        const auto& row = info.protect_table(i);
        std::vector<ProtectLevelS>& levels = pool.protect_table[static_cast<size_t>(i)].protect_info;
        levels.resize(static_cast<size_t>(row.protect_level_size()));
        for (int j = 0; j < row.protect_level_size(); ++j)
            CopyLevel(row.protect_level(j), levels[static_cast<size_t>(j)]);
    }

    for (const ::store::ChunkProtectGroup& g : map.pgs_set().pgs()) {
        // The place comes from the group id, so the order of groups in the response does not
        // matter.
        PgEntryS& e = pool.pg_entries[PGIndexOfPG(g.pg_id())];
        e.pg_id = g.pg_id();
        e.pg_status = static_cast<uint8_t>(g.pg_status());
        e.pg_gen = g.pg_gen();
        e.cur_protect_idx = static_cast<uint8_t>(g.cur_protect_idx());
        e.new_protect_idx = static_cast<uint8_t>(g.new_protect_idx());
        // Filed by shard index, whatever order the master lists them in.
        e.init_set.resize(static_cast<size_t>(g.init_set_size()));
        // Has to run before the auth marks are set, because CopyShard clears is_auth. That also
        // removes a mark left by the previous map from each record written.
        for (const auto& s : g.init_set()) CopyShard(s, e.init_set[s.shard_idx()]);
        // Only the index of an auth record counts.
        for (const auto& s : g.auth_set()) e.init_set[s.shard_idx()].is_auth = true;
        AppendShards(g.recovery_set(), e.recovery_set);
        AppendShards(g.migration_set(), e.migration_set);
    }

    // Insert-only: a known vdisk keeps its session and addresses, so the
    // pointers handed out into its strings stay valid.
    for (const ::store::VDiskInfo& v : map.vdisks_set().vdisks_set()) {
        auto [it, inserted] = cdmap_.vdisk_map.try_emplace(v.vdisk_id());
        if (inserted) {
            it->second.session_id = v.session_id();
            it->second.vdisk_id = v.vdisk_id();
            it->second.io_address = v.io_address();
            it->second.cma_address = v.cma_address();
        }
    }
}

// Gives three outcomes: no pool, a pool without an entry for this PG, or both. With 8 PGs in total
// and 6 available, index 5 has an entry, 6 returns a null pg, and 8 fails the check. The pointers
// last until the pool is next applied or freed.
ChunkDistributionMap::Found ChunkDistributionMap::PgEntry(uint32_t pg_id) const {
    Found f;
    const uint8_t pool_id = PoolIdOfPG(pg_id);
    f.pool_id = pool_id;
    f.pool = Pool(pool_id);
    if (f.pool == nullptr) return f;
    const uint32_t pg_idx = PGIndexOfPG(pg_id);
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. A count
    // of 0 passes here but fails the next check.
    TEVO_CHECK((cdmap_.pool_map[pool_id]->pg_cnt & (cdmap_.pool_map[pool_id]->pg_cnt - 1)) == 0);
    TEVO_CHECK(pg_idx < cdmap_.pool_map[pool_id]->pg_cnt);
    if (pg_idx < f.pool->available_pg_cnt) f.pg = &f.pool->pg_entries[pg_idx];
    return f;
}

// A chunk of a pool without map has no PG, whatever pool 0 holds.
ChunkDistributionMap::Found ChunkDistributionMap::ChunkPgEntry(uint64_t chunk_id) const {
    const uint8_t pool_id = PoolIdOfChunk(chunk_id);
    const PoolMapS* pool = Pool(pool_id);
    // Needed before the PG index can be worked out, since that takes the pool's pg_cnt.
    if (pool == nullptr) return Found{nullptr, nullptr, pool_id};
    return PgEntry(MakePGId(pool_id, PGIndexOfChunk(chunk_id, pool->pg_cnt)));
}

// Works from the total PG count, so an id comes back even for a PG beyond the available ones,
// which has no entry. Only a missing pool gives kNoPGId.
uint32_t ChunkDistributionMap::GetPGIdByChunkId(uint64_t chunk_id) {
    const PoolMapS* pool = Pool(PoolIdOfChunk(chunk_id));
    if (pool == nullptr) return kNoPGId;
    return MakePGId(PoolIdOfChunk(chunk_id), PGIndexOfChunk(chunk_id, pool->pg_cnt));
}

// Adds an empty record for an id not yet known, so a shard on such a vdisk hands out pointers to
// empty strings and not null pointers.
const VDiskEntryS& ChunkDistributionMap::VDisk(uint32_t vdisk_id) {
    return cdmap_.vdisk_map.try_emplace(vdisk_id).first->second;
}

// Written field by field into the list: a returned record copied out of a
// call costs a store-forwarding stall per shard.
inline void ChunkDistributionMap::FillShard(const ShardIdInfS& s, ShardInfoS& out) {
    // Looked up once per shard and then cached, even though the shard is const here. The cache
    // holds because Apply does not erase vdisk records and Exit drops the pools first.
    if (s.vdisk == nullptr) s.vdisk = &VDisk(s.vdisk_id);
    out.shard_gen = s.shard_gen;
    out.vdisk_id = s.vdisk_id;
    out.shard_idx = s.shard_idx;
    // The strings remain owned by the vdisk record; the caller gets only pointers, which end with
    // Exit.
    out.io_address = &s.vdisk->io_address;
    out.cma_address = &s.vdisk->cma_address;
}

// Never past the end of out: a list shorter than the PG's authoritative
// shards gets as many as it holds.
uint32_t ChunkDistributionMap::AuthShards(const Found& f, ShardList& out) {
    if (f.pg == nullptr) return 0;
    // The same rule as in CanChunkBeReaded, so change both together: an uncertain group shows no
    // shards unless its pool allows uncertain reads.
    if (f.pg->pg_status == ::store::PG_STATUS_UNCERTAIN && f.pool->uncertain_read_flag == 0)
        return 0;
    uint32_t n = 0;
    for (const ShardIdInfS& s : f.pg->init_set) {
        // Skipped shards leave no gap: if only shards 0, 2 and 3 are authoritative, they fill
        // out[0] to out[2]. The position is therefore not the shard index, which callers must read
        // from shard_idx. Entries from n on keep what they held.
        if (!s.is_auth) continue;
        if (n >= out.size()) break;
        FillShard(s, out[n++]);
    }
    return n;
}

// The size of the caller's list is its capacity, so it must be sized before the call; an empty
// list gives 0.
uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, ShardList& shards) {
    return AuthShards(PgEntry(pg_id), shards);
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, const ShardList*& shards) {
    // Set even when the count is 0, so the count alone tells how many entries belong to this
    // answer.
    shards = &shard_scratch_;
    return AuthShards(PgEntry(pg_id), shard_scratch_);
}

uint32_t ChunkDistributionMap::AddrsOfEntry(const Found& f, AddrList& addrs) {
    // Goes through shard_scratch_, so an address lookup also overwrites a shard list handed out
    // earlier.
    const uint32_t n = AuthShards(f, shard_scratch_);
    for (uint32_t i = 0; i < n; ++i) {
        // Addresses are filed by shard index, not packed. With only shards 0 and 2 authoritative
        // the call returns 2, writes positions 0 and 2, and leaves position 1 as it was, so the
        // count is not a range to loop over.
        const ShardInfoS& s = shard_scratch_[i];
        // A position the list does not have is not written.
        if (s.shard_idx < addrs.size()) addrs[s.shard_idx] = s.io_address;
    }
    return n;
}

uint32_t ChunkDistributionMap::GetAddrsByPGId(uint32_t pg_id, AddrList& addrs) {
    return AddrsOfEntry(PgEntry(pg_id), addrs);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, AddrList& addrs) {
    return AddrsOfEntry(ChunkPgEntry(chunk_id), addrs);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, const AddrList*& addrs) {
    // The caller borrows the object's list, and the next lookup that answers through it replaces
    // the contents.
    addrs = &addr_scratch_;
    return AddrsOfEntry(ChunkPgEntry(chunk_id), addr_scratch_);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, ShardList& shards) {
    return AuthShards(ChunkPgEntry(chunk_id), shards);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, const ShardList*& shards) {
    shards = &shard_scratch_;
    return AuthShards(ChunkPgEntry(chunk_id), shard_scratch_);
}

uint32_t ChunkDistributionMap::GetAddrsByChunkId(uint64_t chunk_id, const ShardList*& shards,
                                                 int32_t* error_no) {
    TEVO_CHECK(error_no != nullptr);
    *error_no = 0;
    const Found f = ChunkPgEntry(chunk_id);
    // Covers a missing pool and a PG without an entry alike, and leaves shards unset. An uncertain
    // group is not an error: it returns 0 with error_no 0.
    if (f.pg == nullptr) {
        // "pool is already deleted", stored positive.
        *error_no = 12205;
        return 0;
    }
    shards = &shard_scratch_;
    return AuthShards(f, shard_scratch_);
}

bool ChunkDistributionMap::GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& info) {
    const PgEntryS* pg = PgEntry(pg_id).pg;
    if (pg == nullptr) return false;
    const ShardIdInfS* s = nullptr;
    // The order decides when a vdisk is in several sets: with generation 3 in the init set and 4
    // in the recovery set, the caller gets 4. Neither the auth mark nor the PG status matters, and
    // info is untouched on false.
    if (!OnVdisk(pg->recovery_set, vdisk_id, &s) && !OnVdisk(pg->migration_set, vdisk_id, &s) &&
        !OnVdisk(pg->init_set, vdisk_id, &s)) {
        return false;
    }
    FillShard(*s, info);
    return true;
}

bool ChunkDistributionMap::IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) {
    const PgEntryS* pg = PgEntry(pg_id).pg;
    if (pg == nullptr) return false;
    const ShardIdInfS* s = nullptr;
    // Being in one of the sets is enough, authoritative or not. Only the yes or no is used, so
    // here the order has no effect on the result.
    return OnVdisk(pg->init_set, vdisk_id, &s) || OnVdisk(pg->recovery_set, vdisk_id, &s) ||
           OnVdisk(pg->migration_set, vdisk_id, &s);
}

uint32_t ChunkDistributionMap::GetVdiskIdSetByPGId(uint32_t pg_id,
                                                   std::vector<uint32_t>& vdisk_ids) {
    const PgEntryS* pg = PgEntry(pg_id).pg;
    if (pg == nullptr) return 0;
    const size_t n = pg->init_set.size();
    // The result is indexed by shard, and 0 marks a position without an authoritative shard. Six
    // shards with one not authoritative still return 6, with one 0 among the ids. Without a PG
    // entry the vector is not cleared.
    vdisk_ids.assign(n, 0);
    // A position no shard record wrote keeps 0xFF and stays 0 here.
    for (const ShardIdInfS& s : pg->init_set) {
        if (s.is_auth && s.shard_idx != kUnsetShardIdx && s.shard_idx < n)
            vdisk_ids[s.shard_idx] = s.vdisk_id;
    }
    return static_cast<uint32_t>(n);
}

uint32_t ChunkDistributionMap::GetPGGenByPGId(uint32_t pg_id) {
    const PgEntryS* pg = PgEntry(pg_id).pg;
    // 0 also stands for a PG without an entry.
    return pg == nullptr ? 0 : pg->pg_gen;
}

// Sets levels only when it gets as far as a row, unlike the shard lookups that set their pointer
// first. Callers must test the count before they follow the pointer.
uint32_t ChunkDistributionMap::ProtectLevels(const Found& f, const ProtectList*& levels) {
    if (f.pg == nullptr) return 0;
    // Validated maps always name a row; a guard all the same.
    if (f.pg->cur_protect_idx >= f.pool->protect_table.size()) return 0;
    const std::vector<ProtectLevelS>& row = f.pool->protect_table[f.pg->cur_protect_idx].protect_info;
    uint32_t n = 0;
    for (const ProtectLevelS& l : row) {
        // A row longer than the scratch list is cut off at its end, and the count says how many
        // levels were copied.
        if (n >= protect_scratch_.size()) break;
        protect_scratch_[n++] = HandOut(l);
    }
    levels = &protect_scratch_;
    return n;
}

uint32_t ChunkDistributionMap::GetProtectInfoByPGId(uint64_t pg_id, const ProtectList*& levels) {
    // Only the low 32 bits of pg_id are used, as PG ids are 32 bits wide in PgEntry.
    return ProtectLevels(PgEntry(static_cast<uint32_t>(pg_id)), levels);
}

uint32_t ChunkDistributionMap::GetProtectInfoByChunkId(uint64_t chunk_id,
                                                       const ProtectList*& levels) {
    return ProtectLevels(ChunkPgEntry(chunk_id), levels);
}

uint32_t ChunkDistributionMap::ShardCount(const Found& f) const {
    if (f.pg == nullptr) return 0;
    // A Found with a pg also has a pool, so the slot read below is not empty.
    const uint8_t pool_id = f.pool_id;
    const uint32_t cur_protect_idx = f.pg->cur_protect_idx;
    // A group index the response repeated leaves another entry unwritten
    // (row index 0xFF): it has no shards, as it has no protection levels.
    if (cur_protect_idx >= cdmap_.pool_map[pool_id]->protect_table.size()) return 0;
    const ProtectInfoS* protect_info = &cdmap_.pool_map[pool_id]->protect_table[cur_protect_idx];
    // An empty row must stop here, or the product below would report 1 shard.
    if (protect_info->protect_info.empty()) return 0;
    // Levels nest, so their sizes multiply: a single 4 + 2 level gives 6, and a second level of 3
    // + 0 makes it 18.
    uint32_t cnt = 1;
    for (const ProtectLevelS& l : protect_info->protect_info)
        cnt *= static_cast<uint32_t>(l.data_shard_cnt) + l.parity_shard_cnt;
    return cnt;
}

uint32_t ChunkDistributionMap::GetShardCntByChunkId(uint64_t chunk_id) {
    return ShardCount(ChunkPgEntry(chunk_id));
}

uint32_t ChunkDistributionMap::GetShardCntByPGId(uint64_t pg_id) {
    return ShardCount(PgEntry(static_cast<uint32_t>(pg_id)));
}

bool ChunkDistributionMap::GetAllShardsByChunkId(uint64_t chunk_id, ShardList* init,
                                                 ShardList* recov, ShardList* migra) {
    // The three lists and a valid chunk id are preconditions, not cases reported through the
    // return value.
    TEVO_CHECK((nullptr != init) && (nullptr != recov) && (nullptr != migra) &&
               (CM_INVALID_CHUNK_ID != chunk_id));
    if (GetPGIdByChunkId(chunk_id) == kNoPGId) return false;
    const PgEntryS* pg = ChunkPgEntry(chunk_id).pg;
    if (pg == nullptr) return false;
    // Resizes each list to its set, so nothing is cut off and old entries beyond the set
    // disappear. Unlike AuthShards it includes shards that are not authoritative and ignores the
    // PG status. When the call returns false, the lists are unchanged.
    const auto fill = [this](const std::vector<ShardIdInfS>& set, ShardList* out) {
        out->resize(set.size());
        for (size_t i = 0; i < set.size(); ++i) FillShard(set[i], (*out)[i]);
    };
    fill(pg->init_set, init);
    fill(pg->recovery_set, recov);
    fill(pg->migration_set, migra);
    return true;
}

bool ChunkDistributionMap::CanChunkBeWriten(uint64_t chunk_id) {
    const PgEntryS* pg = ChunkPgEntry(chunk_id).pg;
    // Writing needs exactly the active status, so a status added later is refused until it is
    // listed here.
    return pg != nullptr && pg->pg_status == ::store::PG_STATUS_ACTIVE;
}

bool ChunkDistributionMap::CanChunkBeReaded(uint64_t chunk_id) {
    const Found f = ChunkPgEntry(chunk_id);
    if (f.pg == nullptr) return false;
    // The pool flag lifts the ban on uncertain groups; the other statuses are readable either way.
    return f.pool->uncertain_read_flag != 0 || f.pg->pg_status != ::store::PG_STATUS_UNCERTAIN;
}

bool ChunkDistributionMap::CanChunkBeDelete(uint64_t chunk_id) {
    const PgEntryS* pg = ChunkPgEntry(chunk_id).pg;
    // Names the statuses that forbid deletion, so others pass, including ones that refuse writes.
    // The pool's uncertain_read_flag has no say here.
    return pg != nullptr && pg->pg_status != ::store::PG_STATUS_UNCERTAIN &&
           pg->pg_status != ::store::PG_STATUS_RECONSTRUCTION;
}

uint32_t ChunkDistributionMap::GetChunkSizeByPoolId(uint8_t pool_id) {
    const PoolMapS* pool = Pool(pool_id);
    // 0 means no map is held for the pool, so callers must test it before dividing by the size.
    return pool == nullptr ? 0 : pool->chunk_size;
}

uint64_t ChunkDistributionMap::GetCDMapVer(uint8_t pool_id) {
    const PoolMapS* pool = Pool(pool_id);
    // A pool that was freed or not yet applied reports 0.
    return pool == nullptr ? 0 : pool->cdmap_ver;
}

uint64_t ChunkDistributionMap::GetCDMapVerByChunkId(uint64_t chunk_id) {
    return GetCDMapVer(PoolIdOfChunk(chunk_id));
}

uint64_t ChunkDistributionMap::GetPoolVerByPoolId(uint8_t pool_id) {
    const PoolMapS* pool = Pool(pool_id);
    // Separate from the map version: PoolResponse with its default version gives 101 here and 1
    // from GetCDMapVer.
    return pool == nullptr ? 0 : pool->pool_ver;
}

uint8_t ChunkDistributionMap::GetCompAlgByChunkId(uint64_t chunk_id) {
    const PoolMapS* pool = Pool(PoolIdOfChunk(chunk_id));
    // A missing pool and a stored value of 0 look the same to the caller.
    return pool == nullptr ? 0 : pool->comp_alg;
}

uint32_t ChunkDistributionMap::GetCompUintSizeChunkId(uint64_t chunk_id) {
    const PoolMapS* pool = Pool(PoolIdOfChunk(chunk_id));
    return pool == nullptr ? 0 : pool->comp_uint_size;
}

uint64_t ChunkDistributionMap::GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) {
    // The vdisk table is not split by pool, so the vdisk id alone selects the record. Uses find
    // and not VDisk(), so asking for an unknown id adds nothing.
    auto it = cdmap_.vdisk_map.find(vdisk_id);
    return it == cdmap_.vdisk_map.end() ? 0 : it->second.session_id;
}

const std::string* ChunkDistributionMap::GetVdiskAddrByVdiskId(uint8_t pool_id,
                                                               uint32_t vdisk_id) {
    auto it = cdmap_.vdisk_map.find(vdisk_id);
    // Null only when the vdisk has no record. The string belongs to the table, so the caller must
    // not free it or use it after Exit.
    return it == cdmap_.vdisk_map.end() ? nullptr : &it->second.io_address;
}

const std::string* ChunkDistributionMap::GetVdiskCMAAddrByVdiskId(uint8_t pool_id,
                                                                  uint32_t vdisk_id) {
    auto it = cdmap_.vdisk_map.find(vdisk_id);
    return it == cdmap_.vdisk_map.end() ? nullptr : &it->second.cma_address;
}

}  // namespace moruk::tevo::store
