// The chunk I/O engine's owning-thread model driven standalone: replicated
// (REP x3) appends and reads of 4 KiB, 64 KiB and 1 MiB with 1, 8 and 64
// chunks in flight, through the pools, groups and chunk state of the engine,
// beside a baseline in the same run: the same shard requests with the same
// bytes to the same simulated servers through the chunk-server client alone.
// Data path (kernel TCP on the launcher's dummy address: run it as root under
// test/netns-run) and RPC. The simulated chunk store runs pinned away from
// the owning thread; its own rate, from its benchmark, is printed at the end.
// Prints ops/s, MB/s of user data, p50/p99, the owning thread's CPU per
// operation and the ratio engine / baseline (goals: appends >= 0.85, reads
// >= 0.9). Then seals, queries and deletes (REP x3 and EC 4 + 2) beside one
// plain control RPC to the same simulated servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/log/logger.h"
#include "network/protocol/protocol_client.h"
#include "chunkclient/chunk_data_path_test_util.h"
#include "store/client/chunkclient/chunkiorequest.h"
#include "store/client/chunkclient/pgbackend.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPool = 1;
constexpr uint32_t kVdisks[] = {1, 2, 3};
const uint32_t kSizes[] = {4096, 65536, 1048576};
const int kInFlight[] = {1, 8, 64};
// User bytes per row: the simulator keeps every replica in memory.
constexpr uint64_t kRowBytes = uint64_t{32} << 20;

// Pool 2 (EC 4 + 2 at U 4 KiB) also serves the control rows.
constexpr uint32_t kECPool = 2;
// Pools 2..4 erasure coded: 4+2 at U 4 KiB, 4+2 at U 64 KiB, 8+3 at U 64 KiB,
// their shards laid over vdisks 4..11 and on round the servers. Servers b and
// c take receiving sub-queues of their own: each replica comes on its own
// connection and polling thread and is served beside the others, as three
// chunk servers would, so that the rows measure the client.
const char* kScenario = R"({
  "pools": [{"poolId": 1, "chunkSize": 67108864, "totalPgCnt": 1, "replicas": 3, "stripeUnit": 4096,
             "cdmapVer": 5},
            {"poolId": 2, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 4, "parityShards": 2,
             "stripeUnit": 4096, "cdmapVer": 5},
            {"poolId": 3, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 4, "parityShards": 2,
             "stripeUnit": 65536, "cdmapVer": 5},
            {"poolId": 4, "chunkSize": 67108864, "totalPgCnt": 1, "dataShards": 8, "parityShards": 3,
             "stripeUnit": 65536, "cdmapVer": 5}],
  "servers": [{"name": "a", "dataPort": 7340, "vdisks": [{"vdiskId": 1}]},
              {"name": "b", "dataPort": 7340, "vdisks": [{"vdiskId": 2, "subq": 1}]},
              {"name": "c", "dataPort": 7340, "vdisks": [{"vdiskId": 3, "subq": 2}]},
              {"name": "d", "dataPort": 7340,
               "vdisks": [{"vdiskId": 4}, {"vdiskId": 5}, {"vdiskId": 6}, {"vdiskId": 7}, {"vdiskId": 8},
                          {"vdiskId": 9}, {"vdiskId": 10}, {"vdiskId": 11}]}],
  "masters": [{}]
})";

struct ECPoolSpec {
    uint32_t pool, k, m, unit;
    const char* name;
};
const ECPoolSpec kECPools[] = {{2, 4, 2, 4096, "4+2/4K"}, {3, 4, 2, 65536, "4+2/64K"}, {4, 8, 3, 65536, "8+3/64K"}};
// User bytes per erasure-coded row; the shards are purged after each row.
constexpr uint64_t kECRowBytes = uint64_t{4} << 20;

// Control operations per row, and the lanes they run in.
constexpr int kControlOps = 2000;
const int kControlInFlight[] = {1, 16};

struct Result {
    double ops = 0, mbs = 0, p50_us = 0, p99_us = 0, cpu_ns = 0;
    int failed = 0;
};

// Keeps up to `lanes` operations going (lane i has at most one) until
// `total` completed; start(lane, n) begins operation n on a lane, the
// completions call Done.
class Meter {
public:
    Result Run(int total, int lanes, uint32_t size, const std::function<bool(int, int)>& start,
               const std::function<void()>& poll) {
        lat_.clear();
        begun_.assign(lanes, {});
        done_ = failed_ = next_ = 0;
        total_ = total;
        start_ = &start;
        const uint64_t cpu0 = ThreadCpuNs();
        const auto t0 = Clock::now();
        for (int l = 0; l < lanes && next_ < total_; ++l) Begin(l);
        while (done_ < total_) poll();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        Result r;
        r.ops = total / secs;
        r.mbs = r.ops * size / 1e6;
        r.cpu_ns = double(ThreadCpuNs() - cpu0) / total;
        r.failed = failed_;
        Percentiles(&lat_, &r.p50_us, &r.p99_us);
        return r;
    }
    void Done(int lane, int r) {
        lat_.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - begun_[lane]).count());
        if (r != 0) ++failed_;
        ++done_;
        if (next_ < total_) Begin(lane);
    }

private:
    // A refused start counts as a failed operation; the lane takes the next.
    void Begin(int lane) {
        while (next_ < total_) {
            begun_[lane] = Clock::now();
            if ((*start_)(lane, next_++)) return;
            ++failed_;
            ++done_;
        }
    }
    std::vector<double> lat_;
    std::vector<Clock::time_point> begun_;
    int done_ = 0, failed_ = 0, next_ = 0, total_ = 0;
    const std::function<bool(int, int)>* start_ = nullptr;
};
Meter g_meter;

// The baseline's chunk: only counts its replicas' replies.
class CountingChunk : public Chunk {
public:
    CountingChunk(uint64_t id) : Chunk(kRepAlloc, nullptr, id, 0) {}
    int AioAppendChunk(AioAppendChunkContext*) override { return -12308; }
    int GetType() const override { return 2; }
    void HandleReplicaAppendReply(int r, ReplicaChunkIORequest* req) override {
        if (r != 0) req->last_error_ = r;
        if (++req->success_count_ == req->shard_count_) g_meter.Done(lane, req->last_error_);
    }
    int lane = 0;
};

