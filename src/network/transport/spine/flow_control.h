// Flow control: every receiving worker gets a colour per domain every 5 ms
// from its backlog and receive resources; every RDMA endpoint turns the
// colours into per-worker credits and sends them to its peer in an FC_SYNC
// message; the send path takes one credit per message from what the peer
// last sent. One mechanism (type 0, "normal"), a table of functions.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"

constexpr uint8_t QK_FC_GREEN = 0;
constexpr uint8_t QK_FC_YELLOW = 1;
constexpr uint8_t QK_FC_RED = 2;

constexpr uint8_t QK_MSG_CLASS_FC_SYNC = 8;   // the data-path message class of a sync
constexpr uint32_t QK_FC_SYNC_BUF_NUM = 4096;  // sync buffers of the context
constexpr uint32_t QK_FC_SYNC_ENTRY_LEN = 8;   // one worker's entry of a sync message
constexpr uint16_t QK_FC_TIMER_MS = 5;
constexpr uint8_t QK_FC_HOOK_PRIORITY = 90;
constexpr uint32_t QK_FC_NO_LIMIT = 0xffffffffu;  // an endpoint policy's "no limit"
constexpr uint32_t QK_FC_QUERY_RING = 2;          // query_channel: a receive ring's free count

constexpr int QK_ERR_FC_EP_EXISTS = -1711;
constexpr int QK_ERR_FC_NO_CREDIT = -1748;
constexpr int QK_ERR_FC_NO_SYNC_BUF = -1750;

// The table, slots in order. fc_take_credit and fc_return_credit run on the
// sending workers, fc_kick_timer on the worker balancing its receive depth,
// the endpoint slots under the exclusive API lock.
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
// The table of type 0; NULL for any other type.
const qk_fc_t* get_flow_control(uint32_t type);

struct qk_fc_worker_t;
struct qk_fc_ep_t;

// A worker policy gives the worker's colour in the domain.
typedef uint8_t (*qk_fc_worker_policy_fn_t)(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* rec,
                                            uint32_t domain);
// An endpoint policy gives the credit for the peer on the worker: QK_FC_NO_LIMIT,
// 0 for none, else that many messages.
typedef uint32_t (*qk_fc_ep_policy_fn_t)(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* wrec, qk_ep_t* ep,
                                         qk_fc_ep_t* rec, void* user, uint32_t domain);

struct qk_fc_policy_t {
    qk_list_t link;
    union {
        qk_fc_worker_policy_fn_t worker_fn;
        qk_fc_ep_policy_fn_t ep_fn;
    };
    void* user;
};
constexpr uint32_t QK_FC_POLICY_NUM = 2;

// Written by the timer's worker only.
struct qk_fc_worker_domain_t {
    uint8_t colour;
    uint64_t red_since;  // transport-clock time it became Red; 0 when not Red
    uint64_t received;   // the worker's received count at the last tick
    uint64_t processed;  // its processed (returned) count at the last tick
};

struct qk_fc_worker_t {
    qk_fc_worker_domain_t dom[QK_MAX_DOMAIN_NUM];
    pthread_spinlock_t lock;
    uint64_t policy_num;
    qk_list_t policies;
    qk_fc_policy_t policy_mem[QK_FC_POLICY_NUM];
};

// What this side last computed and sent for one of its own workers.
struct qk_fc_local_t {
    uint8_t colour;   // computed at the last tick
    uint8_t written;  // last written into the sync buffer
    uint32_t credit;
    uint64_t received;  // the endpoint's received count on the worker at the last tick
    uint64_t returned;
};

// What the peer last sent for one of its workers; read and updated by the
// sending workers without a lock (credits are advisory), so atomic access.
struct qk_fc_remote_t {
    uint8_t colour;
    uint32_t limit;
    uint32_t used;  // credits taken since the last sync
};

struct qk_fc_ep_domain_t {
    uint8_t sync_busy;  // a sync is posted and not completed; atomic access
    uint8_t* sync_buf;  // from the sync ring; NULL when the context keeps none
    qk_fc_local_t local[QK_MAX_WORKER_NUM];
    qk_fc_remote_t remote[QK_MAX_WORKER_NUM];
};

struct qk_fc_ep_t {
    qk_fc_ep_domain_t dom[QK_MAX_DOMAIN_NUM];
    pthread_spinlock_t lock;
    uint64_t policy_num;
    qk_list_t policies;
    qk_fc_policy_t policy_mem[QK_FC_POLICY_NUM];
    uint32_t pool_gen;  // the sync pool its buffers came from
};

// The context's record.
struct qk_fc_ctx_t {
    uint32_t sync_domain;  // buffer-domain id of the sync pool
    qk_buf_t* sync_pool;   // every sync buffer in one; NULL until the buffer region is registered
    qk_ring_t* sync_ring;  // the free sync buffers
    qk_lpt_timer_t timer;
    // Moves on at every release of the pool: buffers of an older pool never
    // go back into the ring.
    uint32_t pool_gen;
};

int normal_fc_take_credit(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t sub_queue, uint32_t count, uint32_t domain);
void normal_fc_return_credit(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t sub_queue, uint32_t count, uint32_t domain);
void normal_fc_kick_timer(qk_ctx_t* ctx);
// 0, -1711 (already has a record), -1700, -1701 or -1750 (no sync buffer).
int qk_normal_fc_new_ep(qk_ctx_t* ctx, qk_ep_t* ep);
void normal_fc_free_ep(qk_ctx_t* ctx, qk_ep_t* ep);
void normal_fc_reset_ep(qk_ctx_t* ctx, qk_ep_t* ep);
// Undoes its own partial work when it fails. 0, or -1701 and the codes of
// the timer, hook and checkpoint registrations.
int qk_normal_fc_init(qk_ctx_t* ctx);
void normal_fc_clean(qk_ctx_t* ctx);

// The 5 ms timer: worker colours, then endpoint credits and syncs. 0.
int qk_normal_fc_timer(qk_ctx_t* ctx, qk_worker_t* worker, void* arg);
// Health checkpoint 3: per domain, u64 microseconds the worker has been Red (0 when not).
void fc_red_time(qk_ctx_t* ctx, void* values, void* worker);

// The hooks (the five hook-point arguments).
int qk_normal_fc_hook_get_sync_buf(void* ctx, void* mr, void*, void*, void*);
int qk_normal_fc_hook_put_sync_buf(void* ctx, void* mr, void*, void*, void*);
int qk_normal_fc_hook_pre_send_done(void* ctx, void* worker, void* tx_wr, void* domain, void*);
int qk_normal_fc_hook_pre_recv_done(void* ctx, void* worker, void*, void* rx_wr, void*);

// The policies.
uint8_t worker_fc_policy_by_accumulated_msg(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* rec,
                                            uint32_t domain);
// Red when one of the worker's XRC receive rings of the domain has nothing
// free. The query's out: u8 domain and u8 device id in, the u32 free count out.
uint8_t fc_worker_policy_xrc_ring(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* rec, uint32_t domain);
uint32_t fc_ep_policy_worker_color(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* wrec, qk_ep_t* ep,
                                   qk_fc_ep_t* rec, void* user, uint32_t domain);
uint32_t fc_ep_policy_rc_ring(qk_ctx_t* ctx, qk_worker_t* worker, qk_fc_worker_t* wrec, qk_ep_t* ep,
                              qk_fc_ep_t* rec, void* user, uint32_t domain);

// The log name of a colour (taken mod 3).
const char* qk_fc_colour_name(uint8_t colour);
