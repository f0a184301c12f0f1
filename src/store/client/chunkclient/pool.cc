#include "store/client/chunkclient/pool.h"

#include "common/error/error_code.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/common/chunkmasterclient/chunk_master_client.h"
#include "store/store_proto.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {

void Chunk::HandleReplicaAppendReply(int /*r*/, ReplicaChunkIORequest* /*req*/) {}
void Chunk::HandleAppendChunkResponse(int /*r*/, SingleChunkIORequest* /*req*/, void* /*arg*/) {}

Pool::Pool(uint64_t pool_id, ChunkClientImpl* engine)
    : pool_id_(pool_id), engine_(engine), info_(std::make_unique<::store::PoolInfo>()) {}

Pool::~Pool() = default;

int Pool::SetPoolInfo(const ::store::PoolInfo& info) {
    info_->Clear();
    info_->MergeFrom(info);
    return 0;
}

void Pool::UpdatePGShards() { ++pg_shard_updates_; }

uint32_t Pool::GetStripeWidth(uint32_t pg_id) {
    const ProtectList* levels = nullptr;
    if (engine_->cdmap()->GetProtectInfoByPGId(pg_id, levels) == 0 || levels == nullptr || levels->empty()) {
        return 0;
    }
    const ProtectLevel& l = levels->front();
    return uint32_t{l.data_shard_cnt} * l.stripe_unit_size;
}

int Pool::NoChunkServerPath(const char* op, uint64_t chunk_id) {
    TEVO_LOG(chunkclient_logger, warning,
             " " << op << " chunk_id=" << chunk_id << " pool_id=" << pool_id_ << " has no road to the chunk servers");
    return -error::kErrorConnectFail;
}

int Pool::AioAllocChunk(AioAllocChunkContext* ctx) {
    auto* rsp = new ::store::ChunkAllocResponse();
    ChunkClientImpl* engine = engine_;
    const int r = engine_->cm_client()->AioAllocChunk(
        engine_->cdmap()->GetCDMapVer(static_cast<uint8_t>(ctx->pool_id)), static_cast<uint32_t>(ctx->pool_id),
        ctx->count, rsp,
        [engine](int res, ::store::ChunkAllocResponse* response, void* arg) {
            engine->ReceiveAllocChunkResponse(res, response, arg);
        },
        ctx);
    return r;
}

int Pool::AioDeleteChunk(AioDeleteChunkContext* ctx) { return NoChunkServerPath("AioDeleteChunk", ctx->chunk_id); }
int Pool::AioSealChunk(AioSealChunkContext* ctx) { return NoChunkServerPath("AioSealChunk", ctx->chunk_id); }
int Pool::AioQueryChunk(AioQueryChunkContext* ctx) { return NoChunkServerPath("AioQueryChunk", ctx->chunk_id); }
int Pool::AioReadChunk(AioReadChunkContext* ctx) { return NoChunkServerPath("AioReadChunk", ctx->chunk_id); }
int Pool::AioAppendChunk(AioAppendChunkContext* ctx) { return NoChunkServerPath("AioAppendChunk", ctx->chunk_id); }
int Pool::AioSparseReadChunk(AioSparseReadChunkContext* ctx) {
    return NoChunkServerPath("AioSparseReadChunk", ctx->chunk_id);
}
int Pool::AioSetChunkAttr(AioSetChunkAttrContext* /*ctx*/) { return 0; }

int Pool::AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids) {
    ::store::ChunkAllocResponse rsp;
    const int r = engine_->cm_client()->AllocChunk(engine_->cdmap()->GetCDMapVer(static_cast<uint8_t>(pool_id_)),
                                                   static_cast<uint32_t>(pool_id_), count, &rsp);
    if (r == 0) {
        for (const uint64_t id : rsp.chunk_id()) {
            chunk_ids->push_back(id);
            CacheChunk(id);
        }
    }
    return r;
}

template <typename Ctx, typename Start>
int Pool::RunSync(Ctx* ctx, Start start) {
    bool done = false;
    ctx->arg = &done;
    ctx->callback = [](Ctx* c) { *static_cast<bool*>(c->arg) = true; };
    if (const int r = start(ctx); r != 0) return r;
    while (!done) engine_->ProcessCompletion(10);
    return ctx->ret;
}

