// Drains the sender's three per-stream lists (control packets, bare ACKs and data) and turns what
// they hold into TCP segments. Each list writer visits at most thresh streams, and each segment is
// built by SendTCPPacket, which fills in the headers, advances snd_nxt and arms the retransmission
// timer. Negative results travel back up to decide whether a stream stays queued: -1 keeps it for
// a later pass, -2 means no packet buffer, and -3 ends the data walk. The on_*_list flags and the
// list counters must change together with list membership. A pending control packet holds back
// data in ESTABLISHED, while FIN and RST wait until the data and ACK lists have let go of the
// stream.
#define UTCP_LOG_UNIT "tcp_out.c"
#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <algorithm>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/ip_out.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/tcp/tcp_list.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_util.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_list::AckLink;
using utcp_list::ControlLink;
using utcp_list::SendLink;

using utcp_list::IdHi;
using utcp_list::IdLo;

// The control packet the stream's state owes; the result of SendTCPPacket,
// or -1 when it must wait.
int SendControlPacket(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    tcp_send_vars* sv = s->send_vars;
    int ret = 0;
    switch (s->state) {
        case TCP_ST_SYN_SENT:
            ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_SYN, nullptr, 0);
            break;
        case TCP_ST_SYN_RCVD:
            // Rewinding to iss lets a repeated SYN-ACK reuse the same sequence number. Each send
            // moves snd_nxt on by one, so with iss 700 a second attempt would otherwise go out as
            // 701.
            s->snd_nxt = sv->iss;
            ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_SYN | TCP_FLAG_ACK, nullptr, 0);
            break;
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
        case TCP_ST_FIN_WAIT_2:
        case TCP_ST_TIME_WAIT:
            ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_ACK, nullptr, 0);
            break;
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_LAST_ACK:
            // The FIN follows the data and the ACKs.
            if (sv->on_send_list || sv->on_ack_list) return -1;
            ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0);
            break;
        case TCP_ST_CLOSING:
            // Once the FIN is out, snd_nxt stands past fss and only an ACK is owed. If snd_nxt is
            // back at fss, the FIN has to go again: with fss 5000, 5001 gives an ACK and 5000
            // gives FIN and ACK.
            if (!sv->is_fin_sent || s->snd_nxt == sv->fss) {
                ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_FIN | TCP_FLAG_ACK, nullptr, 0);
            } else {
                ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_ACK, nullptr, 0);
            }
            break;
        case TCP_ST_CLOSED:
            UTCP_LIMITED_ERRLOG("stream: %u:%u: Try sending RST (TCP_ST_CLOSED)\n", IdHi(s),
                                IdLo(s));
            if (sv->on_send_list || sv->on_ack_list) return -1;
            ret = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_RST, nullptr, 0);
            // The stream must not be touched after this. A non-negative result also covers a RST
            // dropped for lack of a route, so the stream goes in that case too. On a negative
            // result it survives and the caller requeues it.
            if (ret >= 0) DestroyTCPStream(mtcp, s);
            break;
        // Other states owe nothing; the result stays 0, so the stream leaves the control list
        // without a packet.
        default:
            break;
    }
    return ret;
}

// Drops pending ACKs and the window probe together with the list membership. The stream must be on
// the ACK list when this is called, since the removal and the count are unconditional.
void ClearAcks(tcp_sender* sender, tcp_stream* s) {
    tcp_send_vars* sv = s->send_vars;
    sv->on_ack_list = 0;
    sv->ack_cnt = 0;
    sv->is_wack = 0;
    utcp_list::Remove<AckLink>(&sender->ack_list, s);
    sender->ack_list_cnt--;
}

