#include "streamfs/client/file.h"

#include <cstdlib>

#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_mds.h"

namespace moruk::tevo::streamfs::client {

File::File(std::weak_ptr<Client> client, const std::shared_ptr<FileSystem>& fs, const Inode& inode)
    : client_(std::move(client)), fs_(fs), pool_info_(fs->pool_info_), inode_(inode) {}

template <typename Co, typename Ctx>
int File::StartOp(const std::shared_ptr<Ctx>& ctx) {
    ctx->file = shared_from_this();
    std::shared_ptr<Client> client = client_.lock();
    int r = error::kErrorClientIsAlreadyReleased;
    if (client) {
        r = client->co_env()->Spawn(std::shared_ptr<common::coroutine::CoroutineBase>(std::make_shared<Co>(ctx)),
                                    nullptr);
    }
    // Nobody else will complete a context whose coroutine never ran.
    if (r != 0) ctx->Complete(r);
    return 0;
}

int File::ReadAsync(const std::shared_ptr<ReadAsyncContext>& ctx) { return StartOp<CoRead>(ctx); }
int File::PReadAsync(const std::shared_ptr<PReadAsyncContext>& ctx) { return StartOp<CoPRead>(ctx); }
int File::AppendAsync(const std::shared_ptr<AppendAsyncContext>& ctx) { return StartOp<CoAppend>(ctx); }
int File::CloseAsync(const std::shared_ptr<CloseFileAsyncContext>& ctx) { return StartOp<CoClose>(ctx); }

int File::Seek(const std::shared_ptr<SeekAsyncContext>& ctx) {
    pos_ = ctx->offset;
    ctx->Complete(0);
    return 0;
}

int File::Tell(const std::shared_ptr<TellAsyncContext>& ctx) {
    ctx->offset = pos_;
    ctx->Complete(0);
    return 0;
}

std::pair<uint32_t, FileChunkInfo*> File::MapFileOfs(uint32_t ofs) {
    for (FileChunkInfo& chunk : inode_.chunks) {
        if (chunk.chunk_len == 0) continue;
        if (chunk.chunk_len > ofs) return {ofs, &chunk};
        ofs -= chunk.chunk_len;
    }
    return {0, nullptr};
}

FileChunkInfo* File::GetWriteAbleChunk() {
    for (FileChunkInfo& chunk : inode_.chunks) {
        if (chunk.chunk_len < pool_info_.chunk_size && !chunk.is_sealed) return &chunk;
    }
    return nullptr;
}

uint32_t File::GetFileLength() const { return inode_.FileLen(); }

int File::StateToError(FileState state) {
    switch (state) {
        case kFileIdle:
            return 0;
        case kFileAllocating:
            return error::kErrorInAllocatingChunks;
        case kFileAppending:
            return error::kErrorFileIsAppending;
        case kFileReading:
            return error::kErrorFileIsReading;
        case kFileClosing:
            return error::kErrorFileIsClosing;
        case kFileNotOpened:
            return error::kErrorFileIsNotOpened;
    }
    return error::kErrorStreamfsClientInternalError;
}

void File::AppendChunksToInode(const std::set<uint64_t>& ids) { inode_.AppendChunks(ids); }

namespace {

int NotBuilt(const char* op) {
    TEVO_LOG(streamfsclient_logger, error, "File " << op << " is not supported by this client.");
    return error::kErrorNotSupportedByTheClient;
}

}  // namespace

int CoRead::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) { return NotBuilt("read"); }
int CoPRead::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) { return NotBuilt("pread"); }
int CoAppend::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) { return NotBuilt("append"); }
uint64_t CoClose::MaxRetries() { return ClientConfigs::GetInstance()->configs->sfs_client_max_close_retry; }

void CoClose::OnReachedMaxRetry(int) { TEVO_CHECK(!"Close failed. It's may casuse a deadlock of inode."); }

int CoClose::CleanUnsealedChunks() {
    const common::Configs& k = *ClientConfigs::GetInstance()->configs;
    const uint64_t tries = k.sfs_client_clean_chunk_retry_count;
    const uint32_t pause = static_cast<uint32_t>(k.sfs_client_clean_chunk_retry_period_ms);
    if (tries == 0) return 0;
    for (const FileChunkInfo& chunk : file_->inode_.chunks) {
        if (chunk.is_sealed) continue;
        int r = 0;
        for (uint64_t i = 0; i < tries; ++i) {
            r = std::abs(client_->chunk_client()->ClearAllocatedChunk(chunk.chunk_id));
            if (r != error::kErrorChunkHaveInflightingIo) break;
            SleepMs(pause);
        }
        if (r != 0) {
            TEVO_LOG(streamfsclient_logger, warning, "Failed to clean " << chunk << ". r=" << r);
            return r;
        }
    }
    return 0;
}

int CoClose::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    auto [fs, r] = GetFsRef();
    if (r != 0) return r;
    InodesShardInfo shard;
    r = GetInodeShardInfo(fs, file_->inode_.i_no, shard);
    if (r != 0) return r;
    if (file_->mode_ == kFileOpenReadWrite) {
        if (ClientConfigs::GetInstance()->configs->sfs_client_seal_at_close) {
            r = SealAllUnsealedChunks(client_->chunk_client(), &file_->inode_, true);
            if (r != 0) return r;
            // Another client writing the inode now keeps its own version.
            r = Call<CoDealUpdateInodeRequestBRPC_MDS>(shard, file_->inode_);
            if (r != 0 && r != error::kErrorInodeIsWritingByOtherClient) return r;
        } else {
            r = CleanUnsealedChunks();
            if (r != 0) return r;
        }
    }
    r = Call<CoDealCloseFileBRPC_MDS>(shard, file_->inode_, file_->mode_);
    if (r != 0 && r != error::kErrorInodeIsNotExist && r != error::kErrorTheClientIdIsNotIn) return r;
    finish_state = kFileNotOpened;
    client_->RemoveOpenedFile(ctx_->fd);
    // The file system may have gone meanwhile: the inode is closed anyway.
    if (auto [again, e] = GetFsRef(); e == 0) again->RemoveOpenedInode(file_->inode_.i_no, file_->mode_);
    TEVO_LOG(streamfsclient_logger, info, "Close inode: " << file_->inode_ << " finished.");
    return 0;
}

}  // namespace moruk::tevo::streamfs::client
