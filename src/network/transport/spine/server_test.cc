// Servers and connections through the public entry points, over loopback
// sockets: StartServer's checks and its listener, the acceptance of a new
// control connection (and its refusals, which come before the application
// hears of the endpoint), shared and dedicated opens, the kind choice,
// retries to a peer that is down, StopServer, CloseConnection and
// ResetConnection (and their refusal of handles that are not open), and the
// teardown of what is left. Tests run the control cycles themselves.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/server.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/fixtures/test_kinds.h"
#include "fixtures/free_port.h"

namespace qk_test {
namespace {

using moruk::tevo::test::PortHolder;
using Strings = std::vector<std::string>;

constexpr uint16_t kKernelTcp = 1u << QK_TRANS_POSIX_TCP;

EntityAddrT Loopback(uint16_t port) {
    EntityAddrT a{};
    a.ip = htonl(INADDR_LOOPBACK);
    a.port = htons(port);
    return a;
}

qk_ep_t* Ep(uint64_t conn) { return reinterpret_cast<qk_ep_t*>(conn); }

std::string Text(const char* fmt, const void* p) {
    char buf[128];
    snprintf(buf, sizeof(buf), fmt, p);
    return buf;
}

// What the new-connection callback was given, and what it could see of the
// endpoint at that moment.
struct ConnCall {
    uint64_t conn;
    void* ctx;
    int status;
    void* user;
    bool findable;  // by the data path, through the endpoint array
    uint32_t state;
};

int OnConn(uint64_t conn, void* c, int status, void* user) {
    const bool findable = qk_ep_array_find(get_qk_ctx()->ep_array, conn) != nullptr;
    static_cast<std::vector<ConnCall>*>(user)->push_back({conn, c, status, user, findable, Ep(conn)->state});
    return 0;
}

struct StatusCall {
    uint64_t conn;
    int status;
    bool operator==(const StatusCall&) const = default;
};

int OnStatus(void* arg, uint64_t conn, int status) {
    static_cast<std::vector<StatusCall>*>(arg)->push_back({conn, status});
    return 0;
}

// Calls into the load balancer's and flow control's records, while the
// fixture's own records stand in for them.
Strings g_module_calls;

std::string Tag(const char* what, const qk_ep_t* ep) {
    return std::string(what) + " " + std::to_string(reinterpret_cast<uintptr_t>(ep));
}
void RecDestroyChannels(qk_ctx_t*, qk_ep_t* ep) { g_module_calls.push_back(Tag("destroy_channels", ep)); }
void RecFcReset(qk_ctx_t*, qk_ep_t* ep) { g_module_calls.push_back(Tag("fc_reset", ep)); }
void RecFcFree(qk_ctx_t*, qk_ep_t* ep) { g_module_calls.push_back(Tag("fc_free", ep)); }
int FailFcNewEp(qk_ctx_t*, qk_ep_t* ep) {
    g_module_calls.push_back(Tag("fc_new", ep));
    return -1;
}

class ServerTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        g_module_calls.clear();
        InitOptions o = ClientServerOptions();
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        ASSERT_NE(ctx_, nullptr);
    }

    void TearDown() override {
        RestoreModules();
        TransportTest::TearDown();
    }

    // Copies of the context's records whose slots a test sets; the load
    // balancer's channel destroy is recorded.
    void SwapModules() {
        rpc_write_lock();
        saved_lb_ = ctx_->lb;
        saved_fc_ = ctx_->fc;
        lb_ = *ctx_->lb;
        fc_ = *ctx_->fc;
        lb_.lb_destroy_channels = RecDestroyChannels;
        ctx_->lb = &lb_;
        ctx_->fc = &fc_;
        rpc_write_unlock();
    }

    void RestoreModules() {
        if (saved_lb_ == nullptr) return;
        rpc_write_lock();
        ctx_->lb = saved_lb_;
        ctx_->fc = saved_fc_;
        rpc_write_unlock();
        saved_lb_ = nullptr;
    }

    void Serve(uint16_t port) { ASSERT_EQ(StartServer(Addr(port), 0, OnConn, &accepted_), 0); }

    // A raw peer connects and one control cycle accepts it: the endpoint, or
    // NULL when no new-connection callback came.
    qk_ep_t* AcceptPeer(uint16_t port, CtrlPeer* peer) {
        const size_t before = accepted_.size();
        *peer = CtrlPeer::Connect(port);
        EXPECT_TRUE(peer->ok());
        RunCycle(1000);
        return accepted_.size() > before ? Ep(accepted_.back().conn) : nullptr;
    }

    uint64_t Open(uint16_t port, uint16_t share, uint16_t mask = kKernelTcp) {
        ConnOptions opts{share, mask};
        return OpenConnection(Addr(port), &opts, OnStatus, &statuses_);
    }

