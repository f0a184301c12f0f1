#define UTCP_LOG_UNIT "tcp_timer.c"
#include "utcp/tcp/tcp_timer.h"

#include <rte_lcore.h>
#include <rte_malloc.h>

#include <algorithm>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/tcp/tcp_in.h"
#include "utcp/tcp/tcp_list.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"

namespace {

using utcp_list::RtoTwLink;
using utcp_list::TimeoutLink;

using utcp_list::IdHi;
using utcp_list::IdLo;

// The slot a deadline belongs to. A deadline already due goes into the
// current slot, which the next check walks; one 3 s or more ahead waits in
// the overflow slot.
uint32_t SlotOf(const rto_hashstore* rs, uint32_t ts_rto) {
    const int32_t d = static_cast<int32_t>(ts_rto - rs->rto_now_ts);
    if (d < 0) return rs->rto_now_idx;
    if (d >= static_cast<int32_t>(RTO_HASH)) return RTO_HASH;
    return (rs->rto_now_idx + static_cast<uint32_t>(d)) % RTO_HASH;
}

void ResortOverflow(rto_hashstore* rs) {
    utcp_stream_list* over = &rs->rto_list[RTO_HASH];
    tcp_stream* next = nullptr;
    for (tcp_stream* s = over->head; s != nullptr; s = next) {
        next = RtoTwLink(s).tqe_next;
        const uint32_t slot = SlotOf(rs, s->send_vars->ts_rto);
        if (slot == RTO_HASH) continue;
        utcp_list::Remove<RtoTwLink>(over, s);
        utcp_list::Append<RtoTwLink>(&rs->rto_list[slot], s);
        s->on_rto_idx = static_cast<int16_t>(slot);
    }
}

// Ends a stream that the timers give up on: an application that holds it
// learns through an error event, otherwise the stream goes. A held stream
// stays until its socket is closed, so nothing may be left owed on it: on a
// sender list the closed stream would be sent an RST and freed while its
// socket still names it, and on the wheel it would only fire for nothing.
void CloseOrRaise(utcp_manager* mtcp, tcp_stream* s, uint8_t reason) {
    s->state = TCP_ST_CLOSED;
    s->close_reason = reason;
    if (s->socket != nullptr) {
        RemoveFromControlList(mtcp, s);
        RemoveFromSendList(mtcp, s);
        RemoveFromACKList(mtcp, s);
        RemoveFromRTOList(mtcp, s);
        RaiseErrorEvent(mtcp, s);
    } else {
        DestroyTCPStream(mtcp, s);
    }
}

}  // namespace

rto_hashstore* InitRTOHashstore() {
    auto* rs = static_cast<rto_hashstore*>(rte_zmalloc_socket(
        "rto", sizeof(rto_hashstore), RTE_CACHE_LINE_SIZE, static_cast<int>(rte_socket_id())));
    if (rs == nullptr) UTCP_ERRLOG("calloc: InitHashStore");
    return rs;
}

void DestroyRTOHashstore(rto_hashstore* store) { rte_free(store); }

void AddtoRTOList(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    rto_hashstore* rs = mtcp->rto_store;
    // An empty wheel starts again at the turn's time, so that deadlines armed
    // later, shorter ones included, are placed relative to now.
    if (mtcp->rto_armed_cnt == 0) {
        rs->rto_now_idx = 0;
        rs->rto_now_ts = cur_ts;
    }
    if (s->on_rto_idx >= 0) return;
    if (s->on_timewait_list) {
        UTCP_LIMITED_ERRLOG("Stream %u:%u: cannot be in both rto and timewait list.\n", IdHi(s),
                            IdLo(s));
        return;
    }
    const uint32_t slot = SlotOf(rs, s->send_vars->ts_rto);
    utcp_list::Append<RtoTwLink>(&rs->rto_list[slot], s);
    s->on_rto_idx = static_cast<int16_t>(slot);
    mtcp->rto_armed_cnt++;
}

