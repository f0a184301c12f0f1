// The load balancer: the data channels of each endpoint, created after the
// load-balancer exchange and destroyed on close and reset, and the choice of
// the channel for every message. RDMA endpoints keep one channel per device
// and channel priority and a table that spreads the workers over the
// connected ones; TCP endpoints keep channel-group tables whose groups the
// TCP kinds fill and pick from. Secondary kernel-TCP channels carry a worker
// whose main channels are gone.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "network/transport/spine/internal.h"

// The load balancer's table; only type 0 exists.
struct qk_lb_t {
    uint32_t type;
    qk_channel_t* (*lb_select_channel)(qk_ctx_t* ctx, qk_worker_t* worker, qk_ep_t* ep, Mode* mode);
    // After a change of availability: the endpoint, or a channel and its owner.
    int (*lb_update)(qk_ctx_t* ctx, qk_ep_t* ep, qk_channel_t* ch);
    int (*lb_create_channels)(qk_ctx_t* ctx, qk_ep_t* ep);
    void (*lb_destroy_channels)(qk_ctx_t* ctx, qk_ep_t* ep);
    int (*lb_create_sec_channels)(qk_ctx_t* ctx, qk_ep_t* ep);
    int (*lb_destroy_sec_channels)(qk_ctx_t* ctx, qk_ep_t* ep);
    int (*lb_count_channel)(qk_ctx_t* ctx, qk_channel_t* ch, int up);
    int (*lb_register_checkpoints)(qk_ctx_t* ctx);
    void (*lb_unregister_checkpoints)(qk_ctx_t* ctx);
};
// NULL (logged) for any type but 0.
const qk_lb_t* get_load_balancer(uint32_t type);

constexpr int QK_LB_ERR_INVALID_CONN = -1706;
constexpr int QK_LB_ERR_NO_CHANNELS = -1757;

constexpr uint32_t QK_LB_PRIO_NUM = 2;       // channel priorities: 0 normal, 1 high
constexpr uint32_t QK_LB_MAX_WORKERS = 32;   // local workers, and the peer's sub-queues
constexpr uint32_t QK_LB_MAX_DEVS = 16;      // channels per priority of an RDMA endpoint
constexpr uint32_t QK_LB_GROUP_NUM = QK_LB_MAX_WORKERS * QK_LB_MAX_WORKERS;
constexpr int QK_LB_CHECKPOINT_NO_MAIN = 9;
constexpr int QK_LB_CHECKPOINT_SEC_USE = 10;

// A TCP kind's channel group of one (local worker, remote sub-queue) pair;
// the kinds define it. The load balancer only frees it, with its table.
struct qk_tcp_ch_group_t;
// A channel-group table: QK_LB_GROUP_NUM entries, [worker x 32 + remote
// sub-queue]; NULL entries have no group.
typedef qk_tcp_ch_group_t* qk_lb_group_slot_t;
static_assert(sizeof(qk_lb_group_slot_t) * QK_LB_GROUP_NUM == 8192, "a table is 8192 bytes");

// An endpoint's lb_data.
struct qk_lb_ep_t {
    void* main;                      // RDMA kinds: qk_lb_rdma_t; TCP kinds: the main channel-group table
    qk_lb_group_slot_t* secondary;  // the kernel-TCP secondary table; NULL while there is none
};

struct qk_lb_rdma_t;
typedef int (*qk_lb_rebuild_fn_t)(qk_ctx_t* ctx, qk_ep_t* ep, qk_lb_rdma_t* r, uint64_t a, uint64_t b);

// An RDMA endpoint's channels and its workers' choice. Senders read `choice`
// without locks; a rebuild is due when `built` lags behind `version`.
struct qk_lb_rdma_t {
    uint32_t version;  // +1 on every lb_update of the endpoint; atomic access
    uint32_t built;    // the version `choice` was built for; atomic access
    qk_lb_rebuild_fn_t rebuild;
    pthread_spinlock_t lock;  // serialises rebuilds
    uint8_t use_lock;
    qk_channel_t* choice[QK_LB_PRIO_NUM][QK_LB_MAX_WORKERS];  // per priority and worker; atomic access
    qk_channel_t* channels[QK_LB_PRIO_NUM][QK_LB_MAX_DEVS];  // by device position; NULL where creation failed
};

// The channel for one message, or NULL: Mode gives the channel priority and
// the peer's sub-queue. Runs on the sending worker's thread without locks.
qk_channel_t* qk_lb_select_channel(qk_ctx_t* ctx, qk_worker_t* worker, qk_ep_t* ep, Mode* mode);
// The channel's owner (or the endpoint) needs a new choice table. 0.
int lb_update_version(qk_ctx_t* ctx, qk_ep_t* ep, qk_channel_t* ch);
// After the load-balancer exchange: 0, -1701 or -1757.
int rdma_create_channels(qk_ctx_t* ctx, qk_ep_t* ep);
// On close and reset; secondary channels first.
void lb_destroy_all_channels(qk_ctx_t* ctx, qk_ep_t* ep);
// 0, -1706 or -1757; the peer is told by a client endpoint.
int qk_lb_create_secondary_channels(qk_ctx_t* ctx, qk_ep_t* ep);
// 0 or -1741; the peer is told by a connected client endpoint.
int qk_lb_destroy_secondary_channels(qk_ctx_t* ctx, qk_ep_t* ep);
// The kinds count their channels up on creation and down on destruction. 0.
int lb_count_kind_channel(qk_ctx_t* ctx, qk_channel_t* ch, int up);
// Checkpoints 9 and 10 through the health table: 0 or its code.
int lb_reg_checkpoints(qk_ctx_t* ctx);
void lb_unreg_checkpoints(qk_ctx_t* ctx);

// A channel-group table stored as the endpoint's main (main = 1) or
// secondary table and filled by the kind's create_channel; NULL when the
// kind is not enabled or memory is short.
qk_lb_group_slot_t* tcp_create_channels(qk_ctx_t* ctx, qk_ep_t* ep, uint8_t kind, uint8_t main);
// Destroys the endpoint's channels of that kind and role, then retires the
// table (when given) with its groups.
void lb_destroy_kind_channels(qk_ctx_t* ctx, qk_ep_t* ep, qk_lb_group_slot_t* table, uint8_t kind,
                              uint8_t main);
// Spreads each priority's workers in turn over its connected channels.
int rdma_channels_callback(qk_ctx_t* ctx, qk_ep_t* ep, qk_lb_rdma_t* r, uint64_t a, uint64_t b);

// Checkpoint values (u64, transport-clock microseconds) of one endpoint.
// 9: per worker the time without a main channel.
void lb_no_main_time(qk_ctx_t* ctx, void* values, void* obj);
// 10: per worker the time it lost its main channel (0: it has one), then per
// worker the time since its last use of a secondary channel.
void lb_sec_use_time(qk_ctx_t* ctx, void* values, void* obj);