    // A dedicated client connected to the listener, its far end in `*peer`.
    qk_ep_t* ConnectedClient(const PeerListener& server, CtrlPeer* peer) {
        qk_ep_t* ep = Ep(Open(server.port(), 0));
        EXPECT_NE(ep, nullptr);
        *peer = server.Accept();
        EXPECT_TRUE(peer->ok());
        EXPECT_TRUE(CycleUntil([&] { return ep->state == QK_EP_STATE_CONNECTED; }));
        return ep;
    }

    void WatchStatus(qk_ep_t* ep) {
        rpc_write_lock();
        ep->status_cb = OnStatus;
        ep->status_cb_arg = &statuses_;
        rpc_write_unlock();
    }

    EntityAddrT* Addr(uint16_t port) {
        addr_ = Loopback(port);
        return &addr_;
    }

    qk_ctx_t* ctx_ = nullptr;
    EntityAddrT addr_{};
    std::vector<ConnCall> accepted_;
    std::vector<StatusCall> statuses_;
    qk_lb_t lb_{};
    qk_fc_t fc_{};
    const qk_lb_t* saved_lb_ = nullptr;
    const qk_fc_t* saved_fc_ = nullptr;
};

// Only workers that are up and serve the server service count; a mismatch
// is refused before any socket exists, so a port in use is never reached.
TEST_F(ServerTest, WorkerCountMismatchIsRefusedBeforeAnySocket) {
    struct Case {
        const char* name;
        std::vector<uint16_t> services;  // QkWorkerInit of workers 0, 1, ...
        bool exit_first;                 // worker 0 exits again
        int argument;
        int inited;
    };
    const Case cases[] = {
        {"none initialised", {}, false, 1, 0},
        {"a client worker does not count", {QK_SERVICE_SERVER, QK_SERVICE_CLIENT}, false, 2, 1},
        {"more than announced", {QK_SERVICE_SERVER, QK_SERVICE_CLIENT | QK_SERVICE_SERVER}, false, 1, 2},
        {"an exited worker does not count", {QK_SERVICE_SERVER, QK_SERVICE_SERVER}, true, 2, 1},
    };
    PortHolder busy(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t w = 0; w < c.services.size(); ++w) {
            WorkerInitOptions wo{c.services[w]};
            OnThread([&] { ASSERT_EQ(QkWorkerInit(w, &wo), 0); });
        }
        if (c.exit_first) {
            ASSERT_EQ(QkWorkerExit(0), 0);
        }
        LogCapture::Clear();
        EXPECT_EQ(StartServer(Addr(static_cast<uint16_t>(busy.port)), c.argument, OnConn, &accepted_),
                  QK_ERR_NOT_INIT);
        char line[128];
        snprintf(line, sizeof(line), "Exist server worker not init, server worker num %d init worker num %d.\n",
                 c.argument, c.inited);
        EXPECT_EQ(LogCapture::Count(line), 1) << LogCapture::All();
        EXPECT_EQ(LogCapture::Count("bind"), 0);
        EXPECT_EQ(ctx_->listen_num, 0u);
        for (uint16_t w = 0; w < c.services.size(); ++w) QkWorkerExit(w);
    }
    // With the count right the same call gets as far as the socket.
    WorkerInitOptions wo{QK_SERVICE_SERVER};
    OnThread([&] { ASSERT_EQ(QkWorkerInit(1, &wo), 0); });
    EXPECT_EQ(StartServer(Addr(static_cast<uint16_t>(busy.port)), 1, OnConn, &accepted_), QK_ERR_BIND);
}

TEST_F(ServerTest, PortInUseLeavesNoListener) {
    PortHolder busy(true);
    EXPECT_EQ(StartServer(Addr(static_cast<uint16_t>(busy.port)), 0, OnConn, &accepted_), QK_ERR_BIND);
    const std::vector<LogLine> lines = LogCapture::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Failed to bind socket, ret -1, errno 98.\n");
    EXPECT_EQ(lines.back().level, QK_LOG_ERROR);
    EXPECT_EQ(ctx_->listen_num, 0u);
    EXPECT_TRUE(qk_list_empty(&ctx_->listen_list));
}