void RemoveFromRTOList(utcp_manager* mtcp, tcp_stream* s) {
    if (s->on_rto_idx < 0) return;
    utcp_list::Remove<RtoTwLink>(&mtcp->rto_store->rto_list[s->on_rto_idx], s);
    s->on_rto_idx = -1;
    mtcp->rto_armed_cnt--;
}

void UpdateRetransmissionTimer(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    tcp_send_vars* sv = s->send_vars;
    sv->nrtx = 0;
    RemoveFromRTOList(mtcp, s);
    if (TCP_TS_BEFORE(sv->snd_una, s->snd_nxt)) {
        sv->ts_rto = cur_ts + sv->rto;
        AddtoRTOList(mtcp, s, cur_ts);
    }
}

void HandleRTO(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* s) {
    (void)cur_ts;
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    if (s->close_reason != TCP_CR_NOT_CLOSED) return;
    if (s->state == TCP_ST_FIN_WAIT_2) {
        // Everything was acknowledged, and the peer's FIN never came.
        UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "stream: %u:%u: FIN_WAIT_2 timed out.\n", IdHi(s), IdLo(s));
        CloseOrRaise(mtcp, s, TCP_CR_TIMEDOUT);
        return;
    }

    if (sv->nrtx >= TCP_MAX_RTX) {
        UTCP_LIMITED_LOG(UTCP_LOG_NOTICE,
                         "stream<state:%u,sock:%p>:%u:%u retransmission retries %u exceed "
                         "TCP_MAX_RTX<16>, stream will be set "
                         "closed or send error event.rto:%ums. no ack len:%u\n",
                         s->state, static_cast<void*>(s->socket), IdHi(s), IdLo(s), sv->nrtx,
                         sv->rto, s->snd_nxt - sv->snd_una);
        // Before ESTABLISHED it failed (a SYN retry limit of 16 or more
        // ends here), after it was lost. A socket that holds it keeps it,
        // closed so that SO_ERROR reads ETIMEDOUT and the calls see no
        // connection, and is told; otherwise it goes.
        CloseOrRaise(mtcp, s, s->state < TCP_ST_ESTABLISHED ? TCP_CR_CONN_FAIL : TCP_CR_CONN_LOST);
        return;
    }

    sv->nrtx++;
    sv->max_nrtx = std::max(sv->max_nrtx, sv->nrtx);

    if (s->state >= TCP_ST_ESTABLISHED) {
        // The estimator's terms come from the peer's timestamps: computed
        // wide and capped, so that no shift wraps and no deadline reaches
        // half the clock's range (it would read as already due).
        // The floor of the deviation terms keeps a stream without RTT
        // samples (a peer without timestamps) backing off: without it the
        // base is 0 and every timeout would come after the initial value,
        // so a lost peer were given up after seconds.
        const uint64_t base =
            std::max<uint64_t>(uint64_t{rv->srtt} / 8 + rv->rttvar, UTCP_RTO_MIN_MS);
        sv->rto = static_cast<uint32_t>(std::min<uint64_t>(
            base << std::min<uint32_t>(sv->nrtx, TCP_MAX_BACKOFF), TCP_RTO_CEIL));
    } else if (s->state == TCP_ST_SYN_SENT || s->state == TCP_ST_SYN_RCVD) {
        if (sv->nrtx < TCP_MAX_BACKOFF) sv->rto <<= 1;
    }

    sv->ssthresh = std::max<uint32_t>(std::min(sv->cwnd, sv->peer_wnd) / 2, 2u * sv->mss);
    sv->cwnd = sv->mss;

    switch (s->state) {
        case TCP_ST_SYN_SENT: {
            const unsigned limit = tcp_max_syn_retry.load(std::memory_order_relaxed);
            if (sv->nrtx > limit) {
                UTCP_LIMITED_LOG(UTCP_LOG_NOTICE,
                                 "stream: %u:%u: SYN retries<%u> exceed maximum retries<%u>,stream "
                                 "will be set closed.\n",
                                 IdHi(s), IdLo(s), sv->nrtx, limit);
                CloseOrRaise(mtcp, s, TCP_CR_CONN_FAIL);
                return;
            }
            s->snd_nxt = sv->snd_una;
            AddtoControlList(mtcp, s, cur_ts);
            break;
        }
        case TCP_ST_SYN_RCVD: {
            if (s->have_reset) {
                DestroyTCPStream(mtcp, s);
                return;
            }
            // A peer that never completes the handshake (a SYN flood) holds
            // the stream for as many SYN-ACKs only.
            const unsigned limit = tcp_max_synack_retry.load(std::memory_order_relaxed);
            if (sv->nrtx > limit) {
                UTCP_LIMITED_LOG(UTCP_LOG_NOTICE,
                                 "stream: %u:%u: SYN-ACK retries<%u> exceed maximum retries<%u>,stream "
                                 "will be set closed.\n",
                                 IdHi(s), IdLo(s), sv->nrtx, limit);
                CloseOrRaise(mtcp, s, TCP_CR_CONN_FAIL);
                return;
            }
            s->snd_nxt = sv->snd_una;
            AddtoControlList(mtcp, s, cur_ts);
            break;
        }
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
            s->snd_nxt = sv->snd_una;
            AddtoSendList(mtcp, s);
            break;
        case TCP_ST_FIN_WAIT_1:
        case TCP_ST_CLOSING:
        case TCP_ST_LAST_ACK:
            s->snd_nxt = sv->snd_una;
            if (sv->fss == 0) UTCP_LIMITED_ERRLOG("Stream %u:%u: fss not set.\n", IdHi(s), IdLo(s));
            if (TCP_TS_BEFORE(s->snd_nxt, sv->fss)) {
                // The data must go again before the FIN.
                if (sv->on_control_list) RemoveFromControlList(mtcp, s);
                s->control_wait = 1;
                AddtoSendList(mtcp, s);
            } else {
                AddtoControlList(mtcp, s, cur_ts);
            }
            break;
        default:
            UTCP_LIMITED_ERRLOG("stream: %u:%u: not implemented state! state: %s, rto: %u\n",
                                IdHi(s), IdLo(s), TCPStateToString(s), sv->rto);
            break;
    }
}

