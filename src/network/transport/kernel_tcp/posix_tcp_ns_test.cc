// The kernel TCP kind over real sockets in a network namespace of its own
// (test/netns-run: dummy0 = 10.9.0.1/24, so routes and links check out):
// a client and a server endpoint in one context (self-loopback), binding of
// accepted channels, the channel lifecycle on the test clock, and messages
// both ways with the echo peer as a second process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/temp_dir.h"
#include "network/transport/fixtures/echo_client_test_util.h"
#include "network/transport/fixtures/echo_peer.h"
#include "network/transport/fixtures/app_log.h"
#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/sched.h"
#include "network/transport/user_tcp/pelk_posix_impl.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"
#include "network/transport/fixtures/test_kinds.h"
#include "utcp/testing/veth_bed.h"


namespace qk_test {
namespace {

constexpr char kAddr[] = "10.9.0.1";
constexpr uint16_t kCtrlPort = 7100;
constexpr uint64_t kMemSize = uint64_t{128} << 20;
constexpr uint32_t kMetaLen = 64;

qk_ep_t* Ep(uint64_t conn) { return reinterpret_cast<qk_ep_t*>(conn); }
// Marks a server endpoint put in place by the test, which no listener accepted.
qk_ep_listen_t* const kNoListener = reinterpret_cast<qk_ep_listen_t*>(1);

EntityAddrT Addr(uint16_t port) {
    EntityAddrT a{};
    inet_pton(AF_INET, kAddr, &a.ip);
    a.port = htons(port);
    return a;
}

AppLog* g_app = nullptr;

void OnRecv(uint64_t conn, uint16_t worker, uint8_t, BufVectorT* msgs, int count, void*) {
    g_app->Record(conn, worker, msgs, count);
}
void OnSent(uint64_t, void*, uint32_t status) { g_app->sent.push_back(status); }
int OnStatus(void*, uint64_t conn, int status) {
    g_app->statuses.emplace_back(conn, status);
    return 0;
}
int OnConn(uint64_t, void*, int, void*) { return 0; }

// A started kernel-TCP context; its worker 0 (the test's thread) serves and
// connects. Tests drive the control cycles and the polls themselves.
class PosixNsTest : public TransportTest {
protected:
    void SetUp() override {
        InitOptions o = ClientServerOptions();
        // Each domain's first borrow takes a burst of 256 requests, counted
        // against the worker's limit of twice the depth.
        o.domains[0].io_depth = o.domains[1].io_depth = 512;
        Start(o, QK_SERVICE_CLIENT | QK_SERVICE_SERVER);
    }
    // The real kernel kind started with these options, memory registered,
    // the callbacks in place, worker 0 on the test's thread.
    void Start(InitOptions o, uint16_t service) {
        TransportTest::SetUp();
        qk_transport_unplug(QK_TRANS_POSIX_TCP);
        g_app = &app_;
        inet_pton(AF_INET, kAddr, o.ip_addr[0]);
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        mem_.reset(static_cast<char*>(aligned_alloc(4096, kMemSize)));
        ASSERT_GE(RegisterMems(mem_.get(), kMemSize), 0);
        tx_.reset(static_cast<char*>(aligned_alloc(4096, 64 * ctx_->meta_block)));
        RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRecv);
        RegisterConnectionRxContext(0, QK_ALL_WORKERS, this);
        RegisterSendCallback(0, OnSent);
        WorkerInitOptions wo{service};
        ASSERT_EQ(QkWorkerInit(0, &wo), 0);
    }
    void TearDown() override {
        if (HasFailure() || getenv("QK_DUMP_LOG") != nullptr) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
        }
        ReturnAll();
        QkExit();
        g_app = nullptr;
        TransportTest::TearDown();
    }

    // Real sockets: a longer pause between rounds.
    static bool RoundsUntil(const std::function<bool()>& done, int rounds = 400) {
        return qk_test::RoundsUntil(done, rounds, 500);
    }

    // A client endpoint to this context's own server; both connected, the
    // client's first channel up.
    void SelfConnect(uint16_t share = 0) {
        a_ = Addr(kCtrlPort);
        ASSERT_EQ(StartServer(&a_, 1, OnConn, nullptr), 0);
        ConnOptions co{share, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
        client_ = OpenConnection(&a_, &co, OnStatus, nullptr);
        ASSERT_NE(client_, 0u);
        ASSERT_TRUE(RoundsUntil([&] { return ServerEp() != nullptr && Available(client_); }));
        server_ = reinterpret_cast<uint64_t>(ServerEp());
    }
    qk_ep_t* ServerEp() {
        for (qk_list_t* l = ctx_->conn_list.next; l != &ctx_->conn_list; l = l->next)
            if (qk_ep_of(l)->listener != nullptr && reinterpret_cast<void*>(qk_ep_of(l)->listener) != kNoListener) return qk_ep_of(l);
        return nullptr;
    }
    static bool Available(uint64_t conn) {
        return (__atomic_load_n(&Ep(conn)->flags, __ATOMIC_ACQUIRE) & QK_EP_F_AVAILABLE) != 0;
    }
    // A new client of this context's server gets in and is served.
    void ExpectNewClientServed() {
        const size_t at = app_.got.size();
        ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
        const uint64_t conn = OpenConnection(&a_, &co, OnStatus, nullptr);
        ASSERT_NE(conn, 0u);
        ASSERT_TRUE(RoundsUntil([&] { return Available(conn); }));
        ASSERT_EQ(Send(conn, "new", "client"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == at + 1; }));
        EXPECT_EQ(app_.got[at].meta, "new");
    }

    // The channel group of (local worker 0, remote worker 0) of an endpoint.
    static qk_tcp_ch_group_t* Group(uint64_t conn, uint32_t local = 0, uint32_t remote = 0) {
        auto* lb = static_cast<qk_lb_ep_t*>(Ep(conn)->lb_data);
        if (lb == nullptr || lb->main == nullptr) return nullptr;
        return static_cast<qk_lb_group_slot_t*>(lb->main)[local * QK_LB_MAX_WORKERS + remote];
    }
    static qk_tcp_channel_t* FirstCh(uint64_t conn) {
        qk_tcp_ch_group_t* g = Group(conn);
        return g != nullptr && g->dev_num > 0 ? qk_tcp_ch(g->slots[g->dev_list[0]][0]) : nullptr;
    }

    int Send(uint64_t conn, const std::string& meta, const std::string& data, uint16_t rsq = 0) {
        char* block = tx_.get() + (next_tx_++ % 64) * ctx_->meta_block;
        memset(block, 0, kMetaLen);
        memcpy(block, meta.data(), meta.size() < kMetaLen ? meta.size() : kMetaLen);
        keep_.push_back(data);
        struct iovec iov[2] = {{block, meta.size()}, {keep_.back().data(), keep_.back().size()}};
        BufVectorT m{iov, data.empty() ? 1 : 2};
        Mode mode{0, 0, rsq};
        int sent = 0;
        return SendMessage(conn, 0, &m, 1, &mode, nullptr, &sent);
    }
    void ReturnAll() {
        while (!app_.got.empty()) {
            ReturnMem(&app_.got.front().msg);
            app_.got.pop_front();
        }
    }
    // Ends the client channel's connection from the far side, as a peer that
    // went away would.
    void Kill(qk_tcp_channel_t* ch) { shutdown(ch->fd, SHUT_RDWR); }

    struct FreeMem {
        void operator()(char* p) const { free(p); }
    };
    qk_ctx_t* ctx_ = nullptr;
    std::unique_ptr<char, FreeMem> mem_, tx_;
    uint32_t next_tx_ = 0;
    std::deque<std::string> keep_;
    AppLog app_;
    uint64_t client_ = 0, server_ = 0;
    EntityAddrT a_{};
};

