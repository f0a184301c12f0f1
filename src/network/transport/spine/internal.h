// The transport library's chief internal header: the context and its tables,
// the worker records, the kind record, the API gate, logging helpers and the
// internal entry points every module of the library uses.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "network/transport/spine/hook.h"
#include "network/transport/spine/transport.h"

// Records defined further down or by later modules.
struct qk_ep_t;
struct qk_ep_array_t;
struct qk_rcu_t;
struct qk_lpt_clock_t;
struct qk_wr_pool_t;
struct qk_wr_t;
struct qk_rdma_cq_t;
struct qk_rdma_dev_t;
struct qk_lb_t;
struct qk_fc_t;
struct qk_fc_ctx_t;
struct qk_fc_worker_t;
struct qk_health_t;
struct qk_health_rec_t;
struct qk_sched_policy_t;
struct qk_sched_ctx_t;
struct qk_sched_worker_t;
struct qk_transport_t;

// ---------------------------------------------------------------------------
// Intrusive doubly linked list.

struct qk_list_t {
    qk_list_t* next;
    qk_list_t* prev;
};

static inline void qk_list_init(qk_list_t* head) { head->next = head->prev = head; }
static inline bool qk_list_empty(const qk_list_t* head) { return head->next == head; }
static inline void qk_list_append(qk_list_t* head, qk_list_t* l) {
    l->next = head;
    l->prev = head->prev;
    head->prev->next = l;
    head->prev = l;
}
// Leaves the link pointing at itself, so a second unlink does no harm.
static inline void qk_list_unlink(qk_list_t* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}

// ---------------------------------------------------------------------------
// Context tables.

// One entry of the memory-region table; all zero when free, live when both
// address and length are nonzero.
struct qk_mr_t {
    uint64_t addr;
    uint64_t length;
    uint64_t carve_off;  // bytes already carved into receive work requests
    uint16_t flags;      // QK_MR_*
    uint16_t id;         // the entry's index
    uint32_t window;     // current window of an on-demand region
    void* reg[2];        // per RDMA kind
};

struct qk_dev_slot_t {
    uint8_t type;  // 0: RDMA device
    uint8_t dev_id;
    uint8_t dev_class;  // 2 with one slot, 1 with two, 0 with more
    uint32_t flags;
    qk_rdma_dev_t* xrc_dev;
    qk_rdma_dev_t* rc_dev;
    uint8_t ip_addr[16];
    char* dev_name;  // 64 bytes
};

constexpr uint32_t QK_DEV_NAME_LEN = 64;

// A worker's deferred-free reader node of one domain; seen 0 = inactive.
struct qk_rcu_node_t {
    qk_list_t link;
    uint64_t seen;
};

// A worker's event queues of one domain.
struct qk_worker_evq_t {
    pthread_spinlock_t lock;
    qk_list_t tx_evq;  // posted sends, filled by the kinds
    uint64_t tx_evq_num;
    qk_ring_t* rx_evq;  // received work requests waiting for delivery
    uint8_t state;      // QK_EVQ_* bits: what init_workers built
};
constexpr uint8_t QK_EVQ_LOCK = 0x1;
constexpr uint8_t QK_EVQ_RCU = 0x2;

struct qk_worker_dstat_t {
    uint64_t stat_tx;
    uint64_t stat_tx_done;
    uint64_t received;
    uint64_t returned;
};

constexpr uint16_t QK_WORKER_ALL_DOMAINS = 0x1;
constexpr uint16_t QK_WORKER_ACTIVE = 0x2;

