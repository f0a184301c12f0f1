// The user-space TCP kind's start and its workers' stack contexts over the
// socket layer's "posix" implementation (the stack's own one is chosen by
// default). Each case runs in a child process that sees a directory of its
// own at /etc/tevo (needs root: skipped without it).
#include "network/transport/user_tcp/pelk_tcp_transport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/temp_dir.h"
#include "network/transport/spine/sched.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/user_tcp/pelk_posix_impl.h"
#include "network/transport/user_tcp/pelk_view_test_util.h"
#include "network/transport/fixtures/test_kinds.h"
#include "utcp/sock/sock.h"

namespace {

using moruk::tevo::test::EtcTevoView;
using moruk::tevo::test::RunInEtcTevoView;
using moruk::tevo::test::TempDir;
using namespace qk_test;

// The first two CPUs this process may run on; -1 when there are fewer.
std::pair<int, int> TwoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return {-1, -1};
    int a = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (a < 0) {
            a = c;
            continue;
        }
        return {a, c};
    }
    return {-1, -1};
}

class PelkKindTest : public PelkViewTest {
protected:
    void SetUp() override { SetUpView("posix"); }

    // Both TCP kinds on 127.0.0.1; the stack runs on the CPUs of `cpus`.
    static InitOptions Options(const char* cpus) { return KindOptions("127.0.0.1", cpus, 0); }

    // QkInit with one worker whose domain and service are `service` and the
    // stack on `cpus`, then fn(ctx, worker) on the worker's thread pinned to
    // `cpu`, between its init and exit; false when the kind did not start.
    // `cpus` outlives the context.
    template <class Fn>
    static bool RunOneWorker(int cpu, const char* cpus, uint16_t service, Fn&& fn) {
        InitOptions o = Options(cpus);
        o.worker_num = 1;
        o.domains[0].service_type = service;
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        qk_ctx_t* ctx = get_qk_ctx();
        if (ctx == nullptr || ctx->pelk_ctx == nullptr) return false;
        std::thread t([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
            WorkerInitOptions wo{service};
            EXPECT_EQ(QkWorkerInit(0, &wo), 0);
            fn(ctx, &ctx->workers[0]);
            QkWorkerExit(0);
        });
        t.join();
        return true;
    }

