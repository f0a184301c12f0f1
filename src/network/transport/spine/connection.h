// Endpoints and channels: the endpoint record and its states, the channel
// states, types, flags and events (the channel's common part is in
// internal.h), state changes, and the generation-stamped arrays through which
// the data path finds endpoints and channels without taking a lock.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "network/transport/spine/internal.h"

constexpr uint32_t QK_EP_ARRAY_EP_NUM = 4096;  // the context's endpoint array
constexpr uint32_t QK_EP_ARRAY_CH_NUM = 32;    // an endpoint's channel array
// A removed entry is taken again by the 16th update after its removal at the
// earliest: a reader that found it just before has that long to finish.
constexpr uint64_t QK_EP_ARRAY_REUSE_DIST = 16;

struct qk_ep_array_entry_t {
    uint64_t stamp;  // live while >= the array's generation; 0: never used
    uint64_t key;
    void* value;
};
static_assert(sizeof(qk_ep_array_entry_t) == 24, "stamp, key, value");

// One writer at a time (the callers hold rpc_lock exclusively); readers on
// any thread use qk_ep_array_find and never lock. `generation`, `high_water`
// and the entries are stored atomically for them.
struct qk_ep_array_t {
    uint64_t generation;  // starts at 1; +1 for every insert and remove
    uint32_t capacity;
    uint32_t high_water;  // one past the highest live entry; readers scan below it
    qk_ep_array_entry_t entries[];  // capacity, plus one spare that stays zero
};

// NULL for a capacity of 0 or when memory is short.
qk_ep_array_t* qk_ep_array_create(uint32_t capacity);
// Readers may still scan the array: callers free it through deferred freeing.
void qk_ep_array_destroy(qk_ep_array_t* arr);
// The index of the entry taken, or -1 when no entry is free or the key is
// already live; a refused insert changes nothing.
int qk_ep_array_insert(qk_ep_array_t* arr, uint64_t key, void* value);
// Whether qk_ep_array_insert would take an entry for the key now. Changes
// nothing; the answer holds until the writer's next update.
bool qk_ep_array_can_insert(const qk_ep_array_t* arr, uint64_t key);
// 0, or -1 (nothing changes) when no live entry has the key.
int qk_ep_array_remove(qk_ep_array_t* arr, uint64_t key);

// The lookup of qk_ep_array_find with a hold: hold(i) runs between the
// reader's first look at entry i's stamp and its look at the key (the tests
// hold a reader there while the writer reuses the entry).
template <typename Hold>
static inline void* qk_ep_array_find_held(const qk_ep_array_t* arr, uint64_t key, Hold&& hold) {
    const uint64_t gen = __atomic_load_n(&arr->generation, __ATOMIC_ACQUIRE);
    const uint32_t top = __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < top; ++i) {
        const qk_ep_array_entry_t* e = &arr->entries[i];
        uint64_t stamp = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
        hold(i);
        // Every update moves the stamps of live entries, so a changed stamp
        // alone is no reason to give up: look again. An entry being taken by
        // a new owner shows stamp 0 before its key and value change, so an
        // unchanged stamp means key and value belong together even for a
        // reader held up longer than the reuse distance.
        while (stamp >= gen && __atomic_load_n(&e->key, __ATOMIC_ACQUIRE) == key) {
            void* value = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
            const uint64_t again = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
            if (again == stamp) return value;
            stamp = again;
        }
    }
    return nullptr;
}

// The value of the live entry with the key, or NULL. Lock-free. The value
// stays valid until the reader's next quiescent point as long as the writer
// frees removed values only through deferred freeing.
static inline void* qk_ep_array_find(const qk_ep_array_t* arr, uint64_t key) {
    return qk_ep_array_find_held(arr, key, [](uint32_t) {});
}

// Test seam: called by qk_ep_array_insert with the entry it takes, after the
// new key is stored and before the value; nullptr: nothing.
typedef void (*qk_ep_array_insert_seam_t)(qk_ep_array_t* arr, uint32_t slot);
void qk_ep_array_set_insert_seam(qk_ep_array_insert_seam_t fn);