TEST_F(ServerTest, AcceptedConnectionIsConnectedReadyListedAndHandedOverFirst) {
    PortHolder free_port(false);
    const uint16_t port = static_cast<uint16_t>(free_port.port);
    Serve(port);
    ASSERT_EQ(ctx_->listen_num, 1u);
    qk_ep_listen_t* listener = qk_ep_listen_of(ctx_->listen_list.next);
    EXPECT_EQ(listener->flags, QK_EP_F_SOCKET | QK_EP_F_LISTEN | QK_EP_F_EPOLL);
    EXPECT_EQ(listener->listen_addr.sin_port, htons(port));
    EXPECT_EQ(listener->listen_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    CtrlPeer peer;
    qk_ep_t* ep = AcceptPeer(port, &peer);
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(accepted_.size(), 1u);
    const ConnCall& call = accepted_[0];
    EXPECT_EQ(call.ctx, nullptr);
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.user, &accepted_);
    // The application had the handle before the endpoint was connected and
    // before the data path could find it.
    EXPECT_FALSE(call.findable);
    EXPECT_EQ(call.state, QK_EP_STATE_INIT);

    EXPECT_EQ(ep->handle, call.conn);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    EXPECT_EQ(StateChanges(ep->handle), (Strings{"init>connected"}));
    EXPECT_EQ(ep->flags, QK_EP_F_SOCKET | QK_EP_F_EPOLL | QK_EP_F_READY | QK_EP_F_SAME_HOST);
    EXPECT_EQ(ep->listener, reinterpret_cast<qk_ep_t*>(listener));
    EXPECT_EQ(ep->refcount, 1);
    EXPECT_EQ(ep->tcp_peer[0], nullptr);
    EXPECT_EQ(ep->domain_mask, 0x2);  // the server domain
    // The listening address, not the accepted socket's.
    EXPECT_EQ(ep->local_addr.sin_port, htons(port));
    EXPECT_EQ(ep->local_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(ep->peer_addr.sin_port, mine.sin_port);
    EXPECT_EQ(qk_ep_of(ctx_->conn_list.next), ep);
    EXPECT_EQ(ctx_->conn_num, 1u);
    EXPECT_EQ(qk_ep_array_find(ctx_->ep_array, ep->handle), ep);
    EXPECT_EQ(LogCapture::Count("accept new connection\n"), 1);
    RunCycle(0);
    EXPECT_EQ(accepted_.size(), 1u);  // once per connection
    // Left open: the teardown closes it and frees the listener.
}

// What a server's new-connection callback does with the handle: registers
// its callbacks on it and describes it, before the data path can find it.
struct Registrations {
    uint64_t conn = 0;
    bool findable = true;
    std::vector<int> results;  // status, send, receive, receive context, GetConnInfo
    std::vector<StatusCall> statuses;
};

void NoRecv(uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {}
void NoSent(uint64_t, void*, uint32_t) {}

int RegisteringOnConn(uint64_t conn, void*, int, void* user) {
    auto* r = static_cast<Registrations*>(user);
    r->conn = conn;
    r->findable = qk_ep_array_find(get_qk_ctx()->ep_array, conn) != nullptr;
    ConnInfo info{};
    r->results = {RegisterConnStatusCallback(conn, OnStatus, &r->statuses), RegisterSendCallback(conn, NoSent),
                  RegisterReceiveCallback(conn, QK_ALL_WORKERS, NoRecv),
                  RegisterConnectionRxContext(conn, QK_ALL_WORKERS, user), GetConnInfo(conn, &info)};
    return 0;
}

TEST_F(ServerTest, NewConnectionCallbackRegistersOnTheAcceptedHandle) {
    PortHolder free_port(false);
    const uint16_t port = static_cast<uint16_t>(free_port.port);
    // Outlives the test: the teardown reports the close to its status list.
    static Registrations reg;
    reg = Registrations{};
    ASSERT_EQ(StartServer(Addr(port), 0, RegisteringOnConn, &reg), 0);
    CtrlPeer peer = CtrlPeer::Connect(port);
    ASSERT_TRUE(peer.ok());
    RunCycle(1000);
    ASSERT_NE(reg.conn, 0u);
    EXPECT_FALSE(reg.findable);
    EXPECT_EQ(reg.results, (std::vector<int>{0, 0, 0, 0, 0}));
    qk_ep_t* ep = Ep(reg.conn);
    EXPECT_EQ(ep->status_cb, OnStatus);
    EXPECT_EQ(ep->status_cb_arg, &reg.statuses);
    EXPECT_EQ(ep->send_cb, NoSent);
    for (uint32_t w = 0; w < ctx_->worker_num; ++w) {
        EXPECT_EQ(ep->rx_cb[w].cb, NoRecv);
        EXPECT_EQ(ep->rx_cb[w].ctx, &reg);
    }
    EXPECT_EQ(ctx_->accepting_ep, nullptr);
    // Once the callback returned, only live handles are taken again.
    EXPECT_EQ(RegisterSendCallback(0x1234, NoSent), -1);
}

// EPOLLIN with nothing to accept (the peer gave up in between).
TEST_F(ServerTest, FailedAcceptIsLoggedAndIgnored) {
    PortHolder free_port(false);
    Serve(static_cast<uint16_t>(free_port.port));
    auto* listener = qk_ep_of(ctx_->listen_list.next);
    LogCapture::Clear();
    rpc_write_lock();
    accept_new_connection(ctx_, listener);
    rpc_write_unlock();
    EXPECT_EQ(LogCapture::Count(Text("Failed to accept new connection from ep %p.\n", listener)), 1)
        << LogCapture::All();
    EXPECT_TRUE(accepted_.empty());
    EXPECT_EQ(ctx_->conn_num, 0u);
    EXPECT_EQ(ctx_->listen_num, 1u);
}

TEST_F(ServerTest, SharedOpenIsCountedAndClosedByTheLastClose) {
    PeerListener server;
    const uint64_t h = Open(server.port(), QK_CONN_SHARED);
    ASSERT_NE(h, 0u);
    EXPECT_NE(Ep(h)->flags & QK_EP_F_SHARED, 0);
    EXPECT_EQ(Open(server.port(), QK_CONN_SHARED), h);
    EXPECT_EQ(LogCapture::Count(Text("Shared connection %p reopend.\n", Ep(h))), 1);
    EXPECT_EQ(Ep(h)->refcount, 2);
    EXPECT_EQ(ctx_->conn_num, 1u);
    CtrlPeer peer = server.Accept();
    EXPECT_TRUE(peer.ok());
    EXPECT_FALSE(server.Accept(0).ok());  // one control connection

    EXPECT_EQ(CloseConnection(h), 0);
    EXPECT_EQ(Ep(h)->refcount, 1);
    EXPECT_EQ(Ep(h)->state, QK_EP_STATE_INIT);
    EXPECT_EQ(LogCapture::Count("close connection\n"), 0);
    EXPECT_EQ(CloseConnection(h), 0);
    EXPECT_EQ(Ep(h)->state, QK_EP_STATE_WAITING);
    EXPECT_EQ(LogCapture::Count("close connection\n"), 1);
    EXPECT_TRUE(peer.WaitClosed());

    // Still there but closing: no second endpoint to the same peer.
    EXPECT_EQ(Open(server.port(), QK_CONN_SHARED), 0u);
    EXPECT_EQ(LogCapture::Count(Text("Shared connection %p can not open while it is closing.\n", Ep(h))), 1);
    EXPECT_EQ(ctx_->conn_num, 1u);
    RunCycle(0);  // the free step
    EXPECT_EQ(ctx_->conn_num, 0u);
    EXPECT_NE(Open(server.port(), QK_CONN_SHARED), 0u);
    EXPECT_EQ(ctx_->conn_num, 1u);
}

// The count is 16 bits: one more open than it holds is refused.
TEST_F(ServerTest, SharedOpenBeyondTheCountIsRefused) {
    PeerListener server;
    const uint64_t h = Open(server.port(), QK_CONN_SHARED);
    ASSERT_NE(h, 0u);
    rpc_write_lock();
    Ep(h)->refcount = UINT16_MAX;
    rpc_write_unlock();
    EXPECT_EQ(Open(server.port(), QK_CONN_SHARED), 0u);
    EXPECT_EQ(Ep(h)->refcount, UINT16_MAX);
    EXPECT_EQ(LogCapture::Count(Text("Shared connection %p is opened too many times.\n", Ep(h))), 1);
}

TEST_F(ServerTest, DedicatedOpensMakeEndpointsAndControlConnectionsOfTheirOwn) {
    PeerListener server;
    const uint64_t a = Open(server.port(), 0);
    const uint64_t b = Open(server.port(), 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(LogCapture::Count("reopend"), 0);
    EXPECT_EQ(ctx_->conn_num, 2u);
    CtrlPeer pa = server.Accept();
    CtrlPeer pb = server.Accept();
    EXPECT_TRUE(pa.ok());
    EXPECT_TRUE(pb.ok());
    for (uint64_t h : {a, b}) {
        EXPECT_EQ(Ep(h)->flags & (QK_EP_F_DEDICATED | QK_EP_F_SHARED), QK_EP_F_DEDICATED);
        EXPECT_EQ(qk_ep_array_find(ctx_->ep_array, h), Ep(h));
    }
    EXPECT_TRUE(CycleUntil([&] {
        return Ep(a)->state == QK_EP_STATE_CONNECTED && Ep(b)->state == QK_EP_STATE_CONNECTED;
    }));
}

TEST_F(ServerTest, OpenFillsTheClientEndpointForTheOpenersWorker) {
    PeerListener server;
    const uint64_t h = Open(server.port(), 0);
    ASSERT_NE(h, 0u);
    qk_ep_t* ep = Ep(h);
    EXPECT_EQ(ep->handle, h);
    EXPECT_EQ(ep->peer_addr.sin_family, AF_INET);
    EXPECT_EQ(ep->peer_addr.sin_port, htons(server.port()));
    EXPECT_EQ(ep->peer_addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ep->listener, nullptr);
    EXPECT_EQ(ep->refcount, 1);
    EXPECT_EQ(ep->state, QK_EP_STATE_INIT);  // the connect is under way
    EXPECT_NE(ep->flags & QK_EP_F_CONNECTING, 0);
    EXPECT_EQ(ep->status_cb, OnStatus);
    EXPECT_EQ(ep->status_cb_arg, &statuses_);
    EXPECT_NE(ep->tcp_peer[0], nullptr);
    EXPECT_EQ(ep->domain_mask, 0x1);  // the client domain
    EXPECT_EQ(ep->worker_idx, 0);     // the test thread is no worker
    EXPECT_EQ(qk_ep_of(ctx_->conn_list.next), ep);
    EXPECT_EQ(LogCapture::Count("open connection success\n"), 1);
    uint64_t on_worker = 0;
    OnThread([&] {
        WorkerInitOptions wo{QK_SERVICE_CLIENT};
        ASSERT_EQ(QkWorkerInit(1, &wo), 0);
        on_worker = Open(server.port(), 0);
    });
    ASSERT_NE(on_worker, 0u);
    EXPECT_EQ(Ep(on_worker)->worker_idx, 1);
}

TEST_F(ServerTest, KindComesFromAOneBitMaskOfAnEnabledKind) {
    struct Case {
        uint16_t mask;
        int kind;  // -1: refused
    };
    // Kernel TCP is the only kind enabled.
    const Case cases[] = {{4, QK_TRANS_POSIX_TCP}, {8, QK_TRANS_POSIX_TCP}, {3, -1}, {1, -1},
                          {2, -1},                {12, -1},                {0, -1}};
    PeerListener server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        LogCapture::Clear();
        const uint64_t conns = ctx_->conn_num;
        const uint64_t h = Open(server.port(), 0, c.mask);
        char line[96];
        snprintf(line, sizeof(line), "Failed to get transport type for ep, transport mask %d.\n", c.mask);
        if (c.kind < 0) {
            EXPECT_EQ(h, 0u);
            EXPECT_EQ(LogCapture::Count(line), 1);
            EXPECT_EQ(LogCapture::Count("totally free ep\n"), 1);  // nothing kept
            EXPECT_EQ(ctx_->conn_num, conns);
        } else {
            ASSERT_NE(h, 0u);
            EXPECT_EQ(Ep(h)->trans_kind, c.kind);
            EXPECT_EQ(LogCapture::Count("transport type"), 0);
            CloseConnection(h);
        }
    }
}

TEST_F(TransportTest, UserSpaceTcpIsTakenWhenEnabled) {
    InitOptions o = ClientServerOptions();
    o.transport = Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP);
    ASSERT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
    PeerListener server;
    EntityAddrT addr = Loopback(server.port());
    for (const uint8_t kind : {QK_TRANS_PELK_TCP, QK_TRANS_POSIX_TCP}) {
        ConnOptions opts{0, Bit(kind)};
        const uint64_t h = OpenConnection(&addr, &opts, nullptr, nullptr);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(Ep(h)->trans_kind, kind);
    }
}

// Reaching the peer is no part of the open: it gives a handle at once, and
// the endpoint tries again a second after each attempt, telling nothing.
TEST_F(ServerTest, PeerThatIsDownGetsAHandleAndARetryEverySecond) {
    RefusingPort down;
    const uint64_t h = Open(down.port(), 0);
    ASSERT_NE(h, 0u);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(CycleUntil(
            [&] { return LogCapture::Count("[epoll] client ep connect to server failed\n") == attempt; }));
        EXPECT_EQ(Ep(h)->state, QK_EP_STATE_INIT);
        TestClock::AdvanceUs(999000);
        RunCycle(0);
        EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), attempt);
        TestClock::AdvanceUs(1000);
        RunCycle(0);
        EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), attempt + 1);
    }
    EXPECT_EQ(StateChanges(h), Strings(4, "init>init"));
    EXPECT_TRUE(statuses_.empty());
}

