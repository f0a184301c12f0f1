// Shard reads and appends over RPC against the simulated chunk store (a child
// process), beside the RPC library's own echo with the same attachment,
// measured in the same run: calls/s, p50 and p99 from send to callback, for
// 4 KiB and 64 KiB with 1 and 64 calls in flight from one owning thread, and
// the create-request latency the senders record. The ratio to watch is
// client/echo calls/s (goal: at least 0.7); client/bare (the same request
// through a bare stub to the simulator) shows the client's own share.
//
// The simulator answers with a scripted answer (reads: the bytes asked for;
// appends: r 0 without storing), so its own store does not weigh in and
// its memory stays flat. The echo server runs in this process.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_echo_service.h"
#include "brpc/callback.h"
#include "brpc/channel.h"
#include "brpc/server.h"
#include "common/perf_clock.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "store/store_proto.h"
#include "tevo_log.h"

namespace moruk::tevo::store::cc {
namespace {

namespace sim = chunkstore_sim;
using Clock = std::chrono::steady_clock;

// The ids here must agree with the rest of the program: pool 4 is the pool that Chunk() puts into
// every chunk id, and vdisk 1 is the disk_id set in every request and in the map given to the
// client.
const char* const kScenario = R"({
  "pools": [{"poolId": 4, "chunkSize": 1048576, "totalPgCnt": 4, "replicas": 1, "cdmapVer": 7}],
  "servers": [{"name": "a", "vdisks": [{"vdiskId": 1}]}],
  "masters": [{}]
})";

// The pool id sits in the top 8 bits and n in the 56 below, so n must stay under 2^56. Chunk(4096)
// is 0x0400000000001000.
uint64_t Chunk(uint64_t n) { return (4ull << 56) | n; }

// Failed calls count in the rate and the percentiles too, so a row with a nonzero failed count
// does not describe successful calls alone.
struct Stats {
    double calls_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    int failed = 0;
};

// At most `window` calls in flight from this thread; start(done) issues one
// call whose completion must run done(ok) exactly once on any thread.
class Window {
public:
    // The window must be at least 1; with 0 the first wait in Run would never end.
    explicit Window(int window) : window_(window) {}
    // Issues every call from the calling thread, blocking while the window is full, and gathers
    // latencies from whichever threads run the callbacks. It needs at least one call, since the
    // percentiles index into lat_. It can be repeated on one Window because each run drains before
    // it returns, so the unlocked resets at the top meet no late callback.
    Stats Run(int calls, const std::function<void(std::function<void(bool)>)>& start) {
        lat_.clear();
        lat_.reserve(static_cast<size_t>(calls));
        failed_ = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) {
            {
                // The slot is taken before the send and the lock dropped before start(). A start()
                // that fails at once runs done(false) on this same thread, which locks mu_ again
                // and would deadlock if it were still held.
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [&] { return in_flight_ < window_; });
                ++in_flight_;
            }
            // Read after the wait for a slot, so time spent blocked on a full window is not part
            // of the call's latency.
            const auto sent = Clock::now();
            start([this, sent](bool ok) {
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
                std::lock_guard<std::mutex> g(mu_);
                lat_.push_back(us);
                if (!ok) ++failed_;
                --in_flight_;
                // Notified with mu_ still held, so Run cannot see the count reach zero and return,
                // letting the Window be destroyed, while the notify is still under way.
                cv_.notify_all();
            });
        }
        std::unique_lock<std::mutex> g(mu_);
        // Waits for the last callbacks, which write to lat_ through this. The elapsed time
        // therefore includes the tail, and the sort below needs no further guard against them.
        cv_.wait(g, [&] { return in_flight_ == 0; });
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::sort(lat_.begin(), lat_.end());
        Stats s;
        s.calls_per_s = static_cast<double>(lat_.size()) / secs;
        // With 5000 samples the sorted indexes are 2500 for p50 and 4950 for p99.
        s.p50_us = lat_[lat_.size() / 2];
        s.p99_us = lat_[std::min(lat_.size() - 1, lat_.size() * 99 / 100)];
        s.failed = failed_;
        return s;
    }

private:
    const int window_;
    std::mutex mu_;
    std::condition_variable cv_;
    int in_flight_ = 0;
    int failed_ = 0;
    std::vector<double> lat_;
};

// Lives on the heap because the controller and both messages must outlast the asynchronous call;
// EchoDone frees it.
struct EchoCall {
    brpc::Controller cntl;
    tevorpcbench::EchoRequest req;
    tevorpcbench::EchoResponse rsp;
    std::function<void(bool)> done;
};

