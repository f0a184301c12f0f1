// The kernel TCP kind without routes: the route-file parser over fixture
// texts, the kind record, the kind's context and the workers' listening
// sockets, and an accepted socket that arrives on no device's address.
#include "network/transport/kernel_tcp/posix_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/sched.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

uint32_t Ip(const char* text) {
    uint32_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

int RouteOf(const std::string& text, const char* ifname, const char* addr) {
    std::string copy = text;
    FILE* f = fmemopen(copy.data(), copy.size(), "r");
    const int r = posix_route_out_if_stream(f, ifname, Ip(addr));
    fclose(f);
    return r;
}

const char kHead[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(PosixRouteTest, RouteLinesMatchByWholeNameFlagAndMaskInFileOrder) {
    struct Case {
        const char* name;
        std::string lines;
        const char* ifname;
        const char* addr;
        int want;
    };
    // Destinations and masks are written as the kernel does: the address's
    // bytes in memory order, printed as one hexadecimal word.
    const Case cases[] = {
        {"own subnet", "eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1", "10.9.0.7", 1},
        {"other subnet", "eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1", "10.9.1.7", 0},
        // Whole names only: a route on eth1 is none on eth10 or the VLAN
        // eth1.100, but it serves an address labelled eth1:0.
        {"line name is a prefix", "eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth10",
         "10.9.0.7", 0},
        {"line name is a VLAN's prefix", "eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth1.100", "10.9.0.7", 0},
        {"address label of the line's device", "eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth1:0", "10.9.0.7", 1},
        {"given name is a prefix", "eth1.100\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1",
         "10.9.0.7", 0},
        {"route not up", "eth1\t0000090A\t00000000\t0002\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1", "10.9.0.7", 0},
        {"default route", "eth1\t00000000\t0100090A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth1", "192.168.3.4", 1},
        {"host mask", "eth1\t0700090A\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n", "eth1", "10.9.0.8", 0},
        {"other interface only", "eth0\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1", "10.9.0.7",
         0},
        // Every line counts in file order: a wider route on the interface
        // matches although a narrower one names another interface.
        {"file order, no longest match",
         "eth0\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth1\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n",
         "eth1", "10.9.0.7", 1},
        {"leading white space", "   eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1", "10.9.0.7",
         1},
        {"short line skipped", "eth1\t0000090A\n", "eth1", "10.9.0.7", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RouteOf(kHead + c.lines, c.ifname, c.addr), c.want);
    }
    // The heading is never read as a route, even one that would match.
    EXPECT_EQ(RouteOf("eth1\t0000090A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth1", "10.9.0.7"), 0);
    EXPECT_EQ(RouteOf("", "eth1", "10.9.0.7"), 0);
}

TEST(PosixRouteTest, LinkCheckFindsTheLoopbackInterface) {
    char name[128] = "";
    EXPECT_EQ(posix_ip_is_up(Ip("127.0.0.1"), name), 1);
    EXPECT_STREQ(name, "lo");
    char none[128] = "untouched";
    EXPECT_EQ(posix_ip_is_up(Ip("203.0.113.250"), none), 0);
    EXPECT_STREQ(none, "untouched");
}

// A close queued on a worker's ring names its channel: the deferred free
// leaves the record to that close when nothing can wait any more (no context
// here), and the close frees it once it ran. Freed earlier, the queued close
// read freed memory at the teardown.
TEST(PosixChannelFreeTest, QueuedCloseOutlivesTheDeferredFree) {
    ASSERT_EQ(get_qk_ctx(), nullptr);
    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    ch->head.state = QK_CH_STATE_CLOSED;
    ch->fd = -1;
    ch->ring_refs = 1;
    PosixDelayFreeCh(&ch->head);
    EXPECT_EQ(__atomic_load_n(&ch->ring_refs, __ATOMIC_ACQUIRE), 1u | QK_TCP_RING_FREE_OWED);
    auto* rec = static_cast<async_close_rec_t*>(malloc(sizeof(async_close_rec_t)));
    *rec = {nullptr, &ch->head};
    PosixAsyncCloseChannel(rec);  // frees the record and, under ASan, shows no leak
}

TEST(PosixKindTest, RecordHasTheKernelSlotsOnly) {
    const qk_transport_t* t = get_posix_tcp_transport();
    EXPECT_EQ(t->kind, QK_TRANS_POSIX_TCP);
    EXPECT_EQ(t->post_send, PosixSendMessage);
    EXPECT_EQ(t->return_rx_wr, tcp_return_rx_wr);
    EXPECT_EQ(t->setup_msg, PosixSetupMsg);
    EXPECT_EQ(t->process_msg, PosixProcessMsg);
    EXPECT_EQ(t->init_ctx, PosixInitCtx);
    EXPECT_EQ(t->transfer_ch_state, PosixTtransferChState);
    EXPECT_EQ(t->start_listen, PosixCreateSockCtx);
    EXPECT_EQ(t->select_channel, tcp_select_channel);
    for (const void* slot : {reinterpret_cast<const void*>(t->create_channel), reinterpret_cast<const void*>(t->destroy_channel),
                             reinterpret_cast<const void*>(t->clean_ctx), reinterpret_cast<const void*>(t->reg_mr),
                             reinterpret_cast<const void*>(t->dereg_mr), reinterpret_cast<const void*>(t->destroy_sock_ctx)})
        EXPECT_NE(slot, nullptr);
    EXPECT_EQ(t->dispatch_tx_done, nullptr);
    EXPECT_EQ(t->refill_rx_buffer, nullptr);
    EXPECT_EQ(t->dispatch_rx_done, nullptr);
    EXPECT_EQ(t->reserved, nullptr);
    EXPECT_EQ(t->create_tx_cq, nullptr);
    EXPECT_EQ(t->destroy_tx_cq, nullptr);
    EXPECT_EQ(t->create_rx_cq, nullptr);
    EXPECT_EQ(t->destroy_rx_cq, nullptr);
    EXPECT_EQ(t->query_channel, nullptr);
    EXPECT_EQ(t->reg_mr(nullptr, nullptr), 0);
}

// The real kernel kind in a started context (the other kinds stay test kinds).
class PosixCtxTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        qk_transport_unplug(QK_TRANS_POSIX_TCP);
        InitOptions o = ClientServerOptions();
        o.ip_addr_num = 1;
        inet_pton(AF_INET, "127.0.0.1", o.ip_addr[0]);
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
    }
    void TearDown() override {
        QkExit();
        TransportTest::TearDown();
    }
    static TcpWrkPriv_t* Priv(uint16_t w) { return tcp_wrk_priv(&get_qk_ctx()->workers[w], QK_TRANS_POSIX_TCP); }
    qk_ctx_t* ctx_ = nullptr;
};