    // fn(ctx, worker) on one serving worker on the stack's CPU, over
    // PelkPosixImpl, in a child that sees the test's /etc/tevo; skipped
    // with fewer than two CPUs.
    void ServeOnOneWorker(void (*fn)(qk_ctx_t*, qk_worker_t*)) {
        const int in = TwoCpus().first;
        if (in < 0) GTEST_SKIP() << "needs two CPUs";
        WriteConf();
        pelk_set_sock_impl_name(PelkPosixImpl::Name());
        const auto run = RunInEtcTevoView(view_, [in, fn] {
            const std::string cpus = "[" + std::to_string(in) + "]";
            if (!RunOneWorker(in, cpus.c_str(), QK_SERVICE_SERVER, fn)) return 1;
            QkExit();
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(run.status, 0) << run.output;
    }

    // A kernel client connected to worker w's listener (127.0.0.1): its
    // descriptor and the data channel the kind accepted for it (null when
    // none came).
    static std::pair<int, qk_tcp_channel_t*> AcceptOne(qk_ctx_t* ctx, qk_worker_t* w) {
        PelkWrkPriv_t* p = pelk_priv(w);
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p->tcp.listen_port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        const uint16_t flows = p->tcp.tcp_flow;
        // The kernel reports the connection within a few polls.
        for (int i = 0; i < 100000 && p->tcp.tcp_flow == flows; ++i) PelkPollSockGroup(ctx, w, 0, nullptr, 64);
        EXPECT_EQ(p->tcp.tcp_flow, flows + 1);
        EXPECT_FALSE(qk_list_empty(&p->ch_list));
        qk_tcp_channel_t* ch = qk_list_empty(&p->ch_list)
                                   ? nullptr
                                   : reinterpret_cast<qk_tcp_channel_t*>(reinterpret_cast<char*>(p->ch_list.prev) -
                                                                         offsetof(qk_tcp_channel_t, wrk_link));
        return {c, ch};
    }

};

// Without the stack's configuration file the kind does not start, and the
// library runs on kernel TCP alone.
TEST_F(PelkKindTest, AMissingConfigurationFileLeavesKernelTcp) {
    const auto run = RunInEtcTevoView(view_, [] {
        InitOptions o = Options("[0]");
        LogCapture::Clear();
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), QK_ERR_PELK_DROPPED);
        EXPECT_EQ(LogCapture::Count("The configuration file of pelk is missing."), 1);
        qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) return 1;
        EXPECT_EQ(ctx->transport, Bit(QK_TRANS_POSIX_TCP));
        EXPECT_EQ(ctx->transports[QK_TRANS_PELK_TCP], nullptr);
        EXPECT_EQ(ctx->pelk_ctx, nullptr);
        EXPECT_EQ(PelkInitCtx(ctx), QK_ERR_INVALID);
        EXPECT_EQ(ctx->pelk_ctx, nullptr);
        QkExit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// A worker whose first CPU is outside `pelk_cpus` gets no stack context and
// its pollers leave it alone; one inside gets a context and listens on the
// device address.
TEST_F(PelkKindTest, OnlyWorkersOnTheStacksCpusGetAStackContext) {
    const auto [in, out] = TwoCpus();
    if (in < 0) GTEST_SKIP() << "needs two CPUs";
    WriteConf();
    const auto run = RunInEtcTevoView(view_, [in = in, out = out] {
        // The stack's CPU as a "[...]" list, one of the forms DPDK takes.
        const std::string cpus = "[" + std::to_string(in) + "]";
        InitOptions o = Options(cpus.c_str());
        o.domains[0].service_type = QK_SERVICE_SERVER;
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr || ctx->pelk_ctx == nullptr) return 1;
        const int cpu_of[2] = {out, in};
        for (uint16_t w = 0; w < 2; ++w) {
            std::thread t([&, w] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu_of[w], &set);
                EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(set), &set), 0);
                LogCapture::Clear();
                WorkerInitOptions wo{QK_SERVICE_SERVER};
                EXPECT_EQ(QkWorkerInit(w, &wo), 0);
                qk_worker_t* worker = &ctx->workers[w];
                const PelkWrkPriv_t* p = pelk_priv(worker);
                EXPECT_NE(p, nullptr);
                if (p == nullptr) return;
                if (w == 0) {
                    EXPECT_EQ(p->ctx, nullptr);
                    EXPECT_EQ(p->core, QK_PELK_NO_CORE);
                    EXPECT_EQ(p->listen_chs[0], nullptr);
                    EXPECT_EQ(p->tcp.listen_port, 0);
                    EXPECT_EQ(LogCapture::Count("pelk work id 0 isn't bind the valid core <" + std::to_string(out) +
                                                ">."),
                              1);
                    for (qk_poller_fn_t fn : {PelkRunStack, PelkPollSockGroup, PelkThreadMsgRunBatch})
                        EXPECT_EQ(fn(ctx, worker, 0, nullptr, 64), 0);
                    EXPECT_EQ(p->groups[0], nullptr);
                } else {
                    EXPECT_NE(p->ctx, nullptr);
                    EXPECT_EQ(p->core, in);
                    EXPECT_NE(p->listen_chs[0], nullptr);
                    EXPECT_NE(p->tcp.listen_port, 0);
                    EXPECT_NE(p->groups[0], nullptr);
                    EXPECT_EQ(PelkRunStack(ctx, worker, 0, nullptr, 64), 0);
                    EXPECT_EQ(PelkPollSockGroup(ctx, worker, 0, nullptr, 64), 0);
                }
                QkWorkerExit(w);
            });
            t.join();
        }
        QkExit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace

namespace {

using PelkChannelFreeTest = qk_test::TransportTest;

// The stack may still hold what it had of a closed socket for a while: a
// user-space channel is freed no earlier than 5000 ms after it became
// CLOSED, and not before its delivered messages came back.
TEST_F(PelkChannelFreeTest, AClosedChannelLivesAtLeastFiveSeconds) {
    using namespace qk_test;
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    qk_ctx_t* ctx = get_qk_ctx();
    qk_ep_t* ep = ListedEp(true, 7001, nullptr, nullptr, nullptr);
    ASSERT_NE(ep, nullptr);
    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    ch->head.ch_type = QK_CH_TYPE_PELK_TCP;
    ch->head.state = QK_CH_STATE_DISCONNECTED;
    ch->head.owner = ep;
    ch->recvIO = 3;
    ch->returnIO = 2;
    pthread_spin_lock(&ep->ch_lock);
    qk_list_append(&ep->ch_list, &ch->head.ch_link);
    ++ep->ch_num;
    pthread_spin_unlock(&ep->ch_lock);
    const uint32_t listed = ep->ch_num;

    PelkSockChAddOrDelList(ch, 0);
    EXPECT_EQ(ch->head.state, QK_CH_STATE_CLOSED);
    const struct {
        uint64_t advance_ms;
        bool all_returned;
        bool freed;
    } steps[] = {
        {0, true, false}, {1000, true, false}, {3999, true, false},  // 4999 ms after CLOSED
        {1, false, false},                                            // 5000 ms, a message still out
        {2000, true, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.advance_ms);
        TestClock::AdvanceUs(s.advance_ms * 1000);
        if (s.all_returned) __atomic_store_n(&ch->returnIO, 3, __ATOMIC_RELEASE);
        else __atomic_store_n(&ch->returnIO, 2, __ATOMIC_RELEASE);
        rcu_try_free(ctx, 0, 0);
        EXPECT_EQ(ep->ch_num, s.freed ? listed - 1 : listed);
        if (s.freed) break;
    }
    QkExit();
}

}  // namespace