TEST_F(ServerTest, StopServerClosesOnlyWhatItsListenerAccepted) {
    PortHolder free_a(false);
    PortHolder free_b(false);
    const uint16_t port_a = static_cast<uint16_t>(free_a.port);
    const uint16_t port_b = static_cast<uint16_t>(free_b.port);
    Serve(port_a);
    Serve(port_b);
    CtrlPeer peer_a, peer_a2, peer_b;
    qk_ep_t* a = AcceptPeer(port_a, &peer_a);
    qk_ep_t* a2 = AcceptPeer(port_a, &peer_a2);
    qk_ep_t* b = AcceptPeer(port_b, &peer_b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a2, nullptr);
    ASSERT_NE(b, nullptr);
    for (qk_ep_t* ep : {a, a2, b}) WatchStatus(ep);
    // One the application closed itself is not closed again.
    CloseConnection(a2->handle);
    statuses_.clear();
    LogCapture::Clear();

    EXPECT_EQ(StopServer(Addr(port_a)), 0);
    EXPECT_EQ(statuses_, (std::vector<StatusCall>{{a->handle, QK_CONN_STATUS_CLOSED}}));
    EXPECT_EQ(LogCapture::Count("ignored"), 0) << LogCapture::All();
    EXPECT_EQ(a->state, QK_EP_STATE_WAITING);
    EXPECT_TRUE(peer_a.WaitClosed());
    EXPECT_EQ(b->state, QK_EP_STATE_CONNECTED);
    EXPECT_EQ(ctx_->listen_num, 1u);
    EXPECT_EQ(qk_ep_listen_of(ctx_->listen_list.next)->listen_addr.sin_port, htons(port_b));
    EXPECT_FALSE(CtrlPeer::Connect(port_a).ok());  // no longer listening
    // An address nobody listens on changes nothing.
    EXPECT_EQ(StopServer(Addr(port_a)), 0);
    EXPECT_EQ(ctx_->listen_num, 1u);
    EXPECT_EQ(statuses_.size(), 1u);
}