TEST_F(PosixCtxTest, InitGivesEveryWorkerItsRecordRingAndHook) {
    ASSERT_NE(ctx_->posix_ctx, nullptr);
    for (uint16_t w = 0; w < ctx_->worker_num; ++w) {
        TcpWrkPriv_t* p = Priv(w);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->msg_ring, nullptr);
        EXPECT_TRUE(qk_list_empty(&p->tx_pending));
        EXPECT_TRUE(qk_list_empty(&p->reconnect_list));
        EXPECT_EQ(p->listen_ch, nullptr);
    }
    EXPECT_EQ(LogCapture::Count("posix context init successfully."), 1);
    // The dump hook adds the kind's worker section.
    char buf[8192];
    OnThread([&] {
        WorkerInitOptions wo{QK_SERVICE_CLIENT};
        ASSERT_EQ(QkWorkerInit(0, &wo), 0);
        EXPECT_GT(QkDumpWorkerStat(buf, sizeof(buf)), 0);
        EXPECT_NE(std::string(buf).find("work[0] posix tcp_flow:0"), std::string::npos);
        EXPECT_EQ(QkWorkerExit(0), 0);
    });
}

TEST_F(PosixCtxTest, ServerWorkersListenInTheRangeClientOnlyWorkersDoNot) {
    OnThread([&] {
        WorkerInitOptions server{QK_SERVICE_CLIENT | QK_SERVICE_SERVER};
        ASSERT_EQ(QkWorkerInit(0, &server), 0);
        WorkerInitOptions client{QK_SERVICE_CLIENT};
        ASSERT_EQ(QkWorkerInit(1, &client), 0);
    });
    TcpWrkPriv_t* p0 = Priv(0);
    TcpWrkPriv_t* p1 = Priv(1);
    ASSERT_NE(p0->listen_ch, nullptr);
    EXPECT_GE(p0->listen_port, QK_POSIX_PORT_FIRST);
    EXPECT_EQ(p0->server_domain, 1);
    EXPECT_EQ(p0->client_domain, 0);
    EXPECT_GT(p0->epfd[1], 0);
    EXPECT_EQ(p0->listen_ch->tcp_flags, QK_TCP_F_LISTEN);
    struct sockaddr_in a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(p0->listen_ch->fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), p0->listen_port);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(p1->listen_ch, nullptr);
    EXPECT_EQ(p1->listen_port, 0);
    EXPECT_EQ(p1->epfd[1], 0);
    // The TLV announces the port and the service masks.
    qk_ep_t* ep = ListedEp(false, 7, nullptr, nullptr, reinterpret_cast<qk_ep_listen_t*>(1));
    uint8_t tlv[QK_TCP_TLV_LEN];
    rpc_write_lock();
    ASSERT_EQ(PosixSetupMsg(ctx_, 0, tlv, ep), QK_TCP_TLV_LEN);
    ep->listener = nullptr;
    rpc_write_unlock();
    qk_tcp_peer_t peer;
    memcpy(&peer, tlv + 4, sizeof(peer));
    EXPECT_EQ(peer.wrk[0].listen_port, p0->listen_port);
    EXPECT_EQ(peer.wrk[0].service_mask, QK_SERVICE_CLIENT | QK_SERVICE_SERVER);
    EXPECT_EQ(peer.wrk[1].listen_port, 0);
    EXPECT_EQ(peer.wrk[1].service_mask, QK_SERVICE_CLIENT);
    const int lfd = p0->listen_ch->fd;
    OnThread([&] {
        EXPECT_EQ(QkWorkerExit(0), 0);
        EXPECT_EQ(QkWorkerExit(1), 0);
    });
    EXPECT_EQ(p0->listen_ch, nullptr);
    EXPECT_EQ(p0->listen_port, 0);
    EXPECT_EQ(p0->epfd[1], -1);
    EXPECT_EQ(fcntl(lfd, F_GETFD), -1);
}

