// The veth bed: a veth pair made in the test's own network namespace
// (test/netns-run). The near end (dpdk_iface) stays here for DPDK's
// net_af_packet; the kernel end is moved into a second namespace held by a
// child process, with its own IPv4 address. Offloads are off on both ends
// (else partial checksums and super-frames). Raw packet sockets on the
// kernel end send frames in and catch what the port sends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utcp_test {

class VethBed {
public:
    // Names are unique per bed; kernel_ip "a.b.c.d/len" goes on the kernel end.
    // Wired: the two ends are two veth pairs joined by a bridge of this
    // namespace (near+"b", ports near+"w" and far+"w"), the wire on which
    // WireLoss drops frames.
    VethBed(const std::string& near, const std::string& far, const std::string& kernel_ip, bool wired = false);
    ~VethBed();
    VethBed(const VethBed&) = delete;
    VethBed& operator=(const VethBed&) = delete;

    // "" once the bed stands, else why not.
    const std::string& error() const { return error_; }
    const std::string& near() const { return near_; }
    // Runs a command in the kernel end's namespace; its exit status.
    int InPeer(const std::string& command) const;
    // A raw packet socket on the kernel end (made in its namespace), or -1.
    int PeerPacketSocket() const;
    // Drops percent of the IPv4 frames the bridge forwards, each way (a
    // wired bed only; 0 takes the rule away): a loss on the wire, which
    // neither end's stack sees as its own send failing. Its exit status.
    int WireLoss(int percent) const;
    // The near end's MAC.
    std::vector<uint8_t> NearMac() const;
    // The process that holds the kernel end's namespace (for nsenter -t).
    pid_t holder() const { return holder_; }

private:
    std::string near_, far_, error_;
    bool wired_ = false;
    pid_t holder_ = -1;  // keeps the second namespace alive
};

}  // namespace utcp_test
