// The core behind the chunk-server client: what it keeps between requests
// (data-path channels by data address, RPC channels by control address, the
// addresses of every vdisk it has heard of, the RPC channel options and the
// create-request latency windows), its life cycle, and how the distribution
// map's vdisk addresses become the addresses it uses.
//
// One thread owns the core (the chunk client's): it issues every request and
// runs NotifyCDMapChanged, so the tables and windows take no lock. Init and
// Shutdown serialise on init_mutex_; channel creation and the destructor hold
// cs_channels_mutex_. Every asynchronous RPC call is counted until its done
// closure has finished, and Shutdown waits for them (see there).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/common/calls_in_flight.h"
#include "store/client/common/chunk_client_options.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/latency_window.h"

namespace brpc {
class Channel;
class Controller;
struct ChannelOptions;
}  // namespace brpc

namespace google::protobuf {
class Closure;
}  // namespace google::protobuf

namespace store {
class ChunkDistributionMapResponse;
class ChunkIORequest;
class ChunkServerService_Stub;
}  // namespace store

namespace moruk::tevo::network {
class ProtocolClient;
}  // namespace moruk::tevo::network

namespace moruk::tevo::store::cc {

// The RPC channel of one chunk-server control address.
struct CSChannel {
    CSChannel();
    ~CSChannel();  // the stub first, then the channel it runs over
    CSChannel(const CSChannel&) = delete;
    CSChannel& operator=(const CSChannel&) = delete;

    std::unique_ptr<brpc::Channel> channel;
    std::unique_ptr<::store::ChunkServerService_Stub> stub;
};

// The data-path channel of one chunk-server data address.
struct RdmaChannel {
    RdmaChannel();
    ~RdmaChannel();
    RdmaChannel(const RdmaChannel&) = delete;
    RdmaChannel& operator=(const RdmaChannel&) = delete;

    std::unique_ptr<network::ProtocolClient> client;
};

// What the core knows of one vdisk.
struct DiskAddressInfo {
    std::string cntl_addr;  // "ip:port" of RPC
    std::string data_addr;  // "ip:port" of the data path, without the '@' suffix
    uint32_t sub_queue_id = 0;
    // Cached on first use; not owned (the tables own the channels).
    RdmaChannel* rdma_channel = nullptr;
    CSChannel* cs_channel = nullptr;
};

class ChunkServerClientImpl {
public:
    // The owning thread's data-path sub-queue: every protocol client made here is bound to it.
    explicit ChunkServerClientImpl(int32_t sub_queue_id);
    virtual ~ChunkServerClientImpl();
    ChunkServerClientImpl(const ChunkServerClientImpl&) = delete;
    ChunkServerClientImpl& operator=(const ChunkServerClientImpl&) = delete;

    // Creates the RPC channel options once (later calls only log); always 0.
    int32_t Init(const ChunkClientOptions* options);
    // Clears inited_, then waits for the done closures of the asynchronous
    // RPC calls still in flight: they run the owner's callbacks and write the
    // owner's records, so none may run once the owner is gone. The wait is
    // bounded by twice the call time-out (20 s without one); a closure that
    // comes later finds the core given up and only frees its controller and
    // response (no record touched, no callback). Channels and tables stay
    // until destruction. Always 0. The destructor waits the same way.
    int32_t Shutdown();
    // Calls whose done closures have not finished yet.
    size_t calls_in_flight() const;
    // The done closure of an asynchronous call, counted until it has run.
    // Given up by Shutdown it deletes `done` unrun with the controller, the
    // response and `owned` (a record the completion would have freed).
    google::protobuf::Closure* Tracked(google::protobuf::Closure* done, brpc::Controller* cntl,
                                       ::store::ChunkIOResponse* response,
                                       SingleChunkEventRequest* owned = nullptr);

    // The data (or control) address of a shard of the distribution map.
    void GetDataLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* addr) const {
        FillDataLocalDiskAddr(shard.vdisk_id, shard.shard_idx, IoAddressOf(shard), addr);
    }
    void GetControlLocalDiskAddr(const ShardInfoS& shard, LocalDiskAddress* addr) const {
        FillControlLocalDiskAddr(shard.vdisk_id, shard.shard_idx, IoAddressOf(shard), addr);
    }
    // disk_id, shard_idx and the data address; sub_queue_id only when the text
    // names one; shard_ver untouched.
    void FillDataLocalDiskAddr(uint32_t vdisk_id, uint8_t shard_idx, std::string_view io_address,
                               LocalDiskAddress* addr) const;
    // disk_id, shard_idx, the control address and sub_queue_id 0; shard_ver untouched.
    void FillControlLocalDiskAddr(uint32_t vdisk_id, uint8_t shard_idx, std::string_view io_address,
                                  LocalDiskAddress* addr) const;

    // Adds or refreshes the address of every vdisk of the response's map. A
    // changed address drops only its cached channel; nothing is removed.
    void NotifyCDMapChanged(const ::store::ChunkDistributionMapResponse* response);

