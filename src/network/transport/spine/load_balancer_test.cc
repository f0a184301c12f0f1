// The load balancer over the test kinds: the channel sets of RDMA and TCP
// endpoints, the workers' spread over connected channels and its lazy
// rebuild, the priority fallback, the secondary kernel-TCP channels and the
// times that drive them, destruction on close, the per-kind channel counters
// with the scheduler's slots, and the checkpoints given to the health table.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/sched.h"
#include "network/transport/spine/server.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

using Strings = std::vector<std::string>;

// The default kinds of Start. It leaves out the QK_TRANS_PELK_TCP bit, so Start does not add
// kPelkMask when it calls QkInit.
constexpr uint8_t kRcTcp = Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP);

// Builds an expected log text around the endpoint's handle. The format must hold exactly one %lx,
// since the handle is the one argument passed, and the text is cut at 159 characters.
std::string Handle(const char* fmt, const qk_ep_t* ep) {
    char buf[160];
    snprintf(buf, sizeof(buf), fmt, static_cast<unsigned long>(ep->handle));
    return buf;
}

// What the scheduler's and the health table's slots were given.
Strings g_slot_calls;
// Stands in for the scheduler's slot: it notes the call with the kind's number and starts no
// pollers. The list is not cleared during a test unless the test does so, so expectations cover
// all calls so far, in order.
int RecEnable(qk_ctx_t*, uint8_t kind) {
    g_slot_calls.push_back("enable " + std::to_string(kind));
    return 0;
}
int RecDisable(qk_ctx_t*, uint8_t kind) {
    g_slot_calls.push_back("disable " + std::to_string(kind));
    return 0;
}
// The checkpoint id whose registration fails. The default of -1 matches neither 9 nor 10, so both
// succeed until a test sets one of them.
int g_register_fail_id = -1;
std::string FnName(qk_hc_value_fn_t fn) {
    return fn == lb_no_main_time ? "no_main" : fn == lb_sec_use_time ? "sec_use" : "other";
}
// Notes the call before deciding its result, so a refused registration still shows up in the list.
int RecRegister(qk_ctx_t*, int id, qk_hc_value_fn_t fn) {
    g_slot_calls.push_back("reg " + std::to_string(id) + " " + FnName(fn));
    return id == g_register_fail_id ? QK_ERR_NOMEM : 0;
}
void RecUnregister(qk_ctx_t*, int id, qk_hc_value_fn_t fn) {
    g_slot_calls.push_back("unreg " + std::to_string(id) + " " + FnName(fn));
}

class LbTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // These are file-level variables and outlive the fixture object, so each test has to start
        // by resetting what the one before it left behind.
        g_slot_calls.clear();
        g_register_fail_id = -1;
    }

    void TearDown() override {
        // The context has to go before the base fixture's own teardown. Stop returns at once when
        // a test never started a context or has already stopped it.
        Stop();
        TransportTest::TearDown();
    }

    // Domains: 0 client of priority 0, 1 client of priority 1 (with `high`),
    // then a server domain; `addrs` local addresses (device slots).
    void Start(uint8_t kinds = kRcTcp, uint32_t workers = 2, uint32_t addrs = 1, bool high = true) {
        // Brings the context up with the real tables first and swaps in the recording ones
        // afterwards, so slot calls made inside QkInit are not in g_slot_calls.
        InitOptions o = BaseOptions();
        o.transport = kinds;
        o.worker_num = workers;
        o.domain_num = 0;
        o.domains[o.domain_num++] = {0, 0, QK_SERVICE_CLIENT, 64};
        // Without this domain no client domain has priority 1, and the server domain moves from
        // index 2 to index 1.
        if (high) o.domains[o.domain_num++] = {1, 0, QK_SERVICE_CLIENT, 64};
        o.domains[o.domain_num++] = {0, 0, QK_SERVICE_SERVER, 64};
        o.ip_addr_num = addrs;
        for (uint32_t i = 0; i < addrs; ++i) inet_pton(AF_INET, ("10.0.0." + std::to_string(i + 1)).c_str(), o.ip_addr[i]);
        ASSERT_EQ(QkInit(&o, kBaseMask | ((kinds & Bit(QK_TRANS_PELK_TCP)) != 0 ? kPelkMask : 0)), 0);
        ctx_ = get_qk_ctx();
        // Whole tables are copied and then two slots of each are replaced, so the remaining slots
        // still reach the real scheduler and health code.
        sched_ = *ctx_->sched;
        sched_.enable_pollers = RecEnable;
        sched_.disable_pollers = RecDisable;
        health_ = *ctx_->health;
        health_.checkpoint_register = RecRegister;
        health_.checkpoint_unregister = RecUnregister;
        // The context's table pointers are changed under the write lock. They now point into this
        // fixture object, so Stop must put the saved ones back before the object is destroyed.
        rpc_write_lock();
        saved_sched_ = ctx_->sched;
        saved_health_ = ctx_->health;
        ctx_->sched = &sched_;
        ctx_->health = &health_;
        rpc_write_unlock();
    }

    // The real tables return before QkExit, so shutdown uses the real slots and adds nothing to
    // g_slot_calls. Clearing ctx_ makes a later call, such as the one in TearDown, do nothing.
    void Stop() {
        if (ctx_ == nullptr) return;
        rpc_write_lock();
        ctx_->sched = saved_sched_;
        ctx_->health = saved_health_;
        rpc_write_unlock();
        QkExit();
        ctx_ = nullptr;
    }

    // A connected endpoint on the connection list and in the array, as after
    // the control connection came up; the teardown closes it. A client's
    // control socket is one end of a socket pair whose other end is `*peer`.
    qk_ep_t* Ep(uint8_t kind, uint8_t peer_devs = 1, bool client = true, CtrlPeer* peer = nullptr) {
        qk_ep_t* ep = qk_ep_alloc(ctx_, client);
        EXPECT_NE(ep, nullptr);
        ep->trans_kind = kind;
        ep->peer_dev_num = peer_devs;
        // The peer has sub-queues 0 and 1. The TCP selection test depends on this when it expects
        // no channel for sub-queue 2.
        ep->peer_worker_num = 2;
        // A server endpoint points at the fixture's own listener record, which has to outlive the
        // endpoint; Stop closes the context while the record still exists.
        if (!client) ep->listener = reinterpret_cast<qk_ep_t*>(&listener_);
        int sv[2];
        // The endpoint takes one end as its control socket, and the flag goes with it. A test
        // whose client endpoint switches secondary channels passes a peer, because that switch
        // sends a control message.
        if (peer != nullptr && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            ep->fd = sv[0];
            ep->flags |= QK_EP_F_SOCKET;
            *peer = CtrlPeer(sv[1]);
        }
        // The array, the list and conn_num have to agree, so they change together under one hold
        // of the write lock. The endpoint becomes connected last, once its kind and peer counts
        // are set.
        rpc_write_lock();
        qk_ep_array_insert(ctx_->ep_array, ep->handle, ep);
        qk_list_append(&ctx_->conn_list, qk_ep_link(ep));
        ++ctx_->conn_num;
        ep_enter_state(ep, QK_EP_STATE_CONNECTED);
        rpc_write_unlock();
        return ep;
    }

    // An endpoint with its channels created, as after the exchange.
    qk_ep_t* EpWithChannels(uint8_t kind, uint8_t peer_devs = 1, bool client = true, CtrlPeer* peer = nullptr) {
        // The script's create_state is used when a channel is created, so a test that wants
        // connected channels sets it before this call. Otherwise selection finds no usable channel
        // until SetState connects one.
        qk_ep_t* ep = Ep(kind, peer_devs, client, peer);
        rpc_write_lock();
        EXPECT_EQ(ctx_->lb->lb_create_channels(ctx_, ep), 0);
        rpc_write_unlock();
        return ep;
    }

    // Valid for RDMA kinds alone: for a TCP kind, main is a channel-group table and the cast would
    // read its slots as a record.
    static qk_lb_rdma_t* Rdma(qk_ep_t* ep) {
        return static_cast<qk_lb_rdma_t*>(static_cast<qk_lb_ep_t*>(ep->lb_data)->main);
    }

    // Goes through the context's table like a real sender. The second Mode field is the channel
    // priority and the third is the peer's sub-queue.
    qk_channel_t* Select(qk_ep_t* ep, uint16_t worker, uint8_t prio = 0, uint16_t rsq = 0) {
        Mode m{0, prio, rsq};
        return ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[worker], ep, &m);
    }

    // The ids of the channels each worker gets, -1 for none.
    std::vector<int> Spread(qk_ep_t* ep, uint8_t prio = 0) {
        std::vector<int> ids;
        for (uint16_t w = 0; w < ctx_->worker_num; ++w) {
            const qk_channel_t* ch = Select(ep, w, prio);
            ids.push_back(ch != nullptr ? ch->ch_id : -1);
        }
        return ids;
    }

    // A state change of a channel reaches the load balancer through lb_update.
    void SetState(qk_channel_t* ch, uint32_t state) {
        // The state is stored before lb_update raises the version. In the other order a selection
        // could rebuild from the old state, mark that version as built and keep the stale table.
        // The endpoint is passed as null, so it is found through the channel's owner.
        rpc_write_lock();
        __atomic_store_n(&ch->state, state, __ATOMIC_RELEASE);
        ctx_->lb->lb_update(ctx_, nullptr, ch);
        rpc_write_unlock();
    }

    // Moves the test clock and then has the context take the new time, so that expected stamps
    // read with get_current_time match those the load balancer writes.
    void Later(uint64_t us) {
        TestClock::AdvanceUs(us);
        update_clock(ctx_);
    }

    qk_ctx_t* ctx_ = nullptr;
    // The context points at these two copies between Start and Stop, so they are members rather
    // than locals of Start.
    qk_sched_policy_t sched_{};
    qk_health_t health_{};
    const qk_sched_policy_t* saved_sched_ = nullptr;
    const qk_health_t* saved_health_ = nullptr;
    qk_ep_listen_t listener_{};
};

