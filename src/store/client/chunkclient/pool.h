// The pool object the engine hands chunk operations to, and the chunk objects
// it caches: a minimal stand-in with the interface the engine uses, until the
// chunk I/O engine replaces it. What it does:
// - keeps the pool record the engine gives it and counts UpdatePGShards;
// - allocates chunk ids from the chunk master (both forms) and caches them;
// - refuses every chunk I/O and control operation at once with -12308 (it
//   has no road to the chunk servers), logged;
// - the synchronous operations start their asynchronous twin and drive the
//   engine's ProcessCompletion (budget 10) until the twin has completed.
// Every operation is virtual, so tests put recording pools in its place
// through the engine's pool factory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/client/chunkclient/chunk_client_records.h"

namespace store {
class ChunkAllocResponse;
class PoolInfo;
}  // namespace store

namespace moruk::tevo::store::cc {

class ChunkClientImpl;

// A cached chunk.
class Chunk {
public:
    explicit Chunk(uint64_t chunk_id) : chunk_id_(chunk_id) {}
    virtual ~Chunk() = default;
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // One replica's and one erasure-coded shard's append result.
    virtual void HandleReplicaAppendReply(int r, ReplicaChunkIORequest* req);
    virtual void HandleAppendChunkResponse(int r, SingleChunkIORequest* req, void* arg);

    uint64_t chunk_id() const { return chunk_id_; }
    // An append is in flight on the chunk.
    bool appending() const { return appending_; }
    void set_appending(bool on) { appending_ = on; }

private:
    uint64_t chunk_id_;
    bool appending_ = false;
};

class Pool {
public:
    // An empty pool: its own pool record, no chunk cached.
    Pool(uint64_t pool_id, ChunkClientImpl* engine);
    virtual ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Replaces the pool record with a copy; 0.
    virtual int SetPoolInfo(const ::store::PoolInfo& info);
    virtual void UpdatePGShards();
    // data shards × stripe unit of the group's current protection level, from the map.
    virtual uint32_t GetStripeWidth(uint32_t pg_id);

    virtual int AioAllocChunk(AioAllocChunkContext* ctx);
    virtual int AioDeleteChunk(AioDeleteChunkContext* ctx);
    virtual int AioSealChunk(AioSealChunkContext* ctx);
    virtual int AioQueryChunk(AioQueryChunkContext* ctx);
    virtual int AioReadChunk(AioReadChunkContext* ctx);
    virtual int AioAppendChunk(AioAppendChunkContext* ctx);
    virtual int AioSparseReadChunk(AioSparseReadChunkContext* ctx);
    // Accepts, does nothing and runs no callback; 0.
    virtual int AioSetChunkAttr(AioSetChunkAttrContext* ctx);

    // Asks the master for count ids, appends and caches them; the master's result.
    virtual int AllocChunk(uint32_t count, std::vector<uint64_t>* chunk_ids);
    virtual int DeleteChunk(uint64_t chunk_id);
    virtual int SealChunk(uint64_t chunk_id, uint32_t length);
    virtual int QueryChunk(uint64_t chunk_id, ChunkInfo* info);
    virtual int ReadChunk(uint64_t chunk_id, uint32_t offset, uint32_t length, bool flag,
                          common::IOSlice* data, common::IOSlice* meta);
    virtual int AppendChunk(uint64_t chunk_id, const common::IOSlice& data, const common::IOSlice& meta,
                            uint32_t* length);
    virtual int SetChunkAttr(uint64_t chunk_id, std::map<std::string, std::string> attrs);

    // Forgets a cached chunk (nothing for an uncached one).
    virtual void ClearChunk(uint64_t chunk_id);
    // -12307 while an append is in flight on the chunk, else ClearChunk and 0.
    virtual int ClearAllocatedChunk(uint64_t chunk_id);
    virtual Chunk* GetChunk(uint64_t chunk_id);

    // Takes the allocation answer (caches and hands out the ids, deletes the
    // response); the result to store in the context.
    virtual int HandleAllocChunkResponse(int r, ::store::ChunkAllocResponse* rsp, AioAllocChunkContext* ctx);
    virtual void HandleReadChunkResponse(int r, SingleChunkIORequest* req, void* arg);
    virtual void HandleSparseReadChunkResponse(int r, SparseChunkIORequest* req, void* arg);
    virtual void HandleQueryChunkResponse(int r, SingleChunkQueryRequest* req, void* arg);
    virtual void HandleDeleteChunkResponse(int r, SingleChunkDeleteRequest* req, void* arg);
    virtual void HandleSealChunkResponse(int r, SingleChunkSealRequest* req, void* arg);

    uint64_t pool_id() const { return pool_id_; }
    const ::store::PoolInfo& pool_info() const { return *info_; }
    uint32_t pg_shard_updates() const { return pg_shard_updates_; }
    size_t cached_chunks() const { return chunks_.size(); }

protected:
    // Caches a chunk object for the id (kept when already cached).
    Chunk* CacheChunk(uint64_t chunk_id);
    // The refusal of an operation the stand-in cannot carry out.
    int NoChunkServerPath(const char* op, uint64_t chunk_id);
    // Starts an asynchronous twin through start (its refusal returned at
    // once), then drives the engine until done is set; the context's result.
    template <typename Ctx, typename Start>
    int RunSync(Ctx* ctx, Start start);

    uint64_t pool_id_;
    ChunkClientImpl* engine_;
    std::unique_ptr<::store::PoolInfo> info_;
    std::unordered_map<uint64_t, std::unique_ptr<Chunk>> chunks_;
    uint32_t pg_shard_updates_ = 0;
};

}  // namespace moruk::tevo::store::cc
