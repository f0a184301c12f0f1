// Keeps the per-interface senders on which streams wait for output, and builds two parts of an
// outgoing segment: its TCP options and its checksum. A stream's nif_out selects the sender, and a
// flag in its send variables records membership of each of the control, send and ACK lists, so
// queueing twice is harmless. InitTCPSenders has to run before a stream is queued, since the add
// and remove calls use the sender they look up without a check.
#define UTCP_LOG_UNIT "tcp_out.c"
#include "utcp/tcp/tcp_out.h"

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
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/tcp/tcp_list.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_util.h"

namespace {

using utcp_list::AckLink;
using utcp_list::ControlLink;
using utcp_list::SendLink;

using utcp_list::IdHi;
using utcp_list::IdLo;

// Zeroing is all the set-up the three lists need, as an all-zero list is empty. The global sender
// gets index -1, the others their position in the table.
tcp_sender* NewSender(int32_t ifidx, tcp_sender* at) {
    memset(at, 0, sizeof(*at));
    at->ifidx = ifidx;
    return at;
}

}  // namespace

// Returns 0, or -1 with the global sender released again. The manager should arrive with
// port_senders null, because the failure path hands that pointer to rte_free before this function
// has set it. With no interfaces configured, only the global sender exists.
int InitTCPSenders(utcp_manager* mtcp) {
    const int n = std::max(CONFIG.eths_num, 0);
    // Both allocations go to the NUMA node of the calling core, so call this on the core that will
    // use the senders.
    const int socket = static_cast<int>(rte_socket_id());
    auto* global =
        static_cast<tcp_sender*>(rte_zmalloc_socket("sender", sizeof(tcp_sender), 0, socket));
    if (global == nullptr) {
        UTCP_ERRLOG("Failed to create global sender structure.\n");
        return -1;
    }
    mtcp->default_sender = NewSender(-1, global);
    if (n > 0) {
        auto* per = static_cast<tcp_sender*>(
            rte_zmalloc_socket("sender", sizeof(tcp_sender) * n, 0, socket));
        if (per == nullptr) {
            UTCP_ERRLOG("Failed to create per-nic sender structure.\n");
            FreeTCPSenders(mtcp);
            return -1;
        }
        for (int i = 0; i < n; i++) NewSender(i, &per[i]);
        mtcp->port_senders = per;
    }
    mtcp->port_sender_cnt = n;
    return 0;
}

// Pointers and count are cleared together, so a second call does nothing: rte_free ignores null.
// Streams still queued are not unlinked and keep their flags.
void FreeTCPSenders(utcp_manager* mtcp) {
    rte_free(mtcp->default_sender);
    rte_free(mtcp->port_senders);
    mtcp->default_sender = nullptr;
    mtcp->port_senders = nullptr;
    mtcp->port_sender_cnt = 0;
}

tcp_sender* GetSender(utcp_manager* mtcp, const tcp_stream* s) {
    const int nif = s->send_vars->nif_out;
    if (nif < 0) return mtcp->default_sender;
    // An interface number that no configured interface carries keeps the
    // stream on the global sender: no index outside the table.
    const int n = std::min(mtcp->port_sender_cnt, CONFIG.eths_num);
    // The match is on ifidx, but the result is the table position: if eths[1].ifidx is 3, a stream
    // with nif_out 3 gets port_senders[1].
    for (int i = 0; i < n; i++) {
        if (CONFIG.eths[i].ifidx == nif) return &mtcp->port_senders[i];
    }
    return mtcp->default_sender;
}

