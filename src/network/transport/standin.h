// Stand-ins for the modules that plug into the transport's spine later: health
// checks, load balancer, flow control, the four transport kinds and their
// pollers. Each section is replaced by its own module (health,
// load_balancer, flow_control and the kinds' files), which then
// defines the full record; the spine calls only the slots declared here. Until
// then they succeed and do nothing (the health stand-in keeps the callback),
// except the kinds, whose init_ctx answers -1723 ("transport not available").
#pragma once

#include <cstdint>

#include "network/transport/internal.h"
#include "network/transport/sched.h"

// Health checks (health). The slots in their final order; the stand-in keeps
// the callback, registers nothing and runs nothing.
constexpr int QK_HC_CHECKPOINT_NUM = 11;  // ids 0..10
// Writes the watched values of `obj` (NULL, a worker or an endpoint, by the
// checkpoint's scope) into the shared value buffer.
typedef void (*qk_hc_value_fn_t)(qk_ctx_t* ctx, void* values, void* obj);
struct qk_checkpoint_desc_t;
struct qk_health_t {
    uint32_t type;
    void (*checkpoint_run)(qk_ctx_t* ctx);  // once per control cycle; NULL: none
    int (*checkpoint_register)(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn);
    void (*checkpoint_unregister)(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn);
    int (*health_init)(qk_ctx_t* ctx, qk_health_cb_t cb);
    void (*health_clean)(qk_ctx_t* ctx);
    const qk_checkpoint_desc_t* descs;  // QK_HC_CHECKPOINT_NUM, index = id
};
const qk_health_t* get_health_policy(uint32_t type);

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

// The kinds' pollers (the RDMA pollers and the TCP kinds' pollers, declared
// in sched.h): until the kinds land they do nothing and return 0.
// Test seam: while set, every one of them reports its call here first, with
// its own name ("qk_poller_poll_rx_cq", "PelkRunStack", ...).
typedef void (*qk_poller_observer_t)(const char* name, qk_worker_t* worker, uint32_t domain, void* arg);
void qk_set_poller_observer(qk_poller_observer_t fn);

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