// Closed: the application hears it only of an endpoint it was handed by a
// server; its own client connections it closed itself.
TEST_F(ServerTest, CloseGivesStatusClosedOnlyToAServerEndpoint) {
    PortHolder free_port(false);
    const uint16_t port = static_cast<uint16_t>(free_port.port);
    Serve(port);
    PeerListener server;
    CtrlPeer accepted_peer, client_peer;
    qk_ep_t* server_ep = AcceptPeer(port, &accepted_peer);
    qk_ep_t* client_ep = ConnectedClient(server, &client_peer);
    ASSERT_NE(server_ep, nullptr);
    WatchStatus(server_ep);
    SwapModules();
    struct Case {
        qk_ep_t* ep;
        const CtrlPeer* peer;
        std::vector<StatusCall> statuses;
    };
    const Case cases[] = {
        {server_ep, &accepted_peer, {{server_ep->handle, QK_CONN_STATUS_CLOSED}}},
        {client_ep, &client_peer, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ep->listener != nullptr ? "server" : "client");
        statuses_.clear();
        g_module_calls.clear();
        EXPECT_EQ(CloseConnection(c.ep->handle), 0);
        EXPECT_EQ(statuses_, c.statuses);
        EXPECT_EQ(c.ep->state, QK_EP_STATE_WAITING);
        EXPECT_NE(c.ep->flags & QK_EP_F_CLOSING, 0);
        EXPECT_EQ(g_module_calls, (Strings{Tag("destroy_channels", c.ep)}));
        EXPECT_TRUE(c.peer->WaitClosed());
    }
}

