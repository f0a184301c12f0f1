#define UTCP_LOG_UNIT "tcp_in.c"
#include "utcp/tcp/tcp_in.h"

#include <arpa/inet.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_tcp.h>

#include <algorithm>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/flow.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_util.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/base/utcp_clock.h"


// A peer can make any of these lines repeat once per segment: each call site
// is rate-limited. The name is the step the line belongs to.
#define TCPIN_LOG_AS(level, name, ...)                                             \
    do {                                                                           \
        static utcp_log_limit tcpin_limit_;                                        \
        if (utcp_log_wanted(level) && utcp_log_limit_pass(&tcpin_limit_, (level))) \
            utcp_log((level), UTCP_LOG_UNIT, __LINE__, (name), __VA_ARGS__);       \
    } while (0)
#define TCPIN_ERR(...) TCPIN_LOG_AS(UTCP_LOG_ERROR, __func__, __VA_ARGS__)
#define SID(s) ((s)->id >> 24), ((s)->id & 0xffffff)

namespace {

inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) < 0; }

// What the handlers read of one segment.
struct Segment {
    const rte_tcp_hdr* th;
    uint32_t seq;
    uint32_t ack_seq;
    uint16_t window;
    uint8_t flags;
    uint8_t* payload;
    int payloadlen;
    const uint8_t* opts;
    int optlen;
};

inline bool Has(const Segment& g, uint8_t flag) { return (g.flags & flag) != 0; }

// The peer's window before the segment in hand: the per-stream steps store
// the segment's window before acknowledgement processing looks at it, which
// compares the window with the one the peer advertised before (to tell a
// window update and a duplicate ACK). Set while ProcessTCPPacket handles a
// segment of that stream, on the core's own thread.
struct WindowBefore {
    const tcp_stream* stream = nullptr;
    uint32_t peer_wnd = 0;
};
thread_local WindowBefore t_window_before;

struct WindowBeforeScope {
    WindowBeforeScope(const tcp_stream* s, uint32_t wnd) { t_window_before = {s, wnd}; }
    ~WindowBeforeScope() { t_window_before = {}; }
};

uint32_t PeerWindowBefore(const tcp_stream* s) {
    return t_window_before.stream == s ? t_window_before.peer_wnd : s->send_vars->peer_wnd;
}

const uint8_t* OptionsOf(const rte_tcp_hdr* th) {
    return reinterpret_cast<const uint8_t*>(th) + sizeof(rte_tcp_hdr);
}
int OptionLengthOf(const rte_tcp_hdr* th) {
    return ((th->data_off >> 4) << 2) - static_cast<int>(sizeof(rte_tcp_hdr));
}

// The peer's window scaled by its option; a scale above the protocol's
// largest is taken as the largest (no shift past the width).
uint32_t ScaledWindow(const tcp_stream* s, uint16_t window, bool syn) {
    if (syn) return window;
    return static_cast<uint32_t>(window) << std::min(s->send_vars->wscale_peer, UTCP_MAX_WSCALE);
}

// The window a stream is established with: 2 x mss while it still holds
// the initial marker, else mss.
uint32_t EstablishedCwnd(const tcp_stream* s) {
    const tcp_send_vars* sv = s->send_vars;
    return sv->cwnd == tcp_init_cwnd.load(std::memory_order_relaxed) ? 2u * sv->mss : sv->mss;
}

void SetState(tcp_stream* s, uint8_t state, const char* name) {
    s->state = state;
    UTCP_DEBUGLOG(UTCP_LOG_STATE, "stream: %u:%u: %s\n", SID(s), name);
}

// A listener bound to the segment's destination, or bound to 0 while some
// configured interface has that address, takes the SYN.
bool ListenerTakes(const listen_ctx* l, uint32_t daddr, uint16_t dport) {
    if (l == nullptr || l->socket == nullptr) return false;
    const sockaddr_in& bound = l->socket->saddr;
    if (bound.sin_port != dport) return false;
    if (bound.sin_addr.s_addr == daddr) return true;
    if (bound.sin_addr.s_addr != 0) return false;
    int n = std::clamp(CONFIG.eths_num, 0, UTCP_MAX_ETHPORTS);
    for (int i = 0; i < n; i++) {
        if (CONFIG.eths[i].ip == daddr) return true;
    }
    return false;
}

// The hardware queue of a passively opened stream: the queue its SYN's RSS
// hash names.
int PassiveQueue(utcp_manager* mtcp, const rte_mbuf* m) {
    uint32_t hash = m != nullptr ? m->hash.rss : 0;
    if (CONFIG.s_hash || CONFIG.qelpo_hash) return GetHwRSSQueue(hash, 127, CONFIG.hw_queue_num);
    const thread_context* ctx =
        mtcp->cpu >= 0 && mtcp->cpu < UTCP_MAX_CPUS ? g_pctx[mtcp->cpu] : nullptr;
    if (ctx == nullptr || ctx->queue_cnt <= 0) return 0;
    int cnt = std::min<int>(ctx->queue_cnt, UTCP_MAX_HW_QUEUES);
    uint32_t mask = (cnt & (cnt - 1)) == 0 ? 127 : 511;
    int k = GetHwRSSQueue(hash, mask, cnt);
    return ctx->queues[k];
}

void Reply(utcp_manager* mtcp, uint32_t cur_ts, const rte_ipv4_hdr* iph, const Segment& g,
           uint32_t seq, uint32_t ack_seq, uint8_t flags) {
    SendTCPPacketStandalone(mtcp, iph->dst_addr, g.th->dst_port, iph->src_addr, g.th->src_port, seq,
                            ack_seq, 0, flags, nullptr, 0, cur_ts, 0);
}

