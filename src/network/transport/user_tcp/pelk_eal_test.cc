// The user-space TCP kind's start of DPDK's environment and of the stack's
// packet memory, and the DPDK lcore id its stack calls run with, over the
// socket layer's "posix" (PelkPosixImpl). Runs under test/netns-run (a
// namespace of its own; dummy0 = 10.9.0.1/24), as root: each case runs in a
// child that sees a directory of its own at /etc/tevo, with the jxbuf bed
// (its areas on a tmpfs) where the case needs the stack's memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mempool.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/ready_peer.h"
#include "fixtures/temp_dir.h"
#include "network/transport/fixtures/app_log.h"
#include "network/transport/fixtures/echo_client_test_util.h"
#include "network/transport/user_tcp/pelk_posix_impl.h"
#include "network/transport/user_tcp/pelk_stack_bed_util.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/user_tcp/pelk_view_test_util.h"
#include "network/transport/spine/sched.h"
#include "network/transport/fixtures/test_kinds.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/veth_bed.h"

namespace qk_test {
namespace {

using moruk::tevo::test::EtcTevoView;
using moruk::tevo::test::RunInEtcTevoView;
using moruk::tevo::test::TempDir;

constexpr char kAddr[] = "10.9.0.1";

// The n-th CPU (from 0) this process may run on; -1 with fewer. EAL's main
// lcore runs on the first.
int NthCpu(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set) && n-- == 0) return c;
    return -1;
}

class PelkEalTest : public PelkViewTest {
protected:
    void SetUp() override {
        SetUpView(PelkPosixImpl::Name());
        if (IsSkipped()) return;
        WriteConf();
    }

    // Both TCP kinds on dummy0's address, the kind starting DPDK itself on
    // the CPUs of `cpus`; worker 0 serves.
    static InitOptions Options(const char* cpus) {
        InitOptions o = KindOptions(kAddr, cpus, 1);
        o.worker_num = 1;
        o.domains[0].service_type = QK_SERVICE_SERVER;
        return o;
    }
};

// An environment that cannot start (a core DPDK refuses) leaves the process
// without the kind: QkInit runs on kernel TCP alone, and the kind's start
// answers minus rte_errno.
TEST_F(PelkEalTest, AnEnvironmentThatCannotStartDropsTheKind) {
    const auto run = RunInEtcTevoView(view_, [] {
        InitOptions o = Options("[4095]");
        LogCapture::Clear();
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), QK_ERR_PELK_DROPPED);
        EXPECT_EQ(LogCapture::Count("[DPDK EAL parameters:  pelk --no-shconf -l 4095 "), 1);
        EXPECT_EQ(LogCapture::Count("Failed to initialize DPDK"), 1);
        EXPECT_EQ(LogCapture::Count("DPDK already initialized"), 0);
        qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) return 1;
        EXPECT_EQ(ctx->transport, Bit(QK_TRANS_POSIX_TCP));
        EXPECT_EQ(ctx->pelk_ctx, nullptr);
        // Nothing of the stack's memory was made.
        EXPECT_EQ(jxbuf_window_size(), 0u);
        EXPECT_EQ(PelkInitCtx(ctx), -EINVAL);
        QkExit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// The process started DPDK already: the kind goes on with it, maps 2 GiB of
