// The data path both TCP kinds share: the frame on a data channel, the TCP
// description of the load-balancer message, the TCP channel record, the
// per-worker record, the channel groups the load balancer picks from, and the
// send and receive paths that run on a worker's channels. Only the socket
// calls differ between the kinds; they sit behind a small table per channel
// type (qk_tcp_sock_ops_t).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <ctime>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"

// ---------------------------------------------------------------------------
// Wire formats.

constexpr uint32_t QK_IO_HDR_MAGIC = 0x5A5AA5A5;

// Every data frame: this header, then meta_len meta bytes, then data_len data
// bytes, without padding; little-endian as the hosts are.
struct qk_io_hdr_t {
    uint8_t src_worker;        // low byte of the sending worker's id
    uint8_t remote_sub_queue;  // low byte of the mode's remote sub-queue
    uint8_t is_main;           // 1 main channel, 0 secondary kernel-TCP channel
    uint8_t reserved;
    uint16_t ep_id;     // the sending endpoint's ctrl_port
    uint16_t meta_len;  // length of the message's iovec 0
    uint32_t data_len;  // sum of the lengths of iovecs 1..n-1
    uint32_t uiMagic;   // QK_IO_HDR_MAGIC
};
static_assert(sizeof(qk_io_hdr_t) == 16, "the frame header is 16 bytes");

constexpr uint32_t QK_TCP_MAX_DEVS = 16;
constexpr uint32_t QK_TCP_MAX_WORKERS = 32;
constexpr uint16_t QK_TCP_TLV_LEN = 452;

struct qk_tcp_peer_wrk_t {
    uint16_t listen_port;   // host order; 0 when the worker has none
    uint16_t worker_id;
    uint16_t service_mask;  // bit 1 (QK_SERVICE_SERVER): the worker listens
};

// The TCP description of a server (also a client endpoint's tcp_peer block).
struct qk_tcp_peer_t {
    uint8_t dev_addr[QK_TCP_MAX_DEVS][16];  // device slots' address fields
    qk_tcp_peer_wrk_t wrk[QK_TCP_MAX_WORKERS];
};
static_assert(sizeof(qk_tcp_peer_t) == 448, "a peer description is 448 bytes");
static_assert(sizeof(qk_tcp_peer_t) + 4 == QK_TCP_TLV_LEN, "TLV head and peer description");

// ---------------------------------------------------------------------------
// Channel record.

// tcp_flags bits.
constexpr uint16_t QK_TCP_F_BODY = 0x0001;        // header complete, body being read
constexpr uint16_t QK_TCP_F_BLOCKED = 0x0002;     // the last write was short or would block
constexpr uint16_t QK_TCP_F_VISITED = 0x0004;     // visited in the current flush walk
constexpr uint16_t QK_TCP_F_CONNECTED = 0x0008;   // data may be written
constexpr uint16_t QK_TCP_F_DATA = 0x0010;        // data channel: may be in a channel group
constexpr uint16_t QK_TCP_F_CLOSED = 0x0020;      // no more sends
constexpr uint16_t QK_TCP_F_LISTEN = 0x0040;      // listening channel
constexpr uint16_t QK_TCP_F_WR = 0x0080;          // a receive work request is attached
// Kernel kind, accepted and not yet bound: its peer's host holds a control
// connection here, so it is not closed for its silence alone.
constexpr uint16_t QK_TCP_F_EXPECTED = 0x0100;
constexpr uint16_t QK_TCP_F_LOG_CLOSE = 0x0200;   // "need to close" logged
constexpr uint16_t QK_TCP_F_LOG_READ = 0x0400;    // read error logged
constexpr uint16_t QK_TCP_F_LOG_HDR = 0x0800;     // bad header logged
constexpr uint16_t QK_TCP_F_LOG_BUF = 0x1000;     // buffer shortage logged
constexpr uint16_t QK_TCP_F_LOG_RECYCLE = 0x2000; // "recycle wr is not completed" logged
// Kernel kind: blocked, with EPOLLOUT asked of its epoll set; flushes leave it
// alone until the poller sees the socket writable.
constexpr uint16_t QK_TCP_F_WAIT_OUT = 0x4000;