// A segment of no stream: an acceptable SYN opens one (returned); anything
// else is answered as TCP asks and dropped.
tcp_stream* HandleStreamless(utcp_manager* mtcp, uint32_t cur_ts, const rte_mbuf* m,
                             const rte_ipv4_hdr* iph, const Segment& g) {
    if (Has(g, TCP_FLAG_SYN) && !Has(g, TCP_FLAG_ACK)) {
        listen_ctx* l = utcp_find_listener(mtcp, iph->dst_addr, g.th->dst_port);
        if (ListenerTakes(l, iph->dst_addr, g.th->dst_port) && l->half_open >= std::max(l->backlog, 1) &&
            l->ho_oldest != nullptr) {
            // Its half-open quota is full (a SYN flood, most likely): the
            // oldest half-open stream gives its place to this SYN, so that an
            // honest peer still gets in while a flood lasts.
            TCPIN_LOG_AS(UTCP_LOG_WARN, "HandlePassiveOpen",
                         "Listener's half-open connections at its backlog %d, dropping the oldest.\n",
                         l->backlog);
            DestroyTCPStream(mtcp, l->ho_oldest);
        }
        if (ListenerTakes(l, iph->dst_addr, g.th->dst_port)) {
            tcp_stream* s = CreateTCPStream(mtcp, nullptr, UTCP_SOCK_STREAM, iph->dst_addr,
                                            g.th->dst_port, iph->src_addr, g.th->src_port);
            if (s != nullptr) {
                s->recv_vars->irs = g.seq;
                s->send_vars->peer_wnd = g.window;
                s->rcv_nxt = g.seq;
                s->send_vars->cwnd = tcp_init_cwnd.load(std::memory_order_relaxed);
                ParseTCPOptions(s, cur_ts, g.opts, g.optlen);
                s->hw_queue = PassiveQueue(mtcp, m);
                AddHalfOpen(l, s);
                TCPIN_LOG_AS(UTCP_LOG_NOTICE, __func__,
                             "NEW stream: %u:%u: (STATE: %d), (QUEUE: %d)\n", SID(s), s->state,
                             s->hw_queue);
                return s;
            }
            TCPIN_LOG_AS(UTCP_LOG_ERROR, "HandlePassiveOpen",
                         "INFO: Could not allocate tcp_stream!\n");
            TCPIN_LOG_AS(UTCP_LOG_ERROR, "CreateNewFlowHTEntry",
                         "Not available space in flow pool.\n");
        } else {
            TCPIN_LOG_AS(UTCP_LOG_WARN, "CreateNewFlowHTEntry", "Refusing SYN packet.\n");
        }
        Reply(mtcp, cur_ts, iph, g, 0, g.seq + g.payloadlen + 1, TCP_FLAG_RST | TCP_FLAG_ACK);
    } else if (!Has(g, TCP_FLAG_RST)) {
        if (Has(g, TCP_FLAG_ACK)) {
            Reply(mtcp, cur_ts, iph, g, g.ack_seq, 0, TCP_FLAG_RST);
        } else {
            Reply(mtcp, cur_ts, iph, g, 0, g.seq + g.payloadlen, TCP_FLAG_RST | TCP_FLAG_ACK);
        }
    }
    char dip[INET_ADDRSTRLEN];
    char sip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &iph->dst_addr, dip, sizeof(dip));
    inet_ntop(AF_INET, &iph->src_addr, sip, sizeof(sip));
    const thread_context* ctx =
        mtcp->cpu >= 0 && mtcp->cpu < UTCP_MAX_CPUS ? g_pctx[mtcp->cpu] : nullptr;
    TCPIN_ERR("new stream create failed.<cpu:%d,q:%p; dip:%s:%d,sip:%s:%d>\n", mtcp->cpu,
              ctx != nullptr ? static_cast<const void*>(ctx->queues) : nullptr, dip,
              ntohs(g.th->dst_port), sip, ntohs(g.th->src_port));
    return nullptr;
}

// The timestamp and window tests of a stream that is established or later;
// false drops the segment (with the answer already asked for).
bool PassesTimestampAndWindow(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s,
                              const Segment& g) {
    tcp_recv_vars* rv = s->recv_vars;
    tcp_send_vars* sv = s->send_vars;
    bool have_ts = false;
    tcp_timestamp ts{};
    if (!Has(g, TCP_FLAG_RST) && s->saw_timestamp) {
        if (!ParseTCPTimestamp(s, &ts, g.opts, g.optlen)) {
            s->no_timestamp_cnt++;
            return false;
        }
        have_ts = true;
        if (SeqBefore(ts.ts_val, rv->ts_recent)) {
            uint32_t age = static_cast<uint32_t>(utcp_wall_ms()) - rv->ts_recent_wall_ms;
            if (age <= UTCP_TS_MAX_AGE_MS) {
                s->paws_cnt++;
                EnqueueACK(mtcp, s, cur_ts, ACK_NOW);
                return false;
            }
        } else {
            rv->ts_last_ts_upd = cur_ts;
            rv->ts_lastack_rcvd = ts.ts_ref;
        }
    }
    int32_t reach = static_cast<int32_t>(g.seq + static_cast<uint32_t>(g.payloadlen) - s->rcv_nxt);
    if (reach < 0 || static_cast<uint32_t>(reach) > rv->rcv_wnd) {
        s->stats.invalid_tcp_seq++;
        utcp_count(mtcp->tcp_stat.invalid_tcp_seq);
        if (Has(g, TCP_FLAG_RST)) return false;
        if (s->state == TCP_ST_ESTABLISHED) {
            bool probe_or_old = s->rcv_nxt == g.seq + 1 || !SeqAfter(g.seq, s->rcv_nxt);
            EnqueueACK(mtcp, s, cur_ts, probe_or_old ? ACK_AGGREGATE : ACK_NOW);
        } else if (s->state == TCP_ST_TIME_WAIT) {
            AddtoTimewaitList(mtcp, s, cur_ts);
            AddtoControlList(mtcp, s, cur_ts);
        } else {
            AddtoControlList(mtcp, s, cur_ts);
        }
        return false;
    }
    // A blind segment may carry any TSval: only one that moves the
    // connection on (new data or FIN in order, or an ACK of new data) is
    // believed, so a forged TSval far ahead cannot make every honest segment
    // fail the test.
    const uint32_t end = g.seq + static_cast<uint32_t>(g.payloadlen) + (Has(g, TCP_FLAG_FIN) ? 1u : 0u);
    const bool advances_rcv = !SeqAfter(g.seq, s->rcv_nxt) && SeqAfter(end, s->rcv_nxt);
    // Sent so far: a rewound snd_nxt (a resend) may lie below it.
    const uint32_t sent = (sv->send_queue != nullptr ? sv->send_queue->sndq_head_seq : s->snd_nxt) +
                          (sv->is_fin_sent ? 1u : 0u);
    const bool acks_new =
        Has(g, TCP_FLAG_ACK) && SeqAfter(g.ack_seq, sv->snd_una) && !SeqAfter(g.ack_seq, sent);
    if (have_ts && !SeqAfter(g.seq, sv->last_ack_sent_seq) && (advances_rcv || acks_new)) {
        rv->ts_recent = ts.ts_val;
        rv->ts_recent_wall_ms = static_cast<uint32_t>(utcp_wall_ms());
    }
    return true;
}

