// The RC kind (kind 0): one reliable-connection queue pair per channel, each
// with its own receive queue and receive accounting, its share of receive
// work requests borrowed from the domain's shared pool when the queue pair
// is made. The receiving worker is named in each message's immediate value;
// every reset destroys the queue pair and the next connection gets a new one.
#pragma once

#include <cstdint>

#include "network/transport/internal.h"
#include "network/transport/rdma.h"
#include "network/transport/rdma_rx.h"
#include "network/transport/rdma_wire.h"
#include "network/transport/sched.h"

// Codes of the RDMA kinds.
constexpr int QK_ERR_NO_WORKER_PRIV = -1720;  // the worker has no record of the kind
constexpr int QK_ERR_QP_STATE = -1725;        // a queue pair refused a state change
constexpr int QK_ERR_RQ_POST = -1732;         // posting receives failed
constexpr int QK_ERR_POST_FULL = -1742;       // the send queue is full
constexpr int QK_ERR_POST = -1743;            // any other post failure
constexpr int QK_ERR_SGE_NUM = -1745;         // more elements than max_send_sge

// query_channel types of the RDMA kinds beside QK_QUERY_WORKER and QK_QUERY_QPS.
constexpr uint32_t QK_QUERY_FREE_WR = 2;   // u32 free count of the receive pool
constexpr uint32_t QK_QUERY_RX_INFO = 4;   // copy of the qk_rdma_rx_info_t
constexpr uint32_t QK_QUERY_RECYCLED = 5;  // u8: every received message returned

constexpr uint32_t QK_RC_MAX_RECV_WR = 4096;
constexpr uint32_t QK_RDMA_POST_BATCH = 64;     // receives per post
constexpr int QK_RDMA_POLL_BATCH = 64;          // completions per poll
constexpr uint32_t QK_RDMA_POLL_MAX = 256;      // completions per dispatch call
constexpr uint32_t QK_RC_DESTROY_TRIES = 10;
constexpr uint32_t QK_RDMA_NEGO_RETRY_MS = 1000;
constexpr uint32_t QK_RDMA_LOG_BUDGET = 100;

// A worker's scratch area for one send: 64 elements, then the request.
struct qk_temp_buf_t {
    ibv_sge sge[64];
    ibv_send_wr wr;
};
static_assert(sizeof(qk_temp_buf_t) <= 1152, "scratch of one send");

struct qk_rc_channel_t {
    qk_rdma_channel_t base;  // the channel and its scheduler part
    qk_rdma_dev_t* dev;
    ibv_qp* qp;
    uint32_t qpn;  // of qp while it lives, else 0: completions of another are stale; atomic access
    qk_rdma_rx_info_t* rx;  // allocated with the channel, set up with the queue pair
    qk_rdma_qp_info_t local;
    qk_rdma_qp_info_t peer;
    uint32_t mtu;
    uint32_t destroy_tries;
    uint32_t log_budget;  // lines left outside the connected state; atomic access
};

static inline qk_rc_channel_t* qk_rc_ch(qk_channel_t* ch) { return reinterpret_cast<qk_rc_channel_t*>(ch); }

// The initial receive depth of a device-slot class (0, 1, 2).
static inline uint16_t qk_rdma_class_depth(uint8_t dev_class) {
    return dev_class == 2 ? 256 : dev_class == 1 ? 192 : 80;
}

// The immediate value of a message: class, meta length, target worker (RC).
uint32_t qk_rdma_imm(uint8_t cls, uint32_t meta_len, uint16_t remote_sub_queue, bool rc);

// The kind's slots, for tests that drive them one by one.
int qk_rdma_rc_post_send(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                         Mode* mode);
int qk_rdma_rc_refill_rx_buffer(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch);
int qk_rdma_rc_dispatch_rx_done(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq);
int qk_rdma_rc_process_msg(qk_ctx_t* ctx, uint32_t type, void* msg, void* obj);
int qk_rdma_rc_transfer_ch_state(qk_channel_t* ch, uint32_t event, uint64_t arg);