namespace {

using moruk::tevo::test::EtcTevoView;
using moruk::tevo::test::RunInEtcTevoView;
using namespace qk_test;



// An error reported on a listening socket is the stack's to mend: the
// listener stays and the next connection is accepted, detected connected
// and closed by the peer's close.
TEST_F(PelkKindTest, AnErrorOnAListeningSocketLeavesItListening) {
    ServeOnOneWorker([](qk_ctx_t* ctx, qk_worker_t* w) {
        PelkWrkPriv_t* p = pelk_priv(w);
        if (p == nullptr || p->listen_chs[0] == nullptr) {
            ADD_FAILURE() << "no listener";
            return;
        }
        qk_tcp_channel_t* lch = p->listen_chs[0];
        LogCapture::Clear();
        PelkPosixImpl::inject_err = static_cast<sock*>(lch->stack_sock);
        EXPECT_EQ(PelkPollSockGroup(ctx, w, 0, nullptr, 64), 0);
        EXPECT_EQ(LogCapture::Count("listen pelk sock detect error."), 1);
        EXPECT_EQ(p->listen_chs[0], lch);
        EXPECT_NE(lch->stack_sock, nullptr);
        EXPECT_EQ(p->tcp.tcp_flow, 0);

        const auto [c, ch] = AcceptOne(ctx, w);
        EXPECT_EQ(PelkRunStack(ctx, w, 0, nullptr, 64), 0);
        EXPECT_TRUE(qk_list_empty(&p->ch_list));
        if (ch != nullptr) {
            EXPECT_EQ(ch->head.state, QK_CH_STATE_CONNECTED);
            EXPECT_NE(ch->tcp_flags & QK_TCP_F_CONNECTED, 0);
        }
        close(c);
        for (int i = 0; i < 100000 && p->tcp.tcp_flow == 1; ++i)
            PelkPollSockGroup(ctx, w, 0, nullptr, 64);
        EXPECT_EQ(p->tcp.tcp_flow, 0);
        if (ch != nullptr) {
            EXPECT_EQ(ch->stack_sock, nullptr);
        }
    });
}

// A stack may report one socket more than once in a batch: the first
// error closes the channel and frees its socket, and the later events of it
// in the batch are left alone.
TEST_F(PelkKindTest, ASocketReportedTwiceInABatchIsClosedOnce) {
    ServeOnOneWorker([](qk_ctx_t* ctx, qk_worker_t* w) {
        PelkWrkPriv_t* p = pelk_priv(w);
        const auto [c, ch] = AcceptOne(ctx, w);
        if (ch == nullptr) return;
        LogCapture::Clear();
        PelkPosixImpl::inject_err = static_cast<sock*>(ch->stack_sock);
        PelkPosixImpl::inject_err_times = 3;
        EXPECT_EQ(PelkPollSockGroup(ctx, w, 0, nullptr, 64), 0);
        EXPECT_EQ(ch->stack_sock, nullptr);
        EXPECT_EQ(p->tcp.tcp_flow, 0);
        EXPECT_EQ(LogCapture::Count("is closed.<ep:"), 1);
        close(c);
    });
}

// The teardown destroys a stack context once the stack holds none of its
// sockets. A stack still closing after the visits it is given gets more
// turns while its closes are under way, up to a guard on the clock (the
// test clock moves only when a case says so); one that cannot tell gets
// the visits alone.
TEST_F(PelkKindTest, TheTeardownWaitsForTheStacksClosesUpToItsGuard) {
    const auto [in, out] = TwoCpus();
    if (in < 0) GTEST_SKIP() << "needs two CPUs";
    WriteConf();
    pelk_set_sock_impl_name(PelkPosixImpl::Name());
    const auto run = RunInEtcTevoView(view_, [in = in] {
        const struct Case {
            const char* name;
            long held_turns;   // -1: the stack cannot tell
            bool clock_steps;  // 1 ms per stack turn
            int destroys;
            long min_turns, max_turns;
        } cases[] = {
            {"closes done after a few turns", 5, false, 1, 5, 5},
            {"closes done long after the visits", 20000, false, 1, 20000, 20000},
            {"closes never done", 1L << 40, true, 0, QK_PELK_EXIT_GUARD_MS, QK_PELK_EXIT_GUARD_MS + 2},
            {"a stack that cannot tell", -1, false, 0, QK_PELK_EXIT_VISITS + 1, QK_PELK_EXIT_VISITS + 1},
        };
        const std::string cpus = "[" + std::to_string(in) + "]";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (!RunOneWorker(in, cpus.c_str(), QK_SERVICE_CLIENT,
                              [](qk_ctx_t*, qk_worker_t* w) { EXPECT_NE(pelk_priv(w)->ctx, nullptr); }))
                return 1;
            PelkPosixImpl::turns = 0;
            PelkPosixImpl::destroys = 0;
            PelkPosixImpl::held_turns = c.held_turns;
            PelkPosixImpl::on_turn = nullptr;
            if (c.clock_steps) PelkPosixImpl::on_turn = [] { TestClock::AdvanceUs(1000); };
            LogCapture::Clear();
            QkExit();
            PelkPosixImpl::held_turns = -1;
            PelkPosixImpl::on_turn = nullptr;
            EXPECT_EQ(PelkPosixImpl::destroys, c.destroys);
            EXPECT_GE(PelkPosixImpl::turns, c.min_turns);
            EXPECT_LE(PelkPosixImpl::turns, c.max_turns);
            EXPECT_EQ(LogCapture::Count("pelk 1 stack contexts still hold sockets at exit."), c.destroys == 0 ? 1 : 0);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// A data channel outlives its worker's stop, which closes the worker's
// socket groups; the teardown's close of the channel then leaves the group
// its socket is in (none), never the freed one the channel named.
TEST_F(PelkKindTest, AChannelClosedAfterItsWorkerStoppedTouchesNoClosedGroup) {
    const auto [in, out] = TwoCpus();
    if (in < 0) GTEST_SKIP() << "needs two CPUs";
    WriteConf();
    pelk_set_sock_impl_name(PelkPosixImpl::Name());
    const auto run = RunInEtcTevoView(view_, [in = in] {
        const std::string cpus = "[" + std::to_string(in) + "]";
        qk_tcp_channel_t* ch = nullptr;
        int client = -1;
        const bool started = RunOneWorker(in, cpus.c_str(), QK_SERVICE_SERVER, [&](qk_ctx_t* ctx, qk_worker_t* w) {
            PelkWrkPriv_t* p = pelk_priv(w);
            client = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(p->tcp.listen_port);
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            for (int i = 0; i < 100000 && qk_list_empty(&p->ch_list); ++i) PelkPollSockGroup(ctx, w, 0, nullptr, 64);
            if (qk_list_empty(&p->ch_list)) return;
            ch = reinterpret_cast<qk_tcp_channel_t*>(reinterpret_cast<char*>(p->ch_list.next) -
                                                     offsetof(qk_tcp_channel_t, wrk_link));
            EXPECT_NE(ch->sock_group, nullptr);
        });
        if (!started) return 1;
        EXPECT_NE(ch, nullptr);
        if (ch != nullptr) {
            EXPECT_NE(ch->stack_sock, nullptr);
            // The worker's stop took the socket out of its closed group.
            EXPECT_EQ(static_cast<sock*>(ch->stack_sock)->group, nullptr);
            PelkCloseChannel(get_qk_ctx(), &ch->head);
            EXPECT_EQ(ch->stack_sock, nullptr);
        }
        close(client);
        QkExit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// Both ends of a same-host connection are on this host: the user-space
// stack cannot reach its own host's kernel addresses, so the client
// announces kernel TCP in its load-balancer message and uses it.
TEST_F(PelkKindTest, ASameHostClientAnnouncesKernelTcp) {
    WriteConf();
    const auto run = RunInEtcTevoView(view_, [] {
        InitOptions o = Options("[0]");
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        if (get_qk_ctx() == nullptr || get_qk_ctx()->pelk_ctx == nullptr) return 1;
        PeerListener server;
        EntityAddrT addr{};
        addr.ip = htonl(INADDR_LOOPBACK);
        addr.port = htons(server.port());
        ConnOptions opts{0, Bit(QK_TRANS_PELK_TCP)};
        const uint64_t h = OpenConnection(&addr, &opts, nullptr, nullptr);
        EXPECT_NE(h, 0u);
        CtrlPeer peer;
        Bytes got;
        EXPECT_TRUE(CycleUntil([&] {
            if (!peer.ok()) peer = server.Accept(0);
            if (peer.ok()) {
                const Bytes more = peer.RecvSome(0);
                got.insert(got.end(), more.begin(), more.end());
            }
            return got.size() >= 24;
        }));
        EXPECT_GE(got.size(), 24u);
        if (got.size() >= 24) {
            EXPECT_EQ(got[20], QK_TRANS_POSIX_TCP);
        }
        const auto* ep = reinterpret_cast<const qk_ep_t*>(h);
        EXPECT_NE(ep->flags & QK_EP_F_SAME_HOST, 0);
        EXPECT_EQ(ep->trans_kind, QK_TRANS_POSIX_TCP);
        QkExit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
