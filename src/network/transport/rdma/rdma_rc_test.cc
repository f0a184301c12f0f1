// The RC kind over the soft verbs in a namespace of its own (test/netns-run
// --devices 2 --ib 2: dummy0 = 10.9.0.1 carried by soft0 as a RoCE v2 GID): a
// client and a server endpoint of one context (self-loopback) negotiate their
// queue pairs over the control connection and carry messages both ways;
// crafted channel-init messages, resets and the drain wait; every verbs
// object checked released at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/fixtures/echo_peer.h"
#include "network/transport/fixtures/app_log.h"
#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/rdma/rdma_fixture_test_util.h"
#include "network/transport/rdma/rdma_rc.h"
#include "network/transport/rdma/rdma_xrc.h"
#include "network/transport/spine/sched.h"
#include "network/transport/softverbs/soft_verbs.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

constexpr const char* kAddr = kRdmaAddr;
// The RC kind sizes each domain's pool for 128 channels: with 1 KiB data
// buffers two domains need about 250 MiB.
constexpr uint32_t kRawLen = 1024;
constexpr uint64_t kMemSize = uint64_t{272} << 20;
constexpr uint32_t kDataSlot = kRawLen;
constexpr uint32_t kMetaLen = 64;

EntityAddrT Addr(uint16_t port) {
    EntityAddrT a{};
    inet_pton(AF_INET, kAddr, &a.ip);
    a.port = htons(port);
    return a;
}

// A control port per test, so that a port in TIME_WAIT never refuses the next.
uint16_t NextPort() {
    static uint16_t port = 7300;
    return port++;
}

qk_rc_channel_t* FirstRc(uint64_t conn) {
    qk_ep_t* ep = Ep(conn);
    if (ep == nullptr || qk_list_empty(&ep->ch_list)) return nullptr;
    return qk_rc_ch(qk_channel_of(ep->ch_list.next));
}

// The RC kind started on soft0 with memory registered and worker 0 on the
// test's thread; the test drives the control cycles and polls.
class RdmaRcTest : public RdmaFixture {
protected:
    void SetUp() override {
        InitOptions o = ClientServerOptions();
        o.domains[0].io_depth = o.domains[1].io_depth = 512;
        Start(o, QK_SERVICE_CLIENT | QK_SERVICE_SERVER);
        a_ = Addr(NextPort());
        ASSERT_EQ(StartServer(&a_, 1, OnRdmaConn, nullptr), 0);
    }
    void Start(InitOptions o, uint16_t service) {
        ibv_port_attr pa = qk_soft::DefaultPortAttr();
        pa.active_mtu = IBV_MTU_2048;
        // 64 meta blocks of outgoing messages, then 64 data slots.
        StartKind(o, service, {kRawLen, kMemSize, 64, 64 * kDataSlot}, &pa);
    }

