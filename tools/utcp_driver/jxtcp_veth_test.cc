// The socket layer's "jxtcp" on the running stack (the driver's core on a
// veth pair's near end) against kernel TCP in the pair's second namespace,
// through the sock_ calls only, on the core's thread.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utcp/base/core.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/net_bed.h"
#include "utcp/port/rx_holdback.h"
#include "utcp/sock/sock.h"
#include "utcp/stack/socket_table.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/stack/utcp_api.h"
#include "utcp/base/utcp_clock.h"
#include "utcp_driver/jxtcp_veth_test_util.h"

namespace {

using utcp_test::JxtcpVethBed;

// Every slot of the core's socket table is free.
int UsedSlots(int core) {
    utcp_manager* mgr = g_utcp[core].load();
    int used = 0;
    for (int i = 0; i < mgr->smap_size; i++) used += mgr->smap[i].type != 0;
    return used;
}

TEST(JxtcpVeth, SocketLayerOverTheStack) {
    JxtcpVethBed bed("a", "10.101.1.1", "10.101.1.2");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    ASSERT_EQ(impl, &g_jxtcp_net_impl);

    // The registry: "jxtcp" first, then "posix".
    std::vector<std::string> names;
    for (net_impl* i = net_impl_first(); i != nullptr; i = i->next) names.push_back(i->name);
    EXPECT_EQ(names, (std::vector<std::string>{"jxtcp", "posix"}));

    sock* ls = nullptr;
    sock_group* g = nullptr;
    uint16_t lport = 0;
    ASSERT_TRUE(bed.OnCore([&](mctx* ctx) {
        // One above the core's range: refused, logged, no socket left.
        const int before = UsedSlots(JxtcpVethBed::kCore);
        utcp_test::LogCapture log;
        EXPECT_EQ(sock_listen(impl, "10.101.1.1", static_cast<uint16_t>(ctx->port_max + 1), ctx), nullptr);
        const std::string want = "0|tcp port " + std::to_string(ctx->port_max + 1) + " is not in the range " +
                                 std::to_string(ctx->port_min) + "-" + std::to_string(ctx->port_max) +
                                 " of cpu" + std::to_string(JxtcpVethBed::kCore) + "\n";
        EXPECT_TRUE(log.Has(want)) << want;
        EXPECT_EQ(UsedSlots(JxtcpVethBed::kCore), before);
        EXPECT_EQ(sock_listen(impl, "10.101.1.1", static_cast<uint16_t>(ctx->port_min - 1), ctx), nullptr);
        EXPECT_EQ(UsedSlots(JxtcpVethBed::kCore), before);

        lport = ctx->port_min;
        ls = sock_listen(impl, "10.101.1.1", lport, ctx);
        ASSERT_NE(ls, nullptr) << testing::PrintToString(log.Lines());
        EXPECT_EQ(ls->impl, impl);
        EXPECT_GE(sock_get_fd(ls), 0);
        EXPECT_EQ(sock_is_ipv4(ls), 1);
        EXPECT_EQ(sock_is_ipv6(ls), 0);
        EXPECT_EQ(sock_accept(ls), nullptr);  // none pending

        g = sock_group_create(impl, ctx);
        ASSERT_NE(g, nullptr);
        sock_event ev[4];
        EXPECT_EQ(sock_group_impl_poll(g, 4, ev), 0);
        // The only socket out and in again.
        EXPECT_EQ(sock_group_add_sock(g, ls), 0);
        EXPECT_EQ(sock_group_remove_sock(g, ls), 0);
        EXPECT_EQ(g->first, nullptr);
        EXPECT_EQ(g->last_link, &g->first);
        EXPECT_EQ(sock_group_add_sock(g, ls), 0);
        EXPECT_EQ(g->first, ls);
        EXPECT_EQ(sock_group_impl_poll(g, 4, ev), 0);
    }));
    ASSERT_NE(ls, nullptr);
    ASSERT_NE(g, nullptr);

    // The kernel client: a line out, the same line back, then its close.
    const std::string line = "a line through the socket layer";
    std::atomic<bool> client_ok{false};
    std::atomic<uint16_t> client_port{0};
    std::thread client([&] {
        if (!utcp_test::EnterPeerNetns(bed.veth())) return;
        const int fd = utcp_test::KernelConnect("10.101.1.1", lport);
        if (fd < 0) return;
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
        client_port = ntohs(me.sin_port);
        std::string back(line.size(), '\0');
        client_ok = utcp_test::SendAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size()) &&
                    utcp_test::RecvAll(fd, reinterpret_cast<uint8_t*>(back.data()), back.size()) && back == line;
        close(fd);
    });

    // The group tells of the listener, then of the new socket; its bytes go
    // back through sock_send, and its end reads 0.
    sock* cs = nullptr;
    std::string got;
    bool listener_in = false, conn_in = false, ended = false;
    char laddr[64] = "", paddr[64] = "";
    uint16_t lp = 0, pp = 0;
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
        sock_event ev[8];
        const int n = sock_group_impl_poll(g, 8, ev);
        for (int k = 0; k < n; k++) {
            auto* s = reinterpret_cast<sock*>(static_cast<uintptr_t>(ev[k].data));
            if (s == ls && (ev[k].events & EPOLLIN) != 0) listener_in = true;
            if (s == cs && cs != nullptr && (ev[k].events & EPOLLIN) != 0) conn_in = true;
        }
        if (cs == nullptr) {
            cs = sock_accept(ls);
            if (cs == nullptr) return false;
            EXPECT_EQ(cs->impl, impl);
            EXPECT_EQ(sock_group_add_sock(g, cs), 0);
            // Established until the client has its line back.
            EXPECT_EQ(sock_is_connected(cs), 1);
            EXPECT_EQ(sock_getaddr(cs, laddr, sizeof laddr, &lp, paddr, sizeof paddr, &pp), 0);
        }
        char buf[256];
        const ssize_t k = sock_recv(cs, buf, sizeof buf, 0);
        if (k > 0) {
            got.append(buf, static_cast<size_t>(k));
            EXPECT_EQ(sock_send(cs, buf, static_cast<size_t>(k)), k) << errno;
        }
        if (k == 0) ended = true;
        return ended;
    }));
    client.join();
    EXPECT_TRUE(client_ok.load());
    EXPECT_TRUE(listener_in);
    EXPECT_TRUE(conn_in);
    EXPECT_EQ(got, line);
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(laddr, "10.101.1.1");
    EXPECT_EQ(lp, lport);
    EXPECT_STREQ(paddr, "10.101.1.2");
    EXPECT_EQ(pp, client_port.load());

    ASSERT_TRUE(bed.OnCore([&](mctx*) {
        EXPECT_EQ(sock_is_connected(cs), 0);  // CLOSE_WAIT
        EXPECT_EQ(sock_close(cs), 0);
        EXPECT_EQ(g->first, ls);
        EXPECT_EQ(sock_group_close(g), 0);
        EXPECT_EQ(sock_close(ls), 0);
    }));
    // Once the peer has the close, no port of the range stays in use and
    // the drain ends at once.
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* ctx) { return check_sock_res_leak(impl, ctx) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

}  // namespace

