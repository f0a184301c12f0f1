// The open of a file by path: admission by the client, the inode number from
// the path's name shard (a missing file created first for a read-write
// open), the inode opened on its own shard, the lengths of its unsealed
// chunks brought up to date (a read-write open seals them), then the open
// file and its descriptor. A half-done open is undone: the pending entry
// goes, an inode the metadata server may hold for this client is closed
// again, and a reserved read-write count is given back. Client thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "streamfs/client/co_filesystem_op.h"

namespace moruk::tevo::streamfs::client {

class CoOpenFile : public CoFileSystemOp<OpenFileAsyncContext> {
public:
    // Counted in the file system's opens in progress until Done (or its
    // destruction, for a coroutine that never ran): an unmount meanwhile is
    // refused, so no descriptor outlives its file system.
    explicit CoOpenFile(std::shared_ptr<OpenFileAsyncContext> ctx);
    ~CoOpenFile() override;

    // Query and create rounds of one run before it asks for a later one.
    static constexpr int kMaxCreateRounds = 3;

    // 0 once the inode is no longer open for this client on its metadata
    // server. Attempts (sfs_client_max_close_retry, 0: no limit) are
    // sfs_client_op_retry_period_ms apart; when they are used up the
    // process stops, so that the master's lease expiry frees the lock.
    err_t TryCloseInode(inode_no_t ino, FileOpenMode mode, const InodesShardInfo& shard);

protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;
    int Done(int r) override;
    void LeaveOpening();

    // Step 4: the inode number of full_path, creating a missing file for a
    // read-write open; 12535 when the rounds run out.
    err_t QueryOrCreate(const std::string& full_path, uint64_t* ino);
    // The undo of a failed run: close (when the server may hold the inode),
    // abort (when the pending entry is still there), and the reserved
    // read-write count given back; r.
    err_t Undo(const std::string& full_path, inode_no_t ino, bool close, bool abort, err_t r);

    // As the last run's lookups left them.
    NamesShardInfo names_shard_;
    InodesShardInfo inodes_shard_;
    // This run holds a read-write count of the inode since its check.
    bool rw_reserved_ = false;
    bool opening_ = true;
};

}  // namespace moruk::tevo::streamfs::client