// For readers that walk the array instead of looking for a key: the value of
// entry i (below high_water) when it is live, else NULL. Lock-free, with the
// same guarantee as qk_ep_array_find.
static inline void* qk_ep_array_value_at(const qk_ep_array_t* arr, uint32_t i) {
    const uint64_t gen = __atomic_load_n(&arr->generation, __ATOMIC_ACQUIRE);
    const qk_ep_array_entry_t* e = &arr->entries[i];
    const uint64_t stamp = __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE);
    if (stamp < gen) return nullptr;
    void* value = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&e->stamp, __ATOMIC_ACQUIRE) == stamp ? value : nullptr;
}

// ---------------------------------------------------------------------------
// Endpoints.

// Endpoint flags (qk_ep_t::flags).
constexpr uint16_t QK_EP_F_SOCKET = 0x0001;      // the control socket exists
constexpr uint16_t QK_EP_F_EPOLL = 0x0002;       // registered with the control epoll
constexpr uint16_t QK_EP_F_LISTEN = 0x0004;      // a listening record (qk_ep_listen_t)
constexpr uint16_t QK_EP_F_CONNECTING = 0x0008;  // a non-blocking connect is under way
constexpr uint16_t QK_EP_F_DEDICATED = 0x0010;
constexpr uint16_t QK_EP_F_SHARED = 0x0020;  // later opens may reuse it
// Available at least once (accepted, or its first channel connected); sends
// before that are refused.
constexpr uint16_t QK_EP_F_READY = 0x0040;
constexpr uint16_t QK_EP_F_AVAILABLE = 0x0080;  // at least one channel connected
constexpr uint16_t QK_EP_F_CLOSING = 0x0100;    // closed by either side; will be freed
constexpr uint16_t QK_EP_F_SAME_HOST = 0x0200;  // local and peer IPv4 address are equal
constexpr uint16_t QK_EP_F_SEC_CH = 0x0400;     // secondary kernel-TCP channels exist
// A channel was re-created 20 times: the health check sends a keepalive on
// the control connection and clears it.
constexpr uint16_t QK_EP_F_KEEPALIVE_CHECK = 0x0800;

// Endpoint states (qk_ep_t::state).
constexpr uint32_t QK_EP_STATE_INIT = 0;
constexpr uint32_t QK_EP_STATE_ERROR = 1;
constexpr uint32_t QK_EP_STATE_CONNECTED = 2;
constexpr uint32_t QK_EP_STATE_DISCONNECTED = 3;  // lasts only inside the drop step
constexpr uint32_t QK_EP_STATE_WAITING = 4;       // closed, waiting for its channels to go
constexpr uint32_t QK_EP_STATE_NUM = 5;

// Values given to status_cb, in the order an application sees them.
constexpr int QK_CONN_STATUS_AVAILABLE = 0;
constexpr int QK_CONN_STATUS_UNAVAILABLE = 1;
constexpr int QK_CONN_STATUS_ERROR = 2;
constexpr int QK_CONN_STATUS_CLOSED = 3;

constexpr uint32_t QK_EP_CTRL_BUF_LEN = 8192;   // one control message being assembled
constexpr uint32_t QK_EP_TCP_PEER_LEN = 448;    // one peer-description block of the TCP kinds
constexpr uint32_t QK_EP_DOMAIN_DATA_LEN = 32;  // one worker's counter block of a domain


// One worker's receive callback on an endpoint.
struct qk_ep_rx_cb_t {
    qk_recv_cb_t cb;
    void* ctx;
};

