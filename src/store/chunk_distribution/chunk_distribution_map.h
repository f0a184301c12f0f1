// The chunk client's copy of the distribution map of every pool it has
// opened: chunk id -> pool, PG, shards, vdisks and their addresses, the
// protection levels in force, and the write, read and delete gates.
//
// Fed by the chunk master's map responses (outside input): NotifyCDMapChanged
// checks a whole response first and changes nothing when it breaks a rule,
// so every lookup works on a map whose indexes and sizes are consistent.
//
// No lock: the map belongs to one chunk client and is used only on that
// client's owning thread. Map-owned result lists (the scratch lists) are
// valid until the next lookup that writes the same list.
//
// Generated types are written ::store::X: inside this namespace store::X
// names this module's own types (store/store_proto.h).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "store/chunk_distribution/chunk_identity.h"

namespace moruk::tevo::store {

// The shard record handed to callers; the addresses point into the vdisk
// table and stay valid until Exit or destruction.
struct ShardInfoS {
    uint64_t shard_gen = 0;
    uint32_t vdisk_id = 0;
    uint8_t shard_idx = 0;
    const std::string* io_address = nullptr;
    const std::string* cma_address = nullptr;
};

// The protection level handed to callers (stripe_unit_size before
// folding_size, unlike ProtectLevelS).
struct ProtectLevel {
    uint8_t level = 0;
    uint8_t wr_policy = 0;
    uint8_t protect_policy = 0;
    uint8_t data_shard_cnt = 0;
    uint8_t parity_shard_cnt = 0;
    uint8_t min_shard_cnt = 0;
    uint8_t degrade_shard_cnt = 0;
    uint8_t ec_type = 0;
    uint32_t stripe_unit_size = 0;
    int8_t folding_size = 0;
};

struct ProtectLevelS {
    uint8_t level = 0;
    uint8_t wr_policy = 0;
    uint8_t protect_policy = 0;
    uint8_t data_shard_cnt = 0;
    uint8_t parity_shard_cnt = 0;
    uint8_t min_shard_cnt = 0;
    uint8_t degrade_shard_cnt = 0;
    uint8_t ec_type = 0;
    int8_t folding_size = 0;
    uint32_t stripe_unit_size = 0;
};

struct ProtectInfoS {
    std::vector<ProtectLevelS> protect_info;
};

inline constexpr uint8_t kUnsetShardIdx = 0xFF;

struct VDiskEntryS;

struct ShardIdInfS {
    uint64_t shard_gen = 1;
    uint32_t vdisk_id = 0;
    uint8_t shard_idx = kUnsetShardIdx;
    bool is_auth = false;
    // The vdisk's entry, found by the first lookup that hands the shard out
    // and kept so later ones need no hash lookup. Entries are removed only
    // after every pool is freed (Exit), so it never dangles.
    mutable const VDiskEntryS* vdisk = nullptr;
};

struct PgEntryS {
    uint32_t pg_id = 0xFFFFFFFF;
    uint32_t pg_gen = 0;
    uint8_t pg_status = 0xFF;
    uint8_t cur_protect_idx = 0xFF;
    uint8_t new_protect_idx = 0xFF;
    std::vector<ShardIdInfS> init_set;       // indexed by shard index
    std::vector<ShardIdInfS> recovery_set;   // in message order
    std::vector<ShardIdInfS> migration_set;  // in message order
};

struct PoolMapS {
    uint64_t cdmap_ver = 0;
    uint64_t pool_ver = 0;
    uint8_t pool_id = 0;
    uint8_t uncertain_read_flag = 0;
    uint8_t comp_alg = 0;
    uint32_t pg_cnt = 0;
    uint32_t available_pg_cnt = 0;
    uint32_t chunk_size = 0;
    uint32_t comp_uint_size = 0;
    std::vector<ProtectInfoS> protect_table;
    std::vector<PgEntryS> pg_entries;  // exactly available_pg_cnt, by PG index
};

struct VDiskEntryS {
    uint64_t session_id = 0;
    uint32_t vdisk_id = 0;
    std::string io_address;
    std::string cma_address;
};

struct ChunkDistMapS {
    ChunkDistMapS() : pool_map(kMaxPools) {}
    std::vector<std::unique_ptr<PoolMapS>> pool_map;  // 256 slots by pool id
    // Node-based: pointers to an entry's strings outlive rehashing.
    std::unordered_map<uint32_t, VDiskEntryS> vdisk_map;
};

using ShardList = std::vector<ShardInfoS>;
using AddrList = std::vector<const std::string*>;
using ProtectList = std::vector<ProtectLevel>;

// What the chunk client, the chunk I/O engine and the backends see of the
// map. Ten operations have a default body that answers 0 and leaves every
// output untouched.
class CDMAPInterface {
public:
    virtual bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& info) = 0;
    virtual ~CDMAPInterface() = default;
    virtual uint32_t GetProtectInfoByChunkId(uint64_t chunk_id, const ProtectList*& levels) {
        return 0;
    }
    virtual uint32_t GetPGGenByPGId(uint32_t pg_id) = 0;
    virtual uint32_t GetProtectInfoByPGId(uint64_t pg_id, const ProtectList*& levels) { return 0; }
    virtual uint32_t GetChunkSizeByPoolId(uint8_t pool_id) { return 0; }
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, const AddrList*& addrs) = 0;
    virtual bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) = 0;
    virtual void ClearPoolsCdmap(const std::unordered_set<uint8_t>& pool_ids) = 0;
    virtual uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) = 0;
    virtual uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& vdisk_ids) = 0;
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, const ShardList*& shards) { return 0; }
    virtual uint32_t GetAddrsByPGId(uint32_t pg_id, ShardList& shards) = 0;
    virtual uint32_t GetAddrsByPGId(uint32_t pg_id, const ShardList*& shards) { return 0; }
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, const ShardList*& shards,
                                       int32_t* error_no) {
        return 0;
    }
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, AddrList& addrs) = 0;
    virtual uint32_t GetAddrsByChunkId(uint64_t chunk_id, ShardList& shards) = 0;
    virtual bool CanChunkBeWriten(uint64_t chunk_id) = 0;
    virtual bool CanChunkBeReaded(uint64_t chunk_id) = 0;
    virtual bool CanChunkBeDelete(uint64_t chunk_id) = 0;
    virtual uint32_t GetPGIdByChunkId(uint64_t chunk_id) { return 0; }
    virtual uint32_t GetAddrsByPGId(uint32_t pg_id, AddrList& addrs) = 0;
    // True when the response was applied; false (nothing changed) when it was
    // refused.
    virtual bool NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) = 0;
    virtual uint64_t GetCDMapVer(uint8_t pool_id) { return 0; }
    virtual uint64_t GetPoolVerByPoolId(uint8_t pool_id) { return 0; }
    virtual uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
    virtual const std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
    virtual const std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) = 0;
    virtual uint8_t GetCompAlgByChunkId(uint64_t chunk_id) = 0;
    virtual uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) = 0;
    virtual bool Init() = 0;
    virtual void Exit() = 0;
    virtual uint32_t GetShardCntByChunkId(uint64_t chunk_id) = 0;
    virtual uint32_t GetShardCntByPGId(uint64_t pg_id) { return 0; }
    virtual bool GetAllShardsByChunkId(uint64_t chunk_id, ShardList* init, ShardList* recov,
                                       ShardList* migra) = 0;
};