struct qk_worker_t {
    uint16_t id;
    uint16_t flags;
    uint16_t service_type;
    uint8_t domain_mask;
    uint64_t rts_ats_ns;
    uint64_t rdma_read_ns;
    uint64_t stat_tx;
    uint64_t stat_tx_done;
    uint64_t stat_rx;
    uint64_t stat_rx_done;
    int32_t buf_domain;  // -1: none
    qk_rcu_node_t rcu_node[QK_MAX_DOMAIN_NUM];
    qk_worker_evq_t evq[QK_MAX_DOMAIN_NUM];
    qk_worker_dstat_t dstat[QK_MAX_DOMAIN_NUM];
    uint64_t last_poll;
    uint64_t poll_count;
    qk_recv_cb_t recv_cb;
    void* rx_ctx;
    uint32_t tid;  // of the thread that ran QkWorkerInit; read without the lock
    qk_fc_worker_t* fc_priv;  // flow control's record of the worker; NULL without one
    qk_sched_worker_t* sched;  // the scheduler's record of this worker (sched.h)
    // The kinds' per-worker records by kind number (the TCP kinds'
    // TcpWrkPriv_t at 2 and 3, tcp_path.h); NULL without one.
    void* priv[QK_TRANS_NUM];
};

// What the start built, so that the teardown undoes exactly that.
constexpr uint32_t QK_BUILT_HOOKS = 0x1;
constexpr uint32_t QK_BUILT_LPT_TIMER = 0x2;
constexpr uint32_t QK_BUILT_HEALTH = 0x4;
constexpr uint32_t QK_BUILT_BUF_DOMAIN = 0x8;
constexpr uint32_t QK_BUILT_WORKERS = 0x10;
constexpr uint32_t QK_BUILT_CONNECTION = 0x20;
constexpr uint32_t QK_BUILT_LB = 0x40;
constexpr uint32_t QK_BUILT_SCHED = 0x80;
constexpr uint32_t QK_BUILT_FC = 0x100;

constexpr uint8_t QK_CTX_STOP = 0x1;
constexpr uint8_t QK_CTX_FORCE_EXIT = 0x2;  // the kinds free channels without waiting

