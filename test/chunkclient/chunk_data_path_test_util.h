// Shared by the data-path test and benchmark: the process's data path set up
// as GlobalInit sets it up (kernel TCP, or an RDMA kind, on the launcher's
// 10.9.0.1, 64 MiB of registered memory, the reply dispatcher), simulated chunk servers in their
// own process, and pools and chunks that record their completions.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chunkstore_sim/chunkstore_sim.pb.h"
#include "common/config/configs.h"
#include "common/perf_clock.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "network/common/transport_interface.h"
#include "network/mempool/proxy_pool.h"
#include "network/network.h"
#include "network/protocol/protocol_client.h"
#include "network/protocol/rdma_options.h"
#include "store/chunk_distribution/chunk_distribution_map.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunk.h"
#include "store/client/chunkclient/chunk_client_global.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "store/client/chunkclient/pool.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"

namespace moruk::tevo::store::cc::cctest {

inline constexpr int kDataPort = 7320;
inline constexpr uint32_t kRepPool = 1;
inline constexpr uint32_t kECPool = 2;
inline constexpr uint64_t kRepMapVer = 5;
inline constexpr uint64_t kECMapVer = 8;

// One server on the launcher's dummy address with three vdisks (sub-queues
// 0, 1, 0); pool 1 three replicas, pool 2 EC 2 + 1, one group each.
inline const char* kDataPathScenario = R"({
  "pools": [{"poolId": 1, "chunkSize": 1048576, "totalPgCnt": 1, "replicas": 3, "cdmapVer": 5},
            {"poolId": 2, "chunkSize": 1048576, "totalPgCnt": 1, "dataShards": 2, "parityShards": 1,
             "stripeUnit": 4096, "cdmapVer": 8}],
  "servers": [{"name": "a", "dataPort": 7320,
               "vdisks": [{"vdiskId": 1}, {"vdiskId": 2, "subq": 1}, {"vdiskId": 3}]}],
  "masters": [{}]
})";

// Once per process, on the thread that is to own the engines: what
// GlobalInit does with this configuration (network, then the dispatcher),
// and the thread's part of the network; the layer's request time-out in
// seconds and its registered memory in bytes (over RDMA: the buffer
// allocator's share); the data network "kernel-tcp", or "rdma" in `mode`;
// the XRC kind's domain file ("" the configuration's default).
inline bool InitDataPathProcess(uint32_t io_depth = 64, uint32_t request_timeout_s = 1,
                                uint64_t tcp_mem = uint64_t{64} << 20, const std::string& net_type = "kernel-tcp",
                                const std::string& mode = "", const std::string& xrc_domain = "") {
    common::Configs global("global");
    common::Configs cc("chunkclient");
    cc.data_network_addr = "10.9.0.1";
    cc.cc_data_network_type = net_type;
    cc.cc_channel_transport_type = net_type;
    if (!mode.empty()) cc.rdma_transport_mode = mode;
    if (!xrc_domain.empty()) cc.xrc_domain_file = xrc_domain;
    cc.cc_conn_type = "DEDICATED";
    cc.cc_tcp_mem = static_cast<long>(tcp_mem);
    cc.cc_fc_io_depth = io_depth;
    cc.enable_data_crc = false;  // as the simulated servers run
    cc.io_conn_timeout_s = request_timeout_s;
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    FillChunkClientOptions(global, cc, options);
    network::InitNetOption net = MakeChunkClientNetOption(cc, 1);
    if (net_type == "rdma") network::UseRdma(&net, mode, static_cast<int64_t>(tcp_mem));
    options->high_priority_channel = net.enable_high_priority_channel;
    if (!network::GlobalInit(net).ok()) return false;
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new CCIODispatcher);
    return network::ThreadLocalInit({network::GetTlsSubQueueId(), {1}}).ok();
}