// An endpoint: one control TCP connection and the data channels of one kind.
// One allocation, sized for the context's worker count (rx_cb) and, on client
// endpoints, the two TCP peer blocks after rx_cb. Changed under rpc_lock held
// exclusively; the data path finds it through the endpoint array.
struct qk_ep_t {
    qk_ep_t* next;  // the context's connection or listener list
    qk_ep_t* prev;
    int32_t fd;            // control socket, non-blocking
    uint16_t flags;        // QK_EP_F_*
    uint16_t ctrl_port;    // TCP kinds: host-order port of the control connection's client end; 0 until set
    uint16_t domain_mask;  // bit i: belongs to context domain i
    // Per domain of domain_mask: worker-count counter blocks of
    // QK_EP_DOMAIN_DATA_LEN bytes, written by the data path.
    void* domain_data[QK_MAX_DOMAIN_NUM];
    uint64_t handle;    // the endpoint's own address; a handle is accepted only when it equals this
    uint16_t refcount;  // opens not yet closed
    uint16_t ctrl_len;  // bytes of the incoming control message held in ctrl_buf
    uint8_t peer_dev_num;
    uint8_t peer_worker_num;
    uint8_t next_ch_id;  // the id the load balancer gives the next channel
    uint8_t trans_kind;  // QK_TRANS_* of the main channels
    uint8_t peer_trans_kind;
    uint8_t sec_ch_allowed;  // 1: secondary kernel-TCP channels may be created
    // 1 once its handshake finished: a channel of it connected, an accepted
    // one was bound to it, or (TCP kinds) a data connection of its host came
    // in after its exchange. A load-balancer message alone is not enough (a
    // client's carries nothing another host cannot send): an accepted
    // endpoint without it is closed at the handshake time-out. Set by the
    // workers too, apart from flags, which only the control thread changes.
    uint8_t handshaken;
    uint16_t peer_trans_mask;
    uint16_t worker_idx;    // of the thread that opened it
    uint64_t* fail_time;    // per worker: transport-clock time since no usable main channel
    uint64_t* sec_ch_time;  // per worker: transport-clock time of the last secondary use
    pthread_spinlock_t ch_lock;  // ch_list and ch_num, against the kinds' threads
    uint64_t ch_num;
    qk_list_t ch_list;        // qk_channel_t::ch_link
    qk_ep_array_t* ch_array;  // QK_EP_ARRAY_CH_NUM entries, read by the data path
    void* lb_data;            // the load balancer's record; NULL before its exchange
    qk_ep_t* listener;        // the listener that accepted it; NULL on a client endpoint
    struct sockaddr_in local_addr;
    struct sockaddr_in peer_addr;
    uint32_t state;               // QK_EP_STATE_*
    struct timespec state_time;   // monotonic time the current state was entered
    uint64_t unavail_ns;          // monotonic ns since no channel is connected
    qk_status_cb_t status_cb;
    void* status_cb_arg;
    qk_send_cb_t send_cb;         // the context's default when created
    char* ctrl_buf;               // QK_EP_CTRL_BUF_LEN bytes
    void* tcp_peer[2];            // client endpoints only; NULL on server endpoints
    struct qk_fc_ep_t* fc_data;   // flow control's record; NULL before fc_new_ep
    qk_ep_rx_cb_t rx_cb[];        // worker count
};
// Flags and state change on the control thread and are read by the workers'
// data path too: every change is one atomic operation, every read outside the
// control thread an atomic load.
inline uint16_t qk_ep_flags(const qk_ep_t* ep) { return __atomic_load_n(&ep->flags, __ATOMIC_ACQUIRE); }
inline void qk_ep_flags_set(qk_ep_t* ep, uint16_t bits) { __atomic_fetch_or(&ep->flags, bits, __ATOMIC_RELEASE); }
inline void qk_ep_flags_clear(qk_ep_t* ep, uint16_t bits) {
    __atomic_fetch_and(&ep->flags, static_cast<uint16_t>(~bits), __ATOMIC_RELEASE);
}
// The handshake's mark, from any thread; qk_ep_mark_handshaken is true when
// this call set it.
inline bool qk_ep_handshaken(const qk_ep_t* ep) { return __atomic_load_n(&ep->handshaken, __ATOMIC_ACQUIRE) != 0; }
inline bool qk_ep_mark_handshaken(qk_ep_t* ep) { return __atomic_exchange_n(&ep->handshaken, 1, __ATOMIC_ACQ_REL) == 0; }
// A client endpoint's local address changes with each reconnect of its
// control connection: readers off the control thread take its fields with
// atomic loads (network byte order, as stored).
inline void qk_ep_local_addr(const qk_ep_t* ep, uint32_t* ip, uint16_t* port) {
    *ip = __atomic_load_n(&ep->local_addr.sin_addr.s_addr, __ATOMIC_RELAXED);
    *port = __atomic_load_n(&ep->local_addr.sin_port, __ATOMIC_RELAXED);
}

