// Checks the IPv4 header of a received frame and passes the payload to ICMP or TCP. The checks
// build on each other: the size comes before any field is read, and the header length before the
// checksum that runs over it. Packets failing a header check are counted and dropped.
#define UTCP_LOG_UNIT "ip_in.c"
#include "utcp/net/ip_in.h"

#include "utcp/config/config.h"
#include "utcp/net/eth.h"
#include "utcp/net/icmp.h"

void ProcessIPv4Packet(utcp_manager* mtcp, uint32_t cur_ts, int ifidx, rte_mbuf* m, int len) {
    utcp_net_stats& st = mtcp->nstat;
    if (len < static_cast<int>(sizeof(rte_ipv4_hdr))) {
        utcp_count(st.net_ipv4_invalid_hdr);
        return;
    }
    const auto* iph = rte_pktmbuf_mtod_offset(m, const rte_ipv4_hdr*, UTCP_ETHER_HDR_LEN);
    // The low four bits count 4-byte words: 0x45 gives 20 bytes, and the largest value, 15, gives
    // 60.
    const int hlen = (iph->version_ihl & 0x0F) * 4;
    if ((iph->version_ihl >> 4) != 4 || hlen < 20 || hlen > len) {
        utcp_count(st.net_ipv4_invalid_hdr);
        return;
    }
    switch (m->ol_flags & RTE_MBUF_F_RX_IP_CKSUM_MASK) {
        case RTE_MBUF_F_RX_IP_CKSUM_GOOD:
            break;
        case RTE_MBUF_F_RX_IP_CKSUM_BAD:
            utcp_count(st.net_ipv4_invalid_cksum);
            return;
        // The port gave no verdict, so the header is summed here; an intact one, its checksum
        // included, gives 0xFFFF.
        default:
            if (rte_raw_cksum(iph, static_cast<size_t>(hlen)) != 0xFFFF) {
                utcp_count(st.net_ipv4_invalid_cksum);
                return;
            }
            break;
    }
    // Bytes behind the total length are the Ethernet padding.
    const int total = rte_be_to_cpu_16(iph->total_length);
    // A 40-byte packet in a 60-byte frame has len 46 and total 40; the last 6 bytes are ignored.
    if (total < hlen || total > len) {
        utcp_count(st.net_ipv4_invalid_hdr);
        return;
    }
    // Fragments are not reassembled.
    if (rte_be_to_cpu_16(iph->fragment_offset) &
        (RTE_IPV4_HDR_MF_FLAG | RTE_IPV4_HDR_OFFSET_MASK)) {
        utcp_count(st.net_ipv4_frag);
        return;
    }
    if (ifidx < 0 || ifidx >= CONFIG.eths_num || ifidx >= UTCP_MAX_ETHPORTS ||
        iph->dst_addr != CONFIG.eths[ifidx].ip)
        return;
    utcp_count(st.net_ipv4_in);
    const int payload = total - hlen;
    switch (iph->next_proto_id) {
        case IPPROTO_ICMP:
            ProcessICMPPacket(mtcp, m, iph, payload);
            break;
        case IPPROTO_TCP:
            ProcessTCPPacket(mtcp, cur_ts, ifidx, m, iph, payload);
            break;
        default:
            utcp_count(st.net_ipv4_unknown_l4_pkts);
            break;
    }
}