// What a segment sent (or lost before the wire) consumes: snd_nxt moves
// past it, and sequence space arms the timer. Answers the bytes consumed.
int TakeSequenceSpace(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts, uint8_t flags,
                      uint16_t payloadlen) {
    tcp_send_vars* sv = s->send_vars;
    int consumed = payloadlen;
    // SYN and FIN each occupy one sequence number although they carry no bytes. A 1448-byte data
    // segment consumes 1448, a bare FIN 1, and a pure ACK, window probe or RST 0, which leaves the
    // timer alone.
    if ((flags & (TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0) consumed++;
    s->snd_nxt += static_cast<uint32_t>(consumed);
    if (consumed != 0) {
        sv->ts_rto = cur_ts + sv->rto;
        AddtoRTOList(mtcp, s, cur_ts);
    }
    return consumed;
}

}  // namespace
// Returns the number of streams visited, including those put back. The tail is remembered at the
// start so that streams appended again during the walk are not visited twice in one call.
int WriteTCPControlList(utcp_manager* mtcp, tcp_sender* sender, uint32_t cur_ts, int thresh) {
    thresh = std::min(thresh, sender->control_list_cnt);
    tcp_stream** end = sender->control_list.tail;
    int cnt = 0;
    tcp_stream* next = nullptr;
    for (tcp_stream* s = sender->control_list.head; s != nullptr && cnt < thresh; s = next) {
        cnt++;
        const bool last = utcp_list::IsTailLink<ControlLink>(end, s);
        // The successor is read before the send, because the stream may be requeued or destroyed
        // by it.
        next = ControlLink(s).tqe_next;
        tcp_send_vars* sv = s->send_vars;
        utcp_list::Remove<ControlLink>(&sender->control_list, s);
        sender->control_list_cnt--;
        if (!sv->on_control_list) {
            UTCP_LIMITED_ERRLOG("stream: %u:%u: not on control list.\n", IdHi(s), IdLo(s));
        } else {
            // Cleared ahead of the send: a closed stream may no longer exist once
            // SendControlPacket returns 0 or more, so the flag is written afterwards only on
            // failure.
            sv->on_control_list = 0;
            const int ret = SendControlPacket(mtcp, s, cur_ts);
            if (ret == -2) {
                // No packet buffer: the order of control packets survives
                // the shortage, and the walk ends for this turn.
                sv->on_control_list = 1;
                utcp_list::Prepend<ControlLink>(&sender->control_list, s);
                sender->control_list_cnt++;
                break;
            }
            // Other failures, such as a FIN still waiting for data or ACKs, go to the back so that
            // they do not hold up the streams behind them.
            if (ret < 0) {
                sv->on_control_list = 1;
                utcp_list::Append<ControlLink>(&sender->control_list, s);
                sender->control_list_cnt++;
            }
        }
        if (last) break;
    }
    return cnt;
}

// Sends the owed ACKs and window probes of up to thresh streams and returns how many were visited.
// Unlike the control walk, a stream stays in place on the list until everything it owes has gone
// out.
int WriteTCPACKList(utcp_manager* mtcp, tcp_sender* sender, uint32_t cur_ts, int thresh) {
    tcp_stream** end = sender->ack_list.tail;
    int cnt = 0;
    tcp_stream* next = nullptr;
    for (tcp_stream* s = sender->ack_list.head; s != nullptr && cnt < thresh; s = next) {
        cnt++;
        const bool last = utcp_list::IsTailLink<AckLink>(end, s);
        next = AckLink(s).tqe_next;
        tcp_send_vars* sv = s->send_vars;
        if (!sv->on_ack_list) {
            UTCP_LIMITED_ERRLOG("stream: %u:%u: not on ack list.\n", IdHi(s), IdLo(s));
            utcp_list::Remove<AckLink>(&sender->ack_list, s);
            sender->ack_list_cnt--;
            if (last) break;
            continue;
        }
        if (TCPStateOwesAcks(s->state)) {
            // What the receive side expects next: a stream that has had no
            // payload yet has no receive queue and expects irs + 1 (so its
            // window probes go out too). An ACK for a FIN (rcv_nxt beyond
            // that) is left to the control list.
            const zsock_rcv_queue* rq = s->recv_vars->recv_queue;
            const uint32_t expected = rq != nullptr
                                          ? static_cast<uint32_t>(rq->head_seq + rq->merged_len)
                                          : s->recv_vars->irs + 1;
            // With head_seq 1000 and merged_len 500 the expected value is 1500. An rcv_nxt of 1500
            // sends the ACKs here, while 1501, after a FIN, takes the branch that clears them.
            if (!TCP_TS_BEFORE(expected, s->rcv_nxt)) {
                // One segment goes out per counted ACK, so duplicate ACKs keep their number. The
                // count drops only after a successful send; a failure leaves the remainder for the
                // next pass.
                while (sv->ack_cnt > 0) {
                    if (SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_ACK, nullptr, 0) < 0) break;
                    sv->ack_cnt = sv->ack_cnt - 1;
                }
                if (sv->is_wack) {
                    sv->is_wack = 0;
                    if (SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_ACK | TCP_FLAG_WACK, nullptr, 0) <
                        0)
                        sv->is_wack = 1;
                }
                if (sv->ack_cnt == 0 && !sv->is_wack) {
                    sv->on_ack_list = 0;
                    utcp_list::Remove<AckLink>(&sender->ack_list, s);
                    sender->ack_list_cnt--;
                }
            } else {
                ClearAcks(sender, s);
            }
        } else {
            UTCP_LIMITED_ERRLOG(
                "Stream<%p> %u:%u (%s): Try sending socket<%p> ack at not proper state<%d>. seq: "
                "%u, ack_seq: %u, "
                "on_control_list: %u\n",
                static_cast<void*>(s), IdHi(s), IdLo(s), TCPStateToString(s),
                static_cast<void*>(s->socket), s->state, s->snd_nxt, s->rcv_nxt,
                sv->on_control_list);
            ClearAcks(sender, s);
        }
        // A control packet that was held back is queued once no data is pending. If ACKs are still
        // owed at that point, SendControlPacket answers -1 for a FIN and the stream simply waits
        // on the control list.
        if (s->control_wait && !sv->on_send_list) {
            s->control_wait = 0;
            AddtoControlList(mtcp, s, cur_ts);
        }
        if (last) break;
    }
    return cnt;
}

