#include "store/client/chunkclient/chunk.h"

#include "common/buffer/aligned.h"
#include "common/error/error_code.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/pool.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

// --- CacheSlice

CacheSlice::~CacheSlice() {
    if (buf_ == nullptr) return;
    common::AlignedFree(buf_);
    --client_->seg_num;
    client_->seg_mem -= capacity_;
}

bool CacheSlice::Alloc() {
    if (buf_ != nullptr) return true;
    buf_ = static_cast<uint8_t*>(common::AlignedAlloc(kAlign, capacity_ == 0 ? kAlign : capacity_));
    if (buf_ == nullptr) return false;
    ++client_->seg_num;
    client_->seg_mem += capacity_;
    return true;
}

// --- Chunk

void Chunk::Run(uint64_t /*timer_id*/) {
    timer_id_ = 0;
    if (is_appending_ != 0) {
        // The append's replies must still find the chunk; wait another round.
        timer_id_ = common::LocalTimer::GetInstance()->StartTimer(pool_->ChunkIdleTimeoutMs(), this);
        TEVO_LOG(chunkclient_logger, info, " chunk=" << chunk_id_ << " idle timer fired while appending, re-armed");
        return;
    }
    TEVO_LOG(chunkclient_logger, info, " chunk=" << chunk_id_ << " not append for 24 hours, will recycle it");
    pool_->ClearChunk(chunk_id_);  // this object is gone now
}

int Chunk::CheckAppend(const AioAppendChunkContext* ctx) const {
    if (ctx->offset != 0xFFFFFFFFu && ctx->offset != writed_length_) {
        TEVO_LOG(chunkclient_logger, warning,
                 " chunk=" << chunk_id_ << " request offset mismatch, can not append" << " writed_length_="
                           << writed_length_ << " req offset=" << ctx->offset);
        return -error::kErrorWrongParameters;
    }
    const uint64_t n = ctx->data.size();
    if (writed_length_ > max_chunk_length_ || n > max_chunk_length_ - writed_length_) {
        TEVO_LOG(chunkclient_logger, warning,
                 " chunk=" << chunk_id_ << " excceed max chunk length, can not append" << " writed_length_="
                           << writed_length_ << " will_append_length=" << n
                           << " max_chunk_length=" << max_chunk_length_);
        return -error::kErrorExceedChunkLength;
    }
    if (is_appending_ != 0) {
        TEVO_LOG(chunkclient_logger, warning, " chunk=" << chunk_id_ << " is appending, can not append now");
        return -error::kErrorChunkIsAppending;
    }
    if (last_append_error_ != 0) {
        TEVO_LOG(chunkclient_logger, warning, " chunk=" << chunk_id_ << " last append error, can't append now");
        return -error::kErrorLastAppendChunkError;
    }
    return 0;
}

int Chunk::StartAppend(AioAppendChunkContext* ctx) {
    if (pool_->GetPGBackendOfChunk(ctx->chunk_id) == nullptr) return -error::kErrorWrongParameters;
    return pool_->NoChunkServerPath("AioAppendChunk", ctx->chunk_id);
}

void Chunk::HandleReplicaAppendReply(int r, ReplicaChunkIORequest* req) {
    // No append is sent yet, so no reply belongs to one.
    TEVO_LOG(chunkclient_logger, warning,
             " chunk=" << chunk_id_ << " replica append reply ret=" << r << " without an append, req=" << req);
}

void Chunk::HandleAppendChunkResponse(int r, SingleChunkIORequest* req, void* /*arg*/) {
    TEVO_LOG(chunkclient_logger, warning,
             " chunk=" << chunk_id_ << " shard append reply ret=" << r << " without an append, req=" << req);
}

// --- the two kinds

int RepChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
    if (const int r = CheckAppend(ctx); r != 0) return r;
    return StartAppend(ctx);
}

ECChunk::ECChunk(Pool* pool, uint64_t chunk_id, uint64_t max_chunk_length, uint64_t stripe_bytes)
    : Chunk(kECAlloc, pool, chunk_id, max_chunk_length),
      data_cache_(pool->client(), stripe_bytes),
      meta_cache_(pool->client(), stripe_bytes >> 6),
      writing_data_cache_(pool->client(), stripe_bytes),
      writing_meta_cache_(pool->client(), stripe_bytes >> 6) {}

bool ECChunk::AllocCache() {
    return data_cache_.Alloc() && meta_cache_.Alloc() && writing_data_cache_.Alloc() && writing_meta_cache_.Alloc();
}

int ECChunk::AioAppendChunk(AioAppendChunkContext* ctx) {
    if (!AllocCache()) {
        TEVO_LOG(chunkclient_logger, warning, " chunk=" << chunk_id_ << " cache buffers could not be made");
        return -error::kErrorNewObjectMemError;
    }
    if (const int r = CheckAppend(ctx); r != 0) return r;
    return StartAppend(ctx);
}

}  // namespace moruk::tevo::store::cc