TEST_F(PosixCtxTest, FullConnectionTriesServingPeerWorkersWithinTheTables) {
    // A peer announcing 40 workers: only the 32 the tables hold are tried,
    // none whose id is beyond them, none without the server bit. (Every try
    // fails here, at the route check, and says so.)
    qk_ep_t* ep = ListedEp(true, 1, nullptr, nullptr, nullptr);
    rpc_write_lock();
    ep->peer_worker_num = 40;
    ep->peer_dev_num = 1;
    auto* peer = static_cast<qk_tcp_peer_t*>(ep->tcp_peer[1]);
    *peer = {};
    inet_pton(AF_INET, "203.0.113.9", peer->dev_addr[0]);
    for (uint16_t r = 0; r < QK_TCP_MAX_WORKERS; ++r) peer->wrk[r] = {QK_POSIX_PORT_FIRST, r, QK_SERVICE_SERVER};
    peer->wrk[3].worker_id = 40;
    peer->wrk[5].service_mask = QK_SERVICE_CLIENT;
    LogCapture::Clear();
    PosixEachWrkCreateFullConnCh(ctx_, ep, 0, 0, 0);
    rpc_write_unlock();
    EXPECT_EQ(LogCapture::Count("failed to create channel."), 30);
    EXPECT_EQ(LogCapture::Count("posix, no vaild server ip to find."), 30);
    EXPECT_EQ(LogCapture::Count("lwrk0 rwrk3 "), 0);
    EXPECT_EQ(LogCapture::Count("lwrk0 rwrk5 "), 0);
    EXPECT_EQ(LogCapture::Count("lwrk0 rwrk31 "), 1);
}

TEST_F(PosixCtxTest, AcceptedSocketOnNoDeviceAddressIsClosedAtOnce) {
    // The device slot is 127.0.0.1: a connect to 127.0.0.2 arrives on an
    // address that belongs to no slot.
    WorkerInitOptions server{QK_SERVICE_CLIENT | QK_SERVICE_SERVER};
    ASSERT_EQ(QkWorkerInit(0, &server), 0);
    TcpWrkPriv_t* p = Priv(0);
    struct Case {
        const char* addr;
        bool kept;
    };
    for (const Case& c : {Case{"127.0.0.2", false}, Case{"127.0.0.1", true}}) {
        SCOPED_TRACE(c.addr);
        LogCapture::Clear();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p->listen_port);
        a.sin_addr.s_addr = Ip(c.addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        const uint16_t flow = p->tcp_flow;
        PosixPollSockGroup(ctx_, &ctx_->workers[0], p->server_domain, nullptr, 64);
        EXPECT_EQ(LogCapture::Count("failed to get dev for accept new sock fd"), c.kept ? 0 : 1);
        EXPECT_EQ(p->tcp_flow, flow + (c.kept ? 1 : 0));
        EXPECT_EQ(qk_list_empty(&p->accepted), !c.kept);
        // The peer sees the close at once when refused.
        char b;
        EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), c.kept ? -1 : 0);
        close(fd);
    }
    // The worker's exit closes the accepted channel no frame ever bound.
    EXPECT_EQ(QkWorkerExit(0), 0);
    EXPECT_TRUE(qk_list_empty(&p->accepted));
    EXPECT_EQ(p->tcp_flow, 0);
    // The control thread queues its free.
    RunCycle(0);
}

}  // namespace
}  // namespace qk_test
