// Carries out management commands on the core that owns the streams: listing its sessions as JSON,
// switching a stream's logging and closing a socket. Each command finds its core from the calling
// thread, takes its parameters from a utcp_stream_cmd and leaves its output in that same record,
// through the JSON writer or the result field. The first two walk the core's flow table without a
// lock, so they must run on the core's own thread. Registration ties the three functions to their
// command numbers and has to come before a command can be dispatched.
#define UTCP_LOG_UNIT "utcp_rpc.c"
#include "utcp/stack/stream_cmds.h"

#include <arpa/inet.h>
#include <rte_mempool.h>

#include <mutex>

#include "utcp/port/context.h"
#include "utcp/base/core.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/port/flow.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/mgmt/stack_rpc.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/stack/utcp_api.h"

namespace {

// Gives null when the thread has no valid core number or the core has no manager; the commands
// that use it then return without writing anything. The acquire load keeps reads of the manager's
// fields from moving ahead of the read of its pointer.
utcp_manager* own_manager() {
    const int core = utcp_get_current_core();
    return core >= 0 && core < UTCP_MAX_CPUS ? g_utcp[core].load(std::memory_order_acquire) : nullptr;
}

// A missing pool counts as 0 free entries. The count adds up the caches of all lcores as well as
// the shared part, which is slow, so it belongs in diagnostics and not on the packet path.
uint32_t free_entries(const rte_mempool* pool) { return pool != nullptr ? rte_mempool_avail_count(pool) : 0; }

// Needs s->recv_vars to be set, because rcv_wnd is read without a test; the caller ensures this by
// taking q from that same record. The keys are output text and do not always resemble the counter
// behind them: "queue drop no mem" is no_room_cnt, "shrink ooo" is reclaim_cnt.
void write_recv_socket(utcp_json_writer* w, const tcp_stream* s, const zsock_rcv_queue* q) {
    utcp_json_write_named_object_begin(w, "RecvSocket");
    utcp_json_write_named_uint64(w, "queue drop seq err", q->old_seg_cnt);
    utcp_json_write_named_uint64(w, "queue drop no seg", q->seg_alloc_fail);
    utcp_json_write_named_uint64(w, "queue drop no mem", q->no_room_cnt);
    utcp_json_write_named_uint64(w, "queue ooo", q->ooo_cnt);
    utcp_json_write_named_uint64(w, "fast retransmission", s->fast_retrans_cnt);
    utcp_json_write_named_uint64(w, "invalid ack", s->invalid_ack_cnt);
    utcp_json_write_named_uint64(w, "free rcv seg", free_entries(q->seg_pool));
    utcp_json_write_named_uint64(w, "paws", s->paws_cnt);
    utcp_json_write_named_uint64(w, "no timestamp", s->no_timestamp_cnt);
    utcp_json_write_named_uint64(w, "shrink ooo", q->reclaim_cnt);
    utcp_json_write_named_uint64(w, "rcv wnd", s->recv_vars->rcv_wnd);
    utcp_json_write_named_uint64(w, "queue drop dup_pkts", q->dup_cnt);
    utcp_json_write_object_end(w);
}

void write_send_socket(utcp_json_writer* w, const tcp_stream* s, const zsock_snd_queue* q) {
    utcp_json_write_named_object_begin(w, "SendSocket");
    utcp_json_write_named_uint64(w, "tx queue snd seg error", q->seg_alloc_fail);
    utcp_json_write_named_uint64(w, "tx queue snd data pool no nbuf", q->mbuf_alloc_fail);
    // The queue number is widened as a signed value, so a -1 would be written as
    // 18446744073709551615.
    utcp_json_write_named_uint64(w, "tx queue hash", static_cast<uint64_t>(static_cast<int64_t>(s->hw_queue)));
    utcp_json_write_named_uint64(w, "tx split snd seg", q->snd_split_cnt);
    utcp_json_write_named_uint64(w, "tx split rtx seg", q->rtx_split_cnt);
    utcp_json_write_named_uint64(w, "tx no send window", q->no_room_cnt);
    utcp_json_write_named_uint64(w, "tx from backlog queue", q->backlog_busy_cnt);
    utcp_json_write_named_uint64(w, "tx oustanding", q->zc_fail_cnt);
    utcp_json_write_named_uint64(w, "tx ring empty", q->reserved_cnt);
    utcp_json_write_named_uint64(w, "tx length error", q->zero_len_cnt);
    utcp_json_write_named_uint32(w, "tx free mbufs", free_entries(q->payload_pool));
    utcp_json_write_named_uint32(w, "tx free snd seg", free_entries(q->seg_pool));
    utcp_json_write_named_uint32(w, "tx snd queue len", q->sndq_len);
    utcp_json_write_named_uint32(w, "tx rtx queue len", q->rtxq_len);
    utcp_json_write_named_uint32(w, "tx snd buf size", q->size);
    utcp_json_write_object_end(w);
}

// Writes one session as an unnamed object. The short form stops after the state; the detailed form
// adds queues, sequence numbers and counters, and copes with a stream whose receive or send
// records are missing.
void write_session(utcp_json_writer* w, const tcp_stream* s, bool detailed) {
    utcp_json_write_object_begin(w);
    // The top 8 bits and the low 24 bits of the id are printed apart, so 0x02000005 becomes "2:5".
    // The session_id filter of the dump command compares the undivided number instead.
    utcp_json_write_named_string_fmt(w, "session id", "%u:%u", s->id >> 24, s->id & 0xffffffu);
    utcp_rpc_write_ip(w, "saddr", s->saddr);
    utcp_rpc_write_ip(w, "daddr", s->daddr);
    utcp_json_write_named_uint32(w, "sport", ntohs(s->sport));
    utcp_json_write_named_uint32(w, "dport", ntohs(s->dport));
    utcp_json_write_named_string(w, "state", TCPStateToString(s));
    if (detailed) {
        // Each level may be null by itself, so the queues are looked up step by step. Without a
        // queue its RecvSocket or SendSocket object is left out, while the plain keys below are
        // still written, with 0.
        const zsock_rcv_queue* rq = s->recv_vars != nullptr ? s->recv_vars->recv_queue : nullptr;
        const tcp_send_vars* sv = s->send_vars;
        const zsock_snd_queue* sq = sv != nullptr ? sv->send_queue : nullptr;
        if (rq != nullptr) write_recv_socket(w, s, rq);
        if (sq != nullptr) write_send_socket(w, s, sq);
        utcp_json_write_named_uint32(w, "Recv-Q", rq != nullptr ? static_cast<uint32_t>(rq->merged_len) : 0);
        utcp_json_write_named_uint32(w, "Recv-Total-Q", rq != nullptr ? static_cast<uint32_t>(rq->total_len) : 0);
        // Counts the bytes not yet sent together with those kept for retransmission, so it falls
        // when data is acknowledged and not when it is sent.
        utcp_json_write_named_uint32(w, "Send-Q", sq != nullptr ? sq->sndq_len + sq->rtxq_len : 0);
        utcp_json_write_named_uint32(w, "snd_nxt", s->snd_nxt);
        utcp_json_write_named_uint32(w, "rcv_nxt", s->rcv_nxt);
        utcp_json_write_named_string_fmt(w, "wscale", "%d,%d", sv != nullptr ? sv->wscale_me : 0,
                                         sv != nullptr ? sv->wscale_peer : 0);
        utcp_json_write_named_uint32(w, "rto", sv != nullptr ? sv->rto : 0);
        utcp_json_write_named_uint32(w, "mss", sv != nullptr ? sv->mss : 0);
        utcp_json_write_named_uint32(w, "cwnd", sv != nullptr ? sv->cwnd : 0);
        utcp_json_write_named_uint32(w, "ssthresh", sv != nullptr ? sv->ssthresh : 0);
        const tcp_stats& st = s->stats;
        // The counters are cut to 32 bits for output; one that has passed 4294967295 shows its low
        // 32 bits.
        utcp_json_write_named_uint32(w, "tcp_in", static_cast<uint32_t>(st.tcp_in));
        utcp_json_write_named_uint32(w, "tcp_out", static_cast<uint32_t>(st.tcp_out));
        utcp_json_write_named_uint32(w, "invalid_tcp_seq", static_cast<uint32_t>(st.invalid_tcp_seq));
        utcp_json_write_named_uint32(w, "invalid_payload_len", static_cast<uint32_t>(st.invalid_payload_len));
        utcp_json_write_named_uint32(w, "full_peer_win", static_cast<uint32_t>(st.full_peer_win));
        utcp_json_write_named_uint32(w, "xmit_queue_empty", static_cast<uint32_t>(st.xmit_queue_empty));
        utcp_json_write_named_uint32(w, "no_snd_seg", static_cast<uint32_t>(st.no_snd_seg));
        utcp_json_write_named_uint32(w, "retransmits", static_cast<uint32_t>(st.retransmits));
    }
    utcp_json_write_object_end(w);
}

}  // namespace