// packet memory for its one device, and a second start in the process
// finds both in place. A worker's thread becomes its core's lcore; a close
// on another thread runs with that lcore id and gives the thread its own
// back; every data socket gets the release callback, which frees a jxbuf
// allocation given back with flag 0 only.
TEST_F(PelkEalTest, TheKindStartsOnAStartedEnvironmentAndMapsTheStackMemoryOnce) {
    const int cpu = NthCpu(1);
    if (cpu < 0) GTEST_SKIP() << "needs two CPUs";
    const auto run = RunInEtcTevoView(view_, [cpu] {
        std::string err = utcp_test::EnterJxbufBed();
        EXPECT_EQ(err, "");
        if (!err.empty()) return 1;
        err = utcp_test::StartEal({0}, {"-m", "512"});
        EXPECT_EQ(err, "");
        if (!err.empty()) return 1;
        utcp_test::PresentAreas(JXBUF_GIB, {0x100000000ULL, 0x140000000ULL});
        const std::string cpus = "[" + std::to_string(cpu) + "]";
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            InitOptions o = Options(cpus.c_str());
            LogCapture::Clear();
            EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
            EXPECT_EQ(LogCapture::Count("[DPDK EAL parameters:  pelk --no-shconf -l " + std::to_string(cpu) + " "), 1);
            EXPECT_EQ(LogCapture::Count("DPDK already initialized"), 1);
            EXPECT_EQ(LogCapture::Count("Error initializing jxbuf."), 0);
            EXPECT_EQ(LogCapture::Count("Error post initializing jxbuf."), 0);
            EXPECT_EQ(jxbuf_window_size(), 2 * JXBUF_GIB);
            EXPECT_EQ(jxbuf_get_mem_cnt(), 2);
            qk_ctx_t* ctx = get_qk_ctx();
            EXPECT_TRUE(ctx != nullptr && ctx->pelk_ctx != nullptr);
            if (ctx == nullptr || ctx->pelk_ctx == nullptr) return 1;
            if (start == 1) {
                QkExit();
                break;
            }
            std::thread worker([&] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
                EXPECT_EQ(rte_lcore_id(), LCORE_ID_ANY);
                WorkerInitOptions wo{QK_SERVICE_SERVER};
                EXPECT_EQ(QkWorkerInit(0, &wo), 0);
                qk_worker_t* w = &ctx->workers[0];
                PelkWrkPriv_t* p = pelk_priv(w);
                EXPECT_NE(p->ctx, nullptr);
                EXPECT_EQ(rte_lcore_id(), static_cast<unsigned>(cpu));
                EXPECT_EQ(LogCapture::Count("pelk wrk 0 cpu " + std::to_string(cpu) + "<origin_cpu:" +
                                            std::to_string(LCORE_ID_ANY) + "> context create ok"),
                          1);
                // A connection to the worker's listener becomes an accepted
                // data channel.
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in dst{};
                dst.sin_family = AF_INET;
                dst.sin_port = htons(p->tcp.listen_port);
                inet_pton(AF_INET, kAddr, &dst.sin_addr);
                EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
                PelkPosixImpl::cb = nullptr;
                for (int i = 0; i < 100000 && qk_list_empty(&p->ch_list); ++i)
                    PelkPollSockGroup(ctx, w, p->tcp.server_domain, nullptr, 64);
                EXPECT_FALSE(qk_list_empty(&p->ch_list));
                if (!qk_list_empty(&p->ch_list)) {
                    auto* ch = reinterpret_cast<qk_tcp_channel_t*>(reinterpret_cast<char*>(p->ch_list.next) -
                                                                   offsetof(qk_tcp_channel_t, wrk_link));
                    EXPECT_EQ(PelkPosixImpl::cb_sock, ch->stack_sock);
                    EXPECT_EQ(PelkPosixImpl::cb, &PelkSockBufFreeCallback);
                    EXPECT_EQ(PelkPosixImpl::cb_arg, ch);
                    // A buffer of other memory stays its owner's; a jxbuf
                    // allocation goes back.
                    void* buf = jxtcp_jxbuf_malloc(4 << 20);
                    EXPECT_NE(buf, nullptr);
                    PelkSockBufFreeCallback(buf, 1, ch);
                    EXPECT_EQ(jxbuf_addr_aligned(buf), reinterpret_cast<uint64_t>(buf));
                    PelkSockBufFreeCallback(buf, 0, ch);
                    EXPECT_EQ(jxbuf_addr_aligned(buf), 0u);
                    // Closed from a thread that is no lcore.
                    unsigned before = 0, after = 0;
                    PelkPosixImpl::close_lcore = LCORE_ID_ANY;
                    std::thread other([&] {
                        before = rte_lcore_id();
                        PelkCloseChannel(ctx, &ch->head);
                        after = rte_lcore_id();
                    });
                    other.join();
                    EXPECT_EQ(before, LCORE_ID_ANY);
                    EXPECT_EQ(PelkPosixImpl::close_lcore, static_cast<unsigned>(cpu));
                    EXPECT_EQ(after, LCORE_ID_ANY);
                }
                close(fd);
                QkWorkerExit(0);
            });
            worker.join();
            QkExit();
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 8000 ? run.output.size() - 8000 : 0);
}

// ---------------------------------------------------------------------------
// End to end over the stack's own socket implementation ("jxtcp") on the
// veth bed: the stack on DPDK's net_af_packet on the near end (10.10.5.1,
// which the kernel holds too, for the control connection), the kernel echo
// peer with cross communication on the far end in a namespace of its own
// (10.10.5.2). Both see every frame of the link: the kernel here drops what
// comes to the stack's ports, and the peer's side drops the stack's resets
// of the kernel's own connection, as flow steering would keep them apart on
// a real port.