void CheckRtmTimeout(utcp_manager* mtcp, uint32_t cur_ts, int thresh) {
    if (mtcp->rto_armed_cnt == 0) return;
    rto_hashstore* rs = mtcp->rto_store;
    mtcp->rto_check_cnt++;
    int cnt = 0;
    while (!TCP_TS_BEFORE(cur_ts, rs->rto_now_ts)) {
        utcp_stream_list* slot = &rs->rto_list[rs->rto_now_idx];
        tcp_stream* next = nullptr;
        for (tcp_stream* s = slot->head; s != nullptr; s = next) {
            if (++cnt > thresh) return;  // the slot is finished on a later turn
            next = RtoTwLink(s).tqe_next;
            UTCP_DEBUGLOG(UTCP_LOG_ROUND,
                          "Inside rto list. cnt: %u, stream: %u:%u,time: %d; rto_now_ts:%u; "
                          "snd_nxt:%u,snd_una:%u;"
                          "rcv_nxt:%u\n",
                          cnt, IdHi(s), IdLo(s), static_cast<int32_t>(cur_ts - rs->rto_now_ts),
                          rs->rto_now_ts, s->snd_nxt, s->send_vars->snd_una, s->rcv_nxt);
            if (s->on_rto_idx < 0) {
                UTCP_LIMITED_ERRLOG("stream: %u:%u: not on rto list.\n", IdHi(s), IdLo(s));
                continue;
            }
            utcp_list::Remove<RtoTwLink>(slot, s);
            mtcp->rto_armed_cnt--;
            s->on_rto_idx = -1;
            HandleRTO(mtcp, cur_ts, s);
        }
        rs->rto_now_idx = (rs->rto_now_idx + 1) % RTO_HASH;
        rs->rto_now_ts++;
        if (rs->rto_now_idx % RTO_RESORT_SLOTS == 0) ResortOverflow(rs);
    }
}