// A negative session_id lists every stream of this core in the short form; another value writes
// just the stream with that id, in detail. When no stream matches, nothing is written, so the
// caller has to provide the enclosing JSON and allow for cores that add nothing to it.
void sys_dpcmd_dump_session(void* arg) {
    auto* cmd = static_cast<utcp_stream_cmd*>(arg);
    utcp_manager* mgr = own_manager();
    if (cmd == nullptr || cmd->w == nullptr || mgr == nullptr) return;
    jxtcp_flow_for_each(
        mgr->tcp_flow_table,
        [](void* value, void* a) {
            const auto* s = static_cast<const tcp_stream*>(value);
            const auto* c = static_cast<const utcp_stream_cmd*>(a);
            // The sign has to be tested before the cast below, which would turn -1 into the id
            // 4294967295.
            if (c->session_id < 0) {
                write_session(c->w, s, false);
            } else if (s->id == static_cast<uint32_t>(c->session_id)) {
                write_session(c->w, s, true);
            }
        },
        cmd);
}

// Sets log_stream on the stream whose id equals the command's. The walk covers the whole table
// because the id is compared stream by stream, and an id that is not on this core changes nothing.
void sys_dpcmd_log_stream(void* arg) {
    auto* cmd = static_cast<utcp_stream_cmd*>(arg);
    utcp_manager* mgr = own_manager();
    if (cmd == nullptr || mgr == nullptr) return;
    jxtcp_flow_for_each(
        mgr->tcp_flow_table,
        [](void* value, void* a) {
            auto* s = static_cast<tcp_stream*>(value);
            const auto* c = static_cast<const utcp_stream_cmd*>(a);
            if (s->id == c->id) s->log_stream = c->log_stream;
        },
        cmd);
}