// The calling thread's CPU time (user + system), nanoseconds.
inline uint64_t ThreadCpuNs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (uint64_t(u.ru_utime.tv_sec) + uint64_t(u.ru_stime.tv_sec)) * 1000000000ull +
           (uint64_t(u.ru_utime.tv_usec) + uint64_t(u.ru_stime.tv_usec)) * 1000ull;
}

// Sorts the samples; their p50 and p99 (0 without samples).
inline void Percentiles(std::vector<double>* samples, double* p50, double* p99) {
    std::sort(samples->begin(), samples->end());
    *p50 = *p99 = 0;
    if (samples->empty()) return;
    *p50 = (*samples)[samples->size() / 2];
    *p99 = (*samples)[std::min(samples->size() - 1, samples->size() * 99 / 100)];
}

inline bool InRegisteredRegion(const void* p) {
    const auto* base = static_cast<const char*>(network::mempool::ProxyPool::Get()->region_base());
    const auto* c = static_cast<const char*>(p);
    return c >= base && c < base + network::mempool::ProxyPool::Get()->pool_size();
}

// Every piece of the slice lies in the transport's receive memory.
inline bool AllPiecesRegistered(const common::IOSlice& s) {
    for (size_t i = 0; i < s.backing_block_num(); ++i)
        if (!InRegisteredRegion(s.backing_block(i).data())) return false;
    return true;
}

// Forwards to the real transport, noting each post's channel priority and
// peer sub-queue; refuses every post while `refuse` is set, the posts whose
// 0-based numbers `refuse_posts` holds, and every connection while
// `refuse_open` is.
class RefusingTransport : public network::TransportInterface {
public:
    explicit RefusingTransport(network::TransportInterface* real) : real_(real) {}
    int StartServer(EntityAddrT* a, int n, qk_conn_cb_t cb, void* u) override { return real_->StartServer(a, n, cb, u); }
    int StopServer(EntityAddrT* a) override { return real_->StopServer(a); }
    uint64_t OpenConnection(EntityAddrT* p, ConnOptions* o, qk_status_cb_t cb, void* u) override {
        ++opens;
        return refuse_open ? 0 : real_->OpenConnection(p, o, cb, u);
    }
    int CloseConnection(uint64_t c) override { return real_->CloseConnection(c); }
    int ResetConnection(uint64_t c) override { return real_->ResetConnection(c); }
    int RegisterConnStatusCallback(uint64_t c, qk_status_cb_t cb, void* u) override {
        return real_->RegisterConnStatusCallback(c, cb, u);
    }
    int RegisterSendCallback(uint64_t c, qk_send_cb_t cb) override { return real_->RegisterSendCallback(c, cb); }
    int SendMessage(uint64_t c, uint16_t w, BufVectorT* m, int n, Mode* mode, void* ctx, int* posted) override {
        const int number = static_cast<int>(posts.size());
        posts.push_back({mode->priority, mode->remote_sub_queue});
        if (refuse || refuse_posts.count(number) != 0) {
            ++refused;
            return -1000;  // not one the layer retries
        }
        return real_->SendMessage(c, w, m, n, mode, ctx, posted);
    }
    int RegisterReceiveCallback(uint64_t c, uint16_t w, qk_recv_cb_t cb) override {
        return real_->RegisterReceiveCallback(c, w, cb);
    }
    int RegisterConnectionRxContext(uint64_t c, uint16_t w, void* rx) override {
        return real_->RegisterConnectionRxContext(c, w, rx);
    }
    int PollCompletion(uint16_t w, int s, int p, int b) override { return real_->PollCompletion(w, s, p, b); }
    int RegisterMem(void* a, uint64_t l, int f) override { return real_->RegisterMem(a, l, f); }
    int UnRegisterMem(int id) override { return real_->UnRegisterMem(id); }
    int RegisterMems(void* a, uint64_t s) override { return real_->RegisterMems(a, s); }
    int UnRegisterMems(int g) override { return real_->UnRegisterMems(g); }
    int ReturnMem(BufVectorT* m) override { return real_->ReturnMem(m); }
    int GetConnInfo(uint64_t c, ConnInfo* o) override { return real_->GetConnInfo(c, o); }
    int GetTransInfo(TransInfo* o) override { return real_->GetTransInfo(o); }
    int QkDumpStat(char* b, int s) override { return real_->QkDumpStat(b, s); }
    int QkDumpWorkerStat(char* b, int s) override { return real_->QkDumpWorkerStat(b, s); }
    int QkInit(InitOptions* o, uint32_t m) override { return real_->QkInit(o, m); }
    void QkExit() override { real_->QkExit(); }
    int QkWorkerInit(uint16_t w, WorkerInitOptions* o) override { return real_->QkWorkerInit(w, o); }
    int QkWorkerExit(uint16_t w) override { return real_->QkWorkerExit(w); }
    int QkSet(SetOptions* o, uint32_t m) override { return real_->QkSet(o, m); }

