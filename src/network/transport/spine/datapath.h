// The data path's internal entry points: the one-message send that
// SendMessage and flow control share, the poller statistics, and the
// endpoint's per-(domain, worker) counters.
#pragma once

#include <cstdint>

#include "network/transport/spine/internal.h"

struct qk_poller_t;

// One counter block of an endpoint's domain_data, per worker.
struct qk_ep_dstat_t {
    uint64_t tx;
    uint64_t tx_done;
    uint64_t received;
    uint64_t returned;
};
static_assert(sizeof(qk_ep_dstat_t) == 32, "QK_EP_DOMAIN_DATA_LEN");

// Selects a channel, takes a credit, fills the send work request in the meta
// block and posts. `msg_class` (low nibble) is for the transport's own
// messages; the application's pass NULL.
int send_message_internal(qk_ctx_t* ctx, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg, Mode* mode,
                          uint8_t* msg_class, void* send_ctx);

// A poller's latency statistics after one timed run of `ns` nanoseconds.
void qk_poller_account(qk_poller_t* p, uint64_t ns);

// Test seams: while set, send_message_internal and ReturnMem hand their
// arguments to these instead; nullptr restores them.
typedef int (*qk_send_message_fn_t)(qk_ctx_t* ctx, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg,
                                    Mode* mode, uint8_t* cls, void* send_ctx);
typedef void (*qk_return_mem_fn_t)(BufVectorT* msg);
void qk_set_send_message_seam(qk_send_message_fn_t fn);
void qk_set_return_mem_seam(qk_return_mem_fn_t fn);
