// The records of the chunk-server client: every request it carries concerns
// one shard of one chunk on one vdisk. The chunk I/O engine and the
// placement-group backends make them, the chunk-server client sends them and
// writes the replies into them, and the chunk client completes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"

namespace brpc {
class Controller;
}  // namespace brpc

namespace store {
class ChunkDistributionMapResponse;
class ChunkIOResponse;
}  // namespace store

namespace moruk::tevo::store {
struct ShardInfoS;
}  // namespace moruk::tevo::store

namespace moruk::tevo::store::cc {

struct ChunkClientOptions;
class ChunkServerClientImpl;

// Owned elsewhere; the records only point at them.
class ChunkGroupIORequest;
class ChunkGroupSparseIORequest;
class ChunkGroupDeleteRequest;
class ChunkGroupSealRequest;
class ChunkGroupQueryRequest;
class ChunkMasterClient;
class AioAppendChunkContext;

// The logical shard index of a replicated chunk (replicas have none).
inline constexpr uint32_t kReplicaShardIdx = 0xFFFFFFFFu;

// The operation of a shard request (op_).
enum ChunkOp : uint32_t {
    OP_READ = 0,
    OP_APPEND = 1,
    Chunk_Delete = 10,
    Chunk_Seal = 11,
    Chunk_Query = 12,
    Chunk_Attr = 13,
};

// Where one shard lives.
struct LocalDiskAddress {
    uint64_t disk_id = 0;       // the 32-bit vdisk id
    uint32_t shard_idx = 0;     // position in the placement group
    uint32_t sub_queue_id = 0;  // the chunk server's data-path sub-queue; 0 in a control address
    uint64_t shard_ver = 0;     // the shard's generation in the distribution map
    // "ip:port" of the chunk server; empty lets the transports find it by disk_id.
    std::string addr;
};

// A shard query's result.
struct ChunkInfo {
    uint64_t chunk_id = 0;
    uint32_t length = 0;
    bool sealed = false;
};

// One shard request: read or append of one shard (kind 1, a replicated
// placement group), and the temporary record of a control operation.
class SingleChunkIORequest {
public:
    SingleChunkIORequest() = default;
    SingleChunkIORequest(const SingleChunkIORequest&) = delete;
    SingleChunkIORequest& operator=(const SingleChunkIORequest&) = delete;
    virtual ~SingleChunkIORequest() { group_ = nullptr; }

    virtual uint32_t GetExtentChunkOffset() const { return 0; }
    virtual uint32_t GetExtentLength() const { return 0; }
    // 1 replicated, 2 erasure coded, 3 erasure coded with a temporary extent.
    virtual uint8_t GetReqType() const { return 1; }
    virtual void SetExtentLength(uint32_t /*len*/) {}
    virtual bool IsDecodeInEC() const { return decode_in_ec_; }

    ChunkOp GetOp() const { return op_; }
    common::IOSlice* GetWritebuff() { return &data_; }
    common::IOSlice* GetReadbuff() { return &data_; }
    common::IOSlice* GetWritemeta() { return &meta_; }
    common::IOSlice* GetReadmeta() { return &meta_; }
    uint32_t GetDataLength() const { return data_length_; }
    uint32_t GetMetaLength() const { return meta_length_; }

    ChunkOp op_ = OP_READ;
    uint64_t chunk_id_ = 0;  // top 8 bits the pool id
    LocalDiskAddress address_;
    ChunkGroupIORequest* group_ = nullptr;  // set when added to its group; not owned
    uint32_t offset_ = 0;
    // Data bytes asked or carried (for a seal, the length to seal at); an
    // erasure-coded data-path read takes the reply's value.
    uint32_t data_length_ = 0;
    uint32_t meta_length_ = 0;
    common::IOSlice data_;
    common::IOSlice meta_;
    uint32_t chunk_size_ = 0;  // logical chunk size
    uint32_t shard_idx_ = 0;   // logical shard index; kReplicaShardIdx when replicated
    uint64_t cdmap_ver_ = 0;   // the chunk server's map version from its reply
    uint32_t index_ = 0;       // position in the group
    // Send to reply in nanoseconds, on either transport.
    uint64_t latency_ = 0;
    int32_t ret_ = 0;  // 0 or a negative code
    bool responded_ = false;
    bool decode_in_ec_ = false;
    // Passed through; bit 0x2 keeps the reply's data out of data_, 0x10 marks background I/O.
    uint64_t io_flag_ = 0;
    uint32_t priority_ = 0;
    uint64_t send_time_ = 0;  // PerfClock ns when handed to a transport
};

// The control operations name the same record so.
using SingleChunkEventRequest = SingleChunkIORequest;

// One shard of an erasure-coded chunk (kinds 2 and 3).
class ECSingleChunkIORequest : public SingleChunkIORequest {
public:
    uint32_t GetExtentChunkOffset() const override { return extent_chunk_offset_; }
    uint32_t GetExtentLength() const override { return extent_length_; }
    uint8_t GetReqType() const override { return req_type_; }
    void SetExtentLength(uint32_t len) override { extent_length_ = len; }

