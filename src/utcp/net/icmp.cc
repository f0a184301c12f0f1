// Answers echo requests, sends echo requests of the stack's own and logs other ICMP messages.
// ProcessICMPPacket and RequestICMP differ mainly in how they choose the transmit queue; both then
// go through SendIcmp. That function gets a frame with Ethernet and IP headers from the IP output,
// adds the ICMP header and data, and computes the checksum last. Buffers come from pools indexed
// by mtcp->cpu, so the code works on the calling core's own pools.
#define UTCP_LOG_UNIT "icmp.c"
#include "utcp/net/icmp.h"

#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/eth.h"
#include "utcp/net/ip_out.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"

namespace {

constexpr int kIcmpHdrLen = 8;
// 14 + 20 + 8 = 42 bytes in front of the ICMP data.
constexpr int kHdrsLen = UTCP_ETHER_HDR_LEN + 20 + kIcmpHdrLen;

bool IsOurAddress(uint32_t ip) {
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        if (CONFIG.eths[i].ip == ip) return true;
    }
    return false;
}

// The room of the core's transmit header buffers.
int HeaderRoom(int cpu) {
    // Without a pool the room is 0, so SendIcmp takes the chained path for every message.
    rte_mempool* pool = pktmbuf_tx_hdr_pool[cpu];
    return pool != nullptr ? rte_pktmbuf_data_room_size(pool) - RTE_PKTMBUF_HEADROOM : 0;
}

// An ICMP message of type and code with the data behind its 8-byte header,
// sent on queue: in the header buffer when it fits, else in a buffer of the
// core's transmit data pool chained behind the headers (as TCP output
// chains payloads). The checksum written, or -1 when no buffer could be had.
int SendIcmp(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint8_t type, uint16_t id,
             uint16_t seq, const uint8_t* data, int data_len, int queue) {
    const int icmp_len = kIcmpHdrLen + data_len;
    rte_mbuf* d = nullptr;
    // With a room of 128 bytes, for example, up to 86 bytes of data stay in the header buffer (42
    // + 86 = 128), and 87 bytes need the second one.
    if (kHdrsLen + data_len > HeaderRoom(mtcp->cpu)) {
        rte_mempool* pool = pktmbuf_tx_data_pool[mtcp->cpu];
        d = pool != nullptr ? rte_pktmbuf_alloc(pool) : nullptr;
        // The append fails when the data exceeds the buffer's tailroom, so a message can be no
        // longer than one data buffer allows. The free accepts the null d of a failed allocation.
        if (d == nullptr || rte_pktmbuf_append(d, static_cast<uint16_t>(data_len)) == nullptr) {
            rte_pktmbuf_free(d);
            UTCP_LIMITED_ERRLOG("cpu %d: no transmit data buffer for an ICMP message of %d bytes\n",
                                mtcp->cpu, icmp_len);
            return -1;
        }
        memcpy(rte_pktmbuf_mtod(d, uint8_t*), data, static_cast<size_t>(data_len));
    }
    // The data buffer is filled before the frame is requested, so a shortage of data buffers
    // leaves no half-built frame behind. The IP header gets the full icmp_len either way; only the
    // bytes reserved in m differ, 8 when the data is chained.
    rte_mbuf* m = utcp_ip_output_standalone_chained(mtcp, IPPROTO_ICMP, 0, saddr, daddr, icmp_len,
                                                    d != nullptr ? kIcmpHdrLen : icmp_len, queue);
    if (m == nullptr) {
        // d is not linked to m yet, so it must be freed here or it would leak.
        rte_pktmbuf_free(d);
        return -1;
    }
    *utcp_mbuf_queue_idx(m) = static_cast<uint32_t>(queue);
    auto* icmph = rte_pktmbuf_mtod_offset(m, rte_icmp_hdr*, UTCP_ETHER_HDR_LEN + 20);
    icmph->icmp_type = type;
    icmph->icmp_code = 0;
    // The field is part of the summed bytes and must be 0 while the sum is taken.
    icmph->icmp_cksum = 0;
    icmph->icmp_ident = id;
    icmph->icmp_seq_nb = seq;
    uint32_t sum = 0;
    if (d != nullptr) {
        // From here d belongs to the chain and is freed with m. The packet length must grow by the
        // data, while m's own data_len keeps covering the headers only.
        m->next = d;
        m->nb_segs = 2;
        m->pkt_len += d->data_len;
        // The sum runs on across the two buffers. This works because the first part has an even
        // length of 8 bytes, so the data starts on a 16-bit boundary just as it would in one
        // piece.
        sum = __rte_raw_cksum(icmph, kIcmpHdrLen, 0);
        sum = __rte_raw_cksum(rte_pktmbuf_mtod(d, const void*), static_cast<size_t>(data_len), sum);
    } else {
        memcpy(reinterpret_cast<uint8_t*>(icmph + 1), data, static_cast<size_t>(data_len));
        sum = __rte_raw_cksum(icmph, static_cast<size_t>(icmp_len), 0);
    }
    const uint16_t cksum = static_cast<uint16_t>(~__rte_raw_cksum_reduce(sum));
    icmph->icmp_cksum = cksum;
    // Returned as an int from 0 to 65535, which keeps it apart from the -1 of a failure.
    return cksum;
}

}  // namespace