constexpr char kStackIp[] = "10.10.5.1";
constexpr char kPeerIp[] = "10.10.5.2";
constexpr uint16_t kCtrlPort = 7100;
constexpr uint64_t kMemSize = uint64_t{128} << 20;

AppLog* g_app = nullptr;
void OnRecv(uint64_t conn, uint16_t worker, uint8_t, BufVectorT* msgs, int count, void*) {
    g_app->Record(conn, worker, msgs, count);
}
void OnSent(uint64_t, void*, uint32_t status) { g_app->sent.push_back(status); }
int OnStatus(void*, uint64_t, int) { return 0; }

// The buffers the core's send and receive pools have out.
std::vector<unsigned> PacketBuffersInUse(uint16_t core) {
    std::vector<unsigned> n;
    for (rte_mempool* mp : {pktmbuf_tx_hdr_pool[core], pktmbuf_tx_data_pool[core], pktmbuf_tx_payload_pool[core],
                            pktmbuf_tx_snd_seg_pool[core], pktmbuf_rx_rcv_seg_pool[core]})
        n.push_back(mp != nullptr ? rte_mempool_in_use_count(mp) : 0u);
    return n;
}

// The cases over the stack: the bed stands in the parent (SetUp), the
// stack's port in each case's child (StartPort).
class PelkStackTest : public PelkEalTest {
protected:
    void SetUp() override {
        PelkEalTest::SetUp();
        if (IsSkipped()) return;
        pelk_set_sock_impl_name(nullptr);  // the stack's own "jxtcp"
        bed_ = std::make_unique<utcp_test::VethBed>("pe0", "pe1", std::string(kPeerIp) + "/24");
        if (!bed_->error().empty()) GTEST_SKIP() << bed_->error();
        ASSERT_EQ(PrepareStackBed(*bed_, kStackIp, view_.ConfDir() / "pelk", dir_.path()), "");
    }
    void TearDown() override {
        bed_.reset();
        PelkEalTest::TearDown();
    }

    // In the case's child: EAL and the jxbuf bed, net_af_packet on pe0.
    static std::string StartPort() { return StartStackPort("pe0"); }
    // One worker of `service` on the stack's CPU `cpus`, both TCP kinds on
    // the stack's address.
    static InitOptions StackOptions(const std::string& cpus, uint16_t service) {
        InitOptions o = KindOptions(kStackIp, cpus.c_str(), 0);
        o.worker_num = 1;
        o.domains[0].io_depth = 512;
        o.domains[0].service_type = service;
        return o;
    }
    // Control cycles and polls of `service` until done; the bound is a hang
    // guard only.
    static bool PollUntil(uint16_t service, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < end) {
            RunCycle(0);
            PollCompletion(0, static_cast<uint8_t>(service), 0, 64);
        }
        return done();
    }

    // Worker 0's exit and the teardown: every stack context goes, nothing
    // of its sockets left (the log's tail shown on a failure).
    static void ExpectTheTeardownReleasesTheStack() {
        QkWorkerExit(0);
        LogCapture::Clear();
        QkExit();
        EXPECT_EQ(LogCapture::Count("stack contexts still hold sockets at exit."), 0);
        EXPECT_EQ(LogCapture::Count("pelk context exit successfully."), 1);
        if (::testing::Test::HasFailure()) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
        }
    }

    std::unique_ptr<utcp_test::VethBed> bed_;
};