namespace {

uint64_t Fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

// The stack's end of one echoed connection, stepped on the core: what it
// read goes back as the send room allows; the peer's end (0) closes it once
// everything went back.
struct StackEcho {
    sock* s = nullptr;
    std::vector<uint8_t> pending;
    size_t got = 0;
    bool peer_done = false;
    bool closed = false;
    // true once closed.
    bool Step() {
        if (closed) return true;
        uint8_t buf[65536];
        for (int i = 0; i < 16; i++) {
            const ssize_t k = sock_recv(s, buf, sizeof buf, 0);
            if (k == 0) peer_done = true;
            if (k <= 0) break;
            pending.insert(pending.end(), buf, buf + k);
            got += static_cast<size_t>(k);
        }
        while (!pending.empty()) {
            const ssize_t k = sock_send(s, pending.data(), std::min<size_t>(pending.size(), 1 << 20));
            if (k <= 0) break;
            pending.erase(pending.begin(), pending.begin() + k);
        }
        if (peer_done && pending.empty()) {
            EXPECT_EQ(sock_close(s), 0);
            closed = true;
        }
        return closed;
    }
};

// A kernel client in the peer's namespace: connects, sends the message
// while it reads the echo, ends its sending side, reads to the end. The
// hash of what came back, and whether the end came as an orderly 0.
struct KernelClientResult {
    bool ok = false;
    uint64_t hash = 0;
    size_t got = 0;
    bool eof = false;
};

KernelClientResult KernelEchoClient(const utcp_test::VethBed& veth, const char* ip, uint16_t port,
                                    const std::vector<uint8_t>& msg) {
    KernelClientResult r;
    if (!utcp_test::EnterPeerNetns(veth)) return r;
    const int fd = utcp_test::KernelConnect(ip, port);
    if (fd < 0) return r;
    std::thread writer([&] {
        utcp_test::SendAll(fd, msg.data(), msg.size());
        shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> back;
    back.reserve(msg.size());
    uint8_t buf[65536];
    for (;;) {
        const ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k == 0) r.eof = true;
        if (k <= 0) break;
        back.insert(back.end(), buf, buf + k);
    }
    writer.join();
    close(fd);
    r.got = back.size();
    r.hash = Fnv1a(back.data(), back.size());
    r.ok = true;
    return r;
}

// A kernel echo server in the peer's namespace for one connection: what it
// reads goes back; the stack's close ends it. Whether the end came as an
// orderly 0 after every byte went back.
struct KernelServer {
    int lfd = -1;
    std::thread t;
    std::atomic<bool> eof{false};
    std::atomic<size_t> echoed{0};
    std::atomic<bool> listening{false};
    std::atomic<int> conn{-1};

    void Start(const utcp_test::VethBed& veth, const char* ip, uint16_t port) {
        t = std::thread([this, &veth, ip, port] {
            if (!utcp_test::EnterPeerNetns(veth)) return (void)(listening = true);
            lfd = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in sa = utcp_test::Inet4(ip, port);
            const bool up = bind(lfd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && listen(lfd, 16) == 0;
            listening = true;
            if (!up) return;
            utcp_test::GuardKernelSocket(lfd);
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            utcp_test::GuardKernelSocket(fd);
            conn = fd;
            uint8_t buf[65536];
            for (;;) {
                const ssize_t k = recv(fd, buf, sizeof buf, 0);
                if (k == 0) eof = true;
                if (k <= 0 || !utcp_test::SendAll(fd, buf, static_cast<size_t>(k))) break;
                echoed += static_cast<size_t>(k);
            }
            conn = -1;
            close(fd);
        });
        while (!listening.load()) std::this_thread::yield();
    }
    // Ends a connection whose peer will not (a silent one).
    void Shut() {
        const int fd = conn.load();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    ~KernelServer() {
        if (t.joinable()) t.join();
        if (lfd >= 0) close(lfd);
    }
};

int SoError(sock* s) {
    int v = -1;
    socklen_t len = sizeof v;
    if (s->impl->getsockopt(s, SOL_SOCKET, SO_ERROR, &v, &len) != 0) return -1;
    return v;
}

// What a stalled row leaves to read: the stack's stream (DumpStream) and the
// kernel's sockets (ss).
void DumpStall(JxtcpVethBed& bed, sock* s) {
    std::string text;
    bed.OnCore([&](mctx* ctx) {
        sock_slot* slot = s != nullptr ? GetSocket(ctx, s->sockid) : nullptr;
        if (slot == nullptr || slot->stream == nullptr) return;
        utcp_test::LogCapture log;
        DumpStream(g_utcp[JxtcpVethBed::kCore].load(), slot->stream);
        for (const std::string& l : log.Lines()) text += l;
    });
    ADD_FAILURE() << "stalled; the stack's stream:\n" << text;
    bed.veth().InPeer("ss -tnio");
}

// The stack connects to a kernel echo server (started here on
// kernel_ip:port), sends msg while it reads the echo and closes once all came
// back; the server sees the orderly end after echoing every byte.
void EchoThroughKernelServer(JxtcpVethBed& bed, const char* stack_ip, const char* kernel_ip, uint16_t port,
                             const std::vector<uint8_t>& msg) {
    const size_t n = msg.size();
    KernelServer server;
    server.Start(bed.veth(), kernel_ip, port);
    sock* cs = nullptr;
    ASSERT_TRUE(bed.OnCore([&](mctx* c) { cs = sock_connect(bed.impl(), kernel_ip, port, stack_ip, c); }));
    ASSERT_NE(cs, nullptr);
    size_t sent = 0;
    std::vector<uint8_t> back;
    back.reserve(n);
    bool connected = false;
    const bool done = bed.UntilOnCore([&](mctx*) {
        if (!connected && sock_is_connected(cs) != 1) return false;
        connected = true;
        while (sent < n) {
            const ssize_t k = sock_send(cs, msg.data() + sent, std::min<size_t>(n - sent, 1 << 20));
            if (k <= 0) break;
            sent += static_cast<size_t>(k);
        }
        uint8_t buf[65536];
        for (int i = 0; i < 16; i++) {
            const ssize_t k = sock_recv(cs, buf, sizeof buf, 0);
            if (k <= 0) break;
            back.insert(back.end(), buf, buf + k);
        }
        return back.size() >= n;
    });
    if (!done) DumpStall(bed, cs);
    ASSERT_TRUE(bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(cs), 0); }));
    server.t.join();
    EXPECT_EQ(back.size(), n);
    EXPECT_EQ(Fnv1a(back.data(), back.size()), Fnv1a(msg.data(), msg.size()));
    EXPECT_TRUE(server.eof.load());
    EXPECT_EQ(server.echoed.load(), n);
}

const size_t kEchoSizes[] = {1, 1000, 65536, 1 << 20, 16 << 20};

TEST(JxtcpVeth, KernelTcpEchoClosesAndResets) {
    JxtcpVethBed bed("b", "10.101.2.1", "10.101.2.2",
                     "max_concurrency = 2048; sock_snd_seg = 16384; sndbuf = 1048576; rcvbuf = 1048576;");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.2.1";
    const char* kKernelIp = "10.101.2.2";

    // A blocking accept on another thread wakes for a connection TCP input
    // queues (not only for the listener's close).
    int blocking_id = -1;
    uint16_t lport = 0;
    ASSERT_TRUE(bed.OnCore([&](mctx* ctx) {
        lport = ctx->port_min;
        blocking_id = utcp_socket(ctx, AF_INET, SOCK_STREAM, 0);
        const sockaddr_in sa = utcp_test::Inet4(kStackIp, lport);
        EXPECT_EQ(utcp_bind(ctx, blocking_id, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(utcp_listen(ctx, blocking_id, 16), 0);
    }));
    ASSERT_GE(blocking_id, 0);
    mctx* ctx = nullptr;
    bed.OnCore([&](mctx* c) { ctx = c; });
    std::atomic<int> accepted{-2};
    std::thread acceptor([&] {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        accepted = utcp_accept(ctx, blocking_id, reinterpret_cast<sockaddr*>(&peer), &len);
    });
    {
        const std::vector<uint8_t> msg = Pattern(100, 1);
        KernelClientResult kr;
        std::thread client([&] { kr = KernelEchoClient(bed.veth(), kStackIp, lport, msg); });
        StackEcho echo;
        const bool woke = bed.UntilOnCore([&](mctx*) { return accepted.load() != -2; });
        if (!woke) {
            // Without the wake-up: the listener's close releases the acceptor.
            bed.OnCore([&](mctx* c) { utcp_close(c, blocking_id); });
            blocking_id = -1;
        }
        acceptor.join();
        EXPECT_TRUE(woke);
        EXPECT_GE(accepted.load(), 0);
        if (accepted.load() >= 0) {
            // The layer's record around the stack's socket, echoed as any.
            echo.s = static_cast<sock*>(calloc(1, sizeof(sock)));
            echo.s->impl = impl;
            echo.s->sockid = accepted.load();
            echo.s->ctx = ctx;
            EXPECT_TRUE(bed.UntilOnCore([&](mctx*) { return echo.Step(); }));
        }
        client.join();
        EXPECT_TRUE(kr.ok && kr.eof);
        EXPECT_EQ(kr.hash, Fnv1a(msg.data(), msg.size()));
        if (blocking_id >= 0) bed.OnCore([&](mctx* c) { EXPECT_EQ(utcp_close(c, blocking_id), 0); });
    }

    // Echo from 1 byte to 16 MiB: the kernel sends to a stack listener (the
    // kernel ends first), then the stack sends to a kernel server (the stack
    // ends first).
    sock* ls = nullptr;
    ASSERT_TRUE(bed.OnCore([&](mctx* c) { ls = sock_listen(impl, kStackIp, static_cast<uint16_t>(lport + 1), c); }));
    ASSERT_NE(ls, nullptr);
    uint32_t seed = 10;
    for (size_t n : kEchoSizes) {
        SCOPED_TRACE("kernel to stack, " + std::to_string(n) + " bytes");
        const std::vector<uint8_t> msg = Pattern(n, seed++);
        KernelClientResult kr;
        std::thread client([&] { kr = KernelEchoClient(bed.veth(), kStackIp, static_cast<uint16_t>(lport + 1), msg); });
        StackEcho echo;
        if (!bed.UntilOnCore([&](mctx*) {
                if (echo.s == nullptr) echo.s = sock_accept(ls);
                return echo.s != nullptr && echo.Step();
            }))
            DumpStall(bed, echo.s);
        client.join();
        EXPECT_EQ(echo.got, n);
        EXPECT_TRUE(kr.ok);
        EXPECT_TRUE(kr.eof);
        EXPECT_EQ(kr.got, n);
        EXPECT_EQ(kr.hash, Fnv1a(msg.data(), msg.size()));
    }
    uint16_t kport = 9100;
    for (size_t n : kEchoSizes) {
        SCOPED_TRACE("stack to kernel, " + std::to_string(n) + " bytes");
        EchoThroughKernelServer(bed, kStackIp, kKernelIp, kport++, Pattern(n, seed++));
    }

    // A peer's reset: SO_ERROR gives ECONNRESET.
    {
        std::atomic<int> kfd{-1};
        std::atomic<bool> reset_sent{false};
        std::thread client([&] {
            if (!utcp_test::EnterPeerNetns(bed.veth())) return;
            kfd = utcp_test::KernelConnect(kStackIp, static_cast<uint16_t>(lport + 1));
        });
        sock* rs = nullptr;
        EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
            if (rs == nullptr) rs = sock_accept(ls);
            return rs != nullptr && kfd.load() >= 0;
        }));
        client.join();
        ASSERT_NE(rs, nullptr);
        ASSERT_GE(kfd.load(), 0);
        bed.OnCore([&](mctx*) { EXPECT_EQ(SoError(rs), 0); });
        linger lg{1, 0};
        setsockopt(kfd.load(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(kfd.load());
        reset_sent = true;
        EXPECT_TRUE(bed.UntilOnCore([&](mctx*) { return SoError(rs) == ECONNRESET; }));
        bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(rs), 0); });
    }

    bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(ls), 0); });
    // Drain and destroy: once the peers have every close, no port of the
    // range stays in use and the drain ends at once.
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

