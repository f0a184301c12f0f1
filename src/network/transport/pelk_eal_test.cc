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

#include <rte_lcore.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/temp_dir.h"
#include "network/transport/pelk_posix_impl.h"
#include "network/transport/pelk_tcp_transport.h"
#include "network/transport/sched.h"
#include "network/transport/test_kinds.h"
#include "utcp/eal_fixture.h"
#include "utcp/jxbuf.h"
#include "utcp/jxbuf_bed.h"
#include "utcp/jxbuf_mbuf.h"

namespace qk_test {
namespace {

using moruk::tevo::test::EtcTevoView;
using moruk::tevo::test::RunInEtcTevoView;
using moruk::tevo::test::TempDir;

constexpr char kAddr[] = "10.9.0.1";

// The second CPU this process may run on (the first is EAL's main lcore);
// -1 with fewer than two.
int SecondCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (!first) return c;
        first = false;
    }
    return -1;
}

class PelkEalTest : public TransportTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the /etc/tevo view";
        TransportTest::SetUp();
        UnplugTestKinds();
        pelk_set_sock_impl_name(PelkPosixImpl::Name());
        std::filesystem::create_directories(view_.ConfDir() / "pelk");
        std::ofstream(view_.ConfDir() / "pelk" / "jxtcp.conf") << "# stack configuration\n";
    }
    void TearDown() override {
        if (geteuid() != 0) return;
        pelk_set_sock_impl_name(nullptr);
        TransportTest::TearDown();
    }

    // Both TCP kinds on dummy0's address, the kind starting DPDK itself on
    // the CPUs of `cpus`; worker 0 serves.
    static InitOptions Options(const char* cpus) {
        InitOptions o = BaseOptions();
        o.worker_num = 1;
        o.domains[0].service_type = QK_SERVICE_SERVER;
        o.transport = Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP);
        inet_pton(AF_INET, kAddr, o.ip_addr[0]);
        o.pelk_cpus = cpus;
        o.pelk_eal_init = 1;
        return o;
    }

    TempDir dir_;
    EtcTevoView view_{dir_.path()};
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
    const int cpu = SecondCpu();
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

}  // namespace
}  // namespace qk_test
