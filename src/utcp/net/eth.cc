// Strips and builds Ethernet headers for one core. On input, ProcessPacket hands a frame by its
// type to ProcessIPv4Packet or ProcessARPPacket, leaving the buffer m to its caller. On output,
// EthernetOutput takes a transmit buffer from the context of the core running mtcp and fills in
// both addresses and the type. The IP and ARP writers then put their payload behind that header.
#define UTCP_LOG_UNIT "eth_in.c"
#include "utcp/net/eth.h"

#include <rte_ether.h>

#include <cstring>

#include "utcp/net/arp.h"
#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/ip_in.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"

namespace {

// The MAC of the interface of that port: the entry at index port when it has
// the port, else the first that has it, else entry 0's.
const uint8_t* SourceMac(int port) {
    // The port number is tried as a table index first, which saves the scan when the two agree. A
    // negative port would index before the table; EthernetOutput turns it away before calling.
    if (port < UTCP_MAX_ETHPORTS && CONFIG.eths[port].ifidx == port) return CONFIG.eths[port].mac;
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        if (CONFIG.eths[i].ifidx == port) return CONFIG.eths[i].mac;
    }
    return CONFIG.eths[0].mac;
}

}  // namespace

void ProcessPacket(utcp_manager* mtcp, int ifidx, uint32_t cur_ts, rte_mbuf* m) {
    if (m->data_len < UTCP_ETHER_HDR_LEN) return;
    utcp_count(mtcp->nstat.net_eth_in);
    // Includes any Ethernet padding: a 60-byte frame gives 46 even when its IP packet is shorter,
    // so ProcessIPv4Packet cuts it by the header's total length.
    const int ip_len = m->data_len - UTCP_ETHER_HDR_LEN;
    const auto* eth = rte_pktmbuf_mtod(m, const rte_ether_hdr*);
    switch (rte_be_to_cpu_16(eth->ether_type)) {
        case UTCP_ETHER_TYPE_IPV4:
            ProcessIPv4Packet(mtcp, cur_ts, ifidx, m, ip_len);
            break;
        case UTCP_ETHER_TYPE_ARP:
            ProcessARPPacket(mtcp, cur_ts, ifidx, m);
            break;
        default:
            utcp_count(mtcp->nstat.net_eth_unknown_l3_pkts);
            break;
    }
}

rte_mbuf* EthernetOutput(utcp_manager* mtcp, uint16_t ether_type, int port, int queue,
                         const uint8_t* dst_haddr, int payload_len) {
    if (port < 0) {
        // Every output of a stream without a route comes here: limited.
        UTCP_LIMITED_ERRLOG("No interface set!\n");
        return nullptr;
    }
    thread_context* ctx = mtcp->cpu >= 0 && mtcp->cpu < UTCP_MAX_CPUS ? g_pctx[mtcp->cpu] : nullptr;
    // A core without a context ends like an exhausted pool: null, counted in net_eth_no_mbuf.
    rte_mbuf* m = ctx != nullptr
                      ? dpdk_get_tx_buf(ctx, port, queue, payload_len + UTCP_ETHER_HDR_LEN)
                      : nullptr;
    if (m == nullptr) {
        utcp_count(mtcp->nstat.net_eth_no_mbuf);
        return nullptr;
    }
    auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
    memcpy(eth->dst_addr.addr_bytes, dst_haddr, RTE_ETHER_ADDR_LEN);
    memcpy(eth->src_addr.addr_bytes, SourceMac(port), RTE_ETHER_ADDR_LEN);
    eth->ether_type = rte_cpu_to_be_16(ether_type);
    // Counts frames built; the caller has not written the payload yet.
    utcp_count(mtcp->nstat.net_eth_out);
    return m;
}