// The ACK that answers a segment a synchronised stream refuses: what the
// window test answers a segment outside the window with.
void ChallengeAck(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s) {
    if (s->state == TCP_ST_ESTABLISHED) {
        EnqueueACK(mtcp, s, cur_ts, ACK_NOW);
    } else {
        AddtoControlList(mtcp, s, cur_ts);
    }
}

// An RST on a stream past SYN_SENT ends it here; true when it was handled.
bool HandleReset(utcp_manager* mtcp, tcp_stream* s, const Segment& g) {
    s->have_reset = 1;
    if (s->state <= TCP_ST_SYN_SENT) return false;
    switch (s->state) {
        case TCP_ST_SYN_RCVD:
            if (g.ack_seq == s->snd_nxt) {
                s->state = TCP_ST_CLOSED;
                s->close_reason = TCP_CR_RESET;
                DestroyTCPStream(mtcp, s);
            }
            break;
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_FIN_WAIT_2:
        case TCP_ST_CLOSING:
        case TCP_ST_LAST_ACK:
        case TCP_ST_TIME_WAIT:
            s->state = TCP_ST_CLOSED;
            s->close_reason = TCP_CR_CLOSE;
            DestroyTCPStream(mtcp, s);
            break;
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
            TCPIN_LOG_AS(UTCP_LOG_ERROR, "NotifyConnectionReset",
                         "stream: %u:%u: Notifying connection reset.\n", SID(s));
            s->state = TCP_ST_CLOSED;
            s->close_reason = TCP_CR_RESET;
            RaiseCloseEvent(mtcp, s);
            break;
        default:
            break;
    }
    return true;
}

void Handle_TCP_ST_SYN_SENT(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    if (!Has(g, TCP_FLAG_ACK)) {
        if (Has(g, TCP_FLAG_RST) || !Has(g, TCP_FLAG_SYN)) return;
        // Simultaneous open.
        SetState(s, TCP_ST_SYN_RCVD, "TCP_ST_SYN_RCVD");
        s->snd_nxt = sv->iss;
        AddtoControlList(mtcp, s, cur_ts);
        return;
    }
    if (!SeqAfter(g.ack_seq, sv->iss) || SeqAfter(g.ack_seq, s->snd_nxt)) {
        if (!Has(g, TCP_FLAG_RST)) {
            SendTCPPacketStandalone(mtcp, s->saddr, s->sport, s->daddr, s->dport, g.ack_seq, 0, 0,
                                    TCP_FLAG_RST, nullptr, 0, cur_ts, 0);
        }
        return;
    }
    sv->snd_una++;
    if (Has(g, TCP_FLAG_RST)) {
        s->state = TCP_ST_CLOSE_WAIT;
        s->close_reason = TCP_CR_RESET;
        if (s->socket != nullptr) {
            RaiseErrorEvent(mtcp, s);
        } else {
            DestroyTCPStream(mtcp, s);
        }
        return;
    }
    if (!Has(g, TCP_FLAG_SYN)) return;
    rv->irs = g.seq;
    s->snd_nxt = g.ack_seq;
    sv->peer_wnd = g.window;
    rv->snd_wl1 = rv->irs - 1;
    s->rcv_nxt = rv->irs + 1;
    rv->last_ack_seq = g.ack_seq;
    ParseTCPOptions(s, cur_ts, g.opts, g.optlen);
    sv->cwnd = EstablishedCwnd(s);
    sv->ssthresh = 10u * sv->mss;
    UpdateRetransmissionTimer(mtcp, s, cur_ts);
    sv->nrtx = 0;
    RemoveFromRTOList(mtcp, s);
    SetState(s, TCP_ST_ESTABLISHED, "TCP_ST_ESTABLISHED");
    if (s->socket != nullptr) {
        RaiseWriteEvent(mtcp, s);
        AddtoControlList(mtcp, s, cur_ts);
        if (CONFIG.tcp_timeout > 0) AddtoTimeoutList(mtcp, s);
        return;
    }
    UTCP_DEBUGLOG(UTCP_LOG_STATE, "stream: %u:%u: ESTABLISHED, but no socket\n", SID(s));
    SendTCPPacketStandalone(mtcp, s->saddr, s->sport, s->daddr, s->dport, 0,
                            g.seq + g.payloadlen + 1, 0, TCP_FLAG_RST | TCP_FLAG_ACK, nullptr, 0,
                            cur_ts, 0);
    s->close_reason = TCP_CR_CLOSE;
    DestroyTCPStream(mtcp, s);
}