    bool refuse = false;
    std::set<int> refuse_posts;
    int refused = 0;
    bool refuse_open = false;  // no connection handle: the client's Open fails
    int opens = 0;
    std::vector<std::pair<int, int>> posts;  // channel priority, peer sub-queue

private:
    network::TransportInterface* real_;
};

// Installs a RefusingTransport over the real one while it lives.
class ScopedPostWatch {
public:
    ScopedPostWatch() : real_(network::TransportInterface::Get()), t_(real_) {
        network::TransportInterface::SetMockPtr(&t_);
    }
    ~ScopedPostWatch() { network::TransportInterface::SetMockPtr(real_); }
    RefusingTransport* operator->() { return &t_; }
    RefusingTransport& operator*() { return t_; }

private:
    network::TransportInterface* real_;
    RefusingTransport t_;
};

struct ReadDone {
    int r = 0;
    SingleChunkIORequest* req = nullptr;
    void* arg = nullptr;
};
struct AppendDone {
    int r = 0;
    void* req = nullptr;
    void* arg = nullptr;
    uint64_t latency = 0;  // the record's latency_ when the chunk got the reply
};

using DoneHook = std::function<void(int r, void* req, void* arg)>;

class RecordingChunk : public Chunk {
public:
    RecordingChunk(uint64_t id, std::vector<AppendDone>* log, const DoneHook* hook)
        : Chunk(kRepAlloc, nullptr, id, 0), log_(log), hook_(hook) {}
    int AioAppendChunk(AioAppendChunkContext* /*ctx*/) override { return -12308; }
    int GetType() const override { return 2; }
    void HandleReplicaAppendReply(int r, ReplicaChunkIORequest* req) override {
        if (*hook_) return (*hook_)(r, req, nullptr);
        log_->push_back({r, req, nullptr, req->latency_.load()});
    }
    void HandleAppendChunkResponse(int r, SingleChunkIORequest* req, void* arg) override {
        if (*hook_) return (*hook_)(r, req, arg);
        log_->push_back({r, req, arg, req->latency_});
    }

private:
    std::vector<AppendDone>* log_;
    const DoneHook* hook_;
};

// Records read completions (or hands them to on_done when set); caches a
// recording chunk for every id it is asked for unless `uncached` names it.
class RecordingPool : public Pool {
public:
    RecordingPool(uint64_t id, ChunkClientImpl* e) : Pool(id, e) {}
    void HandleReadChunkResponse(int r, SingleChunkIORequest* req, void* arg) override {
        if (on_done) return on_done(r, req, arg);
        reads.push_back({r, req, arg});
    }
    Chunk* GetChunk(uint64_t chunk_id) override {
        if (chunk_id == uncached) return nullptr;
        auto& c = chunks[chunk_id];
        if (c == nullptr) c = std::make_unique<RecordingChunk>(chunk_id, &appends, &on_done);
        return c.get();
    }

