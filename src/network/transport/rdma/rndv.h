// The rendezvous of the RDMA kinds: a message whose data is larger than a
// receive buffer (`raw_len`) goes as a request-to-send (RTS) naming where its data
// lies in registered memory; the receiver reads the data with RDMA READ into
// a buffer of the buffer allocator, delivers the message and answers with an
// acknowledgement (ATS), which completes the send. It lives entirely in five
// hooks around the kinds' data path; a kind takes part by giving its adapter
// to rndv_init.
#pragma once

#include <cstdint>

#include "network/transport/spine/internal.h"
#include "network/transport/rdma/verbs.h"

struct qk_rdma_rx_info_t;

// The elements of an RTS send: the caller's header, the record, its list.
constexpr uint8_t QK_RNDV_RTS_SGE = 3;

// Message classes of the RDMA data path (low nibble of the class byte).
constexpr uint8_t QK_MSG_CLASS_RNDV_DATA = 1;  // receive side: read, being delivered
constexpr uint8_t QK_MSG_CLASS_RTS = 2;
constexpr uint8_t QK_MSG_CLASS_ATS = 4;
constexpr uint8_t QK_MSG_CLASS_RDMA_READ = 6;  // send side: the reads of a rendezvous

constexpr uint32_t QK_RNDV_ATS_IMM = 0x34;  // class 4, meta length 16

// On the wire, little-endian. The RTS record, then num_sge SGE entries.
struct qk_rndv_rts_t {
    uint64_t orig_wr;  // the sender's large message, returned in the ATS
    uint64_t rts_wr;   // 0
    uint32_t local_sub_queue;   // the sending worker
    uint32_t remote_sub_queue;  // the target sub-queue
    uint32_t length;   // data bytes
    uint32_t num_sge;
};
static_assert(sizeof(qk_rndv_rts_t) == 32, "rts record on the wire");

struct qk_rndv_sge_t {
    uint64_t addr;
    uint32_t length;
    uint32_t rkey;
};
static_assert(sizeof(qk_rndv_sge_t) == 16, "rts sge entry on the wire");

struct qk_rndv_ats_t {
    uint64_t orig_wr;
    uint32_t status;  // 0
    uint32_t length;
};
static_assert(sizeof(qk_rndv_ats_t) == 16, "ats record on the wire");

// The receive state of one RTS, in the last 40 bytes of the receive work
// request's own data buffer.
constexpr uint8_t QK_RNDV_F_APP_HOLD = 0x1;  // the application holds the delivered data
constexpr uint8_t QK_RNDV_F_ATS = 0x2;       // the ATS is posted and not yet completed
constexpr uint8_t QK_RNDV_F_RETRY = 0x4;     // waiting on the worker's receive ring for another try
constexpr uint8_t QK_RNDV_F_POSTED = 0x8;    // some of the reads are posted: they may still write the buffer
struct qk_rndv_state_t {
    uint8_t flags;
    uint8_t rsvd[3];
    uint32_t retries;
    ibv_send_wr* chain;  // the reads still to be posted
    qk_buf_t* buf;       // the rendezvous buffer
    qk_rndv_ats_t ats;
};
static_assert(sizeof(qk_rndv_state_t) == 40, "receive state at the end of the data buffer");

// What the receiver builds behind the record and list, per SGE: a local SGE
// and a read request.
constexpr uint32_t QK_RNDV_READ_WR_LEN = 128;
static_assert(sizeof(ibv_send_wr) <= QK_RNDV_READ_WR_LEN, "a read request in its slot");
constexpr uint32_t QK_RNDV_PER_SGE = sizeof(qk_rndv_sge_t) + sizeof(ibv_sge) + QK_RNDV_READ_WR_LEN;

// Whether an RTS of n SGE entries can be read with a data buffer of raw_len
// bytes: record, list, local SGEs and reads before the state.
static inline bool qk_rndv_sge_fits(uint32_t raw_len, uint64_t n) {
    return raw_len >= sizeof(qk_rndv_state_t) &&
           sizeof(qk_rndv_rts_t) + QK_RNDV_PER_SGE * n <= raw_len - sizeof(qk_rndv_state_t);
}

// A kind's adapter.
struct qk_rndv_ops_t {
    uint32_t kind;  // QK_TRANS_RC or QK_TRANS_XRC
    // Puts the target sub-queue into a send request of the channel.
    void (*set_target)(ibv_send_wr* wr, qk_channel_t* ch, uint32_t sub_queue);
    // The receiver whose free pool lends the rendezvous' own messages, and
    // whose counts the kind keeps for (channel, worker).
    qk_rdma_rx_info_t* (*get_rx_info)(qk_channel_t* ch, qk_worker_t* worker);
    ibv_qp* (*get_qp)(qk_channel_t* ch);
};

// 0, -22 (kind above 1 or a function missing), -12, or the hook
// registration's result. The first adapter registers the hooks.
int rndv_init(const qk_rndv_ops_t* ops);
// Kinds above 1 and absent adapters are ignored; the last one removes the hooks.
void rndv_uninit(uint32_t kind);

// Per-worker counters (a process-wide table by worker id).
struct qk_rndv_stat_t {
    uint32_t send_rts, send_ats, send_rdma_read;
    uint32_t recv_rts, recv_ats, recv_rdma_read;
    uint32_t comp_rts, comp_ats, comp_rdma_read;
    uint32_t dropped_rts;  // RTS records refused or dropped
};
const qk_rndv_stat_t* qk_rndv_stat(uint32_t worker_id);

// The reads of an RTS into a buffer at local_addr with lkey: one per entry,
// chained, every 8th and the last signaled, all but the last with id | 1.
// The requests and local SGEs are the caller's (n each).
void qk_rndv_build_reads(const qk_rndv_sge_t* list, uint32_t n, uint64_t local_addr, uint32_t lkey, uint64_t id,
                         ibv_sge* sges, ibv_send_wr* wrs);

// The hooks, for tests that drive them one by one.
int rndv_hook_pre_send(void* ctx, void* worker, void* wr, void* msg, void* mode);
int rndv_hook_pre_send_done(void* ctx, void* worker, void* wr, void* domain, void*);
int rndv_hook_pre_recv_done(void* ctx, void* worker, void*, void* wr, void*);
int rndv_hook_pre_return_mem(void* ctx, void* worker, void* wr, void*, void*);
int rndv_hook_dump_worker_stat(void* worker, void* buf, void* size, void* used, void*);