// Messages both ways; a channel the peer ends made again, and its record
// kept 5000 ms after CLOSED; the teardown with every stream, stack context
// and packet buffer given back.
TEST_F(PelkStackTest, MessagesBothWaysWithTheKernelKindOverTheStack) {
    const utcp_test::VethBed& bed = *bed_;
    moruk::tevo::test::ReadyPeer peer({"/usr/bin/nsenter", "-t", std::to_string(bed.holder()), "-n",
                                       TEVO_TRANSPORT_ECHO_PATH, "--cross-comm", kPeerIp, std::to_string(kCtrlPort),
                                       "2"});
    const auto run = RunInEtcTevoView(view_, [&bed] {
        const std::string err = StartPort();
        EXPECT_EQ(err, "");
        if (!err.empty()) return 1;
        // The test's thread is EAL's main lcore and the worker, on its CPU.
        const std::string cpus = "[" + std::to_string(NthCpu(0)) + "]";
        InitOptions o = StackOptions(cpus, QK_SERVICE_CLIENT);
        AppLog app;
        g_app = &app;
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        qk_ctx_t* ctx = get_qk_ctx();
        if (ctx == nullptr || ctx->pelk_ctx == nullptr) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
            return 1;
        }
        std::unique_ptr<char, decltype(&free)> mem(static_cast<char*>(aligned_alloc(4096, kMemSize)), free);
        EXPECT_GE(RegisterMems(mem.get(), kMemSize), 0);
        RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRecv);
        RegisterConnectionRxContext(0, QK_ALL_WORKERS, &app);
        RegisterSendCallback(0, OnSent);
        WorkerInitOptions wo{QK_SERVICE_CLIENT};
        EXPECT_EQ(QkWorkerInit(0, &wo), 0);
        PelkWrkPriv_t* p = pelk_priv(&ctx->workers[0]);
        EXPECT_NE(p->ctx, nullptr);
        const std::vector<unsigned> idle = PacketBuffersInUse(p->core);
        auto poll_until = [](const std::function<bool()>& done) { return PollUntil(QK_SERVICE_CLIENT, done); };
        EntityAddrT a{};
        inet_pton(AF_INET, kPeerIp, &a.ip);
        a.port = htons(kCtrlPort);
        ConnOptions co{0, static_cast<uint16_t>(1u << QK_TRANS_PELK_TCP)};
        const uint64_t conn = OpenConnection(&a, &co, OnStatus, nullptr);
        auto* ep = reinterpret_cast<qk_ep_t*>(conn);
        EXPECT_NE(conn, 0u);
        const bool up =
            conn != 0 && poll_until([&] { return (__atomic_load_n(&ep->flags, __ATOMIC_ACQUIRE) & QK_EP_F_AVAILABLE) != 0; });
        EXPECT_TRUE(up);
        EchoClient client(ctx, conn, &app, poll_until);
        if (up) {
            EXPECT_EQ(ep->trans_kind, QK_TRANS_PELK_TCP);
            client.ExpectEchoes();
            for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list; l = l->next)
                EXPECT_EQ(qk_channel_of(l)->ch_type, QK_CH_TYPE_PELK_TCP);
            client.ExpectTheThirtyThirdRefused();
            // The sockets are in copy mode: the stack refuses them the
            // release callback (it makes none of their buffers).
            qk_tcp_channel_t* first = client.Lineage(0, 0);
            EXPECT_NE(first, nullptr);
            char laddr[INET6_ADDRSTRLEN] = "";
            char paddr[INET6_ADDRSTRLEN] = "";
            uint16_t lport = 0;
            uint16_t pport = 0;
            if (first != nullptr) {
                auto* s = static_cast<sock*>(first->stack_sock);
                errno = 0;
                EXPECT_EQ(sock_set_cb(s, 0, 0, PelkSockBufFreeCallback, first), -1);
                EXPECT_EQ(errno, EOPNOTSUPP);
                EXPECT_EQ(sock_getaddr(s, laddr, sizeof(laddr), &lport, paddr, sizeof(paddr), &pport), 0);
            }
            // The peer's kernel destroys its socket of the channel: a reset
            // reaches the stack, and the channel comes back.
            const qk_tcp_channel_t* ended = client.ExpectRecreatedAfterThePeerEnds([&](qk_tcp_channel_t*) {
                EXPECT_EQ(bed.InPeer("ss -tK dst " + std::string(kStackIp) + ":" + std::to_string(lport) + " >/dev/null"), 0);
            });
            // The closed record stays 5000 ms after it became CLOSED (test
            // clock; a second of it went to the re-creation).
            if (ended != nullptr) {
                for (int step = 0; step < 8; ++step) {
                    TestClock::AdvanceUs(step < 7 ? 500000 : 498000);
                    for (int i = 0; i < 50; ++i) {
                        RunCycle(0);
                        PollCompletion(0, QK_SERVICE_CLIENT, 0, 64);
                    }
                }
                EXPECT_TRUE(client.Listed(ended));
                TestClock::AdvanceUs(1000);
                EXPECT_TRUE(poll_until([&] { return !client.Listed(ended); }));
            }
        }
        while (!app.got.empty()) {
            ReturnMem(&app.got.front().msg);
            app.got.pop_front();
        }
        if (::testing::Test::HasFailure()) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 10000 ? all.size() - 10000 : 0).c_str());
        }
        if (conn != 0) CloseConnection(conn);
        // The stack lets its streams go once their closes are through with
        // the peer; the teardown's bounded turns then find nothing left.
        EXPECT_TRUE(poll_until([&] { return check_sock_res_leak(p->sock_impl, p->ctx) == 0; }));
        // Every packet buffer of the sends and receives went back to its pool.
        EXPECT_TRUE(poll_until([&] { return PacketBuffersInUse(p->core) == idle; }));
        EXPECT_EQ(PacketBuffersInUse(p->core), idle);
        ExpectTheTeardownReleasesTheStack();
        g_app = nullptr;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 12000 ? run.output.size() - 12000 : 0);
    EXPECT_EQ(peer.Stop(), 0);
}