    // Rounds, moving the test clock past the one-second retry each time.
    bool TicksUntil(const std::function<bool()>& done, int ticks = 20) {
        for (int i = 0; i < ticks && !done(); ++i) {
            TestClock::AdvanceUs(1100000);
            RoundsUntil(done, 20);
        }
        return done();
    }
    static bool Available(uint64_t conn) {
        return (__atomic_load_n(&Ep(conn)->flags, __ATOMIC_ACQUIRE) & QK_EP_F_AVAILABLE) != 0;
    }
    uint64_t Open() {
        ConnOptions co{0, static_cast<uint16_t>(1u << kind_)};
        return OpenConnection(&a_, &co, nullptr, nullptr);
    }
    void SelfConnect() {
        client_ = Open();
        ASSERT_NE(client_, 0u);
        ASSERT_TRUE(RoundsUntil([&] { return ServerEp() != nullptr && AllConnected(client_) && AllConnected(Srv()); }));
        server_ = ServerEp()->handle;
    }
    uint64_t Srv() { return ServerEp() != nullptr ? ServerEp()->handle : 0; }
    // A completion the test makes up for a free request of rx, counted as
    // posted first: the request, or NULL when rx had none free.
    qk_wr_t* InjectReceive(ibv_cq* cq, qk_rdma_rx_info_t* rx, ibv_wc_status status, uint32_t byte_len, uint32_t qpn) {
        qk_wr_t* wr = nullptr;
        if (get_free_wr(rx, 1, &wr) != 1) return nullptr;
        __atomic_fetch_add(&rx->posted, 1, __ATOMIC_RELAXED);
        ibv_wc wc{};
        wc.wr_id = reinterpret_cast<uint64_t>(wr);
        wc.status = status;
        wc.opcode = status == IBV_WC_SUCCESS ? IBV_WC_RECV : static_cast<ibv_wc_opcode>(0);
        wc.byte_len = byte_len;
        wc.imm_data = htonl(qk_rdma_imm(0, 8, 0, kind_ == QK_TRANS_RC));
        wc.qp_num = qpn;
        return qk_soft::InjectCompletion(cq, wc) == 0 ? wr : nullptr;
    }
    // The queue pairs the kind names for a channel.
    uint32_t QueuePairs(qk_channel_t* ch) {
        qk_rdma_qps_t q{};
        return ctx_->transports[kind_]->query_channel(ctx_, QK_QUERY_QPS, ch, &q) == 0 ? q.num : 0;
    }
    // With a message the application still holds, resets the client's
    // channel by the kind's own transfer and waits until the server channel,
    // closed by the reset, has refused an init of the reconnecting client:
    // the held message keeps it from connecting.
    void ResetWhileAMessageIsHeld(qk_channel_t* cc, qk_channel_t* sc,
                                  int (*transfer)(qk_channel_t*, uint32_t, uint64_t)) {
        ASSERT_EQ(Send(client_, "held", "x"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
        rpc_write_lock();
        transfer(cc, QK_CH_EVENT_RESET, 0);
        rpc_write_unlock();
        EXPECT_EQ(cc->state, QK_CH_STATE_DISCONNECTED);
        ASSERT_TRUE(RoundsUntil([&] { return sc->state == QK_CH_STATE_CLOSED; }));
        const int refused = LogCapture::Count("recv init nego msg, but channel is not in INIT");
        ASSERT_TRUE(TicksUntil([&] {
            return LogCapture::Count("recv init nego msg, but channel is not in INIT") > refused;
        }));
        EXPECT_EQ(sc->state, QK_CH_STATE_CLOSED);
    }
    // A message from the server reaches the client's connection.
    void ServerReachesTheClient() {
        ASSERT_EQ(Send(server_, "again!!!", "y"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
        EXPECT_EQ(app_.got[0].conn, client_);
    }
    // Closing endpoints whose channels are still in INIT frees them through
    // the same reset and drain path: the server's queue pairs wait for an
    // init that never comes, because the client's could not be made (it
    // would retry a second later). No verbs object is left (the teardown).
    void CloseChannelsInInit() {
        const uint64_t client = Open();
        qk_ep_t* srv = ServerWithChannel();
        ASSERT_NE(srv, nullptr);
        qk_soft::FailNext(qk_soft::Call::kCreateQp, ENOMEM);
        for (int i = 0; i < 200 && qk_list_empty(&Ep(client)->ch_list); ++i) RunCycle(5);
        ASSERT_FALSE(qk_list_empty(&Ep(client)->ch_list));
        qk_channel_t* cc = Channels(client)[0];
        qk_channel_t* sc = Channels(srv->handle)[0];
        EXPECT_EQ(cc->state, QK_CH_STATE_INIT);
        EXPECT_EQ(QueuePairs(cc), 0u);
        EXPECT_EQ(LogCapture::Count("Failed to create IBV QP"), 1);
        EXPECT_EQ(sc->state, QK_CH_STATE_INIT);
        const int per_channel = kind_ == QK_TRANS_XRC ? 2 : 1;
        EXPECT_EQ(QueuePairs(sc), static_cast<uint32_t>(per_channel));
        EXPECT_EQ(qk_soft::GetCounts().qps, per_channel);
        CloseConnection(client);
        // The pairs go with the channels, a grace period after they left.
        ASSERT_TRUE(RoundsUntil([&] { return ctx_->conn_num == 0 && qk_soft::GetCounts().qps == 0; }));
        EXPECT_EQ(LogCapture::Count(kind_ == QK_TRANS_XRC ? "totally free xrc channel" : "totally free rc channel"), 2);
    }
    // A peer MTU below the port's (2048) lowers the channel's, one above
    // does not. Each row has a connection of its own, whose server channel
    // waits in INIT for the test's crafted inits.
    struct MtuRow {
        uint32_t peer_mtu;
        uint32_t want_mtu;
    };
    void ForEachMtuRow(const std::function<void(const MtuRow&, qk_ep_t*)>& body) {
        const MtuRow rows[] = {{IBV_MTU_1024, IBV_MTU_1024}, {IBV_MTU_4096, IBV_MTU_2048}};
        uint64_t seen = 0;
        for (const MtuRow& r : rows) {
            SCOPED_TRACE(r.peer_mtu);
            const uint64_t client = Open();
            ASSERT_NE(client, 0u);
            qk_ep_t* srv = ServerWithChannel(seen);
            ASSERT_NE(srv, nullptr);
            seen = srv->handle;
            body(r, srv);
            CloseConnection(client);
        }
    }
    // Control cycles until a server endpoint (other than not_this) has its
    // first channel: it is in INIT with its queue pairs before the client's
    // init can arrive. NULL when none came.
    qk_ep_t* ServerWithChannel(uint64_t not_this = 0) {
        qk_ep_t* srv = nullptr;
        for (int i = 0; i < 200 && (srv == nullptr || qk_list_empty(&srv->ch_list)); ++i) {
            RunCycle(5);
            srv = ServerEp(not_this);
        }
        return srv;
    }
    // Every channel of the endpoint connected, and at least one.
    static bool AllConnected(uint64_t conn) {
        if (conn == 0 || qk_list_empty(&Ep(conn)->ch_list)) return false;
        for (qk_list_t* l = Ep(conn)->ch_list.next; l != &Ep(conn)->ch_list; l = l->next)
            if (qk_ch_state(qk_channel_of(l)) != QK_CH_STATE_CONNECTED) return false;
        return true;
    }
    static std::vector<qk_channel_t*> Channels(uint64_t conn) {
        std::vector<qk_channel_t*> v;
        for (qk_list_t* l = Ep(conn)->ch_list.next; l != &Ep(conn)->ch_list; l = l->next) v.push_back(qk_channel_of(l));
        return v;
    }
    int Send(uint64_t conn, const std::string& meta, const std::string& data, uint16_t rsq = 0) {
        const uint32_t slot = next_tx_++ % 64;
        char* block = tx_.get() + slot * ctx_->meta_block;
        char* raw = tx_.get() + 64 * ctx_->meta_block + slot * kDataSlot;
        memset(block, 0, kMetaLen);
        memcpy(block, meta.data(), meta.size() < kMetaLen ? meta.size() : kMetaLen);
        memcpy(raw, data.data(), data.size() < kDataSlot ? data.size() : kDataSlot);
        struct iovec iov[2] = {{block, meta.size()}, {raw, data.size()}};
        BufVectorT m{iov, data.empty() ? 1 : 2};
        Mode mode{0, 0, rsq};
        int sent = 0;
        const int ret = SendMessage(conn, 0, &m, 1, &mode, nullptr, &sent);
        return ret != 0 ? ret : sent == 1 ? 0 : -1;
    }
    // A channel message as the peer would send it, dispatched on the
    // endpoint's control path.
    void Feed(uint64_t conn, const qk_channel_t* ch, uint32_t type, const Bytes& payload) {
        const Bytes m = ChannelMsg(type, ch->ch_id, ch->ch_type, payload);
        rpc_write_lock();
        memcpy(Ep(conn)->ctrl_buf, m.data(), m.size());
        qk_proc_ctrl_msg(ctx_, Ep(conn));
        rpc_write_unlock();
    }
    Bytes InitPayload(const qk_rdma_qp_info_t& info, uint32_t mtu) {
        qk_rdma_nego_t n{};
        n.info = info;
        n.mtu = mtu;
        Bytes b(QK_RC_NEGO_LEN);
        EXPECT_EQ(qk_rc_nego_build(&n, b.data(), static_cast<uint32_t>(b.size())), 48);
        return b;
    }

    // A line a peer can repeat comes at most 8 times a second, however often
    // the peer sends: 100 copies of the message in each of two windows.
    void ExpectEightLinesASecond(uint64_t conn, const qk_channel_t* ch, uint32_t type, const Bytes& payload,
                                 const char* line) {
        SCOPED_TRACE(line);
        for (int window = 0; window < 2; ++window) {
            TestClock::AdvanceUs(1100000);
            update_clock(ctx_);
            const int before = LogCapture::Count(line);
            for (int i = 0; i < 100; ++i) Feed(conn, ch, type, payload);
            EXPECT_EQ(LogCapture::Count(line), before + 8);
        }
    }
    // The channel messages a peer can send again and again to a server
    // channel waiting in INIT, each with its line.
    void FloodChannelMessages() {
        const uint64_t client = Open();
        qk_ep_t* srv = ServerWithChannel();
        ASSERT_NE(srv, nullptr);
        qk_channel_t* ch = Channels(srv->handle)[0];
        ASSERT_EQ(ch->state, QK_CH_STATE_INIT);
        struct Row {
            uint32_t type;
            Bytes payload;
            const char* line;
        };
        Bytes many(56 + 4 * 33, 0);
        PutU32(many, 48, 33);
        std::vector<Row> rows = {
            {QK_CTRL_MSG_CH_INIT, Bytes(8, 0), "recv init nego msg, but channel is not in INIT"},
            {QK_CTRL_MSG_CH_RESET, {}, "recv reset msg"},
            {9, {}, "recv wrong type 9 msg"},
            {QK_CTRL_MSG_CH_ERROR, {}, "recv err msg"},
        };
        if (kind_ == QK_TRANS_XRC) rows.push_back({QK_CTRL_MSG_CH_INIT, many, "nego msg worker num is wrong"});
        for (const Row& r : rows) ExpectEightLinesASecond(srv->handle, ch, r.type, r.payload, r.line);
        if (kind_ == QK_TRANS_XRC) {
            // The init a channel cannot take now (its device is fatal) has a
            // line of its own.
            rpc_write_lock();
            __atomic_fetch_or(&ctx_->dev_slots[0].flags, QK_DEV_FLAG_FATAL, __ATOMIC_RELAXED);
            rpc_write_unlock();
            ExpectEightLinesASecond(srv->handle, ch, QK_CTRL_MSG_CH_INIT, many,
                                    "recv init nego msg, but channel is not in INIT");
            rpc_write_lock();
            __atomic_fetch_and(&ctx_->dev_slots[0].flags, ~QK_DEV_FLAG_FATAL, __ATOMIC_RELAXED);
            rpc_write_unlock();
        }
        EXPECT_EQ(ch->state, QK_CH_STATE_INIT);
        CloseConnection(client);
        ASSERT_TRUE(RoundsUntil([&] { return ctx_->conn_num == 0; }));
    }

    // Header lengths: whole words of 4 bytes arrive as sent; any other
    // length (the immediate counts words) is refused before anything is
    // posted, and the channels stay up.
    void HeaderLengthsInWholeWords() {
        SelfConnect();
        struct Row {
            size_t len;
            bool goes;
        };
        const Row rows[] = {{4, true}, {8, true}, {kMetaLen, true}, {0, false}, {1, false}, {5, false}, {7, false},
                            {kMetaLen - 1, false}};
        for (const Row& r : rows) {
            SCOPED_TRACE(r.len);
            const std::string meta(r.len, 'h');
            const int ret = Send(client_, meta, "d");
            if (!r.goes) {
                EXPECT_EQ(ret, QK_ERR_INVALID);
                continue;
            }
            ASSERT_EQ(ret, 0);
            ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
            EXPECT_EQ(app_.got[0].meta, meta);
            EXPECT_EQ(app_.got[0].data, "d");
            ReturnAll();
        }
        ASSERT_TRUE(RoundsUntil([&] { return app_.sent.size() == 3; }));
        EXPECT_EQ(app_.sent, (std::vector<uint32_t>{0, 0, 0}));
        EXPECT_TRUE(AllConnected(client_));
        EXPECT_TRUE(AllConnected(server_));
    }

    // A message each way, each reported sent with status 0 and received
    // whole by the other end.
    void MessagesFlowBothWays(const char* what) {
        SCOPED_TRACE(what);
        ReturnAll();
        app_.sent.clear();
        ASSERT_EQ(Send(client_, "to-server!!!", "a"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 1; }));
        EXPECT_EQ(app_.got[0].conn, server_);
        EXPECT_EQ(app_.got[0].data, "a");
        ReturnAll();
        ASSERT_EQ(Send(server_, "to-client!!!", "b"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1 && app_.sent.size() == 2; }));
        EXPECT_EQ(app_.got[0].conn, client_);
        EXPECT_EQ(app_.sent, (std::vector<uint32_t>{0, 0}));
        ReturnAll();
    }
    // The completion queue a row names: the client channel's send queue, or
    // the queue the client's messages arrive on (the server channel's own
    // receive queue on RC, worker 0's receive queue of its domain on XRC).
    qk_rdma_cq_t* QueueOf(bool tx) {
        qk_channel_t* cc = Channels(client_)[0];
        qk_channel_t* sc = Channels(server_)[0];
        if (tx) return qk_sched_ch(cc)->tx_cq;
        if (kind_ == QK_TRANS_RC) return qk_sched_ch(sc)->rx_cq;
        qk_srq_channel_t* s = qk_xrc_worker(&ctx_->workers[0])->srq[sc->domain_idx];
        return s != nullptr ? qk_sched_ch(&s->base.ch)->rx_cq : nullptr;
    }
    // XRC: the number of worker 0's receive queue of the server's domain.
    uint32_t ServersQueueNumber() {
        if (kind_ != QK_TRANS_XRC) return 0;
        qk_channel_t* sc = Channels(server_)[0];
        return __atomic_load_n(&qk_xrc_dev(&ctx_->dev_slots[0])->srqn[sc->domain_idx][0], __ATOMIC_ACQUIRE);
    }
    // XRC: that queue has a number other than `old` (made again), and the
    // client's channel sends to it.
    bool PeerKnowsTheServersNewQueue(uint32_t old) {
        const uint32_t srqn = ServersQueueNumber();
        return srqn != old && qk_xrc_ch(Channels(client_)[0])->remote_srqn[0] == srqn;
    }
    // The test's thread runs the control cycles, moving the clock past the
    // one-second retry now and then, while a thread of its own polls worker
    // 0 without pause, as a worker does.
    bool CyclesUntilWhilePolled(const std::function<bool()>& done) {
        std::atomic<bool> stop{false};
        std::thread poller([&] {
            while (!stop.load(std::memory_order_acquire)) {
                PollCompletion(0, QK_SERVICE_CLIENT, 0, 64);
                PollCompletion(0, QK_SERVICE_SERVER, 0, 64);
            }
        });
        bool ok = done();
        for (int tick = 0; tick < 20 && !ok; ++tick) {
            TestClock::AdvanceUs(1100000);
            for (int i = 0; i < 400 && !(ok = done()); ++i) {
                RunCycle(0);
                usleep(200);
            }
        }
        stop.store(true, std::memory_order_release);
        poller.join();
        return ok;
    }
    // A completion queue in error on worker 0 (overrun by completions nobody
    // polled, or put in error by the device) is made again and its channels
    // come back: messages flow both ways, the health check still reports the
    // error, and the teardown finds every verbs object released.
    void RecoverFailedQueues() {
        SelfConnect();
        MessagesFlowBothWays("before");
        struct Row {
            const char* what;
            bool tx;
            bool overrun;
        };
        const Row rows[] = {{"send queue overrun", true, true}, {"receive queue in error", false, false},
                            {"receive queue overrun", false, true}, {"send queue in error", true, false}};
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            qk_rdma_cq_t* cq = QueueOf(r.tx);
            ASSERT_NE(cq, nullptr);
            ibv_cq* old = cq->cq;
            const int replaced = LogCapture::Count("in error replaced");
            const uint32_t srqn = ServersQueueNumber();
            const bool new_srq = kind_ == QK_TRANS_XRC && !r.tx;
            if (r.overrun) {
                ibv_wc wc{};  // completions of no request, which the pollers skip
                wc.opcode = r.tx ? IBV_WC_SEND : IBV_WC_RECV;
                for (int i = 0; i <= old->cqe; ++i) ASSERT_EQ(qk_soft::InjectCompletion(old, wc), 0);
            } else {
                ASSERT_EQ(qk_soft::RaiseEvent(qk_rdma_slot_dev(cq->slot, kind_)->ctx, IBV_EVENT_CQ_ERR, old), 0);
            }
            ASSERT_TRUE(CyclesUntilWhilePolled([&] {
                return LogCapture::Count("in error replaced") > replaced && AllConnected(client_) &&
                       AllConnected(server_) && (!new_srq || PeerKnowsTheServersNewQueue(srqn));
            }));
            // (The new verbs queue may have the old one's address.)
            EXPECT_FALSE(qk_rdma_cq_failed(cq));
            MessagesFlowBothWays(r.what);
            uint32_t reported = 0;
            qk_rdma_cq_err_check(ctx_, &reported, nullptr);
            EXPECT_EQ(reported, 1u);
        }
        // A send queue no channel uses sits in no worker's ring: the control
        // thread makes it again itself.
        qk_sched_rdma_t* r = kind_ == QK_TRANS_RC ? &ctx_->sched_ctx->rc : &ctx_->sched_ctx->xrc;
        qk_rdma_cq_t* idle = nullptr;
        for (uint32_t q = 0; q < uint32_t{ctx_->domain_num} * ctx_->worker_num && idle == nullptr; ++q)
            if (r->txq[0][q]->ch_num == 0 && (r->txq[0][q]->flags & QK_CQ_F_IN_RING) == 0) idle = r->txq[0][q];
        ASSERT_NE(idle, nullptr);
        const int replaced = LogCapture::Count("in error replaced");
        ASSERT_EQ(qk_soft::RaiseEvent(qk_rdma_slot_dev(idle->slot, kind_)->ctx, IBV_EVENT_CQ_ERR, idle->cq), 0);
        ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count("in error replaced") > replaced; }));
        EXPECT_FALSE(qk_rdma_cq_failed(idle));
        MessagesFlowBothWays("idle send queue in error");
    }

    uint32_t next_tx_ = 0;
};

