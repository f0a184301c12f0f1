// Flow control: its start and clean, the sync buffers carved from the buffer
// region (and taken back with it), worker colours from the backlog and the
// XRC receive rings, endpoint credits from the worker colours and the RC
// receive rings, the FC_SYNC sent through the data path and taken on
// receipt, the credits of the send path, and resets. The timer function is
// driven by the test through the timer poller; the data path is the
// stand-in's seam.
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRc = Bit(QK_TRANS_RC);
constexpr uint8_t kXrc = Bit(QK_TRANS_XRC);
constexpr uint64_t kRegionLen = 4u << 20;
constexpr uint32_t kMeta = 256;  // the default meta block: one sync buffer

// What the data path was asked to send.
struct Sent {
    qk_ep_t* ep;
    qk_worker_t* worker;
    void* base;
    Bytes bytes;
    int iov_num;
    Mode mode;
    int cls;
    void* send_ctx;
};
std::vector<Sent> g_sent;
int g_send_result = 0;
std::vector<void*> g_returned;

int RecordSend(qk_ctx_t*, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg, Mode* mode, uint8_t* cls,
               void* send_ctx) {
    const auto* p = static_cast<const uint8_t*>(msg->iov[0].iov_base);
    g_sent.push_back({ep, worker, msg->iov[0].iov_base, Bytes(p, p + msg->iov[0].iov_len), msg->iov_num, *mode,
                      cls != nullptr ? *cls : -1, send_ctx});
    return g_send_result;
}

void RecordReturn(BufVectorT* msg) { g_returned.push_back(msg->iov[0].iov_base); }

// One sync entry as on the wire.
Bytes Entry(uint8_t colour, uint32_t credit) {
    Bytes e(QK_FC_SYNC_ENTRY_LEN, 0);
    e[0] = colour;
    memcpy(&e[4], &credit, sizeof(credit));
    return e;
}

Bytes Entries(std::initializer_list<std::pair<uint8_t, uint32_t>> list) {
    Bytes b;
    for (const auto& [colour, credit] : list) {
        const Bytes e = Entry(colour, credit);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

struct FreeRegion {
    void operator()(char* p) const { free(p); }
};

class FcTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_sent.clear();
        g_send_result = 0;
        g_returned.clear();
        qk_set_send_message_seam(RecordSend);
        qk_set_return_mem_seam(RecordReturn);
    }

    void TearDown() override {
        if (ctx_ != nullptr && get_qk_ctx() == ctx_) {
            rpc_write_lock();
            for (qk_ep_t* ep : eps_) {
                qk_ep_array_remove(ctx_->ep_array, ep->handle);
                ep_totally_free(ep);
            }
            rpc_write_unlock();
        }
        TransportTest::TearDown();
        qk_set_send_message_seam(nullptr);
        qk_set_return_mem_seam(nullptr);
        regions_.clear();
    }

    // Two workers and `domains` domains with flow control `fc` and io_depth
    // 4, over the given kinds: client domains of priority 0 and 1, then
    // server ones.
    void Start(uint8_t kinds, uint8_t fc = 1, uint32_t domains = 1) {
        InitOptions o = BaseOptions();
        o.transport = kinds;
        o.domain_num = domains;
        for (uint32_t d = 0; d < domains; ++d)
            o.domains[d] = {static_cast<uint8_t>(d % 2), fc, d < 2 ? QK_SERVICE_CLIENT : QK_SERVICE_SERVER, 4};
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        f_ = ctx_->fc_priv;
        ASSERT_NE(f_, nullptr);
    }

    // A 4 MiB buffer region with 2 MiB chunks; its MR id.
    int RegisterBuf() {
        env_ = std::make_unique<ScopedEnv>("QK_CHUNK_SIZE", "2M");
        regions_.emplace_back(static_cast<char*>(aligned_alloc(64, kRegionLen)));
        return RegisterMem(regions_.back().get(), kRegionLen, QK_MR_BUF);
    }

    // A client endpoint of the kind in the endpoint array, with its flow
    // control record; freed by the fixture.
    qk_ep_t* NewEp(uint8_t kind = QK_TRANS_RC, uint8_t peer_workers = 2) {
        rpc_write_lock();
        qk_ep_t* ep = qk_ep_alloc(ctx_, true);
        ep->trans_kind = kind;
        ep->peer_worker_num = peer_workers;
        const int ret = ctx_->fc->fc_new_ep(ctx_, ep);
        if (ret == 0) qk_ep_array_insert(ctx_->ep_array, ep->handle, ep);
        rpc_write_unlock();
        EXPECT_EQ(ret, 0);
        eps_.push_back(ep);
        return ep;
    }

    // One turn of the 5 ms timer, through the timer poller.
    void Tick(uint64_t us = 5000) {
        TestClock::AdvanceUs(us);
        update_clock(ctx_);
        qk_poller_run_timer(ctx_, &ctx_->workers[0], 0, ctx_->clock, 0);
    }

    void Backlog(uint32_t w, uint64_t received, uint64_t returned) {
        ctx_->workers[w].dstat[0].received = received;
        ctx_->workers[w].dstat[0].returned = returned;
    }
    uint8_t Colour(uint32_t w) const { return ctx_->workers[w].fc_priv->dom[0].colour; }

    // Traffic from the endpoint's peer seen by worker w.
    static void EpReceived(qk_ep_t* ep, uint32_t w, uint64_t n) {
        static_cast<uint64_t*>(ep->domain_data[0])[w * 4 + 2] = n;
    }
    static qk_fc_ep_domain_t& Dom(qk_ep_t* ep, uint32_t d = 0) { return ep->fc_data->dom[d]; }

    // An FC_SYNC from the peer, as the receive path hands it to the hooks.
    int Receive(qk_ep_t* ep, Bytes meta, uint8_t cls = QK_MSG_CLASS_FC_SYNC) {
        qk_channel_t ch{};
        ch.owner = ep;
        qk_wr_t wr{};
        wr.ch = &ch;
        wr.rx.meta = meta.data();
        wr.rx.meta_len = static_cast<uint16_t>(meta.size());
        wr.rx.cls = cls;
        received_meta_ = meta.data();
        return qk_hook_run(QK_HOOK_TYPE_PRE_RECV_DONE, ctx_, &ctx_->workers[1], nullptr, &wr);
    }

    // The send completion of a sync the data path was asked for.
    int Complete(qk_ep_t* ep, uint8_t cls = QK_MSG_CLASS_FC_SYNC, uint32_t w = 1) {
        qk_channel_t ch{};
        ch.owner = ep;
        qk_wr_t wr{};
        wr.ch = &ch;
        wr.tx.cls = cls;
        uint32_t d = 0;
        return qk_hook_run(QK_HOOK_TYPE_PRE_SEND_DONE, ctx_, &ctx_->workers[w], &wr, &d);
    }

    qk_ctx_t* ctx_ = nullptr;
    qk_fc_ctx_t* f_ = nullptr;
    std::vector<qk_ep_t*> eps_;
    std::unique_ptr<ScopedEnv> env_;
    std::vector<std::unique_ptr<char, FreeRegion>> regions_;
    const void* received_meta_ = nullptr;
};

