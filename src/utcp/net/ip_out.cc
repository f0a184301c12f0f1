// Builds IPv4 packets: picks the outgoing interface, finds the next hop's MAC, takes a frame from
// EthernetOutput and writes the IP header. There are two paths. The standalone one looks
// everything up for each packet, while the stream one keeps the interface, gateway and MAC in the
// tcp_stream and looks up only what is still absent. Both return the buffer with the transport
// part unwritten, for the caller to fill from byte 34 on.
#define UTCP_LOG_UNIT "ip_out.c"
#include "utcp/net/ip_out.h"

#include <rte_ip.h>

#include "utcp/net/arp.h"
#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/eth.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/config/neighbour.h"

namespace {

constexpr int kIpHdrLen = 20;

// The header of every packet sent: version 4, 20 bytes, don't fragment,
// TTL 64, checksum left 0.
void WriteIpHeader(rte_ipv4_hdr* iph, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                   uint32_t daddr, int total_len) {
    iph->version_ihl = 0x45;
    iph->type_of_service = 0;
    iph->total_length = rte_cpu_to_be_16(static_cast<uint16_t>(total_len));
    iph->packet_id = rte_cpu_to_be_16(ip_id);
    iph->fragment_offset = rte_cpu_to_be_16(RTE_IPV4_HDR_DF_FLAG);
    iph->time_to_live = 64;
    iph->next_proto_id = protocol;
    iph->hdr_checksum = 0;
    iph->src_addr = saddr;
    iph->dst_addr = daddr;
}

// The header checksum: by the port when it can, else here.
void FillIpChecksum(utcp_manager* mtcp, int port, int queue, int cmd, rte_ipv4_hdr* iph) {
    thread_context* ctx = g_pctx[mtcp->cpu];
    // A cmd of 0 means no offload for this protocol. A nonzero result from the port falls through
    // to the software sum.
    if (cmd != 0 && ctx != nullptr && dpdk_dev_control(ctx, port, queue, cmd, iph) == 0) return;
    // Cleared again because the sum must run over a zero field, whatever the attempt above left in
    // it.
    iph->hdr_checksum = 0;
    iph->hdr_checksum = static_cast<uint16_t>(~rte_raw_cksum(iph, kIpHdrLen));
}

// The first matching route of the table. Without a source the table's order
// (longest prefix first) makes it the longest match; a prefix-0 entry is
// never taken here, only through the default pointer.
const route_table* ScanRouteTable(uint32_t daddr, uint32_t saddr) {
    for (int i = 0; i < CONFIG.route_cnt; i++) {
        const route_table& rt = CONFIG.rtable[i];
        if ((rt.mask & daddr) != rt.masked) continue;
        // With a source given, the entry's own saddr decides and its prefix is not looked at.
        if (saddr == 0 ? rt.prefix > 0 : rt.saddr == saddr) return &rt;
    }
    return nullptr;
}

}  // namespace

// Tries three places in turn, each only while no interface is found: the route table,
// find_outif_from_ip, then the default route. Returns -1 when all fail; the gateway outputs are
// written in either case.
int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* gateway) {
    int nif = -1;
    uint32_t gw = 0;
    *is_gateway = 0;
    if (const route_table* rt = CONFIG.rtable != nullptr ? ScanRouteTable(daddr, saddr) : nullptr) {
        nif = rt->nif;
        gw = rt->gateway;
    }
    if (nif < 0) find_outif_from_ip(daddr, saddr, &nif, &gw);
    if (nif < 0) {
        // The pointer is loaded once, so interface and gateway come from the same route even if
        // the default is replaced meanwhile.
        if (const route_table* def = utcp_default_route().load(std::memory_order_acquire)) {
            nif = def->nif;
            gw = def->gateway;
        }
    }
    *gateway = gw;
    // A gateway of 0 marks a destination reached directly on the link.
    if (gw != 0) *is_gateway = 1;
    if (nif < 0) {
        // Every output of an unroutable stream asks again: limited.
        const auto* d = reinterpret_cast<const uint8_t*>(&daddr);
        const auto* s = reinterpret_cast<const uint8_t*>(&saddr);
        UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "No route to %u.%u.%u.%u, from %u.%u.%u.%u\n", d[0], d[1],
                         d[2], d[3], s[0], s[1], s[2], s[3]);
        return -1;
    }
    return nif;
}

