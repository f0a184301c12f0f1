// The answer of a file-system map lookup: which metadata server owns a path
// or an inode, where it is, and the versions its request must carry.
#pragma once

#include <cstdint>
#include <string>

namespace moruk::tevo::streamfs {

struct PathInfo {
    uint32_t mds_id = 0;
    uint64_t shard_version = 0;  // of the name or inode shard that matched
    uint64_t map_version = 0;
    uint64_t fs_version = 0;
    std::string addr;  // the server's address as the map holds it
};

}  // namespace moruk::tevo::streamfs
