// Stand-ins for the modules that plug into the transport's spine later: health
// checks, scheduler policies, flow control and the four transport kinds (the
// load balancer's record is in load_balancer.h, included here for the spine).
// Each section is replaced by its own module (health, scheduler, flow_control
// and the kinds' files), which then defines the full record; the spine calls
// only the slots declared here. Until then they succeed and do nothing (the
// health stand-in keeps the callback), except the kinds, whose init_ctx
// answers -1723 ("transport not available").
#pragma once

#include <cstdint>

#include "network/transport/internal.h"
#include "network/transport/load_balancer.h"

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

// Scheduler policies (scheduler): ids 0..6 as QkInit picks them.
struct qk_sched_policy_t {
    uint8_t id;
    int (*reattach_txq)(qk_ctx_t* ctx, qk_worker_t* worker);
    int (*worker_exit)(qk_ctx_t* ctx, qk_worker_t* worker);
    int (*query_poller_stats)(qk_ctx_t* ctx, qk_worker_t* worker, char* buf, int size);
    // The load balancer turns a kind's pollers on when it creates channels of
    // it and off when the kind's last channel goes.
    void (*enable_pollers)(qk_ctx_t* ctx, uint8_t kind);
    void (*disable_pollers)(qk_ctx_t* ctx, uint8_t kind);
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