// A listening socket that registered IN hears of the new connection.
void NotifyListener(utcp_manager* mtcp, const listen_ctx* l) {
    sock_slot* sock = l->socket;
    if (sock == nullptr || (sock->epoll & UTCP_EPOLLIN) == 0) return;
    epoll_obj* ep = nullptr;
    if (mtcp->ep_map != nullptr && sock->epoll_id >= 0 && sock->epoll_id < CONFIG.max_concurrency) {
        ep = mtcp->ep_map[sock->epoll_id];
    }
    RaiseSocketEvent(ep, UTCP_EPOLL_STACK_QUEUE, sock, UTCP_EPOLLIN);
}

// The ACK of our SYN-ACK: established, and onto the listener's accept
// queue. A listener that has gone meanwhile (closed during the handshake)
// leaves the stream nowhere to wait: it is refused with an RST.
void Handle_TCP_ST_SYN_RCVD(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    if (Has(g, TCP_FLAG_SYN) && g.seq == rv->irs) {
        Handle_TCP_ST_LISTEN(mtcp, cur_ts, s, g.th);
        return;
    }
    if (!Has(g, TCP_FLAG_ACK)) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_SYN_RCVD): No ACK.\n", SID(s));
        s->snd_nxt = sv->iss;
        AddtoControlList(mtcp, s, cur_ts);
        return;
    }
    if (g.ack_seq == sv->iss + 1) {
        ReleaseHalfOpen(mtcp, s);
        sv->snd_una++;
        s->snd_nxt = g.ack_seq;
        sv->cwnd = EstablishedCwnd(s);
        sv->nrtx = 0;
        s->rcv_nxt = rv->irs + 1;
        RemoveFromRTOList(mtcp, s);
        SetState(s, TCP_ST_ESTABLISHED, "TCP_ST_ESTABLISHED");
        listen_ctx* l = utcp_find_listener(mtcp, s->saddr, s->sport);
        if (l == nullptr || l->acceptq == nullptr) {
            TCPIN_ERR("stream: %u:%u: No listener for the stream, refusing it.\n", SID(s));
            s->close_reason = TCP_CR_DENIED;
            SetState(s, TCP_ST_CLOSED, "TCP_ST_CLOSED");
            AddtoControlList(mtcp, s, cur_ts);
            return;
        }
        if (StreamEnqueue(l->acceptq, s) < 0) {
            TCPIN_ERR("stream: %u:%u: Failed to enqueue to the listen backlog!\n", SID(s));
            s->close_reason = TCP_CR_DENIED;
            SetState(s, TCP_ST_CLOSED, "TCP_ST_CLOSED");
            AddtoControlList(mtcp, s, cur_ts);
        } else {
            TCPIN_LOG_AS(UTCP_LOG_NOTICE, __func__, "stream: %u:%u inserted into acceptq.\n",
                         SID(s));
            // A blocking accept (another thread) waits for this under the
            // lock: taking it orders the signal after its look at the queue.
            pthread_mutex_lock(&l->accept_lock);
            pthread_cond_signal(&l->accept_cond);
            pthread_mutex_unlock(&l->accept_lock);
        }
        if (CONFIG.tcp_timeout > 0) AddtoTimeoutList(mtcp, s);
        NotifyListener(mtcp, l);
    } else {
        TCPIN_ERR("stream: %u:%u (TCP_ST_SYN_RCVD): weird ack_seq: %u, iss: %u\n", SID(s),
                  g.ack_seq, sv->iss);
    }
    if (g.payloadlen > 0 && s->state == TCP_ST_ESTABLISHED) {
        Handle_TCP_ST_ESTABLISHED(mtcp, cur_ts, s, g.th, g.seq, g.ack_seq, g.payload, g.payloadlen,
                                  g.window);
    }
}

// Payload, then its ACK, as ESTABLISHED and both FIN_WAIT states take it.
void TakePayload(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    if (g.payloadlen <= 0) return;
    int r = ProcessTCPPayload(mtcp, s, cur_ts, g.payload, g.seq, g.payloadlen);
    EnqueueACK(mtcp, s, cur_ts, r != 0 ? ACK_AGGREGATE : ACK_NOW);
}

void AckIfSendQueue(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    if (s->send_vars->send_queue != nullptr) {
        ProcessACK(mtcp, s, cur_ts, g.th, g.seq, g.ack_seq, g.window, g.payloadlen);
    }
}

void EnterTimeWait(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s) {
    RemoveFromRTOList(mtcp, s);  // FIN_WAIT_2's timeout
    SetState(s, TCP_ST_TIME_WAIT, "TCP_ST_TIME_WAIT");
    AddtoTimewaitList(mtcp, s, cur_ts);
}

// The application has closed (there is no half close): new data has no
// reader, and acknowledging it would tell the peer it was delivered. It is
// answered with an RST (from the control list, which then destroys the
// stream); true when it was.
bool ResetDataAfterClose(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    if (g.payloadlen <= 0 || !SeqAfter(g.seq + static_cast<uint32_t>(g.payloadlen), s->rcv_nxt)) {
        return false;
    }
    TCPIN_ERR("stream: %u:%u: data after close, resetting.\n", SID(s));
    s->close_reason = TCP_CR_CLOSE;
    SetState(s, TCP_ST_CLOSED, "TCP_ST_CLOSED");
    RemoveFromRTOList(mtcp, s);
    AddtoControlList(mtcp, s, cur_ts);
    return true;
}

