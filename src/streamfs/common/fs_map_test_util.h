// Map answers built from messages, for the file-system map's tests and
// benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "streamfs/common/fs_map.h"
#include "streamfs_type.pb.h"

namespace moruk::tevo::streamfs::testing {

struct MapSpec {
    std::string fs_name = "fs";
    uint32_t fs_id = 3;
    uint32_t data_pool_id = 4;
    uint32_t meta_pool_id = 5;
    uint64_t fs_version = 9;
    uint64_t map_version = 7;
    bool invalid = false;
    std::vector<NamesShard> names;
    std::vector<InodesShard> inodes;
    std::vector<std::pair<uint32_t, std::string>> addrs;
};

inline ::streamfs::GetFsMapResponse MapResponse(const MapSpec& m) {
    ::streamfs::GetFsMapResponse resp;
    auto* info = resp.mutable_fsmap_info();
    info->set_fs_name(m.fs_name);
    info->set_fs_id(m.fs_id);
    info->set_data_pool_id(m.data_pool_id);
    info->set_meta_pool_id(m.meta_pool_id);
    info->set_fs_version(m.fs_version);
    info->set_map_version(m.map_version);
    info->set_is_invalid(m.invalid);
    for (const auto& s : m.names) {
        auto* r = info->add_shardrange_list();
        r->set_start(s.start);
        r->set_end(s.end);
        r->set_version(s.version);
        r->set_mds_id(s.mds_id);
    }
    for (const auto& s : m.inodes) {
        auto* p = info->add_inodeprefix_list();
        p->set_inode_prefix_id(s.prefix_id);
        p->set_mds_id(s.mds_id);
        p->set_version(s.version);
    }
    for (const auto& [id, addr] : m.addrs) {
        auto* a = info->add_mds_addr_list();
        a->set_mds_id(id);
        a->set_addr(addr);
    }
    return resp;
}

inline void Load(FSMap& map, const MapSpec& m) {
    const auto resp = MapResponse(m);
    map.DecodeFsMap(&resp);
}

// The start of shard i of a uniform map: "/" first, then "/fs/00001" and on,
// so the starts sort in index order.
inline std::string UniformStart(uint32_t i) {
    if (i == 0) return "/";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "/fs/%05u", i);
    return buf;
}

// A correct map of n contiguous name shards for "fs" in which every version
// is `version` and every address names it ("mds-<version>-<id>"), so a lookup
// shows which load it was answered from. Shard i is served by mds i % 8 + 1;
// inode prefix p (0..7) by mds p + 1.
inline MapSpec UniformMap(uint32_t n, uint64_t version) {
    MapSpec m;
    m.fs_version = version;
    m.map_version = version;
    for (uint32_t i = 0; i < n; ++i) {
        m.names.push_back(
            NamesShard{UniformStart(i), i + 1 < n ? UniformStart(i + 1) : "", version, i % 8 + 1});
    }
    for (uint32_t p = 0; p < 8; ++p) m.inodes.push_back(InodesShard{p, p + 1, version});
    for (uint32_t id = 1; id <= 8; ++id)
        m.addrs.emplace_back(id, "mds-" + std::to_string(version) + "-" + std::to_string(id));
    return m;
}

// The dump's lines as a set: the hash tables' order is free.
inline std::multiset<std::string> DumpLines(FSMap& map) {
    std::string dump;
    map.DumpFsMap(&dump);
    std::multiset<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = dump.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.insert(dump.substr(pos, nl - pos));
    return lines;
}

}  // namespace moruk::tevo::streamfs::testing