void AddtoTimewaitList(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    s->recv_vars->ts_tw_expire = cur_ts + static_cast<uint32_t>(CONFIG.tcp_timewait);
    if (s->on_timewait_list) {
        // The list stays in order of expiry.
        utcp_list::Remove<RtoTwLink>(&mtcp->timewait_list, s);
        utcp_list::Append<RtoTwLink>(&mtcp->timewait_list, s);
        return;
    }
    if (s->on_rto_idx >= 0) {
        UTCP_LIMITED_ERRLOG("Stream %u:%u: cannot be in both timewait and rto list.\n", IdHi(s),
                            IdLo(s));
        RemoveFromRTOList(mtcp, s);
    }
    s->on_timewait_list = 1;
    utcp_list::Append<RtoTwLink>(&mtcp->timewait_list, s);
    mtcp->timewait_list_cnt++;
}

void RemoveFromTimewaitList(utcp_manager* mtcp, tcp_stream* s) {
    if (!s->on_timewait_list) return;
    utcp_list::Remove<RtoTwLink>(&mtcp->timewait_list, s);
    s->on_timewait_list = 0;
    mtcp->timewait_list_cnt--;
}

void CheckTimewaitExpire(utcp_manager* mtcp, uint32_t cur_ts, int thresh) {
    mtcp->timewait_check_cnt++;
    int cnt = 0;
    tcp_stream* next = nullptr;
    for (tcp_stream* s = mtcp->timewait_list.head; s != nullptr && cnt < thresh; s = next, cnt++) {
        next = RtoTwLink(s).tqe_next;
        if (!s->on_timewait_list) {
            UTCP_LIMITED_ERRLOG("stream: %u:%u: not on timewait list.\n", IdHi(s), IdLo(s));
            continue;
        }
        if (TCP_TS_BEFORE(cur_ts, s->recv_vars->ts_tw_expire)) break;
        // Its last ACK is not out yet.
        if (s->send_vars->on_control_list) continue;
        utcp_list::Remove<RtoTwLink>(&mtcp->timewait_list, s);
        s->on_timewait_list = 0;
        mtcp->timewait_list_cnt--;
        s->state = TCP_ST_CLOSED;
        s->close_reason = TCP_CR_CLOSE;
        UTCP_DEBUGLOG(UTCP_LOG_STATE, "stream: %u:%u: TCP_ST_CLOSED\n", IdHi(s), IdLo(s));
        DestroyTCPStream(mtcp, s);
    }
}

void AddtoTimeoutList(utcp_manager* mtcp, tcp_stream* s) {
    if (s->on_timeout_list) return;
    s->on_timeout_list = 1;
    utcp_list::Append<TimeoutLink>(&mtcp->timeout_list, s);
    mtcp->timeout_list_cnt++;
}

void RemoveFromTimeoutList(utcp_manager* mtcp, tcp_stream* s) {
    if (!s->on_timeout_list) return;
    utcp_list::Remove<TimeoutLink>(&mtcp->timeout_list, s);
    s->on_timeout_list = 0;
    mtcp->timeout_list_cnt--;
}

void UpdateTimeoutList(utcp_manager* mtcp, tcp_stream* s) {
    if (!s->on_timeout_list) return;
    utcp_list::Remove<TimeoutLink>(&mtcp->timeout_list, s);
    utcp_list::Append<TimeoutLink>(&mtcp->timeout_list, s);
}

void CheckConnectionTimeout(utcp_manager* mtcp, uint32_t cur_ts, int thresh) {
    mtcp->timeout_check_cnt++;
    int cnt = 0;
    tcp_stream* next = nullptr;
    for (tcp_stream* s = mtcp->timeout_list.head; s != nullptr && cnt < thresh; s = next, cnt++) {
        next = TimeoutLink(s).tqe_next;
        if (static_cast<int32_t>(cur_ts - s->last_activity_ts) < CONFIG.tcp_timeout) break;
        s->on_timeout_list = 0;
        utcp_list::Remove<TimeoutLink>(&mtcp->timeout_list, s);
        mtcp->timeout_list_cnt--;
        CloseOrRaise(mtcp, s, TCP_CR_TIMEDOUT);
    }
}
