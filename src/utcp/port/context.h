// The records that name a core's share of the ports: the layout table that
// hands each core its queues and TCP port range, the context handle given
// to the caller, the core's thread record, and the two keys of the flow
// tables (a stream and a listener). The run loop and the socket layer add
// their fields to these records.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>

#include "utcp/config/config.h"
#include "utcp/base/core.h"

// One entry of CONFIG.nic_q_tcp_layout (CONFIG.num_cores entries).
struct nic_q_layout {
    uint16_t queues[UTCP_MAX_HW_QUEUES];
    uint16_t cpu;
    uint16_t queue_cnt;
    uint16_t port_min;
    uint16_t port_max;
};

// The context handle returned to the caller.
struct mctx {
    int32_t cpu;
    uint16_t queues[UTCP_MAX_HW_QUEUES];
    uint16_t used_idx;
    uint16_t queue_cnt;
    uint16_t port_min;
    uint16_t port_max;
};

struct io_private_context;

// Thread-context flag bits.
constexpr uint32_t UTCP_CTX_DONE = 0x1;
constexpr uint32_t UTCP_CTX_EXITING = 0x2;
constexpr uint32_t UTCP_CTX_INTERRUPT = 0x4;

struct thread_context {
    int32_t cpu;
    uint16_t queues[UTCP_MAX_HW_QUEUES];
    uint16_t queue_cnt;
    uint16_t port_min;
    uint16_t port_max;
    pthread_t thread;
    uint32_t flags;
    utcp_manager* mtcp;
    struct io_private_context* io_private_context;
    // The socket-map lock, for socket-table changes from other threads.
    pthread_mutex_t smap_lock;
    bool smap_lock_ready;
};

extern thread_context* g_pctx[UTCP_MAX_CPUS];

// --- TCP streams (tcp_stream.h operates on them) ---
// Sequence numbers are unsigned 32-bit, compared in serial arithmetic;
// times are the run loop's cur_ts (wall-clock ms truncated to 32 bits);
// addresses and ports are in network byte order.

struct tcp_stream;
struct listen_ctx;
struct sock_slot;
struct zsock_snd_queue;
struct zsock_rcv_queue;

// The links of the stream lists (sys/queue.h TAILQ entries: a next pointer
// and a pointer to the previous element's next pointer).
struct tcp_stream_link {
    tcp_stream* tqe_next;
    tcp_stream** tqe_prev;
};

// TCP states; the names are state_str's (tcp_stream.h).
enum : uint8_t {
    TCP_ST_CLOSED = 0,
    TCP_ST_LISTEN = 1,
    TCP_ST_SYN_SENT = 2,
    TCP_ST_SYN_RCVD = 3,
    TCP_ST_ESTABLISHED = 4,
    TCP_ST_FIN_WAIT_1 = 5,
    TCP_ST_FIN_WAIT_2 = 6,
    TCP_ST_CLOSE_WAIT = 7,
    TCP_ST_CLOSING = 8,
    TCP_ST_LAST_ACK = 9,
    TCP_ST_TIME_WAIT = 10,
};
constexpr int TCP_ST_COUNT = 11;

// Close reasons; the names are close_reason_str's.
enum : uint8_t {
    TCP_CR_NOT_CLOSED = 0,
    TCP_CR_CLOSE = 1,
    TCP_CR_CLOSED = 2,
    TCP_CR_CONN_FAIL = 3,
    TCP_CR_CONN_LOST = 4,
    TCP_CR_RESET = 5,
    TCP_CR_NO_MEM = 6,
    TCP_CR_DENIED = 7,
    TCP_CR_TIMEDOUT = 8,
};
constexpr int TCP_CLOSE_REASON_COUNT = 9;

// The socket layer's callback block of a stream: two words the stack keeps
// and never reads, the release callback and its argument. The callback is
// called as cb(allocation start, 0, arg) when the last jxbuf reference of a
// zero-copy buffer is dropped, and cb(buffer, 1, arg) when a zero-copy
// buffer outside jxbuf memory has been acknowledged in full.
typedef void (*utcp_buf_free_cb)(void* buf, int flag, void* arg);
struct tcp_stream_cb {
    uint64_t word0;
    uint64_t word1;
    utcp_buf_free_cb free_cb;
    void* cb_arg;
};

struct tcp_send_vars {
    uint16_t ip_id;
    uint16_t mss;           // own MTU - 40 at creation, the peer's MSS option afterwards
    uint16_t eff_mss;       // mss - 12 (timestamp room); never 0 once the SYN's options are read
    uint16_t tso_seg_size;  // largest payload of one data segment
    uint8_t wscale_me;
    uint8_t wscale_peer;
    uint8_t tso_on;
    int8_t nif_out;           // output interface (DPDK port), negative without route
    const uint8_t* dst_haddr;  // next hop's MAC, null until resolved

    uint32_t snd_una;
    uint32_t snd_wnd;   // free room of the send queue
    uint32_t peer_wnd;  // scaled
    uint32_t iss;
    uint32_t fss;  // sequence number of the FIN, 0 until the close is handled

    uint8_t nrtx;
    uint8_t max_nrtx;
    uint32_t rto;     // ms
    uint32_t ts_rto;  // ms deadline of the retransmission timer
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t ts_lastack_sent;
    uint32_t last_ack_sent_seq;

    uint8_t is_wack : 1;  // a window-probe ACK is owed
    uint8_t ack_cnt : 6;  // pure ACKs owed, modulo 64

    // The sender lists of TCP output.
    uint8_t on_control_list;
    uint8_t on_send_list;
    uint8_t on_ack_list;
    // The manager's request queues.
    uint8_t on_connectq;
    uint8_t on_sendq;
    uint8_t on_ackq;
    uint8_t on_closeq;
    uint8_t on_resetq;

