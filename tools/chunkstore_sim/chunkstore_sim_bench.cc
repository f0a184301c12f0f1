// The simulated chunk store's own rate, so that the chunk client's benchmarks
// can show it is not their bottleneck: 4 KiB and 64 KiB shard appends and
// reads on each face from a raw load generator, 32 requests outstanding.
//   RPC face: 32 threads of synchronous DealChunkIORequest calls, one chunk
//     each; baseline: the same calls against a bare ChunkServerService of
//     the RPC library in this process that answers with the same attachment
//     sizes and does nothing else.
//   Data face: one ProtocolClient thread keeping 32 hand-built 124-byte
//     blocks in flight (one chunk per slot); baseline: tevo-net-echo-server
//     (the layer's own protocol server echoing the data), same blocks.
// Run it under test/netns-run (kernel TCP on dummy0). Prints requests per
// second, MB/s and the ratio to the baseline.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/closure_guard.h"
#include "brpc/controller.h"
#include "brpc/server.h"
#include "common/buffer/ioslice.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "fixtures/ready_peer.h"
#include "network/network.h"
#include "network/protocol/kernel_tcp_options.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/spine/transport.h"
#include "store/client/common/chunkserverclient/chunk_io_msg.h"
#include "store/store_proto.h"

namespace {

using moruk::tevo::common::IOSlice;
namespace network = moruk::tevo::network;

// Serves both as the number of RPC threads and as the data-face window. It must not exceed 256,
// because ChunkOf has eight bits for the slot.
constexpr int kOutstanding = 32;
// Must equal the dataPort written out in kScenario below.
constexpr int kSimDataPort = 7350;
constexpr int kEchoPort = 7351;

// Pool 7 and vdisk 1 are the ones that ChunkOf and the requests use. The chunk size of 64 MiB
// leaves room for the appends: the RPC runs put at most 100 x 64 KiB, about 6.3 MiB, into one
// chunk.
const char* kScenario = R"({
  "pools": [{"poolId": 7, "chunkSize": 67108864, "totalPgCnt": 1, "replicas": 1, "cdmapVer": 1}],
  "servers": [{"name": "bench", "dataPort": 7350, "vdisks": [{"vdiskId": 1}]}],
  "masters": [{}]
})";

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Pool 7 sits in the top byte, the round above bit 8 and the slot in the low byte: slot 3 of round
// 2 is 0x0700000000000203. A new round thus gives 32 untouched chunks whose appends start at
// offset 0.
uint64_t ChunkOf(int slot, int round) { return (7ull << 56) | (static_cast<uint64_t>(round) << 8) | slot; }

// --- RPC face

// The baseline: answers like the store would (an empty attachment for an
// append, `data_length` bytes for a read) without keeping anything.
class BareChunkServer : public ::store::ChunkServerService {
public:
    void DealChunkIORequest(google::protobuf::RpcController* c, const ::store::ChunkIORequest* req,
                            ::store::ChunkIOResponse* rsp, google::protobuf::Closure* done) override {
        // Runs done when the method returns, which sends the response; the attachment must
        // therefore be filled before that.
        brpc::ClosureGuard guard(done);
        auto* cntl = static_cast<brpc::Controller*>(c);
        rsp->set_data_length(req->data_length());
        if (req->type() == ::store::READ) cntl->response_attachment().append(std::string(req->data_length(), 'r'));
    }
};