// The "close" of the debug method: the core's own socket call on its own
// thread, between two turns.
void sys_dpcmd_debug_close(void* arg) {
    auto* cmd = static_cast<utcp_stream_cmd*>(arg);
    const int core = utcp_get_current_core();
    if (cmd == nullptr || core < 0 || core >= UTCP_MAX_CPUS) return;
    // A temporary handle, zero except for the core number, takes the place of the one an
    // application would hold; it ends with this call.
    mctx handle{};
    handle.cpu = core;
    // Only the return value travels back in the command: errno belongs to this thread, so the
    // requester cannot read the reason from its own. If the checks above fail, result keeps the
    // value the requester put there.
    cmd->result = utcp_close(&handle, cmd->sockid);
}

void utcp_register_stream_cmds() {
    static std::once_flag once;
    // call_once also makes a concurrent caller wait for the first one, so whoever returns from
    // here finds all three commands registered.
    std::call_once(once, [] {
        sys_dpcmd_register(UTCP_DPCMD_DUMP_SESSION, sys_dpcmd_dump_session);
        sys_dpcmd_register(UTCP_DPCMD_LOG_STREAM, sys_dpcmd_log_stream);
        sys_dpcmd_register(UTCP_DPCMD_DEBUG_CLOSE, sys_dpcmd_debug_close);
    });
}