    uint32_t extent_chunk_offset_ = 0;
    uint32_t extent_length_ = 0;
    // 2 a plain erasure-coded shard request, 3 one that carries a temporary extent.
    uint8_t req_type_ = 2;
};

// One replica append, shared by every replica shard of the chunk.
struct ReplicaChunkIORequest {
    ReplicaChunkIORequest() = default;
    ReplicaChunkIORequest(const ReplicaChunkIORequest&) = delete;
    ReplicaChunkIORequest& operator=(const ReplicaChunkIORequest&) = delete;

    ChunkOp op_ = OP_APPEND;
    uint64_t chunk_id_ = 0;
    uint32_t offset_ = 0;  // the chunk's length before this append
    uint32_t data_length_ = 0;
    uint32_t meta_length_ = 0;
    uint32_t chunk_size_ = 0;  // the chunk's length after this append
    int32_t shard_idx_ = -1;
    // The replicas' completions write these two from several threads at once
    // (relaxed: each is a value of its own, ordering nothing else).
    std::atomic<uint64_t> cdmap_ver_{0};
    uint64_t pool_ver_ = 0;  // not sent
    uint64_t io_flag_ = 0;
    std::atomic<uint64_t> latency_{0};
    uint64_t send_time_ = 0;
    uint32_t priority_ = 0;
    uint32_t shard_count_ = 0;
    // The chunk I/O engine's reply accounting.
    uint32_t fail_count_ = 0;
    uint32_t success_count_ = 0;
    int32_t last_error_ = 0;
    bool user_done_ = false;
    AioAppendChunkContext* user_ctx_ = nullptr;  // not owned
};

// One range of a sparse read.
struct ReadSegment {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// One shard sparse read.
struct SparseChunkIORequest {
    uint64_t chunk_id_ = 0;
    LocalDiskAddress address_;
    ChunkGroupSparseIORequest* group_ = nullptr;  // not owned
    std::vector<ReadSegment> segments_;
    common::IOSlice data_;
    common::IOSlice meta_;
    uint32_t shard_idx_ = kReplicaShardIdx;
    uint32_t ex_length_ = 0;
    uint64_t latency_ = 0;  // nanoseconds
    int32_t ret_ = 0;
    bool responded_ = false;
    // Set only by the erasure-coding backend; routes the reply to its handler.
    bool is_ec_ = false;
    bool decode_in_ec_ = false;
    uint64_t io_flag_ = 0;
};

// The control records, one per shard; the pool version is the pool's at
// creation and is never sent.
struct SingleChunkDeleteRequest {
    uint64_t chunk_id_ = 0;
    LocalDiskAddress address_;  // a control address
    uint64_t cdmap_ver_ = 0;
    uint64_t pool_ver_ = 0;
    ChunkMasterClient* master_client_ = nullptr;
    ChunkGroupDeleteRequest* group_ = nullptr;
    uint32_t retry_budget_ = 5;
    uint32_t index_ = 0;
};

struct SingleChunkSealRequest {
    uint64_t chunk_id_ = 0;
    // In: the length to seal at (low 32 bits are sent); out: the sealed length.
    uint64_t seal_length_ = 0;
    LocalDiskAddress address_;
    uint64_t cdmap_ver_ = 0;
    uint64_t pool_ver_ = 0;
    ChunkMasterClient* master_client_ = nullptr;
    ChunkGroupSealRequest* group_ = nullptr;
    uint32_t retry_budget_ = 5;
    uint32_t shard_idx_ = kReplicaShardIdx;  // the shard index of an erasure-coded chunk
    uint32_t index_ = 0;
};

struct SingleChunkQueryRequest {
    uint64_t chunk_id_ = 0;
    ChunkInfo info_;
    LocalDiskAddress address_;
    uint32_t index_ = 0;
    uint64_t cdmap_ver_ = 0;
    uint64_t pool_ver_ = 0;
    ChunkMasterClient* master_client_ = nullptr;
    ChunkGroupQueryRequest* group_ = nullptr;
};

// Completions: the first argument is 0 or a negative code. The RPC
// completions call them on the RPC library's threads.
using ReadChunkCallback = std::function<void(int, SingleChunkIORequest*, void*)>;
using SparseReadChunkCallback = std::function<void(int, SparseChunkIORequest*, void*)>;
using AppendChunkCallback =
    std::function<void(int, ReplicaChunkIORequest*, brpc::Controller*, ::store::ChunkIOResponse*)>;
using AppendECChunkCallback = std::function<void(int, brpc::Controller*, SingleChunkIORequest*,
                                                 ::store::ChunkIOResponse*, void*)>;
using DeleteChunkCallback = std::function<void(int, SingleChunkDeleteRequest*, void*)>;
using SealChunkCallback = std::function<void(int, SingleChunkSealRequest*, void*)>;
using QueryChunkCallback = std::function<void(int, SingleChunkQueryRequest*, void*)>;
using SetChunkAttrCallback = std::function<void(int, uint64_t, void*)>;

// The one object through which the chunk client and the chunk I/O engine
// reach single shards: a thin owner of the core, to which every operation is
// forwarded. Used by the thread that owns the chunk client.
class ChunkServerClient {
public:
    explicit ChunkServerClient(int32_t sub_queue_id);
    // The owner calls Shutdown first; a core still held is released here.
    virtual ~ChunkServerClient();
    ChunkServerClient(const ChunkServerClient&) = delete;
    ChunkServerClient& operator=(const ChunkServerClient&) = delete;