// ---------------------------------------------------------------------------
// Start, clean and the sync buffers.

// What the start sets up, what the buffer region adds: 4096 meta-block-sized
// buffers in one allocation; before it an endpoint of an RDMA context gets
// -1750, after it one buffer per domain.
TEST_F(FcTest, StartSetsUpTimerAndHooksAndTheBufferRegionCarvesTheSyncBuffers) {
    Start(kRc);
    EXPECT_EQ(ctx_->fc, get_flow_control(0));
    EXPECT_EQ(get_flow_control(1), nullptr);
    EXPECT_EQ(ctx_->clock->timer_num, 1u);
    EXPECT_EQ(f_->timer.type, QK_LPT_TIMER_PERIODIC);
    EXPECT_EQ(f_->timer.timeout, 5);
    EXPECT_EQ(f_->timer.fn, qk_normal_fc_timer);
    const std::pair<uint8_t, qk_hook_fn_t> hooks[] = {
        {QK_HOOK_TYPE_POST_REG_MEM, qk_normal_fc_hook_get_sync_buf},
        {QK_HOOK_TYPE_PRE_UNREG_MEM, qk_normal_fc_hook_put_sync_buf},
        {QK_HOOK_TYPE_PRE_SEND_DONE, qk_normal_fc_hook_pre_send_done},
        {QK_HOOK_TYPE_PRE_RECV_DONE, qk_normal_fc_hook_pre_recv_done}};
    for (const auto& [type, fn] : hooks) {
        EXPECT_EQ(g_qk_hooks->entries[type][0].fn, fn) << int{type};
        EXPECT_EQ(g_qk_hooks->entries[type][0].priority, 90) << int{type};
    }
    for (uint32_t w = 0; w < 2; ++w) ASSERT_NE(ctx_->workers[w].fc_priv, nullptr);
    EXPECT_EQ(ctx_->workers[0].fc_priv->policy_num, 2u);

    rpc_write_lock();
    qk_ep_t* early = qk_ep_alloc(ctx_, true);
    EXPECT_EQ(ctx_->fc->fc_new_ep(ctx_, early), -1750);
    EXPECT_EQ(early->fc_data, nullptr);
    ep_totally_free(early);
    rpc_write_unlock();
    EXPECT_EQ(LogCapture::Count("Failed to allocate flow control sync buffer.\n"), 1);

    ASSERT_EQ(RegisterBuf(), 0);
    ASSERT_NE(f_->sync_pool, nullptr);
    EXPECT_EQ(f_->sync_pool->len, 4096 * kMeta);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 4096u);
    qk_ep_t* ep = NewEp();
    EXPECT_EQ(reinterpret_cast<uint64_t>(Dom(ep).sync_buf), f_->sync_pool->addr);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 4095u);
    EXPECT_EQ(ep->fc_data->policy_num, 2u);
    rpc_write_lock();
    EXPECT_EQ(ctx_->fc->fc_new_ep(ctx_, ep), -1711);
    rpc_write_unlock();
    EXPECT_EQ(LogCapture::Count("ep flow control information already initialized.\n"), 1);
    // The next buffers follow one meta block apart.
    qk_ep_t* next = NewEp();
    EXPECT_EQ(reinterpret_cast<uint64_t>(Dom(next).sync_buf), f_->sync_pool->addr + kMeta);
}