// A listening endpoint: only the head of qk_ep_t, told apart by QK_EP_F_LISTEN
// so that both sit behind the same epoll data word.
struct qk_ep_listen_t {
    qk_ep_t* next;  // the listener list
    qk_ep_t* prev;
    int32_t fd;
    uint16_t flags;  // QK_EP_F_SOCKET | QK_EP_F_LISTEN
    struct sockaddr_in listen_addr;
    qk_conn_cb_t conn_cb;
    void* conn_cb_arg;
    uint8_t accept_paused;      // out of the control epoll: the accept ran out of descriptors
    uint64_t accept_paused_us;  // transport clock when it left
};
static_assert(offsetof(qk_ep_listen_t, next) == offsetof(qk_ep_t, next) &&
                  offsetof(qk_ep_listen_t, prev) == offsetof(qk_ep_t, prev) &&
                  offsetof(qk_ep_listen_t, fd) == offsetof(qk_ep_t, fd) &&
                  offsetof(qk_ep_listen_t, flags) == offsetof(qk_ep_t, flags),
              "a listener shares the endpoint's head");

// ---------------------------------------------------------------------------
// Channels (the common part, qk_channel_t, is in internal.h).

// Channel states (qk_channel_t::state); the transitions are the kinds'.
constexpr uint32_t QK_CH_STATE_INIT = 0;
constexpr uint32_t QK_CH_STATE_CONNECTED = 1;
constexpr uint32_t QK_CH_STATE_DISCONNECTED = 2;
constexpr uint32_t QK_CH_STATE_CLOSED = 3;
constexpr uint32_t QK_CH_STATE_NUM = 4;

// Channel types (qk_channel_t::ch_type).
constexpr uint8_t QK_CH_TYPE_XRC = 0;
constexpr uint8_t QK_CH_TYPE_SRQ = 1;  // one worker's XRC receive pseudo-channel of a device and domain
constexpr uint8_t QK_CH_TYPE_RC = 2;
constexpr uint8_t QK_CH_TYPE_PELK_TCP = 3;
constexpr uint8_t QK_CH_TYPE_POSIX_TCP = 4;

// Channel flags more than one module reads (qk_channel_t::ch_flags).
constexpr uint8_t QK_CH_FLAG_STOP_NEGO = 0x02;      // the peer has no such channel: stop init messages
constexpr uint8_t QK_CH_FLAG_DETACH_REFILL = 0x04;  // the receiver leaves its refill poller
// Being destroyed (with channel id 255); a TCP channel is never re-created.
constexpr uint8_t QK_CH_FLAG_DESTROYING = 0x08;
constexpr uint8_t QK_CH_FLAG_STAT_DUMPED = 0x10;  // this abnormal period is already reported
// The queue pairs failed to come up; cleared when they are ready to send.
constexpr uint8_t QK_CH_FLAG_QP_FAILED = 0x20;
// The control thread, the workers and the scheduler each change bits of the
// same byte: every change is one atomic operation, every read an atomic load,
// so no thread's bit is lost to another's read-modify-write.
inline uint8_t qk_ch_flags(const qk_channel_t* ch) { return __atomic_load_n(&ch->ch_flags, __ATOMIC_ACQUIRE); }
inline void qk_ch_flags_set(qk_channel_t* ch, uint8_t bits) { __atomic_fetch_or(&ch->ch_flags, bits, __ATOMIC_RELEASE); }
inline void qk_ch_flags_clear(qk_channel_t* ch, uint8_t bits) {
    __atomic_fetch_and(&ch->ch_flags, static_cast<uint8_t>(~bits), __ATOMIC_RELEASE);
}