// A listener of the stack on ip at its core's first port (in *port), or
// null.
sock* ListenAtPortMin(JxtcpVethBed& bed, const char* ip, uint16_t* port) {
    sock* ls = nullptr;
    bed.OnCore([&](mctx* c) {
        *port = c->port_min;
        ls = sock_listen(bed.impl(), ip, *port, c);
    });
    return ls;
}

// On a client thread: the descriptor limit raised, the kernel end's
// namespace entered, up to n guarded kernel connections to ip:port (each
// counted in *connected as it stands).
std::vector<int> ConnectMany(const utcp_test::VethBed& veth, const char* ip, uint16_t port, int n,
                             std::atomic<int>* connected) {
    std::vector<int> fds;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (!utcp_test::EnterPeerNetns(veth)) return fds;
    for (int i = 0; i < n; i++) {
        const int fd = utcp_test::KernelConnect(ip, port);
        if (fd < 0) break;
        fds.push_back(fd);
        (*connected)++;
    }
    return fds;
}

TEST(JxtcpVeth, ThousandConnectionsOpenAtOnce) {
    JxtcpVethBed bed("c", "10.101.3.1", "10.101.3.2", "max_concurrency = 2048; sock_snd_seg = 16384;");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.3.1";
    constexpr int kConns = 1000;

    // 1,000 kernel connections open at once, each echoing a byte, then the
    // kernel's closes.
    uint16_t lport = 0;
    sock* ls = ListenAtPortMin(bed, kStackIp, &lport);
    ASSERT_NE(ls, nullptr);
    std::atomic<int> connected{0}, echoed{0};
    std::thread client([&] {
        const std::vector<int> fds = ConnectMany(bed.veth(), kStackIp, lport, kConns, &connected);
        for (int fd : fds) {
            const uint8_t b = static_cast<uint8_t>(fd);
            if (!utcp_test::SendAll(fd, &b, 1)) break;
        }
        for (int fd : fds) {
            uint8_t b = 0;
            if (utcp_test::RecvAll(fd, &b, 1) && b == static_cast<uint8_t>(fd)) echoed++;
        }
        for (int fd : fds) close(fd);
    });
    std::vector<StackEcho> conns;
    conns.reserve(kConns);
    int open_now = 0, open_max = 0, closed = 0;
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
        while (sock* s = sock_accept(ls)) {
            conns.push_back(StackEcho{});
            conns.back().s = s;
            open_now++;
        }
        open_max = std::max(open_max, open_now);
        for (StackEcho& e : conns) {
            if (e.closed) continue;
            if (e.Step()) {
                open_now--;
                closed++;
            }
        }
        return closed == kConns;
    }));
    client.join();
    EXPECT_EQ(connected.load(), kConns);
    EXPECT_EQ(echoed.load(), kConns);
    EXPECT_EQ(open_max, kConns);
    bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(ls), 0); });

    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

}  // namespace

