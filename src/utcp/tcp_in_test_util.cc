#include "utcp/tcp_in_test_util.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <cstring>

#include "utcp/flow.h"
#include "utcp/tcp_in.h"
#include "utcp/tcp_out.h"
#include "utcp/tcp_timer.h"
#include "utcp/tcp_util.h"

namespace utcp_test {

uint32_t LocalAddr() { return inet_addr("10.0.0.1"); }
uint32_t PeerAddr() { return inet_addr("10.0.0.2"); }

TestStream::~TestStream() {
    RemoveFromRTOList(mgr, &s);
    RemoveFromControlList(mgr, &s);
    RemoveFromSendList(mgr, &s);
    RemoveFromACKList(mgr, &s);
    if (s.on_timewait_list) RemoveFromTimewaitList(mgr, &s);
    if (s.on_timeout_list) RemoveFromTimeoutList(mgr, &s);
    if (in_flow) jxtcp_flow_remove(mgr, &s);
}

bool TestStream::InsertFlow() {
    s.saddr = LocalAddr();
    s.daddr = PeerAddr();
    s.sport = htons(kLocalPort);
    s.dport = htons(kPeerPort);
    in_flow = jxtcp_flow_insert(mgr, &s) == 0;
    return in_flow;
}

std::vector<uint8_t> TimestampOption(uint32_t ts_val, uint32_t ts_ecr) {
    std::vector<uint8_t> o = {1, 1, 8, 10};
    for (uint32_t v : {ts_val, ts_ecr}) {
        for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<uint8_t>(v >> shift));
    }
    return o;
}

std::vector<uint8_t> MssOption(uint16_t mss) {
    return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
}

WireSegment::WireSegment(const PeerSegment& seg) {
    const size_t tcp_len = sizeof(rte_tcp_hdr) + seg.opts.size() + seg.payload.size();
    bytes.assign(20 + tcp_len, 0);
    auto* ip = reinterpret_cast<rte_ipv4_hdr*>(bytes.data());
    ip->version_ihl = 0x45;
    ip->total_length = htons(static_cast<uint16_t>(bytes.size()));
    ip->time_to_live = 64;
    ip->next_proto_id = IPPROTO_TCP;
    ip->src_addr = seg.saddr;
    ip->dst_addr = seg.daddr;
    auto* th = reinterpret_cast<rte_tcp_hdr*>(tcp());
    th->src_port = htons(seg.sport);
    th->dst_port = htons(seg.dport);
    th->sent_seq = htonl(seg.seq);
    th->recv_ack = htonl(seg.ack);
    th->data_off = static_cast<uint8_t>(((sizeof(rte_tcp_hdr) + seg.opts.size()) / 4) << 4);
    th->tcp_flags = seg.flags;
    th->rx_win = htons(seg.window);
    uint8_t* p = tcp() + sizeof(rte_tcp_hdr);
    if (!seg.opts.empty()) memcpy(p, seg.opts.data(), seg.opts.size());
    if (!seg.payload.empty()) memcpy(p + seg.opts.size(), seg.payload.data(), seg.payload.size());
    th->cksum = TCPCalcChecksum(reinterpret_cast<const uint16_t*>(tcp()), static_cast<uint16_t>(tcp_len),
                                seg.saddr, seg.daddr);
}

void Feed(utcp_manager* mtcp, uint32_t cur_ts, WireSegment& wire, uint64_t cksum_flags, int ip_len) {
    rte_mbuf m{};
    m.ol_flags = cksum_flags;
    ProcessTCPPacket(mtcp, cur_ts, 0, &m, reinterpret_cast<const rte_ipv4_hdr*>(wire.bytes.data()),
                     ip_len < 0 ? wire.tcp_len() : ip_len);
}

void Feed(utcp_manager* mtcp, uint32_t cur_ts, const PeerSegment& seg) {
    WireSegment wire(seg);
    Feed(mtcp, cur_ts, wire, RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN);
}

}  // namespace utcp_test
