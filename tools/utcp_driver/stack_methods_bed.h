// The beds of the management methods' tests through the running stack: the
// driver's cores over ring ports (the port bed: a jxbuf area, EAL) or any
// other port a test makes, the master core polling the server, a client on
// the Unix socket in the test's own directory.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rte_ethdev.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "utcp/testing/config_test_util.h"
#include "utcp/base/core.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/testing/rpc_test_util.h"
#include "utcp/stack/stack.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/base/utcp_clock.h"
#include "utcp_driver/utcp_driver.h"
#include "utcp_driver/utcp_driver_test_util.h"

#include <memory>

namespace utcp_test {

using moruk::tevo::tools::UtcpDriver;

inline int SuppliedMac(uint16_t port, rte_ether_addr* mac) {
    *mac = rte_ether_addr{{0x02, 0, 0, 0, 0x66, static_cast<uint8_t>(port)}};
    return 0;
}

// Each read moves a second: the master polls the server on every turn.
inline std::atomic<uint64_t> g_wall{1000000};
inline uint64_t FastWall() { return g_wall.fetch_add(1000, std::memory_order_relaxed); }

// The driver's cores with the management server on a socket in a scratch
// directory and one client connected: the part of the methods' beds that
// does not depend on the ports under the stack.
class StackRpcBed : public testing::Test {
protected:
    // The configuration files for one interface address, the driver on the
    // cores, the client: call once the ports stand.
    void StartStack(const std::string& ip, const std::string& ifname) {
        const utcp_init_arg arg = utcp_test::WriteDriverConfig(dir_, ip, ifname, cores());
        std::string err;
        ASSERT_TRUE(driver_.Start(arg, cores(), &err)) << err;
        started_ = true;
        fd_ = utcp_rpc_test::ConnectUnix(dir_.path() + "/rpc.sock");
        ASSERT_GE(fd_, 0);
    }
    virtual std::vector<int> cores() const { return {1, 2}; }
    // The client closed, the driver stopped.
    void StopStack() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (started_) driver_.Stop();
        started_ = false;
    }

    // One request and its answer line (without the line feed); "" when none
    // came within many waits (a bound, not a time limit of the behaviour).
    std::string Ask(const std::string& method, const std::string& params = "") {
        std::string req = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\"";
        if (!params.empty()) req += ",\"params\":" + params;
        req += "}\n";
        utcp_rpc_test::SendAll(fd_, req);
        return NextLine();
    }
    // The next answer line; "" when none came within many waits.
    std::string NextLine() {
        for (int i = 0; i < 3000; i++) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) pending_.append(buf, static_cast<size_t>(n));
        }
        return "";
    }
    static std::string Result(const std::string& value) {
        return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + value + "}";
    }
    static std::string Error(int code, const std::string& msg) {
        return "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + msg +
               "\"}}";
    }

    utcp_test::ScratchDir dir_;
    UtcpDriver driver_;
    bool started_ = false;
    int fd_ = -1;
    std::string pending_;
};

// The driver's cores (1 the master, then the others of cores()) over two
// ring ports, the server on a socket in a scratch directory, one client
// connected.
class StackMethodsBed : public StackRpcBed {
protected:
    void SetUp() override {
        ASSERT_EQ(utcp_test::StartPortBed(), "");
        // One queue a core.
        const int queues = static_cast<int>(cores().size());
        r0_ = std::make_unique<utcp_test::RingPort>("sm_r0", queues);
        r1_ = std::make_unique<utcp_test::RingPort>("sm_r1", queues);
        ASSERT_GE(r0_->port, 0);
        ASSERT_GE(r1_->port, 0);
        utcp_port_seams seams{};
        seams.mac_of = SuppliedMac;
        utcp_port_set_seams(&seams);
        utcp_set_wall_clock(FastWall);
        StartStack("10.9.66.2", "m0");
    }
    void TearDown() override {
        StopStack();
        utcp_set_wall_clock(nullptr);
        utcp_port_set_seams(nullptr);
        for (auto* r : {r0_.get(), r1_.get()}) {
            if (r != nullptr && r->port >= 0) rte_eth_dev_stop(static_cast<uint16_t>(r->port));
        }
        dpdk_free_pools();
    }

    // A stream made on the core's own thread.
    tcp_stream* NewStream(int core, const char* local, uint16_t lport, const char* peer, uint16_t pport) {
        tcp_stream* s = nullptr;
        EXPECT_TRUE(driver_.RunOnCore(core, [&](mctx*) {
            s = CreateTCPStream(g_utcp[core].load(), nullptr, 0, utcp_test::Ip(local), htons(lport),
                                utcp_test::Ip(peer), htons(pport));
        }));
        return s;
    }

    std::unique_ptr<utcp_test::RingPort> r0_;
    std::unique_ptr<utcp_test::RingPort> r1_;
};

}  // namespace utcp_test