namespace {

// The stack's clock for the silent peer: the system's, moved on by the test,
// so that minutes of retransmission timeouts pass in a few seconds.
std::atomic<uint64_t> g_clock_shift_ms{0};
uint64_t ShiftedWallMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000 +
           g_clock_shift_ms.load(std::memory_order_relaxed);
}
struct ShiftedStackClock {
    ShiftedStackClock() { utcp_set_wall_clock(ShiftedWallMs); }
    ~ShiftedStackClock() { utcp_set_wall_clock(nullptr); }
};

// A kernel peer that goes silent (every packet between it and the stack
// dropped on its end) after an echo: the stack retransmits with growing
// timeouts for minutes of its clock and then gives up; SO_ERROR reads
// ETIMEDOUT, reads and writes find no connection, and the socket's close
// frees the stream.
TEST(JxtcpVeth, SilentPeerTimesOut) {
    ShiftedStackClock clock;  // outlives the bed
    JxtcpVethBed bed("d", "10.101.4.1", "10.101.4.2");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.4.1";
    const char* kKernelIp = "10.101.4.2";
    constexpr uint16_t kPort = 9300;

    KernelServer server;
    server.Start(bed.veth(), kKernelIp, kPort);
    sock* cs = nullptr;
    ASSERT_TRUE(bed.OnCore([&](mctx* c) { cs = sock_connect(impl, kKernelIp, kPort, kStackIp, c); }));
    ASSERT_NE(cs, nullptr);
    const std::string hello = "before the silence";
    std::string back;
    bool sent = false;
    ASSERT_TRUE(bed.UntilOnCore([&](mctx*) {
        if (sock_is_connected(cs) != 1) return false;
        if (!sent) sent = sock_send(cs, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size());
        char buf[256];
        const ssize_t k = sock_recv(cs, buf, sizeof buf, 0);
        if (k > 0) back.append(buf, static_cast<size_t>(k));
        return back.size() >= hello.size();
    }));
    EXPECT_EQ(back, hello);

    ASSERT_EQ(bed.veth().InPeer(std::string("/usr/sbin/nft add table inet tevo_silent && ") +
                                "/usr/sbin/nft add chain inet tevo_silent in \"{ type filter hook input priority 0; "
                                "policy accept; }\" && "
                                "/usr/sbin/nft add chain inet tevo_silent out \"{ type filter hook output priority 0; "
                                "policy accept; }\" && "
                                "/usr/sbin/nft add rule inet tevo_silent in ip saddr " +
                                kStackIp + " drop && /usr/sbin/nft add rule inet tevo_silent out ip daddr " + kStackIp +
                                " drop"),
              0);
    // Data in flight to the silent peer; then the clock runs a second a
    // turn, at most 20 minutes of it (the stack gives up after about 5).
    const std::string more = "into the silence";
    uint64_t silent_from = 0;
    ASSERT_TRUE(bed.OnCore([&](mctx*) {
        silent_from = utcp_wall_ms();
        EXPECT_EQ(sock_send(cs, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    }));
    int so_error = 0;
    uint64_t waited = 0;
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
        so_error = SoError(cs);
        waited = utcp_wall_ms() - silent_from;
        g_clock_shift_ms += 1000;
        return so_error != 0 || waited > 1200 * 1000;
    }));
    EXPECT_EQ(so_error, ETIMEDOUT);
    // Sixteen retransmissions with a growing timeout take minutes.
    EXPECT_GE(waited, 200u * 1000) << "gave up after " << waited << " ms";
    ASSERT_TRUE(bed.OnCore([&](mctx* c) {
        sock_slot* slot = GetSocket(c, cs->sockid);
        ASSERT_NE(slot, nullptr);
        ASSERT_NE(slot->stream, nullptr);
        EXPECT_EQ(slot->stream->state, TCP_ST_CLOSED);
        EXPECT_EQ(slot->stream->close_reason, TCP_CR_CONN_LOST);
        EXPECT_EQ(slot->stream->send_vars->max_nrtx, 16);
        EXPECT_EQ(slot->stream->on_rto_idx, -1);
        char buf[64];
        errno = 0;
        EXPECT_EQ(sock_recv(cs, buf, sizeof buf, 0), -1);
        EXPECT_EQ(errno, ENOTCONN);
        errno = 0;
        EXPECT_EQ(sock_send(cs, more.data(), more.size()), -1);
        EXPECT_EQ(errno, ENOTCONN);
        EXPECT_EQ(sock_close(cs), 0);
    }));
    EXPECT_EQ(bed.veth().InPeer("/usr/sbin/nft delete table inet tevo_silent"), 0);
    server.Shut();
    // The clock still runs fast: a stream left open would finish its close
    // in seconds, not minutes.
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) {
        g_clock_shift_ms += 1000;
        return check_sock_res_leak(impl, c) == 0;
    }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

}  // namespace

namespace {

// Both directions of one connection through 1 % loss each way on the wire
// (a bridge between the ends drops the frames it forwards, so neither
// kernel nor stack sees a send of its own fail): a stack client's message
// echoed by a kernel server arrives whole, the stack retransmitted, and so
// did the kernel, whose losses the stack's receive side met. The second row
// adds delay and reordering: the port module's receive hold-back keeps 5 % of
// what the stack receives 5 ms of the stack's clock and hands it over after
// packets that came later. Under the sanitizers the message is 32 MiB (the
// stack runs several times slower there); else 256 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kLossyBytes = size_t{32} << 20;
#else
constexpr size_t kLossyBytes = size_t{256} << 20;
#endif

// The kernel's count of retransmitted TCP segments in the namespace of
// process `pid` (/proc/PID/net/snmp; 0 when unreadable).
uint64_t KernelRetransSegs(pid_t pid) {
    std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Tcp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
        if (name == "RetransSegs") return std::stoull(value);
    }
    return 0;
}