TEST_F(ServerTest, ResetDropsAndReconnectsAtOnce) {
    PeerListener server;
    CtrlPeer peer;
    qk_ep_t* ep = ConnectedClient(server, &peer);
    SwapModules();
    struct Case {
        const char* name;
        bool fc_reset;  // flow control has fc_reset_ep
    };
    for (const Case c : {Case{"without flow control's reset", false}, Case{"with it", true}}) {
        SCOPED_TRACE(c.name);
        rpc_write_lock();
        fc_.fc_reset_ep = c.fc_reset ? RecFcReset : nullptr;
        rpc_write_unlock();
        LogCapture::Clear();
        statuses_.clear();
        g_module_calls.clear();
        EXPECT_EQ(ResetConnection(ep->handle), 0);
        EXPECT_EQ(LogCapture::Count("reset connection\n"), 1);
        EXPECT_EQ(StateChanges(ep->handle), (Strings{"connected>disconnected", "disconnected>init"}));
        EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), 1);
        EXPECT_EQ(statuses_, (std::vector<StatusCall>{{ep->handle, QK_CONN_STATUS_UNAVAILABLE}}));
        Strings expect = {Tag("destroy_channels", ep)};
        if (c.fc_reset) expect.push_back(Tag("fc_reset", ep));
        EXPECT_EQ(g_module_calls, expect);
        EXPECT_TRUE(peer.WaitClosed());
        peer = server.Accept();  // the new control connection
        EXPECT_TRUE(peer.ok());
        EXPECT_TRUE(CycleUntil([&] { return ep->state == QK_EP_STATE_CONNECTED; }));
    }
}

// A refused acceptance closes the socket before the application hears of
// the endpoint, so it is never handed a handle that is freed right after.
TEST_F(ServerTest, RefusedAcceptanceNeverReachesTheApplication) {
    struct Case {
        const char* name;
        std::function<void()> refuse, allow;
        std::string line;
        Strings module_calls;  // with the endpoint's tag left off
    };
    // The full array as 4096 inserts would leave it, made directly: the
    // inserts' quadratic stamp updates are slow under the sanitizers.
    qk_ep_array_t* arr = ctx_->ep_array;
    const size_t bytes = sizeof(qk_ep_array_t) + (arr->capacity + 1) * sizeof(qk_ep_array_entry_t);
    std::vector<char> saved(bytes);
    const Case cases[] = {
        {"flow control refuses",
         [&] { fc_.fc_new_ep = FailFcNewEp; },
         [&] { fc_.fc_new_ep = nullptr; },
         "Failed to initialize flow control for ep.\n",
         {"fc_new", "fc_free"}},
        {"endpoint array full",
         [&] {
             memcpy(saved.data(), arr, bytes);
             for (uint32_t i = 0; i < arr->capacity; ++i)
                 arr->entries[i] = {arr->generation, i + 1u, reinterpret_cast<void*>(uintptr_t{i} + 1)};
             arr->high_water = arr->capacity;
             ASSERT_FALSE(qk_ep_array_can_insert(arr, 0x7777));
         },
         [&] { memcpy(static_cast<void*>(arr), saved.data(), bytes); },
         "Failed to insert ep array, ep 0x",
         {"fc_free"}},
    };
    SwapModules();
    fc_.fc_free_ep = RecFcFree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortHolder free_port(false);
        const uint16_t port = static_cast<uint16_t>(free_port.port);
        Serve(port);
        rpc_write_lock();
        c.refuse();
        rpc_write_unlock();
        LogCapture::Clear();
        g_module_calls.clear();
        CtrlPeer peer;
        EXPECT_EQ(AcceptPeer(port, &peer), nullptr);
        EXPECT_TRUE(accepted_.empty());
        EXPECT_EQ(LogCapture::Count(c.line), 1) << LogCapture::All();
        EXPECT_EQ(LogCapture::Count("totally free ep\n"), 1);
        Strings calls;
        for (const std::string& s : g_module_calls) calls.push_back(s.substr(0, s.find(' ')));
        EXPECT_EQ(calls, c.module_calls);
        EXPECT_TRUE(peer.WaitClosed());
        EXPECT_EQ(ctx_->conn_num, 0u);
        EXPECT_TRUE(qk_list_empty(&ctx_->conn_list));
        rpc_write_lock();
        c.allow();
        rpc_write_unlock();
        // Once allowed, the next peer is accepted.
        CtrlPeer next;
        ASSERT_NE(AcceptPeer(port, &next), nullptr);
        EXPECT_EQ(accepted_.size(), 1u);
        StopServer(Addr(port));
        RunCycle(0);  // frees the closed endpoint
        accepted_.clear();
    }
}