// A context without an RDMA kind never sends a sync: the buffer region
// carves nothing, its endpoints need no buffer, and its timer sends nothing.
TEST_F(FcTest, TcpOnlyContextKeepsNoSyncBuffers) {
    Start(Bit(QK_TRANS_POSIX_TCP));
    ASSERT_EQ(RegisterBuf(), 0);
    EXPECT_EQ(f_->sync_pool, nullptr);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 0u);
    qk_ep_t* ep = NewEp(QK_TRANS_POSIX_TCP);
    ASSERT_NE(ep->fc_data, nullptr);
    EXPECT_EQ(Dom(ep).sync_buf, nullptr);
    Backlog(0, 4, 0);
    EpReceived(ep, 0, 1);
    Tick();
    EXPECT_EQ(Colour(0), QK_FC_RED);
    EXPECT_TRUE(g_sent.empty());
}

// The 4097th endpoint domain finds the ring empty; an endpoint that got some
// of its buffers before gives them back.
TEST_F(FcTest, TheEndpointDomainBeyondTheSyncBuffersGetsMinus1750) {
    Start(kRc, 1, 4);
    ASSERT_EQ(RegisterBuf(), 0);
    std::vector<std::unique_ptr<qk_ep_t, decltype(&free)>> bare;
    auto new_ep = [&](uint16_t mask) {
        bare.emplace_back(static_cast<qk_ep_t*>(calloc(1, sizeof(qk_ep_t))), &free);
        bare.back()->domain_mask = mask;
        return ctx_->fc->fc_new_ep(ctx_, bare.back().get());
    };
    rpc_write_lock();
    for (int i = 0; i < 1023; ++i) EXPECT_EQ(new_ep(0xf), 0);
    EXPECT_EQ(new_ep(0x7), 0);  // 4095 in use
    EXPECT_EQ(new_ep(0xf), -1750);
    EXPECT_EQ(bare.back()->fc_data, nullptr);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 1u);
    EXPECT_EQ(new_ep(0x1), 0);  // the 4096th
    EXPECT_EQ(new_ep(0x1), -1750);
    for (auto& ep : bare) ctx_->fc->fc_free_ep(ctx_, ep.get());
    rpc_write_unlock();
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 4096u);
}

// A sync buffer that comes back from a freed endpoint holds nothing of it
// when the next endpoint takes it.
TEST_F(FcTest, AReusedSyncBufferCarriesNothingOfItsLastEndpoint) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    std::vector<std::unique_ptr<qk_ep_t, decltype(&free)>> bare;
    rpc_write_lock();
    for (int i = 0; i < 4095; ++i) {
        bare.emplace_back(static_cast<qk_ep_t*>(calloc(1, sizeof(qk_ep_t))), &free);
        bare.back()->domain_mask = 1;
        EXPECT_EQ(ctx_->fc->fc_new_ep(ctx_, bare.back().get()), 0);
    }
    rpc_write_unlock();
    qk_ep_t* first = NewEp();
    Backlog(1, 4, 0);
    EpReceived(first, 1, 1);
    Tick();
    ASSERT_EQ(g_sent.size(), 1u);
    uint8_t* buf = Dom(first).sync_buf;
    rpc_write_lock();
    qk_ep_array_remove(ctx_->ep_array, first->handle);
    ep_totally_free(first);
    eps_.pop_back();
    rpc_write_unlock();
    qk_ep_t* next = NewEp();
    ASSERT_EQ(Dom(next).sync_buf, buf);
    EXPECT_EQ(Bytes(buf, buf + 16), Bytes(16, 0));
    rpc_write_lock();
    for (auto& ep : bare) ctx_->fc->fc_free_ep(ctx_, ep.get());
    rpc_write_unlock();
}