TEST_F(PosixNsTest, SelfLoopbackCarriesMessagesBothWays) {
    EntityAddrT a = Addr(kCtrlPort);
    ASSERT_EQ(StartServer(&a, 1, OnConn, nullptr), 0);
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    client_ = OpenConnection(&a, &co, OnStatus, nullptr);
    // The control exchange alone creates the channel; the worker has not
    // polled yet, so it is still connecting and the endpoint unavailable.
    for (int i = 0; i < 200 && FirstCh(client_) == nullptr; ++i) RunCycle(5);
    qk_tcp_channel_t* ch = FirstCh(client_);
    ASSERT_NE(ch, nullptr);
    for (int i = 0; i < 3; ++i) RunCycle(0);
    EXPECT_EQ(ch->head.state, QK_CH_STATE_INIT);
    EXPECT_EQ(Ep(client_)->state, QK_EP_STATE_CONNECTED);
    EXPECT_FALSE(Available(client_));
    EXPECT_EQ(Send(client_, "m", "early"), QK_ERR_CONN_INIT);
    ASSERT_TRUE(RoundsUntil([&] { return Available(client_); }));
    EXPECT_EQ(ch->head.state, QK_CH_STATE_CONNECTED);
    ASSERT_EQ(app_.statuses.size(), 1u);
    EXPECT_EQ(app_.statuses[0], std::make_pair(client_, QK_CONN_STATUS_AVAILABLE));
    server_ = reinterpret_cast<uint64_t>(ServerEp());
    // Both ends of the control connection hold the same port.
    EXPECT_EQ(Ep(client_)->ctrl_port, Ep(server_)->ctrl_port);
    ASSERT_EQ(Send(client_, "ping", std::string(5000, 'x')), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    EXPECT_EQ(app_.got[0].conn, server_);
    EXPECT_EQ(app_.got[0].meta, "ping");
    EXPECT_EQ(app_.got[0].data, std::string(5000, 'x'));
    // The accepted channel belongs to the server endpoint.
    qk_tcp_channel_t* acc = FirstCh(server_);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->head.owner, Ep(server_));
    EXPECT_EQ(acc->remote_wrk, 0);
    ASSERT_EQ(Send(server_, "pong", ""), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 2; }));
    EXPECT_EQ(app_.got[1].conn, client_);
    EXPECT_EQ(app_.got[1].meta, "pong");
    EXPECT_EQ(app_.sent, (std::vector<uint32_t>{0, 0}));
    // Kernel TCP carries every header length exactly (the RDMA kinds refuse
    // those that are not whole 4-byte words).
    for (size_t len : {1, 5, 7, 63}) {
        SCOPED_TRACE(len);
        const size_t at = app_.got.size();
        const std::string meta(len, 'h');
        ASSERT_EQ(Send(client_, meta, "d"), 0);
        ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == at + 1; }));
        EXPECT_EQ(app_.got[at].meta, meta);
        EXPECT_EQ(app_.got[at].data, "d");
    }
    app_.sent.clear();
    // One channel per serving remote worker: worker 1 never started.
    EXPECT_EQ(Group(client_, 0, 1), nullptr);
    EXPECT_EQ(Ep(client_)->ch_num, 1u);
    EXPECT_EQ(Ep(server_)->ch_num, 1u);
}