// Sends data for up to thresh streams and returns how many were visited. Each stream is unlinked
// first, and send_list_cnt is lowered only when it really leaves, so putting it back needs no
// adjustment of the count or of on_send_list.
int WriteTCPDataList(utcp_manager* mtcp, tcp_sender* sender, uint32_t cur_ts, int thresh) {
    tcp_stream** end = sender->send_list.tail;
    int cnt = 0;
    tcp_stream* next = nullptr;
    for (tcp_stream* s = sender->send_list.head; s != nullptr && cnt < thresh; s = next) {
        cnt++;
        const bool last = utcp_list::IsTailLink<SendLink>(end, s);
        next = SendLink(s).tqe_next;
        tcp_send_vars* sv = s->send_vars;
        utcp_list::Remove<SendLink>(&sender->send_list, s);
        if (!sv->on_send_list) {
            UTCP_LIMITED_ERRLOG("stream: %u:%u: not on send list.\n", IdHi(s), IdLo(s));
            sender->send_list_cnt--;
            if (last) break;
            continue;
        }
        int r = 0;
        if (s->state == TCP_ST_ESTABLISHED && sv->on_control_list) {
            // Its control packet goes first.
            utcp_list::Append<SendLink>(&sender->send_list, s);
            if (last) break;
            continue;
        }
        // In any other state nothing is sent: r stays 0 and the stream falls off the send list.
        if (s->state == TCP_ST_ESTABLISHED || s->state == TCP_ST_FIN_WAIT_1 ||
            s->state == TCP_ST_CLOSE_WAIT || s->state == TCP_ST_LAST_ACK) {
            r = WriteStreamData(mtcp, s, cur_ts);
        }
        // A negative result keeps the stream queued at the back. -3 also stops the walk for this
        // turn, while -1 lets the next stream have its go.
        if (r < 0) {
            utcp_list::Append<SendLink>(&sender->send_list, s);
            if (r == -3) break;
            if (last) break;
            continue;
        }
        sv->on_send_list = 0;
        sender->send_list_cnt--;
        // The data segments carried the acknowledgement.
        sv->ack_cnt = static_cast<uint8_t>(std::max(0, static_cast<int>(sv->ack_cnt) - r));
        if (s->control_wait && !sv->on_ack_list) {
            s->control_wait = 0;
            AddtoControlList(mtcp, s, cur_ts);
        }
        if (last) break;
    }
    return cnt;
}