constexpr uint16_t QK_TCP_NO_WORKER = 0xFFFF;  // remote_wrk of an accepted channel until bound

// A TCP data (or listening) channel: one zeroed allocation that starts with
// the common head.
struct qk_tcp_channel_t {
    qk_channel_t head;
    qk_dev_slot_t* dev;  // the local device slot the channel uses
    qk_list_t wrk_link;  // user-space kind: the worker's channel list
    void* stack_sock;    // user-space kind: the stack socket
    qk_worker_t* worker;  // all I/O happens on its thread
    void* sock_group;    // user-space kind
    int32_t epoll;       // kernel kind
    int32_t fd;          // kernel kind; -1 once closed
    uint16_t local_wrk;
    uint16_t remote_wrk;  // QK_TCP_NO_WORKER until bound
    struct iovec* rx_iov;  // two entries, the reader's working vector
    uint32_t rx_iov_num;
    struct iovec* rx_bufs;  // meta and data buffer of the message being received
    uint32_t rx_prev;       // body bytes received before the last read
    uint32_t rx_got;        // body bytes received so far
    uint64_t tx_queued;     // requests of this channel on tx_pending
    uint64_t sndIO;
    uint64_t recvIO;
    uint64_t returnIO;
    uint8_t* hdr_cursor;  // where the next header byte goes
    uint8_t hdr_buf[16];
    uint16_t snd_error_cnt;
    uint16_t hdr_got;
    struct timespec connect_time;
    uint32_t peer_ip;  // an accepted kernel-TCP channel: its peer's IPv4 address (network order)
    uint16_t reconnect_cnt;
    uint16_t tcp_flags;  // QK_TCP_F_*
    // Closes of this channel waiting on its worker's msg_ring (the kernel
    // kind), and QK_TCP_RING_FREE_OWED once the deferred free found some: the
    // record may go only when none waits. Atomic access.
    uint32_t ring_refs;
};
constexpr uint32_t QK_TCP_RING_FREE_OWED = 0x80000000u;

static inline qk_tcp_channel_t* qk_tcp_ch(qk_channel_t* ch) { return reinterpret_cast<qk_tcp_channel_t*>(ch); }

// ---------------------------------------------------------------------------
// Per-worker record.

constexpr uint32_t QK_TCP_LAT_BUCKETS = 14;
constexpr uint32_t QK_TCP_LOCAL_POOL_MAX = 255;  // returned requests a worker keeps per domain
constexpr uint32_t QK_TCP_BORROW_BURST = 256;
constexpr uint32_t QK_TCP_FLUSH_WALK = 256;
constexpr uint32_t QK_TCP_CH_QUEUE_MAX = 32;
constexpr uint32_t QK_TCP_WRK_QUEUE_MAX = 255;
constexpr uint32_t QK_TCP_READ_ROUNDS = 64;
constexpr uint32_t QK_TCP_DELIVER_MAX = 64;

struct qk_tcp_local_pool_t {
    uint64_t count;
    qk_list_t list;  // qk_wr_t::link
};

