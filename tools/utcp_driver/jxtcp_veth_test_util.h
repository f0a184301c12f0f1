// The "jxtcp" tests' bed: the stack started through the socket layer by the
// driver on the near end of a veth pair (net_af_packet, one core), and
// kernel TCP sockets made in the pair's second namespace by a thread that
// enters it. Waits are bounded only as hang guards.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rte_bus_vdev.h>
#include <rte_ethdev.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utcp/testing/config_test_util.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/port_bed.h"
#include "utcp/sock/sock.h"
#include "utcp/testing/veth_bed.h"
#include "utcp_driver/utcp_driver.h"

namespace utcp_test {

// A hang guard, not a timing: far beyond what any row needs on a loaded
// machine.
constexpr auto kHangGuard = std::chrono::seconds(300);

inline std::vector<uint8_t>& JxNearMac() {
    static std::vector<uint8_t> mac;
    return mac;
}
inline int JxNearMacOf(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, JxNearMac().data(), 6);
    return 0;
}

// Enters the kernel end's namespace on the calling thread (network
// namespaces are per thread); false when it cannot.
inline bool EnterPeerNetns(const VethBed& bed) {
    const std::string path = "/proc/" + std::to_string(bed.holder()) + "/ns/net";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// A blocking kernel socket with a generous receive and send guard.
inline void GuardKernelSocket(int fd) {
    timeval tv{static_cast<time_t>(kHangGuard.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline sockaddr_in Inet4(const char* ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// A guarded kernel socket connected to ip:port, or -1.
inline int KernelConnect(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    GuardKernelSocket(fd);
    const sockaddr_in sa = Inet4(ip, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool RecvAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// The stack on one core over the veth pair's near end: near_ip/24 for the
// stack, kernel_ip/24 on the kernel end. settings go into the
// configuration's global group beside the port range and the management
// socket; port_args go behind the af_packet port's own (",framecnt=8192").
// Wired: a bridge between the two ends (VethBed::WireLoss).
class JxtcpVethBed {
public:
    JxtcpVethBed(const std::string& tag, const std::string& near_ip, const std::string& kernel_ip,
                 const std::string& settings = "max_concurrency = 2048; sock_snd_seg = 256;",
                 const std::string& port_args = "", bool wired = false)
        : bed_("jx" + tag + "n", "jx" + tag + "f", kernel_ip + "/24", wired), near_ip_(near_ip), kernel_ip_(kernel_ip) {
        if (!bed_.error().empty()) {
            skip_ = bed_.error();
            return;
        }
        std::string e = StartPortBed();
        if (!e.empty()) {
            error_ = e;
            return;
        }
        JxNearMac() = bed_.NearMac();
        const std::string vdev = "net_af_packet_jx" + tag;
        if (rte_vdev_init(vdev.c_str(), ("iface=" + bed_.near() + ",qpairs=1" + port_args).c_str()) != 0 ||
            rte_eth_dev_get_port_by_name(vdev.c_str(), &port_) != 0) {
            error_ = "no af_packet port";
            return;
        }
        utcp_port_seams seams{};
        seams.mac_of = JxNearMacOf;
        utcp_port_set_seams(&seams);
        dir_.Write("jxtcp.conf", "global = { port_min = 30720; port_max = 32767; rpc = \"" + dir_.path() +
                                     "/rpc.sock\"; " + settings + " };\n");
        dir_.Write("port.conf", "portinfo = ( { vlan_id = 0; ip = \"" + near_ip +
                                    "\"; prefix = 24; ifname = \"v0\"; } );\n");
        utcp_init_arg arg{};
        arg.config_dir = dir_.path().c_str();
        CPU_ZERO(&arg.cpu_mask);
        CPU_SET(kCore, &arg.cpu_mask);
        // Copy-mode sends take the data pool.
        arg.no_tx_data_pool = 0;
        std::string err;
        if (!driver_.Start(arg, {kCore}, &err)) error_ = err;
    }
    ~JxtcpVethBed() {
        if (!skip_.empty() || port_ == UINT16_MAX) return;
        driver_.Stop();
        utcp_port_set_seams(nullptr);
        rte_eth_dev_stop(port_);
        rte_eth_dev_close(port_);
        dpdk_free_pools();
    }

    static constexpr int kCore = 1;
    const std::string& skip() const { return skip_; }
    const std::string& error() const { return error_; }
    moruk::tevo::tools::UtcpDriver& driver() { return driver_; }
    net_impl* impl() const { return driver_.impl(); }
    const VethBed& veth() const { return bed_; }
    const std::string& near_ip() const { return near_ip_; }
    const std::string& kernel_ip() const { return kernel_ip_; }
    // The stack's DPDK port (one queue).
    uint16_t port() const { return port_; }
    bool OnCore(const std::function<void(mctx*)>& fn) { return driver_.RunOnCore(kCore, fn); }
    // Runs step on the core between turns until it answers true or the
    // hang guard passes; whether it did.
    bool UntilOnCore(const std::function<bool(mctx*)>& step) {
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < end) {
            OnCore([&](mctx* ctx) { done = step(ctx); });
        }
        return done;
    }

private:
    VethBed bed_;
    ScratchDir dir_;
    std::string near_ip_, kernel_ip_;
    std::string skip_, error_;
    uint16_t port_ = UINT16_MAX;
    moruk::tevo::tools::UtcpDriver driver_;
};

}  // namespace utcp_test