TEST_F(RdmaRcTest, SelfLoopbackConnectsAndCarriesMessagesBothWays) {
    SelfConnect();
    qk_rc_channel_t* cc = FirstRc(client_);
    qk_rc_channel_t* sc = FirstRc(server_);
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(sc, nullptr);
    // Each side's queue pair is connected to the other's.
    EXPECT_EQ(cc->peer.send_qpn, sc->local.send_qpn);
    EXPECT_EQ(sc->peer.send_qpn, cc->local.send_qpn);
    EXPECT_EQ(query_qp_state(cc->qp), IBV_QPS_RTS);
    EXPECT_EQ(query_qp_state(sc->qp), IBV_QPS_RTS);
    EXPECT_EQ(cc->mtu, static_cast<uint32_t>(IBV_MTU_2048));
    ASSERT_EQ(Send(client_, "ping", std::string(1000, 'x')), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty() && app_.sent.size() == 1; }));
    EXPECT_EQ(app_.got[0].conn, server_);
    EXPECT_EQ(app_.got[0].meta.substr(0, 4), "ping");
    EXPECT_EQ(app_.got[0].meta.size(), 4u);
    EXPECT_EQ(app_.got[0].data, std::string(1000, 'x'));
    ASSERT_EQ(Send(server_, "pong", ""), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 2 && app_.sent.size() == 2; }));
    EXPECT_EQ(app_.got[1].conn, client_);
    EXPECT_EQ(app_.got[1].meta, "pong");
    EXPECT_EQ(app_.got[1].data, "");
    EXPECT_EQ(app_.sent, (std::vector<uint32_t>{0, 0}));
    ReturnAll();
    // The receiving worker is the low byte of the remote sub-queue, worker 0
    // when that names no worker of the receiver (it has two).
    struct Row {
        uint16_t rsq;
        uint32_t worker;
    };
    const Row rows[] = {{0, 0}, {1, 1}, {2, 0}, {257, 1}, {300, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rsq);
        const uint64_t before[2] = {ctx_->workers[0].dstat[1].received, ctx_->workers[1].dstat[1].received};
        ASSERT_EQ(Send(client_, "rsq!", "", r.rsq), 0);
        ASSERT_TRUE(RoundsUntil([&] {
            return ctx_->workers[0].dstat[1].received + ctx_->workers[1].dstat[1].received == before[0] + before[1] + 1;
        }));
        EXPECT_EQ(ctx_->workers[r.worker].dstat[1].received, before[r.worker] + 1);
        ReturnAll();
    }
    // 300 travels as its low byte, 44.
    EXPECT_EQ(qk_rdma_imm(0, 4, 300, true) >> 9, 44u);
    EXPECT_EQ(qk_rdma_imm(3, 128, 0, true), 3u | (31u << 4));
}

// The payload a channel sends names its queue pair; an init the channel
// cannot take (short, with an MTU no port has, or late) changes nothing.
TEST_F(RdmaRcTest, ChannelInitIsTakenOnlyWholeAndOnlyInInit) {
    ForEachMtuRow([&](const MtuRow& r, qk_ep_t* srv) {
        qk_rc_channel_t* a = FirstRc(srv->handle);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->base.ch.state, QK_CH_STATE_INIT);
        ASSERT_NE(a->qp, nullptr);
        // Golden payload.
        uint8_t buf[QK_CTRL_MSG_MAX_LEN] = {};
        ASSERT_EQ(ctx_->transports[QK_TRANS_RC]->setup_msg(ctx_, QK_CTRL_MSG_CH_INIT, buf, &a->base.ch), 48);
        Bytes want(48, 0);
        PutU32(want, 4, a->qp->qp_num);
        PutU32(want, 8, a->qp->qp_num);
        PutU32(want, 12, a->local.psn);
        EXPECT_LT(a->local.psn, 1u << 24);
        const uint8_t gid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 0, 1};
        memcpy(want.data() + 24, gid, 16);
        PutU32(want, 40, IBV_MTU_2048);
        EXPECT_EQ(Bytes(buf, buf + 48), want);
        // The "peer" is the channel's own queue pair, which is live.
        const Bytes good = InitPayload(a->local, r.peer_mtu);
        const int refused = LogCapture::Count("recv init nego msg, but channel is not in INIT");
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, Bytes(good.begin(), good.end() - 1));
        Bytes bad_mtu = InitPayload(a->local, 0);
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, bad_mtu);
        PutU32(bad_mtu, 40, 6);
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, bad_mtu);
        EXPECT_EQ(LogCapture::Count("recv init nego msg, but channel is not in INIT"), refused + 3);
        // A reset on a channel in INIT does nothing.
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_RESET, {});
        EXPECT_EQ(a->base.ch.state, QK_CH_STATE_INIT);
        EXPECT_EQ(query_qp_state(a->qp), IBV_QPS_INIT);
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, good);
        EXPECT_EQ(a->base.ch.state, QK_CH_STATE_CONNECTED);
        EXPECT_EQ(a->mtu, r.want_mtu);
        EXPECT_EQ(query_qp_state(a->qp), IBV_QPS_RTS);
        // The client's own init now arrives late: logged and ignored.
        ASSERT_TRUE(RoundsUntil([&] {
            return LogCapture::Count("recv init nego msg, but channel is not in INIT") == refused + 4;
        }));
        EXPECT_EQ(a->peer.send_qpn, a->local.send_qpn);
        EXPECT_EQ(a->base.ch.state, QK_CH_STATE_CONNECTED);
    });
}