// icmp_len comes from ProcessIPv4Packet, which has checked it against the first segment's length,
// so the header and the data can be read in one piece.
void ProcessICMPPacket(utcp_manager* mtcp, rte_mbuf* m, const rte_ipv4_hdr* iph, int icmp_len) {
    // A message without its 8-byte header has nothing to answer or log.
    if (icmp_len < kIcmpHdrLen) return;
    if (!IsOurAddress(iph->dst_addr)) return;
    // The IP header may carry options, so its length is taken from the low four bits: 0x46 gives 6
    // * 4 = 24 bytes.
    const auto* icmph = reinterpret_cast<const rte_icmp_hdr*>(
        reinterpret_cast<const uint8_t*>(iph) + (iph->version_ihl & 0x0F) * 4);
    switch (icmph->icmp_type) {
        case RTE_IP_ICMP_ECHO_REQUEST: {
            thread_context* ctx = g_pctx[mtcp->cpu];
            if (ctx == nullptr) return;
            const int queue = utcp_rss_hash_queue(ctx, m->hash.rss);
            // A sum over the message including its checksum field gives 0xFFFF when it is intact.
            // Damaged requests are dropped without an answer.
            if (rte_raw_cksum(icmph, static_cast<size_t>(icmp_len)) != 0xFFFF) return;
            // The addresses change places; id, sequence and data go back unchanged, still in
            // network order, so that the asker can match the reply.
            SendIcmp(mtcp, iph->dst_addr, iph->src_addr, RTE_IP_ICMP_ECHO_REPLY, icmph->icmp_ident,
                     icmph->icmp_seq_nb, reinterpret_cast<const uint8_t*>(icmph + 1),
                     icmp_len - kIcmpHdrLen, queue);
            break;
        }
        // Any host can send these as often as it likes: limited.
        case 3:
            UTCP_LIMITED_ERRLOG("[INFO] ICMP Destination Unreachable message received\n");
            break;
        case 11:
            UTCP_LIMITED_ERRLOG("[INFO] ICMP Time Exceeded message received\n");
            break;
        default:
            UTCP_LIMITED_ERRLOG("[INFO] Unsupported ICMP message type %x received\n",
                                icmph->icmp_type);
            break;
    }
}

uint16_t RequestICMP(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t icmp_id,
                     uint16_t icmp_seq, const uint8_t* icmpd, uint16_t len) {
    thread_context* ctx = mtcp->cpu >= 0 && mtcp->cpu < UTCP_MAX_CPUS ? g_pctx[mtcp->cpu] : nullptr;
    if (ctx == nullptr) return 0;
    // The queue the NIC puts the reply on (the hash takes network order).
    int queue;
    // ICMP has no ports, so zeros take their place in the hash. The first two branches hash over
    // all hardware queues and use the result as the queue itself.
    if (CONFIG.s_hash) {
        queue = GetRSSQueue(saddr, daddr, 0, 0, CONFIG.hw_queue_num);
    } else if (CONFIG.qelpo_hash) {
        queue = GetRSSQueueJXDPU(saddr, daddr, 0, 0, CONFIG.hw_queue_num);
    } else {
        // Here the hash only picks a position among this core's queues, which ctx->queues turns
        // into the queue number: with two queues, k = 1 gives ctx->queues[1].
        int k = GetRSSQueue(saddr, daddr, 0, 0, ctx->queue_cnt);
        queue = k < ctx->queue_cnt && k < UTCP_MAX_HW_QUEUES ? ctx->queues[k] : -1;
    }
    int cksum = SendIcmp(mtcp, saddr, daddr, RTE_IP_ICMP_ECHO_REQUEST, icmp_id, icmp_seq, icmpd,
                         len, queue);
    return cksum < 0 ? 0 : static_cast<uint16_t>(cksum);
}

void DumpICMPPacket(utcp_manager*, const rte_icmp_hdr* icmph, uint32_t saddr, uint32_t daddr) {
    // The addresses are in network order, so their bytes in memory already follow the dotted
    // notation.
    const auto* s = reinterpret_cast<const uint8_t*>(&saddr);
    const auto* d = reinterpret_cast<const uint8_t*>(&daddr);
    UTCP_NOTICELOG("ICMP header: \n");
    UTCP_NOTICELOG("Type: %d, Code: %d, ID: %d, Sequence: %d\n", icmph->icmp_type, icmph->icmp_code,
                   rte_be_to_cpu_16(icmph->icmp_ident), rte_be_to_cpu_16(icmph->icmp_seq_nb));
    UTCP_NOTICELOG("Sender IP: %u.%u.%u.%u\n", s[0], s[1], s[2], s[3]);
    UTCP_NOTICELOG("Target IP: %u.%u.%u.%u\n", d[0], d[1], d[2], d[3]);
}