// Unregistering the buffer region takes every sync buffer out of use: none
// stays in the ring or on a live endpoint, and an endpoint freed later does
// not bring an old one back into a new pool.
TEST_F(FcTest, UnregisteringTheBufferRegionTakesItsSyncBuffersBack) {
    Start(kRc);
    const int mr = RegisterBuf();
    ASSERT_EQ(mr, 0);
    qk_ep_t* live = NewEp();
    qk_ep_t* leaving = NewEp();
    rpc_write_lock();
    qk_ep_array_remove(ctx_->ep_array, leaving->handle);  // waiting for its deferred free
    rpc_write_unlock();
    eps_.pop_back();

    UnRegisterMem(mr);
    EXPECT_EQ(f_->sync_pool, nullptr);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 0u);
    EXPECT_EQ(Dom(live).sync_buf, nullptr);
    EpReceived(live, 0, 1);
    Backlog(0, 4, 0);
    Tick();
    EXPECT_TRUE(g_sent.empty());

    ASSERT_EQ(RegisterMem(regions_.back().get(), kRegionLen, QK_MR_BUF), 0);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 4096u);
    NewEp();
    rpc_write_lock();
    ep_totally_free(leaving);
    rpc_write_unlock();
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 4095u);
}

// Only the region that runs the allocator holds the pool: a second buffer
// region, refused by the allocator, leaves it alone as it goes.
TEST_F(FcTest, ASecondBufferRegionLeavesThePoolAlone) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp();
    uint8_t* buf = Dom(ep).sync_buf;
    regions_.emplace_back(static_cast<char*>(aligned_alloc(64, 65536)));
    EXPECT_EQ(RegisterMem(regions_.back().get(), 65536, QK_MR_BUF), -12);
    UnRegisterMem(1);
    EXPECT_NE(f_->sync_pool, nullptr);
    EXPECT_EQ(qk_ring_count(f_->sync_ring), 4095u);
    EXPECT_EQ(Dom(ep).sync_buf, buf);
}

// Clean undoes the start; a start whose checkpoint registration fails
// undoes its own work and gives the code.
struct HealthProbe {
    std::vector<std::string> calls;
    int result = 0;
};
HealthProbe g_health;
int ProbeRegister(qk_ctx_t*, int id, qk_hc_value_fn_t fn) {
    g_health.calls.push_back("reg " + std::to_string(id) + (fn == fc_red_time ? " red_time" : " other"));
    return g_health.result;
}
void ProbeUnregister(qk_ctx_t*, int id, qk_hc_value_fn_t fn) {
    g_health.calls.push_back("unreg " + std::to_string(id) + (fn == fc_red_time ? " red_time" : " other"));
}

TEST_F(FcTest, CleanUndoesTheStartAndAFailedStartUndoesItself) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    g_health = HealthProbe{};
    rpc_write_lock();
    const qk_health_t* saved = ctx_->health;
    qk_health_t probe = *saved;
    probe.checkpoint_register = ProbeRegister;
    probe.checkpoint_unregister = ProbeUnregister;
    ctx_->health = &probe;
    auto expect_clean = [&] {
        EXPECT_EQ(ctx_->fc_priv, nullptr);
        EXPECT_EQ(ctx_->clock->timer_num, 0u);
        EXPECT_EQ(g_qk_hooks->entries[QK_HOOK_TYPE_POST_REG_MEM][0].fn, nullptr);
        EXPECT_EQ(g_qk_hooks->entries[QK_HOOK_TYPE_PRE_RECV_DONE][0].fn, nullptr);
        EXPECT_EQ(ctx_->workers[1].fc_priv, nullptr);
    };
    ctx_->fc->fc_clean(ctx_);
    expect_clean();
    g_health.result = -1741;
    EXPECT_EQ(ctx_->fc->fc_init(ctx_), -1741);
    expect_clean();
    g_health.result = 0;
    EXPECT_EQ(ctx_->fc->fc_init(ctx_), 0);
    EXPECT_NE(ctx_->fc_priv, nullptr);
    EXPECT_EQ(ctx_->clock->timer_num, 1u);
    ctx_->health = saved;
    rpc_write_unlock();
    EXPECT_EQ(g_health.calls, (std::vector<std::string>{"unreg 3 red_time", "reg 3 red_time", "unreg 3 red_time",
                                                        "reg 3 red_time"}));
}

