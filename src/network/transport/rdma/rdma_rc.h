// The RC kind (kind 0): one reliable-connection queue pair per channel, each
// with its own receive queue and receive accounting, its share of receive
// work requests borrowed from the domain's shared pool when the queue pair
// is made. The receiving worker is named in each message's immediate value;
// every reset destroys the queue pair and the next connection gets a new one.
#pragma once

#include <cstdint>

#include "network/transport/rdma/rdma_kind.h"

constexpr uint32_t QK_RC_MAX_RECV_WR = 4096;
constexpr uint32_t QK_RC_DESTROY_TRIES = 10;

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

// The kind's slots, for tests that drive them one by one.
int qk_rdma_rc_post_send(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                         Mode* mode);
int qk_rdma_rc_refill_rx_buffer(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch);
int qk_rdma_rc_dispatch_rx_done(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq);
int qk_rdma_rc_process_msg(qk_ctx_t* ctx, uint32_t type, void* msg, void* obj);
int qk_rdma_rc_transfer_ch_state(qk_channel_t* ch, uint32_t event, uint64_t arg);
