// One file system's map as its file-system master publishes it: which
// metadata server owns which range of paths (name shards) and which inode
// numbers (inode shards, keyed by the inode number's high 32 bits), where each
// server is, and the versions every request must carry.
//
// The map keeps what the master sent as it came: it never sorts or checks the
// name shards. A map that breaks what the lookups rely on (sorted contiguous
// ranges, the last one open-ended, an address for every server) makes the
// lookup that meets the break log an error and answer false, so one bad map
// fails its requests and not the process.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "streamfs/common/path_info.h"

namespace streamfs {
class GetFsMapResponse;
class FsMapInfo;
}  // namespace streamfs

namespace moruk::tevo::streamfs {

// Paths from start (inclusive) to end (exclusive); an empty end has no bound.
struct NamesShard {
    std::string start;
    std::string end;
    uint64_t version = 0;
    uint32_t mds_id = 0;
};

// The inode numbers whose high 32 bits are prefix_id.
struct InodesShard {
    uint32_t prefix_id = 0;
    uint32_t mds_id = 0;
    uint64_t version = 0;
};

class FSMap {
public:
    FSMap() = default;
    FSMap(const FSMap&) = delete;
    FSMap& operator=(const FSMap&) = delete;

    // Lookups. False (logged, out untouched) when the map cannot answer.
    bool QueryMdsByPath(std::string path, PathInfo* info);
    // The owner of the directory, then the following shards that may hold its
    // entries, appended to out.
    bool QueryMdsByPathForList(std::string path, std::vector<PathInfo>* out);
    // By prefix id, or by a whole inode number (its high 32 bits). A shifted
    // inode number is still 64-bit: cast it to pick the prefix form.
    bool QueryMdsByInode(uint32_t inode_prefix_id, PathInfo* info);
    bool QueryMdsByInode(uint64_t inode_no, PathInfo* info);

    // The index of the name shard that holds path; the caller holds the lock.
    // GetNameShardSize() (past the end) when no shard holds it or the table
    // breaks the lookup's rules; that case is logged.
    uint32_t FindShardRangePos(const std::string& path);
    // The non-empty pieces of path between occurrences of delimiter.
    static void ParsePath(const std::string& path, const std::string& delimiter,
                          std::vector<std::string>* out);

    // Reads.
    bool GetInvalid();
    uint64_t GetMapVersion();
    uint64_t GetFSVersion();
    uint16_t GetFsID();
    uint8_t GetDataPoolID();
    uint8_t GetMetaPoolID();
    std::string GetFsName();
    uint32_t GetNameShardSize();
    uint32_t GetInodeShardSize();
    uint32_t GetInodeShardMaxID();
    bool GetFirstNameShard(NamesShard* shard);
    bool GetFirstInodeShard(InodesShard* shard);
    bool GetNameShard(const std::string& start, NamesShard* shard);
    bool IsExistNameShard(const std::string& start);
    bool GetInodeShard(uint32_t prefix_id, InodesShard* shard);
    bool IsExistInodeShard(uint32_t prefix_id);
    bool IsExistMds(uint32_t mds_id);
    std::string GetAddrByMdsid(uint32_t mds_id);
    void GetMdsidList(std::vector<uint32_t>* ids);
    void GetAllNameShard(std::vector<NamesShard>* shards);
    void GetAllInodeShard(std::vector<InodesShard>* shards);
    void FindNameShardByMdsid(uint32_t mds_id, std::vector<NamesShard>* shards);
    void FindInodeShardByMdsid(uint32_t mds_id, std::vector<InodesShard>* shards);

    // Updates; the master's map is loaded wholesale by DecodeFsMap instead.
    void SetMapVersion(uint64_t version);
    void SetInvalid(bool invalid);
    bool InsertNameShard(const NamesShard& sr);
    bool UpdateNameShard(const NamesShard& sr);
    void DeleteNameShard(const NamesShard& sr);
    void InsertInodeShard(const InodesShard& shard);
    void UpdateInodeShard(const InodesShard& shard);
    void DeleteInodeShard(const InodesShard& shard);
    void InsertMdsAddr(uint32_t mds_id, const std::string& addr);
    void DeleteMdsAddr(uint32_t mds_id);
    // Fills this (meant to be new and empty) map from other; other is not
    // locked, so nobody may change it meanwhile.
    void CopyFrom(FSMap& other);

    // Wire form: the map replaced from / written into a GetFsMap answer or a
    // serialised FsMapInfo, and a text dump for diagnostics.
    void DecodeFsMap(const ::streamfs::GetFsMapResponse* resp);
    void EncodeFsMap(::streamfs::GetFsMapResponse* resp);
    bool FsMapEncodeToString(std::string* out);
    bool FsMapDecodeFromString(const std::string& in);
    void DumpFsMap(std::string* out);

private:
    void LoadLocked(const ::streamfs::FsMapInfo& info);
    void StoreLocked(::streamfs::FsMapInfo* info) const;
    // Shared part of the path lookups: the checks, then the owning shard.
    bool RoutePathLocked(const std::string& path, bool have_out, uint32_t* pos);
    // info from shard's server; false (logged) when the server has no address.
    bool FillLocked(uint32_t mds_id, uint64_t shard_version, PathInfo* info) const;

    boost::shared_mutex rw_mutex_;
    bool invalid_ = false;
    uint64_t map_version_ = 0;
    uint64_t fs_version_ = 0;
    std::string fs_name_;
    uint16_t fs_id_ = 0;        // the low 16 bits of the master's id
    uint8_t data_pool_id_ = 0;  // low 8 bits
    uint8_t meta_pool_id_ = 0;  // low 8 bits
    std::vector<NamesShard> name_shards_;
    std::unordered_map<uint32_t, InodesShard> inode_shards_;
    std::unordered_map<uint32_t, std::string> mds_addrs_;
};

}  // namespace moruk::tevo::streamfs