// Handles that are no open endpoint: the call logs and changes nothing, so
// the 16-bit count never wraps and freed memory is never touched.
TEST_F(ServerTest, CloseAndResetRefuseHandlesThatAreNotOpen) {
    PeerListener server;
    // An endpoint record the data path cannot find, as if made up.
    qk_ep_t* unknown = qk_ep_alloc(ctx_, true);
    ASSERT_NE(unknown, nullptr);
    unknown->refcount = 2;
    // A shared connection closed by its only opener, waiting to be freed.
    qk_ep_t* closing = Ep(Open(server.port(), QK_CONN_SHARED));
    ASSERT_NE(closing, nullptr);
    CloseConnection(closing->handle);
    ASSERT_EQ(closing->state, QK_EP_STATE_WAITING);
    // One freed already: its handle is only a number now.
    const uint64_t freed = Open(server.port(), 0);
    ASSERT_NE(freed, 0u);
    CloseConnection(freed);
    SwapModules();
    fc_.fc_reset_ep = RecFcReset;
    rpc_write_lock();
    closing->ch_num = 1;  // kept by a channel while the other goes
    rpc_write_unlock();
    RunCycle(0);
    ASSERT_FALSE(qk_ep_is_live(ctx_, freed));
    ASSERT_TRUE(qk_ep_is_live(ctx_, closing->handle));

    struct Case {
        const char* name;
        uint64_t conn;
        const char* why;
        const uint16_t* count;  // NULL: no memory to look at
    };
    const Case cases[] = {
        {"unknown", unknown->handle, "is not a live connection", &unknown->refcount},
        {"count 0", closing->handle, "is already closed", &closing->refcount},
        {"freed", freed, "is not a live connection", nullptr},
    };
    for (const Case& c : cases) {
        const uint16_t count = c.count != nullptr ? *c.count : 0;
        for (const char* call : {"CloseConnection", "ResetConnection"}) {
            SCOPED_TRACE(std::string(c.name) + " " + call);
            LogCapture::Clear();
            g_module_calls.clear();
            EXPECT_EQ(call[0] == 'C' ? CloseConnection(c.conn) : ResetConnection(c.conn), 0);
            char line[128];
            snprintf(line, sizeof(line), "%s: connection 0x%lx %s, ignored.\n", call,
                     static_cast<unsigned long>(c.conn), c.why);
            const std::vector<LogLine> lines = LogCapture::Lines();
            EXPECT_EQ(lines.size(), 1u) << LogCapture::All();
            EXPECT_EQ(lines.empty() ? "" : lines[0].text, line);
            EXPECT_EQ(lines.empty() ? -1 : lines[0].level, QK_LOG_ERROR);
            EXPECT_TRUE(g_module_calls.empty());
            if (c.count != nullptr) {
                EXPECT_EQ(*c.count, count);
            }
        }
    }
    EXPECT_EQ(closing->state, QK_EP_STATE_WAITING);
    EXPECT_EQ(unknown->state, QK_EP_STATE_INIT);
    ep_totally_free(unknown);
    rpc_write_lock();
    closing->ch_num = 0;
    rpc_write_unlock();
}

