// The zero-copy receive and send queues of a stream. Both hold segment
// records that point into packet buffers rather than copying into a ring: a
// received payload stays in the mbuf it arrived in until it is read, and
// data to send is either copied once into 9216-byte data mbufs or, on a
// zero-copy socket, taken by reference from the caller's memory. Everything
// here runs on the core's own thread.
#pragma once

#include <sys/queue.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "utcp/port/context.h"

struct rte_mbuf;
struct rte_mempool;

// Both segment kinds live in the port module's 48-byte pool elements.
constexpr size_t UTCP_SEG_ELT_SIZE = 48;

// --- Receive side ---

struct rcv_seg {
    TAILQ_ENTRY(rcv_seg) link;
    uint32_t seq;  // first byte
    uint32_t end;  // one past the last byte as received
    rte_mbuf* mbuf;  // holds the payload; one reference is the segment's
    uint8_t* data;   // first byte not yet consumed
    uint32_t len;    // bytes not yet consumed
};
static_assert(sizeof(rcv_seg) <= UTCP_SEG_ELT_SIZE);
TAILQ_HEAD(rcv_seg_list, rcv_seg);

struct zsock_rcv_queue {
    uint64_t merged_len;  // in-order bytes ready for the application
    uint64_t size;        // capacity (rcvbuf)
    uint64_t total_len;   // in-order plus out-of-order bytes held
    uint32_t init_seq;
    uint32_t head_seq;  // first byte not read; head_seq + merged_len is expected next
    rte_mempool* seg_pool;
    rcv_seg_list merged_list;  // ascending, contiguous from head_seq
    rcv_seg_list ooo_list;     // ascending by seq, never overlapping
    uint64_t ooo_cnt;          // out-of-order arrivals
    uint64_t old_seg_cnt;      // segments before head_seq
    uint64_t seg_alloc_fail;   // no rcv_seg record
    uint64_t no_room_cnt;      // refusals for lack of room
    uint64_t reclaim_cnt;      // reclaims of out-of-order data
    uint64_t dup_cnt;          // fully duplicate in-order arrivals
    // Entries of the out-of-order list: each holds a received mbuf, so a
    // peer sending tiny segments out of order is held to
    // zsock_rcv_ooo_limit of them.
    uint32_t ooo_segs;
    // The core's count of out-of-order entries over all its queues (null:
    // none kept): the receive pool and the segment records are the core's,
    // so the sum is bounded too (zsock_rcv_core_ooo_limit).
    uint32_t* core_ooo_segs;
};

// At least 64, else one entry a KiB of the queue's size.
inline uint64_t zsock_rcv_ooo_limit(const zsock_rcv_queue* q) { return q->size / 1024 > 64 ? q->size / 1024 : 64; }
// Out-of-order entries a core's queues hold together: a quarter of the
// smaller of its receive pool (rxmbuf_pool_size) and its segment records
// (sock_rcv_seg), at least 64, so that in-order data (the retransmissions
// that fill the holes) always finds buffers. Without either size set, no
// bound.
uint32_t zsock_rcv_core_ooo_limit();
// The core's current count (0 for a core outside the table).
uint32_t zsock_rcv_core_ooo_segs(int cpu);

// --- Send side ---

// Where a segment's bytes are: kind 1 in jxbuf memory, kind 2 elsewhere.
constexpr int32_t UTCP_SEG_KIND_JXBUF = 1;
constexpr int32_t UTCP_SEG_KIND_OTHER = 2;

struct snd_seg {
    TAILQ_ENTRY(snd_seg) link;
    uint32_t seq;
    uint32_t len;
    uint8_t* data;  // first byte
    void* buf;      // the data mbuf (copied bytes) or the caller's address (zero-copy)
    int32_t kind;   // UTCP_SEG_KIND_*
    uint8_t zc;     // 1: the caller's memory; 0: copied bytes
};
static_assert(sizeof(snd_seg) <= UTCP_SEG_ELT_SIZE);
TAILQ_HEAD(snd_seg_list, snd_seg);

constexpr int UTCP_SND_MAX_IOVS = 64;

struct zsock_snd_queue {
    uint32_t sndq_head_seq;  // first byte not yet handed to the output path
    uint32_t sndq_len;       // queued, not yet handed out
    uint32_t size;           // capacity (sndbuf)
    uint32_t init_seq;
    rte_mempool* payload_pool;
    rte_mempool* seg_pool;
    rte_mempool* data_pool;
    rte_mbuf* cur_mbuf;  // the data mbuf and segment the last copy filled
    snd_seg* cur_seg;
    // Pending iovec entries of the zero-copy callback model.
    int32_t iov_cnt;
    int32_t iov_next;
    iovec iovs[UTCP_SND_MAX_IOVS];
    // The rest of a zero-copy buffer that did not fit; the backlog list holds
    // this slot or nothing.
    snd_seg backlog_slot;
    snd_seg_list backlog;
    snd_seg_list send_list;  // ascending seq
    tcp_stream* stream;      // its callback block holds the release callback
    uint32_t sb_head;        // first unacknowledged byte
    uint32_t rtxq_len;       // sent and not acknowledged
    snd_seg_list rtx_list;   // ascending seq
    uint64_t zero_len_cnt;
    uint64_t seg_alloc_fail;
    uint64_t mbuf_alloc_fail;
    uint64_t snd_split_cnt;
    uint64_t rtx_split_cnt;
    uint64_t no_room_cnt;
    uint64_t backlog_busy_cnt;  // gather writes refused: the backlog could not be emptied
    uint64_t zc_fail_cnt;       // failed zero-copy queueing calls
    uint64_t reserved_cnt;
    zsock_snd_queue* free_next;  // the manager's list of queues waiting to be freed
    // Payload buffers that still name the queue's bytes, plus one held by
    // the queue itself until it is freed; atomic (std::atomic_ref), since a
    // buffer may come back on another thread. The last one frees the memory.
    uint32_t payload_refs;
    // The stream's callback block, kept when the queue outlives its stream
    // (zsock_snd_queue_fini), so late releases still reach the owner.
    tcp_stream_cb cb;
};