// One per worker and TCP kind, at the worker's priv[kind]. The kinds append
// their own fields.
struct TcpWrkPriv_t {
    uint8_t server_domain;
    uint8_t client_domain;
    uint16_t listen_port;
    uint16_t borrow_wr_cnt;  // taken from the shared pools and not given back
    uint16_t tcp_flow;       // open data channels
    uint64_t tx_io_queued_cnt;
    uint64_t tx_io_done_cnt;
    uint64_t rx_io_queued_cnt;
    uint64_t rx_io_done_cnt;
    uint64_t rx_drop_io_cnt;
    uint64_t tx_drop_io_cnt;
    qk_ring_t* msg_ring;
    qk_list_t tx_pending;   // qk_tcp_send_req_t, in posting order
    qk_list_t tx_finished;  // written or failed, waiting for completion
    qk_list_t reconnect_list;
    qk_list_t rx_ready[QK_MAX_DOMAIN_NUM];  // complete messages (qk_wr_t::link)
    qk_tcp_local_pool_t local_pool[QK_MAX_DOMAIN_NUM];
    uint64_t inflight_rx_wr;
    qk_list_t inflight;  // delivered, not yet returned
    uint64_t tx_send[QK_TCP_LAT_BUCKETS];
    uint64_t tx_done[QK_TCP_LAT_BUCKETS];
    uint64_t rx_recv[QK_TCP_LAT_BUCKETS];
    uint64_t rx_done[QK_TCP_LAT_BUCKETS];
    // Kernel kind only. epfd: the worker's epoll set per domain, 0 until
    // created, -1 after close; atomic access (connects on other threads
    // create it). listen_ch: the listening channel or NULL. accepted:
    // accepted channels not yet bound to an endpoint (wrk_link), which no
    // endpoint would ever close.
    int32_t epfd[QK_MAX_DOMAIN_NUM];
    qk_tcp_channel_t* listen_ch;
    qk_list_t accepted;  // in accept order
    uint32_t accepted_num;
    uint8_t listen_paused;      // the listener is out of its poll set (descriptors ran out)
    uint64_t listen_paused_us;  // transport clock when it left
    uint64_t next_sweep_us;     // when the waiting channels are looked at next
    uint64_t unbound_timeouts;  // waiting channels closed for their silence
    uint64_t unbound_refused;   // accepted sockets closed at once, or waiting channels closed, for the bound
};

// Empties the lists and counters of a zeroed record (the kinds' init_ctx).
void tcp_wrk_priv_init(TcpWrkPriv_t* p);
// The worker's record of a TCP kind (2 or 3); NULL without one.
TcpWrkPriv_t* tcp_wrk_priv(const qk_worker_t* worker, uint8_t kind);

// A posted message, one allocation: the record, a copy of its frame iovecs
// that is never changed (entry 0 keeps the header's address), the working
// iovecs (`iov`) and the 16-byte header.
struct qk_tcp_send_req_t {
    qk_list_t link;
    qk_tcp_channel_t* ch;
    qk_wr_t* tx_wr;
    uint32_t domain;
    int32_t status;  // 0; -1761 write error; -1729 closed first
    uint32_t sent;   // frame bytes written
    struct iovec* iov;  // working vector, advanced by partial writes
    uint32_t iov_num;
    struct iovec* iov_copy;
    uint32_t iov_copy_num;
    uint64_t t_queued;
    uint64_t t_sent;
    uint64_t t_done;
};

// ---------------------------------------------------------------------------
// Channel groups.

// One (local worker, remote worker) pair of an endpoint, at entry
// local x 32 + remote of the load balancer's main or secondary table.
struct qk_tcp_ch_group_t {
    uint32_t policy;  // QK_TCP_POLICY_*
    uint16_t dev_rr;
    uint16_t dev_num;
    uint32_t dev_mask;
    uint16_t dev_list[QK_TCP_MAX_DEVS];  // device indexes with channels, ascending
    uint16_t ch_rr[QK_TCP_MAX_DEVS];
    uint16_t ch_num[QK_TCP_MAX_DEVS];
    qk_channel_t* slots[QK_TCP_MAX_DEVS][128];
};
static_assert(sizeof(qk_tcp_ch_group_t) == 16496, "a channel group is 16496 bytes");

constexpr uint32_t QK_TCP_POLICY_NONE = 0;
constexpr uint32_t QK_TCP_POLICY_FIRST = 1;
constexpr uint32_t QK_TCP_POLICY_DEV_RR = 2;
constexpr uint32_t QK_TCP_POLICY_ONE_DEV = 3;
constexpr uint32_t QK_TCP_POLICY_ALL_RR = 4;
constexpr uint32_t QK_TCP_POLICY_FIRST_LEFT = 5;

// Adds (add) or removes the channel in its owner's group: 0; -1741 no
// channel; -2 no lb_data; -3 no table for the channel's role, or a worker pair
// outside the 32 x 32 table; -4 no free slot on the channel's device.
int tcp_update_lb_cache(qk_channel_t* ch, bool add);
// Whether the channel is in its owner's current group of its pair: false once
// the endpoint's channel set was destroyed (or replaced) after it was added.
bool tcp_in_lb_cache(const qk_channel_t* ch);
// The kinds' select_channel: the group's policy; NULL for policy 0 or no group.
qk_channel_t* tcp_select_channel(void* group);