struct qk_ctx_t {
    qk_worker_t* workers;
    qk_mr_t* mrs;
    qk_dev_slot_t* dev_slots;
    qk_domain_attr_t* domains;
    qk_lpt_clock_t* clock;
    uint8_t dispatcher_cpu;
    uint8_t dev_class;
    uint8_t log_flags;
    uint8_t opt_flags;  // bit 0: latency statistics
    uint8_t worker_num;
    uint8_t dev_num;
    qk_wr_pool_t* wr_pools[QK_MAX_DOMAIN_NUM];
    // The control state, built by qk_init_connection.
    int epoll_fd;  // -1 while none
    qk_ep_array_t* ep_array;
    pthread_spinlock_t conn_lock;
    qk_list_t conn_list;  // client and accepted endpoints
    uint64_t conn_num;
    pthread_spinlock_t listen_lock;
    qk_list_t listen_list;  // listening endpoints
    uint64_t listen_num;
    int event_fd;        // -1 while none
    uint64_t event_buf;  // the eventfd counter read by the control thread
    qk_ring_t* ctrl_ring;  // qk_ctrl_req_t pointers
    qk_health_cb_t health_cb;  // kept by the health policy's init
    qk_hook_table_t* hooks;
    qk_rcu_t* rcu[QK_MAX_DOMAIN_NUM];
    pthread_t ctrl_thread;  // 0 while none
    uint8_t stop;           // QK_CTX_STOP, QK_CTX_FORCE_EXIT; atomic access
    // 1 once ctrl_thread is stored: the control thread waits for it before
    // it runs anything. Atomic access.
    uint8_t ctrl_go;
    uint8_t ctrl_waiting;  // the control thread waits for ctrl_go (atomic access)
    uint64_t idle_ctrl_closed;  // accepted control connections closed without a handshake
    uint32_t ctrl_per_host_max;  // accepted control connections one peer host may hold
    uint64_t ctrl_per_host_refused;  // accepts refused for it
    const qk_lb_t* lb;
    const qk_sched_policy_t* sched;
    const qk_fc_t* fc;
    const qk_health_t* health;
    const qk_transport_t* transports[QK_TRANS_NUM];  // NULL: kind not enabled
    qk_send_cb_t send_cb;
    qk_recv_cb_t recv_cb;
    void* rx_ctx;
    uint8_t transport;  // enabled kind mask
    uint8_t max_send_sge;
    uint8_t max_recv_sge;
    uint8_t domain_num;
    uint32_t max_mr_num;
    uint32_t rx_cq_depth;
    uint32_t tx_cq_depth;
    uint16_t sq_depth;
    uint16_t rq_depth;
    uint16_t refill_batch;
    uint16_t max_io_per_batch;
    uint32_t hdr_len;  // room for the caller's header at the start of a meta block
    uint32_t raw_len;
    uint32_t meta_block;
    uint16_t tx_wr_off;
    uint16_t rx_wr_off;
    uint8_t pelk_eal_init;
    const char* pelk_cpus;
    char xrcd_file[QK_MAX_XRCD_FILE_LEN + 1];  // the XRC kind's domain file
    uint8_t tcp_cross_comm;
    uint32_t built;       // QK_BUILT_* bits
    uint8_t kinds_ready;  // kinds whose init_ctx succeeded
    uint8_t verbs_started;  // the RDMA kinds' verbs line is logged (qk_rdma_verbs_start)
    qk_fc_ctx_t* fc_priv;  // flow control's record (sync buffers, timer); NULL without one
    // Load balancer: live channels per kind, counted by the kinds through
    // lb_count_channel; atomic access.
    uint32_t lb_ch_num[QK_TRANS_NUM];
    // The health checks' record (health.cc): checkpoints, per-worker memory
    // and the value buffer; NULL outside qk_health_init..qk_health_clean.
    qk_health_rec_t* health_rec;
    qk_sched_ctx_t* sched_ctx;  // the scheduler's queues, rings and timer token (sched.h)
    // The kernel TCP kind's record (posix_tcp_transport.h): the rotating start
    // of its device search; NULL while the kind is down.
    struct qk_posix_ctx_t* posix_ctx;
    // The user-space TCP kind's record (pelk_tcp_transport.h): its socket
    // implementation, allow list and CPU mask; NULL while the kind is down.
    struct qk_pelk_ctx_t* pelk_ctx;
    // The accepted endpoint whose new-connection callback is running, NULL
    // otherwise; atomic access. It is not in the array yet (the data path must
    // not find it), but the callback registers its callbacks on it.
    qk_ep_t* accepting_ep;
};

constexpr uint8_t QK_LOG_FLAGS_ALL = 31;
constexpr uint8_t QK_LOG_FLAGS_DEFAULT = 16;
constexpr uint16_t QK_REFILL_BATCH = 128;

// ---------------------------------------------------------------------------
// Transport kinds.

// The common part of a data channel: the fields every kind fills and the rest
// of the transport reads. Each kind's own record starts with it. The link on
// the owner's channel list is part of it, so that the core walks the list
// without knowing any kind's layout. States, types, flags and events are in
// connection.h.
struct qk_channel_t {
    void* priv;  // the kind's device or socket context
    qk_ep_t* owner;
    uint8_t ch_type;     // QK_CH_TYPE_*; byte 20 of channel control messages
    uint8_t ch_flags;    // QK_CH_FLAG_* and the kind's own bits
    uint8_t ch_id;       // from the owner's next_ch_id; byte 19 of channel control messages
    uint8_t domain_idx;  // the context domain served; its deferred frees go there
    uint16_t priv16;
    uint8_t is_main;  // TCP kinds: 1 on the endpoint's main kind, 0 on a secondary channel
    uint32_t state;  // QK_CH_STATE_*
    uint32_t priv32;
    uint64_t abnormal_since;  // transport-clock microseconds since not connected; 0 while connected
    struct timespec state_time;  // monotonic time the current state was entered
    const qk_transport_t* kind;
    qk_list_t ch_link;  // on the owner's ch_list
};

