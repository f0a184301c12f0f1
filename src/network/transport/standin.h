// Stand-ins for the modules that plug into the transport's spine later: the
// data path, the four transport kinds and their pollers (the records of the
// health checks, the load balancer, flow control and the scheduler are in
// their own headers, included here for the spine). Each section is replaced
// by its own module (the data path and the kinds' files); the spine calls
// only the slots declared here. Until then they succeed and do nothing,
// except the kinds, whose init_ctx answers -1723 ("transport not available"),
// and the data path's send, which answers -1734.
#pragma once

#include <cstdint>

#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/internal.h"
#include "network/transport/load_balancer.h"
#include "network/transport/sched.h"


// The kinds' pollers (the RDMA pollers and the TCP kinds' pollers, declared
// in sched.h): until the kinds land they do nothing and return 0.
// Test seam: while set, every one of them reports its call here first, with
// its own name ("qk_poller_poll_rx_cq", "PelkRunStack", ...).
typedef void (*qk_poller_observer_t)(const char* name, qk_worker_t* worker, uint32_t domain, void* arg);
void qk_set_poller_observer(qk_poller_observer_t fn);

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