// The erasure-coded baseline's chunk: counts the shard replies of one append.
class CountingECChunk : public Chunk {
public:
    explicit CountingECChunk(uint64_t id) : Chunk(kECAlloc, nullptr, id, 0) {}
    int AioAppendChunk(AioAppendChunkContext*) override { return -12308; }
    int GetType() const override { return 1; }
    void HandleAppendChunkResponse(int r, SingleChunkIORequest* /*req*/, void* /*arg*/) override {
        if (r != 0) last_error = r;
        if (++replies == expected) g_meter.Done(lane, last_error);
    }
    int lane = 0;
    uint32_t replies = 0, expected = 0;
    int last_error = 0;
};

// A real pool, but the baseline's raw requests (no group) end in the meter.
class BenchPool : public Pool {
public:
    using Pool::Pool;
    Chunk* GetChunk(uint64_t chunk_id) override {
        if (auto it = raw.find(chunk_id); it != raw.end()) return it->second.get();
        if (auto it = raw_ec.find(chunk_id); it != raw_ec.end()) return it->second.get();
        return Pool::GetChunk(chunk_id);
    }
    void HandleReadChunkResponse(int r, SingleChunkIORequest* req, void* arg) override {
        if (req->group_ != nullptr) {
            read_wire += req->data_.size() + req->meta_.size();
            return Pool::HandleReadChunkResponse(r, req, arg);
        }
        req->data_.clear();
        req->meta_.clear();
        const int lane = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
        // A raw read of several shard requests ends with its last reply.
        if (auto it = pending.find(lane); it != pending.end() && --it->second > 0) {
            if (r != 0) failed[lane] = r;
            return;
        }
        const int f = failed[lane] != 0 ? failed[lane] : r;
        failed[lane] = 0;
        g_meter.Done(lane, f);
    }
    void HandleSparseReadChunkResponse(int r, SparseChunkIORequest* req, void* arg) override {
        read_wire += req->data_.size() + req->meta_.size();
        Pool::HandleSparseReadChunkResponse(r, req, arg);
    }
    std::map<int, int> pending;  // lane: replies still owed to its raw read
    std::map<int, int> failed;
    std::map<uint64_t, std::unique_ptr<CountingChunk>> raw;
    std::map<uint64_t, std::unique_ptr<CountingECChunk>> raw_ec;
    uint64_t read_wire = 0;  // bytes the shards sent back to the engine's reads
};

FILE* g_out = stdout;

const char* Verdict(double ratio, double goal) { return ratio >= goal ? "met" : "NOT met"; }

void Print(const char* path, const char* op, uint32_t size, int lanes, const Result& r,
           const Result* base) {
    std::fprintf(g_out, "%-5s %-8s %8u %4d %10.0f %9.1f %9.1f %9.1f %9.0f %5d", path, op, size,
                 lanes, r.ops, r.mbs, r.p50_us, r.p99_us, r.cpu_ns, r.failed);
    if (base != nullptr && base->ops > 0) std::fprintf(g_out, "   ratio %5.2f", r.ops / base->ops);
    std::fprintf(g_out, "\n");
    std::fflush(g_out);
}

// One context per lane whose callback ends the lane's operation in the meter.
template <typename Ctx>
std::vector<std::unique_ptr<Ctx>> LaneContexts(int lanes) {
    std::vector<std::unique_ptr<Ctx>> out;
    for (int l = 0; l < lanes; ++l) {
        auto c = std::make_unique<Ctx>();
        c->arg = reinterpret_cast<void*>(static_cast<uintptr_t>(l));
        c->callback = [](Ctx* x) {
            g_meter.Done(static_cast<int>(reinterpret_cast<uintptr_t>(x->arg)), x->ret);
        };
        out.push_back(std::move(c));
    }
    return out;
}

// Seals, queries and deletes through the engine (always over RPC), one new
// chunk id per operation, on the REP x3 and the EC 4 + 2 pool, beside one
// plain query RPC to shard 0's vdisk through the chunk-server client, its
// completion queued to the owning thread as the engine's are. The shards
// answer seals and queries at once (scripted: sealed, 4096 bytes), deletes
// from the store (a chunk it never held counts as deleted).
int ControlRows(test::ChunkStoreSimPeer* sim) {
    for (const ::store::ChunkIORequestType op : {::store::SEAL, ::store::QUERY}) {
        chunkstore_sim::Rule rule;
        rule.set_face(chunkstore_sim::RPC_FACE);
        rule.set_op(op);
        chunkstore_sim::ScriptedAnswer* a = rule.mutable_answer();
        a->set_data_length(4096);
        a->set_has_lc(true);
        a->set_lc_chunk_size(4096);
        a->set_is_sealed(true);
        if (sim->AddRule(rule) == 0) return 1;
    }
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    auto engine = std::make_unique<ChunkClientImpl>(options->cm_addr_list,
                                                    network::GetTlsSubQueueId(), false);
    PoolInfo info;
    if (engine->Init(options) != 0 || engine->OpenPool(kPool, &info) != 0 ||
        engine->OpenPool(kECPool, &info) != 0)
        return 1;
    engine->last_ask_master_ms = UINT64_MAX;
    ChunkClientImpl* e = engine.get();
    auto poll = [e] { Step(e); };
    ShardList shards(16);
    shards.resize(e->cdmap()->GetAddrsByPGId(kPool << 24, shards));
    if (shards.empty()) return 1;
    LocalDiskAddress shard0;
    e->cs_client()->GetControlLocalDiskAddr(shards[0], &shard0);
    uint64_t next = uint64_t{1} << 42;
    auto chunk_of = [&next](uint32_t pool) { return (uint64_t{pool} << 56) | ++next; };
    for (const int lanes : kControlInFlight) {
        std::vector<std::unique_ptr<SingleChunkQueryRequest>> plain(lanes);
        for (auto& q : plain) {
            q = std::make_unique<SingleChunkQueryRequest>();
            q->address_ = shard0;
        }
        auto plain_query = [&](int lane, int) {
            SingleChunkQueryRequest* q = plain[lane].get();
            q->chunk_id_ = chunk_of(kPool);
            return e->cs_client()->AioQueryChunk(
                       q,
                       [e, lane](int r, SingleChunkQueryRequest*, void*) {
                           e->SubmitAsyncManageJob(common::threadpool::detail::MakeTask(
                               [lane, r] { g_meter.Done(lane, r); }));
                       },
                       nullptr) == 0;
        };
        const Result base = g_meter.Run(kControlOps, lanes, 0, plain_query, poll);
        Print("ctl", "rpc", 0, lanes, base, nullptr);
        for (const uint32_t pool : {kPool, kECPool}) {
            const bool rep = pool == kPool;
            auto seals = LaneContexts<AioSealChunkContext>(lanes);
            auto queries = LaneContexts<AioQueryChunkContext>(lanes);
            auto deletes = LaneContexts<AioDeleteChunkContext>(lanes);
            const Result seal = g_meter.Run(
                kControlOps, lanes, 0,
                [&](int lane, int) {
                    seals[lane]->chunk_id = chunk_of(pool);
                    seals[lane]->length = 4096;
                    return e->AioSealChunk(seals[lane].get()) == 0;
                },
                poll);
            Print("ctl", rep ? "seal/r3" : "seal/ec", 0, lanes, seal, &base);
            const Result query = g_meter.Run(
                kControlOps, lanes, 0,
                [&](int lane, int) {
                    queries[lane]->chunk_id = chunk_of(pool);
                    return e->AioQueryChunk(queries[lane].get()) == 0;
                },
                poll);
            Print("ctl", rep ? "query/r3" : "query/ec", 0, lanes, query, &base);
            const Result del = g_meter.Run(
                kControlOps, lanes, 0,
                [&](int lane, int) {
                    deletes[lane]->chunk_id = chunk_of(pool);
                    return e->AioDeleteChunk(deletes[lane].get()) == 0;
                },
                poll);
            Print("ctl", rep ? "del/r3" : "del/ec", 0, lanes, del, &base);
        }
    }
    for (int i = 0; i < 1000; ++i) poll();
    return 0;
}