class ChunkDistributionMap : public CDMAPInterface {
public:
    static constexpr size_t kScratchShards = 128;
    static constexpr size_t kScratchAddrs = 128;
    static constexpr size_t kScratchLevels = 4;

    ChunkDistributionMap() = default;
    ~ChunkDistributionMap() override;
    ChunkDistributionMap(const ChunkDistributionMap&) = delete;
    ChunkDistributionMap& operator=(const ChunkDistributionMap&) = delete;

    bool GetShardInfo(uint32_t pg_id, uint32_t vdisk_id, ShardInfoS& info) override;
    uint32_t GetProtectInfoByChunkId(uint64_t chunk_id, const ProtectList*& levels) override;
    uint32_t GetPGGenByPGId(uint32_t pg_id) override;
    uint32_t GetProtectInfoByPGId(uint64_t pg_id, const ProtectList*& levels) override;
    uint32_t GetChunkSizeByPoolId(uint8_t pool_id) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, const AddrList*& addrs) override;
    bool IsPGIdStoredInVdiskId(uint32_t pg_id, uint32_t vdisk_id) override;
    void ClearPoolsCdmap(const std::unordered_set<uint8_t>& pool_ids) override;
    uint64_t GetCDMapVerByChunkId(uint64_t chunk_id) override;
    uint32_t GetVdiskIdSetByPGId(uint32_t pg_id, std::vector<uint32_t>& vdisk_ids) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, const ShardList*& shards) override;
    uint32_t GetAddrsByPGId(uint32_t pg_id, ShardList& shards) override;
    uint32_t GetAddrsByPGId(uint32_t pg_id, const ShardList*& shards) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, const ShardList*& shards,
                               int32_t* error_no) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, AddrList& addrs) override;
    uint32_t GetAddrsByChunkId(uint64_t chunk_id, ShardList& shards) override;
    bool CanChunkBeWriten(uint64_t chunk_id) override;
    bool CanChunkBeReaded(uint64_t chunk_id) override;
    bool CanChunkBeDelete(uint64_t chunk_id) override;
    uint32_t GetPGIdByChunkId(uint64_t chunk_id) override;
    uint32_t GetAddrsByPGId(uint32_t pg_id, AddrList& addrs) override;
    bool NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse& response) override;
    uint64_t GetCDMapVer(uint8_t pool_id) override;
    uint64_t GetPoolVerByPoolId(uint8_t pool_id) override;
    uint64_t GetVdiskSessionByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
    const std::string* GetVdiskAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
    const std::string* GetVdiskCMAAddrByVdiskId(uint8_t pool_id, uint32_t vdisk_id) override;
    uint8_t GetCompAlgByChunkId(uint64_t chunk_id) override;
    uint32_t GetCompUintSizeChunkId(uint64_t chunk_id) override;
    bool Init() override;
    void Exit() override;
    uint32_t GetShardCntByChunkId(uint64_t chunk_id) override;
    uint32_t GetShardCntByPGId(uint64_t pg_id) override;
    bool GetAllShardsByChunkId(uint64_t chunk_id, ShardList* init, ShardList* recov,
                               ShardList* migra) override;

    void FreePool(uint8_t pool_id);

    // Read-only views for the dump and for tests.
    const ChunkDistMapS& cdmap() const { return cdmap_; }
    const AddrList& addr_scratch() const { return addr_scratch_; }
    const ShardList& shard_scratch() const { return shard_scratch_; }
    const ProtectList& protect_scratch() const { return protect_scratch_; }