int Pool::DeleteChunk(uint64_t chunk_id) {
    AioDeleteChunkContext ctx;
    ctx.chunk_id = chunk_id;
    return RunSync(&ctx, [this](AioDeleteChunkContext* c) { return AioDeleteChunk(c); });
}

int Pool::SealChunk(uint64_t chunk_id, uint32_t length) {
    AioSealChunkContext ctx;
    ctx.chunk_id = chunk_id;
    ctx.length = length;
    return RunSync(&ctx, [this](AioSealChunkContext* c) { return AioSealChunk(c); });
}

int Pool::QueryChunk(uint64_t chunk_id, ChunkInfo* info) {
    AioQueryChunkContext ctx;
    ctx.chunk_id = chunk_id;
    const int r = RunSync(&ctx, [this](AioQueryChunkContext* c) { return AioQueryChunk(c); });
    if (r == 0 && info != nullptr) *info = ctx.info;
    return r;
}

int Pool::ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag, common::IOSlice* data,
                    common::IOSlice* meta) {
    AioReadChunkContext ctx;
    ctx.chunk_id = chunk_id;
    ctx.offset = offset;
    ctx.length = length;
    if (flag) ctx.io_flag |= 0x2;
    const int r = RunSync(&ctx, [this](AioReadChunkContext* c) { return AioReadChunk(c); });
    if (r == 0) {
        if (data != nullptr) *data = std::move(ctx.data);
        if (meta != nullptr) *meta = std::move(ctx.meta);
    }
    return r;
}

int Pool::AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                      uint32_t* length) {
    AioAppendChunkContext ctx;
    ctx.chunk_id = chunk_id;
    ctx.data = data;
    ctx.meta = meta;
    ctx.offset = 0xFFFFFFFFu;
    const int r = RunSync(&ctx, [this](AioAppendChunkContext* c) { return AioAppendChunk(c); });
    if (r == 0 && length != nullptr) *length = ctx.length;
    return r;
}

int Pool::SetChunkAttr(uint64_t /*chunk_id*/, std::map<std::string, std::string> /*attrs*/) { return 0; }

Chunk* Pool::CacheChunk(uint64_t chunk_id) {
    auto& slot = chunks_[chunk_id];
    if (!slot) slot = std::make_unique<Chunk>(chunk_id);
    return slot.get();
}

void Pool::ClearChunk(uint64_t chunk_id) {
    auto it = chunks_.find(chunk_id);
    if (it == chunks_.end()) return;
    TEVO_LOG(chunkclient_logger, debug, " clear chunk=" << chunk_id);
    chunks_.erase(it);
}

int Pool::ClearAllocatedChunk(uint64_t chunk_id) {
    Chunk* c = GetChunk(chunk_id);
    if (c != nullptr && c->appending()) {
        TEVO_LOG(chunkclient_logger, warning, "chunk is appending, chunk id =" << chunk_id);
        return -error::kErrorChunkHaveInflightingIo;
    }
    ClearChunk(chunk_id);
    return 0;
}

Chunk* Pool::GetChunk(uint64_t chunk_id) {
    auto it = chunks_.find(chunk_id);
    return it == chunks_.end() ? nullptr : it->second.get();
}

int Pool::HandleAllocChunkResponse(int r, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx) {
    if (r == 0 && rsp != nullptr) {
        for (const uint64_t id : rsp->chunk_id()) {
            ctx->chunk_ids.push_back(id);
            CacheChunk(id);
        }
    }
    delete rsp;
    return r;
}

void Pool::HandleReadChunkResponse(int /*r*/, SingleChunkIORequest* /*req*/, void* /*arg*/) {}
void Pool::HandleSparseReadChunkResponse(int /*r*/, SparseChunkIORequest* /*req*/, void* /*arg*/) {}
void Pool::HandleQueryChunkResponse(int /*r*/, SingleChunkQueryRequest* /*req*/, void* /*arg*/) {}
void Pool::HandleDeleteChunkResponse(int /*r*/, SingleChunkDeleteRequest* /*req*/, void* /*arg*/) {}
void Pool::HandleSealChunkResponse(int /*r*/, SingleChunkSealRequest* /*req*/, void* /*arg*/) {}

}  // namespace moruk::tevo::store::cc