// Both ends' queue pairs go at the smaller of the two ports' path MTUs. The
// client's channel stands for a peer whose port is at 1024 (this one's is
// 2048): the server's sends of more than 1024 bytes reach it only at 1024,
// as a device drops the larger packets.
TEST_F(RdmaRcTest, BothEndsGoAtTheSmallerPathMtu) {
    client_ = Open();
    ASSERT_NE(client_, 0u);
    ASSERT_NE(ServerWithChannel(), nullptr);
    qk_soft::FailNext(qk_soft::Call::kCreateQp, ENOMEM);  // holds the client's channel in INIT
    for (int i = 0; i < 200 && FirstRc(client_) == nullptr; ++i) RunCycle(5);
    qk_rc_channel_t* cc = FirstRc(client_);
    ASSERT_NE(cc, nullptr);
    ASSERT_EQ(cc->qp, nullptr);
    rpc_write_lock();
    cc->mtu = IBV_MTU_1024;
    rpc_write_unlock();
    ASSERT_TRUE(TicksUntil([&] { return ServerEp() != nullptr && AllConnected(client_) && AllConnected(Srv()); }));
    server_ = Srv();
    qk_rc_channel_t* sc = FirstRc(server_);
    for (qk_rc_channel_t* c : {cc, sc}) {
        EXPECT_EQ(c->mtu, static_cast<uint32_t>(IBV_MTU_1024));
        ibv_qp_attr a{};
        ibv_qp_init_attr init{};
        ASSERT_EQ(qk_verbs.query_qp(c->qp, &a, IBV_QP_PATH_MTU, &init), 0);
        EXPECT_EQ(a.path_mtu, IBV_MTU_1024);
    }
    const std::string data(kDataSlot, 'd');
    ASSERT_EQ(Send(server_, "big!", data), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    EXPECT_EQ(app_.got[0].conn, client_);
    EXPECT_TRUE(app_.got[0].data == data);
}

// A reset destroys the queue pair; the channel waits until every message it
// delivered is returned, then connects again with a new queue pair and PSN.
TEST_F(RdmaRcTest, ResetWaitsForTheReturnsAndReconnectsWithANewQueuePair) {
    SelfConnect();
    qk_rc_channel_t* cc = FirstRc(client_);
    qk_rc_channel_t* sc = FirstRc(server_);
    const qk_rdma_qp_info_t old_c = cc->local, old_s = sc->local;
    // The client reconnects with a new pair, the server waits for the held
    // message and refuses the inits meanwhile.
    ResetWhileAMessageIsHeld(&cc->base.ch, &sc->base.ch, qk_rdma_rc_transfer_ch_state);
    if (HasFatalFailure()) return;
    EXPECT_EQ(sc->qp, nullptr);
    EXPECT_NE(cc->qp, nullptr);
    EXPECT_NE(cc->local.send_qpn, old_c.send_qpn);
    EXPECT_NE(cc->local.psn, old_c.psn);
    EXPECT_FALSE(Available(server_));
    ReturnAll();
    ASSERT_TRUE(TicksUntil([&] {
        return sc->base.ch.state == QK_CH_STATE_CONNECTED && cc->base.ch.state == QK_CH_STATE_CONNECTED;
    }));
    EXPECT_NE(sc->local.send_qpn, old_s.send_qpn);
    EXPECT_EQ(sc->peer.send_qpn, cc->local.send_qpn);
    EXPECT_EQ(qk_soft::GetCounts().qps, 2);
    ServerReachesTheClient();
}

// Closing endpoints whose channels are still in INIT frees them through the
// same reset and drain path: the server's queue pair waits for an init that
// never comes, because the client's queue pair could not be made (it would
// retry a second later). No verbs object is left (checked by the teardown).
TEST_F(RdmaRcTest, ClosingChannelsInInitFreesThemAndTheirQueuePairs) { CloseChannelsInInit(); }

TEST_F(RdmaRcTest, AFailedCompletionQueueIsMadeAgainAndItsChannelsComeBack) { RecoverFailedQueues(); }
TEST_F(RdmaRcTest, ChannelMessagesAPeerRepeatsGiveEightLinesASecond) { FloodChannelMessages(); }
TEST_F(RdmaRcTest, HeadersGoOnlyInWholeWords) { HeaderLengthsInWholeWords(); }

// Receive completions crafted on the server channel's queue: what is not a
// whole message of this channel's live queue pair never reaches the
// application; a flush of a connected channel resets it, other errors do not.
TEST_F(RdmaRcTest, ReceiveCompletionsThatAreNotMessagesAreDropped) {
    SelfConnect();
    qk_rc_channel_t* sc = FirstRc(server_);
    ibv_cq* cq = qk_sched_ch(&sc->base.ch)->rx_cq->cq;
    struct Row {
        const char* name;
        ibv_wc_status status;
        uint32_t byte_len;
        bool stale;  // names another queue pair
        uint32_t want_state;
    };
    const uint32_t hdr = ctx_->hdr_len;
    const Row rows[] = {
        {"shorter than the header area", IBV_WC_SUCCESS, hdr - 1, false, QK_CH_STATE_CONNECTED},
        {"empty", IBV_WC_SUCCESS, 0, false, QK_CH_STATE_CONNECTED},
        {"of a queue pair that is gone", IBV_WC_SUCCESS, hdr + 10, true, QK_CH_STATE_CONNECTED},
        {"local protection error", IBV_WC_LOC_PROT_ERR, 0, false, QK_CH_STATE_CONNECTED},
        {"flushed", IBV_WC_WR_FLUSH_ERR, 0, false, QK_CH_STATE_DISCONNECTED},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qk_rdma_rx_info_t* rx = sc->rx;
        const uint32_t free_before = qk_ring_count(rx->pool->ring);
        const uint64_t consumed = __atomic_load_n(&rx->consumed, __ATOMIC_RELAXED);
        const uint64_t received = ctx_->workers[0].dstat[1].received;
        qk_wr_t* wr = InjectReceive(cq, rx, r.status, r.byte_len, sc->qpn + (r.stale ? 77 : 0));
        ASSERT_NE(wr, nullptr);
        for (int i = 0; i < 3; ++i) Round();
        EXPECT_TRUE(app_.got.empty());
        EXPECT_EQ(ctx_->workers[0].dstat[1].received, received);
        EXPECT_EQ(sc->base.ch.state, r.want_state);
        if (r.stale) {
            // Not counted, not given back: the request is still the test's.
            EXPECT_EQ(__atomic_load_n(&rx->consumed, __ATOMIC_RELAXED), consumed);
            EXPECT_EQ(qk_ring_count(rx->pool->ring), free_before - 1);
            __atomic_fetch_sub(&rx->posted, 1, __ATOMIC_RELAXED);
            EXPECT_EQ(return_wr(rx, 1, &wr), 1u);
            continue;
        }
        if (r.want_state != QK_CH_STATE_CONNECTED) break;
        EXPECT_EQ(__atomic_load_n(&rx->consumed, __ATOMIC_RELAXED), consumed + 1);
        EXPECT_EQ(qk_ring_count(rx->pool->ring), free_before);
    }
    EXPECT_GE(LogCapture::Count("rx_done with bad length"), 2);
    EXPECT_EQ(LogCapture::Count("rc rx_done of a stale qp"), 1);
}

// No queue pair is made on a device marked fatal; the channel waits in INIT.
TEST_F(RdmaRcTest, NoQueuePairIsMadeOnAFatalDevice) {
    rpc_write_lock();
    __atomic_fetch_or(&ctx_->dev_slots[0].flags, QK_DEV_FLAG_FATAL, __ATOMIC_RELAXED);
    rpc_write_unlock();
    const uint64_t client = Open();
    ASSERT_TRUE(RoundsUntil([&] { return FirstRc(client) != nullptr && FirstRc(Srv()) != nullptr; }));
    for (uint64_t conn : {client, Srv()}) {
        EXPECT_EQ(FirstRc(conn)->base.ch.state, QK_CH_STATE_INIT);
        EXPECT_EQ(FirstRc(conn)->qp, nullptr);
    }
    EXPECT_EQ(qk_soft::GetCounts().qps, 0);
    TicksUntil([] { return false; }, 2);
    EXPECT_EQ(qk_soft::GetCounts().qps, 0);
    EXPECT_FALSE(Available(client));
    CloseConnection(client);
    ASSERT_TRUE(RoundsUntil([&] { return ctx_->conn_num == 0; }));
}

// The dump: the worker sections, then one section per endpoint with its
// counter lines and the RC kind's line per channel.
TEST_F(RdmaRcTest, DumpHasASectionPerEndpointWithItsChannelLines) {
    SelfConnect();
    ASSERT_EQ(Send(client_, "dump", "d"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    std::string buf(1 << 16, '\0');
    const int n = QkDumpStat(buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0);
    buf.resize(static_cast<size_t>(n));
    const size_t first_ep = buf.find("=== ep 0x");
    ASSERT_NE(first_ep, std::string::npos);
    EXPECT_EQ(buf.find("worker", 0) < first_ep, true);
    size_t eps = 0, lines = 0;
    for (size_t at = buf.find("=== ep 0x"); at != std::string::npos; at = buf.find("=== ep 0x", at + 1)) ++eps;
    for (size_t at = buf.find("max_rx_depth = "); at != std::string::npos; at = buf.find("max_rx_depth = ", at + 1)) {
        EXPECT_GT(at, first_ep);
        ++lines;
    }
    EXPECT_EQ(eps, 2u);
    EXPECT_EQ(lines, 2u);
    // The server's channel holds the message it delivered.
    EXPECT_NE(buf.find("received 0, app_hold 1)."), std::string::npos) << buf;
    char small[10];
    EXPECT_EQ(QkDumpStat(small, sizeof(small)), 10);
}

// The start's verbs line: the table in use (the launcher asked for the soft
// verbs) and the devices it lists, once however many slots open.
TEST_F(RdmaRcTest, TheStartLogsTheVerbsInUseAndTheirDevicesOnce) {
    EXPECT_STREQ(qk_verbs.impl, "soft");
    EXPECT_EQ(LogCapture::Count("RDMA verbs soft, devices: soft0 soft1."), 1);
}

// Starts of the RC kind the options or the verbs refuse, before any device
// is opened.
class RdmaStartTest : public RdmaFixture {
protected:
    void TearDown() override {
        qk_verbs_use(&qk_soft_verbs);
        RdmaFixture::TearDown();
    }
    int StartRc(InitOptions o, uint32_t mask) {
        qk_transport_unplug(QK_TRANS_RC);
        o.transport = Bit(QK_TRANS_RC);
        inet_pton(AF_INET, kAddr, o.ip_addr[0]);
        o.tx_cq_depth = o.rx_cq_depth = 4096;
        return QkInit(&o, kBaseMask | QK_OPT_TX_CQ_DEPTH | QK_OPT_RX_CQ_DEPTH | mask);
    }
};

// The soft verbs are chosen only when asked for with "1" and where their
// registry is a directory; anything else is the real library.
TEST_F(RdmaStartTest, TheSoftVerbsAreChosenOnlyWhenAskedForWhereTheirRegistryIs) {
    const std::string file = std::string(qk_soft::kRegistryDir) + "/not-a-registry";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr) << errno;
    std::fclose(f);
    struct Row {
        const char* ask;
        const char* registry;
        const qk_verbs_t* want;
    } rows[] = {{"1", qk_soft::kRegistryDir, &qk_soft_verbs}, {nullptr, qk_soft::kRegistryDir, &qk_ibverbs},
                {"0", qk_soft::kRegistryDir, &qk_ibverbs},    {"yes", qk_soft::kRegistryDir, &qk_ibverbs},
                {"", qk_soft::kRegistryDir, &qk_ibverbs},     {"1", "/nonexistent/.softverbs", &qk_ibverbs},
                {"1", file.c_str(), &qk_ibverbs},             {"1", nullptr, &qk_ibverbs}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.ask != nullptr ? r.ask : "(unset)") + " " + (r.registry != nullptr ? r.registry : ""));
        EXPECT_EQ(qk_verbs_choose(r.ask, r.registry), r.want);
    }
    unlink(file.c_str());
}