// ---------------------------------------------------------------------------
// Worker colours.

// From Green a backlog of io_depth turns Red; from Red a tick that
// processed as much as the backlog left turns Green. A domain with flow
// control off stays Green. The health check reads how long it has been Red.
TEST_F(FcTest, BacklogTurnsAWorkerRedAndProcessingTurnsItGreen) {
    struct Step {
        uint64_t received, returned;
        uint8_t on, off;  // the colour with flow control on and off
    };
    const Step steps[] = {
        {3, 0, QK_FC_GREEN, QK_FC_GREEN},  // backlog 3 < 4
        {4, 0, QK_FC_RED, QK_FC_GREEN},    // backlog 4 = io_depth
        {8, 3, QK_FC_RED, QK_FC_GREEN},    // backlog 5, processed 3
        {9, 6, QK_FC_GREEN, QK_FC_GREEN},  // backlog 3, processed 3
    };
    for (int fc : {1, 0}) {
        SCOPED_TRACE(fc);
        Start(kRc, static_cast<uint8_t>(fc));
        uint64_t red_at = 0;
        for (const Step& s : steps) {
            Backlog(0, s.received, s.returned);
            Tick();
            const uint8_t want = fc != 0 ? s.on : s.off;
            EXPECT_EQ(Colour(0), want) << s.received;
            EXPECT_EQ(Colour(1), QK_FC_GREEN);
            if (want == QK_FC_RED && red_at == 0) red_at = get_current_time(ctx_);
            EXPECT_EQ(ctx_->workers[0].fc_priv->dom[0].red_since, want == QK_FC_RED ? red_at : 0);
            uint64_t values[1] = {99};
            fc_red_time(ctx_, values, &ctx_->workers[0]);
            EXPECT_EQ(values[0], want == QK_FC_RED ? get_current_time(ctx_) - red_at : 0);
        }
        EXPECT_EQ(LogCapture::Count("worker 0 domain 0 color changed, Green->Red: accumulated = 4, "
                                    "processed = 0, io_depth = 4.\n"),
                  fc);
        EXPECT_EQ(LogCapture::Count("worker 0 domain 0 color changed, Red->Green: accumulated = 3, "
                                    "processed = 3, io_depth = 4.\n"),
                  fc);
        QkExit();
        LogCapture::Clear();
    }
}

// An XRC receive ring with nothing free turns the worker Red even where
// flow control is off; a ring with room, or a failed query, does not.
TEST_F(FcTest, AnEmptyXrcReceiveRingTurnsTheWorkerRed) {
    Start(kXrc, 0);
    struct Query {
        uint32_t type;
        void* obj;
        uint8_t domain, dev;
    };
    std::vector<Query> queries;
    int answer = 0;
    uint32_t free_count = 0;
    Script(QK_TRANS_XRC).query = [&](uint32_t type, void* obj, void* out) {
        const auto* in = static_cast<const uint8_t*>(out);
        queries.push_back({type, obj, in[0], in[1]});
        memcpy(out, &free_count, sizeof(free_count));
        return answer;
    };
    Backlog(0, 100, 0);
    const struct {
        int answer;
        uint32_t free_count;
        uint8_t colour;
    } cases[] = {{0, 5, QK_FC_GREEN}, {0, 0, QK_FC_RED}, {-1719, 0, QK_FC_GREEN}, {0, 0, QK_FC_RED}};
    for (const auto& c : cases) {
        answer = c.answer;
        free_count = c.free_count;
        Tick();
        EXPECT_EQ(Colour(0), c.colour) << c.answer << " " << c.free_count;
    }
    ASSERT_EQ(queries.size(), 8u);  // each tick, for both workers
    EXPECT_EQ(queries[0].type, 2u);
    EXPECT_EQ(queries[0].obj, &ctx_->workers[0]);
    EXPECT_EQ(queries[1].obj, &ctx_->workers[1]);
    EXPECT_EQ(queries[0].domain, 0);
    EXPECT_EQ(queries[0].dev, ctx_->dev_slots[0].dev_id);
}

// fc_kick_timer makes the timer run at the next turn of the poller although
// the clock has not moved.
TEST_F(FcTest, KickRunsTheTimerAtTheNextTurn) {
    Start(kRc);
    Tick();
    Backlog(0, 4, 0);
    qk_poller_run_timer(ctx_, &ctx_->workers[0], 0, ctx_->clock, 0);
    EXPECT_EQ(Colour(0), QK_FC_GREEN);
    ctx_->fc->fc_kick_timer(ctx_);
    qk_poller_run_timer(ctx_, &ctx_->workers[0], 0, ctx_->clock, 0);
    EXPECT_EQ(Colour(0), QK_FC_RED);
}

