// The run loop's handling of the application's requests: the socket calls
// put streams on the manager's request queues (from the core's thread or
// under the socket-map lock) and the core drains them here, once a turn.
#include "utcp/stack/app_requests.h"

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/base/core.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/tcp/tcp_list.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_timer.h"

namespace {

using utcp_list::IdHi;
using utcp_list::IdLo;

// A close moves an open stream to its closing state: ESTABLISHED to
// FIN_WAIT_1, CLOSE_WAIT to LAST_ACK; other states stay.
void MoveToClosing(tcp_stream* s) {
    if (s->state == TCP_ST_ESTABLISHED) {
        s->state = TCP_ST_FIN_WAIT_1;
        UTCP_DEBUGLOG(UTCP_LOG_STATE, "stream: %u:%u: TCP_ST_FIN_WAIT_1\n", IdHi(s), IdLo(s));
    } else if (s->state == TCP_ST_CLOSE_WAIT) {
        s->state = TCP_ST_LAST_ACK;
        UTCP_DEBUGLOG(UTCP_LOG_STATE, "stream: %u:%u: TCP_ST_LAST_ACK\n", IdHi(s), IdLo(s));
    }
}

void MarkClosed(tcp_stream* s, uint8_t reason) {
    s->close_reason = reason;
    s->state = TCP_ST_CLOSED;
    UTCP_DEBUGLOG(UTCP_LOG_STATE, "stream: %u:%u: TCP_ST_CLOSED\n", IdHi(s), IdLo(s));
}

// A stream the peer has reset is closed and destroyed (already closed:
// logged, kept).
void CloseResetStream(utcp_manager* mtcp, tcp_stream* s) {
    if (s->state != TCP_ST_CLOSED) {
        MarkClosed(s, TCP_CR_RESET);
        DestroyTCPStream(mtcp, s);
    } else {
        UTCP_LIMITED_ERRLOG("Stream already closed.\n");
    }
}

// The close of a stream that is on no sender list: its state move and a
// FIN through the control list.
void CloseOffTheLists(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    if (s->state == TCP_ST_CLOSED) {
        UTCP_LIMITED_ERRLOG("Already closed connection!\n");
        return;
    }
    MoveToClosing(s);
    AddtoControlList(mtcp, s, cur_ts);
}

// The reset of a stream that is on no sender list: closed, an RST through
// the control list.
void ResetOffTheLists(utcp_manager* mtcp, tcp_stream* s, uint32_t cur_ts) {
    if (s->state == TCP_ST_CLOSED) {
        UTCP_LIMITED_ERRLOG("Stream already closed.\n");
        return;
    }
    MarkClosed(s, TCP_CR_CLOSE);
    AddtoControlList(mtcp, s, cur_ts);
}

bool OnAnyList(const tcp_send_vars* sv) {
    return sv->on_control_list || sv->on_send_list || sv->on_ack_list;
}

// The streams an internal queue held when its pass began; those put back
// wait for the next turn.
template <typename Fn>
void DrainInternal(internal_stream_ring* q, Fn fn) {
    const int n = q->count;
    for (int i = 0; i < n; i++) {
        tcp_stream* s = StreamInternalDequeue(q);
        if (s == nullptr) break;
        fn(s);
    }
}

}  // namespace

void HandleApplicationRequests(utcp_manager* mtcp, uint32_t cur_ts) {
    tcp_stream* s;
    while ((s = StreamDequeue(mtcp->connectq)) != nullptr) {
        s->send_vars->on_connectq = 0;
        if (s->delay_free) {
            // Destroyed while it waited here: the destruction happens now.
            s->delay_free = 0;
            DestroyTCPStream(mtcp, s);
        } else {
            AddtoControlList(mtcp, s, cur_ts);
        }
    }
    while ((s = StreamDequeue(mtcp->sendq)) != nullptr) {
        s->send_vars->on_sendq = 0;
        AddtoSendList(mtcp, s);
    }
    while ((s = StreamDequeue(mtcp->ackq)) != nullptr) {
        s->send_vars->on_ackq = 0;
        EnqueueACK(mtcp, s, cur_ts, ACK_AGGREGATE);
    }
    while ((s = StreamDequeue(mtcp->closeq)) != nullptr) {
        tcp_send_vars* sv = s->send_vars;
        sv->on_closeq = 0;
        // The FIN follows every byte queued before the close, sent or not:
        // at snd_nxt it would overlap data still waiting to go.
        const zsock_snd_queue* q = sv->send_queue;
        sv->fss = q != nullptr ? q->sndq_head_seq + q->sndq_len : s->snd_nxt;
        if (CONFIG.tcp_timeout > 0) RemoveFromTimeoutList(mtcp, s);
        if (s->have_reset) {
            CloseResetStream(mtcp, s);
        } else if (sv->on_control_list) {
            // The control list's segment goes first; the close waits a turn.
            sv->on_closeq_int = 1;
            StreamInternalEnqueue(mtcp->closeq_int, s);
        } else if (sv->on_send_list || sv->on_ack_list) {
            // The FIN follows the queued data or ACK.
            MoveToClosing(s);
            s->control_wait = 1;
        } else {
            CloseOffTheLists(mtcp, s, cur_ts);
        }
    }
    DrainInternal(mtcp->closeq_int, [&](tcp_stream* st) {
        if (st->send_vars->on_control_list) {
            StreamInternalEnqueue(mtcp->closeq_int, st);
            return;
        }
        st->send_vars->on_closeq_int = 0;
        CloseOffTheLists(mtcp, st, cur_ts);
    });
    while ((s = StreamDequeue(mtcp->resetq)) != nullptr) {
        tcp_send_vars* sv = s->send_vars;
        sv->on_resetq = 0;
        if (CONFIG.tcp_timeout > 0) RemoveFromTimeoutList(mtcp, s);
        if (s->have_reset) {
            CloseResetStream(mtcp, s);
        } else if (OnAnyList(sv)) {
            sv->on_resetq_int = 1;
            StreamInternalEnqueue(mtcp->resetq_int, s);
        } else {
            ResetOffTheLists(mtcp, s, cur_ts);
        }
    }
    DrainInternal(mtcp->resetq_int, [&](tcp_stream* st) {
        if (OnAnyList(st->send_vars)) {
            StreamInternalEnqueue(mtcp->resetq_int, st);
            return;
        }
        st->send_vars->on_resetq_int = 0;
        ResetOffTheLists(mtcp, st, cur_ts);
    });
    while ((s = StreamDequeue(mtcp->destroyq)) != nullptr) DestroyTCPStream(mtcp, s);
    mtcp->wakeup_flag = 0;
}