// Over the real library, which lists no device here, an RDMA kind ends the
// start with the reason, and nothing is left.
TEST_F(RdmaStartTest, TheRealVerbsWithoutADeviceEndTheStartWithTheReason) {
    int num = 0;
    ibv_device** list = qk_ibverbs.get_device_list(&num);
    if (list != nullptr) qk_ibverbs.free_device_list(list);
    if (num > 0) GTEST_SKIP() << "this machine has RDMA devices";
    qk_verbs_use(&qk_ibverbs);
    EXPECT_EQ(StartRc(ClientServerOptions(), 0), QK_ERR_NO_DEVICE);
    EXPECT_EQ(get_qk_ctx(), nullptr);
    EXPECT_EQ(LogCapture::Count("RDMA verbs ibverbs, devices: none."), 1);
    EXPECT_EQ(LogCapture::Count("No RDMA device on this host. The RDMA kinds need one: the verbs library lists none "
                                "(the soft verbs are used only with TEVO_SOFT_VERBS=1 and their registry "
                                "/sys/class/.softverbs)."),
              1);
    EXPECT_EQ(LogCapture::Count("No RDMA device on this host."), 1);
}

// Every rendezvous RTS is one send of three elements: a max_send_sge below
// that ends the start with a line naming the key; three start.
TEST_F(RdmaStartTest, AMaxSendSgeBelowWhatTheRtsPostsEndsTheStart) {
    InitOptions o = ClientServerOptions();
    o.max_send_sge = 2;
    EXPECT_EQ(StartRc(o, QK_OPT_MAX_SEND_SGE), QK_ERR_NOT_INIT);
    EXPECT_EQ(get_qk_ctx(), nullptr);
    EXPECT_EQ(LogCapture::Count("max_send_sge 2 is below the 3 elements a rendezvous RTS posts on the RDMA kinds."), 1);
    o.max_send_sge = 3;
    ASSERT_EQ(StartRc(o, QK_OPT_MAX_SEND_SGE), 0);
    EXPECT_EQ(get_qk_ctx()->max_send_sge, 3);
    QkExit();
}

// Flow control end to end over RC: the server's worker holds more messages
// than its io_depth without returning them, turns Red, and its FC_SYNC stops
// the client's sends until it returns them and a Green sync follows.
class RdmaRcFlowTest : public RdmaRcTest {
protected:
    static constexpr uint32_t kDepth = 8;
    void SetUp() override {
        InitOptions o = ClientServerOptions();
        o.domains[0] = {0, 1, QK_SERVICE_CLIENT, kDepth};
        o.domains[1] = {0, 1, QK_SERVICE_SERVER, kDepth};
        Start(o, QK_SERVICE_CLIENT | QK_SERVICE_SERVER);
        a_ = Addr(NextPort());
        ASSERT_EQ(StartServer(&a_, 1, OnRdmaConn, nullptr), 0);
    }
    // One flow-control tick (5 ms of the transport clock) and the polls
    // around it; the client's next send's result.
    int TickAndSend(bool keep_returning) {
        TestClock::AdvanceUs(6000);
        for (int i = 0; i < 3; ++i) {
            Round();
            if (keep_returning) ReturnAll();
        }
        const int ret = Send(client_, "probe!!!", "");
        for (int i = 0; i < 3; ++i) Round();
        return ret;
    }
    void RedUntilTheReturns() {
        SelfConnect();
        for (uint32_t i = 0; i < kDepth; ++i) ASSERT_EQ(Send(client_, "hold", ""), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == kDepth; }));
        // Refills settle without a tick, so that the next post is the sync's.
        for (int i = 0; i < 5; ++i) Round();
        // The first Red sync is lost; a later tick sends it again.
        qk_soft::FailNext(qk_soft::Call::kPost, ENOMEM);
        EXPECT_EQ(TickAndSend(false), 0);
        EXPECT_EQ(LogCapture::Count("Failed to post send, errno -1742"), 1);
        const int syncs = LogCapture::Count("send color sync message");
        EXPECT_GE(syncs, 1);
        int ret = 0;
        for (int i = 0; i < 10 && ret == 0; ++i) ret = TickAndSend(false);
        EXPECT_EQ(ret, QK_ERR_FC_LIMIT);
        EXPECT_GT(LogCapture::Count("send color sync message"), syncs);
        EXPECT_GE(LogCapture::Count("color changed, Green->Red"), 1) << "worker colour";
        // Returned, the worker turns Green again and the client may send.
        ReturnAll();
        for (int i = 0; i < 10 && ret != 0; ++i) ret = TickAndSend(true);
        EXPECT_EQ(ret, 0);
        ASSERT_TRUE(RoundsUntil([&] {
            ReturnAll();
            return app_.sent.size() >= kDepth + 2;
        }));
    }
};

TEST_F(RdmaRcFlowTest, AReceiverHoldingMoreThanItsDepthStopsItsPeerUntilItReturns) { RedUntilTheReturns(); }

// Secondary kernel-TCP channels under the RC main kind: a worker without a
// main channel for 50 ms gets them on both sides and sends over them; once
// the main channel is back they go 10 s after their last use.
class RdmaRcSecondaryTest : public RdmaRcTest {
protected:
    void SetUp() override {
        extra_kinds_ = Bit(QK_TRANS_POSIX_TCP);
        RdmaRcTest::SetUp();
    }
    static bool HasSecondary(uint64_t conn) { return (qk_ep_flags(Ep(conn)) & QK_EP_F_SEC_CH) != 0; }
    void SecondaryWhileTheMainChannelIsDown() {
        SelfConnect();
        EXPECT_EQ(Ep(client_)->sec_ch_allowed, 1);
        EXPECT_FALSE(HasSecondary(client_));
        // The server holds a message, so its channel cannot come back after a reset.
        ASSERT_EQ(Send(client_, "held", "h"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
        rpc_write_lock();
        channel_transfer_state(Channels(client_)[0], QK_CH_EVENT_RESET, 0);
        rpc_write_unlock();
        EXPECT_NE(Send(client_, "lost", ""), 0);  // no channel: the worker's time without one starts
        TestClock::AdvanceUs(40000);
        for (int i = 0; i < 5; ++i) Round();
        EXPECT_FALSE(HasSecondary(client_));
        TestClock::AdvanceUs(20000);
        ASSERT_TRUE(RoundsUntil([&] { return HasSecondary(client_) && HasSecondary(server_); }));
        // The secondary channel connects on the worker's next polls.
        bool sent = false;
        ASSERT_TRUE(RoundsUntil([&] { return sent = sent || Send(client_, "sec", "s") == 0; }));
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 2; }));
        EXPECT_EQ(app_.got[1].conn, server_);
        EXPECT_EQ(app_.got[1].meta, "sec");
        EXPECT_EQ(app_.got[1].data, "s");
        // The main channel comes back once the held messages are returned.
        ReturnAll();
        ASSERT_TRUE(TicksUntil([&] { return AllConnected(client_) && AllConnected(server_); }));
        ASSERT_EQ(Send(client_, "main", ""), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
        ReturnAll();
        TestClock::AdvanceUs(5000000);
        for (int i = 0; i < 5; ++i) Round();
        EXPECT_TRUE(HasSecondary(client_));
        TestClock::AdvanceUs(6000000);
        ASSERT_TRUE(RoundsUntil([&] { return !HasSecondary(client_) && !HasSecondary(server_); }));
    }
};

