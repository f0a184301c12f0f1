/*
 * Serves chunk appends and reads over the data network out of the shared SimChunkStore, and bends
 * the replies where a test's rule asks for it. Start brings the network layer and its polling
 * workers up once and then opens a listener; StopListener closes the listener alone, and the
 * destructor ends the workers and the layer. A request is decoded on the worker that received it,
 * matched against the rules, run on the store, recorded and answered, at once or through that
 * worker's timer. Withheld replies belong to their worker's thread, so a stop asks the workers to
 * flush them and waits before it closes the server.
 */
#include "chunkstore_sim/data_face.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "chunkstore_sim/poll_idle.h"
#include "common/timer/local_timer.h"
#include "network/common/transport_interface.h"
#include "network/messages/message.h"
#include "network/network.h"
#include "network/protocol/kernel_tcp_options.h"
#include "network/protocol/protocol_server.h"
#include "network/protocol/rdma_options.h"
#include "network/transport/spine/transport.h"
#include "store/client/common/chunkserverclient/chunk_io_msg.h"
#include "tevo_log.h"

namespace moruk::tevo::tools {

namespace sim = chunkstore_sim;
using network::ChunkIOReply;
using network::ChunkIORequestMsg;

namespace {

// Sub-queues 0 to 15 are allowed, as each one gets a worker thread.
constexpr int kMaxDataWorkers = 16;
// Used when a rule withholds the answer but names no time of its own.
constexpr uint32_t kHoldDefaultMs = 30000;
constexpr int64_t kDataTcpMem = int64_t{64} << 20;
// The kernel may stretch a sleep by its timer slack (50 µs by default):
// a nap of 50 µs took twice that. The pollers ask for the nap they name.
constexpr unsigned long kPollTimerSlackNs = 1000;

// A reply waiting in the receiving thread's timer queue; cancelled (at a
// stop) it goes out at once, so no request is left unanswered.
struct DelayedReply;
// One map per worker, touched by that thread alone and so without a lock. For the same reason
// another thread cannot flush it and has to ask through flush_gen.
thread_local std::map<uint64_t, DelayedReply*> tls_pending;

struct DelayedReply : common::LocalTimerContext {
    explicit DelayedReply(network::Closure* d) : done(d) {}
    void Run(uint64_t id) override { Answer(id); }
    void Cancel(uint64_t id) override { Answer(id); }
    void Answer(uint64_t id) {
        // The entry goes before the object does, so the map never keeps a dead pointer. The object
        // deletes itself last and must not be touched after Answer, whether the timer ran or was
        // cancelled.
        tls_pending.erase(id);
        done->Run();
        delete this;
    }
    network::Closure* done;
};

void FlushPending() {
    // The ids are copied first because cancelling a timer leads to Answer, which erases from the
    // map and would invalidate the iterator of a loop over it.
    std::vector<uint64_t> ids;
    for (const auto& [id, r] : tls_pending) ids.push_back(id);
    for (uint64_t id : ids) common::LocalTimer::GetInstance()->CancelTimer(id);
}

std::string ToString(const common::IOSlice& s) { return s.to_string(); }

class ChunkIoDispatcher : public network::Dispatcher {
public:
    explicit ChunkIoDispatcher(SimChunkStore* store) : store_(store) {}
    bool MsgCanDispatch(int type) override { return type == network::kChunkIORequestType; }
    using network::Dispatcher::MsgDispatch;

