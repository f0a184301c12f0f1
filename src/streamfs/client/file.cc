#include "streamfs/client/file.h"

#include "streamfs/client/client.h"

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
int CoClose::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) { return NotBuilt("close"); }

}  // namespace moruk::tevo::streamfs::client
