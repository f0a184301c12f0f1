// Builds one TCP segment from its arguments alone, for use where no stream record is at hand. The
// size is checked and a transmit queue chosen before IPOutputStandalone supplies the buffer, so an
// oversized request takes nothing. The header and options are then written, and the checksum comes
// last because it covers them.
#define UTCP_LOG_UNIT "tcp_out.c"
#include <netinet/in.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/ip_out.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/tcp/tcp_out.h"

// Ports and addresses come in network byte order and are stored as they are; seq, ack_seq and
// window come in host order and are converted here.
int SendTCPPacketStandalone(utcp_manager* mtcp, uint32_t saddr, uint16_t sport, uint32_t daddr,
                            uint16_t dport, uint32_t seq, uint32_t ack_seq, uint16_t window,
                            uint8_t flags, const uint8_t* payload, uint16_t payloadlen,
                            uint32_t cur_ts, uint32_t echo_ts) {
    (void)payload;
    const bool syn = (flags & TCP_FLAG_SYN) != 0;
    const int optlen = syn ? TCP_OPT_SYN_LEN : TCP_OPT_LEN;
    if (optlen + payloadlen > TCP_STANDALONE_MAX) {
        UTCP_LIMITED_ERRLOG("Payload size exceeds MSS.\n");
        return -1;
    }
    int queue = 0;
    if (CONFIG.s_hash) {
        queue = GetRSSQueue(saddr, daddr, sport, dport, CONFIG.hw_queue_num);
    } else if (CONFIG.qelpo_hash) {
        queue = GetRSSQueueJXDPU(saddr, daddr, sport, dport, CONFIG.hw_queue_num);
    } else {
        // The hash picks an index among this core's own queues, which is then mapped to the
        // hardware number: with queues {4, 5}, index 1 gives queue 5.
        thread_context* ctx = g_pctx[mtcp->cpu];
        const int n = ctx != nullptr ? ctx->queue_cnt : 0;
        const int i = GetRSSQueue(saddr, daddr, sport, dport, n);
        queue = n > 0 ? ctx->queues[i] : 0;
    }
    const uint16_t tcplen = static_cast<uint16_t>(20 + optlen + payloadlen);
    rte_mbuf* m = IPOutputStandalone(mtcp, IPPROTO_TCP, 0, saddr, daddr, tcplen, queue);
    if (m == nullptr) return -1;
    *utcp_mbuf_queue_idx(m) = static_cast<uint32_t>(queue);
    auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, 14);
    auto* tcph = rte_pktmbuf_mtod_offset(m, rte_tcp_hdr*, TCP_HDR_OFFSET);
    memset(tcph, 0, 20 + optlen);
    tcph->src_port = sport;
    tcph->dst_port = dport;
    tcph->sent_seq = htonl(seq);
    uint8_t wire = flags & (TCP_FLAG_FIN | TCP_FLAG_SYN | TCP_FLAG_RST | TCP_FLAG_PSH);
    if (flags & TCP_FLAG_ACK) {
        wire |= TCP_FLAG_ACK;
        tcph->recv_ack = htonl(ack_seq);
    }
    tcph->tcp_flags = wire;
    tcph->rx_win = htons(window);
    // The timestamp; with SYN the rest of the option area stays zero.
    utcp_tcp_write_options(reinterpret_cast<uint8_t*>(tcph + 1), false, 0, cur_ts, echo_ts, 0);
    // The header length in 32-bit words goes in the upper four bits: with 12 option bytes, 32 / 4
    // = 8, stored as 0x80.
    tcph->data_off = static_cast<uint8_t>(((20 + optlen) / 4) << 4);
    uint8_t unused = 0;
    uint32_t gw = 0;
    const int port = GetOutputInterface(daddr, saddr, &unused, &gw);
    utcp_tcp_fill_checksum(mtcp, port, queue, iph, tcph, tcplen, nullptr, 0);
    // The answer is the sequence space used: a bare SYN gives 1, a FIN with payloadlen 100 gives
    // 101.
    int consumed = payloadlen;
    if (syn || (flags & TCP_FLAG_FIN)) consumed++;
    return consumed;
}