TEST_F(RdmaRcSecondaryTest, AWorkerWithoutItsMainChannelSendsOverSecondaryOnesUntilItIsBack) {
    SecondaryWhileTheMainChannelIsDown();
}

// ---------------------------------------------------------------------------
// The XRC kind.

class RdmaXrcTest : public RdmaRcTest {
protected:
    void SetUp() override {
        kind_ = QK_TRANS_XRC;
        RdmaRcTest::SetUp();
    }
    static qk_xrc_channel_t* FirstXrc(uint64_t conn) {
        qk_ep_t* ep = Ep(conn);
        if (ep == nullptr || qk_list_empty(&ep->ch_list)) return nullptr;
        return qk_xrc_ch(qk_channel_of(ep->ch_list.next));
    }
    qk_srq_channel_t* Srq(uint32_t worker, uint32_t dev, uint32_t domain) {
        return qk_xrc_worker(&ctx_->workers[worker])->srq[dev * QK_MAX_DOMAIN_NUM + domain];
    }
    // Worker 1 never polls: the test refills its receive queue and takes its
    // completions itself.
    void RefillWorker(uint32_t w, uint32_t domain) {
        ctx_->transports[QK_TRANS_XRC]->refill_rx_buffer(ctx_, &ctx_->workers[w], &Srq(w, 0, domain)->base.ch);
    }
    void DispatchWorker(uint32_t w, uint32_t domain) {
        qk_rdma_xrc_dispatch_rx_done(ctx_, &ctx_->workers[w],
                                     ctx_->workers[w].sched->groups[QK_TRANS_XRC].rxq[domain].cqs[0]);
    }
};

TEST_F(RdmaXrcTest, SelfLoopbackCarriesMessagesToTheNamedWorkersQueue) {
    SelfConnect();
    qk_xrc_channel_t* cc = FirstXrc(client_);
    qk_xrc_channel_t* sc = FirstXrc(server_);
    // Each side's pairs are connected to the other's, and each knows the
    // other's receive queues of its channel's domain (client 0, server 1).
    EXPECT_EQ(cc->peer.send_qpn, sc->local.send_qpn);
    EXPECT_EQ(cc->peer.recv_qpn, sc->local.recv_qpn);
    EXPECT_EQ(sc->peer.recv_qpn, cc->local.recv_qpn);
    ASSERT_EQ(cc->remote_worker_num, 2u);
    for (uint32_t w = 0; w < 2; ++w) {
        EXPECT_EQ(cc->remote_srqn[w], Srq(w, 0, 1)->srqn);
        EXPECT_EQ(sc->remote_srqn[w], Srq(w, 0, 0)->srqn);
    }
    EXPECT_EQ(query_qp_state(cc->send_qp), IBV_QPS_RTS);
    EXPECT_EQ(query_qp_state(cc->recv_qp), IBV_QPS_RTS);
    ASSERT_EQ(Send(client_, "ping", std::string(1000, 'x')), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty() && app_.sent.size() == 1; }));
    EXPECT_EQ(app_.got[0].conn, server_);
    EXPECT_EQ(app_.got[0].meta, "ping");
    EXPECT_EQ(app_.got[0].data, std::string(1000, 'x'));
    ASSERT_EQ(Send(server_, "pong", ""), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 2 && app_.sent.size() == 2; }));
    EXPECT_EQ(app_.got[1].conn, client_);
    EXPECT_EQ(app_.got[1].meta, "pong");
    EXPECT_EQ(app_.sent, (std::vector<uint32_t>{0, 0}));
    ReturnAll();
    // The low byte of the remote sub-queue picks the peer worker's queue,
    // worker 0's when it names none.
    RefillWorker(1, 1);
    struct Row {
        uint16_t rsq;
        uint32_t worker;
    };
    const Row rows[] = {{0, 0}, {1, 1}, {2, 0}, {257, 1}, {300, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.rsq);
        const uint64_t before[2] = {ctx_->workers[0].dstat[1].received, ctx_->workers[1].dstat[1].received};
        ASSERT_EQ(Send(client_, "rsq!", "", r.rsq), 0);
        ASSERT_TRUE(RoundsUntil([&] {
            DispatchWorker(1, 1);
            return ctx_->workers[0].dstat[1].received + ctx_->workers[1].dstat[1].received == before[0] + before[1] + 1;
        }));
        EXPECT_EQ(ctx_->workers[r.worker].dstat[1].received, before[r.worker] + 1);
        ReturnAll();
    }
    // The worker sections carry one line per receive queue: 2 workers x 2
    // domains, all before the endpoint sections.
    std::string buf(1 << 16, '\0');
    buf.resize(static_cast<size_t>(QkDumpStat(buf.data(), static_cast<int>(buf.size()))));
    const size_t first_ep = buf.find("=== ep 0x");
    size_t lines = 0;
    for (size_t at = buf.find("max_rx_depth = "); at != std::string::npos; at = buf.find("max_rx_depth = ", at + 1)) {
        EXPECT_LT(at, first_ep);
        ++lines;
    }
    EXPECT_EQ(lines, 4u);
    // The domain file the start named: a regular file of this user.
    struct stat st {};
    ASSERT_EQ(lstat(XrcdFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_GE(qk_xrc_dev(&ctx_->dev_slots[0])->xrcd_fd, 0);
}

TEST_F(RdmaXrcTest, ChannelInitIsTakenOnlyWholeAndOnlyInInit) {
    ForEachMtuRow([&](const MtuRow& r, qk_ep_t* srv) {
        qk_xrc_channel_t* a = FirstXrc(srv->handle);
        ASSERT_EQ(a->base.ch.state, QK_CH_STATE_INIT);
        ASSERT_NE(a->send_qp, nullptr);
        // Golden payload: 56 + 4 x 2 bytes, the server domain's queues.
        uint8_t buf[QK_CTRL_MSG_MAX_LEN] = {};
        ASSERT_EQ(ctx_->transports[QK_TRANS_XRC]->setup_msg(ctx_, QK_CTRL_MSG_CH_INIT, buf, &a->base.ch), 64);
        Bytes want(64, 0);
        PutU32(want, 4, a->send_qp->qp_num);
        PutU32(want, 8, a->recv_qp->qp_num);
        PutU32(want, 12, a->local.psn);
        const uint8_t gid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 0, 1};
        memcpy(want.data() + 24, gid, 16);
        PutU32(want, 40, IBV_MTU_2048);
        PutU32(want, 48, 2);
        PutU32(want, 52, Srq(0, 0, 1)->srqn);
        PutU32(want, 56, Srq(1, 0, 1)->srqn);
        EXPECT_EQ(Bytes(buf, buf + 64), want);
        // The "peer" is the channel's own pairs and queues.
        qk_rdma_nego_t n{};
        n.info = a->local;
        n.mtu = r.peer_mtu;
        n.worker_num = 2;
        n.srqn[0] = Srq(0, 0, 1)->srqn;
        n.srqn[1] = Srq(1, 0, 1)->srqn;
        Bytes good(64);
        ASSERT_EQ(qk_xrc_nego_build(&n, good.data(), 64), 64);
        const char* late = "recv init nego msg, but channel is not in INIT";
        const int refused = LogCapture::Count(late);
        // Fields end at 52 + 4n: one byte less is short.
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, Bytes(good.begin(), good.begin() + 59));
        Bytes bad = good;
        PutU32(bad, 40, 0);
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, bad);
        EXPECT_EQ(LogCapture::Count(late), refused + 2);
        Bytes many = good;
        PutU32(many, 48, 33);
        many.resize(56 + 4 * 33, 0);
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, many);
        EXPECT_EQ(LogCapture::Count("nego msg worker num is wrong, worker_num 33, max num 32"), 1 + (r.peer_mtu == IBV_MTU_4096));
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_RESET, {});
        EXPECT_EQ(a->base.ch.state, QK_CH_STATE_INIT);
        // The whole payload, 52 + 4n bytes without the padding, is enough.
        Feed(srv->handle, &a->base.ch, QK_CTRL_MSG_CH_INIT, Bytes(good.begin(), good.begin() + 60));
        EXPECT_EQ(a->base.ch.state, QK_CH_STATE_CONNECTED);
        EXPECT_EQ(a->mtu, r.want_mtu);
        EXPECT_EQ(a->remote_worker_num, 2u);
        ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count(late) == refused + 3; }));
        EXPECT_EQ(a->base.ch.state, QK_CH_STATE_CONNECTED);
    });
}

// A reset keeps the pairs: the channel waits for the messages it delivered,
// then connects again with the same pairs.
TEST_F(RdmaXrcTest, ResetKeepsTheQueuePairsAndWaitsForTheReturns) {
    SelfConnect();
    qk_xrc_channel_t* cc = FirstXrc(client_);
    qk_xrc_channel_t* sc = FirstXrc(server_);
    const qk_rdma_qp_info_t old_c = cc->local, old_s = sc->local;
    const int qps = qk_soft::GetCounts().qps;
    ResetWhileAMessageIsHeld(&cc->base.ch, &sc->base.ch, qk_rdma_xrc_transfer_ch_state);
    if (HasFatalFailure()) return;
    ReturnAll();
    ASSERT_TRUE(TicksUntil([&] { return AllConnected(client_) && AllConnected(server_); }));
    EXPECT_EQ(cc->local.send_qpn, old_c.send_qpn);
    EXPECT_EQ(cc->local.recv_qpn, old_c.recv_qpn);
    EXPECT_EQ(sc->local.send_qpn, old_s.send_qpn);
    EXPECT_EQ(qk_soft::GetCounts().qps, qps);
    ServerReachesTheClient();
}