    std::vector<ReadDone> reads;
    std::vector<AppendDone> appends;
    std::map<uint64_t, std::unique_ptr<RecordingChunk>> chunks;
    uint64_t uncached = 0;
    DoneHook on_done;
};

// An engine whose replies from the dispatcher are seen before they are handled.
class WatchedEngine : public ChunkClientImpl {
public:
    using ChunkClientImpl::ChunkClientImpl;
    void HandleChunkIOReply(const network::Controller* cntl, network::ChunkIOReply* reply, void* ctx) override {
        replies.push_back(*reply);
        ChunkClientImpl::HandleChunkIOReply(cntl, reply, ctx);
    }
    std::vector<network::ChunkIOReply> replies;
};

// An engine on this thread against the simulator's masters, both pools
// opened (their maps installed in the chunk-server client), its pools made
// by `factory` (the engine's own when it is empty), shard I/O over the RPC
// library when `use_brpc` is set, master calls given `master_timeout_ms`.
inline std::unique_ptr<WatchedEngine> OpenEngine(const test::ChunkStoreSimPeer& peer,
                                                 ChunkClientImpl::PoolFactory factory, bool use_brpc = false,
                                                 int64_t master_timeout_ms = 2000) {
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    options->cm_addr_list = {peer.addresses().masters().begin(), peer.addresses().masters().end()};
    options->cm_rpc_timeout_ms = master_timeout_ms;
    auto e = std::make_unique<WatchedEngine>(options->cm_addr_list, network::GetTlsSubQueueId(), use_brpc);
    if (factory) e->SetPoolFactory(std::move(factory));
    if (e->Init(options) != 0) return nullptr;
    e->last_ask_master_ms = UINT64_MAX;  // no periodic ask in the way
    PoolInfo info;
    if (e->OpenPool(kRepPool, &info) != 0 || e->OpenPool(kECPool, &info) != 0) return nullptr;
    return e;
}

// The same with recording pools.
inline std::unique_ptr<WatchedEngine> OpenEngine(const test::ChunkStoreSimPeer& peer,
                                                 std::map<uint64_t, RecordingPool*>* pools) {
    return OpenEngine(peer, [pools](uint64_t id, ChunkClientImpl* engine) -> Pool* {
        auto* p = new RecordingPool(id, engine);
        (*pools)[id] = p;
        return p;
    });
}

// The data address of every shard of the pool's one group, with its generation.
inline std::vector<LocalDiskAddress> ShardsOf(ChunkClientImpl* e, uint32_t pool) {
    std::vector<LocalDiskAddress> out;
    ShardList shards(16);  // the map fills the caller's list up to its size
    shards.resize(e->cdmap()->GetAddrsByPGId(pool << 24, shards));
    for (const ShardInfoS& s : shards) {
        LocalDiskAddress a;
        e->cs_client()->GetDataLocalDiskAddr(s, &a);
        a.shard_ver = s.shard_gen;
        out.push_back(a);
    }
    return out;
}

// One completion step. An RPC engine does not poll the data path, yet the
// thread stays registered there, and the transport's health check ends a
// process whose registered thread has not polled for 30 s: so it is polled here.
inline void Step(ChunkClientImpl* e) {
    if (e->use_brpc) network::PollCompletion(static_cast<uint16_t>(network::GetTlsSubQueueId()), 1, 0, 64);
    e->ProcessCompletion(64);
}

// Runs the engine's completion step until pred holds or 20 s passed.
inline bool RunUntil(ChunkClientImpl* e, const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Step(e);
    }
    return true;
}

inline void RunFor(ChunkClientImpl* e, std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) Step(e);
}

// Ends the process's data path while the peers still run (a connection whose
// server stops under it mid-close is not freed), so no transport thread is
// left to log during the process's exit.
inline void ClearDataPathProcess() {
    network::ProtocolClient::ClearPool();
    network::ThreadLocalClear();
    network::GlobalClear();
}

}  // namespace moruk::tevo::store::cc::cctest