TEST(JxtcpVeth, LossyPathTransfersIntact) {
    // Before the bed: they outlive the core that may still use one.
    utcp_rx_holdback holdbacks[2];
    struct SeamOff {
        ~SeamOff() { utcp_port_set_rx_holdback(nullptr); }
    } seam_off;
    JxtcpVethBed bed("e", "10.101.5.1", "10.101.5.2",
                     "max_concurrency = 2048; sock_snd_seg = 16384; sndbuf = 1048576; rcvbuf = 1048576;", "", true);
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.5.1";
    const char* kKernelIp = "10.101.5.2";
    ASSERT_EQ(bed.veth().WireLoss(1), 0);

    struct Row {
        const char* name;
        uint32_t hold_per_mille;
    };
    const Row rows[] = {{"loss", 0}, {"loss, delay and reordering", 50}};
    uint16_t port = 9400;
    uint32_t seed = 77;
    static_assert(std::size(rows) == std::size(holdbacks));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        utcp_rx_holdback& hb = holdbacks[&row - rows];
        hb.port = bed.port();
        hb.queue = 0;
        hb.hold_per_mille = row.hold_per_mille;
        hb.delay_ms = 5;
        hb.rng = seed;
        if (row.hold_per_mille > 0) {
            ASSERT_TRUE(bed.OnCore([&](mctx*) { utcp_port_set_rx_holdback(&hb); }));
        }
        uint64_t rtx_before = 0, rtx_after = 0;
        const uint64_t kernel_rtx_before = KernelRetransSegs(bed.veth().holder());
        ASSERT_TRUE(bed.OnCore([&](mctx*) { rtx_before = g_utcp[JxtcpVethBed::kCore].load()->tcp_stat.retransmits; }));
        EchoThroughKernelServer(bed, kStackIp, kKernelIp, port++, Pattern(kLossyBytes, seed++));
        ASSERT_TRUE(bed.OnCore([&](mctx*) { rtx_after = g_utcp[JxtcpVethBed::kCore].load()->tcp_stat.retransmits; }));
        EXPECT_GT(rtx_after, rtx_before);
        // The kernel's segments were lost after they left it: it resent
        // about 1 % of the message's segments (a drop in its own output
        // chain would have left it resending almost none).
        const uint64_t kernel_segments = kLossyBytes / 1448;
        EXPECT_GT(KernelRetransSegs(bed.veth().holder()) - kernel_rtx_before, kernel_segments / 400);
        if (row.hold_per_mille > 0) {
            // Once the connection is gone nothing more arrives: the store
            // empties before the seam is taken away.
            EXPECT_TRUE(bed.UntilOnCore([&](mctx*) { return hb.count == 0; }));
            ASSERT_TRUE(bed.OnCore([&](mctx*) { utcp_port_set_rx_holdback(nullptr); }));
            EXPECT_GT(hb.held_total, 0u);
            EXPECT_EQ(hb.released_total, hb.held_total);
            EXPECT_GT(hb.reordered, 0u);
        }
    }
    EXPECT_EQ(bed.veth().WireLoss(0), 0);
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

}  // namespace

namespace {

// The stack's end of a connection that only receives, stepped on the core:
// it counts and hashes what it reads and closes at the peer's end (0).
struct StackSink {
    sock* s = nullptr;
    size_t got = 0;
    uint64_t hash = 1469598103934665603ull;  // Fnv1a's, carried over the reads
    bool closed = false;
    // true once closed.
    bool Step() {
        if (closed) return true;
        uint8_t buf[65536];
        for (int i = 0; i < 16; i++) {
            const ssize_t k = sock_recv(s, buf, sizeof buf, 0);
            if (k == 0) {
                EXPECT_EQ(sock_close(s), 0);
                closed = true;
            }
            if (k <= 0) break;
            for (ssize_t j = 0; j < k; j++) hash = (hash ^ buf[j]) * 1099511628211ull;
            got += static_cast<size_t>(k);
        }
        return closed;
    }
};

// Accepts on `ls` and steps every sink until `want` of them closed (or the
// hang guard passed, or `clients_done` answers true with every accepted sink
// closed: clients that failed bring no more); whether they did.
bool SinkUntilClosed(JxtcpVethBed& bed, sock* ls, std::vector<StackSink>* sinks, size_t want,
                     const std::atomic<bool>* clients_done = nullptr) {
    size_t closed = 0;
    bool gave_up = false;
    const bool done = bed.UntilOnCore([&](mctx*) {
        while (sock* s = sock_accept(ls)) {
            sinks->push_back(StackSink{});
            sinks->back().s = s;
        }
        for (StackSink& k : *sinks) {
            if (!k.closed && k.Step()) closed++;
        }
        gave_up = clients_done != nullptr && clients_done->load() && closed == sinks->size();
        return closed == want || gave_up;
    });
    return done && closed == want;
}

// On a client thread: n kernel connections to ip:port (ConnectMany), each
// sending Pattern(bytes, seed + i) at once, every socket written as its room
// allows (non-blocking); each connection that sent everything ends its side
// (counted in *sent) and waits for the stack's close. *done is set at the
// end.
void SendFromManyAtOnce(const utcp_test::VethBed& veth, const char* ip, uint16_t port, int n, size_t bytes,
                        uint32_t seed, std::atomic<int>* connected, std::atomic<int>* sent, std::atomic<bool>* done) {
    const std::vector<int> fds = ConnectMany(veth, ip, port, n, connected);
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<std::vector<uint8_t>> msgs;
    std::vector<size_t> off(fds.size(), 0);
    for (size_t i = 0; i < fds.size(); i++) msgs.push_back(Pattern(bytes, seed + static_cast<uint32_t>(i)));
    const auto end = std::chrono::steady_clock::now() + utcp_test::kHangGuard;
    size_t finished = 0;
    while (finished < fds.size() && std::chrono::steady_clock::now() < end) {
        bool moved = false;
        for (size_t i = 0; i < fds.size(); i++) {
            if (off[i] == bytes) continue;
            const ssize_t k = send(fds[i], msgs[i].data() + off[i], bytes - off[i], MSG_NOSIGNAL);
            if (k > 0) {
                off[i] += static_cast<size_t>(k);
                moved = true;
                if (off[i] == bytes) {
                    shutdown(fds[i], SHUT_WR);
                    finished++;
                    (*sent)++;
                }
            }
        }
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Until the stack closes each (its end of file).
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        uint8_t b = 0;
        (void)recv(fd, &b, 1, 0);
        close(fd);
    }
    *done = true;
}

// Every one of n connections' bytes arrived whole, whichever client it was:
// the sinks' hashes are those of Pattern(bytes, seed + i), i < n.
void ExpectWholeStreams(const std::vector<StackSink>& sinks, int n, size_t bytes, uint32_t seed) {
    std::vector<uint64_t> want, got;
    for (int i = 0; i < n; i++) {
        const std::vector<uint8_t> msg = Pattern(bytes, seed + static_cast<uint32_t>(i));
        want.push_back(Fnv1a(msg.data(), msg.size()));
    }
    size_t whole = 0;
    for (const StackSink& k : sinks) {
        got.push_back(k.hash);
        whole += k.got == bytes ? 1 : 0;
    }
    EXPECT_EQ(whole, static_cast<size_t>(n));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

// 1,000 kernel clients send 64 KiB each at once, every socket written as
// its room allows, into the port's default ring of 512 frames (which
// overruns): the holes of that many windows in flight never hold every
// receive buffer of the core, and every byte arrives in order. (Kernel
// senders fill their holes soon; the hostile peer's row below keeps them
// open and meets the bound on a core's out-of-order entries.)
TEST(JxtcpVeth, ThousandClientsOf64KiBArriveWhole) {
    JxtcpVethBed bed("m", "10.101.6.1", "10.101.6.2", "max_concurrency = 2048; sock_snd_seg = 16384;");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.6.1";
    constexpr int kConns = 1000;
    constexpr size_t kBytes = 64 * 1024;
    uint16_t lport = 0;
    sock* ls = ListenAtPortMin(bed, kStackIp, &lport);
    ASSERT_NE(ls, nullptr);
    std::atomic<int> connected{0}, sent{0};
    std::atomic<bool> done{false};
    std::thread client(
        [&] { SendFromManyAtOnce(bed.veth(), kStackIp, lport, kConns, kBytes, 1, &connected, &sent, &done); });
    std::vector<StackSink> sinks;
    sinks.reserve(kConns);
    EXPECT_TRUE(SinkUntilClosed(bed, ls, &sinks, kConns));
    client.join();
    EXPECT_EQ(connected.load(), kConns);
    EXPECT_EQ(sent.load(), kConns);
    ExpectWholeStreams(sinks, kConns, kBytes, 1);
    bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(ls), 0); });
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