// Channel events (transfer_ch_state's event). The core itself sends only
// RESET and TICK; 6 to 8 are not used.
constexpr uint32_t QK_CH_EVENT_START = 0;
constexpr uint32_t QK_CH_EVENT_ERROR = 1;
constexpr uint32_t QK_CH_EVENT_DESTROY = 2;
constexpr uint32_t QK_CH_EVENT_RESET = 3;     // the endpoint failed
constexpr uint32_t QK_CH_EVENT_TICK = 4;      // every control cycle of a connected endpoint: repeat negotiation
constexpr uint32_t QK_CH_EVENT_QP_READY = 5;  // the queue pairs are ready to send
constexpr uint32_t QK_CH_EVENT_QP_RESET = 9;  // the queue pairs were reset or destroyed
constexpr uint32_t QK_CH_EVENT_RECYCLED = 10; // every received message has been returned

// ---------------------------------------------------------------------------
// State changes.

// The logged name of a state; "invalid" out of range.
const char* qk_ep_state_name(uint32_t state);
const char* qk_ch_state_name(uint32_t state);

// Logs the message at info level behind the endpoint's handle and addresses;
// nothing for a NULL endpoint. A message beyond 1024 bytes is cut.
void print_ep_ip(const qk_ep_t* ep, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// print_ep_ip for a line a peer can repeat: 8 lines a second per call site.
#define QK_PRINT_EP_IP_RATE(now_us, ep, ...)                                                    \
    do {                                                                                       \
        static qk_log_limit_t qk_log_limit_ = QK_LOG_LIMIT_INIT;                               \
        if (qk_log_limit_pass(&qk_log_limit_, (now_us), 1000000u)) print_ep_ip((ep), __VA_ARGS__); \
    } while (0)

// Logs the change, stores the state and stamps state_time from the monotonic
// clock. 0, or -1 (nothing changes) for a state out of range or a NULL record.
int ep_enter_state(qk_ep_t* ep, uint32_t state);
// As ep_enter_state, logged through the owner's prefix.
int channel_enter_state(qk_channel_t* ch, uint32_t state);

// Whether at least `ms` milliseconds of the monotonic clock have passed since
// `since`. The difference is taken in 32 bits, like the stored timeouts;
// false when the clock cannot be read.
bool is_state_timeout(const struct timespec* since, uint32_t ms);

// ---------------------------------------------------------------------------
// The endpoint state machine.

// Events of ep_transfer_state.
constexpr uint32_t QK_EP_EVENT_OPEN = 0;       // OpenConnection
constexpr uint32_t QK_EP_EVENT_CLOSE = 1;      // CloseConnection; peer close of a server endpoint
constexpr uint32_t QK_EP_EVENT_RESET = 2;      // ResetConnection; peer close of a client endpoint
constexpr uint32_t QK_EP_EVENT_CONNECTED = 3;  // connect finished, or accepted
constexpr uint32_t QK_EP_EVENT_TIMER = 4;      // every control cycle
constexpr uint32_t QK_EP_EVENT_ERROR = 5;      // a control message failed or was invalid

constexpr uint32_t QK_EP_RECONNECT_MS = 1000;  // a client endpoint's connect retry
// An accepted control connection whose handshake (the load-balancer message
// and a first connected channel) did not finish within this long is closed:
// it would hold an endpoint slot for ever.
constexpr uint32_t QK_EP_HANDSHAKE_TIMEOUT_MS = 10000;
// The accepted control connections one peer host may hold open at a time,
// well below the endpoint array's slots, so one host cannot take them all.
constexpr uint32_t QK_CTRL_PER_HOST_MAX = 256;
// TCP keepalive of the control socket: idle seconds, probe interval, probes.
constexpr int QK_EP_KEEPALIVE_IDLE = 60;
constexpr int QK_EP_KEEPALIVE_INTVL = 10;
constexpr int QK_EP_KEEPALIVE_CNT = 6;

// An endpoint on the connection list (linked through its head).
static inline qk_ep_t* qk_ep_of(qk_list_t* l) { return reinterpret_cast<qk_ep_t*>(l); }
static inline qk_list_t* qk_ep_link(qk_ep_t* ep) { return reinterpret_cast<qk_list_t*>(ep); }
// A listener on the listener list (linked through the same head).
static inline qk_ep_listen_t* qk_ep_listen_of(qk_list_t* l) { return reinterpret_cast<qk_ep_listen_t*>(l); }
static inline qk_channel_t* qk_channel_of(qk_list_t* l) {
    return reinterpret_cast<qk_channel_t*>(reinterpret_cast<char*>(l) - offsetof(qk_channel_t, ch_link));
}

// Monotonic nanoseconds through the clock seam; 0 (with an error line) when
// the clock cannot be read.
uint64_t get_now_time();

// What qk_ep_alloc could not make, for callers with log lines of their own.
constexpr uint8_t QK_EP_ALLOC_RECORD = 1;    // the record itself
constexpr uint8_t QK_EP_ALLOC_CTRL_BUF = 2;  // its control buffer
constexpr uint8_t QK_EP_ALLOC_OTHER = 3;     // anything else (a missing domain logs its own line)

// A new endpoint in INIT, with what both kinds of endpoint need: the record
// sized for the workers (and, for a client, the two TCP peer blocks), the
// control buffer, the channel list, lock and array, the per-worker times of a
// client, membership of every domain of its role (client or server) and the
// callbacks. handle = its address, fd = -1, refcount 1, unavail_ns = now.
// NULL when memory is short or no domain has the role ("Failed to get valid
// domain for ep."); then *failed, when given, says what was missing.
qk_ep_t* qk_ep_alloc(qk_ctx_t* ctx, bool client, uint8_t* failed = nullptr);
// Joins every domain whose service type is `service_type`, with the domain's
// per-worker counter blocks. 0, or -1 when none matches or memory is short.
int qk_ep_init_domain_data(qk_ctx_t* ctx, qk_ep_t* ep, uint8_t service_type);
// The send callback from the context's default; each worker's receive
// callback and context from the worker's registration, else the context's.
int qk_ep_set_callbacks(qk_ctx_t* ctx, qk_ep_t* ep);
// Whether `conn` is the handle of an endpoint the data path can find.
bool qk_ep_is_live(const qk_ctx_t* ctx, uint64_t conn);
// The domain whose deferred freeing takes the endpoint and what hangs off it:
// its first normal-priority domain, else the context's last domain.
uint32_t ep_free_domain(const qk_ctx_t* ctx, const qk_ep_t* ep);
// Frees an endpoint and everything it holds (flow control's record too).
// Given to deferred freeing by the free step, so no worker still holds it;
// also used directly for an endpoint no reader has seen yet.
void ep_totally_free(void* ep);

// The endpoint state machine; an event a state does not handle does nothing.
// Runs under rpc_lock held exclusively. 0.
int ep_transfer_state(qk_ep_t* ep, uint32_t event);

// Called by the kinds after channel_enter_state: keeps the endpoint's
// readiness and availability and gives the status callbacks.
void channel_notify_state_change(qk_channel_t* ch, uint32_t old_state, uint32_t new_state);

// The control epoll. The data word is the endpoint (a listener included).
// add: only with a socket not yet registered; EPOLLIN when readable, else
// EPOLLOUT|EPOLLERR for a connect under way. modify: to EPOLLIN. del: when
// registered. Each gives epoll_ctl's result, or -1 when the flags forbid it.
int add_ep_to_epoll(qk_ctx_t* ctx, qk_ep_t* ep, bool readable);
int modify_ep_in_epoll(qk_ctx_t* ctx, qk_ep_t* ep);
int del_ep_from_epoll(qk_ctx_t* ctx, qk_ep_t* ep);
// A device's asynchronous-event descriptor, tagged 0x02 with the device.
int add_asyncfd_to_epoll(int fd, void* dev);
int del_asyncfd_from_epoll(int fd);