// A listener with an accepted connection and a shared client opened twice,
// all left to QkExit: everything is closed and freed (AddressSanitizer
// reports what is not).
// Both ends in one process: the client's load-balancer message reaches the
// server, whose reply reaches the client; a peer that closes its end closes a
// server endpoint and resets a client endpoint.
TEST_F(ServerTest, LoadBalancerExchangeAndPeerCloseEndToEnd) {
    PortHolder port(false);
    const uint16_t p = static_cast<uint16_t>(port.port);
    Serve(p);
    auto pair = [&](qk_ep_t** client, qk_ep_t** server) {
        const size_t before = accepted_.size();
        *client = Ep(Open(p, 0));
        ASSERT_NE(*client, nullptr);
        ASSERT_TRUE(CycleUntil([&] {
            return accepted_.size() > before && (*client)->peer_dev_num != 0 &&
                   Ep(accepted_.back().conn)->peer_dev_num != 0;
        }));
        *server = Ep(accepted_.back().conn);
        WatchStatus(*server);
    };
    qk_ep_t* client = nullptr;
    qk_ep_t* server = nullptr;
    pair(&client, &server);
    EXPECT_EQ(server->trans_kind, QK_TRANS_POSIX_TCP);
    EXPECT_EQ(server->peer_worker_num, ctx_->worker_num);
    EXPECT_EQ(client->peer_trans_kind, QK_TRANS_POSIX_TCP);
    EXPECT_EQ(LogCapture::Count("recv lb msg, remote dev num 1"), 2);
    // The client goes: the server endpoint is closed, with status 3.
    // Both endpoints are freed by the cycles that follow: only their handles
    // are used from here.
    const uint64_t server_conn = server->handle;
    ASSERT_EQ(CloseConnection(client->handle), 0);
    ASSERT_TRUE(CycleUntil([&] { return LogCapture::Count("peer close, server ep close connection\n") == 1; }));
    EXPECT_EQ(statuses_, (std::vector<StatusCall>{{server_conn, QK_CONN_STATUS_CLOSED}}));
    EXPECT_TRUE(CycleUntil([&] { return !qk_ep_is_live(ctx_, server_conn); }));
    // The server end goes: the client is reset and connects again at once.
    statuses_.clear();
    pair(&client, &server);
    WatchStatus(client);
    LogCapture::Clear();
    ASSERT_EQ(CloseConnection(server->handle), 0);
    ASSERT_TRUE(CycleUntil([&] { return LogCapture::Count("peer close, client ep reset connection\n") == 1; }));
    EXPECT_EQ(StateChanges(client->handle), (Strings{"connected>disconnected", "disconnected>init"}));
    EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), StatusCall{client->handle, QK_CONN_STATUS_UNAVAILABLE}),
              statuses_.end());
    ASSERT_TRUE(CycleUntil([&] { return client->state == QK_EP_STATE_CONNECTED; }));
}

TEST_F(ServerTest, TeardownClosesAndFreesWhatIsLeftOpen) {
    PortHolder free_port(false);
    const uint16_t port = static_cast<uint16_t>(free_port.port);
    Serve(port);
    CtrlPeer accepted_peer;
    qk_ep_t* server_ep = AcceptPeer(port, &accepted_peer);
    ASSERT_NE(server_ep, nullptr);
    WatchStatus(server_ep);
    const uint64_t server_conn = server_ep->handle;
    PeerListener server;
    const uint64_t shared = Open(server.port(), QK_CONN_SHARED);
    ASSERT_EQ(Open(server.port(), QK_CONN_SHARED), shared);
    CtrlPeer client_peer = server.Accept();
    statuses_.clear();
    QkExit();
    EXPECT_EQ(statuses_, (std::vector<StatusCall>{{server_conn, QK_CONN_STATUS_CLOSED}}));
    EXPECT_EQ(LogCapture::Count("totally free ep\n"), 2);
    EXPECT_EQ(LogCapture::Count("ignored"), 0);
    EXPECT_TRUE(accepted_peer.WaitClosed());
    EXPECT_TRUE(client_peer.WaitClosed());
    EXPECT_FALSE(CtrlPeer::Connect(port).ok());
}

// Without a context nothing is touched; StartServer, StopServer and
// OpenConnection log at error level, CloseConnection and ResetConnection at
// warning level.
TEST_F(TransportTest, ServerAndConnectionCallsWithoutAContext) {
    EntityAddrT addr = Loopback(9);
    ConnOptions opts{0, kKernelTcp};
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        int64_t result;
        int level;
    };
    const Case cases[] = {
        {"StartServer", [&] { return StartServer(&addr, 0, OnConn, nullptr); }, QK_ERR_NOT_INIT, QK_LOG_ERROR},
        {"StopServer", [&] { return StopServer(&addr); }, 0, QK_LOG_ERROR},
        {"OpenConnection", [&] { return static_cast<int64_t>(OpenConnection(&addr, &opts, OnStatus, nullptr)); }, 0,
         QK_LOG_ERROR},
        {"CloseConnection", [] { return CloseConnection(0x1000); }, 0, QK_LOG_WARNING},
        {"ResetConnection", [] { return ResetConnection(0x1000); }, 0, QK_LOG_WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        EXPECT_EQ(c.call(), c.result);
        const std::vector<LogLine> lines = LogCapture::Lines();
        ASSERT_EQ(lines.size(), 1u) << LogCapture::All();
        EXPECT_EQ(lines[0].text, "QK transport not initialized or already exit.\n");
        EXPECT_EQ(lines[0].level, c.level);
    }
}

}  // namespace
}  // namespace qk_test