TEST_F(LbTest, OnlyTypeZeroGivesALoadBalancer) {
    const qk_lb_t* lb = get_load_balancer(0);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lb->type, 0u);
    EXPECT_EQ(lb->lb_select_channel, qk_lb_select_channel);
    EXPECT_EQ(lb->lb_update, lb_update_version);
    // The slot serves TCP endpoints too, despite the function's name: the TCP tests below create
    // their channel-group tables through it.
    EXPECT_EQ(lb->lb_create_channels, rdma_create_channels);
    EXPECT_EQ(lb->lb_destroy_channels, lb_destroy_all_channels);
    EXPECT_EQ(lb->lb_create_sec_channels, qk_lb_create_secondary_channels);
    EXPECT_EQ(lb->lb_destroy_sec_channels, qk_lb_destroy_secondary_channels);
    EXPECT_EQ(lb->lb_count_channel, lb_count_kind_channel);
    EXPECT_EQ(lb->lb_register_checkpoints, lb_reg_checkpoints);
    EXPECT_EQ(lb->lb_unregister_checkpoints, lb_unreg_checkpoints);
    for (uint32_t type : {1u, 7u}) {
        EXPECT_EQ(get_load_balancer(type), nullptr);
        // The log text is compared letter by letter, so the expected string keeps the spelling
        // that the code logs.
        EXPECT_EQ(LogCapture::Count("LB type " + std::to_string(type) + " is invaild.\n"), 1);
    }
}

// n = the larger device count per priority, on device j mod the local count;
// ids 0..n-1 for priority 0 and n..2n-1 for priority 1, each priority on the
// endpoint's first domain of that priority.
TEST_F(LbTest, RdmaChannelsPerPriorityAndDevice) {
    // With one local device and three at the peer, n is 3, and positions 0, 1 and 2 all fall on
    // device 0. With four local and two at the peer, n is 4 and each local device is used once per
    // priority.
    struct Case {
        const char* name;
        uint32_t local;
        uint8_t peer;
        std::vector<int> ids[2];
    };
    const Case cases[] = {
        {"two local, four peer", 2, 4, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"two local, one peer", 2, 1, {{0, 1}, {2, 3}}},
        {"one local, three peer", 1, 3, {{0, 1, 2}, {3, 4, 5}}},
        {"four local, two peer", 4, 2, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This test calls QkInit itself, because it needs the priority 1 domain ahead of the
        // priority 0 one to show that domains are matched by priority and not by index.
        InitOptions o = BaseOptions();
        o.transport = Bit(QK_TRANS_RC);
        o.domain_num = 2;
        o.domains[0] = {1, 0, QK_SERVICE_CLIENT, 64};
        o.domains[1] = {0, 0, QK_SERVICE_CLIENT, 64};
        o.ip_addr_num = c.local;
        for (uint32_t i = 1; i < c.local; ++i)
            inet_pton(AF_INET, ("10.0.0." + std::to_string(i + 1)).c_str(), o.ip_addr[i]);
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        // Start did not run, so the pointers that Stop writes back must be saved here. Left null,
        // they would replace the context's real tables just before QkExit.
        saved_sched_ = ctx_->sched;
        saved_health_ = ctx_->health;
        ASSERT_EQ(ctx_->dev_num, c.local);
        ClearCalls();
        qk_ep_t* ep = EpWithChannels(QK_TRANS_RC, c.peer);
        Strings want;
        // The creation order counts too: all positions of priority 0 come before those of priority
        // 1. For two local and four peer devices the list is d0 d1 d0 d1, twice.
        for (int p = 0; p < 2; ++p)
            for (size_t j = 0; j < c.ids[p].size(); ++j) want.push_back("create 0 d" + std::to_string(j % c.local));
        EXPECT_EQ(Calls(), want);
        const qk_lb_rdma_t* r = Rdma(ep);
        for (int p = 0; p < 2; ++p) {
            std::vector<int> ids;
            for (const qk_channel_t* ch : r->channels[p]) {
                if (ch == nullptr) continue;
                ids.push_back(ch->ch_id);
                // Priority 0 is served by domain 1, priority 1 by domain 0.
                EXPECT_EQ(ch->domain_idx, p == 0 ? 1 : 0);
                EXPECT_EQ(ch->is_main, 0);
            }
            EXPECT_EQ(ids, c.ids[p]) << "priority " << p;
        }
        // Creation leaves version one ahead of built, so the choice table is still empty and the
        // first selection has to build it.
        EXPECT_EQ(r->version, 1u);
        EXPECT_EQ(r->built, 0u);
        // Each case needs its own device count and therefore its own context, which must be gone
        // before the next QkInit.
        Stop();
        LogCapture::Clear();
    }
}

TEST_F(LbTest, WorkersSpreadOverConnectedChannelsAndFollowAChannelGoingDown) {
    Start(kRcTcp, 8);
    Script(QK_TRANS_RC).create_state = QK_CH_STATE_CONNECTED;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC, 3);
    // With three connected channels worker w gets channel w mod 3, so worker 7 gets channel 1.
    EXPECT_EQ(Spread(ep), (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1}));
    qk_channel_t* ch1 = Rdma(ep)->channels[0][1];
    // Without lb_update the table stays: the workers of channel 1 find none.
    __atomic_store_n(&ch1->state, QK_CH_STATE_DISCONNECTED, __ATOMIC_RELEASE);
    // Selection checks the chosen channel's state each time, so a stale table gives no channel
    // rather than a dead one. Workers 1, 4 and 7 fail while the others are not disturbed.
    EXPECT_EQ(Spread(ep), (std::vector<int>{0, -1, 2, 0, -1, 2, 0, -1}));
    SetState(ch1, QK_CH_STATE_DISCONNECTED);
    // The rebuild leaves channel 1 out and deals again over {0, 2}, so worker w gets entry w mod
    // 2. Worker 2 moves from channel 2 to channel 0 although its own channel stayed up.
    EXPECT_EQ(Spread(ep), (std::vector<int>{0, 2, 0, 2, 0, 2, 0, 2}));
    SetState(ch1, QK_CH_STATE_CONNECTED);
    EXPECT_EQ(Spread(ep), (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1}));
}

