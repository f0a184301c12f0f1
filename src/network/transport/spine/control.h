// The control thread: one per process, the only thread that acts on control
// sockets. Other threads make it act through the request ring and its eventfd.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>

#include "network/transport/spine/internal.h"

// Epoll data words: the eventfd and device async descriptors are tagged in the
// top byte; any other nonzero word is an endpoint pointer.
constexpr uint64_t QK_EPOLL_TAG_SHIFT = 56;
constexpr uint64_t QK_EPOLL_TAG_EVENTFD = 0x01;
constexpr uint64_t QK_EPOLL_TAG_ASYNC = 0x02;
constexpr uint64_t QK_EPOLL_EVENTFD_DATA = QK_EPOLL_TAG_EVENTFD << QK_EPOLL_TAG_SHIFT;

constexpr uint32_t QK_CTRL_RING_SLOTS = 4096;
constexpr int QK_CTRL_MAX_EVENTS = 16;
constexpr int QK_CTRL_WAIT_MS = 5;

constexpr uint32_t QK_CTRL_REQ_CHANNEL = 0;
constexpr uint32_t QK_CTRL_REQ_MR = 1;

constexpr uint32_t QK_CTRL_ACT_RESET = 5;  // the channel's endpoint failed: reset the channel
constexpr uint32_t QK_CTRL_ACT_CALL = 6;   // call fn(arg, arg8) on the control thread

typedef void (*qk_ctrl_fn_t)(void* arg, uint8_t arg8);

// Allocated (malloc) by the producer, freed by the control thread.
struct qk_ctrl_req_t {
    uint32_t kind;  // QK_CTRL_REQ_*
    union {
        struct {
            qk_channel_t* ch;
            uint32_t action;  // QK_CTRL_ACT_*
            qk_ctrl_fn_t fn;
            void* arg;
            uint8_t arg8;
        } channel;
        struct {
            qk_mr_t* mr;
            uint8_t trans;  // the kind to register with
            uint8_t count;
            uint16_t first;
        } mr;
    };
};
static_assert(sizeof(qk_ctrl_req_t) == 48, "the channel request");
static_assert(offsetof(qk_ctrl_req_t, mr.first) + sizeof(uint16_t) <= 24, "the memory-region request");

// Builds the control state and starts the control thread; undoes its own
// partial work when it fails. 0, -1700, or -1717 when no thread starts.
int qk_init_connection(qk_ctx_t* ctx);
// Runs on the control thread, inside the teardown.
void qk_destroy_connection(qk_ctx_t* ctx);
void* qk_transport_connection_main(void* arg);
// One cycle under the exclusive gate.
void qk_proc_connection_event(qk_ctx_t* ctx, struct epoll_event* events, int count);
int qk_proc_connection_event_internal(qk_ctx_t* ctx, struct epoll_event* events, int count);
// The endpoint timer step of every connection, in list order.
void qk_ep_state_timeout_proc(qk_ctx_t* ctx);

// Health checkpoint 8's value function: for a worker, the transport-clock
// microseconds since its last PollCompletion, 0 when it never polled.
void worker_poll_gap(qk_ctx_t* ctx, void* values, void* obj);

// Queues a request and wakes the control thread. 0, or -1 when the ring is
// full: the request is then freed.
int qk_ctrl_req_post(qk_ctx_t* ctx, qk_ctrl_req_t* req);
void qk_eventfd_notify(qk_ctx_t* ctx);
void qk_eventfd_wait(qk_ctx_t* ctx);

// Test seam: called by the starter right after it created the control
// thread, before it stores the thread's id; nullptr: nothing. A test holds
// the starter there until the new thread is at its wait for that store
// (`ctrl_waiting`) or has run further, so a thread that does not wait is
// caught every time.
typedef void (*qk_ctrl_created_fn_t)(qk_ctx_t* ctx);
void qk_set_ctrl_created(qk_ctrl_created_fn_t fn);

// Test seam: the control thread's wait; nullptr restores epoll_wait.
typedef int (*qk_epoll_wait_fn_t)(int epfd, struct epoll_event* events, int max, int timeout_ms);
void qk_set_epoll_wait(qk_epoll_wait_fn_t fn);

// Test seam: called by the control thread first, with its context, before
// its first wait; nullptr: nothing.
typedef void (*qk_ctrl_start_fn_t)(qk_ctx_t* ctx);
void qk_set_ctrl_start(qk_ctrl_start_fn_t fn);

// Test seam: the endpoint array's size for contexts started from now on;
// 0 restores QK_EP_ARRAY_EP_NUM. A test fills a small array where filling the
// real one costs minutes (every control cycle walks every endpoint).
void qk_set_ep_array_capacity(uint32_t n);

// The setting of the accepted control connections one peer host may hold
// open, for contexts started from now on; 0 restores QK_CTRL_PER_HOST_MAX.
void qk_set_ctrl_per_host_max(uint32_t n);
