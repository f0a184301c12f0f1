#pragma once

#include <parallel_hashmap/phmap.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/shared_spin_lock.h"

namespace moruk::tevo::kv::db {

// The files a stream backend opened: file id -> (fs id, path), and
// (fs id, path) -> the ids open on it. Each map has 16 submaps under spin
// locks of their own; the two are changed one after the other, so a reader
// of both may see an id in one and not (yet, or no longer) in the other.
class OpenFileMap {
public:
    using FileIds = phmap::flat_hash_set<int32_t>;
    using PathKey = std::pair<int32_t, std::string>;

    void PutFile(int32_t fs_id, int32_t file_id, const std::string& path);
    // True when the id was recorded.
    bool RemoveFile(int32_t file_id);
    // Adds the ids open on fs_id to *ids; false, without locking, when
    // nothing at all is open.
    bool GetAllFileIds(int32_t fs_id, FileIds* ids) const;
    // *ids = the ids open on (fs_id, path) when there are any; false, *ids
    // untouched, otherwise.
    bool GetFileIds(int32_t fs_id, const std::string& path, FileIds* ids) const;

    size_t size() const { return id_map_.size(); }
    size_t path_count() const { return path_map_.size(); }

private:
    phmap::parallel_node_hash_map<int32_t, PathKey, phmap::Hash<int32_t>, phmap::EqualTo<int32_t>,
                                  std::allocator<std::pair<const int32_t, PathKey>>, 4, common::SharedSpinLock>
        id_map_;
    phmap::parallel_node_hash_map<PathKey, FileIds, phmap::Hash<PathKey>, phmap::EqualTo<PathKey>,
                                  std::allocator<std::pair<const PathKey, FileIds>>, 4, common::SharedSpinLock>
        path_map_;
};

}  // namespace moruk::tevo::kv::db
