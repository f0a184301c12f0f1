// The socket layer's "jxtcp" on the running stack (the driver's core on a
// veth pair's near end) against kernel TCP in the pair's second namespace,
// through the sock_ calls only, on the core's thread.
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utcp/core.h"
#include "utcp/log_capture_util.h"
#include "utcp/sock.h"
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
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        utcp_test::GuardKernelSocket(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(lport);
        inet_pton(AF_INET, "10.101.1.1", &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return close(fd), void();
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