TEST_F(LbTest, SelectionNeedsAConnectedEndpointWithChannels) {
    Start();
    Script(QK_TRANS_RC).create_state = QK_CH_STATE_CONNECTED;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC);
    ASSERT_NE(Select(ep, 0), nullptr);
    Mode m{};
    EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, nullptr, ep, &m), nullptr);
    EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &ctx_->workers[0], nullptr, &m), nullptr);
    EXPECT_EQ(LogCapture::Count("ep or worker is null.\n"), 2);
    // The state is stored directly, without ep_enter_state, so the channels stay connected and the
    // refusal comes from the endpoint's state alone.
    ep->state = QK_EP_STATE_ERROR;
    EXPECT_EQ(Select(ep, 0), nullptr);
    ep->state = QK_EP_STATE_CONNECTED;
    EXPECT_EQ(Select(Ep(QK_TRANS_RC), 0), nullptr);  // no exchange yet
}

// A high-priority message may use the worker's normal channel; a normal one
// never the high channel; priorities above 1 are refused.
TEST_F(LbTest, PriorityOneFallsBackToZeroAndNeverTheReverse) {
    Start();
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC);
    qk_channel_t* normal = Rdma(ep)->channels[0][0];
    qk_channel_t* high = Rdma(ep)->channels[1][0];
    struct Case {
        uint32_t normal_state;
        uint32_t high_state;
        uint8_t prio;
        const qk_channel_t* want;
    };
    // The channels' states, the priority asked for and the expected channel. The fourth case is
    // the one-way rule: a connected high channel does not help a priority 0 message.
    const Case cases[] = {
        {QK_CH_STATE_CONNECTED, QK_CH_STATE_CONNECTED, 1, high},
        {QK_CH_STATE_CONNECTED, QK_CH_STATE_CONNECTED, 0, normal},
        {QK_CH_STATE_CONNECTED, QK_CH_STATE_CLOSED, 1, normal},
        {QK_CH_STATE_CLOSED, QK_CH_STATE_CONNECTED, 0, nullptr},
        {QK_CH_STATE_CLOSED, QK_CH_STATE_CLOSED, 1, nullptr},
        {QK_CH_STATE_CONNECTED, QK_CH_STATE_CONNECTED, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.normal_state) + " " + std::to_string(c.high_state) + " p" +
                     std::to_string(c.prio));
        // Each SetState makes a rebuild due, so the selection below works from a table made for
        // exactly this pair of states.
        SetState(normal, c.normal_state);
        SetState(high, c.high_state);
        LogCapture::Clear();
        EXPECT_EQ(Select(ep, 1, c.prio), c.want);
        // The line names the priority that was asked for, even when a priority 1 message has also
        // tried the normal channel. Priority 2 is refused earlier, with a different line.
        const std::string none =
            Handle("no channel available for the ep 0x%lx", ep) + " channel priority " + std::to_string(c.prio) + ".\n";
        EXPECT_EQ(LogCapture::Count(none), c.want == nullptr && c.prio < 2 ? 1 : 0);
        EXPECT_EQ(LogCapture::Count("rdma_priv is NULL or invalid channel priority 2\n"), c.prio == 2 ? 1 : 0);
        Later(2000000);  // the next case's lines start a new window
    }
}

TEST_F(LbTest, NoChannelLinesAreLimitedToEightPerSecond) {
    Start();
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC);
    // The channel is created but not connected, so all 20 selections fail while the log stops
    // after eight lines.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Select(ep, 0), nullptr);
    EXPECT_EQ(LogCapture::Count("no channel available for the ep"), 8);
    // One microsecond past the second opens a new window, so the next three failures are logged in
    // full and the total is 8 + 3 = 11.
    Later(1000001);
    for (int i = 0; i < 3; ++i) Select(ep, 0);
    EXPECT_EQ(LogCapture::Count("no channel available for the ep"), 11);
}

