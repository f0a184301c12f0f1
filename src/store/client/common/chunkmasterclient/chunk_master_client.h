// The chunk client's road to the chunk master: one RPC channel and stub per
// master address, the current master (an index into the address list), the
// leader search at start, the ask broadcast of the periodic refresh, and the
// five master requests (pools, capacities, allocation, distribution map,
// cluster information), each synchronous and asynchronous.
//
// One thread owns the client (the chunk client's): it calls Init, the asks,
// SetCMCurMaster and every request, one at a time, so the tables take no
// lock. Init and Shutdown serialise on the init lock. Completions run on RPC
// threads and touch only what their closure holds; the client counts them,
// and Shutdown waits for those in flight, so nothing the owner bound into a
// callback is reached after Shutdown has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/client/common/chunk_client_options.h"

namespace brpc {
class Channel;
class Controller;
struct ChannelOptions;
}  // namespace brpc

namespace google::protobuf {
class Closure;
class RpcController;
}  // namespace google::protobuf

namespace store {
class AskChunkMasterResponse;
class ChunkAllocResponse;
class ChunkDistributionMapResponse;
class ChunkMasterService_Stub;
class ClusterInfoResponse;
class PoolCapacityResponse;
class PoolListResponse;
}  // namespace store

namespace moruk::tevo::store::cc {

// Completion callbacks of the asynchronous requests: (result, the caller's
// response, the caller's pointer). Called exactly once for every request.
using ListPoolsInfoCallback = std::function<void(int, ::store::PoolListResponse*, void*)>;
using GetPoolsCapCallback = std::function<void(int, ::store::PoolCapacityResponse*, void*)>;
using AllocChunkCallback = std::function<void(int, ::store::ChunkAllocResponse*, void*)>;
using GetCDMAPCallback = std::function<void(int, ::store::ChunkDistributionMapResponse*, void*)>;
using GetClusterInfoCallback = std::function<void(int, ::store::ClusterInfoResponse*, void*)>;
// A successful ask answer (owned by the callback from then on) and the
// address of the master that gave it.
using AskChunkMasterCallback = std::function<void(::store::AskChunkMasterResponse*, std::string)>;

// The channel to one master address and the stub over it.
struct CMhannel {
    CMhannel();
    ~CMhannel();  // the stub first, then the channel it runs over
    CMhannel(const CMhannel&) = delete;
    CMhannel& operator=(const CMhannel&) = delete;

    std::unique_ptr<brpc::Channel> channel;
    std::unique_ptr<::store::ChunkMasterService_Stub> stub;
};

// Asynchronous calls not yet completed, shared with their closures so a
// completion that outlives the client still finds it.
class CallsInFlight;

class ChunkMasterClient {
public:
    ChunkMasterClient();
    virtual ~ChunkMasterClient();
    ChunkMasterClient(const ChunkMasterClient&) = delete;
    ChunkMasterClient& operator=(const ChunkMasterClient&) = delete;

    // One channel per configured master. 0 (also when already initialised);
    // -12305 for an empty address list; -12308 when an address is refused,
    // and then nothing of this call is kept.
    int Init(ChunkClientOptions* ccoptions);
    // Makes addr the current master, adding its channel when it is new; false
    // when a new address is refused (nothing changes then).
    bool SetCMCurMaster(const std::string& addr);
    // Asks the masters one by one in address order; the first to answer
    // success becomes current. Blocks the calling thread.
    void AskChunkMasterSync();
    // Asks every master at once; cb runs on an RPC thread for each successful
    // answer and owns it. cb must hold a callable target.
    void AskChunkMaster(AskChunkMasterCallback cb);
    // The channel list index serving address list index i (the same).
    int GetCMChannel_(int i);
    // Address list entry i ("" outside the list).
    const std::string& GetCMChannelFIP(int i);
    // Clears the initialised flag and waits (bounded by the channel time-out)
    // until the asynchronous calls in flight have completed. Channels and
    // requests keep working afterwards. Always 0.
    int Shutdown();