struct Appender {
    AioAppendChunkContext ctx;
    int lane = 0;
};

// One appender per chunk, lane by lane, completing into the meter.
void SetUpAppenders(std::vector<Appender>* appenders, const std::vector<uint64_t>& ids) {
    for (size_t l = 0; l < ids.size(); ++l) {
        Appender& a = (*appenders)[l];
        a.lane = static_cast<int>(l);
        a.ctx.chunk_id = ids[l];
        a.ctx.arg = &a;
        a.ctx.callback = [](AioAppendChunkContext* c) { g_meter.Done(static_cast<Appender*>(c->arg)->lane, c->ret); };
    }
}

// Drops every shard of the chunks over the simulator's RPC face, so that
// the rows do not pile up in its memory.
void Purge(ChunkClientImpl* e, const std::vector<uint64_t>& ids) {
    std::map<std::string, std::unique_ptr<brpc::Channel>> channels;
    for (uint64_t id : ids) {
        ShardList shards(16);
        shards.resize(e->cdmap()->GetAddrsByPGId(e->cdmap()->GetPGIdByChunkId(id), shards));
        for (const ShardInfoS& sh : shards) {
            // The vdisk's RPC address is the part of its io_address after the comma.
            const std::string& io = *sh.io_address;
            const std::string addr = io.substr(io.find(',') + 1);
            auto& ch = channels[addr];
            if (ch == nullptr) {
                ch = std::make_unique<brpc::Channel>();
                brpc::ChannelOptions o;
                o.timeout_ms = 10000;
                if (ch->Init(addr.c_str(), &o) != 0) continue;
            }
            ::store::ChunkIORequest req;
            req.set_type(::store::PURGE);
            req.set_disk_id(sh.vdisk_id);
            req.set_chunk_id(id);
            ::store::ChunkIOResponse rsp;
            brpc::Controller c;
            ::store::ChunkServerService_Stub(ch.get()).DealChunkIORequest(&c, &req, &rsp, nullptr);
        }
    }
}

// Erasure-coded appends through the engine beside the same shard requests'
// bytes sent raw (every shard at once, no encoding): for each size and
// in-flight count, once on a stripe boundary and once 1000 bytes past one.
// The wire bytes per user byte are what the shards receive over what the
// caller appended.
// One read context per chunk whose callback ends its lane's read in the meter.
std::vector<std::unique_ptr<AioReadChunkContext>> LaneReadContexts(const std::vector<uint64_t>& ids, uint32_t size) {
    std::vector<std::unique_ptr<AioReadChunkContext>> out(ids.size());
    for (size_t l = 0; l < ids.size(); ++l) {
        out[l] = std::make_unique<AioReadChunkContext>();
        out[l]->chunk_id = ids[l];
        out[l]->length = size;
        out[l]->arg = reinterpret_cast<void*>(static_cast<uintptr_t>(l));
        out[l]->callback = [](AioReadChunkContext* c) {
            c->data.clear();
            c->meta.clear();
            g_meter.Done(static_cast<int>(reinterpret_cast<uintptr_t>(c->arg)), c->ret);
        };
    }
    return out;
}

// A shard read of the baseline through the chunk-server client alone; its
// reply comes to the pool's baseline road (no group).
void SendRawRead(ChunkClientImpl* e, ChunkServerClient* cs, bool brpc, SingleChunkIORequest* q, void* arg) {
    const int r = brpc ? cs->AioReadChunkWithBrpc(
                             q, [e](int res, SingleChunkIORequest* x, void* a) { e->ReceiveReadChunkResponse(res, x, a); },
                             arg)
                       : cs->AioReadChunkWithRDMA(q, nullptr, arg);
    if (r != 0) e->ReceiveReadChunkResponse(r, q, arg);
}