// A TCP segment on the wire: one a raw peer on the kernel end sends, or
// what one the stack sent says (addresses network order, the rest host
// order; options and payload only sent).
struct RawSegment {
    uint32_t saddr = 0, daddr = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 65535;
    utcp_test::Bytes opts;  // a multiple of 4 bytes
    utcp_test::Bytes payload;
};
// The segment of an Ethernet frame; false when the frame holds none.
bool CatchSegment(const uint8_t* f, size_t n, RawSegment* out) {
    if (n < 54 || f[12] != 0x08 || f[13] != 0x00) return false;
    const uint8_t* ip = f + 14;
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4;
    if (ip[9] != IPPROTO_TCP || ihl < 20 || n < 14 + ihl + 20) return false;
    const uint8_t* tcp = ip + ihl;
    auto be16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
    auto be32 = [](const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    };
    memcpy(&out->saddr, ip + 12, 4);
    memcpy(&out->daddr, ip + 16, 4);
    out->sport = be16(tcp);
    out->dport = be16(tcp + 2);
    out->seq = be32(tcp + 4);
    out->ack = be32(tcp + 8);
    out->flags = tcp[13];
    out->window = be16(tcp + 14);
    return true;
}

// The widest window in the stack's segments after its SYN-ACK that a
// packet socket on the kernel end caught (what the kernel read).
uint32_t WidestStackWindow(int ps, const char* stack_ip) {
    in_addr stack{};
    inet_pton(AF_INET, stack_ip, &stack);
    uint32_t widest = 0;
    uint8_t f[2048];
    for (;;) {
        const ssize_t n = recv(ps, f, sizeof f, MSG_DONTWAIT);
        if (n < 0) break;
        RawSegment g;
        if (!CatchSegment(f, static_cast<size_t>(n), &g) || g.saddr != stack.s_addr) continue;
        if (g.flags & 0x02) continue;  // the SYN-ACK's window is never scaled
        widest = std::max<uint32_t>(widest, g.window);
    }
    return widest;
}

// A kernel peer with window scaling off (its namespace's sysctl): neither
// side scales, so the window it reads is the stack's whole receive room
// (up to 65,535), not that room shifted by the scale the stack would have
// used.
TEST(JxtcpVeth, APeerWithoutWindowScalingReadsTheWholeWindow) {
    JxtcpVethBed bed("w", "10.101.7.1", "10.101.7.2");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.7.1";
    ASSERT_EQ(bed.veth().InPeer("sysctl -qw net.ipv4.tcp_window_scaling=0"), 0);
    uint16_t lport = 0;
    sock* ls = ListenAtPortMin(bed, kStackIp, &lport);
    ASSERT_NE(ls, nullptr);
    constexpr size_t kBytes = 128 << 10;
    const std::vector<uint8_t> msg = Pattern(kBytes, 5);
    const int ps = bed.veth().PeerPacketSocket();
    ASSERT_GE(ps, 0);
    int rcvbuf = 32 << 20;
    setsockopt(ps, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    std::atomic<bool> sent{false};
    std::thread client([&] {
        if (!utcp_test::EnterPeerNetns(bed.veth())) return;
        const int fd = utcp_test::KernelConnect(kStackIp, lport);
        if (fd < 0) return;
        bool ok = true;
        for (size_t off = 0; ok && off < kBytes; off += 16384) ok = utcp_test::SendAll(fd, msg.data() + off, 16384);
        sent = ok;
        shutdown(fd, SHUT_WR);
        uint8_t b = 0;
        (void)recv(fd, &b, 1, 0);
        close(fd);
    });
    std::vector<StackSink> sinks;
    EXPECT_TRUE(SinkUntilClosed(bed, ls, &sinks, 1));
    client.join();
    EXPECT_TRUE(sent.load());
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_EQ(sinks[0].got, kBytes);
    EXPECT_EQ(sinks[0].hash, Fnv1a(msg.data(), msg.size()));
    // The stack's room is its receive buffer (87,380 by default), unscaled.
    EXPECT_GE(WidestStackWindow(ps, kStackIp), 16384u);
    close(ps);
    bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(ls), 0); });
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

}  // namespace