// fail_time marks the first failed selection of a worker and stays through
// later failures; a secondary channel stamps sec_ch_time; the first good main
// selection clears fail_time.
TEST_F(LbTest, SecondaryFallbackAndItsTimes) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC, 1, true, &peer);
    // Allows secondary channels for this endpoint, which is also what makes a failed selection
    // leave a time in fail_time.
    ep->sec_ch_allowed = 1;
    Later(100);
    const uint64_t first = get_current_time(ctx_);
    EXPECT_EQ(Select(ep, 1), nullptr);
    EXPECT_EQ(ep->fail_time[1], first);
    EXPECT_EQ(ep->fail_time[0], 0u);
    Later(500);
    EXPECT_EQ(Select(ep, 1), nullptr);
    EXPECT_EQ(ep->fail_time[1], first);

    Script(QK_TRANS_POSIX_TCP).create_state = QK_CH_STATE_CONNECTED;
    rpc_write_lock();
    EXPECT_EQ(ctx_->lb->lb_create_sec_channels(ctx_, ep), 0);
    rpc_write_unlock();
    Later(700);
    // This is 1200 microseconds after the first failure. sec_ch_time takes the new time while
    // fail_time keeps the old one, because a secondary channel does not end the loss of the main
    // one.
    const uint64_t now = get_current_time(ctx_);
    const qk_channel_t* sec = Select(ep, 1);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->ch_type, QK_CH_TYPE_POSIX_TCP);
    EXPECT_EQ(sec->is_main, 0);
    EXPECT_EQ(ep->sec_ch_time[1], now);
    EXPECT_EQ(ep->fail_time[1], first);

    SetState(Rdma(ep)->channels[0][0], QK_CH_STATE_CONNECTED);
    // The secondary channel still exists and is connected, but a usable main channel is preferred.
    EXPECT_EQ(Select(ep, 1), Rdma(ep)->channels[0][0]);
    EXPECT_EQ(ep->fail_time[1], 0u);
}

TEST_F(LbTest, WithoutSecondaryPermissionAFailureLeavesNoMark) {
    Start();
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC);
    // Same failure as in the test before, but sec_ch_allowed is left as allocated, so no time is
    // kept for the worker.
    Later(100);
    EXPECT_EQ(Select(ep, 0), nullptr);
    EXPECT_EQ(ep->fail_time[0], 0u);
}

// The table index is worker x 32 + remote sub-queue: a sub-queue or worker
// of 32 or more has no group, instead of another worker's group or memory
// past the table.
TEST_F(LbTest, TcpSelectionPicksFromTheGroupOfTheWorkerPair) {
    Start();
    Script(QK_TRANS_POSIX_TCP).create_state = QK_CH_STATE_CONNECTED;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_POSIX_TCP);
    const qk_channel_t* ch = Select(ep, 0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->is_main, 1);
    // Worker 1 with sub-queue 1 uses entry 1 x 32 + 1 = 33 and worker 0 with sub-queue 0 uses
    // entry 0, yet both groups lead to the same channel.
    EXPECT_EQ(Select(ep, 1, 0, 1), ch);
    EXPECT_EQ(Select(ep, 0, 0, 2), nullptr);  // the peer announced two sub-queues
    struct Case {
        uint16_t worker;
        uint16_t rsq;
    };
    // Unchecked, worker 0 with sub-queue 32 would land on entry 32, which belongs to worker 1 and
    // sub-queue 0. Worker 1 with sub-queue 1000 would give 1032, past the 1024 entries.
    for (const Case& c : {Case{0, 32}, Case{1, 1000}, Case{1, 65535}}) {
        SCOPED_TRACE(std::to_string(c.worker) + " " + std::to_string(c.rsq));
        EXPECT_EQ(Select(ep, c.worker, 0, c.rsq), nullptr);
    }
    // A copy carries the odd ids, so the context's real worker is left alone. Id 2 is inside the
    // table but has no group, since two workers are configured; id 32 would start at entry 1024,
    // just past the end.
    qk_worker_t stray = ctx_->workers[0];
    for (uint16_t id : {uint16_t{2}, uint16_t{32}, uint16_t{40}}) {
        stray.id = id;
        Mode m{};
        EXPECT_EQ(ctx_->lb->lb_select_channel(ctx_, &stray, ep, &m), nullptr) << id;
    }
}

TEST_F(LbTest, TcpMainWithoutAChannelFallsBackToSecondary) {
    Start(Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP));
    CtrlPeer peer;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_PELK_TCP, 1, true, &peer);
    ep->sec_ch_allowed = 1;
    Later(10);
    EXPECT_EQ(Select(ep, 0), nullptr);
    EXPECT_EQ(ep->fail_time[0], get_current_time(ctx_));
    // The script is per kind, so the main channel created earlier stays unconnected and just the
    // kernel-TCP one comes up connected.
    Script(QK_TRANS_POSIX_TCP).create_state = QK_CH_STATE_CONNECTED;
    rpc_write_lock();
    EXPECT_EQ(ctx_->lb->lb_create_sec_channels(ctx_, ep), 0);
    rpc_write_unlock();
    const qk_channel_t* ch = Select(ep, 0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->ch_type, QK_CH_TYPE_POSIX_TCP);
}

