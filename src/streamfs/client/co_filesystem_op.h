// The frame of every namespace operation on a mounted file system: the
// caller's context, the client and the file system held for the operation's
// life; the full path of a caller's path; the routing of a full path or an
// inode number to its metadata server; and Done, which completes the context.
// The lookups only read the map: they send nothing and never suspend.
// Client thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streamfs/client/async_context.h"
#include "streamfs/client/client_types.h"
#include "streamfs/client/co_client_op.h"
#include "streamfs/client/filesystem.h"

namespace moruk::tevo::streamfs::client {

// fs_name, "/", path without its leading slashes, then the trailing slashes
// of the whole cut; slashes inside the path stay. "", "/" and "///" give
// fs_name alone.
std::string MakeFullPath(const std::string& fs_name, const std::string& path);

namespace fs_op_detail {
// The lookups behind the frame: 0 and out filled (the list form appends), or
// 12533 / 12532 with their warning.
err_t LookupNameShard(FileSystem& fs, uint64_t client_id, const std::string& full_path, NamesShardInfo& out);
err_t LookupNamesShards(FileSystem& fs, uint64_t client_id, const std::string& full_path,
                        std::vector<NamesShardInfo>& out);
err_t LookupInodesShard(FileSystem& fs, uint64_t client_id, inode_no_t ino, InodesShardInfo& out);
}  // namespace fs_op_detail

// False, with an error line, when the inode's data map (as a metadata server
// and the chunk store gave it) is longer than the client can address.
bool FitsFileLength(const Inode& inode);

template <typename Ctx>
class CoFileSystemOp : public CoClientOP {
public:
    // ctx->fs is set: the entry point sets it just before making the coroutine.
    explicit CoFileSystemOp(std::shared_ptr<Ctx> ctx)
        : CoClientOP(ctx->client, ctx->fs), ctx_(std::move(ctx)), fs_ref_(ctx_->fs) {}

    std::string FullPath(const std::string& path) const { return MakeFullPath(fs_ref_->fs_name_, path); }
    err_t GetNameShardInfo(const std::string& full_path, NamesShardInfo& out) {
        return fs_op_detail::LookupNameShard(*fs_ref_, client_->lease().client_id, full_path, out);
    }
    // Appends one record per name shard that may hold the directory's entries.
    err_t GetNamesShardInfo(const std::string& full_path, std::vector<NamesShardInfo>& out) {
        return fs_op_detail::LookupNamesShards(*fs_ref_, client_->lease().client_id, full_path, out);
    }
    err_t GetInodesShardInfo(inode_no_t ino, InodesShardInfo& out) {
        return fs_op_detail::LookupInodesShard(*fs_ref_, client_->lease().client_id, ino, out);
    }

protected:
    // The result goes into the context unchanged, then its completion runs.
    int Done(int r) override {
        ctx_->Complete(r);
        return r;
    }

    std::shared_ptr<Ctx> ctx_;
    std::shared_ptr<FileSystem> fs_ref_;
};

}  // namespace moruk::tevo::streamfs::client
