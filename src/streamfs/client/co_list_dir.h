// The listing of one directory: every name shard that may hold its entries is
// asked page by page, the unfinished shards of a pass all at once; the names
// within the directory come back in one list sorted by byte. A run starts from
// scratch (new lookup, cleared list); the first failed page ends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streamfs/client/co_filesystem_op.h"

namespace moruk::tevo::streamfs::client {

class CoListDir : public CoFileSystemOp<ListDirAsyncContext> {
public:
    // Reads the page size once (the low 32 bits of sfs_client_max_list_count;
    // 0 is taken as 1, with a warning).
    explicit CoListDir(std::shared_ptr<ListDirAsyncContext> ctx);

    // The listing state of one shard during one run.
    struct ListCtx {
        NamesShardInfo shard;
        bool finished = false;
        // The full path of the last entry of the shard's last full page.
        std::string start;
        // The page just answered. Shared with the page's call, which may
        // outlive the listing when an earlier failure ended it.
        std::shared_ptr<std::vector<DirEntry>> page;
    };

    // Lists every shard and appends the names, sorted, to entries; 0 or the
    // first failed page's result.
    int ListAndMerge(const std::vector<NamesShardInfo>& shards, std::vector<DirEntry>& entries);

    uint32_t page_size() const { return max_count_; }

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

    uint32_t max_count_;
    std::string dir_path_;
};

}  // namespace moruk::tevo::streamfs::client