    // Requests to the current master. Synchronous forms: 0, -12308 when the
    // master is not reached, else the master's refusal code negated (a
    // negative one passed as it is). Asynchronous forms always return 0 and
    // call cb once with that result, the response and arg.
    int ListPoolsInfo(::store::PoolListResponse* rsp);
    int AioListPoolsInfo(::store::PoolListResponse* rsp, ListPoolsInfoCallback cb, void* arg);
    int GetCapicityInfo(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp);
    int AioGetPoolsCap(const std::vector<uint32_t>& pool_ids, ::store::PoolCapacityResponse* rsp,
                       GetPoolsCapCallback cb, void* arg);
    int AllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt,
                   ::store::ChunkAllocResponse* rsp);
    int AioAllocChunk(uint64_t cdmap_ver, uint32_t pool_id, uint32_t chunk_cnt,
                      ::store::ChunkAllocResponse* rsp, AllocChunkCallback cb, void* arg);
    // Sends the version it is given (0 asks for the whole map).
    int GetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp);
    // Always asks for the whole map (version 0), whatever cdmap_ver says.
    int AioGetCDMAP(uint64_t cdmap_ver, uint32_t pool_id, ::store::ChunkDistributionMapResponse* rsp,
                    GetCDMAPCallback cb, void* arg);
    int AioGetClusterInfo(::store::ClusterInfoResponse* rsp, GetClusterInfoCallback cb, void* arg);

    // What the client holds, for its owner and tests.
    bool inited() const { return inited_; }
    uint32_t cur_master() const { return cur_master_; }
    const std::vector<std::string>& cm_addr_list() const { return cm_addr_list_; }
    size_t channel_count() const { return cm_channels_.size(); }
    const CMhannel* ChannelAt(size_t i) const;
    const CMhannel* ChannelOf(const std::string& addr) const;
    // The channel map's addresses, in its (byte-wise) order.
    std::vector<std::string> ChannelMapAddresses() const;
    const brpc::ChannelOptions* channel_options() const { return channel_options_.get(); }
    int64_t rpc_timeout_ms() const { return rpc_timeout_ms_; }
    int64_t connect_timeout_ms() const { return connect_timeout_ms_; }
    int64_t max_retry() const { return max_retry_; }
    size_t calls_in_flight() const;

private:
    template <class Req, class Rsp>
    using Method = void (::store::ChunkMasterService_Stub::*)(google::protobuf::RpcController*,
                                                              const Req*, Rsp*,
                                                              google::protobuf::Closure*);
    template <class Rsp, class Cb>
    using Completion = void (*)(brpc::Controller*, Rsp*, Cb, void*);

    // A channel record for addr, null when the library refuses the text.
    static std::unique_ptr<CMhannel> NewChannel(const std::string& addr,
                                                const brpc::ChannelOptions* options);
    // The current master's channel, null when the index has none.
    CMhannel* CurrentChannel();
    // A done closure that counts itself in flight until it has run.
    google::protobuf::Closure* Tracked(google::protobuf::Closure* done);

    // Blocking call to the current master; false with the reason when it failed.
    template <class Req, class Rsp>
    bool CallSync(Method<Req, Rsp> method, const Req& req, Rsp* rsp, std::string* error);
    // Asynchronous call to the current master; without a channel the callback
    // runs here with -12308 and nothing is sent.
    template <class Req, class Rsp, class Cb>
    void CallAsync(const char* op, Method<Req, Rsp> method, const Req& req, Rsp* rsp,
                   Completion<Rsp, Cb> completion, Cb cb, void* arg);

    std::vector<std::unique_ptr<CMhannel>> cm_channels_;
    std::map<std::string, CMhannel*> cm_channel_map_;  // not owning
    std::unique_ptr<brpc::ChannelOptions> channel_options_;
    int64_t rpc_timeout_ms_ = 0;
    int64_t connect_timeout_ms_ = 0;
    int64_t max_retry_ = 0;
    std::vector<std::string> cm_addr_list_;
    uint32_t cur_master_ = 0;
    bool inited_ = false;
    std::mutex init_mutex_;
    std::shared_ptr<CallsInFlight> calls_;
};

}  // namespace moruk::tevo::store::cc