    // Adds one sample (ns) of the current second to a pair of windows.
    static void RecordLatencySample(LatencyWindow& sum, LatencyWindow& count, uint64_t value_ns);
    void RecordAppendReqLatency(uint64_t ns) {
        RecordLatencySample(append_req_lat_sum_, append_req_lat_cnt_, ns);
    }
    void RecordReadReqLatency(uint64_t ns) {
        RecordLatencySample(read_req_lat_sum_, read_req_lat_cnt_, ns);
    }
    // Means of the last 15 seconds (0 without samples).
    uint64_t AppendReqLatencyMean() {
        return LatencyMean(append_req_lat_sum_, append_req_lat_cnt_);
    }
    uint64_t ReadReqLatencyMean() { return LatencyMean(read_req_lat_sum_, read_req_lat_cnt_); }

    // The address record of a vdisk, null when the core has not heard of it.
    DiskAddressInfo* FindDiskAddress(uint32_t vdisk_id);

    // --- data-path channels (one protocol client per data address, opened on
    // the owning thread with the options' connection type, network type and
    // RDMA mode; kept for the core's life, nothing kept when the open fails)
    // 0 with the channel through `out`, or -12308 with `out` untouched.
    int GetOrCreateRdmaChannel(const std::string& address, RdmaChannel** out);
    // The vdisk's channel (cached in its address record) and its peer
    // sub-queue; null, with `peer_sub_queue` untouched, for an unknown vdisk
    // or an address that does not open.
    RdmaChannel* GetOrCreateRdmaChannel(uint32_t vdisk_id, uint32_t* peer_sub_queue);
    size_t rdma_channel_count() const;

    // --- reads and appends over the data path. 0: exactly one reply, real or
    // made up by the chunk client's dispatcher, reaches that dispatcher on
    // this thread's poll with the context; -12308: nothing was sent and no
    // context remains (the caller completes the request). The read's callback
    // is kept in the context but never called.
    int AioReadChunkWithRDMA(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* arg);
    // One call per replica shard with the same record and slices; the payload
    // shares them (no byte copied).
    int SendReplicaAppendChunkRequest(ReplicaChunkIORequest* replica_req, const common::IOSlice& data,
                                      const common::IOSlice& meta, const LocalDiskAddress& address);
    int SendECAppendChunkRequest(SingleChunkIORequest* ec_req, void* arg);

    // --- RPC channels (one per control address, never removed while the core lives)
    // Finds or creates the channel of `address` (stored through `out` when
    // given): 0, or -12308 when the RPC library refuses the address (nothing
    // is kept, so the next call tries again).
    int CreateChannel(const std::string& address, CSChannel** out);
    // The channel of a vdisk, cached in its address record; null when the
    // vdisk is unknown or its channel cannot be made (the callers fail with -12308).
    CSChannel* GetOrCreateCSChannel(uint32_t vdisk_id);
    size_t cs_channel_count();

    // --- request builders: they only set fields of a fresh message; always 0
    int CreateIORequest(::store::ChunkIORequest* request, SingleChunkIORequest* iorequest);
    int CreateOPRequest(::store::ChunkIORequest* request, SingleChunkEventRequest* iorequest);
    int CreateSparseIORequest(::store::ChunkIORequest* request, SparseChunkIORequest* iorequest);

    // --- reads and appends over RPC. 0: the callback runs exactly once,
    // later, on an RPC-library thread; -12308: nothing was sent or allocated
    // and the callback never runs.
    // By the chunk client's use_brpc.
    int AioReadChunk(SingleChunkIORequest* iorequest, ReadChunkCallback callback, void* arg);
    int AioReadChunkWithBrpc(SingleChunkIORequest* iorequest, ReadChunkCallback callback,
                             void* arg);
    int AioSparseReadChunkWithBrpc(SparseChunkIORequest* iorequest,
                                   SparseReadChunkCallback callback, void* arg);
    // One call per replica shard with the same record and slices; the
    // message's lengths are the slices'.
    int SendReplicaAppendChunkRequestWithBrpc(ReplicaChunkIORequest* replica_req,
                                              const common::IOSlice& data,
                                              const common::IOSlice& meta,
                                              const LocalDiskAddress& address,
                                              AppendChunkCallback callback);
    int SendECAppendChunkRequestWithBrpc(SingleChunkIORequest* ec_req,
                                         AppendECChunkCallback callback, void* arg);