TEST_F(PosixNsTest, AcceptedChannelBindsToTheOneServerEndpointOfItsPortAndAddress) {
    struct Case {
        const char* name;
        bool change_port;   // the real server endpoint holds another port
        const char* other;  // a second server endpoint with the same port, its peer address
        bool bound;
    };
    const Case cases[] = {
        {"only match", false, nullptr, true},
        {"other host holds the port too", false, "10.9.7.7", true},
        {"no server endpoint holds the port", true, nullptr, false},
        {"two of the same address", false, kAddr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other endpoint comes first in the array, so the first match
        // alone would take it.
        qk_ep_t* other =
            c.other != nullptr ? ListedEp(false, 1, nullptr, nullptr, kNoListener) : nullptr;
        SelfConnect();
        qk_ep_t* srv = Ep(server_);
        rpc_write_lock();
        if (c.change_port) srv->ctrl_port = static_cast<uint16_t>(srv->ctrl_port + 1);
        if (other != nullptr) {
            other->ctrl_port = Ep(client_)->ctrl_port;
            inet_pton(AF_INET, c.other, &other->peer_addr.sin_addr);
        }
        rpc_write_unlock();
        TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
        const uint64_t drops = p->rx_drop_io_cnt;
        ASSERT_EQ(Send(client_, "bind", "me"), 0);
        RoundsUntil([&] { return !app_.got.empty(); }, 40);
        EXPECT_EQ(p->rx_drop_io_cnt, drops + (c.bound ? 0 : 1));
        ASSERT_EQ(app_.got.size(), c.bound ? 1u : 0u);
        if (c.bound) {
            EXPECT_EQ(app_.got[0].conn, server_);
            // Never the client endpoint of this process, which holds the same port.
            EXPECT_EQ(FirstCh(server_)->head.owner, srv);
        }
        ReturnAll();
        rpc_write_lock();
        if (other != nullptr) other->listener = nullptr;
        rpc_write_unlock();
        if (other != nullptr) CloseConnection(other->handle);
        CloseConnection(client_);
        StopServer(&a_);
        RoundsUntil([&] { return ctx_->conn_num == 0 && ctx_->listen_num == 0; }, 200);
        ASSERT_EQ(ctx_->listen_num, 0u);
    }
}

// A second address of the namespace stands for another host.
constexpr char kOtherHost[] = "10.9.0.2";

// A plain socket from `from` to the worker's data listener (blocking, so the
// connect is done when it returns); -1 on failure.
int RawDataSocket(const char* from, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, kAddr, &dst.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Any host that reaches a data listener can name a live client's ep id (its
// control port) in a well-formed frame: it is taken only from the host of
// that client's control connection.
TEST_F(PosixNsTest, FrameFromAnotherHostNamingALiveClientIsNotDelivered) {
    ASSERT_EQ(system("ip addr replace 10.9.0.2/24 dev dummy0"), 0);
    SelfConnect();
    TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
    const uint64_t drops = p->rx_drop_io_cnt;
    const int fd = RawDataSocket(kOtherHost, p->listen_port);
    ASSERT_GE(fd, 0);
    qk_io_hdr_t h{};
    h.is_main = 1;
    h.ep_id = Ep(server_)->ctrl_port;
    h.meta_len = 4;
    h.uiMagic = QK_IO_HDR_MAGIC;
    char frame[sizeof(h) + 4];
    memcpy(frame, &h, sizeof(h));
    memcpy(frame + sizeof(h), "evil", 4);
    ASSERT_EQ(write(fd, frame, sizeof(frame)), static_cast<ssize_t>(sizeof(frame)));
    RoundsUntil([&] { return p->rx_drop_io_cnt != drops || !app_.got.empty(); }, 100);
    for (int i = 0; i < 5; ++i) Round();
    EXPECT_TRUE(app_.got.empty());
    EXPECT_EQ(p->rx_drop_io_cnt, drops + 1);
    EXPECT_EQ(LogCapture::Count("from 10.9.0.2 names ep id"), 1);
    // The socket was closed on it (or reset: its body was never read).
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(got == 0 || (got < 0 && errno != EAGAIN)) << got;
    close(fd);
    // The real client's traffic goes on.
    ASSERT_EQ(Send(client_, "real", "data"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    ASSERT_EQ(app_.got.size(), 1u);
    EXPECT_EQ(app_.got[0].conn, server_);
    EXPECT_EQ(app_.got[0].meta, "real");
    EXPECT_EQ(app_.got[0].data, "data");
}

// Plain sockets that connect and then say nothing, closed at the end.
struct SilentPeers {
    std::vector<int> fds;
    ~SilentPeers() {
        for (int fd : fds) close(fd);
    }
    // Connects `n` sockets from `from` to port, in rounds no larger than the
    // listener's backlog, running `accept` after each round until `accepted`
    // grew by the round's size. False when a connect failed or the accepts
    // did not come.
    bool Connect(const char* from, uint16_t port, int n, const std::function<void()>& accept,
                 const std::function<uint64_t()>& accepted) {
        for (int done = 0; done < n;) {
            const int round = n - done < 16 ? n - done : 16;
            const uint64_t before = accepted();
            for (int i = 0; i < round; ++i) {
                const int fd = RawSocket(from, port);
                if (fd < 0) return false;
                fds.push_back(fd);
            }
            for (int i = 0; i < 200 && accepted() < before + round; ++i) accept();
            if (accepted() < before + round) return false;
            done += round;
        }
        return true;
    }
    static int RawSocket(const char* from, uint16_t port) { return RawDataSocket(from, port); }
};

// Lowers the descriptor limit so that the next descriptor fails (EMFILE);
// the old limit comes back with Restore or the destructor.
struct DescriptorLimit {
    rlimit old{};
    bool lowered = false;
    void LowerToNow() {
        getrlimit(RLIMIT_NOFILE, &old);
        const int probe = dup(0);
        close(probe);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(probe);
        lowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    void Restore() {
        if (lowered) setrlimit(RLIMIT_NOFILE, &old);
        lowered = false;
    }
    ~DescriptorLimit() { Restore(); }
};

// 400 connections to the data listener that never send a frame, from a host
// without a control connection here: at most 256 wait at a time (the oldest
// make room), all go once the time-out passed, and the client whose channel
// waits for its first frame too keeps it and is served.
TEST_F(PosixNsTest, SilentDataConnectionsAreBoundedAndTimedOut) {
    ASSERT_EQ(system("ip addr replace 10.9.0.2/24 dev dummy0"), 0);
    SelfConnect();
    TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
    // The client's own channel: accepted, waiting for its first frame.
    ASSERT_EQ(p->accepted_num, 1u);
    SilentPeers silent;
    ASSERT_TRUE(silent.Connect(
        kOtherHost, p->listen_port, 400, [&] { PollCompletion(0, QK_SERVICE_SERVER, 0, 64); },
        [&] { return p->accepted_num + p->unbound_refused; }));
    EXPECT_EQ(p->accepted_num, QK_POSIX_UNBOUND_MAX);
    EXPECT_EQ(p->unbound_refused, 401u - QK_POSIX_UNBOUND_MAX);
    EXPECT_LE(LogCapture::Count("to make room"), 8);
    EXPECT_LE(LogCapture::Count("is accepted successfully"), 8);
    // Just before the time-out nothing goes; at it every silent one does.
    TestClock::AdvanceUs(uint64_t{QK_POSIX_UNBOUND_TIMEOUT_MS} * 1000 - 200000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(p->unbound_timeouts, 0u);
    TestClock::AdvanceUs(400000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(p->unbound_timeouts, QK_POSIX_UNBOUND_MAX - 1);
    EXPECT_EQ(p->accepted_num, 1u);
    EXPECT_EQ(LogCapture::Count("accepted channels that sent no frame within"), 1);
    // The closing lines of channels without an owner: 8 per second of the
    // test clock, which moved once.
    EXPECT_LE(LogCapture::Count("is closed.<ep:(nil)"), 16);
    ASSERT_EQ(Send(client_, "still", "here"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    ASSERT_EQ(app_.got.size(), 1u);
    EXPECT_EQ(app_.got[0].conn, server_);
    EXPECT_EQ(p->accepted_num, 0u);
    // A new client is served.
    ExpectNewClientServed();
    // The closed channels are freed by the control thread's deferred frees.
    for (int i = 0; i < 5; ++i) Round();
}

// A host whose one control connection had its exchange with a single
// load-balancer message: of its 300 silent data connections at most
// QK_POSIX_EXPECTED_PER_HOST are kept as expected, the rest may make room, so
// a new client of another host still gets its channel and is served.
TEST_F(PosixNsTest, AHandshakenHostKeepsAtMostItsShareOfWaitingChannels) {
    ASSERT_EQ(system("ip addr replace 10.9.0.2/24 dev dummy0"), 0);
    SelfConnect();
    TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
    CtrlPeer ctrl(RawDataSocket(kOtherHost, kCtrlPort));
    ASSERT_TRUE(ctrl.ok());
    ASSERT_TRUE(ctrl.Send(LbMsg(1u << QK_TRANS_POSIX_TCP, QK_TRANS_POSIX_TCP, 1, 1, 1)));
    in_addr other{};
    inet_pton(AF_INET, kOtherHost, &other);
    auto handshaken = [&] {
        for (qk_list_t* l = ctx_->conn_list.next; l != &ctx_->conn_list; l = l->next)
            if (qk_ep_of(l)->peer_addr.sin_addr.s_addr == other.s_addr && qk_ep_of(l)->lb_data != nullptr) return true;
        return false;
    };
    ASSERT_TRUE(RoundsUntil(handshaken));
    SilentPeers silent;
    ASSERT_TRUE(silent.Connect(
        kOtherHost, p->listen_port, 300, [&] { PollCompletion(0, QK_SERVICE_SERVER, 0, 64); },
        [&] { return p->accepted_num + p->unbound_refused; }));
    uint32_t expected = 0;
    for (qk_list_t* l = p->accepted.next; l != &p->accepted; l = l->next) {
        const auto* ch = reinterpret_cast<const qk_tcp_channel_t*>(reinterpret_cast<char*>(l) -
                                                                   offsetof(qk_tcp_channel_t, wrk_link));
        if ((ch->tcp_flags & QK_TCP_F_EXPECTED) != 0 && ch->peer_ip == other.s_addr) ++expected;
    }
    EXPECT_EQ(expected, QK_POSIX_EXPECTED_PER_HOST);
    EXPECT_EQ(p->accepted_num, QK_POSIX_UNBOUND_MAX);
    // A new client of this host: its channel makes room and it is served.
    ExpectNewClientServed();
    for (int i = 0; i < 5; ++i) Round();
}

// A client's load-balancer message carries nothing another host could not
// send: a control connection from another host that sent only that message
// and connected no channel is closed at the handshake time-out, while the
// real client, whose channel connected, stays served and a new one gets in.
TEST_F(PosixNsTest, AControlConnectionWithOnlyALoadBalancerMessageExpires) {
    ASSERT_EQ(system("ip addr replace 10.9.0.2/24 dev dummy0"), 0);
    SelfConnect();
    CtrlPeer ctrl(RawDataSocket(kOtherHost, kCtrlPort));
    ASSERT_TRUE(ctrl.ok());
    ASSERT_TRUE(ctrl.Send(LbMsg(1u << QK_TRANS_POSIX_TCP, QK_TRANS_POSIX_TCP, 1, 1, 1)));
    in_addr other{};
    inet_pton(AF_INET, kOtherHost, &other);
    auto foreign = [&]() -> qk_ep_t* {
        for (qk_list_t* l = ctx_->conn_list.next; l != &ctx_->conn_list; l = l->next)
            if (qk_ep_of(l)->peer_addr.sin_addr.s_addr == other.s_addr) return qk_ep_of(l);
        return nullptr;
    };
    ASSERT_TRUE(RoundsUntil([&] { return foreign() != nullptr && foreign()->lb_data != nullptr; }));
    // The server answered with its own load-balancer message.
    EXPECT_EQ(GetU32(ctrl.Recv(16), 8), QK_CTRL_MSG_LB);
    ASSERT_EQ(ctx_->conn_num, 3u);
    TestClock::AdvanceUs(uint64_t{QK_EP_HANDSHAKE_TIMEOUT_MS} * 1000 - 100000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(ctx_->idle_ctrl_closed, 0u);
    EXPECT_EQ(ctx_->conn_num, 3u);
    TestClock::AdvanceUs(100000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(ctx_->idle_ctrl_closed, 1u);
    EXPECT_EQ(foreign(), nullptr);
    EXPECT_EQ(ctx_->conn_num, 2u);
    EXPECT_TRUE(ctrl.WaitClosed());
    EXPECT_EQ(LogCapture::Count("accepted control connections whose handshake did not finish"), 1);
    // The real client, accepted as long ago, is still served.
    ASSERT_EQ(Send(client_, "old", "client"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    EXPECT_EQ(app_.got[0].conn, server_);
    ExpectNewClientServed();
    // Past another time-out both real clients' server endpoints stay.
    TestClock::AdvanceUs(uint64_t{QK_EP_HANDSHAKE_TIMEOUT_MS} * 1000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(ctx_->idle_ctrl_closed, 1u);
    EXPECT_EQ(ctx_->conn_num, 4u);
}

// A client connects its data channels right after the load-balancer
// exchange, and says nothing on them until it sends: such a connection from
// the host finishes the handshake, but of one endpoint only. Two control
// connections of another host with one data connection between them: one
// stays past the time-out, the other goes.
TEST_F(PosixNsTest, EachDataConnectionFinishesTheHandshakeOfOneEndpointOfItsHost) {
    ASSERT_EQ(system("ip addr replace 10.9.0.2/24 dev dummy0"), 0);
    SelfConnect();
    TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
    in_addr other{};
    inet_pton(AF_INET, kOtherHost, &other);
    auto foreign = [&] {
        int n = 0;
        for (qk_list_t* l = ctx_->conn_list.next; l != &ctx_->conn_list; l = l->next)
            if (qk_ep_of(l)->peer_addr.sin_addr.s_addr == other.s_addr && qk_ep_of(l)->lb_data != nullptr) ++n;
        return n;
    };
    std::vector<CtrlPeer> ctrl;
    for (int i = 0; i < 2; ++i) {
        ctrl.emplace_back(RawDataSocket(kOtherHost, kCtrlPort));
        ASSERT_TRUE(ctrl.back().ok());
        ASSERT_TRUE(ctrl.back().Send(LbMsg(1u << QK_TRANS_POSIX_TCP, QK_TRANS_POSIX_TCP, 1, 1, 1)));
    }
    ASSERT_TRUE(RoundsUntil([&] { return foreign() == 2; }));
    SilentPeers data;
    ASSERT_TRUE(data.Connect(
        kOtherHost, p->listen_port, 1, [&] { PollCompletion(0, QK_SERVICE_SERVER, 0, 64); },
        [&] { return p->accepted_num; }));
    TestClock::AdvanceUs(uint64_t{QK_EP_HANDSHAKE_TIMEOUT_MS} * 1000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(ctx_->idle_ctrl_closed, 1u);
    EXPECT_EQ(foreign(), 1);
    EXPECT_EQ(ctx_->conn_num, 3u);
    ASSERT_EQ(Send(client_, "real", "client"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 1; }));
    EXPECT_EQ(app_.got[0].conn, server_);
}

// Out of descriptors, both listeners (the control port and the worker's data
// port) stay readable: each leaves its poll set for the back-off instead of
// failing, and logging, on every poll; once descriptors are back the waiting
// connections are taken and clients are served.
TEST_F(PosixNsTest, DescriptorExhaustionPausesTheListenersInsteadOfSpinning) {
    SelfConnect();
    TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
    const int data_fd = RawDataSocket(kAddr, p->listen_port);
    const int ctrl_fd = RawDataSocket(kAddr, kCtrlPort);
    ASSERT_GE(data_fd, 0);
    ASSERT_GE(ctrl_fd, 0);
    const uint32_t accepted = p->accepted_num;
    const uint64_t conns = ctx_->conn_num;
    auto* listener = qk_ep_listen_of(ctx_->listen_list.next);
    // What the polls left behind: the checks come once descriptors are back
    // (a failure report needs some).
    struct Seen {
        int data_lines, ctrl_lines, data_paused, ctrl_paused;
    };
    Seen first{}, again{};
    DescriptorLimit limit;
    limit.LowerToNow();
    ASSERT_TRUE(limit.lowered);
    for (int i = 0; i < 1000; ++i) Round();
    first = {LogCapture::Count("accept4 failed"), LogCapture::Count("Failed to accept new connection"),
             p->listen_paused, listener->accept_paused};
    // Each back-off ends with one more try.
    TestClock::AdvanceUs(QK_ACCEPT_BACKOFF_US);
    for (int i = 0; i < 1000; ++i) Round();
    again = {LogCapture::Count("accept4 failed"), LogCapture::Count("Failed to accept new connection"),
             p->listen_paused, listener->accept_paused};
    limit.Restore();
    EXPECT_EQ(first.data_lines, 1);
    EXPECT_EQ(first.ctrl_lines, 1);
    EXPECT_EQ(first.data_paused, 1);
    EXPECT_EQ(first.ctrl_paused, 1);
    EXPECT_EQ(again.data_lines, 2);
    EXPECT_EQ(again.ctrl_lines, 2);
    EXPECT_EQ(again.data_paused, 1);
    EXPECT_EQ(again.ctrl_paused, 1);
    TestClock::AdvanceUs(QK_ACCEPT_BACKOFF_US);
    ASSERT_TRUE(RoundsUntil([&] { return p->accepted_num == accepted + 1 && ctx_->conn_num == conns + 1; }));
    EXPECT_EQ(p->listen_paused, 0);
    EXPECT_EQ(listener->accept_paused, 0);
    ASSERT_EQ(Send(client_, "after", "exhaustion"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    EXPECT_EQ(app_.got[0].conn, server_);
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    const uint64_t second = OpenConnection(&a_, &co, OnStatus, nullptr);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(RoundsUntil([&] { return Available(second); }));
    close(data_fd);
    close(ctrl_fd);
}

// A context whose endpoint array holds 64: filling it takes 62 connections
// where the real 4096 cost a control cycle over every endpoint per accept.
class PosixNsSmallArrayTest : public PosixNsTest {
protected:
    static constexpr uint32_t kEndpoints = 64;
    void SetUp() override {
        qk_set_ep_array_capacity(kEndpoints);
        PosixNsTest::SetUp();
    }
    void TearDown() override {
        PosixNsTest::TearDown();
        qk_set_ep_array_capacity(0);
    }
};

// Every control connection that never sends its load-balancer message holds
// an endpoint slot: enough of them fill the endpoint array and shut out new
// clients until the handshake time-out closes them.
TEST_F(PosixNsSmallArrayTest, IdleControlConnectionsAreClosedAfterTheHandshakeTimeout) {
    SelfConnect();
    ASSERT_EQ(ctx_->conn_num, 2u);
    SilentPeers idle;
    // The self-connection holds two entries of the endpoint array; 62 idle
    // connections fill it, and the last two of the 64 find it full.
    ASSERT_TRUE(idle.Connect(
        kAddr, kCtrlPort, static_cast<int>(kEndpoints) - 2, [] { RunCycle(0); }, [&] { return ctx_->conn_num; }));
    EXPECT_EQ(ctx_->conn_num, uint64_t{kEndpoints});
    for (int i = 0; i < 2; ++i) idle.fds.push_back(SilentPeers::RawSocket(kAddr, kCtrlPort));
    for (int i = 0; i < 50 && LogCapture::Count("Failed to insert ep array") < 2; ++i) RunCycle(0);
    EXPECT_EQ(LogCapture::Count("Failed to insert ep array"), 2);
    // No client gets in, not even one of this process.
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    EXPECT_EQ(OpenConnection(&a_, &co, OnStatus, nullptr), 0u);
    TestClock::AdvanceUs(uint64_t{QK_EP_HANDSHAKE_TIMEOUT_MS} * 1000 - 100000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(ctx_->idle_ctrl_closed, 0u);
    TestClock::AdvanceUs(100000);
    for (int i = 0; i < 3; ++i) Round();
    EXPECT_EQ(ctx_->idle_ctrl_closed, uint64_t{kEndpoints} - 2);
    EXPECT_EQ(ctx_->conn_num, 2u);
    EXPECT_EQ(LogCapture::Count("accepted control connections whose handshake did not finish"), 1);
    const uint64_t second = OpenConnection(&a_, &co, OnStatus, nullptr);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(RoundsUntil([&] { return Available(second); }));
    ASSERT_EQ(Send(second, "new", "client"), 0);
    ASSERT_EQ(Send(client_, "old", "client"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 2; }));
}

// A context whose hosts may each hold 8 accepted control connections.
class PosixNsPerHostTest : public PosixNsTest {
protected:
    static constexpr uint32_t kPerHost = 8;
    void SetUp() override {
        qk_set_ctrl_per_host_max(kPerHost);
        PosixNsTest::SetUp();
    }
    void TearDown() override {
        PosixNsTest::TearDown();
        qk_set_ctrl_per_host_max(0);
    }
};

// One host's control connections fill only its own share of the endpoint
// slots: beyond it each is refused at once (a limited line), and a client of
// another host still gets in and is served.
TEST_F(PosixNsPerHostTest, OneHostHoldsAtMostItsShareOfControlConnections) {
    ASSERT_EQ(system("ip addr replace 10.9.0.2/24 dev dummy0"), 0);
    SelfConnect();
    ASSERT_EQ(ctx_->conn_num, 2u);
    SilentPeers idle;
    ASSERT_TRUE(idle.Connect(
        kOtherHost, kCtrlPort, static_cast<int>(kPerHost), [] { RunCycle(0); }, [&] { return ctx_->conn_num; }));
    EXPECT_EQ(ctx_->conn_num, uint64_t{kPerHost} + 2);
    // In rounds below the listener's backlog, each accepted (and refused) before the next.
    for (uint64_t round = 1; round <= 2; ++round) {
        for (int i = 0; i < 10; ++i) idle.fds.push_back(SilentPeers::RawSocket(kOtherHost, kCtrlPort));
        for (int i = 0; i < 200 && ctx_->ctrl_per_host_refused < 10 * round; ++i) RunCycle(0);
    }
    EXPECT_EQ(ctx_->ctrl_per_host_refused, 20u);
    EXPECT_EQ(ctx_->conn_num, uint64_t{kPerHost} + 2);
    EXPECT_EQ(LogCapture::Count("Refused a control connection from 10.9.0.2: it holds 8, the most one host may."), 8);
    // A new client of this host gets in and is served.
    ExpectNewClientServed();
}

TEST_F(PosixNsTest, ClosedClientChannelIsRecreatedAtOnceOrAfterItsSecond) {
    struct Case {
        uint64_t after_ms;
        bool at_once;
    };
    for (const Case& c : {Case{1000, true}, Case{1500, true}, Case{300, false}}) {
        SCOPED_TRACE(c.after_ms);
        SelfConnect();
        qk_tcp_channel_t* old = FirstCh(client_);
        TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
        TestClock::AdvanceUs(c.after_ms * 1000);
        Kill(old);
        ASSERT_TRUE(RoundsUntil([&] { return old->head.state != QK_CH_STATE_CONNECTED; }, 50));
        qk_tcp_channel_t* now = FirstCh(client_);
        if (c.at_once) {
            ASSERT_NE(now, nullptr);
            EXPECT_NE(now, old);
            EXPECT_EQ(now->reconnect_cnt, 1);
            EXPECT_TRUE(qk_list_empty(&p->reconnect_list));
        } else {
            EXPECT_EQ(now, nullptr);
            EXPECT_FALSE(qk_list_empty(&p->reconnect_list));
            // The poller looks at the record only after 1000 runs, and waits
            // for the second since the old connect to pass.
            for (int i = 0; i < 1100; ++i) PosixThreadMsgRunBatch(ctx_, &ctx_->workers[0], 0, nullptr, 0);
            EXPECT_EQ(FirstCh(client_), nullptr);
            TestClock::AdvanceUs((1000 - c.after_ms) * 1000);
            for (int i = 0; i < 1100 && FirstCh(client_) == nullptr; ++i)
                PosixThreadMsgRunBatch(ctx_, &ctx_->workers[0], 0, nullptr, 0);
            ASSERT_NE(FirstCh(client_), nullptr);
            EXPECT_EQ(FirstCh(client_)->reconnect_cnt, 1);
            EXPECT_TRUE(qk_list_empty(&p->reconnect_list));
        }
        // The new channel connects and carries traffic.
        ASSERT_TRUE(RoundsUntil([&] { return FirstCh(client_)->head.state == QK_CH_STATE_CONNECTED; }));
        ASSERT_EQ(Send(client_, "again", ""), 0);
        ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
        ReturnAll();
        CloseConnection(client_);
        StopServer(&a_);
        RoundsUntil([&] { return ctx_->conn_num == 0; }, 200);
    }
}

TEST_F(PosixNsTest, TwentyFirstCloseOfALineageAsksForAKeepalive) {
    SelfConnect();
    for (int i = 1; i <= 20; ++i) {
        TestClock::AdvanceUs(1000 * 1000);
        qk_tcp_channel_t* ch = FirstCh(client_);
        ASSERT_NE(ch, nullptr) << i;
        Kill(ch);
        ASSERT_TRUE(RoundsUntil([&] { return FirstCh(client_) != ch; }, 50)) << i;
        ASSERT_NE(FirstCh(client_), nullptr) << i;
        EXPECT_EQ(FirstCh(client_)->reconnect_cnt, i);
        ASSERT_TRUE(RoundsUntil([&] { return FirstCh(client_)->head.state == QK_CH_STATE_CONNECTED; })) << i;
    }
    EXPECT_EQ(Ep(client_)->flags & QK_EP_F_KEEPALIVE_CHECK, 0);
    TestClock::AdvanceUs(1000 * 1000);
    qk_tcp_channel_t* last = FirstCh(client_);
    Kill(last);
    ASSERT_TRUE(RoundsUntil([&] { return last->head.state != QK_CH_STATE_CONNECTED; }, 50));
    // The control thread sets the flag; the health check then sends one
    // keepalive on the control connection and clears it.
    char srv_line[96];
    snprintf(srv_line, sizeof(srv_line), "ep 0x%lx recv keepalive msg", static_cast<unsigned long>(server_));
    EXPECT_EQ(LogCapture::Count(srv_line), 0);
    for (int i = 0; i < 10; ++i) Round();
    EXPECT_EQ(Ep(client_)->flags & QK_EP_F_KEEPALIVE_CHECK, 0);
    EXPECT_EQ(LogCapture::Count(srv_line), 1);
    EXPECT_EQ(FirstCh(client_), nullptr);
    TcpWrkPriv_t* p = tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP);
    EXPECT_TRUE(qk_list_empty(&p->reconnect_list));
}

TEST_F(PosixNsTest, DestroyFromAnotherThreadIsQueuedUntilTheWorkerRunsItsRing) {
    SelfConnect();
    qk_tcp_channel_t* ch = FirstCh(client_);
    int ret = 0;
    OnThread([&] { ret = PosixDestroyChannel(ctx_, &ch->head); });
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(ch->head.state, QK_CH_STATE_CONNECTED);
    EXPECT_NE(ch->head.ch_flags & QK_CH_FLAG_DESTROYING, 0);
    // Still usable: the message goes out before the ring runs the close.
    ASSERT_EQ(Send(client_, "last", "one"), 0);
    tcp_flush_tx(ctx_, tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP));
    EXPECT_EQ(ch->sndIO, 1u);
    PosixThreadMsgRunBatch(ctx_, &ctx_->workers[0], 0, nullptr, 0);
    EXPECT_EQ(ch->head.state, QK_CH_STATE_DISCONNECTED);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    EXPECT_EQ(app_.got[0].meta, "last");
    // A destroyed channel is never re-created.
    for (int i = 0; i < 5; ++i) Round();
    EXPECT_EQ(FirstCh(client_), nullptr);
}

// The worker closes a channel its peer ended and re-creates it at once; the
// endpoint is reset before the control thread lists the new channel. The
// reset never saw it, so it must not join the set the next exchange makes.
TEST_F(PosixNsTest, ChannelRecreatedJustBeforeAResetDoesNotOutliveIt) {
    SelfConnect();
    qk_tcp_channel_t* old = FirstCh(client_);
    TestClock::AdvanceUs(1000 * 1000);
    Kill(old);
    for (int i = 0; i < 50 && FirstCh(client_) == old; ++i) PollCompletion(0, QK_SERVICE_CLIENT, 0, 64);
    qk_tcp_channel_t* again = FirstCh(client_);
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, old);
    EXPECT_EQ(again->reconnect_cnt, 1);
    ResetConnection(client_);
    EXPECT_EQ(Ep(client_)->lb_data, nullptr);
    ASSERT_TRUE(RoundsUntil([&] { return Available(client_) && FirstCh(client_) != nullptr; }));
    for (int i = 0; i < 20; ++i) Round();
    // Only the new set's channel is listed, and it is a first creation.
    EXPECT_EQ(Ep(client_)->ch_num, 1u);
    for (qk_list_t* l = Ep(client_)->ch_list.next; l != &Ep(client_)->ch_list; l = l->next) {
        EXPECT_EQ(qk_tcp_ch(qk_channel_of(l)), FirstCh(client_));
        EXPECT_EQ(qk_tcp_ch(qk_channel_of(l))->reconnect_cnt, 0);
    }
    ASSERT_EQ(Send(client_, "after", "reset"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    EXPECT_EQ(app_.got[0].meta, "after");
}

// A reset on another thread (as the control thread runs it, reconnecting at
// once) against the worker closing the channel its peer ended and the
// application asking for the connection's addresses. The threads share no
// lock and the worker waits on a relaxed load, so nothing orders them but the
// fields' own atomic access: ThreadSanitizer reports any plain one.
TEST_F(PosixNsTest, ResetOnAnotherThreadRacesNeitherTheWorkersCloseNorTheAddressQuery) {
    SelfConnect();
    qk_tcp_channel_t* ch = FirstCh(client_);
    std::atomic<bool> reset{false};
    std::thread ctrl([&] {
        ResetConnection(client_);
        reset.store(true, std::memory_order_relaxed);
    });
    while (!reset.load(std::memory_order_relaxed)) sched_yield();
    ConnInfo info{};
    ASSERT_EQ(GetConnInfo(client_, &info), 0);
    Kill(ch);
    for (int i = 0; i < 50 && __atomic_load_n(&ch->head.state, __ATOMIC_ACQUIRE) == QK_CH_STATE_CONNECTED; ++i)
        PosixPollSockGroup(ctx_, &ctx_->workers[0], 0, nullptr, 64);
    ctrl.join();
    EXPECT_NE(ch->head.state, QK_CH_STATE_CONNECTED);
    // Destroyed before its peer's close was seen: never re-created.
    EXPECT_TRUE(qk_list_empty(&tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP)->reconnect_list));
    ASSERT_TRUE(RoundsUntil([&] { return Available(client_) && FirstCh(client_) != nullptr; }));
    for (int i = 0; i < 20; ++i) Round();
    EXPECT_EQ(Ep(client_)->ch_num, 1u);
    EXPECT_EQ(FirstCh(client_)->reconnect_cnt, 0);
}

TEST_F(PosixNsTest, DeferredFreeWaitsForEveryReturn) {
    SelfConnect();
    ASSERT_EQ(Send(client_, "held", "data"), 0);
    ASSERT_TRUE(RoundsUntil([&] { return !app_.got.empty(); }));
    qk_tcp_channel_t* acc = FirstCh(server_);
    ASSERT_NE(acc, nullptr);
    Round();  // the control thread lists the bound channel
    EXPECT_EQ(Ep(server_)->ch_num, 1u);
    // The client goes: the server's channel closes with a message still held.
    Kill(FirstCh(client_));
    CloseConnection(client_);
    ASSERT_TRUE(RoundsUntil([&] { return acc->head.state == QK_CH_STATE_CLOSED; }, 100));
    for (int i = 0; i < 20; ++i) Round();
    EXPECT_EQ(Ep(server_)->ch_num, 1u);
    EXPECT_EQ(LogCapture::Count("recycle wr is not completed, received 1 returned 0"), 1);
    EXPECT_EQ(LogCapture::Count("totally free.<recv:1"), 0);
    ReturnAll();
    ASSERT_TRUE(RoundsUntil([&] { return LogCapture::Count("totally free.<recv:1,return:1,force_exit:0>") == 1; }, 100));
    // With its last channel gone the server endpoint goes too.
    ASSERT_TRUE(RoundsUntil([&] { return ctx_->conn_num == 0; }, 100));
}

TEST_F(PosixNsTest, TeardownWithMessagesStillHeldLeaksNothing) {
    SelfConnect();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(client_, "keep", std::string(100 * (i + 1), 'k')), 0);
    ASSERT_TRUE(RoundsUntil([&] { return app_.got.size() == 3; }));
    // Exit with the messages held and the worker still running.
    app_.got.clear();
}

TEST_F(PosixNsTest, DeviceWithItsLinkDownFindsNoRoute) {
    uint32_t dev = 0;
    inet_pton(AF_INET, kAddr, &dev);
    char name[128] = "";
    EXPECT_EQ(posix_ip_is_up(dev, name), 1);
    EXPECT_STREQ(name, "dummy0");
    ASSERT_EQ(system("ip link set dummy0 down"), 0);
    EXPECT_EQ(posix_ip_is_up(dev, name), 0);
    EXPECT_STREQ(name, "dummy0");
    // The only device is tried anyway; its subnet route went with the link.
    EXPECT_EQ(PosixGetRouteOutIf("dummy0", dev), 0);
    EntityAddrT a = Addr(kCtrlPort);
    ASSERT_EQ(StartServer(&a, 1, OnConn, nullptr), 0);
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    client_ = OpenConnection(&a, &co, OnStatus, nullptr);
    RoundsUntil([&] { return LogCapture::Count("posix, no vaild server ip to find.") > 0; }, 100);
    ASSERT_EQ(system("ip link set dummy0 up"), 0);
    EXPECT_EQ(PosixGetRouteOutIf("dummy0", dev), 1);
}

// ---------------------------------------------------------------------------
// Two processes.

class PosixTwoProcessTest : public PosixNsTest {
protected:
    void SetUp() override {
        InitOptions o = BaseOptions();  // one client domain
        o.worker_num = 1;
        o.domains[0].io_depth = 512;
        // A worker without the server bit: no listening socket.
        Start(o, QK_SERVICE_CLIENT);
    }
};

TEST_F(PosixTwoProcessTest, EchoPeerAnswersEveryMessageAndPortsFollowInOrder) {
    EXPECT_EQ(tcp_wrk_priv(&ctx_->workers[0], QK_TRANS_POSIX_TCP)->listen_ch, nullptr);
    EchoPeer two(kAddr, kCtrlPort, 2);
    EXPECT_EQ(two.Ports(), (std::vector<int>{65408, 65409}));
    EchoPeer third(kAddr, kCtrlPort + 1, 1);
    EXPECT_EQ(third.Ports(), (std::vector<int>{65410}));
    EntityAddrT a = Addr(kCtrlPort);
    ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
    client_ = OpenConnection(&a, &co, OnStatus, nullptr);
    ASSERT_NE(client_, 0u);
    ASSERT_TRUE(PollUntil([&] { return Available(client_); }));
    const std::vector<size_t> sizes = {0, 44, 4096, 16384, 300000};
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Meta byte 0 names the sub-queue the echo answers to (ours is 0);
        // the message goes to the peer's worker i % 2.
        std::string meta(8, '\0');
        meta[1] = static_cast<char>('a' + i);
        ASSERT_EQ(Send(client_, meta, std::string(sizes[i], static_cast<char>('0' + i)), static_cast<uint16_t>(i % 2)),
                  0);
    }
    ASSERT_TRUE(PollUntil([&] { return app_.got.size() == sizes.size(); }));
    // The two peer workers answer in their own order.
    std::vector<std::string> data(sizes.size());
    for (const Got& g : app_.got) {
        const size_t i = static_cast<size_t>(g.meta[1] - 'a');
        ASSERT_LT(i, sizes.size());
        data[i] = g.data;
    }
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(data[i], std::string(sizes[i], static_cast<char>('0' + i))) << i;
    EXPECT_EQ(app_.sent, std::vector<uint32_t>(sizes.size(), 0));
    ReturnAll();
    CloseConnection(client_);
}

// ---------------------------------------------------------------------------
// The user-space kind against the kernel echo peer with cross communication,
// over the socket layer's "posix" (the stack's own implementation is chosen
// by default): the test's context on 10.9.0.2, the peer on 10.9.0.1. Runs
// in a child that sees a directory of its own at /etc/tevo.

using PelkTwoProcessTest = TransportTest;

// The first CPU this process may run on.
int FirstCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
    return cpu;
}

using ChildMem = std::unique_ptr<char, decltype(&free)>;

// One worker on `addr` with the kinds of `transport`, in the calling (child)
// process; worker 0 runs on the calling thread with `service`.
InitOptions ChildOptions(const char* addr, uint8_t transport) {
    InitOptions o = BaseOptions();
    o.worker_num = 1;
    o.domains[0].io_depth = 512;
    o.transport = transport;
    inet_pton(AF_INET, addr, o.ip_addr[0]);
    return o;
}

// Starts the library in a child: memory registered, the callbacks recording
// into app, worker 0 on this thread. The memory, null when a step failed.
ChildMem StartChild(InitOptions* o, uint32_t mask, AppLog* app, uint16_t service) {
    g_app = app;
    if (QkInit(o, mask) != 0) return ChildMem(nullptr, free);
    ChildMem mem(static_cast<char*>(aligned_alloc(4096, kMemSize)), free);
    RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRecv);
    RegisterConnectionRxContext(0, QK_ALL_WORKERS, app);
    RegisterSendCallback(0, OnSent);
    WorkerInitOptions wo{service};
    if (RegisterMems(mem.get(), kMemSize) < 0 || QkWorkerInit(0, &wo) != 0) return ChildMem(nullptr, free);
    return mem;
}

// Control cycles and polls of worker 0's `service` domain until done.
bool ChildPollUntil(uint16_t service, const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
        RunCycle(0);
        PollCompletion(0, service, 0, 64);
        if (!done()) usleep(200);
    }
    return done();
}

TEST_F(PelkTwoProcessTest, ClientTalksToTheKernelEchoPeer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    moruk::tevo::test::TempDir dir;
    moruk::tevo::test::EtcTevoView view(dir.path());
    std::filesystem::create_directories(view.ConfDir() / "pelk");
    std::ofstream(view.ConfDir() / "pelk" / "jxtcp.conf") << "# stack configuration\n";
    // The peer in a namespace of its own behind a veth pair: its host is not
    // this one, as the user-space kind's peers never are.
    utcp_test::VethBed bed("pk0", "pk1", "10.10.0.2/24");
    ASSERT_EQ(bed.error(), "");
    ASSERT_EQ(system("ip addr add 10.10.0.1/24 dev pk0"), 0);
    const auto run = moruk::tevo::test::RunInEtcTevoView(view, [&bed] {
        UnplugTestKinds();
        pelk_set_sock_impl_name(PelkPosixImpl::Name());
        moruk::tevo::test::ReadyPeer peer({"/usr/bin/nsenter", "-t", std::to_string(bed.holder()), "-n", TEVO_TRANSPORT_ECHO_PATH,
                                           "--cross-comm", "10.10.0.2", std::to_string(kCtrlPort), "2"});
        const std::string cpus = "[" + std::to_string(FirstCpu()) + "]";
        InitOptions o = ChildOptions("10.10.0.1", Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP));
        o.pelk_cpus = cpus.c_str();
        o.pelk_eal_init = 0;
        AppLog app;
        const ChildMem mem = StartChild(&o, kBaseMask | kPelkMask, &app, QK_SERVICE_CLIENT);
        qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_NE(mem, nullptr);
        if (mem == nullptr || ctx == nullptr || ctx->pelk_ctx == nullptr) return 1;
        EXPECT_NE(pelk_priv(&ctx->workers[0])->ctx, nullptr);
        auto poll_until = [](const std::function<bool()>& done) { return ChildPollUntil(QK_SERVICE_CLIENT, done); };
        EntityAddrT a{};
        inet_pton(AF_INET, "10.10.0.2", &a.ip);
        a.port = htons(kCtrlPort);
        ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_PELK_TCP)};
        const uint64_t conn = OpenConnection(&a, &co, OnStatus, nullptr);
        EXPECT_NE(conn, 0u);
        const bool up = poll_until([&] { return (__atomic_load_n(&Ep(conn)->flags, __ATOMIC_ACQUIRE) & QK_EP_F_AVAILABLE) != 0; });
        EXPECT_TRUE(up);
        EXPECT_EQ(Ep(conn)->trans_kind, QK_TRANS_PELK_TCP);
        EXPECT_EQ(Ep(conn)->flags & QK_EP_F_SAME_HOST, 0);
        EchoClient client(ctx, conn, &app, poll_until);
        if (up) client.ExpectEchoes();
        client.ExpectTheThirtyThirdRefused();
        // The peer ends a channel: its worker closes it and, a second after
        // its connect (test clock), makes it again on its own thread.
        client.ExpectRecreatedAfterThePeerEnds(
            [](qk_tcp_channel_t* first) { shutdown(static_cast<sock*>(first->stack_sock)->fd, SHUT_RDWR); });
        // The endpoint's channels are the user-space kind's.
        EXPECT_GT(Ep(conn)->ch_num, 0u);
        for (qk_list_t* l = Ep(conn)->ch_list.next; l != &Ep(conn)->ch_list; l = l->next)
            EXPECT_EQ(qk_channel_of(l)->ch_type, QK_CH_TYPE_PELK_TCP);
        while (!app.got.empty()) {
            ReturnMem(&app.got.front().msg);
            app.got.pop_front();
        }
        CloseConnection(conn);
        if (::testing::Test::HasFailure()) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
        }
        QkExit();
        g_app = nullptr;
        EXPECT_EQ(peer.Stop(), 0);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 8000 ? run.output.size() - 8000 : 0);
}

// The other way round: the test's context serves on the user-space kind
// with cross communication (10.10.0.1), and a kernel-TCP client in the
// peer's namespace (a forked child, 10.10.0.2) talks to it. Its data
// channels come in through the stack's listener and are bound to the server
// endpoint by their first frame, the peer read through the socket layer;
// the answers go back over them.
TEST_F(PelkTwoProcessTest, AcceptedChannelsOfAKernelClientBindToTheServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    moruk::tevo::test::TempDir dir;
    moruk::tevo::test::EtcTevoView view(dir.path());
    std::filesystem::create_directories(view.ConfDir() / "pelk");
    std::ofstream(view.ConfDir() / "pelk" / "jxtcp.conf") << "# stack configuration\n";
    utcp_test::VethBed bed("pk2", "pk3", "10.10.1.2/24");
    ASSERT_EQ(bed.error(), "");
    ASSERT_EQ(system("ip addr add 10.10.1.1/24 dev pk2"), 0);
    static const std::vector<size_t> kSizes = {0, 44, 4096, 16384, 300000};
    const auto run = moruk::tevo::test::RunInEtcTevoView(view, [&bed] {
        UnplugTestKinds();
        // The client, forked before this process starts any thread; it
        // begins once the server listens.
        int go[2];
        if (pipe(go) != 0) return 1;
        const pid_t client = fork();
        if (client == 0) {
            close(go[1]);
            char b = 0;
            const int ns = open(("/proc/" + std::to_string(bed.holder()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (read(go[0], &b, 1) != 1 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(3);
            InitOptions o = ChildOptions("10.10.1.2", Bit(QK_TRANS_POSIX_TCP));
            AppLog app;
            const ChildMem mem = StartChild(&o, kBaseMask, &app, QK_SERVICE_CLIENT);
            if (mem == nullptr) _exit(4);
            qk_ctx_t* ctx = get_qk_ctx();
            auto poll_until = [](const std::function<bool()>& done) { return ChildPollUntil(QK_SERVICE_CLIENT, done); };
            EntityAddrT a{};
            inet_pton(AF_INET, "10.10.1.1", &a.ip);
            a.port = htons(kCtrlPort);
            ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_POSIX_TCP)};
            const uint64_t conn = OpenConnection(&a, &co, OnStatus, nullptr);
            if (conn == 0) _exit(7);
            if (!poll_until([&] { return (__atomic_load_n(&Ep(conn)->flags, __ATOMIC_ACQUIRE) & QK_EP_F_AVAILABLE) != 0; }))
                _exit(8);
            std::unique_ptr<char, decltype(&free)> tx(static_cast<char*>(aligned_alloc(4096, 64 * ctx->meta_block)), free);
            std::deque<std::string> keep;
            for (size_t i = 0; i < kSizes.size(); ++i) {
                char* block = tx.get() + i * ctx->meta_block;
                memset(block, 0, kMetaLen);
                block[1] = static_cast<char>('a' + i);
                keep.emplace_back(kSizes[i], static_cast<char>('0' + i));
                struct iovec iov[2] = {{block, 8}, {keep.back().data(), keep.back().size()}};
                BufVectorT m{iov, kSizes[i] == 0 ? 1 : 2};
                Mode mode{0, 0, 0};
                int sent = 0;
                if (SendMessage(conn, 0, &m, 1, &mode, nullptr, &sent) != 0) _exit(9);
            }
            if (!poll_until([&] { return app.got.size() == kSizes.size(); })) _exit(10);
            int wrong = 0;
            for (const Got& g : app.got) {
                const size_t i = static_cast<size_t>(g.meta[1] - 'a');
                if (i >= kSizes.size() || g.data != std::string(kSizes[i], static_cast<char>('0' + i))) ++wrong;
                ReturnMem(const_cast<BufVectorT*>(&g.msg));
            }
            app.got.clear();
            CloseConnection(conn);
            QkExit();
            _exit(wrong == 0 ? 0 : 11);
        }
        close(go[0]);
        if (client < 0) return 1;
        const std::string cpus = "[" + std::to_string(FirstCpu()) + "]";
        pelk_set_sock_impl_name(PelkPosixImpl::Name());
        InitOptions o = ChildOptions("10.10.1.1", Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP));
        o.domains[0].service_type = QK_SERVICE_SERVER;
        o.pelk_cpus = cpus.c_str();
        o.pelk_eal_init = 0;
        AppLog app;
        const ChildMem mem = StartChild(&o, kBaseMask | kPelkMask | QK_OPT_TCP_CROSS_COMM, &app, QK_SERVICE_SERVER);
        qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_NE(mem, nullptr);
        if (mem == nullptr || ctx == nullptr || ctx->pelk_ctx == nullptr) return 1;
        EXPECT_NE(pelk_priv(&ctx->workers[0])->listen_chs[0], nullptr);
        EntityAddrT a{};
        inet_pton(AF_INET, "10.10.1.1", &a.ip);
        a.port = htons(kCtrlPort);
        EXPECT_EQ(StartServer(&a, 1, OnConn, nullptr), 0);
        EXPECT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        // Every message goes back as it came, until the client is done.
        std::unique_ptr<char, decltype(&free)> tx(static_cast<char*>(aligned_alloc(4096, 64 * ctx->meta_block)), free);
        std::deque<std::string> keep;
        std::vector<uint64_t> from;
        std::vector<uint32_t> ch_types;
        size_t answered = 0;
        int status = -1;
        for (int i = 0; i < 100000 && status < 0; ++i) {
            RunCycle(0);
            PollCompletion(0, QK_SERVICE_SERVER, 0, 64);
            while (!app.got.empty()) {
                Got& g = app.got.front();
                from.push_back(g.conn);
                // The binding put the channel in its endpoint's group of
                // (local worker 0, remote worker 0) before the delivery.
                auto* lb = static_cast<qk_lb_ep_t*>(Ep(g.conn)->lb_data);
                qk_tcp_ch_group_t* grp =
                    lb != nullptr && lb->main != nullptr ? static_cast<qk_lb_group_slot_t*>(lb->main)[0] : nullptr;
                if (grp != nullptr && grp->dev_num > 0)
                    ch_types.push_back(grp->slots[grp->dev_list[0]][0]->ch_type);
                char* block = tx.get() + (answered++ % 64) * ctx->meta_block;
                memcpy(block, g.meta.data(), g.meta.size() < kMetaLen ? g.meta.size() : kMetaLen);
                keep.push_back(g.data);
                struct iovec iov[2] = {{block, g.meta.size()}, {keep.back().data(), keep.back().size()}};
                BufVectorT m{iov, g.data.empty() ? 1 : 2};
                Mode mode{0, 0, 0};
                int sent = 0;
                EXPECT_EQ(SendMessage(g.conn, 0, &m, 1, &mode, nullptr, &sent), 0);
                ReturnMem(&g.msg);
                app.got.pop_front();
            }
            int st = 0;
            if (waitpid(client, &st, WNOHANG) == client) status = st;
            else usleep(200);
        }
        if (status < 0) {
            kill(client, SIGKILL);
            waitpid(client, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
        EXPECT_EQ(from.size(), kSizes.size());
        for (uint64_t c : from) {
            EXPECT_NE(Ep(c)->listener, nullptr);
        }
        EXPECT_EQ(ch_types, std::vector<uint32_t>(kSizes.size(), QK_CH_TYPE_PELK_TCP));
        if (::testing::Test::HasFailure()) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
        }
        StopServer(&a);
        QkExit();
        g_app = nullptr;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 8000 ? run.output.size() - 8000 : 0);
}

}  // namespace
}  // namespace qk_test