void Handle_TCP_ST_FIN_WAIT_1(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s,
                              const Segment& g) {
    tcp_send_vars* sv = s->send_vars;
    if (SeqBefore(g.seq, s->rcv_nxt)) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_FIN_WAIT_1): weird seq: %u, expected: %u\n", SID(s), g.seq,
                  s->rcv_nxt);
        AddtoControlList(mtcp, s, cur_ts);
        return;
    }
    if (!Has(g, TCP_FLAG_ACK)) {
        TCPIN_ERR("stream: %u:%u: does not contain an ack!\n", SID(s));
        return;
    }
    if (ResetDataAfterClose(mtcp, cur_ts, s, g)) return;
    AckIfSendQueue(mtcp, cur_ts, s, g);
    if (sv->is_fin_sent && g.ack_seq == sv->fss + 1) {
        sv->snd_una = g.ack_seq;
        if (SeqAfter(g.ack_seq, s->snd_nxt)) {
            TCPIN_ERR("stream: %u:%u: update snd_nxt to %u\n", SID(s), g.ack_seq);
            s->snd_nxt = g.ack_seq;
        }
        sv->nrtx = 0;
        RemoveFromRTOList(mtcp, s);
        SetState(s, TCP_ST_FIN_WAIT_2, "TCP_ST_FIN_WAIT_2");
        // Orphaned (the application has closed): the peer's FIN is waited
        // for a bounded time on the wheel, then the stream goes.
        sv->ts_rto = cur_ts + tcp_fin_wait2_timeout.load(std::memory_order_relaxed);
        AddtoRTOList(mtcp, s, cur_ts);
    }
    TakePayload(mtcp, cur_ts, s, g);
    if (Has(g, TCP_FLAG_FIN) && g.seq + static_cast<uint32_t>(g.payloadlen) == s->rcv_nxt) {
        s->rcv_nxt = g.seq + static_cast<uint32_t>(g.payloadlen) + 1;
        if (s->state == TCP_ST_FIN_WAIT_1) {
            SetState(s, TCP_ST_CLOSING, "TCP_ST_CLOSING");
            AddtoControlList(mtcp, s, cur_ts);
        } else if (s->state == TCP_ST_FIN_WAIT_2) {
            EnterTimeWait(mtcp, cur_ts, s);
            AddtoControlList(mtcp, s, cur_ts);
        }
    }
}

void Handle_TCP_ST_FIN_WAIT_2(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s,
                              const Segment& g) {
    if (!Has(g, TCP_FLAG_ACK)) {
        TCPIN_ERR("stream: %u:%u: does not contain an ack!\n", SID(s));
        return;
    }
    if (ResetDataAfterClose(mtcp, cur_ts, s, g)) return;
    AckIfSendQueue(mtcp, cur_ts, s, g);
    TakePayload(mtcp, cur_ts, s, g);
    if (Has(g, TCP_FLAG_FIN) && g.seq + static_cast<uint32_t>(g.payloadlen) == s->rcv_nxt) {
        s->rcv_nxt = g.seq + static_cast<uint32_t>(g.payloadlen) + 1;
        EnterTimeWait(mtcp, cur_ts, s);
        AddtoControlList(mtcp, s, cur_ts);
    }
}

void Handle_TCP_ST_CLOSE_WAIT(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s,
                              const Segment& g) {
    if (SeqBefore(g.seq, s->rcv_nxt)) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_CLOSE_WAIT): weird seq: %u, expected: %u\n", SID(s), g.seq,
                  s->rcv_nxt);
        AddtoControlList(mtcp, s, cur_ts);
        return;
    }
    AckIfSendQueue(mtcp, cur_ts, s, g);
}

void Handle_TCP_ST_CLOSING(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    tcp_send_vars* sv = s->send_vars;
    if (!Has(g, TCP_FLAG_ACK)) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_CLOSING): Not ACK\n", SID(s));
        return;
    }
    AckIfSendQueue(mtcp, cur_ts, s, g);
    if (!sv->is_fin_sent) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_CLOSING): No FIN sent yet.\n", SID(s));
        return;
    }
    if (g.ack_seq != sv->fss + 1) return;
    sv->snd_una = g.ack_seq;
    s->snd_nxt = g.ack_seq;
    UpdateRetransmissionTimer(mtcp, s, cur_ts);
    EnterTimeWait(mtcp, cur_ts, s);
}

void Handle_TCP_ST_LAST_ACK(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s, const Segment& g) {
    tcp_send_vars* sv = s->send_vars;
    if (SeqBefore(g.seq, s->rcv_nxt)) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_LAST_ACK): weird seq: %u, expected: %u\n", SID(s), g.seq,
                  s->rcv_nxt);
        return;
    }
    if (!Has(g, TCP_FLAG_ACK)) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_LAST_ACK): No ACK\n", SID(s));
        AddtoControlList(mtcp, s, cur_ts);
        return;
    }
    AckIfSendQueue(mtcp, cur_ts, s, g);
    if (!sv->is_fin_sent) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_LAST_ACK): No FIN sent yet.\n", SID(s));
        return;
    }
    if (g.ack_seq == sv->fss + 1) {
        sv->snd_una++;
        UpdateRetransmissionTimer(mtcp, s, cur_ts);
        s->close_reason = TCP_CR_CLOSED;
        SetState(s, TCP_ST_CLOSED, "TCP_ST_CLOSED");
        DestroyTCPStream(mtcp, s);
        return;
    }
    TCPIN_ERR("stream: %u:%u (TCP_ST_LAST_ACK): Not ACK of FIN. ack_seq: %u, expected: %u\n",
              SID(s), g.ack_seq, sv->fss + 1);
    AddtoControlList(mtcp, s, cur_ts);
}

void Handle_TCP_ST_TIME_WAIT(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s) {
    if (s->on_timewait_list) {
        RemoveFromTimewaitList(mtcp, s);
        AddtoTimewaitList(mtcp, s, cur_ts);
    }
    AddtoControlList(mtcp, s, cur_ts);
}

// Releases every in-order segment of a receive queue, as if read: the
// application has closed and reads nothing more.
void DropInOrder(zsock_rcv_queue* q) {
    while (rcv_seg* seg = TAILQ_FIRST(&q->merged_list)) {
        TAILQ_REMOVE(&q->merged_list, seg, link);
        q->head_seq += seg->len;
        q->merged_len -= std::min<uint64_t>(seg->len, q->merged_len);
        q->total_len -= std::min<uint64_t>(seg->len, q->total_len);
        // Released as the queue releases its segments: the segment's one
        // reference, the record back to its pool.
        rte_pktmbuf_free_seg(seg->mbuf);
        rte_mempool_put(q->seg_pool, seg);
    }
}