// ---------------------------------------------------------------------------
// Kind slots shared by both TCP kinds.

int PosixSetupMsg(qk_ctx_t* ctx, uint32_t part, void* buf, void* obj);
int PosixProcessMsg(qk_ctx_t* ctx, uint32_t part, void* msg, void* obj);
int PelkSetupMsg(qk_ctx_t* ctx, uint32_t part, void* buf, void* obj);
int PelkProcessMsg(qk_ctx_t* ctx, uint32_t part, void* msg, void* obj);

// post_send of the kernel (-1742 when the channel is full) and the user-space
// kind (-1747).
int PosixSendMessage(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                     Mode* mode);
int PelkSendMessage(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                    Mode* mode);

// Writes queued requests: at most 256 per walk.
void tcp_flush_tx(qk_ctx_t* ctx, TcpWrkPriv_t* priv);
// Completes the requests on tx_finished: counters, send callback, close on error.
void tcp_complete_tx(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv);
// The frame reader of one readable channel: at most 64 rounds.
void tcp_read_sock_data(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch);
// Delivery of domain d after a poller's readiness reports: the number taken.
int tcp_poll_deliver(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, uint32_t domain, int budget);
// Hands messages already on inflight to their endpoints' receive callbacks.
void tcp_deliver_rx(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_wr_t** msgs, uint32_t count,
                    uint32_t domain);
// The kinds' return_rx_wr: 0; -1 not a TCP work request; -1741.
int tcp_return_rx_wr(qk_ctx_t* ctx, qk_worker_t* worker, qk_wr_t* rx_wr, BufVectorT* msg);

// Latency: the bucket of a span in nanoseconds (a wrapped negative span goes
// to the last one), and a sample added to a row.
uint32_t tcp_lat_bucket(uint64_t ns);
void tcp_lat_add(uint64_t* row, uint64_t end_ns, uint64_t start_ns);

// The kinds' QK_HOOK_TYPE_DUMP_WORKER_STAT hooks (worker, buffer, int* size,
// int* length): append the worker's section, -256.
int PosixDumpWorkerStat(void* worker, void* buf, void* size, void* len, void*);
int PelkDumpWorkerStat(void* worker, void* buf, void* size, void* len, void*);

// ---------------------------------------------------------------------------
// Socket calls of one channel type; -1 with errno on failure, as the kernel's.

struct qk_tcp_sock_ops_t {
    ssize_t (*writev)(qk_tcp_channel_t* ch, const struct iovec* iov, int iov_num);
    ssize_t (*recv)(qk_tcp_channel_t* ch, void* buf, size_t len);
    ssize_t (*readv)(qk_tcp_channel_t* ch, const struct iovec* iov, int iov_num);
};
// The calls of a channel type (3 user-space, 4 kernel); NULL for other types.
const qk_tcp_sock_ops_t* tcp_sock_ops(uint8_t ch_type);
// Test seam: while set, channels of that type use ops; nullptr restores.
void qk_tcp_set_sock_ops(uint8_t ch_type, const qk_tcp_sock_ops_t* ops);

// Binding of an accepted channel by its first good header: 0 when bound, else
// the channel has been refused (the binder logged it and closed the channel).
typedef int (*qk_tcp_bind_fn_t)(qk_ctx_t* ctx, qk_tcp_channel_t* ch, const qk_io_hdr_t* hdr);
// The kernel TCP kind installs its binder here (tests their own); nullptr
// leaves accepted channels unbindable, so their first frame closes them.
void qk_tcp_set_bind_hook(qk_tcp_bind_fn_t fn);

// Codes of the TCP data path.
constexpr int QK_TCP_ERR_CONN_CLOSED = -1729;  // the channel closed before the request was written
constexpr int QK_TCP_ERR_CONN_ERROR = -1740;
constexpr int QK_TCP_ERR_SQ_FULL = -1742;
constexpr int QK_TCP_ERR_NO_WR = -1746;
constexpr int QK_TCP_ERR_SEND = -1747;
constexpr int QK_TCP_ERR_NO_BUF = -1756;
constexpr int QK_TCP_ERR_BORROW = -1760;
constexpr int QK_TCP_ERR_WRITE = -1761;