// One kind's operations. A NULL slot means the kind does not support the
// operation and its caller skips it. init_ctx undoes its own partial work when
// it fails; clean_ctx runs only after a successful init_ctx.
struct qk_transport_t {
    alignas(8) uint8_t kind;
    int (*post_send)(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr,
                     BufVectorT* msg, Mode* mode);
    int (*dispatch_tx_done)(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq);
    int (*refill_rx_buffer)(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch);
    int (*dispatch_rx_done)(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq);
    int (*return_rx_wr)(qk_ctx_t* ctx, qk_worker_t* worker, qk_wr_t* rx_wr, BufVectorT* msg);
    qk_channel_t* (*create_channel)(qk_ctx_t* ctx, uint32_t dev, qk_ep_t* ep, uint32_t domain,
                                    uint8_t is_main);
    void* reserved;
    void (*destroy_channel)(qk_ctx_t* ctx, qk_channel_t* ch);
    qk_rdma_cq_t* (*create_tx_cq)(qk_ctx_t* ctx, qk_dev_slot_t* slot, uint32_t depth);
    void (*destroy_tx_cq)(qk_ctx_t* ctx, qk_rdma_cq_t* cq);
    qk_rdma_cq_t* (*create_rx_cq)(qk_ctx_t* ctx, qk_dev_slot_t* slot, uint32_t depth);
    void (*destroy_rx_cq)(qk_ctx_t* ctx, qk_rdma_cq_t* cq);
    // Writes at buf and gives the bytes written: type 0 the TLVs of an endpoint
    // (obj), else the payload of a channel message of a channel (obj).
    int (*setup_msg)(qk_ctx_t* ctx, uint32_t type, void* buf, void* obj);
    // type 0: a load-balancer TLV and its endpoint; else a channel payload and its channel.
    int (*process_msg)(qk_ctx_t* ctx, uint32_t type, void* msg, void* obj);
    int (*init_ctx)(qk_ctx_t* ctx);
    void (*clean_ctx)(qk_ctx_t* ctx);
    int (*reg_mr)(qk_ctx_t* ctx, qk_mr_t* mr);
    void (*dereg_mr)(qk_ctx_t* ctx, qk_mr_t* mr);
    int (*transfer_ch_state)(qk_channel_t* ch, uint32_t event, uint64_t arg);
    int (*query_channel)(qk_ctx_t* ctx, uint32_t type, qk_channel_t* ch, void* out);
    int (*start_listen)(qk_worker_t* worker, WorkerInitOptions* opts);
    void (*destroy_sock_ctx)(qk_worker_t* worker);
    qk_channel_t* (*select_channel)(void* group);
};

static_assert(sizeof(qk_transport_t) == 8 + 23 * sizeof(void*), "kind word and 23 slots");

// The four kinds' records (stand-ins until each kind lands).
const qk_transport_t* get_rdma_rc_transport();
const qk_transport_t* get_rdma_xrc_transport();
const qk_transport_t* get_pelk_tcp_transport();
const qk_transport_t* get_posix_tcp_transport();

// The process-wide kind table, filled by QkInit from the four getters; NULL
// before the first start.
const qk_transport_t* qk_transport_by_kind(uint8_t kind);
// Test seam: QkInit takes this record for its kind (by the record's `kind`)
// instead of the getter's. qk_transport_unplug restores the getter's.
void qk_transport_plug(const qk_transport_t* rec);
void qk_transport_unplug(uint8_t kind);

// Forwards to the channel's kind; -1741 without a channel or kind, -1734 when
// the kind has no such slot.
int channel_transfer_state(qk_channel_t* ch, uint32_t event, uint64_t arg);

// ---------------------------------------------------------------------------
// The API gate.

// > 0: that many shared holders; -1: held exclusively; 0: free.
extern int32_t rpc_lock;

typedef void (*qk_rpc_fn_t)();
#define QK_RPC_FN(f) reinterpret_cast<qk_rpc_fn_t>(&(f))