// The round-trip estimator over one sample of m ms (m >= 1). Signed
// arithmetic in 64 bits: a peer's echoed timestamp can make m anything.
void EstimateRtt(tcp_stream* s, uint32_t m) {
    tcp_recv_vars* rv = s->recv_vars;
    tcp_send_vars* sv = s->send_vars;
    if (rv->srtt == 0) {
        rv->srtt = 8u * m;
        rv->mdev = 2u * m;
        rv->mdev_max = rv->rttvar = std::max(2u * m, UTCP_RTO_MIN_MS);
        rv->rtt_seq = s->snd_nxt;
    } else {
        int64_t err = static_cast<int64_t>(m) - static_cast<int64_t>(rv->srtt / 8);
        rv->srtt = static_cast<uint32_t>(static_cast<int64_t>(rv->srtt) + err);
        int64_t e;
        if (err < 0) {
            e = -err - static_cast<int64_t>(rv->mdev / 4);
            if (e > 0) e >>= 3;
        } else {
            e = err - static_cast<int64_t>(rv->mdev / 4);
        }
        rv->mdev = static_cast<uint32_t>(static_cast<int64_t>(rv->mdev) + e);
        if (rv->mdev > rv->mdev_max) {
            rv->mdev_max = rv->mdev;
            if (rv->mdev_max > rv->rttvar) rv->rttvar = rv->mdev_max;
        }
        if (SeqAfter(sv->snd_una, rv->rtt_seq)) {
            if (rv->mdev_max < rv->rttvar) rv->rttvar -= (rv->rttvar - rv->mdev_max) / 4;
            rv->rtt_seq = s->snd_nxt;
            rv->mdev_max = UTCP_RTO_MIN_MS;
        }
    }
    if (rv->srtt == 0) rv->srtt = 1;
    sv->rto = rv->srtt / 8 + rv->rttvar;
}

// Congestion window growth for `packets` newly acknowledged segments.
void GrowCwnd(tcp_send_vars* sv, uint16_t packets) {
    uint64_t grown = static_cast<uint64_t>(sv->cwnd) + static_cast<uint64_t>(sv->mss) * packets;
    if (sv->cwnd < sv->ssthresh || sv->cwnd == 0) {
        // Slow start (and a window that a zero MSS left at 0, which the
        // avoidance step would divide by).
        if (static_cast<uint64_t>(sv->cwnd) + sv->mss <= UINT32_MAX) {
            sv->cwnd = static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX));
        }
        return;
    }
    uint32_t candidate = sv->cwnd + static_cast<uint32_t>(packets) * sv->mss * sv->mss / sv->cwnd;
    if (candidate > sv->cwnd) sv->cwnd = candidate;
}

}  // namespace

void ProcessACK(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts, const rte_tcp_hdr* tcph,
                uint32_t seq, uint32_t ack_seq, uint16_t window, int payloadlen) {
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    zsock_snd_queue* q = sv->send_queue;
    if (q == nullptr) return;
    bool syn = (tcph->tcp_flags & TCP_FLAG_SYN) != 0;
    uint32_t rwindow = ScaledWindow(s, window, syn);

    if (s->state >= TCP_ST_FIN_WAIT_1 && s->state <= TCP_ST_LAST_ACK && sv->is_fin_sent &&
        ack_seq == sv->fss + 1) {
        // The FIN takes no byte of the send queue.
        ack_seq = sv->fss;
    }
    if (SeqBefore(ack_seq, sv->snd_una) || SeqAfter(ack_seq, q->sndq_head_seq)) {
        s->invalid_ack_cnt++;
        return;
    }

    uint32_t old_wnd = PeerWindowBefore(s);
    uint32_t old_wl2 = rv->snd_wl2;
    if (SeqBefore(rv->snd_wl1, seq) || (rv->snd_wl1 == seq && SeqBefore(rv->snd_wl2, ack_seq)) ||
        (rv->snd_wl2 == ack_seq && rwindow > old_wnd)) {
        uint32_t prev = old_wnd;
        sv->peer_wnd = rwindow;
        rv->snd_wl1 = seq;
        rv->snd_wl2 = ack_seq;
        uint32_t in_flight = s->snd_nxt - sv->snd_una;
        if (prev < in_flight && in_flight <= sv->peer_wnd) RaiseWriteEvent(mtcp, s);
    }

    bool duplicate = SeqBefore(ack_seq, s->snd_nxt) && ack_seq == rv->last_ack_seq &&
                     payloadlen == 0 && sv->peer_wnd + rv->snd_wl2 == old_wnd + old_wl2;
    if (duplicate) {
        rv->dup_acks++;
        if (rv->dup_acks == UTCP_FAST_RETRANS_DUP_ACKS) {
            if (SeqBefore(ack_seq, s->snd_nxt)) {
                if (ack_seq != sv->snd_una) {
                    TCPIN_LOG_AS(
                        UTCP_LOG_ERROR, "ProcessACK",
                        "ack_seq and snd_una mismatch on tdp ack. ack_seq: %u, snd_una: %u\n",
                        ack_seq, sv->snd_una);
                }
                s->snd_nxt = ack_seq;
            }
            sv->ssthresh = std::max(std::min(sv->cwnd, sv->peer_wnd) / 2, 2u * sv->mss);
            sv->cwnd = sv->ssthresh + 3u * sv->mss;
            if (sv->nrtx < TCP_MAX_RTX) sv->nrtx++;
            if (sv->is_fin_sent && SeqBefore(s->snd_nxt, sv->fss)) {
                // The data goes again from snd_nxt: the FIN behind it must
                // follow it again (as after a timeout).
                if (sv->on_control_list) RemoveFromControlList(mtcp, s);
                s->control_wait = 1;
            }
            AddtoSendList(mtcp, s);
            s->fast_retrans_cnt++;
        } else if (rv->dup_acks > UTCP_FAST_RETRANS_DUP_ACKS) {
            if (static_cast<uint64_t>(sv->cwnd) + sv->mss <= UINT32_MAX) sv->cwnd += sv->mss;
        }
    } else {
        rv->dup_acks = 0;
        rv->last_ack_seq = ack_seq;
    }

    if (SeqAfter(ack_seq, s->snd_nxt)) {
        // Recovery: a retransmission had rewound snd_nxt.
        sv->cwnd = sv->ssthresh;
        s->snd_nxt = ack_seq;
        if (q->sndq_len + q->rtxq_len == 0) RemoveFromSendList(mtcp, s);
    }
    if (!SeqAfter(ack_seq, q->sb_head)) return;

    uint32_t rmlen = ack_seq - q->sb_head;
    // A stream whose peer sent no MSS option counts by its own mss.
    uint16_t seg = sv->eff_mss > 0 ? sv->eff_mss : sv->mss;
    uint16_t packets = static_cast<uint16_t>(seg > 0 ? rmlen / seg : rmlen);
    if (packets == 0) packets = 1;

    if (s->saw_timestamp) {
        int32_t m = static_cast<int32_t>(cur_ts - rv->ts_lastack_rcvd);
        EstimateRtt(s, m < 1 ? 1u : static_cast<uint32_t>(m));
    }
    if (s->state >= TCP_ST_ESTABLISHED) GrowCwnd(sv, packets);

    dequeue_retrans_queue(q, rmlen);
    sv->snd_una = ack_seq;
    uint32_t prev_snd_wnd = sv->snd_wnd;
    sv->snd_wnd = zsock_snd_room(q);
    if (prev_snd_wnd == 0) RaiseWriteEvent(mtcp, s);
    UpdateRetransmissionTimer(mtcp, s, cur_ts);
}