// The free room: size - sndq_len - rtxq_len (the stream's snd_wnd).
inline uint32_t zsock_snd_room(const zsock_snd_queue* q) {
    uint64_t used = static_cast<uint64_t>(q->sndq_len) + q->rtxq_len;
    return used >= q->size ? 0 : static_cast<uint32_t>(q->size - used);
}

struct utcp_manager;

// Receive side.
zsock_rcv_queue* zsock_rcv_queue_init(utcp_manager* mtcp, uint32_t init_seq, uint64_t size);
// The length on success (also for old bytes); -1 before head_seq, -2 no room
// even after reclaiming, -3 no room for an out-of-order payload (bytes, or
// the out-of-order list is at its limit), -4 no record (or a payload outside
// every packet buffer).
int queue_tcp_seg(zsock_rcv_queue* q, uint8_t* payload, uint32_t len, uint32_t seq, tcp_stream* stream);
// Bytes copied and consumed, or -2 when none could be.
int64_t dequeue_tcp_seg_copy(zsock_rcv_queue* q, uint8_t* buf, size_t len);
// Whole in-order segments handed out: the caller owns each entry's mbuf
// reference and releases it with jxtcp_jxbuf_free(iov_base). The entries
// filled, or -1 when nothing is in order.
int dequeue_tcp_seg_iov(zsock_rcv_queue* q, iovec* iov, int count);
// Releases every segment; the caller frees the queue (rte_free).
void zsock_rcv_queue_fini(zsock_rcv_queue* q);

// Send side.
zsock_snd_queue* zsock_snd_queue_init(utcp_manager* mtcp, uint32_t init_seq, uint32_t size, tcp_stream* stream);
// Copies entry index of count of a gather write; the bytes taken. A write
// that takes less than asked leaves its open segment on the send list.
uint32_t queue_snd_buf_merge_copy(zsock_snd_queue* q, const uint8_t* data, uint32_t len, int index, int count,
                                  uint32_t seg_size);
// Puts the segment a gather write left open on the send list (a write that
// ended before its last entry).
void zsock_snd_close_open_seg(zsock_snd_queue* q);
// Queues a caller's buffer by reference: 0 all queued, -1 nothing (zero
// length, no room, a backlog still held), -2 the rest parked in the backlog.
int queue_snd_buf(zsock_snd_queue* q, uint8_t* buf, uint32_t len, uint32_t seg_size, int32_t kind);
// 0 when the backlog is empty afterwards, else -1.
int check_backlog_queue(zsock_snd_queue* q, uint32_t seg_size);
// 0 when no iovec entry was pending, else -1.
int check_outstanding_iovs(zsock_snd_queue* q, uint32_t seg_size);
// The next segment to send (new data) or the retransmission segment that
// holds seq, cut to at most max_len bytes; null when there is none or the
// cut failed.
snd_seg* xmit_pkt(zsock_snd_queue* q, uint32_t seq, uint32_t max_len, bool retransmit);
// A payload mbuf pointing at a zero-copy segment's bytes; null for copied
// segments or an empty pool.
rte_mbuf* tcp_snd_seg_to_mbuf(zsock_snd_queue* q, snd_seg* seg);
void push_seg_back(zsock_snd_queue* q, snd_seg* seg);
void enqueue_to_retrans_queue(zsock_snd_queue* q, snd_seg* seg);
// Releases acknowledged bytes; the count released.
uint32_t dequeue_retrans_queue(zsock_snd_queue* q, uint32_t acked);
// Releases copied segments at once; a queue still holding zero-copy
// segments waits on the manager's list (tcp_free_session_resource), any
// other is freed now. -1.
int zsock_snd_queue_fini(utcp_manager* mtcp, zsock_snd_queue* q);
// Frees each waiting send queue whose payload buffers are all back.
void tcp_free_session_resource(utcp_manager* mtcp);
// Frees every waiting send queue now, its release callbacks told: the core
// goes (its transmit batches are released already), and nothing would ever
// free them after. The memory of one whose payload buffers are still out
// goes when the last of them comes back.
void tcp_free_all_session_resource(utcp_manager* mtcp);