// Runs a registered internal function under rpc_lock, shared or exclusive as
// its table row says. -1734 for a function the table does not hold. A gated
// call by the thread that holds the lock exclusively is a failed check.
int64_t rpc_call(qk_rpc_fn_t fn, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                 uint64_t a4 = 0, uint64_t a5 = 0);
void rpc_write_lock();
void rpc_write_unlock();

// The gated internal functions.
int qk_dump_stat_internal(char* buffer, int size);
int qk_init_internal(InitOptions* opts, uint32_t mask, uint8_t* built_ctx);
void qk_exit_internal();
int qk_worker_init_internal(uint16_t worker_id, WorkerInitOptions* opts);
int qk_worker_exit_internal(uint16_t worker_id);
int qk_set_internal(SetOptions* opts, uint32_t mask);

// ---------------------------------------------------------------------------
// Context and workers.

qk_ctx_t* get_qk_ctx();
// The worker id QkWorkerInit bound to the calling thread, -1 when none.
int get_wrk_idx();
// The teardown under the exclusive lock.
void qk_exit();
int init_workers(qk_ctx_t* ctx);
void destroy_worker(qk_ctx_t* ctx);
// Receive work requests a domain needs; sizes its shared pool and every
// worker's receive event ring of the domain.
uint32_t qk_wr_total_num(const qk_ctx_t* ctx, uint32_t domain);

// ---------------------------------------------------------------------------
// Logging and dumps.

// The log switch and lowest level (log.cc). QK_LOG tests them inline, so that
// a filtered line on the data path costs two loads and no call.
extern uint8_t g_qk_log_on;
extern int g_qk_log_level;
static inline bool qk_log_wanted(int level) {
    return __atomic_load_n(&g_qk_log_on, __ATOMIC_RELAXED) != 0 &&
           level >= __atomic_load_n(&g_qk_log_level, __ATOMIC_RELAXED);
}

#define QK_LOG(level, ...)                                                                        \
    do {                                                                                          \
        if (qk_log_wanted(level)) NetLogRedirect(__func__, __FILE__, __LINE__, (level), __VA_ARGS__); \
    } while (0)

// A per-call-site limiter: at most 8 lines per window, the window restarting
// at the first line after it has passed. The caller gives the time (the
// transport clock, microseconds), so the limiter has no clock of its own.
struct qk_log_limit_t {
    int8_t budget;
    uint64_t last;
};
constexpr int8_t QK_LOG_LIMIT_LINES = 8;
#define QK_LOG_LIMIT_INIT {QK_LOG_LIMIT_LINES, 0}
bool qk_log_limit_pass(qk_log_limit_t* lim, uint64_t now_us, uint64_t window_us);

#define QK_LOG_LIMITED(window_us, now_us, level, ...)                             \
    do {                                                                          \
        static qk_log_limit_t qk_log_limit_ = QK_LOG_LIMIT_INIT;                  \
        if (qk_log_limit_pass(&qk_log_limit_, (now_us), (window_us))) QK_LOG(level, __VA_ARGS__); \
    } while (0)
// The usual limit: 8 lines per second.
#define QK_LOG_RATE(now_us, level, ...) QK_LOG_LIMITED(1000000u, now_us, level, __VA_ARGS__)

// The same limiter with an allowance the call site gives per window (a count
// of workers or connections, which may exceed what the budget above holds).
// It starts closed: the first line opens the first window.
struct qk_log_limit_n_t {
    uint64_t budget;
    uint64_t last;
};
#define QK_LOG_LIMIT_N_INIT {0, 0}
bool qk_log_limit_pass_n(qk_log_limit_n_t* lim, uint64_t now_us, uint64_t window_us, uint64_t lines);

#define QK_LOG_LIMITED_N(lines, window_us, now_us, level, ...)                                    \
    do {                                                                                          \
        static qk_log_limit_n_t qk_log_limit_ = QK_LOG_LIMIT_N_INIT;                              \
        if (qk_log_limit_pass_n(&qk_log_limit_, (now_us), (window_us), (lines))) QK_LOG(level, __VA_ARGS__); \
    } while (0)