int ProcessTCPPayload(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts, uint8_t* payload,
                      uint32_t seq, int payloadlen) {
    (void)cur_ts;
    tcp_recv_vars* rv = s->recv_vars;
    uint32_t end = seq + static_cast<uint32_t>(payloadlen);
    if (SeqBefore(end, s->rcv_nxt) || end - s->rcv_nxt > rv->rcv_wnd) return 0;
    if (rv->recv_queue == nullptr) {
        rv->recv_queue = zsock_rcv_queue_init(mtcp, rv->irs + 1, CONFIG.rcvbuf_size);
        if (rv->recv_queue == nullptr) {
            TCPIN_ERR("stream: %u:%u: Failed to allocate receive buffer.\n", SID(s));
            s->state = TCP_ST_CLOSED;
            s->close_reason = TCP_CR_NO_MEM;
            RaiseErrorEvent(mtcp, s);
            return -1;
        }
    }
    zsock_rcv_queue* q = rv->recv_queue;
    int r = queue_tcp_seg(q, payload, static_cast<uint32_t>(payloadlen), seq, s);
    if (r < 0) {
        TCPIN_ERR(
            "stream:%u:%u Cannot merge payload. reason: %d<head_seq:%u,seq:%u,payloadlen:%d>\n",
            SID(s), r, q->head_seq, seq, payloadlen);
    }
    if (s->state == TCP_ST_FIN_WAIT_1 || s->state == TCP_ST_FIN_WAIT_2) {
        DropInOrder(q);
    }
    uint32_t prev = s->rcv_nxt;
    s->rcv_nxt = q->head_seq + static_cast<uint32_t>(q->merged_len);
    rv->rcv_wnd = q->merged_len >= q->size ? 0 : static_cast<uint32_t>(q->size - q->merged_len);
    if (!SeqAfter(s->rcv_nxt, prev)) return 0;
    if (s->state == TCP_ST_ESTABLISHED) RaiseReadEvent(mtcp, s);
    return 1;
}

void Handle_TCP_ST_LISTEN(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s,
                          const rte_tcp_hdr* tcph) {
    if ((tcph->tcp_flags & TCP_FLAG_SYN) == 0) {
        TCPIN_ERR("stream: %u:%u (TCP_ST_LISTEN): Packet without SYN.\n", SID(s));
        return;
    }
    if (s->state == TCP_ST_LISTEN) s->rcv_nxt++;
    SetState(s, TCP_ST_SYN_RCVD, "TCP_ST_SYN_RCVD");
    AddtoControlList(mtcp, s, cur_ts);
}

void Handle_TCP_ST_ESTABLISHED(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s,
                               const rte_tcp_hdr* tcph, uint32_t seq, uint32_t ack_seq,
                               uint8_t* payload, int payloadlen, uint16_t window) {
    uint8_t flags = tcph->tcp_flags;
    if (flags & TCP_FLAG_SYN) {
        // Only a segment that passed the window test gets here: the
        // challenge ACK of a synchronised stream, nothing else changes.
        TCPIN_ERR(
            "stream: %u:%u (TCP_ST_ESTABLISHED): weird SYN. seq: %u, expected: %u, ack_seq: %u, "
            "expected: %u\n",
            SID(s), seq, s->rcv_nxt, ack_seq, s->snd_nxt);
        EnqueueACK(mtcp, s, cur_ts, ACK_NOW);
        return;
    }
    if (payloadlen > 0) {
        int r = ProcessTCPPayload(mtcp, s, cur_ts, payload, seq, payloadlen);
        EnqueueACK(mtcp, s, cur_ts, r != 0 ? ACK_AGGREGATE : ACK_NOW);
    }
    if ((flags & TCP_FLAG_ACK) && s->send_vars->send_queue != nullptr) {
        ProcessACK(mtcp, s, cur_ts, tcph, seq, ack_seq, window, payloadlen);
    }
    if (flags & TCP_FLAG_FIN) {
        if (seq + static_cast<uint32_t>(payloadlen) == s->rcv_nxt) {
            s->state = TCP_ST_CLOSE_WAIT;
            UTCP_DEBUGLOG(UTCP_LOG_TCPIN, "stream: %u:%u: TCP_ST_CLOSE_WAIT\n", SID(s));
            s->rcv_nxt++;
            AddtoControlList(mtcp, s, cur_ts);
            RaiseCloseEvent(mtcp, s);
        } else {
            EnqueueACK(mtcp, s, cur_ts, ACK_NOW);
        }
    }
}