// Healthy erasure-coded reads of `size` through AioReadChunk over the chunks
// the append rows wrote (stage 1 inside a unit, across shards, stage 2 for a
// whole stripe or more), beside the raw baseline: the same plan's shard
// requests sent through the chunk-server client alone, no assembly.
void ECReadRows(const char* path, bool brpc, const ECPoolSpec& ec, ChunkClientImpl* e, BenchPool* pool,
                const std::vector<uint64_t>& ids, const std::vector<uint64_t>& len, uint32_t size, int lanes,
                int total) {
    auto poll = [e] { Step(e); };
    ChunkServerClient* cs = e->cs_client();
    const int n_lanes = static_cast<int>(ids.size());
    std::vector<std::unique_ptr<AioReadChunkContext>> rctx = LaneReadContexts(ids, size);
    auto offset_of = [&](int lane, int n) {
        const uint64_t slots = std::max<uint64_t>(1, len[lane] / size);
        return static_cast<uint32_t>((uint64_t(n) % slots) * size);
    };
    auto engine_read = [&](int lane, int n) {
        rctx[lane]->offset = offset_of(lane, n);
        return e->AioReadChunk(rctx[lane].get()) == 0;
    };
    PGBackend* backend = pool->GetPGBackendOfChunk(ids[0]);
    std::vector<std::unique_ptr<ChunkGroupIORequest>> plans(n_lanes);
    auto base_read = [&](int lane, int n) {
        AioReadChunkContext c;
        c.chunk_id = ids[lane];
        c.offset = offset_of(lane, n);
        c.length = size;
        plans[lane].reset(backend->GenerateChunkIORequest(&c));
        ChunkGroupIORequest* g = plans[lane].get();
        if (g == nullptr || g->total_cnt == 0) return false;
        pool->pending[lane] = static_cast<int>(g->total_cnt);
        void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(lane));
        for (uint32_t i = 0; i < g->total_cnt; ++i) {
            SingleChunkIORequest* q = g->GetSingleChunkIORequest(i);
            q->group_ = nullptr;  // the pool's baseline road
            SendRawRead(e, cs, brpc, q, arg);
        }
        return true;
    };
    // One untimed pass first, as for the replicated reads.
    (void)g_meter.Run(total, lanes, size, base_read, poll);
    const Result er = g_meter.Run(total, lanes, size, engine_read, poll);
    const Result br = g_meter.Run(total, lanes, size, base_read, poll);
    pool->pending.clear();
    std::fprintf(g_out, "%-5s ec %-7s healthy read           ", path, ec.name);
    Print("", "read", size, lanes, er, &br);
    std::fprintf(g_out, "%-5s ec %-7s raw plan's shard reads ", path, ec.name);
    Print("", "  base", size, lanes, br, nullptr);
    for (int i = 0; i < 200; ++i) poll();
}

bool ECRows(const char* path, bool brpc, const ECPoolSpec& ec, ChunkClientImpl* e, BenchPool* pool,
            uint64_t* next_raw, const std::set<uint32_t>& sizes) {
    ChunkServerClient* cs = e->cs_client();
    auto poll = [e] { Step(e); };
    const uint32_t n = ec.k + ec.m;
    const uint64_t w = uint64_t{ec.k} * ec.unit;
    for (const uint32_t size : kSizes) {
        if (!sizes.empty() && sizes.count(size) == 0) continue;
        common::IOSlice data;
        data.append(std::string(size, 'e'));
        const int total = static_cast<int>(std::max<uint64_t>(32, kECRowBytes / size));
        for (const bool aligned : {true, false}) {
            for (const int lanes : kInFlight) {
                std::vector<uint64_t> ids;
                if (e->AllocChunk(ec.pool, lanes, &ids) != 0 || static_cast<int>(ids.size()) != lanes) return false;
                std::vector<Appender> appenders(lanes);
                std::vector<uint64_t> len(lanes, 0);
                uint64_t wire = 0, user = 0;
                SetUpAppenders(&appenders, ids);
                if (!aligned) {
                    // 1000 bytes first: every later append starts inside a stripe.
                    common::IOSlice head;
                    head.append(std::string(1000, 'h'));
                    auto prime = [&](int lane, int) {
                        appenders[lane].ctx.data = head;
                        return e->AioAppendChunk(&appenders[lane].ctx) == 0;
                    };
                    (void)g_meter.Run(lanes, lanes, 1000, prime, poll);
                    std::fill(len.begin(), len.end(), 1000);
                }
                auto engine_append = [&](int lane, int) {
                    const uint64_t c0 = len[lane] % w, e_len = c0 + size;
                    // Each code shard: the new bytes when the stripe stays
                    // unfinished, else a parity unit per completed stripe and the tail.
                    wire += size + uint64_t{ec.m} * (e_len < w ? size : e_len / w * ec.unit + e_len % w);
                    user += size;
                    len[lane] += size;
                    appenders[lane].ctx.data = data;
                    return e->AioAppendChunk(&appenders[lane].ctx) == 0;
                };
                const Result ea = g_meter.Run(total, lanes, size, engine_append, poll);
                // --- the baseline: n shard requests of the same bytes per append, all at once
                std::vector<CountingECChunk*> raw(lanes);
                std::vector<std::vector<uint64_t>> raw_off(lanes, std::vector<uint64_t>(n, 0));
                std::vector<uint64_t> raw_ids;
                std::vector<std::vector<std::unique_ptr<ECSingleChunkIORequest>>> reqs(lanes);
                ShardList shards(16);
                shards.resize(e->cdmap()->GetAddrsByPGId(e->cdmap()->GetPGIdByChunkId(ids[0]), shards));
                const uint32_t share = static_cast<uint32_t>((uint64_t{size} + ec.k - 1) / ec.k);
                common::IOSlice piece;
                data.append_to(&piece, share, 0);
                for (int l = 0; l < lanes; ++l) {
                    const uint64_t id = (uint64_t{ec.pool} << 56) | ((*next_raw)++ & 0xFFFFFFFFFFull) | (uint64_t{1} << 41);
                    raw_ids.push_back(id);
                    auto c = std::make_unique<CountingECChunk>(id);
                    c->lane = l;
                    c->expected = n;
                    raw[l] = c.get();
                    pool->raw_ec.emplace(id, std::move(c));
                }
                auto base_append = [&](int lane, int) {
                    CountingECChunk* c = raw[lane];
                    c->replies = 0;
                    c->last_error = 0;
                    reqs[lane].clear();
                    for (uint32_t i = 0; i < n; ++i) {
                        auto q = std::make_unique<ECSingleChunkIORequest>();
                        q->op_ = OP_APPEND;
                        q->chunk_id_ = c->chunk_id_;
                        q->address_ = ShardAddress(shards[i]);
                        q->offset_ = static_cast<uint32_t>(raw_off[lane][i]);
                        q->data_ = piece;
                        q->data_length_ = share;
                        q->shard_idx_ = i;
                        q->req_type_ = 2;
                        raw_off[lane][i] += share;
                        SingleChunkIORequest* x = q.get();
                        reqs[lane].push_back(std::move(q));
                        const int r = brpc ? cs->SendECAppendChunkRequestWithBrpc(
                                                 x,
                                                 [e](int res, brpc::Controller* cn, SingleChunkIORequest* y,
                                                     ::store::ChunkIOResponse* p, void* a) {
                                                     e->ReceiveAppendECChunkResponse(res, cn, y, p, a);
                                                 },
                                                 nullptr)
                                           : cs->SendECAppendChunkRequest(x, nullptr);
                        if (r != 0) e->ReceiveECAppendReply(r, x, nullptr);
                    }
                    return true;
                };
                const Result ba = g_meter.Run(total, lanes, size, base_append, poll);
                std::fprintf(g_out, "%-5s ec %-7s %-9s wire/user %.2f  ", path, ec.name, aligned ? "aligned" : "unaligned",
                             user != 0 ? double(wire) / double(user) : 0.0);
                Print("", "append", size, lanes, ea, &ba);
                std::fprintf(g_out, "%-5s ec %-7s %-9s raw n x size/k    ", path, ec.name, aligned ? "aligned" : "unaligned");
                Print("", "  base", size, lanes, ba, nullptr);
                if (aligned) ECReadRows(path, brpc, ec, e, pool, ids, len, size, lanes, total);
                for (int i = 0; i < 200; ++i) poll();
                for (uint64_t id : ids) (void)e->GetPool(ec.pool)->ClearAllocatedChunk(id);
                for (uint64_t id : raw_ids) pool->raw_ec.erase(id);
                Purge(e, ids);
                Purge(e, raw_ids);
            }
        }
    }
    return true;
}