TEST_F(RdmaXrcTest, ClosingChannelsInInitFreesThemAndTheirQueuePairs) { CloseChannelsInInit(); }

TEST_F(RdmaXrcTest, AFailedCompletionQueueIsMadeAgainAndItsChannelsComeBack) { RecoverFailedQueues(); }
TEST_F(RdmaXrcTest, ChannelMessagesAPeerRepeatsGiveEightLinesASecond) { FloodChannelMessages(); }
TEST_F(RdmaXrcTest, HeadersGoOnlyInWholeWords) { HeaderLengthsInWholeWords(); }

// Unregistering the receive memory takes every worker's receive queue with
// the requests it had posted there; registering it again makes the queues
// again (new numbers), fills them, and the channels reconnect and tell their
// peers: messages reach both workers' queues again.
TEST_F(RdmaXrcTest, ReceiveQueuesComeBackWithTheMemory) {
    SelfConnect();
    qk_xrc_channel_t* cc = FirstXrc(client_);
    qk_xrc_channel_t* sc = FirstXrc(server_);
    ASSERT_EQ(Send(client_, "one!", "1"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    ReturnAll();
    const int srqs = qk_soft::GetCounts().srqs;
    UnRegisterMems(mem_id_);
    EXPECT_EQ(qk_soft::GetCounts().srqs, srqs - 4);
    for (uint32_t w = 0; w < 2; ++w)
        for (uint32_t d = 0; d < 2; ++d) EXPECT_EQ(Srq(w, 0, d)->rx.all, 0u);
    mem_id_ = RegisterMems(mem_.get(), kMemSize);
    ASSERT_GE(mem_id_, 0);
    EXPECT_EQ(qk_soft::GetCounts().srqs, srqs);
    for (uint32_t w = 0; w < 2; ++w)
        for (uint32_t d = 0; d < 2; ++d) {
            SCOPED_TRACE(w * 2 + d);
            EXPECT_GT(Srq(w, 0, d)->rx.high_mark, 0u);
            EXPECT_EQ(Srq(w, 0, d)->rx.all, Srq(w, 0, d)->rx.high_mark);
        }
    ASSERT_TRUE(TicksUntil([&] { return AllConnected(client_) && AllConnected(server_); }));
    for (uint32_t w = 0; w < 2; ++w) {
        EXPECT_EQ(cc->remote_srqn[w], Srq(w, 0, 1)->srqn);
        EXPECT_EQ(sc->remote_srqn[w], Srq(w, 0, 0)->srqn);
    }
    RefillWorker(1, 1);
    for (uint16_t rsq : {0, 1}) {
        SCOPED_TRACE(rsq);
        const uint64_t before = ctx_->workers[rsq].dstat[1].received;
        ASSERT_EQ(Send(client_, "two!", "2", rsq), 0);
        ASSERT_TRUE(RoundsUntil([&] {
            DispatchWorker(1, 1);
            return ctx_->workers[rsq].dstat[1].received == before + 1;
        }));
        ReturnAll();
    }
    ASSERT_EQ(Send(server_, "back", "3"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    EXPECT_EQ(app_.got[0].conn, client_);
    EXPECT_EQ(app_.got[0].meta, "back");
}

// A worker's receive-QPN cache forgets a channel once it has gone: a late
// completion of its queue pair then finds no channel, never the freed one.
TEST_F(RdmaXrcTest, TheQueueNumberCacheForgetsAChannelThatWent) {
    SelfConnect();
    qk_xrc_channel_t* sc = FirstXrc(server_);
    const uint32_t qpn = sc->local.recv_qpn;
    qk_xrc_worker_t* rec = qk_xrc_worker(&ctx_->workers[0]);
    ASSERT_EQ(qk_xrc_rx_done_lookup(ctx_, rec, 0, qpn), &sc->base.ch);
    ASSERT_EQ(rec->count, 1u);  // cached
    CloseConnection(client_);
    ASSERT_TRUE(RoundsUntil([&] { return ctx_->conn_num == 0; }));
    EXPECT_EQ(qk_xrc_rx_done_lookup(ctx_, rec, 0, qpn), nullptr);
}

// A message for a worker without a receive callback goes back at once and
// counts as returned, so the next reset's drain wait ends and the channel
// connects again (a peer picks the worker).
TEST_F(RdmaXrcTest, AMessageDroppedForWantOfACallbackDoesNotHoldTheNextReset) {
    SelfConnect();
    qk_xrc_channel_t* cc = FirstXrc(client_);
    qk_xrc_channel_t* sc = FirstXrc(server_);
    rpc_write_lock();
    const qk_ep_rx_cb_t keep = Ep(server_)->rx_cb[0];
    Ep(server_)->rx_cb[0].cb = nullptr;
    rpc_write_unlock();
    const char* drop = "has no receive callback for worker 0, drop 1 msgs";
    ASSERT_EQ(Send(client_, "nobody!!", "x"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count(drop) == 1; }));
    EXPECT_TRUE(app_.got.empty());
    const qk_ep_dstat_t* es = qk_rdma_ep_counts(ctx_, Ep(server_), sc->base.ch.domain_idx, 0);
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(es->received, 1u);
    EXPECT_EQ(es->returned, 1u);
    rpc_write_lock();
    Ep(server_)->rx_cb[0] = keep;
    qk_rdma_xrc_transfer_ch_state(&cc->base.ch, QK_CH_EVENT_RESET, 0);
    rpc_write_unlock();
    ASSERT_TRUE(TicksUntil([&] { return AllConnected(client_) && AllConnected(server_); }));
    EXPECT_EQ(LogCapture::Count("recycle rx wr is not completed"), 0);
    ServerReachesTheClient();
}

// Receive completions crafted on worker 0's queue of the server domain: a
// message shorter than the header area, one of a QP no channel has, and an
// error never reach the application; each request is back in the pool.
TEST_F(RdmaXrcTest, ReceiveCompletionsThatAreNotMessagesAreDropped) {
    SelfConnect();
    qk_xrc_channel_t* sc = FirstXrc(server_);
    qk_srq_channel_t* q = Srq(0, 0, 1);
    ibv_cq* cq = qk_sched_ch(&q->base.ch)->rx_cq->cq;
    struct Row {
        const char* name;
        ibv_wc_status status;
        uint32_t byte_len;
        uint32_t qpn_offset;
        const char* line;
    };
    const uint32_t hdr = ctx_->hdr_len;
    const Row rows[] = {
        {"shorter than the header area", IBV_WC_SUCCESS, hdr - 1, 0, "rx_done with bad length"},
        {"of a queue pair no channel has", IBV_WC_SUCCESS, hdr + 4, 77, "rdma xrc could not get channel by recv qpn"},
        {"remote access error", IBV_WC_REM_ACCESS_ERR, 0, 0, "rx_done with wrong status 10"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qk_rdma_rx_info_t* rx = &q->rx;
        const uint32_t free_before = qk_ring_count(rx->pool->ring);
        const uint64_t received = ctx_->workers[0].dstat[1].received;
        const int lines = LogCapture::Count(r.line);
        ASSERT_NE(InjectReceive(cq, rx, r.status, r.byte_len, sc->local.recv_qpn + r.qpn_offset), nullptr);
        for (int i = 0; i < 3; ++i) Round();
        EXPECT_TRUE(app_.got.empty());
        EXPECT_EQ(ctx_->workers[0].dstat[1].received, received);
        EXPECT_EQ(qk_ring_count(rx->pool->ring), free_before);
        EXPECT_EQ(LogCapture::Count(r.line), lines + 1);
        EXPECT_EQ(sc->base.ch.state, QK_CH_STATE_CONNECTED);
    }
}

// The same secondary channels under the XRC main kind.
class RdmaXrcSecondaryTest : public RdmaRcSecondaryTest {
protected:
    void SetUp() override {
        kind_ = QK_TRANS_XRC;
        RdmaRcSecondaryTest::SetUp();
    }
};

TEST_F(RdmaXrcSecondaryTest, AWorkerWithoutItsMainChannelSendsOverSecondaryOnesUntilItIsBack) {
    SecondaryWhileTheMainChannelIsDown();
}

// The same flow control under the XRC kind.
class RdmaXrcFlowTest : public RdmaRcFlowTest {
protected:
    void SetUp() override {
        kind_ = QK_TRANS_XRC;
        RdmaRcFlowTest::SetUp();
    }
};

TEST_F(RdmaXrcFlowTest, AReceiverHoldingMoreThanItsDepthStopsItsPeerUntilItReturns) { RedUntilTheReturns(); }

// A symlink planted at the domain file's path is not followed: the kind
// goes on with a private domain.
class RdmaXrcSymlinkTest : public RdmaXrcTest {
protected:
    void SetUp() override {
        elsewhere_ = XrcdFile() + ".elsewhere";
        ASSERT_EQ(symlink(elsewhere_.c_str(), XrcdFile().c_str()), 0);
        RdmaXrcTest::SetUp();
    }
    std::string elsewhere_;  // where the symlink points: nothing is made there
};

TEST_F(RdmaXrcSymlinkTest, APlantedSymlinkGivesAPrivateDomain) {
    EXPECT_EQ(qk_xrc_dev(&ctx_->dev_slots[0])->xrcd_fd, -1);
    struct stat st {};
    EXPECT_NE(stat(elsewhere_.c_str(), &st), 0);
    SelfConnect();
    ASSERT_EQ(Send(client_, "private!", ""), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
}

// Two devices, two domains and three workers make 12 receive queues; each
// channel learns the queues of its peer's domain on its device.
class RdmaXrcTwoDeviceTest : public RdmaXrcTest {
protected:
    void SetUp() override {
        kind_ = QK_TRANS_XRC;
        InitOptions o = ClientServerOptions();
        o.worker_num = 3;
        o.domains[0].io_depth = o.domains[1].io_depth = 512;
        o.ip_addr_num = 2;
        inet_pton(AF_INET, "10.9.1.1", o.ip_addr[1]);
        Start(o, QK_SERVICE_CLIENT | QK_SERVICE_SERVER);
        a_ = Addr(NextPort());
        ASSERT_EQ(StartServer(&a_, 1, OnRdmaConn, nullptr), 0);
    }
};

// Two slots open two devices: the verbs and their devices are told once.
TEST_F(RdmaXrcTwoDeviceTest, TheStartLogsTheVerbsInUseAndTheirDevicesOnce) {
    EXPECT_EQ(LogCapture::Count("open ibv device "), 2);
    EXPECT_EQ(LogCapture::Count("RDMA verbs soft, devices: soft0 soft1."), 1);
}

TEST_F(RdmaXrcTwoDeviceTest, EveryWorkerHasAQueuePerDeviceAndDomain) {
    EXPECT_EQ(qk_soft::GetCounts().srqs, 12);
    std::vector<uint32_t> numbers;
    for (uint32_t dev = 0; dev < 2; ++dev) {
        const qk_xrc_dev_t* xd = qk_xrc_dev(&ctx_->dev_slots[dev]);
        for (uint32_t d = 0; d < 2; ++d) {
            EXPECT_EQ(xd->srq_num[d], 3u);
            for (uint32_t w = 0; w < 3; ++w) {
                EXPECT_EQ(xd->srqn[d][w], Srq(w, dev, d)->srqn);
                numbers.push_back(xd->srqn[d][w]);
            }
        }
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
    SelfConnect();
    const std::vector<qk_channel_t*> client = Channels(client_), server = Channels(server_);
    ASSERT_EQ(client.size(), 2u);
    ASSERT_EQ(server.size(), 2u);
    for (qk_channel_t* ch : client) {
        qk_xrc_channel_t* c = qk_xrc_ch(ch);
        const uint32_t dev = qk_sched_ch(ch)->slot->dev_id;
        ASSERT_EQ(c->remote_worker_num, 3u);
        for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(c->remote_srqn[w], Srq(w, dev, 1)->srqn) << dev << " " << w;
    }
    for (qk_channel_t* ch : server) {
        const uint32_t dev = qk_sched_ch(ch)->slot->dev_id;
        for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(qk_xrc_ch(ch)->remote_srqn[w], Srq(w, dev, 0)->srqn);
    }
}

// ---------------------------------------------------------------------------
// Two processes.

class RdmaRcTwoProcessTest : public RdmaRcTest {
protected:
    void SetUp() override {
        InitOptions o = BaseOptions();  // one client domain
        o.worker_num = 1;
        o.domains[0].io_depth = 512;
        Start(o, QK_SERVICE_CLIENT);
    }
    // The echo peer with two workers on this kind, and a connection to it;
    // on XRC the peer's domain file is `xrc_domain` ("" this case's own).
    std::unique_ptr<EchoPeer> ConnectEcho(std::string xrc_domain = "") {
        const uint16_t port = NextPort();
        const bool xrc = kind_ == QK_TRANS_XRC;
        if (xrc && xrc_domain.empty()) xrc_domain = XrcdFile();
        auto peer = std::make_unique<EchoPeer>(kAddr, port, 2, xrc ? "xrc" : "rc", false, xrc ? xrc_domain : "");
        a_ = Addr(port);
        client_ = Open();
        if (client_ != 0) PollUntil([&] { return Available(client_); });
        return peer;
    }
    // Messages of four sizes to the peer's workers 0 and 1 alternately, each
    // echoed back whole to our worker, then every one returned.
    void EchoToBothWorkers() {
        const std::vector<size_t> sizes = {0, 44, 512, kRawLen};
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Meta byte 0 names the sub-queue the echo answers to (ours is 0);
            // the message goes to the peer's worker i % 2.
            std::string meta(8, '\0');
            meta[1] = static_cast<char>('a' + i);
            ASSERT_EQ(Send(client_, meta, std::string(sizes[i], static_cast<char>('0' + i)),
                           static_cast<uint16_t>(i % 2)),
                      0);
        }
        ASSERT_TRUE(PollUntil([&] { return app_.got.size() == sizes.size() && app_.sent.size() == sizes.size(); }));
        std::vector<std::string> data(sizes.size());
        for (const Got& g : app_.got) {
            const size_t i = static_cast<size_t>(g.meta[1] - 'a');
            ASSERT_LT(i, sizes.size());
            EXPECT_EQ(g.meta.size(), 8u);
            data[i] = g.data;
        }
        for (size_t i = 0; i < sizes.size(); ++i)
            EXPECT_EQ(data[i], std::string(sizes[i], static_cast<char>('0' + i))) << i;
        EXPECT_EQ(app_.sent, std::vector<uint32_t>(sizes.size(), 0));
        // They went on the main channel: no secondary channel was needed.
        EXPECT_EQ(qk_ep_flags(Ep(client_)) & QK_EP_F_SEC_CH, 0u);
        ReturnAll();
    }
};

TEST_F(RdmaRcTwoProcessTest, EchoPeerAnswersOverQueuePairsToItsTwoWorkers) {
    const std::unique_ptr<EchoPeer> peer = ConnectEcho();
    ASSERT_NE(client_, 0u);
    ASSERT_TRUE(Available(client_));
    EXPECT_EQ(FirstRc(client_)->base.ch.state, QK_CH_STATE_CONNECTED);
    EchoToBothWorkers();
    CloseConnection(client_);
    ASSERT_TRUE(PollUntil([&] { return ctx_->conn_num == 0; }));
}

// The echo peer on XRC: the channels negotiate across the processes, each
// side's send QP naming the other's SRQs, and the messages go to both of the
// peer's workers and back. Processes naming the same domain file share one
// XRC domain; a peer naming another file has a domain of its own.
class RdmaXrcTwoProcessTest : public RdmaRcTwoProcessTest {
protected:
    void SetUp() override {
        kind_ = QK_TRANS_XRC;
        RdmaRcTwoProcessTest::SetUp();
    }
    // Whether process `pid` has the file `f` open.
    static bool HoldsFile(pid_t pid, const struct stat& f) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return false;
        bool found = false;
        struct stat st{};
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == f.st_dev &&
                st.st_ino == f.st_ino)
                found = true;
        closedir(d);
        return found;
    }
};

TEST_F(RdmaXrcTwoProcessTest, EchoPeerAnswersThroughTheSrqsOfItsTwoWorkers) {
    const std::unique_ptr<EchoPeer> peer = ConnectEcho();
    ASSERT_NE(client_, 0u);
    ASSERT_TRUE(Available(client_));
    qk_xrc_channel_t* c = qk_xrc_ch(Channels(client_)[0]);
    EXPECT_EQ(c->base.ch.state, QK_CH_STATE_CONNECTED);
    EXPECT_EQ(c->remote_worker_num, 2u);
    EXPECT_NE(c->remote_srqn[0], c->remote_srqn[1]);
    // One domain for both processes: ours and the peer's come from the same
    // regular file of our user (the domain is keyed by the file).
    const int fd = qk_xrc_dev(qk_sched_ch(&c->base.ch)->slot)->xrcd_fd;
    struct stat own{}, file{};
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &own), 0);
    ASSERT_EQ(lstat(XrcdFile().c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_uid, geteuid());
    EXPECT_EQ(file.st_ino, own.st_ino);
    EXPECT_TRUE(HoldsFile(peer->pid(), own)) << "the echo peer has another domain file";
    EchoToBothWorkers();
    CloseConnection(client_);
    ASSERT_TRUE(PollUntil([&] { return ctx_->conn_num == 0; }));
}

TEST_F(RdmaXrcTwoProcessTest, APeerNamingAnotherDomainFileSharesNothingAndStillAnswers) {
    const std::string peer_file = XrcdFile() + ".peer";
    const std::unique_ptr<EchoPeer> peer = ConnectEcho(peer_file);
    ASSERT_NE(client_, 0u);
    ASSERT_TRUE(Available(client_));
    qk_xrc_channel_t* c = qk_xrc_ch(Channels(client_)[0]);
    EXPECT_EQ(c->base.ch.state, QK_CH_STATE_CONNECTED);
    // Each process holds the file it named, and not the other's.
    const int fd = qk_xrc_dev(qk_sched_ch(&c->base.ch)->slot)->xrcd_fd;
    struct stat own{}, theirs{};
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &own), 0);
    ASSERT_EQ(lstat(peer_file.c_str(), &theirs), 0);
    EXPECT_TRUE(S_ISREG(theirs.st_mode));
    EXPECT_NE(theirs.st_ino, own.st_ino);
    EXPECT_TRUE(HoldsFile(peer->pid(), theirs)) << "the echo peer did not open the file it was given";
    EXPECT_FALSE(HoldsFile(peer->pid(), own)) << "the echo peer opened this process's domain file";
    EchoToBothWorkers();
    CloseConnection(client_);
    ASSERT_TRUE(PollUntil([&] { return ctx_->conn_num == 0; }));
}

}  // namespace
}  // namespace qk_test