private:
    // A PG entry and the pool it was found in; pg is null when there is none.
    struct Found {
        const PoolMapS* pool = nullptr;
        const PgEntryS* pg = nullptr;
        uint8_t pool_id = 0;
    };
    const PoolMapS* Pool(uint8_t pool_id) const { return cdmap_.pool_map[pool_id].get(); }
    // The entry of a PG id (GetPgEntryByPGID).
    Found PgEntry(uint32_t pg_id) const;
    // The entry of a chunk's PG, looked up in the chunk's own pool.
    Found ChunkPgEntry(uint64_t chunk_id) const;
    // The authoritative shards of the entry, at most out.size() of them.
    uint32_t AuthShards(const Found& f, ShardList& out);
    uint32_t AddrsOfEntry(const Found& f, AddrList& addrs);
    uint32_t ShardCount(const Found& f) const;
    uint32_t ProtectLevels(const Found& f, const ProtectList*& levels);
    // The vdisk's entry, inserted empty when there is none.
    const VDiskEntryS& VDisk(uint32_t vdisk_id);
    void FillShard(const ShardIdInfS& s, ShardInfoS& out);
    void Apply(const ::store::ChunkDistributionMap& map);

    ChunkDistMapS cdmap_;
    AddrList addr_scratch_;
    ShardList shard_scratch_;
    ProtectList protect_scratch_;
};

// The whole map as text for operators: every mapped pool (header, protect
// table, PG table), then the vdisk table. Leaves left justification set.
std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map);

}  // namespace moruk::tevo::store
