// Stand-ins for the modules that plug into the transport's spine later: load
// balancer, scheduler policies, flow control and the four transport kinds.
// Each section is replaced by its own module (load_balancer, scheduler,
// flow_control and the kinds' files), which then defines the full record; the
// spine calls only the slots declared here. Until then they succeed and do
// nothing, except the kinds, whose init_ctx answers -1723 ("transport not
// available"). The health checks' record is in health.h.
#pragma once

#include <cstdint>

#include "network/transport/health.h"
#include "network/transport/internal.h"

// Load balancer (load_balancer). The slots in their final order; the stand-in
// fills only lb_update, lb_destroy_channels and the checkpoint pair.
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
const qk_lb_t* get_load_balancer(uint32_t type);

// Scheduler policies (scheduler): ids 0..6 as QkInit picks them.
struct qk_sched_policy_t {
    uint8_t id;
    int (*reattach_txq)(qk_ctx_t* ctx, qk_worker_t* worker);
    int (*worker_exit)(qk_ctx_t* ctx, qk_worker_t* worker);
    int (*query_poller_stats)(qk_ctx_t* ctx, qk_worker_t* worker, char* buf, int size);
    int (*sched_init)(qk_ctx_t* ctx);
    void (*sched_destroy)(qk_ctx_t* ctx);
};
constexpr uint8_t QK_SCHED_POLICY_NUM = 7;
const qk_sched_policy_t* get_sched_policy(uint8_t id);

// Flow control (flow_control). The slots in their final order; the stand-in
// fills only fc_init and fc_clean.
struct qk_fc_t {
    uint32_t type;
    int (*fc_take_credit)(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t sub_queue, uint32_t count, uint32_t domain);
    void (*fc_return_credit)(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t sub_queue, uint32_t count, uint32_t domain);
    void (*fc_kick_timer)(qk_ctx_t* ctx);
    int (*fc_new_ep)(qk_ctx_t* ctx, qk_ep_t* ep);
    void (*fc_free_ep)(qk_ctx_t* ctx, qk_ep_t* ep);
    void (*fc_reset_ep)(qk_ctx_t* ctx, qk_ep_t* ep);
    int (*fc_init)(qk_ctx_t* ctx);
    void (*fc_clean)(qk_ctx_t* ctx);
};
const qk_fc_t* get_flow_control(uint32_t type);