namespace {

using utcp_test::Bytes;
using utcp_test::Mac;

constexpr uint8_t kSynFlag = 0x02, kRstFlag = 0x04, kAckFlag = 0x10;

Mac MacOf(const std::vector<uint8_t>& v) {
    Mac m{};
    if (v.size() == m.size()) std::copy(v.begin(), v.end(), m.begin());
    return m;
}

// The segment in an IPv4 packet in an Ethernet frame, both checksums right.
Bytes RawFrame(const Mac& dst, const Mac& src, const RawSegment& g) {
    Bytes tcp(20, 0);
    utcp_test::StoreBe16(&tcp, 0, g.sport);
    utcp_test::StoreBe16(&tcp, 2, g.dport);
    utcp_test::StoreBe32(&tcp, 4, g.seq);
    utcp_test::StoreBe32(&tcp, 8, g.ack);
    tcp[12] = static_cast<uint8_t>(((20 + g.opts.size()) / 4) << 4);
    tcp[13] = g.flags;
    utcp_test::StoreBe16(&tcp, 14, g.window);
    tcp.insert(tcp.end(), g.opts.begin(), g.opts.end());
    tcp.insert(tcp.end(), g.payload.begin(), g.payload.end());
    Bytes sum(12, 0);
    memcpy(sum.data(), &g.saddr, 4);
    memcpy(sum.data() + 4, &g.daddr, 4);
    sum[9] = IPPROTO_TCP;
    utcp_test::StoreBe16(&sum, 10, static_cast<uint16_t>(tcp.size()));
    sum.insert(sum.end(), tcp.begin(), tcp.end());
    utcp_test::StoreBe16(&tcp, 16, static_cast<uint16_t>(~utcp_test::FoldedSum(sum.data(), sum.size())));
    utcp_test::Ip4 ip;
    ip.src = g.saddr;
    ip.dst = g.daddr;
    ip.payload = std::move(tcp);
    return utcp_test::EthFrame(dst, src, 0x0800, ip.Build());
}

bool SendFrame(int ps, const Bytes& f) { return send(ps, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()); }

uint32_t Addr(const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return a.s_addr;
}

// The address of host `host` in ip's /24 (network order).
uint32_t HostOfSubnet(const char* ip, uint32_t host) { return htonl((ntohl(Addr(ip)) & 0xffffff00u) | (host & 0xff)); }

// A SYN flood from a raw packet socket on the kernel end: SYNs to
// stack_ip:port at `rate` a second, from
// spoofed addresses .10 to .249 of the stack's subnet and ports of every
// kind. Nobody answers ARP for those addresses: no SYN-ACK ever reaches
// them, as in a flood from forged sources.
class SynFlood {
public:
    SynFlood(int ps, const Mac& stack_mac, const char* stack_ip, uint16_t port, int rate)
        : t_([=, this] {
              const Mac src = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
              const auto start = std::chrono::steady_clock::now();
              uint32_t i = 0;
              while (!stop_.load()) {
                  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                  // A thread that was kept waiting makes up at most 16: no
                  // burst can push an honest handshake out of the quota.
                  const auto due = std::min(static_cast<uint64_t>(s * rate), sent_.load() + 16);
                  for (; sent_.load() < due; i++) {
                      RawSegment g;
                      g.saddr = HostOfSubnet(stack_ip, 10 + i % 240);
                      g.daddr = Addr(stack_ip);
                      g.sport = static_cast<uint16_t>(1024 + (i * 7919u) % 64000);
                      g.dport = port;
                      g.seq = i * 2654435761u;
                      g.flags = kSynFlag;
                      g.opts = {2, 4, 0x05, 0xb4};  // MSS 1460
                      if (SendFrame(ps, RawFrame(stack_mac, src, g))) sent_++;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~SynFlood() { Stop(); }
    void Stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }
    uint64_t sent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread t_;
};

uint64_t CoreTcpIn() { return g_utcp[JxtcpVethBed::kCore].load()->tcp_stat.tcp_in; }

// A flood of SYNs from spoofed addresses of the subnet (thousands, more
// than the core's flow pool holds) while honest kernel clients connect one
// after another, send and read their bytes back: every honest client gets
// in and through, because a listener's half-open streams stop at its
// backlog (the oldest give way) and the flood cannot take the flow pool.
TEST(JxtcpVeth, HonestClientsConnectThroughASynFlood) {
    JxtcpVethBed bed("s", "10.101.8.1", "10.101.8.2");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.8.1";
    constexpr int kFlowPool = 2048;  // the bed's max_concurrency
    // 2,000 SYNs a second: a listener's 512 half-open places last a quarter
    // of a second each, far longer than an honest handshake on the veth.
    constexpr int kFloodRate = 2000;
    constexpr int kHonest = 16;
    uint16_t lport = 0;
    sock* ls = ListenAtPortMin(bed, kStackIp, &lport);
    ASSERT_NE(ls, nullptr);
    int backlog = 0;
    ASSERT_TRUE(bed.OnCore([&](mctx* c) { backlog = GetSocket(c, ls->sockid)->listener->backlog; }));
    const int ps = bed.veth().PeerPacketSocket();
    ASSERT_GE(ps, 0);

    // Honest clients one after another (the first before the flood, so
    // that both ends know each other's MAC), each echoed by the stack.
    std::vector<KernelClientResult> results(kHonest + 1);
    std::atomic<int> started{0};
    std::atomic<bool> clients_done{false};
    std::atomic<bool> flood_high{false};
    std::thread clients([&] {
        for (int i = 0; i <= kHonest; i++) {
            while (i == 1 && !flood_high.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            started = i + 1;
            results[i] = KernelEchoClient(bed.veth(), kStackIp, lport, Pattern(4096, 100 + i));
        }
        clients_done = true;
    });
    std::vector<StackEcho> echoes;
    echoes.reserve(kHonest + 1);
    auto step = [&] {
        while (sock* s = sock_accept(ls)) {
            echoes.push_back(StackEcho{});
            echoes.back().s = s;
        }
        bool all_closed = true;
        for (StackEcho& e : echoes) all_closed = e.Step() && all_closed;
        return all_closed;
    };
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) { return step() && started.load() > 0 && echoes.size() == 1; }));

    uint64_t in_before = 0;
    ASSERT_TRUE(bed.OnCore([&](mctx*) { in_before = CoreTcpIn(); }));
    SynFlood flood(ps, MacOf(bed.veth().NearMac()), kStackIp, lport, kFloodRate);
    // The honest clients start once the stack has taken half as many SYNs
    // again as its flow pool holds; the flood goes on meanwhile.
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
        step();
        return CoreTcpIn() - in_before >= kFlowPool * 3 / 2;
    }));
    flood_high = true;
    int half_open_max = 0;
    uint32_t flows_max = 0;
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) {
        const bool closed = step();
        half_open_max = std::max(half_open_max, GetSocket(c, ls->sockid)->listener->half_open);
        flows_max = std::max(flows_max, g_utcp[JxtcpVethBed::kCore].load()->flow_cnt);
        return clients_done.load() && closed;
    }));
    flood.Stop();
    clients.join();
    close(ps);
    EXPECT_GE(flood.sent(), static_cast<uint64_t>(kFlowPool * 3 / 2));
    for (int i = 0; i <= kHonest; i++) {
        SCOPED_TRACE("honest client " + std::to_string(i));
        const std::vector<uint8_t> msg = Pattern(4096, 100 + i);
        EXPECT_TRUE(results[i].ok);
        EXPECT_TRUE(results[i].eof);
        EXPECT_EQ(results[i].got, msg.size());
        EXPECT_EQ(results[i].hash, Fnv1a(msg.data(), msg.size()));
    }
    EXPECT_EQ(echoes.size(), static_cast<size_t>(kHonest + 1));
    // The flood held the listener at its quota, far below the flow pool.
    EXPECT_EQ(half_open_max, backlog);
    EXPECT_LE(flows_max, static_cast<uint32_t>(backlog + kHonest + 1));
    bed.OnCore([&](mctx*) { EXPECT_EQ(sock_close(ls), 0); });
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