namespace {

// One of a sender's three lists: the stream's flag, the list and its count.
template <uint8_t tcp_send_vars::*Flag, utcp_stream_list tcp_sender::*List,
          int32_t tcp_sender::*Cnt, tcp_stream_link& (*L)(tcp_stream*)>
struct SenderList {
    // The flag is tested first because appending a stream that is already linked would overwrite
    // its links and corrupt the list.
    static void Add(utcp_manager* mtcp, tcp_stream* s) {
        if (s->send_vars->*Flag) return;
        tcp_sender* sender = GetSender(mtcp, s);
        s->send_vars->*Flag = 1;
        utcp_list::Append<L>(&(sender->*List), s);
        (sender->*Cnt)++;
    }
    // The sender is looked up afresh rather than remembered, so nif_out and the interface table
    // must not change while the flag is set; otherwise the count and tail of a different sender
    // would be altered. The sender is returned even if the stream was not listed.
    static tcp_sender* Remove(utcp_manager* mtcp, tcp_stream* s) {
        tcp_sender* sender = GetSender(mtcp, s);
        if (!(s->send_vars->*Flag)) return sender;
        s->send_vars->*Flag = 0;
        utcp_list::Remove<L>(&(sender->*List), s);
        (sender->*Cnt)--;
        return sender;
    }
};
using ControlList = SenderList<&tcp_send_vars::on_control_list, &tcp_sender::control_list,
                               &tcp_sender::control_list_cnt, ControlLink>;
using SendList = SenderList<&tcp_send_vars::on_send_list, &tcp_sender::send_list,
                            &tcp_sender::send_list_cnt, SendLink>;
using AckList = SenderList<&tcp_send_vars::on_ack_list, &tcp_sender::ack_list,
                           &tcp_sender::ack_list_cnt, AckLink>;

}  // namespace

void DumpControlList(utcp_manager*, tcp_sender* sender) {
    UTCP_ERRLOG("Dumping control list (count: %d):\n", sender->control_list_cnt);
    // Follows the links and not the count, so a disagreement between the two shows up in the log.
    for (tcp_stream* s = sender->control_list.head; s != nullptr; s = s->send_vars->control_link.tqe_next)
        UTCP_ERRLOG("Stream id: %u:%u in control list\n", s->id >> 24, s->id & 0xffffff);
}

void AddtoControlList(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    (void)cur_ts;
    ControlList::Add(mtcp, s);
}

// A stream without a send queue has no data to send, so it is logged and left off the list.
void AddtoSendList(utcp_manager* mtcp, tcp_stream* s) {
    if (s->send_vars->send_queue == nullptr) {
        UTCP_LIMITED_ERRLOG("[%d] stream: %u:%u: No send buffer available.\n", mtcp->cpu, IdHi(s),
                            IdLo(s));
        return;
    }
    SendList::Add(mtcp, s);
}

void EnqueueACK(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts, int opt) {
    (void)cur_ts;
    tcp_send_vars* sv = s->send_vars;
    // An unexpected state is only logged; the ACK is still queued below.
    if (!TCPStateOwesAcks(s->state) || s->state == TCP_ST_TIME_WAIT) {
        UTCP_LIMITED_ERRLOG("Stream %u:%u: Enqueueing ack at state %s\n", IdHi(s), IdLo(s),
                            TCPStateToString(s));
    }
    if (opt == ACK_NOW) {
        // Saturates: the count has six bits, and wrapping would forget 64
        // owed ACKs at once.
        if (sv->ack_cnt < 63) sv->ack_cnt = sv->ack_cnt + 1;
    } else if (opt == ACK_AGGREGATE) {
        // Aggregated requests share one ACK: a count of 0 becomes 1, while a count of 3 stays 3.
        if (sv->ack_cnt == 0) sv->ack_cnt = 1;
    } else if (opt == ACK_WACK) {
        sv->is_wack = 1;
    }
    // If the stream is already listed, only the count or the is_wack flag set above has changed.
    AckList::Add(mtcp, s);
}

tcp_sender* RemoveFromControlList(utcp_manager* mtcp, tcp_stream* s) {
    return ControlList::Remove(mtcp, s);
}
tcp_sender* RemoveFromSendList(utcp_manager* mtcp, tcp_stream* s) {
    return SendList::Remove(mtcp, s);
}
tcp_sender* RemoveFromACKList(utcp_manager* mtcp, tcp_stream* s) {
    return AckList::Remove(mtcp, s);
}

