// The user-space TCP kind's packet memory on real 2 MiB hugepages (label
// hugepages: scripts/test reserves the pages for a pass of its own), 2 GiB
// on the hugetlbfs mount at its directory. DPDK runs without hugepages
// (started by the test, as the kind's other cases do); the socket layer's
// "posix" stands in for the stack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "network/transport/user_tcp/pelk_posix_impl.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/user_tcp/pelk_view_test_util.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"
#include "utcp/mem/jxbuf_mbuf.h"

namespace qk_test {
namespace {

long FreeHugepages() {
    std::ifstream f("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
    long n = -1;
    f >> n;
    return n;
}

class PelkHugepagesTest : public PelkViewTest {
protected:
    void SetUp() override {
        SetUpView(PelkPosixImpl::Name());
        if (IsSkipped()) return;
        WriteConf();
    }
};

// The stack takes at most 64 areas: on 2 MiB pages its memory is 1,024 of
// them, which it refuses, and the kind does not start (QkInit goes on with
// kernel TCP) rather than hand the ports physical addresses of 1 GiB pages
// that are not there.
TEST_F(PelkHugepagesTest, OnTwoMebibytePagesTheKindDoesNotStart) {
    if (FreeHugepages() < 1024) {
        GTEST_SKIP() << "needs 1024 free hugepages of 2 MiB (scripts/test reserves them for this label where the host can give them)";
    }
    const auto run = moruk::tevo::test::RunInEtcTevoView(view_, [] {
        std::string err = utcp_test::EnterJxbufBed();
        if (err.empty()) err = utcp_test::MountHugetlbfs("/dev/hugepages", "2M");
        if (err.empty()) err = utcp_test::StartEal({0}, {"-m", "512"});
        EXPECT_EQ(err, "");
        if (!err.empty()) return 1;
        const long before = FreeHugepages();
        const std::string cpus = "[" + std::to_string(utcp_test::EalCpuOf(0)) + "]";
        InitOptions o = KindOptions("10.9.0.1", cpus.c_str(), 1);
        LogCapture::Clear();
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), QK_ERR_PELK_DROPPED);
        EXPECT_EQ(LogCapture::Count("DPDK already initialized"), 1);
        EXPECT_EQ(LogCapture::Count("Error initializing jxbuf."), 1);
        // jxbuf read the mount's page size: 2 GiB in 1,024 areas of 2 MiB,
        // each at the physical address the kernel gives.
        EXPECT_EQ(jxbuf_get_mem_cnt(), 1024);
        EXPECT_EQ(before - FreeHugepages(), 1024);
        for (uint16_t i : {0, 1, 1023}) {
            const uint64_t va = g_hp_conf.areas[i].va + 100;
            EXPECT_EQ(jxbuf_get_phy(va), jxbuf_pagemap_phys(va)) << i;
        }
        qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) return 1;
        EXPECT_EQ(ctx->transport, Bit(QK_TRANS_POSIX_TCP));
        EXPECT_EQ(ctx->pelk_ctx, nullptr);
        QkExit();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 8000 ? run.output.size() - 8000 : 0);
}

}  // namespace
}  // namespace qk_test
