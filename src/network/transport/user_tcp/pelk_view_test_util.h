// Test fixture: the user-space TCP kind's cases that run as root in a child
// seeing a directory of its own at /etc/tevo (fixtures/etc_tevo_view.h),
// with the kind's "pelk" directory made and the test kinds unplugged;
// skipped without root.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/etc_tevo_view.h"
#include "fixtures/temp_dir.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {

class PelkViewTest : public TransportTest {
protected:
    // impl: the socket implementation the kind starts.
    void SetUpView(const char* impl) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the /etc/tevo view";
        TransportTest::SetUp();
        UnplugTestKinds();
        pelk_set_sock_impl_name(impl);
        std::filesystem::create_directories(view_.ConfDir() / "pelk");
    }
    void TearDown() override {
        if (geteuid() != 0) return;
        pelk_set_sock_impl_name(nullptr);
        TransportTest::TearDown();
    }
    // A stack configuration file that only has to be there.
    void WriteConf() { std::ofstream(view_.ConfDir() / "pelk" / "jxtcp.conf") << "# stack configuration\n"; }

    // Both TCP kinds on `addr`, the stack on the CPUs of `cpus` (kept by
    // the context: it must outlive it); the kind starts DPDK itself when
    // eal_init is 1.
    static InitOptions KindOptions(const char* addr, const char* cpus, uint8_t eal_init) {
        InitOptions o = BaseOptions();
        o.transport = Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP);
        inet_pton(AF_INET, addr, o.ip_addr[0]);
        o.pelk_cpus = cpus;
        o.pelk_eal_init = eal_init;
        return o;
    }

    moruk::tevo::test::TempDir dir_;
    moruk::tevo::test::EtcTevoView view_{dir_.path()};
};

}  // namespace qk_test