// Builds and emits one segment, returning the sequence space consumed or a negative code.
// Ownership of payload depends on the result: on a negative one the caller still holds it and must
// free it, otherwise it has been chained to the packet or freed here. Freeing it here on a failure
// path would release it twice, because WriteStreamData does so itself.
int SendTCPPacket(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts, uint8_t flags,
                  rte_mbuf* payload, uint16_t payloadlen) {
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    const bool syn = (flags & TCP_FLAG_SYN) != 0;
    // Our own SYN offers timestamps and window scaling; later segments keep
    // only what the peer's SYN offered too (wscale_me is 0 without it).
    const bool ts = s->saw_timestamp || (syn && s->state == TCP_ST_SYN_SENT);
    const bool ws = syn && sv->wscale_me != 0;
    const int optlen = utcp_tcp_options_len(syn, ts, ws);
    // Without segmentation offload, options count against the MSS: with mss 1460 and 12 option
    // bytes, at most 1448 payload bytes pass. The check comes before a buffer is taken, so nothing
    // needs undoing.
    if (payload != nullptr && !sv->tso_on && payloadlen + optlen > sv->mss) {
        utcp_count(mtcp->tcp_stat.invalid_payload_len);
        s->stats.invalid_payload_len++;
        return -1;
    }
    const uint16_t hdrlen = static_cast<uint16_t>(20 + optlen);
    const uint16_t tcplen = static_cast<uint16_t>(hdrlen + payloadlen);
    // The payload is chained, not copied: the header buffer holds the
    // headers only.
    rte_mbuf* m = payload != nullptr ? utcp_ip_output_chained(mtcp, s, tcplen, hdrlen, cur_ts)
                                     : IPOutput(mtcp, s, tcplen, cur_ts);
    if (m == nullptr && sv->nif_out >= 0 && sv->dst_haddr != nullptr) return -2;  // no buffer
    if (m == nullptr) {
        // No route or no MAC for the next hop (an ARP request is out): the
        // segment is as good as lost on the wire. It leaves the lists and
        // its sequence space arms the timer, so it goes again on timeout
        // and the retry limits end a peer nobody answers for.
        if (payload != nullptr) rte_pktmbuf_free(payload);
        // Same precedence as in the normal path below, where a window probe overrides FIN. The FIN
        // counts as sent even though it never left, so the timeout handles it like a lost one.
        if ((flags & TCP_FLAG_FIN) != 0 && (flags & TCP_FLAG_WACK) == 0) sv->is_fin_sent = 1;
        return TakeSequenceSpace(mtcp, s, cur_ts, flags, payloadlen);
    }
    *utcp_mbuf_queue_idx(m) = static_cast<uint32_t>(s->hw_queue);
    // The first buffer's data_len covers headers only, while pkt_len spans the whole chain. A
    // payload of one segment makes nb_segs 2.
    if (payload != nullptr) {
        m->next = payload;
        m->data_len = static_cast<uint16_t>(TCP_HDR_OFFSET + hdrlen);
        m->pkt_len = m->data_len + payloadlen;
        m->nb_segs = static_cast<uint16_t>(1 + payload->nb_segs);
    }
    auto* iph = rte_pktmbuf_mtod_offset(m, rte_ipv4_hdr*, 14);
    auto* tcph = rte_pktmbuf_mtod_offset(m, rte_tcp_hdr*, TCP_HDR_OFFSET);
    memset(tcph, 0, 20 + optlen);
    tcph->src_port = s->sport;
    tcph->dst_port = s->dport;

    // Flags are copied one by one because TCP_FLAG_WACK only steers this method and must not reach
    // the header.
    uint8_t wire = 0;
    if (syn) {
        wire |= TCP_FLAG_SYN;
        if (s->snd_nxt != sv->iss) {
            UTCP_LIMITED_ERRLOG("stream: %u:%u: weird SYN sequence. snd_nxt: %u, iss: %u\n",
                                IdHi(s), IdLo(s), s->snd_nxt, sv->iss);
        }
    }
    if (flags & TCP_FLAG_RST) wire |= TCP_FLAG_RST;
    if (flags & TCP_FLAG_PSH) wire |= TCP_FLAG_PSH;
    uint32_t seq = s->snd_nxt;
    if (flags & TCP_FLAG_WACK) {
        // One below snd_nxt is a number the peer has already passed, so it answers with an ACK
        // that carries its current window. No sequence space is used.
        seq = s->snd_nxt - 1;
    } else if (flags & TCP_FLAG_FIN) {
        wire |= TCP_FLAG_FIN;
        if (sv->fss == 0)
            UTCP_LIMITED_ERRLOG("stream %u:%u: not fss set. closed: %u\n", IdHi(s), IdLo(s),
                                s->closed);
        seq = sv->fss;
        sv->is_fin_sent = 1;
    }
    tcph->sent_seq = htonl(seq);
    if (flags & TCP_FLAG_ACK) {
        wire |= TCP_FLAG_ACK;
        tcph->recv_ack = htonl(s->rcv_nxt);
        // WriteStreamData measures its wait before a window probe from this time. Data segments
        // carry ACK as well, so they restart that wait too.
        sv->ts_lastack_sent = cur_ts;
        sv->last_ack_sent_seq = s->rcv_nxt;
        s->last_activity_ts = cur_ts;
        UpdateTimeoutList(mtcp, s);
    }
    tcph->tcp_flags = wire;

    // The window in a SYN is never scaled; later ones are shifted. With rcv_wnd 1000000 and a
    // shift of 7 the field holds 7812. A small window can shift down to 0, as 100 does, and then
    // need_wnd_adv records that the peer was told to stop.
    uint32_t window = syn ? rv->rcv_wnd : rv->rcv_wnd >> sv->wscale_me;
    if (window >= 65535) window = 65535;
    if (window == 0) s->need_wnd_adv = 1;
    tcph->rx_win = htons(static_cast<uint16_t>(window));

    utcp_tcp_write_stream_options(reinterpret_cast<uint8_t*>(tcph + 1), syn, ts, ws, sv->mss,
                                  cur_ts, rv->ts_recent, sv->wscale_me);
    // The header length is stored in 32-bit words in the upper four bits: 20 + 12 bytes gives 8
    // words, hence 0x80. The option length must be a multiple of 4, or the division would cut it
    // short.
    tcph->data_off = static_cast<uint8_t>(((20 + optlen) / 4) << 4);

    // Comes after every header field and option is written, since the checksum covers them along
    // with the payload.
    utcp_tcp_fill_checksum(mtcp, sv->nif_out, s->hw_queue, iph, tcph, hdrlen, payload, payloadlen);

    return TakeSequenceSpace(mtcp, s, cur_ts, flags, payloadlen);
}