    // Every path must end with done being run exactly once: at once, after closing the connection,
    // or later through a DelayedReply that takes it over.
    void MsgDispatch(network::Controller* cntl, const iovec* header, iovec* reply, network::Closure* done) override {
        ChunkIORequestMsg req{};
        const bool whole = header->iov_len >= sizeof(ChunkIORequestMsg);
        // A header that is too short leaves req all zero; whole then marks the request as bad
        // further down.
        if (whole) std::memcpy(&req, header->iov_base, sizeof(req));
        ChunkIoCall call;
        // Any other io_type becomes 0, which is treated as a bad request and never reaches the
        // store.
        call.op = req.io_type == network::kChunkIOAppend ? ::store::WRITE
                  : req.io_type == network::kChunkIORead ? ::store::READ
                                                         : 0;
        call.vdisk = req.disk_id;
        call.chunk = req.chunk_id;
        call.offset = req.offset;
        call.data_length = req.data_length;
        call.meta_length = req.meta_length;
        call.io_flag = req.io_flag;
        if (req.has_lc != 0) call.lc_chunk_size = req.chunk_size;
        if (req.has_tx != 0) {
            call.tx_offset = req.tx_chunk_offset;
            call.tx_length = req.tx_length;
            call.code_shard = true;
        }
        std::string payload = ToString(cntl->request_data);
        // The received buffers go back to the transport now, on the receiving
        // thread while the connection lives, not when a withheld reply goes
        // out: by then the peer may have closed it and the transport freed
        // its channel (a buffer returned then races with that free).
        cntl->request_data.clear();
        size_t server = 0;
        std::string name;
        uint32_t data_port = 0;
        // Only the vdisks of servers with a data face are served here.
        const bool held = store_->VdiskServer(call.vdisk, &server, &name, &data_port) && data_port != 0;
        const int worker = network::GetTlsSubQueueId();

        // The record is made while payload is still complete; for an append its bytes are moved
        // into call below.
        sim::RequestRecord rec = RecordOf(sim::DATA_FACE, name, call, payload);
        bool bad = !whole || call.op == 0;
        if (call.op == ::store::WRITE) {
            // The sum is taken in 64 bits so that it cannot wrap: 0xffffffff + 1 stays 4294967296
            // and does not match an empty payload.
            if (uint64_t{call.data_length} + call.meta_length != payload.size()) {
                bad = true;
            } else {
                // The data is the payload's head: kept in place, not copied
                // (a copy of every appended byte on the one serving thread).
                call.meta = payload.substr(call.data_length);
                payload.resize(call.data_length);
                call.data = std::move(payload);
            }
        }
        rec.set_shard_ver(req.shard_ver);
        rec.set_lc_shard_idx(req.has_lc != 0 ? req.shard_idx : 0);
        rec.set_decode(req.is_decode_in_ec != 0);
        rec.set_priority(req.header.priority);
        // The worker's own sub-queue id, so the log shows which receiving queue a request arrived
        // on.
        rec.set_subq(static_cast<uint32_t>(worker));
        rec.set_channel_priority(static_cast<uint32_t>(cntl->channel_priority));

        sim::Rule rule;
        const bool fired = store_->MatchRule(sim::DATA_FACE, name, call.vdisk, call.chunk, call.op, "", &rule);
        ChunkIoResult res;
        // The order decides which error wins: a code set by a rule first, then a vdisk not held
        // here, then a malformed request. In these three cases the store is not touched.
        if (fired && rule.set_code())
            res.r = rule.code();
        else if (!held)
            res.r = kChunkNotExist;
        else if (bad)
            res.r = kWrongParameters;
        else
            res = store_->Io(std::move(call));
        if (fired) {
            // A negative delta becomes a large unsigned number, and the addition wraps back: -1
            // turns 5 into 4. The rule is applied to error results too.
            res.ex_length += static_cast<uint32_t>(rule.ex_length_delta());
            MoveReadLength(rule.read_length_delta(), call, &res);
        }
        rec.set_result(res.r);
        rec.set_ex_length(res.ex_length);
        // Recorded before the reply is sent, delayed or dropped, so a request whose answer is
        // withheld is already in the log. The record has the lengths as changed above, not the
        // changes made to the wire reply below.
        store_->Record(rec);

        ChunkIOReply out{};
        out.header.magic = network::kMsgMagic;
        out.header.version = network::kMsgVersion;
        out.header.SetType(network::kChunkIOReplyType);
        out.header.SetHeaderLength(sizeof(ChunkIOReply));
        out.ret_ = res.r;
        out.data_length_ = res.data_length;
        out.meta_length_ = res.meta_length;
        // A rule can pretend another map version; otherwise it is the store's current one for the
        // chunk.
        out.cdmap_ver_ = fired && rule.set_cdmap_ver() ? rule.cdmap_ver() : store_->CdmapVerOf(call.chunk);
        out.reserved2 = res.lc_chunk_size;
        out.reserved3 = -1;
        out.ex_length_ = res.ex_length;
        size_t block = sizeof(ChunkIOReply);
        cntl->response_data.clear();
        if (!fired) {
            // Data and meta go out as they are, without a joined copy first.
            if (!res.data.empty()) cntl->response_data.append(res.data);
            if (!res.meta.empty()) cntl->response_data.append(res.meta);
        }
        // Only a matched rule needs data and meta joined, since payload_delta may cut across both.
        // Without a rule the body stays empty and the append at the end is skipped.
        std::string body = fired ? res.data + res.meta : std::string();
        if (fired) {
            if (rule.attachment_delta() != 0)
                out.data_length_ += static_cast<uint32_t>(rule.attachment_delta());  // wraps as the wire does
            if (rule.wrap_lengths()) {
                // Adds 2^31 to the length sent while the payload stays as it is: 4096 goes out as
                // 0x80001000.
                out.data_length_ += 0x80000000u;
                out.meta_length_ += 0x80000000u;
            }
            if (rule.payload_delta() < 0)
                body.resize(body.size() - std::min<size_t>(body.size(), static_cast<size_t>(-rule.payload_delta())));
            else if (rule.payload_delta() > 0)
                body.append(static_cast<size_t>(rule.payload_delta()), '+');
            // Calculated in signed 64 bits so that a negative delta shortens the block. Only the
            // announced length changes; the reply itself is copied whole below.
            block = static_cast<size_t>(static_cast<int64_t>(block) + rule.reply_block_delta());
        }
        // The reply header vector has room for 128 bytes.
        std::memset(reply->iov_base, 0, sizeof(ChunkIOReply) + 1);
        std::memcpy(reply->iov_base, &out, sizeof(ChunkIOReply));
        reply->iov_len = block;
        if (!body.empty()) cntl->response_data.append(body);

        if (fired && (rule.close() || rule.reset())) {
            // The connection goes mid-request: no answer reaches the client.
            auto* t = network::TransportInterface::Get();
            if (rule.reset())
                t->ResetConnection(cntl->conn_id);
            else
                t->CloseConnection(cntl->conn_id);
            // The request must still be completed towards the layer, although its connection is
            // going away.
            done->Run();
            return;
        }
        uint32_t wait = fired ? rule.delay_ms() : 0;
        // Withholding overrides delay_ms: a rule with delay_ms 5, no_answer and no hold_ms waits
        // 30000 ms.
        if (fired && rule.no_answer()) wait = rule.hold_ms() != 0 ? rule.hold_ms() : kHoldDefaultMs;
        if (wait == 0) {
            done->Run();
            return;
        }
        auto* delayed = new DelayedReply(done);
        const uint64_t id = common::LocalTimer::GetInstance()->StartTimer(wait, delayed);
        // The id is known only once the timer has been started, so the entry is added afterwards;
        // FlushPending finds the reply through it.
        tls_pending[id] = delayed;
    }

private:
    SimChunkStore* store_;
};

}  // namespace

// layer_up stays true once set, while listening follows the listener. The mutex guards the
// settings and the start and stop; workers read the atomics without it.
struct ChunkStoreDataFace::Impl {
    SimChunkStore* store;
    bool layer_up = false;
    bool listening = false;
    std::string net = "kernel-tcp", mode, xrc_domain_file;
    std::string netns;  // "" this process's own
    std::string address;
    int workers = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flush_gen{0};
    std::atomic<int> flushed{0};
    std::unique_ptr<network::ProtocolServer> server;
    mutable std::mutex mu;