    // Creates and starts the core; -12308 when it cannot start. A second call
    // keeps the first core and returns 0.
    int32_t Init(const ChunkClientOptions* options);
    // Stops and releases the core; 0, also when there is none.
    int32_t Shutdown();

    // Every operation below returns -12308 and calls nothing back while there
    // is no core (before Init, after Shutdown).
    int32_t GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* addr) const;
    int32_t GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* addr) const;
    int32_t NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response);

    // Reads and appends over RPC (AioReadChunk chooses by the chunk client's
    // use_brpc: RPC, or the data path as AioReadChunkWithRDMA):
    // 0 when handed on, the callback then runs once on an RPC-library thread;
    // -12308 when nothing was sent and no callback will run.
    int32_t AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* arg);
    int32_t AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                 void* arg);
    int32_t AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                       SparseReadChunkCallback callback, void* arg);
    int32_t SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req,
                                                  const common::IOSlice& data,
                                                  const common::IOSlice& meta,
                                                  const LocalDiskAddress& address,
                                                  AppendChunkCallback callback);
    int32_t SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                             AppendECChunkCallback callback, void* arg);

    // Reads and appends over the data path: 0 when sent (the chunk client's
    // reply dispatch completes the request; the read's callback is not
    // called), -12308 when nothing was sent.
    int32_t AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                                 void* arg);
    int32_t SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req,
                                          const common::IOSlice& data, const common::IOSlice& meta,
                                          const LocalDiskAddress& address);
    int32_t SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg);
    // Shard control, always over RPC, to a control address (GetControlLocalDiskAddr).
    // The asynchronous forms complete the record through the callback, once,
    // on an RPC-library thread (or return -12308 with no callback).
    int32_t AioDeleteChunk(SingleChunkDeleteRequest* request, DeleteChunkCallback callback,
                           void* arg);
    // Seals at the low 32 bits of seal_length_, with the record's shard index.
    int32_t AioSealChunk(SingleChunkSealRequest* request, SealChunkCallback callback, void* arg);
    int32_t AioQueryChunk(SingleChunkQueryRequest* request, QueryChunkCallback callback, void* arg);
    // The attributes are kept but not transmitted: the request has no field for them.
    int32_t AioSetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs,
                            const LocalDiskAddress& address, SetChunkAttrCallback callback,
                            void* arg);
    // Blocking forms: the chunk server's map version goes to *cdmap_ver
    // unless the result is -12308.
    int32_t DeleteChunk(uint64_t chunk_id, const LocalDiskAddress& address, uint64_t* cdmap_ver);
    int32_t SealChunk(uint64_t chunk_id, uint64_t length, const LocalDiskAddress& address,
                      uint64_t* cdmap_ver);
    int32_t QueryChunk(uint64_t chunk_id, const LocalDiskAddress& address, uint64_t* cdmap_ver,
                       ChunkInfo* info);
    int32_t SetChunkAttr(uint64_t chunk_id, const std::map<std::string, std::string>& attrs,
                         const LocalDiskAddress& address, uint64_t* cdmap_ver);

    // Means (ns) of the last 15 seconds' create-request samples; 0 without samples or core.
    uint64_t CreateAppendReqLatency();
    uint64_t CreateReadReqLatency();
    void SetCreateReadIOReqLatency(uint64_t ns);

    // The core, null before Init and after Shutdown.
    ChunkServerClientImpl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<ChunkServerClientImpl> impl_;
    int32_t sub_queue_id_;
};

}  // namespace moruk::tevo::store::cc