void ProcessTCPPacket(utcp_manager* mtcp, uint32_t cur_ts, int ifidx, rte_mbuf* m,
                      const rte_ipv4_hdr* iph, int ip_len) {
    (void)ifidx;
    if (ip_len < static_cast<int>(sizeof(rte_tcp_hdr))) {
        utcp_count(mtcp->tcp_stat.invalid_tcp_hdr);
        return;
    }
    // The payload is handed on writable (the receive queue keeps it in its
    // packet buffer).
    uint8_t* tcp_bytes = reinterpret_cast<uint8_t*>(const_cast<rte_ipv4_hdr*>(iph)) +
                         ((iph->version_ihl & 0x0f) << 2);
    auto* th = reinterpret_cast<rte_tcp_hdr*>(tcp_bytes);
    int hdr_len = (th->data_off >> 4) << 2;
    if (hdr_len < static_cast<int>(sizeof(rte_tcp_hdr)) || ip_len < hdr_len) {
        utcp_count(mtcp->tcp_stat.invalid_tcp_hdr);
        return;
    }
    uint64_t ck =
        m != nullptr ? (m->ol_flags & RTE_MBUF_F_RX_L4_CKSUM_MASK) : RTE_MBUF_F_RX_L4_CKSUM_UNKNOWN;
    if (ck == RTE_MBUF_F_RX_L4_CKSUM_BAD) {
        utcp_count(mtcp->tcp_stat.invalid_tcp_cksum);
        return;
    }
    if (ck != RTE_MBUF_F_RX_L4_CKSUM_GOOD &&
        TCPCalcChecksum(reinterpret_cast<const uint16_t*>(tcp_bytes), static_cast<uint16_t>(ip_len),
                        iph->src_addr, iph->dst_addr) != 0) {
        utcp_count(mtcp->tcp_stat.invalid_tcp_cksum);
        return;
    }
    utcp_count(mtcp->tcp_stat.tcp_in);

    Segment g{};
    g.th = th;
    g.seq = ntohl(th->sent_seq);
    g.ack_seq = ntohl(th->recv_ack);
    g.window = ntohs(th->rx_win);
    g.flags = th->tcp_flags;
    g.payload = tcp_bytes + hdr_len;
    g.payloadlen = ip_len - hdr_len;
    g.opts = OptionsOf(th);
    g.optlen = OptionLengthOf(th);

    utcp_flow_key key{iph->src_addr, iph->dst_addr, th->src_port, th->dst_port, 0};
    tcp_stream* s = jxtcp_flow_lookup_establish(mtcp, &key);
    if (s == nullptr) {
        s = HandleStreamless(mtcp, cur_ts, m, iph, g);
        if (s == nullptr) return;
    }

    s->stats.tcp_in++;
    if (s->state >= TCP_ST_ESTABLISHED && !PassesTimestampAndWindow(mtcp, cur_ts, s, g)) return;
    if (Has(g, TCP_FLAG_RST) && s->state >= TCP_ST_ESTABLISHED && g.seq != s->rcv_nxt) {
        // An RST in the window but not exactly at rcv_nxt may be blind: a
        // challenge ACK, which a true peer answers with an exact RST.
        ChallengeAck(mtcp, cur_ts, s);
        return;
    }
    if (Has(g, TCP_FLAG_SYN) && !Has(g, TCP_FLAG_RST) && s->state >= TCP_ST_ESTABLISHED &&
        s->state < TCP_ST_TIME_WAIT) {
        // A SYN in the window of a synchronised stream gets a challenge ACK
        // and changes nothing (the send sequence least of all).
        ChallengeAck(mtcp, cur_ts, s);
        return;
    }
    WindowBeforeScope window_before(s, s->send_vars->peer_wnd);
    s->send_vars->peer_wnd = ScaledWindow(s, g.window, Has(g, TCP_FLAG_SYN));
    s->last_activity_ts = cur_ts;
    UpdateTimeoutList(mtcp, s);
    if (Has(g, TCP_FLAG_RST) && HandleReset(mtcp, s, g)) return;

    switch (s->state) {
        case TCP_ST_LISTEN:
            Handle_TCP_ST_LISTEN(mtcp, cur_ts, s, th);
            break;
        case TCP_ST_SYN_SENT:
            Handle_TCP_ST_SYN_SENT(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_SYN_RCVD:
            Handle_TCP_ST_SYN_RCVD(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_ESTABLISHED:
            Handle_TCP_ST_ESTABLISHED(mtcp, cur_ts, s, th, g.seq, g.ack_seq, g.payload,
                                      g.payloadlen, g.window);
            break;
        case TCP_ST_FIN_WAIT_1:
            Handle_TCP_ST_FIN_WAIT_1(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_FIN_WAIT_2:
            Handle_TCP_ST_FIN_WAIT_2(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_CLOSE_WAIT:
            Handle_TCP_ST_CLOSE_WAIT(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_CLOSING:
            Handle_TCP_ST_CLOSING(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_LAST_ACK:
            Handle_TCP_ST_LAST_ACK(mtcp, cur_ts, s, g);
            break;
        case TCP_ST_TIME_WAIT:
            Handle_TCP_ST_TIME_WAIT(mtcp, cur_ts, s);
            break;
        default:
            break;
    }
}