    void Flush() {
        // The counter is cleared before the generation is raised, or a quick worker's mark could
        // be wiped and the wait below would not end. The caller holds mu, which keeps two flushes
        // from mixing, and must not itself be a worker.
        flushed.store(0);
        flush_gen.fetch_add(1);
        while (flushed.load() < workers) std::this_thread::yield();
    }
};

ChunkStoreDataFace::ChunkStoreDataFace(SimChunkStore* store) : impl_(std::make_unique<Impl>()) {
    impl_->store = store;
}

ChunkStoreDataFace::~ChunkStoreDataFace() {
    // Has to come first, because its flush waits for workers that are still polling. The
    // dispatchers and the layer are cleared only after the joins, when no worker can use them.
    StopListener();
    if (!impl_->layer_up) return;
    impl_->stop.store(true);
    for (std::thread& t : impl_->threads) t.join();
    network::DispatcherQueue::GetDispatcherQueue()->Clear();
    network::GlobalClear();
}

// The values are read when the layer is first brought up; once it runs, a change has no effect on
// it.
void ChunkStoreDataFace::SetNetwork(const std::string& type, const std::string& mode,
                                    const std::string& xrc_domain_file) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->net = type;
    impl_->mode = mode;
    impl_->xrc_domain_file = xrc_domain_file;
}