// Requests per second of `per_thread` calls on each of 32 threads, each on a
// chunk of its own; false results are counted as failures.
double RpcRun(const std::string& addr, ::store::ChunkIORequestType type, uint32_t size, int per_thread, int round,
              int* failures) {
    // One channel is shared by the threads, while stub, controller and messages belong to the
    // thread or the single call. Returns 0 if the channel cannot be set up, which Print shows as a
    // ratio of 0 when it happens to the baseline.
    brpc::Channel ch;
    brpc::ChannelOptions o;
    o.timeout_ms = 10000;
    if (ch.Init(addr.c_str(), &o) != 0) return 0;
    const std::string payload(size, 'a');
    // Each thread counts in its own element, so no lock is needed; the sum is taken after the
    // joins.
    std::vector<int> failed(kOutstanding, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kOutstanding; ++t) {
        // t is copied because the loop changes it; the rest is captured by reference and outlives
        // the threads, which are joined below.
        threads.emplace_back([&, t] {
            ::store::ChunkServerService_Stub stub(&ch);
            for (int i = 0; i < per_thread; ++i) {
                brpc::Controller c;
                ::store::ChunkIORequest req;
                req.set_type(type);
                req.set_disk_id(1);
                req.set_chunk_id(ChunkOf(t, round));
                // Calls of a thread are synchronous and its chunk is its own, so append i lands
                // exactly at the end, i * size. Reads fetch the head of the chunk again and again.
                req.set_offset(type == ::store::WRITE ? static_cast<uint32_t>(i) * size : 0);
                req.set_data_length(size);
                if (type == ::store::WRITE) c.request_attachment().append(payload);
                ::store::ChunkIOResponse rsp;
                stub.DealChunkIORequest(&c, &req, &rsp, nullptr);
                if (c.Failed() || rsp.r() != 0) ++failed[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    const double s = Seconds(t0);
    for (int f : failed) *failures += f;
    // Failed calls count towards the rate, so it has to be read together with the failure column.
    // With 600 calls per thread, 19200 calls in 2 s give 9600 per second.
    return kOutstanding * per_thread / s;
}

// Frees the chunks of one round so that the tool does not hold the data of all rounds at once.
// Results are not checked, since a purge has no part in the measured rates.
void RpcPurge(const std::string& addr, int round) {
    brpc::Channel ch;
    brpc::ChannelOptions o;
    if (ch.Init(addr.c_str(), &o) != 0) return;
    ::store::ChunkServerService_Stub stub(&ch);
    for (int t = 0; t < kOutstanding; ++t) {
        brpc::Controller c;
        ::store::ChunkIORequest req;
        req.set_type(::store::PURGE);
        req.set_disk_id(1);
        req.set_chunk_id(ChunkOf(t, round));
        ::store::ChunkIOResponse rsp;
        stub.DealChunkIORequest(&c, &req, &rsp, nullptr);
    }
}

// --- data face

struct Window {
    // Shared by DataRun, which takes slots and sends, and BenchReplies, which counts answers and
    // gives slots back. There is no lock, so replies must be dispatched on the thread that runs
    // DataRun.
    int done = 0;
    int failures = 0;
    std::vector<int> free_slots;
};

class BenchReplies : public network::Dispatcher {
public:
    explicit BenchReplies(Window* w) : w_(w) {}
    bool MsgCanDispatch(int type) override { return type == network::kChunkIOReplyType; }
    using network::Dispatcher::MsgDispatch;
    void MsgDispatch(network::Controller* cntl, const iovec* header, void* ctx) override {
        ++w_->done;
        network::ChunkIOReply r{};
        // The header is copied out instead of cast, which avoids any demand on its alignment. If
        // it is missing or too short, r stays zero and error_code alone decides.
        if (header->iov_base != nullptr && header->iov_len >= sizeof(r)) std::memcpy(&r, header->iov_base, sizeof(r));
        if (cntl->error_code != 0 || r.ret_ != 0) ++w_->failures;
        // ctx is not a pointer to anything: DataRun passed the slot number through it.
        w_->free_slots.push_back(static_cast<int>(reinterpret_cast<intptr_t>(ctx)));
    }

private:
    Window* w_;
};

void Poll(int sub_queue) {
    for (int priority : {0, 1})
        network::PollCompletion(static_cast<uint16_t>(sub_queue), QK_SERVICE_CLIENT, priority, 64);
}

// Requests per second of `count` blocks, 32 in flight, slot k on chunk k.
double DataRun(network::ProtocolClient* client, int sub_queue, Window* w, uint32_t io_type, uint32_t size, int count,
               int round) {
    // The window starts from scratch, so no reply of an earlier run may still be due; it would be
    // counted here and put its slot in twice.
    w->done = 0;
    w->failures = 0;
    w->free_slots.clear();
    for (int k = 0; k < kOutstanding; ++k) w->free_slots.push_back(k);
    // The next append offset per slot. All begin at 0, which is why an append run needs a round
    // whose chunks are still empty.
    std::vector<uint32_t> offsets(kOutstanding, 0);
    IOSlice payload;
    payload.append(std::string(size, 'd'));
    int sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // Bounds the run if replies stop coming; the rate is then computed from what was completed.
    const auto give_up = t0 + std::chrono::seconds(120);
    while (w->done < count && std::chrono::steady_clock::now() < give_up) {
        // A slot is taken out here and returns with its reply, so a chunk has at most one request
        // in flight and its appends arrive in order, however the slots interleave.
        while (sent < count && !w->free_slots.empty()) {
            const int slot = w->free_slots.back();
            w->free_slots.pop_back();
            network::ChunkIORequestMsg m;
            network::InitChunkIORequestMsg(&m);
            m.header.SetHeaderLength(sizeof(m));
            m.io_type = io_type;
            m.chunk_id = ChunkOf(slot, round);
            m.disk_id = 1;
            m.offset = io_type == network::kChunkIOAppend ? offsets[slot] : 0;
            m.data_length = size;
            // The offset can move on before the reply, because the slot is not used again until
            // then.
            if (io_type == network::kChunkIOAppend) offsets[slot] += size;
            iovec v{&m, sizeof(m)};
            const IOSlice data = io_type == network::kChunkIOAppend ? payload : IOSlice();
            // A refused Send brings no reply, so the request is counted as done on the spot;
            // otherwise the loop would wait for it until give_up.
            if (client->Send(1, 0, v, data, reinterpret_cast<void*>(static_cast<intptr_t>(slot))).code() != 0) {
                ++w->failures;
                ++w->done;
                w->free_slots.push_back(slot);
            }
            ++sent;
        }
        Poll(sub_queue);
    }
    return w->done / Seconds(t0);
}

// base is the rate of the same operation against the baseline; failures come from the simulated
// store's run alone.
struct Row {
    std::string face, op;
    uint32_t size;
    double rate, base;
    int failures;
};

// MB/s is decimal: 10000 requests of 4096 bytes per second print as 41.0. A baseline of 0 prints a
// ratio of 0 instead of dividing by it.
void Print(const std::vector<Row>& rows) {
    std::printf("%-6s %-7s %7s %12s %10s %14s %7s %8s\n", "face", "op", "size", "req/s", "MB/s", "baseline req/s",
                "ratio", "failed");
    for (const Row& r : rows)
        std::printf("%-6s %-7s %7u %12.0f %10.1f %14.0f %7.2f %8d\n", r.face.c_str(), r.op.c_str(), r.size, r.rate,
                    r.rate * r.size / 1e6, r.base, r.base > 0 ? r.rate / r.base : 0.0, r.failures);
}

}  // namespace

int main() {
    moruk::tevo::test::ChunkStoreSimPeer sim(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    if (!sim.ready()) {
        std::fprintf(stderr, "the tool did not start: run under test/netns-run\n");
        return 1;
    }
    std::vector<Row> rows;
    // RPC face against the bare service in this process.
    BareChunkServer bare;
    brpc::Server server;
    // bare lives on this stack and is declared before the server, so the server must not delete
    // it.
    server.AddService(&bare, brpc::SERVER_DOESNT_OWN_SERVICE);
    // Port 0 lets the kernel choose a free port, which is read back from listen_address below.
    if (server.Start("127.0.0.1:0", nullptr) != 0) return 1;
    const std::string bare_addr = "127.0.0.1:" + std::to_string(server.listen_address().port);
    const std::string rpc = sim.addresses().servers(0).rpc();
    // Counts on through both faces, 0 and 1 for RPC and 2 and 3 for data, so no run appends to an
    // id that has been purged.
    int round = 0;
    for (uint32_t size : {4096u, 65536u}) {
        const int per_thread = size == 4096 ? 600 : 100;  // at most 32 x 100 x 64 KiB = 200 MiB held
        int f = 0, bf = 0;
        const double app = RpcRun(rpc, ::store::WRITE, size, per_thread, round, &f);
        const double app_base = RpcRun(bare_addr, ::store::WRITE, size, per_thread, round, &bf);
        rows.push_back({"rpc", "append", size, app, app_base, f});
        // RpcRun adds to the counter, so it is cleared between the append and the read. The read
        // uses the same round because it needs the bytes just appended.
        f = 0;
        const double rd = RpcRun(rpc, ::store::READ, size, per_thread, round, &f);
        const double rd_base = RpcRun(bare_addr, ::store::READ, size, per_thread, round, &bf);
        rows.push_back({"rpc", "read", size, rd, rd_base, f});
        RpcPurge(rpc, round);
        ++round;
    }
    server.Stop(0);
    server.Join();

    // Data face against the layer's echo server.
    moruk::tevo::test::ReadyPeer echo(
        {TEVO_NET_ECHO_SERVER_PATH, "10.9.0.1", std::to_string(kEchoPort), "--crc", "header"});
    if (echo.ready().empty()) {
        std::fprintf(stderr, "no echo server: run under test/netns-run\n");
        return 1;
    }
    network::InitNetOption o = network::KernelTcpOptions("10.9.0.1", "header", QK_SERVICE_CLIENT);
    o.tcp_mem = int64_t{64} << 20;
    if (!network::GlobalInit(o).ok()) {
        std::fprintf(stderr, "the data network did not start: run under test/netns-run\n");
        return 1;
    }
    // The clients and Poll must use this same sub-queue, or the replies would not be collected.
    const int sub_queue = network::GetTlsSubQueueId();
    (void)network::ThreadLocalInit({sub_queue, {QK_SERVICE_CLIENT}});
    Window w;
    // The dispatcher keeps a pointer to w, so w is declared outside the block below and lives
    // until the queue has been cleared.
    network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new BenchReplies(&w));
    {
        network::IoChannelOption co{"DEDICATED", "kernel-tcp", ""};
        network::ProtocolClient to_sim(sub_queue), to_echo(sub_queue);
        if (to_sim.Open("10.9.0.1:" + std::to_string(kSimDataPort), co).code() != 0 ||
            to_echo.Open("10.9.0.1:" + std::to_string(kEchoPort), co).code() != 0) {
            std::fprintf(stderr, "cannot open the data connections\n");
            return 1;
        }
        for (uint32_t size : {4096u, 65536u}) {
            const int count = size == 4096 ? 20000 : 3000;
            const double app = DataRun(&to_sim, sub_queue, &w, network::kChunkIOAppend, size, count, round);
            // Saved now, because the baseline run that follows resets the window.
            const int f = w.failures;
            const double app_base = DataRun(&to_echo, sub_queue, &w, network::kChunkIOAppend, size, count, round);
            rows.push_back({"data", "append", size, app, app_base, f});
            const double rd = DataRun(&to_sim, sub_queue, &w, network::kChunkIORead, size, count, round);
            const int rf = w.failures;
            const double rd_base = DataRun(&to_echo, sub_queue, &w, network::kChunkIORead, size, count, round);
            rows.push_back({"data", "read", size, rd, rd_base, rf});
            // The purge goes over RPC, as the data face serves appends and reads only; both faces
            // reach the same chunks.
            RpcPurge(rpc, round);
            ++round;
        }
    }
    // The clients are already gone with their block. The rest is taken down in reverse order of
    // its setup: connections, dispatcher, this thread's state, then the whole layer.
    network::ProtocolClient::ClearPool();
    network::DispatcherQueue::GetDispatcherQueue()->Clear();
    network::ThreadLocalClear();
    network::GlobalClear();
    Print(rows);
    std::printf("\nbaselines: rpc = a bare ChunkServerService in this process (same attachment sizes);\n"
                "data = tevo-net-echo-server (appends echoed back, reads carry no data back)\n");
    return 0;
}