    uint8_t on_closeq_int : 1;
    uint8_t on_resetq_int : 1;
    uint8_t is_fin_sent : 1;
    uint8_t is_fin_ackd : 1;

    tcp_stream_link control_link;
    tcp_stream_link send_link;
    tcp_stream_link ack_link;
    tcp_stream_link rto_tw_link;   // the RTO wheel or the time-wait list
    tcp_stream_link timeout_link;  // the idle-timeout list

    zsock_snd_queue* send_queue;
};

struct tcp_recv_vars {
    uint32_t rcv_wnd;  // 14600 until the receive queue exists, then its size - merged_len
    uint32_t irs;
    uint32_t snd_wl1;
    uint32_t snd_wl2;
    uint8_t dup_acks;
    uint32_t last_ack_seq;

    uint32_t ts_recent_wall_ms;  // wall-clock ms when ts_recent was stored
    uint32_t ts_recent;
    uint32_t ts_lastack_rcvd;
    uint32_t ts_last_ts_upd;
    uint32_t ts_tw_expire;

    // RTT estimator, ms: 8 x smoothed RTT, 4 x mean deviation.
    uint32_t srtt;
    uint32_t mdev;
    uint32_t mdev_max;
    uint32_t rttvar;
    uint32_t rtt_seq;

    zsock_rcv_queue* recv_queue;  // null until the first payload
};

// One TCP connection of a core. From the core's stream pool, zeroed at
// creation; touched by the core's stack thread only, except while a stream
// queue hands it over.
struct tcp_stream {
    sock_slot* socket;  // null for a passive open nobody has accepted yet
    uint32_t id;        // core << 24 | counter, printed "%u:%u"
    uint32_t saddr;     // local
    uint32_t daddr;     // remote
    uint32_t gateway_addr;
    uint16_t sport;  // local
    uint16_t dport;  // remote

    uint8_t state;
    uint8_t close_reason;
    uint8_t on_hash_table;
    uint8_t on_timewait_list;
    uint8_t closed;         // the application has closed the socket
    uint8_t is_bound_addr;  // sport came from the core's port range
    uint8_t need_wnd_adv;   // a zero window was advertised
    uint8_t delay_free;     // destruction asked while on the connect queue
    uint8_t half_open;      // counted in its listener's half_open
    // Its listener's list of half-open streams, oldest first (half_open).
    tcp_stream* ho_prev;
    tcp_stream* ho_next;
    listen_ctx* ho_listener;
    int16_t on_rto_idx;     // RTO wheel slot, -1 none, 3000 overflow

    uint8_t on_timeout_list : 1;
    uint8_t on_rcv_br_list : 1;
    uint8_t on_snd_br_list : 1;
    uint8_t saw_timestamp : 1;
    uint8_t sack_permit : 1;
    uint8_t control_wait : 1;
    uint8_t have_reset : 1;
    uint8_t via_gateway : 1;

    int32_t hw_queue;  // -1 until the opening path sets it

    uint32_t snd_nxt;
    uint32_t rcv_nxt;

    tcp_recv_vars* recv_vars;
    tcp_send_vars* send_vars;

    tcp_stats stats;
    uint64_t fast_retrans_cnt;
    uint64_t invalid_ack_cnt;
    uint64_t no_timestamp_cnt;
    uint64_t paws_cnt;

    uint32_t last_activity_ts;
    tcp_stream_cb cb;
    uint8_t log_stream;
};

// One slot of a core's socket table (the socket calls own the table and its
// free list); the stream code reads the epoll fields to raise events.
constexpr int32_t UTCP_SOCK_FREE = 0;
constexpr int32_t UTCP_SOCK_STREAM = 1;
constexpr int32_t UTCP_SOCK_LISTENER = 3;
constexpr int32_t UTCP_SOCK_EPOLL = 4;
constexpr uint32_t UTCP_SOCK_OPT_NONBLOCK = 0x1;
constexpr uint32_t UTCP_SOCK_OPT_BOUND = 0x2;
constexpr uint32_t UTCP_SOCK_OPT_ZEROCOPY = 0x4;

struct listen_ctx;
struct epoll_obj;

struct sock_slot {
    int32_t id;    // the slot's index
    int32_t type;  // UTCP_SOCK_*
    uint32_t opts;  // UTCP_SOCK_OPT_*
    sockaddr_in saddr;
    union {
        void* obj;
        tcp_stream* stream;
        listen_ctx* listener;
        epoll_obj* ep;
    };
    int32_t epoll_id;  // the epoll object's socket id, -1 when handed out
    uint32_t epoll;    // registered mask, 0 = none; bit 31 edge-triggered
    uint32_t events;   // queued, not yet delivered
    uint64_t ep_data;
    struct {
        sock_slot* tqe_next;
        sock_slot** tqe_prev;
    } free_link;
};

struct stream_ring;

// A listening socket (one per listening slot). Its key in the listener table
// is its socket's bound address; the TCP input path fills the accept queue
// (single producer). The socket calls complete the record.
struct listen_ctx {
    int32_t socket_id;
    sock_slot* socket;
    int32_t backlog;
    stream_ring* acceptq;
    // A blocking accept waits on the condition under the lock. Close sets
    // closing, wakes the waiters and lets them leave (waiters back to 0)
    // before it destroys the queue, the lock and the condition.
    pthread_mutex_t accept_lock;
    pthread_cond_t accept_cond;
    int32_t waiters;
    uint8_t closing;
    // Passively opened streams of this listener still in SYN_RCVD: at most
    // backlog, so a SYN flood cannot take the whole flow pool; oldest first.
    int32_t half_open;
    tcp_stream* ho_oldest;
    tcp_stream* ho_newest;
};