// A listener whose accept ran out of descriptors or memory leaves its poll
// set for this long: a level-triggered listener would be reported readable on
// every poll while nothing can be accepted.
constexpr uint64_t QK_ACCEPT_BACKOFF_US = 100000;
// Whether an accept failed for want of descriptors or memory.
static inline bool qk_accept_exhausted(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Appends to buf[*len..size); a text that does not fit fills the buffer
// (*len = size).
void qk_dump_append(char* buf, int size, int* len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// One worker's section: bytes written, or the room when it did not fit.
int dump_worker_stat(qk_ctx_t* ctx, qk_worker_t* worker, char* buf, int room);

// ---------------------------------------------------------------------------
// Memory regions and receive work requests.

// A 64-byte work-request area inside a meta block: the send area at
// tx_wr_off, the receive area at rx_wr_off. Both start with the links and
// the channel.
struct qk_wr_tx_t {
    union {
        void* cleared;   // cleared by the send path
        uint64_t stamp;  // a rendezvous' time stamp (perf clock, ns); 0 when none
    };
    void* send_ctx;
    uint32_t status;  // 0 when posted
    uint8_t worker_id;
    uint8_t rsvd;
    uint8_t done;  // completion count; cleared with a release store
    uint8_t cls;   // low nibble: message class
};

struct qk_wr_rx_t {
    void* meta;  // the meta block the area belongs to
    void* data;  // its raw_len-byte data buffer
    uint32_t data_len;
    uint16_t meta_len;
    uint8_t worker_id;
    uint8_t cls;  // high nibble: domain index; low nibble: message class
    uint32_t imm;
    uint8_t posted;   // 1 from its post to a receive queue until its completion is taken
    void* rndv_data;  // the data pointer saved while a rendezvous buffer is attached
};

struct qk_wr_t {
    qk_list_t link;   // pools, rings, the kinds' lists
    qk_channel_t* ch;  // NULL while in a pool
    union {
        qk_wr_tx_t tx;
        qk_wr_rx_t rx;
    };
};
static_assert(sizeof(qk_wr_t) == 64, "one work-request area");

// A domain's shared pool: a ring of free receive areas.
struct qk_wr_pool_t {
    qk_ring_t* ring;
    qk_wr_pool_t* link;
};

// NULL when memory is short.
qk_wr_pool_t* qk_wr_pool_create(uint32_t capacity, qk_wr_pool_t* link);
void qk_wr_pool_destroy(qk_wr_pool_t* pool);

// The live entry holding the whole range, or NULL. Read without a lock by the
// data path.
qk_mr_t* get_mr_by_range(qk_ctx_t* ctx, uint64_t addr, uint64_t length);
// The first live entry, in table order, with a flag of the mask and at least
// `bytes` left to carve; NULL when none.
qk_mr_t* qk_mr_find_room(qk_ctx_t* ctx, uint16_t mask, uint64_t bytes);

// The gated internal functions of memory registration.
int register_mem_internal(void* addr, uint64_t length, int flags);
void unregister_mem_internal(int mr_id);
int register_mems_internal(void* addr, uint64_t size);
void unregister_mems_internal(int mr_id);

// ---------------------------------------------------------------------------
// Low-precision clock and timers.

struct qk_lpt_timer_t;
// (context, the poller's worker, the timer's argument) -> 0 or a failure code.
typedef int (*qk_lpt_timer_fn_t)(qk_ctx_t* ctx, qk_worker_t* worker, void* arg);

constexpr uint8_t QK_LPT_TIMER_ONESHOT = 0;
constexpr uint8_t QK_LPT_TIMER_PERIODIC = 1;
constexpr uint32_t QK_LPT_MIN_TIMEOUT_MS = 5;

// Owned by the registrant; in the clock's list from registration until it
// runs (one-shot) or is unregistered (periodic).
struct qk_lpt_timer_t {
    qk_list_t link;
    uint64_t expire;  // microseconds of the transport clock; atomic access
    uint8_t type;     // QK_LPT_TIMER_*
    uint16_t timeout;  // milliseconds
    qk_lpt_timer_fn_t fn;
    void* arg;
};

// The context's low-precision clock. `now` and `last_run` are written by one
// thread each and read by others: atomic access.
struct qk_lpt_clock_t {
    uint64_t now;  // microseconds of the monotonic clock, refreshed by update_clock
    uint32_t min_timeout;  // milliseconds
    uint64_t last_run;     // now at the poller's last turn; 0 forces a turn
    pthread_spinlock_t lock;
    uint64_t timer_num;
    qk_list_t timers;  // by expiry; equal expiries in registration order
};

int lpt_timer_init(qk_ctx_t* ctx);
void lpt_timer_clean(qk_ctx_t* ctx);
void update_clock(qk_ctx_t* ctx);
int register_lpt_timer(qk_ctx_t* ctx, qk_lpt_timer_t* timer);
void unregister_lpt_timer(qk_ctx_t* ctx, qk_lpt_timer_t* timer);
void lpt_timer_force_expired(qk_ctx_t* ctx, qk_lpt_timer_t* timer);
void qk_run_timer(qk_ctx_t* ctx, qk_worker_t* worker, qk_lpt_clock_t* clock, qk_lpt_timer_t* timer,
                  uint64_t now);
// The timer poller; its argument is the clock (the timer token). 0.
int qk_poller_run_timer(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);

// The transport clock in microseconds; 0 without a clock.
static inline uint64_t get_current_time(const qk_ctx_t* ctx) {
    const qk_lpt_clock_t* c = ctx->clock;
    return c != nullptr ? __atomic_load_n(&c->now, __ATOMIC_RELAXED) : 0;
}

// ---------------------------------------------------------------------------
// Deferred freeing, one record per domain.

typedef void (*qk_rcu_fn_t)(void* arg);

struct qk_rcu_entry_t {
    qk_list_t link;
    uint64_t seq;
    void* arg;
    qk_rcu_fn_t fn;
};

struct qk_rcu_t {
    uint64_t next_seq;  // starts at 1; read by the workers
    uint32_t id;
    pthread_spinlock_t pending_lock;
    uint64_t pending_num;
    qk_list_t pending;  // in queueing order
    pthread_spinlock_t reader_lock;
    uint64_t reader_num;
    qk_list_t readers;  // qk_rcu_node_t links
};

int rcu_init(qk_ctx_t* ctx, uint32_t domain);
void rcu_destroy(qk_ctx_t* ctx, uint32_t domain);
int register_rcu_thread(qk_ctx_t* ctx, uint32_t domain, qk_rcu_node_t* node);
void unregister_rcu_thread(qk_ctx_t* ctx, uint32_t domain, qk_rcu_node_t* node);
void start_rcu_thread(qk_rcu_node_t* node);
void stop_rcu_thread(qk_rcu_node_t* node);
// Runs fn(arg) once every active reader of the domain has passed a quiescent
// point after this call. 0 or -1. Calls of rcu_postpone, rcu_try_free and
// rcu_clean must never overlap (the library makes them under rpc_lock).
int rcu_postpone(qk_ctx_t* ctx, uint32_t domain, qk_rcu_fn_t fn, void* arg);
void rcu_try_free(qk_ctx_t* ctx, uint32_t domain, int force);
void rcu_clean(qk_ctx_t* ctx, uint32_t domain);

// The quiescent point, taken by PollCompletion after the domain's pollers ran:
// everything queued before now may go once every active reader got here.
static inline void rcu_record_quiescent(qk_ctx_t* ctx, uint32_t domain, qk_rcu_node_t* node) {
    const qk_rcu_t* r = ctx->rcu[domain];
    __atomic_store_n(&node->seen, __atomic_load_n(&r->next_seq, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Buffer allocator over the QK_MR_BUF region.

constexpr uint32_t QK_BUF_ALIGN = 64;
constexpr uint32_t QK_BUF_CHUNK_HDR_SIZE = 32;
constexpr uint32_t QK_BUF_DESC_SIZE = 56;
constexpr uint32_t QK_BUF_DEFAULT_CHUNK_SIZE = 4194304;
constexpr uint32_t QK_BUF_DEFAULT_DOMAINS = 64;

struct qk_buf_mr_t;
struct qk_buf_hdrs_t;

// A chunk's bookkeeping, one per chunk in an array of the allocator's own,
// outside the region: the region is readable by peers (rendezvous), and
// qk_buf_put writes through these.
struct qk_buf_chunk_hdr_t {
    qk_buf_hdrs_t* owner;
    uint64_t bump;      // next free byte of buffer data, growing up
    uint64_t desc_top;  // next descriptor, growing down
    uint32_t idx;
    int32_t count;  // buffers handed out and not yet put back
};
static_assert(sizeof(qk_buf_chunk_hdr_t) == QK_BUF_CHUNK_HDR_SIZE);

// The headers of one start of the allocator. They outlive its stop while
// chunks are in use (a put may come after a stop): the last such put frees
// them.
struct qk_buf_hdrs_t {
    qk_buf_chunk_hdr_t* hdr;  // chunk_cnt of them
    uint64_t live;            // chunks in use since the stop
    bool stopped;
    qk_buf_hdrs_t* next;  // on the allocator's list of stopped ones still in use
};

// A buffer's descriptor, carved at the top of its chunk, growing down.
struct qk_buf_t {
    uint64_t addr;
    uint32_t len;  // as requested
    struct timespec ctime;
    uint64_t value;  // the caller's
    uint32_t domain;
    qk_buf_chunk_hdr_t* chunk;
};
static_assert(sizeof(qk_buf_t) == QK_BUF_DESC_SIZE);

struct qk_buf_stats_t {
    uint64_t cur_used;  // bytes of the chunks in use
    uint64_t max_used;
};

// The allocator (one per process); running while bitmap is set.
struct qk_buf_mr_t {
    const qk_mr_t* mr;
    uint32_t chunk_size;
    uint32_t chunk_cnt;
    uint64_t* bitmap;  // set: free
    uint32_t next_bit;
    pthread_spinlock_t lock;  // bitmap, next_bit and the counters
    uint64_t used;            // chunks in use
    uint64_t max_used;
    const qk_lpt_clock_t* clock;  // stamps the buffers
    qk_buf_hdrs_t* hdrs;          // this start's chunk headers
    qk_buf_hdrs_t* stopped;       // earlier starts' headers that chunks in use still need
};

// The buffer domains: each one's current chunk, and the free ids.
struct qk_buf_domains_t {
    qk_buf_chunk_hdr_t** chunks;  // NULL until qk_buf_domain_init
    uint32_t max_id;
    uint64_t* id_bitmap;  // set: free
    uint32_t next_id;
    pthread_spinlock_t lock;
};

extern qk_buf_mr_t g_qk_buf_mr;
extern qk_buf_domains_t g_qk_buf_domains;

// Reads QK_NUM_DOMAINS; 0 or -12.
int qk_buf_domain_init();
void qk_buf_domain_uninit();
int qk_domain_id_alloc();
void qk_domain_id_free(int id);
// Starts the allocator over a QK_MR_BUF region (reads QK_CHUNK_SIZE); 0 or -12.
int qk_buf_init(const qk_mr_t* mr);
void qk_buf_uninit();
// Gets for one domain id come from one thread at a time.
qk_buf_t* qk_buf_get(uint32_t domain, uint32_t length, uint64_t value);
void qk_buf_put(qk_buf_t* buf);
int qk_buf_stats_dump(qk_buf_stats_t* stats);
void qk_buf_stats_reset();