// ---------------------------------------------------------------------------
// Endpoint credits and the sync.

// A worker that turned Red is sent to a peer once the peer has sent to it:
// one buffer with an entry per worker, class 8, from the timer's worker, on
// the domain's channel priority, to sub-queue 0. While it is in flight the
// domain is skipped; its completion ends that and is counted.
TEST_F(FcTest, AColourChangeIsSentOnceThePeerSendsAndTheDomainWaitsForTheCompletion) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp();
    qk_ep_t* tcp = NewEp(QK_TRANS_POSIX_TCP);
    ctx_->domains[0].priority = 1;
    Backlog(0, 4, 0);
    Tick();
    EXPECT_TRUE(g_sent.empty());  // nothing came from the peer yet
    EXPECT_EQ(Dom(ep).local[0].colour, QK_FC_RED);

    Backlog(0, 4, 4);  // Green again, still nothing from the peer
    Tick();
    EXPECT_TRUE(g_sent.empty());

    Backlog(0, 8, 4);
    EpReceived(ep, 0, 1);
    EpReceived(tcp, 0, 1);
    Tick();
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.ep, ep);
    EXPECT_EQ(s.worker, &ctx_->workers[0]);
    EXPECT_EQ(s.base, Dom(ep).sync_buf);
    EXPECT_EQ(s.iov_num, 1);
    EXPECT_EQ(s.cls, QK_MSG_CLASS_FC_SYNC);
    EXPECT_EQ(s.send_ctx, nullptr);
    EXPECT_EQ(s.mode.priority, 1);
    EXPECT_EQ(s.mode.remote_sub_queue, 0);
    EXPECT_EQ(s.bytes, Entries({{QK_FC_RED, 0}, {QK_FC_GREEN, 0}}));
    EXPECT_EQ(LogCapture::Count("domain 0 send color sync message: [0]=(Red, 0) [1]=(Green, 0) .\n"), 1);
    EXPECT_EQ(Dom(ep).sync_busy, 1);

    Backlog(0, 8, 8);
    EpReceived(ep, 0, 2);
    Tick();
    EXPECT_EQ(g_sent.size(), 1u);
    char busy[80];
    snprintf(busy, sizeof(busy), "ep 0x%lx domain id 0 sync buf is in used.\n", static_cast<unsigned long>(ep->handle));
    EXPECT_EQ(LogCapture::Count(busy), 1);

    EXPECT_EQ(Complete(ep, 0), QK_HOOK_CONTINUE);  // an application message
    EXPECT_EQ(Dom(ep).sync_busy, 1);
    EXPECT_EQ(Complete(ep), 0);
    EXPECT_EQ(Dom(ep).sync_busy, 0);
    EXPECT_EQ(static_cast<uint64_t*>(ep->domain_data[0])[1 * 4 + 1], 1u);
    EXPECT_EQ(ctx_->workers[1].dstat[0].stat_tx_done, 1u);

    Tick();
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].bytes, Entries({{QK_FC_GREEN, QK_FC_NO_LIMIT}, {QK_FC_GREEN, 0}}));
}

// An RC channel of the domain whose receive ring has nothing free gives no
// credit on any worker; other channels, or a ring with room, change nothing.
TEST_F(FcTest, AnEmptyRcReceiveRingGivesNoCredit) {
    Start(kRc, 0);
    ASSERT_EQ(RegisterBuf(), 0);
    uint32_t free_count = 0;
    std::vector<uint32_t> types;
    Script(QK_TRANS_RC).query = [&](uint32_t type, void*, void* out) {
        types.push_back(type);
        memcpy(out, &free_count, sizeof(free_count));
        return 0;
    };
    const struct {
        uint32_t state;
        uint8_t domain;
        uint32_t free_count;
        uint32_t credit;
    } cases[] = {
        {QK_CH_STATE_CONNECTED, 0, 0, 0},
        {QK_CH_STATE_CONNECTED, 0, 3, QK_FC_NO_LIMIT},
        {QK_CH_STATE_INIT, 0, 0, QK_FC_NO_LIMIT},
        {QK_CH_STATE_CONNECTED, 1, 0, QK_FC_NO_LIMIT},
    };
    for (const auto& c : cases) {
        qk_ep_t* ep = NewEp();
        rpc_write_lock();
        qk_channel_t* ch = TestKind(QK_TRANS_RC)->create_channel(ctx_, 0, ep, c.domain, 1);
        rpc_write_unlock();
        ch->state = c.state;
        free_count = c.free_count;
        Tick();
        for (uint32_t w = 0; w < 2; ++w) {
            EXPECT_EQ(Dom(ep).local[w].credit, c.credit) << c.state << " " << int{c.domain} << " " << c.free_count;
            EXPECT_EQ(Dom(ep).local[w].colour, c.credit == 0 ? QK_FC_RED : QK_FC_GREEN);
        }
        rpc_write_lock();
        TestKind(QK_TRANS_RC)->destroy_channel(ctx_, ch);
        rpc_write_unlock();
    }
    for (uint32_t t : types) EXPECT_EQ(t, 2u);
}

