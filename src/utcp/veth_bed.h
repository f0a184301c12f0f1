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
    VethBed(const std::string& near, const std::string& far, const std::string& kernel_ip);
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
    // The near end's MAC.
    std::vector<uint8_t> NearMac() const;
    // The process that holds the kernel end's namespace (for nsenter -t).
    pid_t holder() const { return holder_; }

private:
    std::string near_, far_, error_;
    pid_t holder_ = -1;  // keeps the second namespace alive
};

}  // namespace utcp_test