// A hostile peer on the kernel end (a raw packet socket, from an address of
// the subnet it announces with an ARP request) opens 80 connections and
// sends each 60 segments of 1,000 bytes behind a hole it never fills: 4,800
// out-of-order segments, more than the core's receive pool of 4,096
// buffers (each segment holds one). Then 16 honest kernel clients send
// 128 KiB each: every stream arrives whole, because a core keeps at most a
// quarter of its pool out of order and drops what comes beyond; the pool
// never runs dry, so the core goes on receiving.
TEST(JxtcpVeth, HolesAHostilePeerNeverFillsLeaveHonestStreamsWhole) {
    JxtcpVethBed bed("o", "10.101.10.1", "10.101.10.2");
    if (!bed.skip().empty()) GTEST_SKIP() << bed.skip();
    ASSERT_EQ(bed.error(), "");
    net_impl* impl = bed.impl();
    const char* kStackIp = "10.101.10.1";
    constexpr int kHostile = 80, kHoleSegs = 60;
    constexpr size_t kSeg = 1000;
    constexpr int kHonest = 16;
    constexpr size_t kHonestBytes = 128 << 10;
    constexpr uint16_t kFirstPort = 40000;
    const uint32_t stack_ip = Addr(kStackIp);
    const uint32_t hostile_ip = HostOfSubnet(kStackIp, 77);
    uint16_t lport = 0;
    sock* hostile_ls = ListenAtPortMin(bed, kStackIp, &lport);
    ASSERT_NE(hostile_ls, nullptr);
    sock* honest_ls = nullptr;
    ASSERT_TRUE(
        bed.OnCore([&](mctx* c) { honest_ls = sock_listen(impl, kStackIp, static_cast<uint16_t>(lport + 1), c); }));
    ASSERT_NE(honest_ls, nullptr);
    const int ps = bed.veth().PeerPacketSocket();
    ASSERT_GE(ps, 0);
    int rcvbuf = 32 << 20;
    setsockopt(ps, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    const Mac stack_mac = MacOf(bed.veth().NearMac());
    const Mac own = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x77};
    const Mac broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(SendFrame(ps, utcp_test::EthFrame(broadcast, own, 0x0806,
                                                  utcp_test::Arp(1, own, hostile_ip, Mac{}, stack_ip))));

    std::vector<uint32_t> iss(kHostile, 0);
    std::vector<bool> answered(kHostile, false);
    auto isn = [](int i) { return 1000000u * static_cast<uint32_t>(i + 1); };
    auto segment = [&](int i, uint8_t flags, uint32_t offset, size_t payload) {
        RawSegment g;
        g.saddr = hostile_ip;
        g.daddr = stack_ip;
        g.sport = static_cast<uint16_t>(kFirstPort + i);
        g.dport = lport;
        g.seq = isn(i) + offset;
        g.ack = answered[i] ? iss[i] + 1 : 0;
        g.flags = flags;
        if (flags == kSynFlag) g.opts = {2, 4, 0x05, 0xb4};  // MSS 1460
        g.payload.assign(payload, 0x68);
        return RawFrame(stack_mac, own, g);
    };
    // The handshakes: SYNs (again each second for those not answered), and
    // each SYN-ACK answered with its ACK.
    int open = 0;
    const auto end = std::chrono::steady_clock::now() + utcp_test::kHangGuard;
    while (open < kHostile && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < kHostile; i++) {
            if (!answered[i]) SendFrame(ps, segment(i, kSynFlag, 0, 0));
        }
        const auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        uint8_t f[2048];
        while (open < kHostile && std::chrono::steady_clock::now() < second) {
            const ssize_t n = recv(ps, f, sizeof f, MSG_DONTWAIT);
            if (n < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            RawSegment g;
            if (!CatchSegment(f, static_cast<size_t>(n), &g) || g.saddr != stack_ip || g.daddr != hostile_ip ||
                g.flags != (kSynFlag | kAckFlag) || g.dport < kFirstPort || g.dport >= kFirstPort + kHostile)
                continue;
            const int i = g.dport - kFirstPort;
            if (answered[i] || g.ack != isn(i) + 1) continue;
            answered[i] = true;
            iss[i] = g.seq;
            open++;
            SendFrame(ps, segment(i, kAckFlag, 1, 0));
        }
    }
    ASSERT_EQ(open, kHostile);
    std::vector<sock*> hostile_socks;
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
        while (sock* s = sock_accept(hostile_ls)) hostile_socks.push_back(s);
        return hostile_socks.size() == static_cast<size_t>(kHostile);
    }));
    // The holes: the first 1,000 bytes of each connection never come. Twice
    // over, paced, so that what the port's ring dropped comes again.
    for (int round = 0; round < 2; round++) {
        int frames = 0;
        for (int k = 1; k <= kHoleSegs; k++) {
            for (int i = 0; i < kHostile; i++) {
                SendFrame(ps, segment(i, kAckFlag, 1 + static_cast<uint32_t>(k * kSeg), kSeg));
                if (++frames % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    uint32_t held = 0;
    EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
        held = zsock_rcv_core_ooo_segs(JxtcpVethBed::kCore);
        return held >= zsock_rcv_core_ooo_limit();
    }));
    EXPECT_EQ(held, zsock_rcv_core_ooo_limit());

    std::atomic<int> connected{0}, sent{0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        SendFromManyAtOnce(bed.veth(), kStackIp, static_cast<uint16_t>(lport + 1), kHonest, kHonestBytes, 500,
                           &connected, &sent, &done);
    });
    std::vector<StackSink> sinks;
    sinks.reserve(kHonest);
    EXPECT_TRUE(SinkUntilClosed(bed, honest_ls, &sinks, kHonest, &done));
    client.join();
    EXPECT_EQ(connected.load(), kHonest);
    EXPECT_EQ(sent.load(), kHonest);
    ExpectWholeStreams(sinks, kHonest, kHonestBytes, 500);

    // The hostile peer resets each connection exactly at its hole.
    for (int i = 0; i < kHostile; i++) SendFrame(ps, segment(i, kRstFlag, 1, 0));
    if (!HasFailure()) {
        EXPECT_TRUE(bed.UntilOnCore([&](mctx*) {
            return std::all_of(hostile_socks.begin(), hostile_socks.end(),
                               [](sock* s) { return SoError(s) == ECONNRESET; });
        }));
    }
    close(ps);
    bed.OnCore([&](mctx*) {
        for (sock* s : hostile_socks) EXPECT_EQ(sock_close(s), 0);
        EXPECT_EQ(sock_close(hostile_ls), 0);
        EXPECT_EQ(sock_close(honest_ls), 0);
    });
    EXPECT_TRUE(bed.UntilOnCore([&](mctx* c) { return check_sock_res_leak(impl, c) == 0; }));
    // The closed streams' queues gave every out-of-order entry back.
    bed.OnCore([&](mctx*) { EXPECT_EQ(zsock_rcv_core_ooo_segs(JxtcpVethBed::kCore), 0u); });
    EXPECT_EQ(bed.driver().Stop(), (std::vector<int>{1}));
}

}  // namespace