// Sparse reads (always over RPC) of segments spread over one 4 MiB chunk,
// beside plain reads of the same segments, one read per segment, with as
// many in flight: MB/s of user data, the ratio sparse / plain (goal on REP:
// at least 2) and the bytes the shards sent per user byte (erasure-coded
// sparse reads fetch whole stripes by design).
struct SparseShape {
    uint32_t count, size;
};
const SparseShape kSparseShapes[] = {{256, 4096}, {16, 65536}};
constexpr uint32_t kSparseChunk = 4u << 20;
constexpr int kSparseOps = 64;  // sparse reads per row

struct LaneSparse {
    AioSparseReadChunkContext ctx;
    std::vector<SparseSegment> segs;
};

void PrintSparse(const char* path, const char* op, uint32_t size, int lanes, const Result& r, double wire,
                 const Result* plain) {
    std::fprintf(g_out, "%-5s %-8s %8u %4d %10.0f %9.1f %9.1f %9.1f %9.0f %5d   wire/user %5.2f", path, op, size,
                 lanes, r.ops, r.mbs, r.p50_us, r.p99_us, r.cpu_ns, r.failed, wire);
    if (plain != nullptr && plain->mbs > 0) std::fprintf(g_out, "   MB/s ratio %5.2f", r.mbs / plain->mbs);
    std::fprintf(g_out, "\n");
    std::fflush(g_out);
}

bool SparseRows(const char* path, const char* name, uint64_t pool_id, ChunkClientImpl* e, BenchPool* pool) {
    std::vector<uint64_t> ids;
    if (e->AllocChunk(pool_id, 1, &ids) != 0 || ids.size() != 1) return false;
    const uint64_t chunk = ids[0];
    // With its meta (1/64 of the data), as the engine's callers append: a
    // sparse reply's meta covers every byte or none.
    common::IOSlice piece, piece_meta;
    piece.append(std::string(1u << 20, 's'));
    piece_meta.append(std::string((1u << 20) / 64, 'm'));
    for (uint32_t at = 0; at < kSparseChunk; at += 1u << 20) {
        uint32_t len = 0;
        if (pool->AppendChunk(chunk, piece, piece_meta, &len) != 0) return false;
    }
    auto poll = [e] { Step(e); };
    char op[16];
    std::snprintf(op, sizeof(op), "%s", name);
    for (const SparseShape& shape : kSparseShapes) {
        const uint32_t stride = kSparseChunk / shape.count;
        const uint32_t user = shape.count * shape.size;
        for (const int lanes : kInFlight) {
            std::vector<std::unique_ptr<LaneSparse>> sp(lanes);
            for (int l = 0; l < lanes; ++l) {
                sp[l] = std::make_unique<LaneSparse>();
                sp[l]->segs.resize(shape.count);
                sp[l]->ctx.chunk_id = chunk;
                sp[l]->ctx.user_word = static_cast<uint64_t>(l);
                for (uint32_t i = 0; i < shape.count; ++i) {
                    sp[l]->segs[i].offset = i * stride;
                    sp[l]->segs[i].length = shape.size;
                    sp[l]->ctx.segments.push_back(&sp[l]->segs[i]);
                }
                sp[l]->ctx.callback = [](AioSparseReadChunkContext* c) {
                    for (SparseSegment* g : c->segments) {
                        g->data.clear();
                        g->meta.clear();
                    }
                    g_meter.Done(static_cast<int>(c->user_word), c->ret);
                };
            }
            pool->read_wire = 0;
            auto sparse = [&](int lane, int) { return e->AioSparseReadChunk(&sp[lane]->ctx) == 0; };
            const Result sr = g_meter.Run(kSparseOps, lanes, user, sparse, poll);
            const double sparse_wire = double(pool->read_wire) / (double(kSparseOps) * user);
            auto rctx = LaneContexts<AioReadChunkContext>(lanes);
            for (auto& c : rctx) {
                c->chunk_id = chunk;
                c->length = shape.size;
                c->callback = [](AioReadChunkContext* x) {
                    x->data.clear();
                    x->meta.clear();
                    g_meter.Done(static_cast<int>(reinterpret_cast<uintptr_t>(x->arg)), x->ret);
                };
            }
            pool->read_wire = 0;
            auto plain = [&](int lane, int n) {
                rctx[lane]->offset = static_cast<uint32_t>(n % shape.count) * stride;
                return e->AioReadChunk(rctx[lane].get()) == 0;
            };
            const int plain_ops = kSparseOps * static_cast<int>(shape.count);
            const Result pr = g_meter.Run(plain_ops, lanes, shape.size, plain, poll);
            const double plain_wire = double(pool->read_wire) / (double(plain_ops) * shape.size);
            PrintSparse(path, op, shape.size, lanes, sr, sparse_wire, &pr);
            PrintSparse(path, "  plain", shape.size, lanes, pr, plain_wire, nullptr);
            for (int i = 0; i < 200; ++i) poll();
        }
    }
    return true;
}

