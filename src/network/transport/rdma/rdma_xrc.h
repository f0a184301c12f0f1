// The XRC kind (kind 1): receive buffers are per worker, not per channel.
// Each worker has one shared receive queue (SRQ) per device and domain, its
// receive pseudo-channel; every XRC channel of every endpoint delivers into
// the SRQ of the worker the sender names by its SRQ number. A channel owns an
// XRC send queue pair (to reach the peer) and an XRC receive queue pair (the
// target of the peer's sends), kept across resets.
#pragma once

#include <cstdint>

#include "network/transport/rdma/rdma_kind.h"

constexpr uint32_t QK_XRC_SRQ_WR = 4096;
constexpr uint32_t QK_XRC_CACHE_SIZE = 8;

// The XRC record of a device slot (slot->xrc_dev points at its base).
struct qk_xrc_dev_t {
    qk_rdma_dev_t base;
    uint64_t rotation;  // which queue pair of a channel is initialised first; atomic access
    ibv_xrcd* xrcd;
    int xrcd_fd;  // the host's shared domain file, -1 for a private domain
    uint32_t srq_num[QK_MAX_DOMAIN_NUM];  // receive queues registered per domain
    uint32_t srqn[QK_MAX_DOMAIN_NUM][QK_XRC_NEGO_MAX_WORKERS];  // per domain, per worker
};

static inline qk_xrc_dev_t* qk_xrc_dev(qk_dev_slot_t* slot) {
    return slot != nullptr ? reinterpret_cast<qk_xrc_dev_t*>(slot->xrc_dev) : nullptr;
}

// A worker's receive queue of one device and domain (ch_type QK_CH_TYPE_SRQ).
struct qk_srq_channel_t {
    qk_rdma_channel_t base;
    qk_xrc_dev_t* dev;
    uint16_t worker_id;
    ibv_srq* srq;
    uint32_t srqn;
    uint32_t log_budget;
    qk_rdma_rx_info_t rx;
};

struct qk_xrc_cache_entry_t {
    uint64_t key;  // device id << 32 | receive QPN
    qk_channel_t* ch;
};

// A worker's XRC record (qk_worker_t::priv[QK_TRANS_XRC]); only its thread
// uses it, except the generation the control thread raises.
struct qk_xrc_worker_t {
    qk_temp_buf_t tmp;
    qk_srq_channel_t* srq[QK_MAX_IP_ADDR_NUM * QK_MAX_DOMAIN_NUM];  // device id x 4 + domain
    // The receive-QPN to channel cache.
    uint32_t count;
    uint32_t next;
    qk_xrc_cache_entry_t entries[QK_XRC_CACHE_SIZE];
    uint32_t gen;  // raised whenever an XRC channel goes; atomic access
    uint32_t handled;
    // Receive queues lost with their completion queue and not made again yet
    // (the worker retries at its next poll).
    uint32_t srq_pending;
};

// An XRC data channel (ch_type QK_CH_TYPE_XRC).
struct qk_xrc_channel_t {
    qk_rdma_channel_t base;
    qk_xrc_dev_t* dev;
    ibv_qp* send_qp;
    ibv_qp* recv_qp;
    uint64_t key;  // in the endpoint's channel array under this key once the pairs exist, else 0
    qk_rdma_qp_info_t local;
    qk_rdma_qp_info_t peer;
    uint32_t mtu;
    uint32_t remote_worker_num;
    uint32_t remote_srqn[QK_XRC_NEGO_MAX_WORKERS];
    uint32_t log_budget;
};

static inline qk_xrc_channel_t* qk_xrc_ch(qk_channel_t* ch) { return reinterpret_cast<qk_xrc_channel_t*>(ch); }
static inline qk_xrc_worker_t* qk_xrc_worker(const qk_worker_t* w) {
    return w != nullptr ? static_cast<qk_xrc_worker_t*>(w->priv[QK_TRANS_XRC]) : nullptr;
}

// The slots tests drive one by one.
int qk_rdma_xrc_process_msg(qk_ctx_t* ctx, uint32_t type, void* msg, void* obj);
int qk_rdma_xrc_transfer_ch_state(qk_channel_t* ch, uint32_t event, uint64_t arg);
int qk_rdma_xrc_dispatch_rx_done(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq);
// The channel a receive completion of (device, receive QPN) belongs to,
// through the worker's cache; NULL when none.
qk_channel_t* qk_xrc_rx_done_lookup(qk_ctx_t* ctx, qk_xrc_worker_t* rec, uint32_t dev_id, uint32_t qpn);
