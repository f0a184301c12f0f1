// Shard reads and appends per second, with p50/p99 round trips, at 4 KiB and
// 64 KiB with 1, 16 and 256 in flight from the engine's thread against
// tevo-chunkstore-sim in its own process over kernel TCP (run it under
// test/netns-run), beside the protocol client's own echo of the same sizes
// against tevo-net-echo-server in the same run (the ratio printed; goal: 4 KiB
// reads at 256 in flight reach at least 0.8 x echo). The same mix over RPC
// (use_brpc's senders) for comparison, the owning thread's CPU per operation,
// and the payload bytes the client copied (read bytes outside the receive
// buffers, append payloads not sharing the caller's blocks): goal 0.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/buffer/ioslice.h"
#include "common/log/logger.h"
#include "fixtures/ready_peer.h"
#include "network/messages/message.h"
#include "network/protocol/protocol_client.h"
#include "chunkclient/chunk_data_path_test_util.h"
#include "store/client/common/chunkserverclient/chunk_io_codec.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
using Clock = std::chrono::steady_clock;

constexpr int kEchoPort = 7330;
const uint32_t kSizes[] = {4096, 65536};
const int kInFlight[] = {1, 16, 256};

struct Result {
    double ops = 0;
    double p50_us = 0, p99_us = 0;
    double cpu_ns_per_op = 0;
    int failed = 0;
};


// Keeps `in_flight` operations going until `total` completed: send(i) starts
// number i (false: refused), poll() drives completions, which call done(i, r).
class Meter {
public:
    Result Run(int total, int in_flight, const std::function<bool(uint64_t)>& send,
               const std::function<void()>& poll) {
        started_.assign(total, {});
        lat_.clear();
        done_ = 0;
        failed_ = 0;
        int next = 0;
        const uint64_t cpu0 = ThreadCpuNs();
        const auto t0 = Clock::now();
        while (done_ < total) {
            while (next < total && next - done_ < in_flight) {
                started_[next] = Clock::now();
                if (!send(next)) {
                    ++failed_;
                    ++done_;
                }
                ++next;
            }
            poll();
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        Result r;
        r.ops = total / secs;
        r.cpu_ns_per_op = double(ThreadCpuNs() - cpu0) / total;
        r.failed = failed_;
        Percentiles(&lat_, &r.p50_us, &r.p99_us);
        return r;
    }
    void Done(uint64_t i, int r) {
        lat_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started_[i]).count());
        if (r != 0) ++failed_;
        ++done_;
    }

private:
    std::vector<Clock::time_point> started_;
    std::vector<double> lat_;
    int done_ = 0;
    int failed_ = 0;
};
Meter g_meter;

class EchoDispatcher : public network::Dispatcher {
public:
    bool MsgCanDispatch(int type) override { return type == 2; }
    using network::Dispatcher::MsgDispatch;
    void MsgDispatch(network::Controller* cntl, const iovec*, void* ctx) override {
        g_meter.Done(reinterpret_cast<uintptr_t>(ctx), cntl->error_code);
    }
};

int Total(uint32_t size) { return size <= 4096 ? 20000 : 4000; }

FILE* g_out = stdout;

void Print(const char* what, uint32_t size, int in_flight, const Result& r, double base) {
    std::fprintf(g_out, "%-12s %6u %4d %10.0f %8.1f %8.1f %8.0f %6d", what, size, in_flight, r.ops, r.p50_us, r.p99_us,
                r.cpu_ns_per_op, r.failed);
    if (base > 0) std::fprintf(g_out, "   %5.2f x echo", r.ops / base);
    std::fprintf(g_out, "\n");
    std::fflush(g_out);
}