// --- the physical path: a plain kernel TCP stream of 1 MiB messages

constexpr uint16_t kStreamPort = 7349;
constexpr uint32_t kStreamMsg = 1u << 20;
constexpr int kStreamWarm = 64, kStreamMsgs = 256;

sockaddr_in StreamAddr() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStreamPort);
    inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    return a;
}

// The stream's sink: a child forked before any thread, on the simulator's
// CPUs, that reads every byte and answers each whole batch with one byte.
struct StreamSink {
    pid_t pid = -1;
    ~StreamSink() { Stop(); }
    bool Start(const cpu_set_t& cpus) {
        const int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = StreamAddr();
        const int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) {
            close(lfd);
            return false;
        }
        std::vector<char> buf(kStreamMsg);  // before the fork: the child allocates nothing
        pid = fork();
        if (pid < 0) return false;
        if (pid > 0) {
            close(lfd);
            return true;
        }
        sched_setaffinity(0, sizeof(cpus), &cpus);
        const int fd = accept(lfd, nullptr, nullptr);
        // Each batch: its message count (4 bytes), the messages, one byte back.
        for (;;) {
            uint32_t n = 0;
            size_t got = 0;
            while (got < sizeof(n)) {
                const ssize_t r = read(fd, reinterpret_cast<char*>(&n) + got, sizeof(n) - got);
                if (r <= 0) _exit(0);
                got += static_cast<size_t>(r);
            }
            for (uint64_t left = uint64_t{n} * kStreamMsg; left > 0;) {
                const ssize_t r = read(fd, buf.data(), std::min<uint64_t>(left, buf.size()));
                if (r <= 0) _exit(0);
                left -= static_cast<uint64_t>(r);
            }
            const char ack = 1;
            if (write(fd, &ack, 1) != 1) _exit(0);
        }
    }
    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// MB/s of n messages of 1 MiB written one after the other (blocking, with
// TCP_NODELAY as the data path sets it), timed until the sink acknowledged
// the last; 0 when the sink cannot be reached.
double StreamMBs() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = StreamAddr();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return 0;
    }
    std::vector<char> msg(kStreamMsg, 's');
    auto batch = [&](uint32_t n) {
        if (write(fd, &n, sizeof(n)) != sizeof(n)) return false;
        for (uint32_t i = 0; i < n; ++i)
            for (size_t off = 0; off < msg.size();) {
                const ssize_t w = write(fd, msg.data() + off, msg.size() - off);
                if (w <= 0) return false;
                off += static_cast<size_t>(w);
            }
        char ack = 0;
        return read(fd, &ack, 1) == 1;
    };
    double mbs = 0;
    if (batch(kStreamWarm)) {
        const auto t0 = Clock::now();
        if (batch(kStreamMsgs))
            mbs = double(kStreamMsgs) * kStreamMsg / 1e6 /
                  std::chrono::duration<double>(Clock::now() - t0).count();
    }
    close(fd);
    return mbs;
}

// Which parts run: every one without arguments, else those named
// (data, rpc: the paths; rep, ec, sparse: their rows on them; ctl; sim;
// a number: the replicated rows of that size only).
struct Sections {
    std::set<std::string> on;
    std::set<uint32_t> sizes;
    bool Size(uint32_t size) const { return sizes.empty() || sizes.count(size) != 0; }
    bool Has(const char* name) const { return on.empty() || on.count(name) != 0; }
    bool AnyPath() const { return on.count("data") != 0 || on.count("rpc") != 0; }
    bool AnyRows() const { return on.count("rep") != 0 || on.count("ec") != 0 || on.count("sparse") != 0; }
    // A path or a row kind named alone takes every one of the other; `ctl` or
    // `sim` alone takes neither.
    bool Path(bool brpc) const {
        if (on.empty()) return true;
        if (!AnyPath()) return AnyRows();
        return on.count(brpc ? "rpc" : "data") != 0;
    }
    bool Rows(const char* name) const {
        if (on.empty()) return true;
        if (!AnyRows()) return AnyPath();
        return on.count(name) != 0;
    }
};