// payload_len is the whole IP payload and goes into the header's total length; in_buf_len is the
// part that m itself must hold. For 1400 bytes of chained ICMP data they are 1408 and 8: the total
// length is 1428, while m gets 14 + 20 + 8 = 42 bytes. The caller must chain the remaining 1400
// bytes and raise the packet length.
rte_mbuf* utcp_ip_output_standalone_chained(utcp_manager* mtcp, uint8_t protocol, uint16_t ip_id,
                                            uint32_t saddr, uint32_t daddr, int payload_len,
                                            int in_buf_len, int queue) {
    uint8_t is_gateway = 0;
    uint32_t gateway = 0;
    const int port = GetOutputInterface(daddr, saddr, &is_gateway, &gateway);
    if (port < 0) return nullptr;
    const uint8_t* haddr = nullptr;
    // An unknown MAC ends the attempt with a count; unlike the stream path, no ARP request is sent
    // from here.
    if (GetDestinationHWaddr(daddr, is_gateway != 0, &haddr) != 0) {
        utcp_count(mtcp->nstat.net_ipv4no_dmac);
        return nullptr;
    }
    rte_mbuf* m =
        EthernetOutput(mtcp, UTCP_ETHER_TYPE_IPV4, port, queue, haddr, in_buf_len + kIpHdrLen);
    if (m == nullptr) return nullptr;
    auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, UTCP_ETHER_HDR_LEN);
    WriteIpHeader(iph, protocol, ip_id, saddr, daddr, payload_len + kIpHdrLen);
    const int cmd = protocol == IPPROTO_ICMP  ? TX_IP_CKSUM
                    : protocol == IPPROTO_TCP ? TX_IP_CKSUM_FILL
                                              : 0;
    FillIpChecksum(mtcp, port, queue, cmd, iph);
    return m;
}

rte_mbuf* IPOutputStandalone(utcp_manager* mtcp, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                             uint32_t daddr, int payload_len, int queue) {
    return utcp_ip_output_standalone_chained(mtcp, protocol, ip_id, saddr, daddr, payload_len,
                                             payload_len, queue);
}

// The first packet of a stream resolves the route and the MAC; later ones reuse them from the
// stream and go straight to EthernetOutput. Null means nothing was built, so the caller still has
// the segment to send.
rte_mbuf* utcp_ip_output_chained(utcp_manager* mtcp, tcp_stream* stream, int tcp_len,
                                 int in_buf_len, uint32_t cur_ts) {
    tcp_send_vars* sv = stream->send_vars;
    if (sv->nif_out < 0) {
        // Kept even when the lookup failed: the next output asks again.
        uint8_t is_gateway = 0;
        uint32_t gateway = 0;
        sv->nif_out = static_cast<int8_t>(
            GetOutputInterface(stream->daddr, stream->saddr, &is_gateway, &gateway));
        stream->gateway_addr = gateway;
        stream->via_gateway = is_gateway != 0;
    }
    if (sv->dst_haddr == nullptr) {
        // The MAC needed is that of the gateway if there is one, since the frame goes there while
        // the IP header keeps the final destination.
        const uint32_t next_hop = stream->via_gateway ? stream->gateway_addr : stream->daddr;
        const uint8_t* haddr = nullptr;
        if (GetDestinationHWaddr(next_hop, stream->via_gateway, &haddr) != 0) {
            utcp_count(mtcp->nstat.net_ipv4no_dmac);
            // The answer arrives later through ProcessARPPacket, so this packet is given up.
            // Repeated outputs do not flood the link: RequestARP returns early while a request for
            // the same address is on its pending list.
            RequestARP(mtcp, next_hop, sv->nif_out, stream->hw_queue, cur_ts);
            return nullptr;
        }
        // The pointer is kept, not the six bytes, so the storage behind it must stay valid as long
        // as the stream uses it.
        sv->dst_haddr = haddr;
    }
    rte_mbuf* m = EthernetOutput(mtcp, UTCP_ETHER_TYPE_IPV4, sv->nif_out, stream->hw_queue,
                                 sv->dst_haddr, in_buf_len + kIpHdrLen);
    if (m == nullptr) return nullptr;
    auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, UTCP_ETHER_HDR_LEN);
    // The id advances only once a buffer is in hand, so failed attempts use up none. It wraps at
    // the width of its field.
    WriteIpHeader(iph, IPPROTO_TCP, sv->ip_id++, stream->saddr, stream->daddr, tcp_len + kIpHdrLen);
    FillIpChecksum(mtcp, sv->nif_out, stream->hw_queue, TX_IP_CKSUM_FILL, iph);
    utcp_count(mtcp->nstat.net_ipv4_out);
    return m;
}

// The whole segment lies in the one buffer, so both lengths are the same and nothing is chained.
rte_mbuf* IPOutput(utcp_manager* mtcp, tcp_stream* stream, int tcp_len, uint32_t cur_ts) {
    return utcp_ip_output_chained(mtcp, stream, tcp_len, tcp_len, cur_ts);
}