// A client tells the peer of each switch; repeats change nothing.
TEST_F(LbTest, SecondaryChannelsCreatedAndDestroyedOnceWithThePeerTold) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC, 1, true, &peer);
    const auto* lb = static_cast<const qk_lb_ep_t*>(ep->lb_data);
    // Drops the calls that created the main channels, so that the lists below show the secondary
    // ones alone.
    ClearCalls();
    rpc_write_lock();
    EXPECT_EQ(ctx_->lb->lb_create_sec_channels(ctx_, ep), 0);
    rpc_write_unlock();
    EXPECT_EQ(peer.Recv(QK_CTRL_SEC_MSG_LEN), SecChannelMsg(QK_CTRL_SEC_CREATE));
    EXPECT_EQ(Calls(), (Strings{"create 3 d0"}));
    EXPECT_NE(ep->flags & QK_EP_F_SEC_CH, 0);
    qk_lb_group_slot_t* table = lb->secondary;
    ASSERT_NE(table, nullptr);
    char line[128];
    snprintf(line, sizeof(line), "create secondary posix channels lb_tcp_priv:%p, ep:%p\n", static_cast<void*>(table),
             static_cast<void*>(ep));
    EXPECT_EQ(LogCapture::Count(line), 1);
    // Creation stamps every worker as if it had just used a secondary channel. Otherwise a worker
    // that has not sent yet would seem to have left it idle since time 0.
    for (uint32_t w = 0; w < ctx_->worker_num; ++w) EXPECT_EQ(ep->sec_ch_time[w], get_current_time(ctx_));
    EXPECT_EQ(g_slot_calls, (Strings{"enable 0", "enable 3"}));

    rpc_write_lock();
    EXPECT_EQ(ctx_->lb->lb_create_sec_channels(ctx_, ep), 0);
    rpc_write_unlock();
    EXPECT_EQ(LogCapture::Count("posix tcp channel already init, don't init any more\n"), 1);
    EXPECT_EQ(lb->secondary, table);
    EXPECT_EQ(Calls().size(), 1u);
    // A repeated creation returns 0 but must not tell the peer again, so nothing may arrive during
    // this short wait.
    EXPECT_TRUE(peer.RecvSome(20).empty());

    rpc_write_lock();
    EXPECT_EQ(ctx_->lb->lb_destroy_sec_channels(ctx_, ep), 0);
    EXPECT_EQ(ctx_->lb->lb_destroy_sec_channels(ctx_, ep), 0);
    rpc_write_unlock();
    EXPECT_EQ(peer.Recv(QK_CTRL_SEC_MSG_LEN), SecChannelMsg(QK_CTRL_SEC_DESTROY));
    EXPECT_TRUE(peer.RecvSome(20).empty());
    // The id is 2 because the main set already took 0 and 1, one channel for each of the two
    // priorities. The second destroy adds no call.
    EXPECT_EQ(Calls(), (Strings{"create 3 d0", "destroy_ch 3 c2"}));
    EXPECT_EQ(ep->flags & QK_EP_F_SEC_CH, 0);
    EXPECT_EQ(lb->secondary, nullptr);
    EXPECT_EQ(LogCapture::Count(Handle("ep 0x%lx destroy secondary channels. \n", ep)), 1);
    EXPECT_EQ(LogCapture::Count("posix tcp channel already destroy, don't destroy any more\n"), 1);
}

TEST_F(LbTest, SecondaryChannelsNeedAConnectedEndpointWithChannelsAndKernelTcp) {
    Start(Bit(QK_TRANS_RC));
    // Server endpoints do not tell the peer, so this test needs no control socket.
    qk_ep_t* bare = Ep(QK_TRANS_RC, 1, false);
    qk_ep_t* down = EpWithChannels(QK_TRANS_RC, 1, false);
    qk_ep_t* ok = EpWithChannels(QK_TRANS_RC, 1, false);
    down->state = QK_EP_STATE_ERROR;
    rpc_write_lock();
    EXPECT_EQ(qk_lb_create_secondary_channels(ctx_, nullptr), QK_LB_ERR_INVALID_CONN);
    EXPECT_EQ(qk_lb_create_secondary_channels(ctx_, bare), QK_LB_ERR_INVALID_CONN);
    EXPECT_EQ(qk_lb_create_secondary_channels(ctx_, down), QK_LB_ERR_INVALID_CONN);
    // This endpoint passes the connection checks that stop the other three, and then fails because
    // the context was started without kernel TCP.
    EXPECT_EQ(qk_lb_create_secondary_channels(ctx_, ok), QK_LB_ERR_NO_CHANNELS);
    EXPECT_EQ(qk_lb_destroy_secondary_channels(ctx_, nullptr), QK_ERR_INVALID);
    EXPECT_EQ(qk_lb_destroy_secondary_channels(ctx_, bare), QK_ERR_INVALID);
    rpc_write_unlock();
    down->state = QK_EP_STATE_CONNECTED;
    EXPECT_EQ(LogCapture::Count("posix tcp transport type not enabled\n"), 1);
    EXPECT_EQ(ok->flags & QK_EP_F_SEC_CH, 0);
}

