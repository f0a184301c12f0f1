// Health checks: on every control cycle a list of checkpoints runs. The part
// of the transport that owns the watched state registers a value function
// for a checkpoint id; the function writes the current values into a shared
// buffer, and a fixed handler per id judges them, logs, and returns an action
// (report to the application, recover an endpoint, switch an endpoint's
// secondary channels on or off).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "network/transport/spine/internal.h"

constexpr int QK_HC_CHECKPOINT_NUM = 11;  // ids 0..10

// Checkpoint ids and their owners.
constexpr int QK_HC_CP_DEVICE = 0;         // RDMA devices: fatal or recovered
constexpr int QK_HC_CP_CQ = 1;             // completion-queue overrun
constexpr int QK_HC_CP_RESERVED = 2;       // never registered
constexpr int QK_HC_CP_WORKER_FC = 3;      // flow control: time a worker has been Red
constexpr int QK_HC_CP_CHANNEL = 4;        // channels out of the connected state
constexpr int QK_HC_CP_EP = 5;             // endpoints in ERROR, keepalive requests
constexpr int QK_HC_CP_TX_IO = 6;          // sends posted and not completed
constexpr int QK_HC_CP_RX_IO = 7;          // receives not yet handed back
constexpr int QK_HC_CP_WORKER_POLL = 8;    // time since a worker's last PollCompletion
constexpr int QK_HC_CP_SEC_CREATE = 9;     // time without a main channel
constexpr int QK_HC_CP_SEC_DESTROY = 10;   // time since the last secondary use

// What a checkpoint runs over.
constexpr uint32_t QK_HC_SCOPE_GLOBAL = 0;  // once, object NULL
constexpr uint32_t QK_HC_SCOPE_WORKER = 1;  // every worker record in index order
constexpr uint32_t QK_HC_SCOPE_EP = 2;      // every endpoint on the connection list

// Actions, indexed by a handler's result.
constexpr uint32_t QK_HC_ACT_NONE = 0;
constexpr uint32_t QK_HC_ACT_REPORT = 1;
constexpr uint32_t QK_HC_ACT_RECOVER_EP = 2;
constexpr uint32_t QK_HC_ACT_CREATE_SEC = 3;
constexpr uint32_t QK_HC_ACT_DESTROY_SEC = 4;
constexpr uint32_t QK_HC_ACT_NUM = 5;

constexpr uint32_t QK_HC_VALUE_BUF_LEN = 4096;
constexpr uint32_t QK_HC_DUMP_LEN = 32768;  // the statistics text a health event logs

// Writes the watched values of `obj` (NULL, a worker or an endpoint, by the
// checkpoint's scope) into the shared value buffer.
typedef void (*qk_hc_value_fn_t)(qk_ctx_t* ctx, void* values, void* obj);

struct qk_checkpoint_t;
// (context, checkpoint, values, object) -> QK_HC_ACT_*.
typedef uint32_t (*qk_hc_handler_fn_t)(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void* obj);

struct qk_checkpoint_desc_t {
    uint32_t id;
    uint32_t report_code;  // given to the application's callback by a report
    uint32_t scope;        // QK_HC_SCOPE_*
    uint32_t action;       // what the handler returns when its condition holds
    qk_hc_handler_fn_t handler;
};

struct qk_checkpoint_t {
    qk_list_t link;  // the record's list, sorted by id
    int32_t id;
    qk_hc_value_fn_t fn;  // NULL: the handler reads the zeroed buffer
    const qk_checkpoint_desc_t* desc;
};

// What the health check remembers of each worker between checks.
struct qk_health_worker_t {
    uint64_t poll_count;  // PollCompletion count at the previous check
    uint8_t fc_dumped;    // this Red period is already dumped and reported
};

// The context's health record (ctx->health_rec). The application's callback
// stays in ctx->health_cb, where the control thread reports too.
struct qk_health_rec_t {
    pthread_spinlock_t lock;  // list changes
    uint64_t count;           // registered checkpoints
    qk_list_t list;           // qk_checkpoint_t, sorted by id
    qk_health_worker_t* workers;  // worker count
    uint8_t* values;              // QK_HC_VALUE_BUF_LEN, zeroed after every checkpoint run
};

// The slots in their final order.
struct qk_health_t {
    uint32_t type;
    void (*checkpoint_run)(qk_ctx_t* ctx);  // once per control cycle
    int (*checkpoint_register)(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn);
    void (*checkpoint_unregister)(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn);
    int (*health_init)(qk_ctx_t* ctx, qk_health_cb_t cb);
    void (*health_clean)(qk_ctx_t* ctx);
    const qk_checkpoint_desc_t* descs;  // QK_HC_CHECKPOINT_NUM, index = id
};
// Type 0, else NULL.
const qk_health_t* get_health_policy(uint32_t type);

// 0 or -1701; a failure leaves no record.
int qk_health_init(qk_ctx_t* ctx, qk_health_cb_t cb);
void qk_health_clean(qk_ctx_t* ctx);
// 0, -1741 (no record, or an id outside 0..10) or -1701. Equal ids run in
// registration order.
int qk_health_checkpoint_register(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn);
// Removes the first checkpoint with that id and that value function.
void qk_health_checkpoint_unregister(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn);
// Every checkpoint in list order, over the objects of its scope.
void qk_health_checkpoint_run(qk_ctx_t* ctx);
// Value function, handler, action; then the value buffer is zeroed.
void checkpoint_run_one(qk_ctx_t* ctx, qk_health_rec_t* rec, qk_checkpoint_t* cp, void* obj);

// Value layouts of the checkpoints whose handlers read more than one value.
// Checkpoint 4: a count at byte 0, entries from byte 8.
struct qk_hc_channel_entry_t {
    qk_channel_t* ch;
    uint64_t abnormal_us;  // time out of the connected state, 0 while connected
};
constexpr size_t QK_HC_CHANNEL_ENTRY_OFF = 8;
static_assert(QK_HC_CHANNEL_ENTRY_OFF + 255 * sizeof(qk_hc_channel_entry_t) <= QK_HC_VALUE_BUF_LEN,
              "a u8 count of entries always fits the buffer");

// Test seam: the allocator of the record and of registrations; nullptr
// restores calloc.
typedef void* (*qk_hc_calloc_fn_t)(size_t n, size_t size);
void qk_health_set_calloc(qk_hc_calloc_fn_t fn);