int Main(const Sections& sections) {
    // The simulator gets every allowed core but the first, which is the
    // owning thread's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    int owner_cpu = -1;
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed)) continue;
        if (owner_cpu < 0)
            owner_cpu = c;
        else
            CPU_SET(c, &others);
    }
    const bool pinned = CPU_COUNT(&others) > 0;
    // Forked before any thread exists.
    StreamSink sink;
    const bool stream = sections.Path(false) && sections.Rows("rep") && sections.Size(kStreamMsg) &&
                        sink.Start(pinned ? others : allowed);
    g_out = fdopen(dup(1), "w");
    if (g_out == nullptr || dup2(2, 1) < 0) return 1;
    Logger::SetCoreSeverityLvl(severity::error);
    // Erasure-coded appends of 1 MiB with 64 in flight hold their parity in
    // registered memory until sent: more of it than the tests need.
    if (!InitDataPathProcess(4096, 60, uint64_t{512} << 20)) {
        std::fprintf(stderr, "no data path: run as root under test/netns-run\n");
        return 1;
    }
    if (pinned) sched_setaffinity(0, sizeof(others), &others);
    test::ChunkStoreSimPeer sim(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(owner_cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
    }
    if (!sim.ready()) {
        std::fprintf(stderr, "the simulator did not come up\n");
        return 1;
    }
    std::fprintf(g_out, "owning thread on cpu %d, simulator on %d other cpus\n", owner_cpu,
                 CPU_COUNT(&others));
    std::fprintf(g_out, "%-5s %-8s %8s %4s %10s %9s %9s %9s %9s %5s\n", "path", "op", "bytes",
                 "infl", "ops/s", "MB/s", "p50_us", "p99_us", "cpu_ns/op", "fail");
    uint64_t next_raw = (uint64_t{kPool} << 56) | (uint64_t{1} << 40);
    // The engines' options, the control rows' too (which may run alone).
    ChunkClientOptions* options = ChunkClientOptions::GetInstance();
    options->cm_addr_list = {sim.addresses().masters().begin(), sim.addresses().masters().end()};
    options->cm_rpc_timeout_ms = 5000;
    options->cs_rpc_timeout_ms = 30000;
    Result append_1m_x1;  // the data path's 1 MiB append at depth 1, beside the stream
    // At depth 64 the appends must keep at least depth 8's rate.
    Result append_1m_x8, append_1m_x64;
    for (const bool brpc : {false, true}) {
        if (!sections.Path(brpc)) continue;
        const char* path = brpc ? "rpc" : "data";
        std::map<uint64_t, BenchPool*> pools;
        auto engine = std::make_unique<ChunkClientImpl>(options->cm_addr_list, network::GetTlsSubQueueId(), brpc);
        engine->SetPoolFactory([&pools](uint64_t id, ChunkClientImpl* e) {
            auto* p = new BenchPool(id, e);
            pools[id] = p;
            return p;
        });
        PoolInfo info;
        if (engine->Init(options) != 0 || engine->OpenPool(kPool, &info) != 0 || pools.count(kPool) == 0) return 1;
        for (const ECPoolSpec& ec : kECPools)
            if (engine->OpenPool(ec.pool, &info) != 0 || pools.count(ec.pool) == 0) return 1;
        BenchPool* pool = pools[kPool];
        engine->last_ask_master_ms = UINT64_MAX;
        ChunkClientImpl* e = engine.get();
        ChunkServerClient* cs = engine->cs_client();
        auto poll = [e] { Step(e); };
        if (sections.Rows("rep")) {
            // One untimed append first: the path's first one opens the
            // connection to the replicas, which no timed row should pay (the
            // stream, too, is timed after its warm-up).
            std::vector<uint64_t> warm;
            if (engine->AllocChunk(kPool, 1, &warm) != 0 || warm.size() != 1) return 1;
            std::vector<Appender> appenders(1);
            SetUpAppenders(&appenders, warm);
            common::IOSlice bytes;
            bytes.append(std::string(4096, 'w'));
            auto append = [&](int, int) {
                appenders[0].ctx.data = bytes;
                return e->AioAppendChunk(&appenders[0].ctx) == 0;
            };
            (void)g_meter.Run(1, 1, 4096, append, poll);
        }
        for (const uint32_t size : kSizes) {
            if (!sections.Rows("rep") || !sections.Size(size)) continue;
            common::IOSlice data;
            data.append(std::string(size, 'c'));
            const common::IOSlice none;
            const int total = static_cast<int>(std::max<uint64_t>(64, kRowBytes / size));
            for (const int lanes : kInFlight) {
                // --- appends through the engine: one chunk per lane
                std::vector<uint64_t> ids;
                if (engine->AllocChunk(kPool, lanes, &ids) != 0 ||
                    static_cast<int>(ids.size()) != lanes)
                    return 1;
                std::vector<Appender> appenders(lanes);
                SetUpAppenders(&appenders, ids);
                auto engine_append = [&](int lane, int) {
                    AioAppendChunkContext& c = appenders[lane].ctx;
                    c.data = data;
                    return e->AioAppendChunk(&c) == 0;
                };
                const Result ea = g_meter.Run(total, lanes, size, engine_append, poll);
                // --- the baseline: the same three shard requests per append
                std::vector<std::unique_ptr<ReplicaChunkIORequest>> recs(lanes);
                std::vector<CountingChunk*> raw(lanes);
                for (int l = 0; l < lanes; ++l) {
                    const uint64_t id = ++next_raw;
                    auto c = std::make_unique<CountingChunk>(id);
                    c->lane = l;
                    raw[l] = c.get();
                    pool->raw.emplace(id, std::move(c));
                    recs[l] = std::make_unique<ReplicaChunkIORequest>();
                }
                std::vector<uint64_t> raw_len(lanes, 0);
                auto base_append = [&](int lane, int) {
                    ReplicaChunkIORequest* q = recs[lane].get();
                    q->chunk_id_ = raw[lane]->chunk_id_;
                    q->offset_ = static_cast<uint32_t>(raw_len[lane]);
                    q->data_length_ = size;
                    q->chunk_size_ = static_cast<uint32_t>(raw_len[lane] + size);
                    q->shard_idx_ = -1;
                    q->shard_count_ = 3;
                    q->success_count_ = 0;
                    q->last_error_ = 0;
                    raw_len[lane] += size;
                    for (const uint32_t v : kVdisks) {
                        LocalDiskAddress at;
                        at.disk_id = v;
                        at.shard_ver = 1;
                        const int r =
                            brpc ? cs->SendReplicaAppendChunkRequestWithBrpc(
                                       q, data, none, at,
                                       [e](int res, ReplicaChunkIORequest* x, brpc::Controller* c,
                                           ::store::ChunkIOResponse* p) {
                                           e->ReceiveAppendChunkResponse(res, x, c, p);
                                       })
                                 : cs->SendReplicaAppendChunkRequest(q, data, none, at);
                        if (r != 0) e->ReceiveReplicaAppendReply(r, q);
                    }
                    return true;
                };
                const Result ba = g_meter.Run(total, lanes, size, base_append, poll);
                if (!brpc && size == kStreamMsg && lanes == 1) append_1m_x1 = ea;
                if (!brpc && size == kStreamMsg && lanes == 8) append_1m_x8 = ea;
                if (!brpc && size == kStreamMsg && lanes == 64) append_1m_x64 = ea;
                Print(path, "append", size, lanes, ea, &ba);
                Print(path, "  base", size, lanes, ba, nullptr);
                // --- reads of what the engine appended (lanes took different
                // shares), replica 0 answering
                std::vector<uint64_t> written(lanes, size);
                for (int l = 0; l < lanes; ++l)
                    if (Chunk* c = pool->GetChunk(ids[l]); c != nullptr && c->writed_length_ >= size)
                        written[l] = c->writed_length_;
                std::vector<std::unique_ptr<AioReadChunkContext>> rctx = LaneReadContexts(ids, size);
                auto offset_of = [&](int lane, int n) {
                    return static_cast<uint32_t>((uint64_t(n) * size) % written[lane]);
                };
                auto engine_read = [&](int lane, int n) {
                    rctx[lane]->offset = offset_of(lane, n);
                    return e->AioReadChunk(rctx[lane].get()) == 0;
                };
                std::vector<std::unique_ptr<SingleChunkIORequest>> rq(lanes);
                for (int l = 0; l < lanes; ++l) {
                    rq[l] = std::make_unique<SingleChunkIORequest>();
                    rq[l]->op_ = OP_READ;
                    rq[l]->chunk_id_ = ids[l];
                    rq[l]->address_.disk_id = kVdisks[0];
                    rq[l]->address_.shard_ver = 1;
                    rq[l]->data_length_ = size;
                    rq[l]->meta_length_ = size >> 6;
                    rq[l]->shard_idx_ = kReplicaShardIdx;
                }
                auto base_read = [&](int lane, int n) {
                    SingleChunkIORequest* q = rq[lane].get();
                    q->offset_ = offset_of(lane, n);
                    SendRawRead(e, cs, brpc, q, reinterpret_cast<void*>(static_cast<uintptr_t>(lane)));
                    return true;
                };
                // One untimed pass first, so that neither timed row is the first to
                // read what the appends just wrote.
                (void)g_meter.Run(total, lanes, size, base_read, poll);
                const Result er = g_meter.Run(total, lanes, size, engine_read, poll);
                const Result br = g_meter.Run(total, lanes, size, base_read, poll);
                Print(path, "read", size, lanes, er, &br);
                Print(path, "  base", size, lanes, br, nullptr);
                // Beside it the p50s' ratio, which a few stalls in one row do not move.
                if (!brpc && size == 65536 && lanes == 1 && br.ops > 0 && er.p50_us > 0)
                    std::fprintf(g_out, "data  read 64 KiB x1 / base: ratio %.2f (goal >= 0.9) %s; p50 base/engine %.2f\n",
                                 er.ops / br.ops, Verdict(er.ops / br.ops, 0.9), br.p50_us / er.p50_us);
                for (int i = 0; i < 200; ++i) poll();
            }
        }
        if (!brpc && stream) {
            // The physical path of the appends: the same bytes as a plain
            // kernel TCP stream from this thread to a process on the
            // simulator's CPUs (a replicated append also sends them three times).
            const double mbs = StreamMBs();
            std::fprintf(g_out, "data  tcp stream %8u    - %10.0f %9.1f   (plain kernel TCP, 1 MiB messages back to back)\n",
                         kStreamMsg, mbs * 1e6 / kStreamMsg, mbs);
            if (mbs > 0 && append_1m_x1.mbs > 0) {
                const double r = append_1m_x1.mbs / mbs;
                // Each append sends its bytes to three replicas from this one
                // thread, the stream once: the stream's rate bounds it to a third.
                std::fprintf(g_out, "data  append 1 MiB x1 / tcp stream: ratio %.2f; bound %.2f (3 replicas)\n", r,
                             1.0 / 3);
                // What this thread sent, the three replicas' bytes, is what
                // the goal is set on.
                std::fprintf(g_out, "data  append 1 MiB x1 wire (3 replicas) / tcp stream: ratio %.2f (goal >= 0.5) %s\n",
                             3 * r, Verdict(3 * r, 0.5));
            }
        }
        if (!brpc && append_1m_x8.ops > 0 && append_1m_x64.ops > 0) {
            const double r = append_1m_x64.ops / append_1m_x8.ops;
            std::fprintf(g_out, "data  append 1 MiB x64 / x8: ratio %.2f (goal >= 1.0) %s; p99 x64 %.0f us\n", r,
                         Verdict(r, 1.0), append_1m_x64.p99_us);
        }
        sink.Stop();
        if (sections.Rows("ec"))
            for (const ECPoolSpec& ec : kECPools)
                if (!ECRows(path, brpc, ec, e, pools[ec.pool], &next_raw, sections.sizes)) return 1;
        if (sections.Rows("sparse")) {
            if (!SparseRows(path, "sp/rep", kPool, e, pool)) return 1;
            if (!SparseRows(path, "sp/ec", kECPools[0].pool, e, pools[kECPools[0].pool])) return 1;
        }
        for (int i = 0; i < 1000; ++i) poll();
        engine.reset();
    }
    sink.Stop();
    if (sections.Has("ctl") && ControlRows(&sim) != 0) return 1;
    ClearDataPathProcess();
    (void)sim.Stop();
    if (!sections.Has("sim")) return 0;
#ifdef TEVO_CHUNKSTORE_SIM_BENCH_PATH
    // The simulator's own rate (its benchmark, on its own port).
    std::fprintf(g_out, "the simulator's own rate (tevo_chunkstore_sim_bench):\n");
    std::fflush(g_out);
    if (FILE* p = popen(TEVO_CHUNKSTORE_SIM_BENCH_PATH " 2>/dev/null",
                        "r")) {  // a path of the build, no input
        char line[512];
        // Its table only: log records (they start with '[') and blank lines are left out.
        while (fgets(line, sizeof(line), p) != nullptr) {
            if (line[0] == '[' || line[0] == '\n' || line[0] == ' ') continue;
            std::fprintf(g_out, "  %s", line);
        }
        pclose(p);
    }
#endif
    return 0;
}

}  // namespace
}  // namespace moruk::tevo::store::cc

int main(int argc, char** argv) {
    moruk::tevo::store::cc::Sections sections;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos)
            sections.sizes.insert(static_cast<uint32_t>(std::stoul(a)));
        else
            sections.on.insert(a);
    }
    return moruk::tevo::store::cc::Main(sections);
}
