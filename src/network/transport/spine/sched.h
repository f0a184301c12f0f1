// The poller scheduler: which pollers each worker has, which of them one
// PollCompletion call runs and in what order, which worker polls which
// completion queue and refill ring, the single timer token, and the lending
// of the RC receive queues of a domain among its workers. The scheduler is a
// table of seven policies, picked by QkInit from the enabled kinds.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "network/transport/spine/internal.h"

struct ibv_cq;

// ---------------------------------------------------------------------------
// Pollers.

// (context, worker, domain index, argument, remaining budget) -> work done.
typedef int (*qk_poller_fn_t)(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg,
                              int budget);

constexpr int QK_POLLER_HIST_NUM = 5;

// The latency statistics are filled by PollCompletion.
struct qk_poller_t {
    qk_poller_fn_t fn;
    void* arg;
    uint64_t total_ns;
    uint64_t runs;  // timed runs
    uint64_t max_ns;
    uint64_t hist[QK_POLLER_HIST_NUM];  // runs above 50, 100, 200, 1000 and 10000 ns
};

// Test seam: while set, every kind's poller reports its call here first,
// with its own name ("qk_poller_poll_rx_cq", "PosixPollSockGroup", ...).
typedef void (*qk_poller_observer_t)(const char* name, qk_worker_t* worker, uint32_t domain, void* arg);
void qk_set_poller_observer(qk_poller_observer_t fn);
void qk_poller_observe(const char* name, qk_worker_t* worker, uint32_t domain, void* arg);

// The RDMA kinds' pollers (refill, send queues, send completions, receive
// queues, delivery) and the TCP kinds' pollers, in the groups' run order.
int qk_poller_refill_rx_buffer(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg,
                               int budget);