// Closing destroys the secondary channels first, then the main ones, and
// detaches the records; senders that loaded them before may still read them
// until deferred freeing takes them.
TEST_F(LbTest, CloseDestroysEveryChannel) {
    Start();
    struct Case {
        uint8_t kind;
        bool secondary;
        Strings destroyed;
    };
    // A server endpoint finds a domain for priority 0 alone, so its main set is the single channel
    // 0 and the secondary one gets id 1.
    const Case cases[] = {
        {QK_TRANS_RC, true, {"destroy_ch 3 c1", "destroy_ch 0 c0"}},
        {QK_TRANS_POSIX_TCP, false, {"destroy_ch 3 c0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind));
        qk_ep_t* ep = EpWithChannels(c.kind, 1, false);
        rpc_write_lock();
        if (c.secondary) {
            EXPECT_EQ(qk_lb_create_secondary_channels(ctx_, ep), 0);
        }
        // Taken before the close, which sets ep->lb_data to null, so that the record itself can
        // still be inspected afterwards.
        auto* lb = static_cast<qk_lb_ep_t*>(ep->lb_data);
        void* main = lb->main;
        ClearCalls();
        LogCapture::Clear();
        close_connection_internal(ep->handle);
        rpc_write_unlock();
        EXPECT_EQ(Calls(), c.destroyed);
        EXPECT_EQ(ep->lb_data, nullptr);
        EXPECT_EQ(ep->ch_num, 0u);
        EXPECT_EQ(ep->flags & QK_EP_F_SEC_CH, 0);
        EXPECT_EQ(LogCapture::Count("destroy connection\n"), 1);
        EXPECT_EQ(lb->main, main);  // not freed under a sender yet
    }
}

// A second exchange on the same connection keeps the first set.
TEST_F(LbTest, ARepeatedExchangeIsRefused) {
    Start();
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC);
    void* lb = ep->lb_data;
    ClearCalls();
    rpc_write_lock();
    // The refusal returns the same code as a creation that made no channels; the log line and the
    // unchanged lb_data tell them apart.
    EXPECT_EQ(rdma_create_channels(ctx_, ep), QK_LB_ERR_NO_CHANNELS);
    rpc_write_unlock();
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(ep->lb_data, lb);
    EXPECT_EQ(LogCapture::Count(Handle("ep 0x%lx already has its channels, refuse to create them again.\n", ep)), 1);
}

TEST_F(LbTest, CreationFailsWithoutTheKind) {
    Start(Bit(QK_TRANS_POSIX_TCP), 2, 1, false);
    for (uint8_t kind : {QK_TRANS_RC, QK_TRANS_PELK_TCP}) {
        qk_ep_t* ep = Ep(kind);
        rpc_write_lock();
        EXPECT_EQ(rdma_create_channels(ctx_, ep), QK_LB_ERR_NO_CHANNELS) << int(kind);
        rpc_write_unlock();
        // A failed creation leaves no record behind, so the endpoint looks as it did before the
        // exchange.
        EXPECT_EQ(ep->lb_data, nullptr);
    }
}

// Each kind's live channels are counted; the kind's pollers go when its last
// channel goes. A down without an up leaves the count at 0.
TEST_F(LbTest, ChannelCountersDriveTheSchedulerSlots) {
    Start();
    // Counting depends on the channel's kind, so bare records without an endpoint are enough here.
    qk_channel_t rc{};
    rc.kind = TestKind(QK_TRANS_RC);
    qk_channel_t tcp{};
    tcp.kind = TestKind(QK_TRANS_POSIX_TCP);
    struct Step {
        qk_channel_t* ch;
        int up;
        uint32_t rc_num;
        uint32_t tcp_num;
        Strings calls;
    };
    // The calls column is the whole history up to that step. Counting up adds no call, and the
    // sixth step, a down at 0, neither wraps the unsigned count nor disables the pollers a second
    // time.
    const Step steps[] = {
        {&rc, 1, 1, 0, {}},
        {&rc, 1, 2, 0, {}},
        {&tcp, 1, 2, 1, {}},
        {&rc, 0, 1, 1, {}},
        {&rc, 0, 0, 1, {"disable 0"}},
        {&rc, 0, 0, 1, {"disable 0"}},
        {&tcp, 0, 0, 0, {"disable 0", "disable 3"}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(ctx_->lb->lb_count_channel(ctx_, s.ch, s.up), 0);
        EXPECT_EQ(ctx_->lb_ch_num[QK_TRANS_RC], s.rc_num);
        EXPECT_EQ(ctx_->lb_ch_num[QK_TRANS_POSIX_TCP], s.tcp_num);
        EXPECT_EQ(g_slot_calls, s.calls);
    }
}

TEST_F(LbTest, ChannelCreationEnablesTheKindsPollers) {
    Start();
    EpWithChannels(QK_TRANS_RC);
    EpWithChannels(QK_TRANS_POSIX_TCP);
    // The first endpoint creates two channels, one per priority, but its kind is enabled once.
    EXPECT_EQ(g_slot_calls, (Strings{"enable 0", "enable 3"}));
}

TEST_F(LbTest, CheckpointsGoThroughTheHealthTable) {
    Start();
    EXPECT_EQ(lb_reg_checkpoints(ctx_), 0);
    lb_unreg_checkpoints(ctx_);
    EXPECT_EQ(g_slot_calls, (Strings{"reg 9 no_main", "reg 10 sec_use", "unreg 9 no_main", "unreg 10 sec_use"}));
    // A registration that fails is reported and leaves nothing registered.
    g_slot_calls.clear();
    g_register_fail_id = 10;
    EXPECT_EQ(lb_reg_checkpoints(ctx_), QK_ERR_NOMEM);
    // When the second registration fails, the first is taken back. Checkpoint 10 is not
    // unregistered, because it was not registered.
    EXPECT_EQ(g_slot_calls, (Strings{"reg 9 no_main", "reg 10 sec_use", "unreg 9 no_main"}));
    g_slot_calls.clear();
    // Without a health table both functions do nothing, and registering still counts as success.
    ctx_->health = nullptr;
    EXPECT_EQ(lb_reg_checkpoints(ctx_), 0);
    lb_unreg_checkpoints(ctx_);
    ctx_->health = &health_;
    EXPECT_TRUE(g_slot_calls.empty());
}

TEST_F(LbTest, CheckpointValuesFollowTheWorkersTimes) {
    Start();
    // Gives the clock enough room for the times below to be subtracted from it without wrapping.
    Later(1000);
    const uint64_t now = get_current_time(ctx_);
    qk_ep_t* client = Ep(QK_TRANS_RC);
    qk_ep_t* server = Ep(QK_TRANS_RC, 1, false);
    client->fail_time[0] = now - 300;
    client->sec_ch_time[0] = now - 40;
    client->sec_ch_time[1] = now - 7;
    // A pattern that none of the expected times equals, so an entry the function did not write can
    // be told from one it set to 0.
    constexpr uint64_t kUntouched = 0xabababababababab;
    struct Case {
        const char* name;
        qk_ep_t* ep;
        bool sec_flag;
        qk_hc_value_fn_t fn;
        std::vector<uint64_t> want;
    };
    // With two workers, checkpoint 9 fills two entries and checkpoint 10 four. Checkpoint 10
    // reports the loss as a point in time, now - 300, but the last use as an age: 40 for worker 0
    // and 7 for worker 1. The flag decides which of the two writes at all.
    const Case cases[] = {
        {"no main", client, false, lb_no_main_time, {300, 0, kUntouched, kUntouched}},
        {"no main, secondary in use", client, true, lb_no_main_time, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"no main, no times", server, false, lb_no_main_time, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"secondary use", client, true, lb_sec_use_time, {now - 300, 0, 40, 7}},
        {"secondary use, none", client, false, lb_sec_use_time, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"secondary use, no times", server, true, lb_sec_use_time, {kUntouched, kUntouched, kUntouched, kUntouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> values(4, kUntouched);
        c.ep->flags = static_cast<uint16_t>(c.sec_flag ? c.ep->flags | QK_EP_F_SEC_CH : c.ep->flags & ~QK_EP_F_SEC_CH);
        c.fn(ctx_, values.data(), c.ep);
        EXPECT_EQ(values, c.want);
    }
    // The flags were set by hand on endpoints that have no secondary channels, so they are cleared
    // before the teardown closes them.
    client->flags &= static_cast<uint16_t>(~QK_EP_F_SEC_CH);
    server->flags &= static_cast<uint16_t>(~QK_EP_F_SEC_CH);
}

// Senders on four workers while channels go down and up: each selection gives
// a channel of the endpoint or none, and rebuilds never overlap.
TEST_F(LbTest, ConcurrentSelectionsWhileChannelsChange) {
    Start(kRcTcp, 4);
    Script(QK_TRANS_RC).create_state = QK_CH_STATE_CONNECTED;
    qk_ep_t* ep = EpWithChannels(QK_TRANS_RC, 3);
    qk_lb_rdma_t* r = Rdma(ep);
    std::atomic<bool> stop{false};
    std::atomic<int> foreign{0};
    std::atomic<int> running{0};
    std::vector<std::thread> senders;
    for (uint16_t w = 0; w < 4; ++w) {
        senders.emplace_back([&, w] {
            // Workers 0 and 2 ask for priority 0, workers 1 and 3 for priority 1, so both rows of
            // the choice table are read while they are rebuilt.
            Mode m{0, static_cast<uint8_t>(w & 1), 0};
            bool counted = false;
            while (!stop.load()) {
                const qk_channel_t* ch = qk_lb_select_channel(ctx_, &ctx_->workers[w], ep, &m);
                // The threads just count wrong owners, and the main thread checks the total after
                // joining them. A null result is fine here, since a worker's channel may be down
                // at that moment.
                if (ch != nullptr && ch->owner != ep) ++foreign;
                if (!counted) {
                    counted = true;
                    ++running;
                }
            }
        });
    }
    // Every sender is selecting before the channels start to change.
    while (running.load() < 4) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        // i % 2 and i % 3 together visit all six channels in six steps. Six steps later i % 4 has
        // moved by 2, so each visit reverses the one before: channel [0][0] goes down at i = 0, up
        // at 6 and down again at 12.
        qk_channel_t* ch = r->channels[i % 2][i % 3];
        __atomic_store_n(&ch->state, i % 4 < 2 ? QK_CH_STATE_DISCONNECTED : QK_CH_STATE_CONNECTED, __ATOMIC_RELEASE);
        // Called without the write lock, so the atomic version and the rebuild's own lock have to
        // be enough to keep the senders right.
        lb_update_version(ctx_, nullptr, ch);
    }
    // The senders use the endpoint and its channels, so they must have ended before the teardown
    // closes it.
    stop = true;
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(foreign.load(), 0);
}

}  // namespace
}  // namespace qk_test