void ChunkStoreDataFace::SetNetNamespace(const std::string& path) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->netns = path;
}

std::string ChunkStoreDataFace::Start() {
    std::string netns;
    {
        // The lock is released again before StartHere, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(impl_->mu);
        netns = impl_->netns;
    }
    if (netns.empty()) return StartHere();
    // A thread of its own enters the namespace: the layer's threads, made
    // from it on the first start, and every socket they make live there.
    std::string why;
    // setns moves only the calling thread, so the rest of the process stays in its own namespace.
    // The join follows at once, which is what allows capturing locals by reference.
    std::thread([&] {
        const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            why = "cannot enter the network namespace " + netns + ": " + std::strerror(errno);
        } else {
            why = StartHere();
        }
        if (fd >= 0) ::close(fd);
    }).join();
    return why;
}

std::string ChunkStoreDataFace::StartHere() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A second start is a success without effect; an empty string means success throughout.
    if (impl_->listening) return {};
    const sim::Scenario sc = impl_->store->CurrentScenario();
    std::string ip, address;
    int max_subq = 0;
    for (const auto& srv : sc.servers()) {
        if (srv.data_port() == 0) continue;  // no data face
        const std::string a = (srv.data_ip().empty() ? "10.9.0.1" : srv.data_ip()) + ":" + std::to_string(srv.data_port());
        if (address.empty()) {
            address = a;
            ip = srv.data_ip().empty() ? "10.9.0.1" : srv.data_ip();
        }
        // A single listener serves all data ports of the scenario, so servers with a data face
        // must agree on address and port. Those without one were skipped above.
        if (a != address) return "one data listener per process: " + a + " and " + address;
        // The highest sub-queue decides the number of workers: vdisks on 0 and 1 give max_subq 1
        // and two workers.
        for (const auto& v : srv.vdisks()) max_subq = std::max<int>(max_subq, static_cast<int>(v.subq()));
    }
    if (address.empty()) return "no chunk server with a data port";
    if (max_subq >= kMaxDataWorkers)
        return "receiving sub-queue " + std::to_string(max_subq) + " above " + std::to_string(kMaxDataWorkers - 1);
    if (!impl_->layer_up) {
        network::InitNetOption o = network::KernelTcpOptions(ip, "header", QK_SERVICE_SERVER);
        // A client on the user-space TCP kind is served on kernel TCP (for a
        // kernel-TCP client nothing changes).
        o.enable_tcp_cross_comm = true;
        o.max_io_worker_num = static_cast<uint32_t>(max_subq + 1);
        o.tcp_mem = kDataTcpMem;
        if (impl_->net == "rdma") network::UseRdma(&o, impl_->mode, kDataTcpMem);
        if (!impl_->xrc_domain_file.empty()) o.xrc_domain_file = impl_->xrc_domain_file;
        if (common::Error e = network::GlobalInit(o); !e.ok())
            return "the data network does not start: " + std::to_string(e.code());
        network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new ChunkIoDispatcher(impl_->store));
        std::atomic<int> up{0};
        std::atomic<bool> failed{false};
        Impl* im = impl_.get();
        for (int w = 0; w <= max_subq; ++w) {
            // up and failed are locals of StartHere captured by reference. A worker may use them
            // only until it has raised up, since StartHere can return after that; hence failed is
            // set first.
            im->threads.emplace_back([im, &up, &failed] {
                const int id = network::GetTlsSubQueueId();
                const bool ok = network::ThreadLocalInit({id, {QK_SERVICE_SERVER}}).ok();
                if (!ok) failed = true;
                up.fetch_add(1);
                if (!ok) return;
                uint64_t seen = 0;
                // Takes completions of both priorities and returns how many there were, which is
                // how the loop knows whether it is idle.
                auto poll = [id] {
                    int32_t used = 0;
                    for (int priority : {0, 1})
                        used += network::PollCompletion(static_cast<uint16_t>(id), QK_SERVICE_SERVER, priority, 64);
                    return used;
                };
                // A peer of tests, often on two cores beside the client it
                // serves: once idle for a while it naps between polls instead
                // of taking a core from the client (poll_idle.h).
                (void)::prctl(PR_SET_TIMERSLACK, kPollTimerSlackNs, 0, 0, 0);
                auto idle_since = std::chrono::steady_clock::now();
                while (!im->stop.load()) {
                    // Taken before the poll, so the idle time is measured from the start of the
                    // last poll that found work.
                    const auto now = std::chrono::steady_clock::now();
                    if (poll() > 0) {
                        idle_since = now;
                    } else {
                        switch (PollIdle(now - idle_since)) {
                            case PollIdleStep::kYield: sched_yield(); break;
                            case PollIdleStep::kNap: std::this_thread::sleep_for(kPollNap); break;
                            case PollIdleStep::kLongNap: std::this_thread::sleep_for(kPollLongNap); break;
                        }
                    }
                    // seen holds the last generation handled, so one request is flushed once per
                    // worker. The worker counts itself only after flushing, because Flush takes
                    // the count as proof that the replies were released.
                    if (const uint64_t g = im->flush_gen.load(); g != seen) {
                        seen = g;
                        FlushPending();
                        im->flushed.fetch_add(1);
                    }
                }
                FlushPending();
                // The replies released just above still need polling to leave, so the worker goes
                // on for a bounded number of rounds before it drops its thread state.
                for (int i = 0; i < 1000; ++i) poll();
                network::ThreadLocalClear();
            });
            // One at a time: worker w takes sub-queue id w.
            while (up.load() <= w) std::this_thread::yield();
        }
        impl_->workers = max_subq + 1;
        impl_->layer_up = true;
        if (failed) return "a data worker does not start";
    }
    impl_->server = std::make_unique<network::ProtocolServer>();
    network::IoServerOption option{nullptr, static_cast<uint32_t>(impl_->workers), 10000};
    if (int ret = impl_->server->Start(address, option); ret != 0) {
        // The layer and its workers stay up after a failed listen and listening stays false, so a
        // later Start tries the listener again.
        impl_->server.reset();
        return "cannot serve " + address + ": " + std::to_string(ret);
    }
    impl_->address = address;
    impl_->listening = true;
    return {};
}

void ChunkStoreDataFace::StopListener() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->listening) return;
    impl_->listening = false;
    // This must happen before the server stops, while the connections the replies travel on still
    // exist.
    impl_->Flush();  // withheld replies go out first
    impl_->server->Stop();
    impl_->server.reset();
    impl_->address.clear();
}

std::string ChunkStoreDataFace::Address() const {
    // Empty whenever no listener is open, since StopListener clears the address.
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->address;
}

}  // namespace moruk::tevo::tools