    // --- shard control over RPC, whatever carries data. The shard request
    // record `chunkrequest` describes the call; the synchronous forms block
    // until the answer or the failure and write its cdmap_ver_ unless the call
    // failed. Results: 0, -12308 (no channel, or the call failed), else the
    // server's r (a positive one negated). The asynchronous forms write the
    // result record and run the callback once on an RPC-library thread, or
    // return -12308 with nothing sent and no callback.
    int DeleteChunk(SingleChunkEventRequest* chunkrequest);
    int AioDeleteChunk(SingleChunkDeleteRequest* request, SingleChunkEventRequest* chunkrequest,
                       DeleteChunkCallback callback, void* arg);
    // Seals at the record's data_length_; the sealed length is not reported.
    int SealChunk(SingleChunkEventRequest* chunkrequest);
    int AioSealChunkWithBrpc(SingleChunkSealRequest* request, SingleChunkEventRequest* chunkrequest,
                             SealChunkCallback callback, void* arg);
    int AioSealChunk(SingleChunkSealRequest* request, SingleChunkEventRequest* chunkrequest,
                     SealChunkCallback callback, void* arg);
    int QueryChunk(SingleChunkEventRequest* chunkrequest, ChunkInfo* info);
    int AioQueryChunkWithBrpc(SingleChunkQueryRequest* request, SingleChunkEventRequest* chunkrequest,
                              QueryChunkCallback callback, void* arg);
    int AioQueryChunk(SingleChunkQueryRequest* request, SingleChunkEventRequest* chunkrequest,
                      QueryChunkCallback callback, void* arg);
    // The attributes are not transmitted (the request has no field for them):
    // a bare ATTR request goes to the chunk server at address_.addr.
    int SetChunkAttr(SingleChunkEventRequest* chunkrequest,
                     const std::map<std::string, std::string>& attrs);
    // Takes the heap record `chunkrequest` over and releases it on every path.
    int AioSetChunkAttr(SingleChunkEventRequest* chunkrequest,
                        const std::map<std::string, std::string>& attrs,
                        SetChunkAttrCallback callback, void* arg);

    bool inited() const { return inited_; }
    int32_t sub_queue_id() const { return sub_queue_id_; }
    const brpc::ChannelOptions* channel_options() const { return channel_options_.get(); }
    int64_t rpc_timeout_ms() const { return rpc_timeout_ms_; }
    int64_t connect_timeout_ms() const { return connect_timeout_ms_; }
    int64_t max_retry() const { return max_retry_; }
    // The store.ChunkIORequestType of a read, an append and a sparse read.
    const std::array<int32_t, 3>& io_req_types() const { return io_req_types_; }

private:
    // A blocking control call to the vdisk's chunk server; the answer in `response`.
    int SyncControl(SingleChunkEventRequest* chunkrequest, const char* fail_text,
                    const char* error_text, ::store::ChunkIOResponse* response);

    static std::string_view IoAddressOf(const ShardInfoS& shard) {
        return shard.io_address == nullptr ? std::string_view()
                                           : std::string_view(*shard.io_address);
    }

    std::unordered_map<std::string, std::unique_ptr<CSChannel>> cs_channels_;
    std::unordered_map<std::string, std::unique_ptr<RdmaChannel>> rdma_channels_;
    std::unordered_map<uint32_t, DiskAddressInfo> disks_;
    std::unique_ptr<brpc::ChannelOptions> channel_options_;
    int64_t rpc_timeout_ms_ = 0;
    int64_t connect_timeout_ms_ = 0;
    int64_t max_retry_ = 0;
    bool inited_ = false;
    int32_t sub_queue_id_;
    std::mutex init_mutex_;
    std::mutex cs_channels_mutex_;
    std::shared_ptr<CallsInFlight> calls_;
    std::array<int32_t, 3> io_req_types_;
    LatencyWindow append_req_lat_sum_;
    LatencyWindow append_req_lat_cnt_;
    LatencyWindow read_req_lat_sum_;
    LatencyWindow read_req_lat_cnt_;
};

// The log id of the next RPC chunk call of this thread (0, 1, 2, ...).
uint64_t NextRpcLogId();
// A controller for an RPC chunk call on the heap: default settings and the next log id.
brpc::Controller* NewRpcController();

// Completions of the RPC reads and appends, run by the calls' done closures
// on RPC-library threads. Result: 0, -12308 for a failed call, else the
// server's r (a positive one negated). Reads free controller and response
// after the callback; appends hand both to the callback, whose owner frees them.
void HandleAioAppend(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     AppendChunkCallback callback, ReplicaChunkIORequest* iorequest);
void HandleAioAppend(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     AppendECChunkCallback callback, SingleChunkIORequest* iorequest, void* arg);
void HandleAioRead(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   ReadChunkCallback callback, SingleChunkIORequest* iorequest, void* arg);
void HandleAioSparseRead(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                         SparseReadChunkCallback callback, SparseChunkIORequest* iorequest,
                         void* arg);

// Completions of the asynchronous control calls: the record written, then
// the callback, then controller and response freed (and, for an attribute
// set, the shard request record).
void HandleAioDelete(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                     DeleteChunkCallback callback, SingleChunkDeleteRequest* chunkrequest, void* arg);
void HandleAioSeal(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   SealChunkCallback callback, SingleChunkSealRequest* chunkrequest, void* arg);
void HandleAioQuery(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                    QueryChunkCallback callback, SingleChunkQueryRequest* chunkrequest, void* arg);
void HandleAioAttr(brpc::Controller* cntl, ::store::ChunkIOResponse* response,
                   SetChunkAttrCallback callback, SingleChunkEventRequest* chunkrequest, void* arg);

// A chunk server's r as a result: 0, a negative code as it is, a positive one negated.
inline int32_t ChunkServerResult(int32_t r) { return r > 0 ? -r : r; }

}  // namespace moruk::tevo::store::cc