int Main() {
    // The table goes to the real standard output; the log core's console
    // sink writes to descriptor 1, which from here on is standard error.
    g_out = fdopen(dup(1), "w");
    if (g_out == nullptr || dup2(2, 1) < 0) return 1;
    Logger::SetCoreSeverityLvl(severity::error);
    if (!InitDataPathProcess(4096)) {
        std::fprintf(stderr, "no data path: run under test/netns-run\n");
        return 1;
    }
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new EchoDispatcher);
    test::ReadyPeer echo({TEVO_NET_ECHO_SERVER_PATH, "10.9.0.1", std::to_string(kEchoPort), "--crc", "header"});
    test::ChunkStoreSimPeer sim(TEVO_CHUNKSTORE_SIM_PATH, kDataPathScenario);
    if (echo.ready().rfind("ready", 0) != 0 || !sim.ready()) {
        std::fprintf(stderr, "peers did not come up\n");
        return 1;
    }
    std::map<uint64_t, RecordingPool*> pools;
    auto engine = OpenEngine(sim, &pools);
    if (engine == nullptr) return 1;
    ChunkServerClient* cs = engine->cs_client();
    RecordingPool* rep = pools.at(kRepPool);
    const LocalDiskAddress target = ShardsOf(engine.get(), kRepPool)[0];
    const int32_t sq = network::GetTlsSubQueueId();
    auto poll = [&] { engine->ProcessCompletion(64); };

    // The echo baseline: the protocol client alone, same thread, same layer.
    network::ProtocolClient echo_client(sq);
    network::IoChannelOption co{"DEDICATED", "kernel-tcp", ""};
    if (!echo_client.Open("10.9.0.1:" + std::to_string(kEchoPort), co).ok()) return 1;

    std::set<const void*> read_records;
    auto reads_by_ptr = [&](const void* p) { return read_records.count(p) != 0; };
    uint64_t copied_bytes = 0, payload_unshared = 0;
    // Records go back to their free list at their completion; reads drop
    // their bytes at once (they are receive buffers). Over RPC the read bytes
    // are the RPC library's, not counted.
    std::map<void*, uint64_t> ids;
    std::vector<SingleChunkIORequest*> free_reads;
    std::vector<ReplicaChunkIORequest*> free_appends;
    bool count_copies = true;
    rep->on_done = [&](int r, void* req, void*) {
        auto it = ids.find(req);
        if (it == ids.end()) return;
        const uint64_t i = it->second;
        ids.erase(it);
        if (auto* q = static_cast<SingleChunkIORequest*>(req); reads_by_ptr(q)) {
            if (count_copies) {
                for (size_t b = 0; b < q->data_.backing_block_num(); ++b)
                    if (!InRegisteredRegion(q->data_.backing_block(b).data()))
                        copied_bytes += q->data_.backing_block(b).size();
            }
            q->data_.clear();
            free_reads.push_back(q);
        } else {
            free_appends.push_back(static_cast<ReplicaChunkIORequest*>(req));
        }
        g_meter.Done(i, r);
    };

    std::fprintf(g_out, "%-12s %6s %4s %10s %8s %8s %8s %6s\n", "path", "bytes", "infl", "ops/s", "p50_us", "p99_us",
                "cpu_ns/op", "fail");
    for (uint32_t size : kSizes) {
        const std::string bytes(size, 'b');
        common::IOSlice data;
        data.append(bytes);
        common::IOSlice none;
        // A chunk to read from, written once.
        const uint64_t read_chunk = (uint64_t{kRepPool} << 56) | (0x1000 + size);
        auto w = std::make_unique<ReplicaChunkIORequest>();
        w->chunk_id_ = read_chunk;
        w->data_length_ = size;
        w->chunk_size_ = size;
        ids[w.get()] = 0;
        g_meter.Run(1, 1, [&](uint64_t) { return cs->SendReplicaAppendChunkRequest(w.get(), data, none, target) == 0; },
                    poll);
        std::map<int, double> echo_rate;
        for (int in_flight : kInFlight) {
            const int total = Total(size);
            // echo
            alignas(8) uint8_t head[44];
            auto echo_send = [&](uint64_t i) {
                iovec v{head, sizeof(head)};
                network::WritableMessage<network::InnerMsg> m(&v);
                m->SetType(1);
                return echo_client.Send(0, 0, v, data, reinterpret_cast<void*>(i)).ok();
            };
            Result e = g_meter.Run(total, in_flight, echo_send, poll);
            echo_rate[in_flight] = e.ops;
            Print("echo", size, in_flight, e, 0);
            // reads
            std::vector<std::unique_ptr<SingleChunkIORequest>> reqs(in_flight);
            free_reads.clear();
            for (auto& q : reqs) {
                q = std::make_unique<SingleChunkIORequest>();
                q->op_ = OP_READ;
                q->chunk_id_ = read_chunk;
                q->address_ = target;
                q->data_length_ = size;
                q->shard_idx_ = kReplicaShardIdx;
                read_records.insert(q.get());
                free_reads.push_back(q.get());
            }
            auto take_read = [&](uint64_t i) {
                SingleChunkIORequest* q = free_reads.back();
                free_reads.pop_back();
                ids[q] = i;
                return q;
            };
            auto read_send = [&](uint64_t i) {
                SingleChunkIORequest* q = take_read(i);
                return cs->AioReadChunkWithRDMA(q, nullptr, nullptr) == 0;
            };
            Print("read", size, in_flight, g_meter.Run(total, in_flight, read_send, poll), e.ops);
            // appends, each to a chunk of its own at offset 0
            std::vector<std::unique_ptr<ReplicaChunkIORequest>> areqs(in_flight);
            free_appends.clear();
            for (auto& q : areqs) {
                q = std::make_unique<ReplicaChunkIORequest>();
                free_appends.push_back(q.get());
            }
            auto take_append = [&](uint64_t i) {
                ReplicaChunkIORequest* q = free_appends.back();
                free_appends.pop_back();
                ids[q] = i;
                return q;
            };
            uint64_t next_chunk = (uint64_t{kRepPool} << 56) | (uint64_t{size} << 32) | (uint64_t(in_flight) << 20);
            auto append_send = [&](uint64_t i) {
                ReplicaChunkIORequest* q = take_append(i);
                q->chunk_id_ = ++next_chunk;
                q->data_length_ = size;
                q->chunk_size_ = size;
                const common::IOSlice payload = MakeAppendPayload(data, none);
                if (payload.backing_block_num() != data.backing_block_num() ||
                    payload.backing_block(0).data() != data.backing_block(0).data())
                    payload_unshared += size;
                return cs->SendReplicaAppendChunkRequest(q, data, none, target) == 0;
            };
            Print("append", size, in_flight, g_meter.Run(total, in_flight, append_send, poll), e.ops);
            // The same over RPC.
            count_copies = false;
            auto rpc_read = [&](uint64_t i) {
                SingleChunkIORequest* q = take_read(i);
                return cs->AioReadChunkWithBrpc(q, [e = engine.get()](int r, SingleChunkIORequest* q2, void* a) {
                           e->ReceiveReadChunkResponse(r, q2, a);
                       }, nullptr) == 0;
            };
            Print("rpc-read", size, in_flight, g_meter.Run(total / 4, in_flight, rpc_read, poll), e.ops);
            auto rpc_append = [&](uint64_t i) {
                ReplicaChunkIORequest* q = take_append(i);
                q->chunk_id_ = ++next_chunk;
                q->data_length_ = size;
                q->chunk_size_ = size;
                return cs->SendReplicaAppendChunkRequestWithBrpc(
                           q, data, none, target,
                           [e = engine.get()](int r, ReplicaChunkIORequest* q2, brpc::Controller* c,
                                              ::store::ChunkIOResponse* p) {
                               e->ReceiveAppendChunkResponse(r, q2, c, p);
                           }) == 0;
            };
            Print("rpc-append", size, in_flight, g_meter.Run(total / 4, in_flight, rpc_append, poll), e.ops);
            count_copies = true;
            for (const auto& q : reqs) read_records.erase(q.get());
        }
    }
    std::fprintf(g_out, "client-copied payload bytes: reads %llu, appends %llu (goal 0)\n",
                static_cast<unsigned long long>(copied_bytes), static_cast<unsigned long long>(payload_unshared));
    echo_client.Close();
    for (int i = 0; i < 1000; ++i) poll();
    rep->on_done = nullptr;
    engine.reset();
    // The thread stops polling now: out of the transport's watch first.
    network::ProtocolClient::ClearPool();
    network::ThreadLocalClear();
    (void)sim.Stop();
    echo.Signal(SIGTERM);
    (void)echo.Stop();
    return 0;
}

}  // namespace
}  // namespace moruk::tevo::store::cc

int main() { return moruk::tevo::store::cc::Main(); }