// Has to agree with what utcp_tcp_write_stream_options writes for the same flags. A SYN with
// everything takes 4 + 12 + 4 = 20 bytes, a later segment with timestamps 12. Each part is a
// multiple of four because the TCP header length is counted in 32-bit words.
int utcp_tcp_options_len(bool syn, bool ts, bool ws) {
    return (syn ? 4 : 0) + (ts ? 12 : 0) + (syn && ws ? 4 : 0);
}

// Returns the bytes written; opt needs room for up to 20. MSS and window scale go out only on a
// SYN, whatever ws says.
int utcp_tcp_write_stream_options(uint8_t* opt, bool syn, bool ts, bool ws, uint16_t mss,
                                  uint32_t tsval, uint32_t tsecr, uint8_t wscale) {
    int i = 0;
    if (syn) {
        opt[i++] = 2;
        opt[i++] = 4;
        // High byte first, as on the wire: 1460 becomes 5, 180.
        opt[i++] = static_cast<uint8_t>(mss >> 8);
        opt[i++] = static_cast<uint8_t>(mss & 0xff);
    }
    if (ts) {
        // Two NOPs pad the 10-byte timestamp option to 12.
        opt[i++] = 1;
        opt[i++] = 1;
        opt[i++] = 8;
        opt[i++] = 10;
        const uint32_t v = htonl(tsval), e = htonl(tsecr);
        memcpy(opt + i, &v, 4);
        memcpy(opt + i + 4, &e, 4);
        i += 8;
    }
    if (syn && ws) {
        // One NOP pads the 3-byte window scale option to 4.
        opt[i++] = 1;
        opt[i++] = 3;
        opt[i++] = 3;
        opt[i++] = wscale;
    }
    return i;
}

void utcp_tcp_write_options(uint8_t* opt, bool syn, uint16_t mss, uint32_t tsval, uint32_t tsecr,
                            uint8_t wscale) {
    // Passing ws as true is harmless without SYN, where the option is skipped: 20 bytes are
    // written for a SYN, 12 otherwise.
    utcp_tcp_write_stream_options(opt, syn, true, true, mss, tsval, tsecr, wscale);
}

// Offers the checksum to the device first and computes it in software only if that gives -1, which
// is also the result when there is no context or no dev_control hook. hdrlen covers the TCP header
// with its options.
void utcp_tcp_fill_checksum(utcp_manager* mtcp, int port, int queue, rte_ipv4_hdr* iph,
                            rte_tcp_hdr* tcph, uint16_t hdrlen, const rte_mbuf* payload,
                            uint16_t payloadlen) {
    thread_context* ctx = g_pctx[mtcp->cpu];
    int r = -1;
    if (ctx != nullptr && dpdk_module_func.dev_control != nullptr) {
        r = dpdk_module_func.dev_control(ctx, port, queue, TX_TCPIP_CKSUM, iph);
    }
    if (r != -1) return;
    // The field lies inside the summed header, so a leftover value would distort the result.
    tcph->cksum = 0;
    // The header sits at an even offset of its frame: its words are aligned.
    const void* hdr = tcph;
    if (payload == nullptr) {
        tcph->cksum = TCPCalcChecksum(static_cast<const uint16_t*>(hdr), hdrlen,
                                      iph->src_addr, iph->dst_addr);
    } else if (payload->nb_segs == 1) {
        tcph->cksum = TCPCalcChecksumNew(static_cast<const uint16_t*>(hdr), hdrlen,
                                         rte_pktmbuf_mtod(payload, const uint16_t*), payloadlen,
                                         iph->src_addr, iph->dst_addr);
    } else {
        // A payload of several buffers: the pseudo-header, the header and
        // every buffer of the chain.
        uint32_t sum = rte_ipv4_phdr_cksum(iph, 0);
        sum += rte_raw_cksum(tcph, hdrlen);
        uint16_t part = 0;
        rte_raw_cksum_mbuf(payload, 0, payloadlen, &part);
        sum += part;
        // Folds the carries back into 16 bits. One pass can carry again: 0x1ffff becomes 0x10000,
        // and the second pass makes it 1.
        sum = (sum & 0xffff) + (sum >> 16);
        sum = (sum & 0xffff) + (sum >> 16);
        tcph->cksum = static_cast<uint16_t>(~sum);
    }
}