// A sync that cannot be posted is sent again at the next tick: a Green lost
// after a Red with no credit would otherwise hold the peer back for good.
TEST_F(FcTest, ASyncThatCannotBePostedIsSentAgain) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp();
    Backlog(0, 4, 0);
    EpReceived(ep, 0, 1);
    Tick();
    ASSERT_EQ(g_sent.size(), 1u);
    ASSERT_EQ(Complete(ep), 0);

    Backlog(0, 4, 4);
    g_send_result = -1719;
    Tick();
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].bytes[0], QK_FC_GREEN);
    EXPECT_EQ(Dom(ep).sync_busy, 0);

    g_send_result = 0;
    Tick();  // the peer cannot send: no new traffic
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[2].bytes, Entries({{QK_FC_GREEN, QK_FC_NO_LIMIT}, {QK_FC_GREEN, 0}}));
    EXPECT_EQ(Dom(ep).sync_busy, 1);
}

// A reset clears what each side knows: the peer's sub-queues are Green
// again, and no sync goes out until a worker changes colour for the
// endpoint; the one that does then carries nothing from before the reset.
TEST_F(FcTest, AResetEndpointSendsNoSyncUntilAColourChanges) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp();
    Backlog(1, 4, 0);
    EpReceived(ep, 1, 1);
    Tick();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes, Entries({{QK_FC_GREEN, 0}, {QK_FC_RED, 0}}));
    ASSERT_EQ(Complete(ep), 0);
    ASSERT_EQ(Receive(ep, Entries({{QK_FC_RED, 0}, {QK_FC_RED, 0}})), 0);
    EXPECT_EQ(ctx_->fc->fc_take_credit(ctx_, ep, 0, 1, 0), -1748);

    rpc_write_lock();
    ctx_->fc->fc_reset_ep(ctx_, ep);
    rpc_write_unlock();
    EXPECT_EQ(ctx_->fc->fc_take_credit(ctx_, ep, 0, 1, 0), 0);
    EXPECT_NE(Dom(ep).sync_buf, nullptr);

    Backlog(1, 4, 4);  // worker 1 Green again
    EpReceived(ep, 0, 5);
    EpReceived(ep, 1, 5);
    Tick();
    Tick();
    EXPECT_EQ(g_sent.size(), 1u);

    Backlog(0, 4, 0);
    EpReceived(ep, 0, 6);
    Tick();
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].bytes, Entries({{QK_FC_RED, 0}, {QK_FC_GREEN, 0}}));
}

// ---------------------------------------------------------------------------
// Reception and credits.

// A Red entry with no credit refuses every send to that sub-queue until a
// Green sync comes; Green is never checked; a limit counts sends since the
// sync, and a failed post gives its credit back.
TEST_F(FcTest, CreditsFollowTheLastSync) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp();
    const qk_fc_t* fc = ctx_->fc;
    ASSERT_EQ(Receive(ep, Entries({{QK_FC_RED, 0}, {QK_FC_YELLOW, 2}})), 0);
    EXPECT_EQ(g_returned, std::vector<void*>{const_cast<void*>(received_meta_)});
    EXPECT_EQ(LogCapture::Count("domain 0 received color sync message: [0]=(Red, 0) [1]=(Yellow, 2) .\n"), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 0, 1, 0), -1748);
    EXPECT_EQ(Dom(ep).remote[0].used, 0u);

    EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 1, 1, 0), 0);
    EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 1, 1, 0), 0);
    EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 1, 1, 0), -1748);
    fc->fc_return_credit(ctx_, ep, 1, 1, 0);  // that post failed
    EXPECT_EQ(Dom(ep).remote[1].used, 1u);
    EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 1, 1, 0), 0);

    ASSERT_EQ(Receive(ep, Entries({{QK_FC_GREEN, 0}, {QK_FC_YELLOW, 2}})), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 0, 1, 0), 0);
    EXPECT_EQ(Dom(ep).remote[0].used, 0u);
    fc->fc_return_credit(ctx_, ep, 0, 1, 0);
    EXPECT_EQ(Dom(ep).remote[0].used, 0u);
    EXPECT_EQ(Dom(ep).remote[1].used, 0u);  // every sync starts the count again
    EXPECT_EQ(fc->fc_take_credit(ctx_, ep, 1, 1, 0), 0);

    // An endpoint without a record is never limited.
    qk_ep_t bare{};
    EXPECT_EQ(fc->fc_take_credit(ctx_, &bare, 0, 1, 0), 0);
}