// Sends segments until the queue in use is empty, the window closes or a resource runs out.
// Returns the number of packets sent, which the caller subtracts from the owed ACKs, or a negative
// code that keeps the stream on the send list.
int WriteStreamData(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    tcp_send_vars* sv = s->send_vars;
    zsock_snd_queue* q = sv->send_queue;
    int packets = 0;
    bool retrans = false;
    for (;;) {
        const uint32_t seq = s->snd_nxt;
        // A snd_nxt below the head of the send queue means it was moved back, so those bytes come
        // from the retransmit queue. This is decided anew for each segment, so one call can finish
        // resending and go on to new data.
        retrans = TCP_TS_BEFORE(seq, q->sndq_head_seq);
        if (retrans ? q->rtxq_len == 0 : q->sndq_len == 0) break;

        // Room left is the smaller window minus the bytes in flight: peer_wnd 10000, cwnd 8000,
        // snd_una 1000 and seq 4000 leave 5000. The signed 64-bit type lets the result go negative
        // when a window shrinks below what is already in flight.
        const int64_t window = static_cast<int64_t>(std::min(sv->peer_wnd, sv->cwnd)) -
                               static_cast<int64_t>(static_cast<uint32_t>(seq - sv->snd_una));
        // Less than a full segment of room is refused only while data is in flight, which avoids
        // tiny segments. With nothing outstanding, a small window is used, as no ACK would be
        // coming to open it.
        if (window <= 0 || (window < sv->mss && sv->snd_una != seq)) {
            // The window is full. When it is the peer's, ask for its window
            // once it has stayed shut for a while.
            if (sv->cwnd >= sv->peer_wnd && static_cast<int32_t>(cur_ts - sv->ts_lastack_sent) >
                                                static_cast<int32_t>(TCP_WACK_AFTER_MS)) {
                EnqueueACK(mtcp, s, cur_ts, ACK_WACK);
            }
            utcp_count(mtcp->tcp_stat.full_peer_win);
            s->stats.full_peer_win++;
            return -3;
        }
        const uint32_t len = static_cast<uint32_t>(
            std::min<int64_t>(window, sv->tso_on ? sv->tso_seg_size : sv->eff_mss));
        // No segment size known yet: nothing can be cut (a zero-length cut
        // would never advance).
        if (len == 0) break;

        snd_seg* seg = xmit_pkt(q, seq, len, retrans ? 1 : 0);
        if (seg == nullptr) {
            utcp_count(mtcp->tcp_stat.xmit_queue_empty);
            s->stats.xmit_queue_empty++;
            break;
        }
        rte_mbuf* pm = nullptr;
        if (!seg->zc) {
            pm = static_cast<rte_mbuf*>(seg->buf);
            // The extra reference goes to the outgoing packet, so the segment keeps its buffer for
            // a possible resend after the packet is freed.
            rte_mbuf_refcnt_update(pm, 1);
        } else {
            pm = tcp_snd_seg_to_mbuf(q, seg);
        }
        if (pm == nullptr) {
            // Only new data is handed back to the send queue on failure; a resent segment is not
            // pushed there.
            if (!retrans) push_seg_back(q, seg);
            utcp_count(mtcp->tcp_stat.no_snd_seg);
            s->stats.no_snd_seg++;
            break;
        }
        const int r = SendTCPPacket(mtcp, s, cur_ts, TCP_FLAG_ACK | TCP_FLAG_PSH, pm,
                                    static_cast<uint16_t>(seg->len));
        // A negative result leaves pm with this method, so the reference taken above is dropped
        // here. snd_nxt has not moved, and the next pass starts from the same byte.
        if (r < 0) {
            rte_pktmbuf_free(pm);
            if (!retrans) push_seg_back(q, seg);
            return -3;
        }
        // Resent bytes were taken off already: the room never wraps.
        sv->snd_wnd = sv->snd_wnd > seg->len ? sv->snd_wnd - seg->len : 0;
        packets++;
        utcp_count(mtcp->tcp_stat.tcp_out);
        s->stats.tcp_out++;
        if (retrans) {
            utcp_count(mtcp->tcp_stat.retransmits);
            s->stats.retransmits++;
            continue;
        }
        // New data enters the retransmit queue only after it was sent; resent segments skip this
        // through the continue above.
        enqueue_to_retrans_queue(q, seg);
    }
    // A non-empty backlog keeps the stream on the send list even if packets went out in this call.
    if (!TAILQ_EMPTY(&q->backlog)) return -1;
    return packets;
}