// A server over the stack: an error the stack reports on its listening
// socket leaves it listening; a kernel client in the peer's namespace is
// then accepted as a data channel, whose reset from the peer closes it; the
// teardown finds every stream gone.
TEST_F(PelkStackTest, AServersListenerOutlivesAnErrorAndAcceptsOverTheStack) {
    pelk_set_sock_impl_name(PelkJxtcpErrImpl::Name());
    const utcp_test::VethBed& bed = *bed_;
    const auto run = RunInEtcTevoView(view_, [&bed] {
        const std::string err = StartPort();
        EXPECT_EQ(err, "");
        if (!err.empty()) return 1;
        const std::string cpus = "[" + std::to_string(NthCpu(0)) + "]";
        InitOptions o = StackOptions(cpus, QK_SERVICE_SERVER);
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        qk_ctx_t* ctx = get_qk_ctx();
        if (ctx == nullptr || ctx->pelk_ctx == nullptr) return 1;
        WorkerInitOptions wo{QK_SERVICE_SERVER};
        EXPECT_EQ(QkWorkerInit(0, &wo), 0);
        qk_worker_t* w = &ctx->workers[0];
        PelkWrkPriv_t* p = pelk_priv(w);
        qk_tcp_channel_t* lch = p->listen_chs[0];
        EXPECT_NE(lch, nullptr);
        // No channel has attached the kind's pollers: the test runs them.
        auto serve_until = [&](const std::function<bool()>& done) {
            return PollUntil(QK_SERVICE_SERVER, [&] {
                PelkRunStack(ctx, w, p->tcp.server_domain, nullptr, 64);
                PelkPollSockGroup(ctx, w, p->tcp.server_domain, nullptr, 64);
                return done();
            });
        };
        if (lch != nullptr) {
            LogCapture::Clear();
            PelkPosixImpl::inject_err = static_cast<sock*>(lch->stack_sock);
            EXPECT_EQ(PelkPollSockGroup(ctx, w, p->tcp.server_domain, nullptr, 64), 0);
            EXPECT_EQ(LogCapture::Count("listen pelk sock detect error."), 1);
            EXPECT_EQ(p->listen_chs[0], lch);
            EXPECT_NE(lch->stack_sock, nullptr);
            // The client holds its connection until the peer's kernel
            // destroys it.
            const std::string port = std::to_string(p->tcp.listen_port);
            EXPECT_EQ(bed.InPeer("bash -c \"exec 3<>/dev/tcp/" + std::string(kStackIp) + "/" + port +
                                 " && read -t 100 <&3\" </dev/null >/dev/null 2>&1 &"),
                      0);
            EXPECT_TRUE(serve_until([&] { return p->tcp.tcp_flow == 1; }));
            EXPECT_EQ(LogCapture::Count("is accepted successfully"), 1);
            EXPECT_EQ(bed.InPeer("ss -tK dst " + std::string(kStackIp) + ":" + port + " >/dev/null"), 0);
            EXPECT_TRUE(serve_until([&] { return p->tcp.tcp_flow == 0; }));
            EXPECT_EQ(LogCapture::Count("is closed.<ep:"), 1);
        }
        if (::testing::Test::HasFailure()) {
            const std::string all = LogCapture::All();
            fprintf(stderr, "%s\n", all.substr(all.size() > 6000 ? all.size() - 6000 : 0).c_str());
        }
        // The listening port goes with the worker's exit; the teardown
        // waits for the streams' closes.
        ExpectTheTeardownReleasesTheStack();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 8000 ? run.output.size() - 8000 : 0);
}

}  // namespace
}  // namespace qk_test