// A credit is taken, and given back, for the worker the message reaches:
// the low byte of the sub-queue, or worker 0 when that is beyond the peer's
// workers.
TEST_F(FcTest, CreditsAreCountedForTheWorkerTheMessageReaches) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp(QK_TRANS_RC, 2);
    ASSERT_EQ(Receive(ep, Entries({{QK_FC_RED, 0}, {QK_FC_YELLOW, 100}})), 0);
    const qk_fc_t* fc = ctx_->fc;
    const struct {
        uint16_t sub_queue;
        uint32_t worker;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {257, 1}, {300, 0}, {0xffff, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub_queue);
        if (c.worker == 0) {
            EXPECT_EQ(fc->fc_take_credit(ctx_, ep, c.sub_queue, 1, 0), -1748);
        } else {
            EXPECT_EQ(fc->fc_take_credit(ctx_, ep, c.sub_queue, 1, 0), 0);
            EXPECT_EQ(Dom(ep).remote[1].used, 1u);
            fc->fc_return_credit(ctx_, ep, c.sub_queue, 1, 0);
            EXPECT_EQ(Dom(ep).remote[1].used, 0u);
        }
    }
}

// A sync sets no more entries than its length holds, than the peer has
// workers, or than the table has; the rest of the record stays as it was.
TEST_F(FcTest, AReceivedSyncSetsOnlyTheEntriesThePeerHas) {
    Start(kRc, 1, 2);
    ASSERT_EQ(RegisterBuf(), 0);
    const struct {
        size_t entries;
        uint8_t peer_workers;
        uint32_t set;
    } cases[] = {{40, 2, 2}, {40, 32, 32}, {1, 2, 1}, {2, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        qk_ep_t* ep = NewEp(QK_TRANS_RC, c.peer_workers);
        Bytes before(sizeof(qk_fc_ep_domain_t));
        memcpy(before.data(), &Dom(ep, 1), before.size());
        Bytes meta;
        for (size_t i = 0; i < c.entries; ++i) {
            const Bytes e = Entry(QK_FC_RED, 7);
            meta.insert(meta.end(), e.begin(), e.end());
        }
        meta.resize(meta.size() + 4);  // a cut entry is not one
        ASSERT_EQ(Receive(ep, meta), 0);
        for (uint32_t i = 0; i < QK_MAX_WORKER_NUM; ++i) {
            EXPECT_EQ(Dom(ep).remote[i].colour, i < c.set ? QK_FC_RED : QK_FC_GREEN) << i;
            EXPECT_EQ(Dom(ep).remote[i].limit, i < c.set ? 7u : 0u) << i;
        }
        EXPECT_EQ(memcmp(&Dom(ep, 1), before.data(), before.size()), 0);
    }
}

// Other messages go on to delivery; so does a sync on an endpoint without
// flow control, which is logged and never given back here.
TEST_F(FcTest, OnlySyncsOnEndpointsWithARecordAreTaken) {
    Start(kRc);
    ASSERT_EQ(RegisterBuf(), 0);
    qk_ep_t* ep = NewEp();
    EXPECT_EQ(Receive(ep, Entries({{QK_FC_RED, 0}}), 0), QK_HOOK_CONTINUE);
    EXPECT_EQ(Dom(ep).remote[0].colour, QK_FC_GREEN);

    rpc_write_lock();
    qk_ep_t* plain = qk_ep_alloc(ctx_, true);
    rpc_write_unlock();
    plain->peer_worker_num = 2;
    EXPECT_EQ(Receive(plain, Entries({{QK_FC_RED, 0}})), QK_HOOK_CONTINUE);
    EXPECT_EQ(LogCapture::Count("ep received FC_SYNC message but flow control is not enabled on ep"), 1);
    EXPECT_TRUE(g_returned.empty());
    rpc_write_lock();
    ep_totally_free(plain);
    rpc_write_unlock();
}

}  // namespace
}  // namespace qk_test