void EchoDone(EchoCall* c) {
    c->done(!c->cntl.Failed());
    delete c;
}

// The same request straight through a stub to the simulator: the client's
// own cost is the difference.
struct BareCall {
    brpc::Controller cntl;
    ::store::ChunkIORequest req;
    ::store::ChunkIOResponse rsp;
    std::function<void(bool)> done;
};

// An RPC that went through can still carry an error in r, so both are checked before the call
// counts as good.
void BareDone(BareCall* c) {
    c->done(!c->cntl.Failed() && c->rsp.r() == 0);
    delete c;
}

// The record is embedded, so deleting the ReadCall in the callback frees the record with it.
struct ReadCall {
    SingleChunkIORequest rec;
    std::function<void(bool)> done;
};

int Main() {
    Logger::SetCoreSeverityLvl(severity::warning);
    test::ChunkStoreSimPeer peer(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    if (!peer.ready()) {
        std::fprintf(stderr, "simulator did not start: %s\n", peer.ready_line().c_str());
        return 1;
    }
    const uint32_t sizes[] = {4096, 65536};
    for (uint32_t size : sizes) {
        // One rule per size, told apart by chunk id: reads of 4096 bytes go to Chunk(4096) and get
        // exactly that many bytes back, which the client's length check relies on.
        sim::Rule read;
        read.set_face(sim::RPC_FACE);
        read.set_op(::store::READ);
        read.set_chunk(Chunk(size));
        read.mutable_answer()->set_data_length(size);
        read.mutable_answer()->set_attachment(std::string(size, 'r'));
        if (peer.AddRule(read) == 0) return 1;
    }
    // Names neither a chunk nor a length, as the appends of both sizes rely on this single rule.
    sim::Rule write;
    write.set_face(sim::RPC_FACE);
    write.set_op(::store::WRITE);
    write.mutable_answer()->set_r(0);
    if (peer.AddRule(write) == 0) return 1;

    brpc::Server echo_server;
    echo_server.AddService(new rpcbench::EchoImpl, brpc::SERVER_OWNS_SERVICE);
    // Port 0 lets the system pick a free port, which is why the channel below asks the server for
    // its listening address.
    if (echo_server.Start("127.0.0.1:0", nullptr) != 0) return 1;
    brpc::Channel echo_channel;
    brpc::ChannelOptions eo;
    eo.timeout_ms = 5000;
    if (echo_channel.Init(butil::endpoint2str(echo_server.listen_address()).c_str(), &eo) != 0) return 1;
    tevorpcbench::EchoService_Stub echo(&echo_channel);

    ChunkClientOptions options;
    options.cs_rpc_timeout_ms = 5000;
    ChunkServerClientImpl core(0);
    core.Init(&options);
    ::store::ChunkDistributionMapResponse map;
    ::store::VDiskInfo* v = map.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    // Client requests carry only a disk id, so this map, which ties vdisk 1 to the simulator's RPC
    // address, has to reach core before the first of them.
    v->set_vdisk_id(1);
    v->set_io_address("10.9.0.1:7300@0," + peer.addresses().servers(0).rpc());
    core.NotifyCDMapChanged(&map);

    brpc::Channel sim_channel;
    if (sim_channel.Init(peer.addresses().servers(0).rpc().c_str(), &eo) != 0) return 1;
    ::store::ChunkServerService_Stub bare(&sim_channel);

    std::printf("%-6s %6s %5s | %10s %9s %9s | %10s %9s %9s | %6s | %10s %6s | %9s | %s\n", "op", "size",
                "fly", "calls/s", "p50 us", "p99 us", "echo c/s", "p50 us", "p99 us", "/echo", "bare c/s",
                "/bare", "create ns", "failed");
    for (const char* op : {"read", "append"}) {
        const bool is_read = op[0] == 'r';
        for (uint32_t size : sizes) {
            const std::string bytes(size, 'a');
            common::IOSlice data;
            data.append(bytes);
            for (int fly : {1, 64}) {
                // Larger blocks and a window of one get fewer calls: 5000 and 3000 for 4 KiB and
                // 64 KiB with one in flight, 40000 and 20000 with 64.
                const int calls = fly == 1 ? (size > 4096 ? 3000 : 5000) : (size > 4096 ? 20000 : 40000);
                Window w(fly);
                auto echo_one = [&](std::function<void(bool)> done) {
                    auto* c = new EchoCall;
                    c->req.set_message("m");
                    c->cntl.request_attachment().append(bytes);
                    c->done = std::move(done);
                    echo.Echo(&c->cntl, &c->req, &c->rsp, brpc::NewCallback(&EchoDone, c));
                };
                auto client_one = [&](std::function<void(bool)> done) {
                    if (is_read) {
                        auto* c = new ReadCall;
                        c->rec.op_ = OP_READ;
                        c->rec.chunk_id_ = Chunk(size);
                        c->rec.address_.disk_id = 1;
                        c->rec.data_length_ = size;
                        c->done = std::move(done);
                        const int rc = core.AioReadChunkWithBrpc(
                            &c->rec,
                            [c](int r, SingleChunkIORequest* rec, void*) {
                                // A short read counts as failed even when r is 0.
                                c->done(r == 0 && rec->data_.size() == rec->data_length_);
                                delete c;
                            },
                            nullptr);
                        // A nonzero return is taken to mean that the callback will not run, so
                        // this branch completes and frees the call itself. If both happened, c
                        // would be freed twice.
                        if (rc != 0) {
                            c->done(false);
                            delete c;
                        }
                        return;
                    }
                    auto* rec = new ECSingleChunkIORequest;
                    rec->op_ = OP_APPEND;
                    rec->chunk_id_ = Chunk(1);
                    rec->address_.disk_id = 1;
                    rec->data_length_ = size;
                    rec->data_ = data;
                    // Moved to the heap so that the callback holds only plain pointers; whichever
                    // path finishes the append runs it once and deletes it.
                    auto* d = new std::function<void(bool)>(std::move(done));
                    const int rc = core.SendECAppendChunkRequestWithBrpc(
                        rec,
                        [rec, d](int r, brpc::Controller* cntl, SingleChunkIORequest*,
                                 ::store::ChunkIOResponse* rsp, void*) {
                            // The callback takes ownership of the controller and response as well
                            // as of rec and d. Only r is used, so both can go before done runs.
                            delete cntl;
                            delete rsp;
                            (*d)(r == 0);
                            delete d;
                            delete rec;
                        },
                        nullptr);
                    if (rc != 0) {
                        (*d)(false);
                        delete d;
                        delete rec;
                    }
                };
                auto bare_one = [&](std::function<void(bool)> done) {
                    auto* c = new BareCall;
                    c->req.set_chunk_id(is_read ? Chunk(size) : Chunk(1));
                    c->req.set_type(is_read ? ::store::READ : ::store::WRITE);
                    c->req.set_disk_id(1);
                    c->req.set_data_length(size);
                    c->req.set_is_client(true);
                    // Creates the empty submessage so that the field is present in the request.
                    c->req.mutable_lc();
                    if (!is_read) c->cntl.request_attachment().append(bytes);
                    c->done = std::move(done);
                    bare.DealChunkIORequest(&c->cntl, &c->req, &c->rsp, brpc::NewCallback(&BareDone, c));
                };
                // Warm all three, then measure in turn.
                w.Run(200, echo_one);
                // Warm-up results are dropped, so failures in them do not reach the table.
                w.Run(200, bare_one);
                w.Run(200, client_one);
                const Stats e = w.Run(calls, echo_one);
                const Stats b = w.Run(calls, bare_one);
                const Stats c = w.Run(calls, client_one);
                const uint64_t create_ns = is_read ? core.ReadReqLatencyMean() : core.AppendReqLatencyMean();
                // Both ratios have the client's rate on top: 80000 calls/s against an echo of
                // 100000 prints 0.80. The last column adds up the failures of all three measured
                // runs.
                std::printf(
                    "%-6s %6u %5d | %10.0f %9.1f %9.1f | %10.0f %9.1f %9.1f | %6.2f | %10.0f %6.2f | %9llu | %d\n",
                    op, size, fly, c.calls_per_s, c.p50_us, c.p99_us, e.calls_per_s, e.p50_us, e.p99_us,
                    c.calls_per_s / e.calls_per_s, b.calls_per_s, c.calls_per_s / b.calls_per_s,
                    static_cast<unsigned long long>(create_ns), c.failed + e.failed + b.failed);
                std::fflush(stdout);
            }
        }
    }
    echo_server.Stop(0);
    echo_server.Join();
    return 0;
}

}  // namespace
}  // namespace moruk::tevo::store::cc

int main() { return moruk::tevo::store::cc::Main(); }