int qk_poller_poll_tx_cq(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int qk_poller_process_tx_done(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg,
                              int budget);
int qk_poller_poll_rx_cq(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int qk_poller_process_rx_done(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg,
                              int budget);
int PelkRunStack(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int PelkPollSockGroup(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int PelkThreadMsgRunBatch(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int PosixPollSockGroup(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int PosixThreadMsgRunBatch(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);

// ---------------------------------------------------------------------------
// Completion queues, created by the RDMA kinds' create_tx_cq / create_rx_cq.

constexpr uint32_t QK_CQ_F_IN_RING = 0x1;  // sits in a worker's send-queue ring
// The device put the verbs queue in error: no channel attaches to it, and the
// worker that polls it makes a new one once nothing is bound to the old one.
constexpr uint32_t QK_CQ_F_ERR = 0x2;

struct qk_rdma_cq_t {
    qk_dev_slot_t* slot;         // owning device slot
    const qk_transport_t* kind;  // the kind that created it
    // The scheduler's bookkeeping. Attach and detach change the list and the
    // count under the lock; the send-queue poller clears QK_CQ_F_IN_RING
    // under the same lock when it drops a queue without channels from its
    // ring, so that an attach either sees the flag set or places the queue.
    uint32_t ch_num;  // attached channels
    // Completions the attached channels can make at once: an error flush
    // completes every request they posted. Never above the queue's entries.
    uint32_t planned;
    uint32_t flags;   // QK_CQ_F_*; atomic access
    pthread_spinlock_t lock;
    qk_list_t ch_list;  // qk_sched_ch_t links
    uint8_t domain;     // the domain whose traffic it carries
    uint8_t tx;         // a send queue (its channels link tx_link)
    uint32_t depth;     // entries asked for, for a new verbs queue
    // Atomic access: the polling worker replaces it after an error.
    ibv_cq* cq;
};

static inline ibv_cq* qk_rdma_cq_verbs(const qk_rdma_cq_t* cq) { return __atomic_load_n(&cq->cq, __ATOMIC_ACQUIRE); }
static inline bool qk_rdma_cq_failed(const qk_rdma_cq_t* cq) {
    return (__atomic_load_n(&cq->flags, __ATOMIC_ACQUIRE) & QK_CQ_F_ERR) != 0;
}

// The device's error of a verbs queue (control thread): its record is marked
// failed and every data channel on it is reset (a connected one with its peer
// told), so that their queue pairs let the queue go. False when no queue of
// the context's kinds is that one (or it is already marked).
bool qk_rdma_cq_fail(qk_ctx_t* ctx, const ibv_cq* verbs_cq);

// The bookkeeping of a new queue and its teardown; the kinds' create and
// destroy slots call them.
void qk_rdma_cq_sched_init(qk_rdma_cq_t* cq);
void qk_rdma_cq_sched_clean(qk_rdma_cq_t* cq);

// ---------------------------------------------------------------------------
// Channels as the scheduler sees them. Every RDMA channel record (RC and XRC
// channels, XRC receive pseudo-channels) starts with qk_rdma_channel_t.

constexpr int16_t QK_SCHED_NO_WORKER = -1;

struct qk_sched_ch_t {
    qk_dev_slot_t* slot;  // the device slot the channel runs on; set by the kind
    qk_rdma_cq_t* tx_cq;  // NULL while not attached
    qk_list_t tx_link;    // on tx_cq->ch_list
    qk_rdma_cq_t* rx_cq;
    qk_list_t rx_link;
    int16_t refill_worker;  // whose refill ring it was put in; QK_SCHED_NO_WORKER: none
};

struct qk_rdma_channel_t {
    qk_channel_t ch;
    qk_sched_ch_t sched;
};

static inline qk_sched_ch_t* qk_sched_ch(qk_channel_t* ch) {
    return &reinterpret_cast<qk_rdma_channel_t*>(ch)->sched;
}

// A new channel's scheduler part: on no queue and no refill ring.
void qk_sched_ch_init(qk_channel_t* ch, qk_dev_slot_t* slot);

// query_channel type 0 of the XRC kind: the channel's worker id, written as
// a uint32_t at out.
constexpr uint32_t QK_QUERY_WORKER = 0;

// ---------------------------------------------------------------------------
// Per-worker records.

constexpr uint16_t QK_SCHED_GROUP_ENABLED = 0x1;  // policies 4-6
constexpr int QK_SCHED_GROUP_MAX = 6;
constexpr uint32_t QK_SCHED_RXQ_SLOTS = 16;

// The RDMA groups' pollers, in run order.
enum : uint16_t {
    QK_SCHED_REFILL = 0,
    QK_SCHED_TX_CQ = 1,
    QK_SCHED_TX_DONE = 2,
    QK_SCHED_RX_CQ = 3,
    QK_SCHED_RX_DONE = 4,
    QK_SCHED_TIMER = 5,
};

// The receive-queue poller's view of one domain: RC the queues borrowed for
// this call, XRC the worker's own queues (one per device).
struct qk_sched_rxq_t {
    uint32_t num;
    qk_rdma_cq_t* cqs[QK_SCHED_RXQ_SLOTS];
};

struct qk_sched_refill_t;
typedef void (*qk_refill_purge_fn_t)(qk_ctx_t* ctx, qk_worker_t* worker, qk_sched_refill_t* refill);

// The refill poller's argument: per domain a ring of receivers that need
// receive buffers. detach_refill marks the channel QK_CH_FLAG_DETACH_REFILL
// and bumps req_gen; the poller then purges marked receivers once.
struct qk_sched_refill_t {
    qk_ring_t* rings[QK_MAX_DOMAIN_NUM];
    uint32_t req_gen;  // atomic access
    uint32_t done_gen;
    qk_refill_purge_fn_t purge;
    pthread_spinlock_t lock;
    uint8_t locked;  // purge under the lock
};

// The refill poller's slow path: drops the marked receivers from the rings.
void qk_poller_refill_rx_buffer_slowpath(qk_ctx_t* ctx, qk_worker_t* worker,
                                         qk_sched_refill_t* refill);

// One kind's pollers on one worker; poller_num 0: the kind is not enabled.
struct qk_sched_group_t {
    uint16_t cursor;
    uint16_t flags;  // QK_SCHED_GROUP_*; atomic access
    uint16_t poller_num;
    qk_poller_t pollers[QK_SCHED_GROUP_MAX];
    // The RDMA kinds only.
    qk_ring_t* txq[QK_MAX_DOMAIN_NUM];  // send queues this worker polls
    qk_sched_refill_t refill;
    qk_sched_rxq_t rxq[QK_MAX_DOMAIN_NUM];
};

struct qk_sched_worker_t {
    qk_poller_t** active;  // policies 4-6: the enabled groups' pollers
    uint16_t active_num;
    uint16_t active_cursor;
    uint32_t reload_req;  // atomic access
    uint32_t reload_done;
    void (*reload)(qk_ctx_t* ctx, qk_worker_t* worker);
    pthread_spinlock_t lock;
    uint8_t locked;  // rebuild the active list under the lock
    qk_sched_group_t groups[QK_TRANS_NUM];  // by kind number
};

// Rebuilds the worker's active list from its enabled groups, in kind order.
void qk_sched_reload_poller(qk_ctx_t* ctx, qk_worker_t* worker);

// ---------------------------------------------------------------------------
// The scheduler context.

// An RDMA kind's queues. Tables by device slot index, NULL for slots that
// are not RDMA devices; domain_num x worker_num queues each, domain-major.
struct qk_sched_rdma_t {
    const qk_transport_t* kind;  // NULL: the kind is not scheduled
    uint8_t dev_num;             // RDMA device slots
    uint16_t seq_limit;
    qk_rdma_cq_t** txq[QK_MAX_IP_ADDR_NUM];
    qk_rdma_cq_t** rxq[QK_MAX_IP_ADDR_NUM];  // RC
    qk_ring_t* rxq_ring[QK_MAX_DOMAIN_NUM];  // RC: a domain's receive queues not lent out
};

struct qk_sched_ctx_t {
    qk_ring_t* timer_ring;  // holds the timer token, the context's clock
    qk_sched_rdma_t rc;
    qk_sched_rdma_t xrc;
    uint16_t pelk_seq_limit;
    uint16_t posix_seq_limit;
};

// ---------------------------------------------------------------------------
// Policies.

struct qk_sched_policy_t {
    uint8_t id;
    // (context, worker, domain, j) -> the poller to run j-th in this call, or NULL.
    qk_poller_t* (*next_poller)(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, uint32_t j);
    int (*attach_txq)(qk_ctx_t* ctx, qk_channel_t* ch);
    int (*detach_txq)(qk_ctx_t* ctx, qk_channel_t* ch);
    int (*reattach_txq)(qk_ctx_t* ctx, qk_worker_t* worker);
    int (*attach_rxq)(qk_ctx_t* ctx, qk_channel_t* ch);
    int (*detach_rxq)(qk_ctx_t* ctx, qk_channel_t* ch);
    int (*attach_refill)(qk_ctx_t* ctx, qk_channel_t* ch);
    int (*detach_refill)(qk_ctx_t* ctx, qk_channel_t* ch);
    int (*worker_exit)(qk_ctx_t* ctx, qk_worker_t* worker);
    // Bytes written, the size when the buffer filled up.
    int (*query_poller_stats)(qk_ctx_t* ctx, qk_worker_t* worker, char* buf, int size);
    int (*enable_pollers)(qk_ctx_t* ctx, uint8_t kind);
    int (*disable_pollers)(qk_ctx_t* ctx, uint8_t kind);
    int (*sched_init)(qk_ctx_t* ctx);
    void (*sched_destroy)(qk_ctx_t* ctx);
};
constexpr uint8_t QK_SCHED_POLICY_NUM = 7;

// NULL for an id without a policy.
const qk_sched_policy_t* get_sched_policy(uint8_t id);

// The after-poller hooks (QK_HOOK_TYPE_POST_POLL): the timer token back into
// its ring (priority 0), the borrowed RC receive queues back into theirs
// (priority 1). Arguments: context, worker, poller, pointer to the domain.
int qk_sched_after_poller_fn(void* ctx, void* worker, void* poller, void* domain, void*);
int qk_sched_rc_distributed_after_poller_fn(void* ctx, void* worker, void* poller, void* domain,
                                            void*);
