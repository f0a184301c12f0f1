// The user-space TCP kind over the stack's own "jxtcp" on the veth bed
// (utcp_test::VethBed), for its end-to-end tests and its benchmark: the
// stack on DPDK's net_af_packet on the near end, the kernel peers in the far
// namespace. The kernel of the near namespace holds the stack's address too
// (for the control connection): an nft rule drops what reaches it for the
// stack's port range, and in the far namespace one drops the stack's resets
// of the kernel's own connections, as flow steering keeps them apart on a
// real port. Programs run through test/netns-run, under RESOURCE_LOCK
// jxbuf_mem.
#pragma once

#include <rte_bus_vdev.h>
#include <rte_ethdev.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utcp/port/dpdk_module.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/veth_bed.h"

namespace qk_test {

// The near end's MAC, which the stack's port takes (the af_packet device
// has one of its own).
inline std::vector<uint8_t>& StackBedNearMac() {
    static std::vector<uint8_t> mac;
    return mac;
}
inline int StackBedMacOf(uint16_t, rte_ether_addr* mac) {
    memcpy(mac->addr_bytes, StackBedNearMac().data(), 6);
    return 0;
}

// In the parent, on a bed that stands: the stack's address on the near end,
// the two nft rules, the stack's configuration (jxtcp.conf with the port
// range 30720-32767 and its control socket in rpc_dir, port.conf) in
// conf_dir ("pelk" of the /etc/tevo view). "" once done, else what failed.
inline std::string PrepareStackBed(const utcp_test::VethBed& bed, const std::string& stack_ip,
                                   const std::filesystem::path& conf_dir, const std::string& rpc_dir) {
    if (std::system(("ip addr add " + stack_ip + "/24 dev " + bed.near()).c_str()) != 0) return "ip addr add";
    if (std::system("nft add table inet pelk && nft add chain inet pelk in { type filter hook input priority 0 \\; } "
                    "&& nft add rule inet pelk in tcp dport 30720-32767 drop") != 0)
        return "nft near";
    if (bed.InPeer("nft add table inet pelk && nft add chain inet pelk in { type filter hook input priority 0 \\; } "
                   "&& nft add rule inet pelk in ip saddr " +
                   stack_ip + " tcp sport 32768-65535 tcp flags rst drop") != 0)
        return "nft far";
    std::filesystem::create_directories(conf_dir);
    std::ofstream(conf_dir / "jxtcp.conf") << "global = { port_min = 30720; port_max = 32767; rpc = \"" << rpc_dir
                                           << "/rpc.sock\"; max_concurrency = 2048; sock_snd_seg = 256; };\n";
    std::ofstream(conf_dir / "port.conf") << "portinfo = ( { vlan_id = 0; ip = \"" << stack_ip
                                          << "\"; prefix = 24; ifname = \"v0\"; } );\n";
    StackBedNearMac() = bed.NearMac();
    return "";
}

// In the child that runs the stack: EAL and the jxbuf bed (port_bed.h), then
// net_af_packet on the near end `iface` with its MAC. "" once it stands.
inline std::string StartStackPort(const std::string& iface) {
    std::string err = utcp_test::StartPortBed();
    uint16_t port = 0;
    const std::string name = "net_af_packet_" + iface;
    if (err.empty() && (rte_vdev_init(name.c_str(), ("iface=" + iface + ",qpairs=1").c_str()) != 0 ||
                        rte_eth_dev_get_port_by_name(name.c_str(), &port) != 0))
        err = "no af_packet port";
    if (!err.empty()) return err;
    utcp_port_seams seams{};
    seams.mac_of = StackBedMacOf;
    utcp_port_set_seams(&seams);
    return "";
}

}  // namespace qk_test
