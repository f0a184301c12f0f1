// Stand-ins for the modules that plug into the transport's spine later:
// scheduler policies, the data path and the four transport kinds (the
// records of the health checks, the load balancer and flow control are in
// their own headers, included here for the spine). Each section is replaced
// by its own module (scheduler, the data path and the kinds' files), which
// then defines the full record; the spine calls only the slots declared here.
// Until then they succeed and do nothing, except the kinds, whose init_ctx
// answers -1723 ("transport not available"), and the data path's send, which
// answers -1734.
#pragma once

#include <cstdint>

#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/internal.h"
#include "network/transport/load_balancer.h"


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

// The data path (SendMessage, PollCompletion, ReturnMem). Until it lands a
// send answers -1734 and a return does nothing, unless a test installs its
// own function.
// Posts one message on the endpoint from the worker; `cls` (or NULL) is the
// message class, `send_ctx` goes to the send callback. 0 or a code.
int send_message_internal(qk_ctx_t* ctx, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg, Mode* mode,
                          uint8_t* cls, void* send_ctx);
// Gives a delivered message's receive buffers back.
void ReturnMem(BufVectorT* msg);
typedef int (*qk_send_message_fn_t)(qk_ctx_t* ctx, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg,
                                    Mode* mode, uint8_t* cls, void* send_ctx);
typedef void (*qk_return_mem_fn_t)(BufVectorT* msg);
// Test seams; NULL restores the stand-in's answer.
void qk_standin_set_send_message(qk_send_message_fn_t fn);
void qk_standin_set_return_mem(qk_return_mem_fn_t fn);

