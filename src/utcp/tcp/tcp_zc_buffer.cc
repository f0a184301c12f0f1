// Keeps a stream's received bytes readable in sequence order and its outgoing bytes held until
// they are acknowledged, linking small pool records to packet buffers. An arriving payload enters
// through queue_tcp_seg, which appends it to merged_list when it continues the stream or parks it
// in ooo_list until the hole before it fills; the two dequeue calls read from the front of
// merged_list. Outgoing data becomes segments on send_list, by copy or by reference; xmit_pkt
// takes one off, and the caller then passes it to enqueue_to_retrans_queue or back through
// push_seg_back. dequeue_retrans_queue releases acknowledged bytes. Closing a send queue that
// still has zero-copy bytes out puts it on the manager's list, and the tcp_free functions finish
// the job later.
#define UTCP_LOG_UNIT "tcp_zc_buffer.c"
#include "utcp/tcp/tcp_zc_buffer.h"

#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/base/core.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/base/log.h"
#include "utcp/base/utcp_heap.h"
#include "utcp/mem/vtophys.h"

namespace {

// Serial-number order of 32-bit sequence numbers.
bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// The signed difference keeps the order right across the 32-bit wrap: 0xfffffff0 against 0x10
// gives -32, so it counts as earlier. This holds while the two numbers are less than 2^31 apart.
bool SeqLe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Guards every use of mtcp->cpu as an index into the per-core tables here.
bool CoreOk(const utcp_manager* mtcp) { return mtcp != nullptr && mtcp->cpu >= 0 && mtcp->cpu < UTCP_MAX_CPUS; }

// Log form of a stream id, the top 8 bits and the low 24: id 0x02000005 prints as 2:5. A queue
// that has lost its stream prints 0:0.
uint32_t StreamHi(const tcp_stream* s) { return s != nullptr ? s->id >> 24 : 0; }
uint32_t StreamLo(const tcp_stream* s) { return s != nullptr ? s->id & 0xffffff : 0; }

// --- Receive side ---

// Out-of-order entries of each core's receive queues.
uint32_t g_core_ooo_segs[UTCP_MAX_CPUS];

// d is +1 or -1. The cast turns -1 into 0xffffffff, and unsigned addition then wraps to a
// subtraction of one. Both counters must move together, because zsock_rcv_queue_fini takes the
// queue's count off the core's in one step.
void OooAdd(zsock_rcv_queue* q, int d) {
    q->ooo_segs += static_cast<uint32_t>(d);
    if (q->core_ooo_segs != nullptr) *q->core_ooo_segs += static_cast<uint32_t>(d);
}

// Drops the mbuf reference taken in queue_tcp_seg and recycles the record. Lists and byte counts
// are left alone, so a listed segment must be unlinked and uncounted by the caller first.
void ReleaseRcvSeg(zsock_rcv_queue* q, rcv_seg* seg) {
    rte_pktmbuf_free_seg(seg->mbuf);
    rte_mempool_put(q->seg_pool, seg);
}

// Drops out-of-order data from the highest sequence numbers down until at
// least want bytes are gone; in-order data is never dropped.
void Reclaim(zsock_rcv_queue* q, uint64_t want) {
    q->reclaim_cnt++;
    uint64_t dropped = 0;
    // Whole entries go, so more than want may be dropped: with 600-byte entries, a want of 1000
    // drops two. The list may also run out first, which is why callers test again afterwards.
    while (dropped < want && !TAILQ_EMPTY(&q->ooo_list)) {
        rcv_seg* last = TAILQ_LAST(&q->ooo_list, rcv_seg_list);
        TAILQ_REMOVE(&q->ooo_list, last, link);
        OooAdd(q, -1);
        q->total_len -= last->len;
        dropped += last->len;
        ReleaseRcvSeg(q, last);
    }
}

// to must lie within n. The end stays put, so len remains end - seq: cutting [100,200) at 150
// leaves seq 150, len 50 and data 50 bytes further on. Queue totals are the caller's to correct.
void CutFront(rcv_seg* n, uint32_t to) {
    const uint32_t d = to - n->seq;
    n->data += d;
    n->len -= d;
    n->seq = to;
}

// Takes over n: each path either links and counts it or releases it. The walk trims n against what
// is already held, so the list stays ascending and free of overlap, and total_len counts no listed
// byte twice.
void InsertOutOfOrder(zsock_rcv_queue* q, rcv_seg* n) {
    q->ooo_cnt++;
    rcv_seg* last = TAILQ_LAST(&q->ooo_list, rcv_seg_list);
    // Shortcut for the common run of arrivals behind a single hole: n continues the last entry, so
    // no walk is needed.
    if (last == nullptr || last->end == n->seq) {
        TAILQ_INSERT_TAIL(&q->ooo_list, n, link);
        OooAdd(q, 1);
        q->total_len += n->len;
        return;
    }
    rcv_seg* e = TAILQ_FIRST(&q->ooo_list);
    while (e != nullptr) {
        rcv_seg* next = TAILQ_NEXT(e, link);
        // e lies wholly before n, touching it at most.
        if (SeqLe(e->end, n->seq)) {
            e = next;
            continue;
        }
        // n fits in the gap before e. Earlier entries have already been passed or trimmed against,
        // so nothing else can overlap it.
        if (SeqLe(n->end, e->seq)) {
            TAILQ_INSERT_BEFORE(e, n, link);
            OooAdd(q, 1);
            q->total_len += n->len;
            return;
        }
        if (SeqLe(e->seq, n->seq) && SeqLe(n->end, e->end)) {
            // Nothing new.
            ReleaseRcvSeg(q, n);
            return;
        }
        if (SeqLe(n->seq, e->seq) && SeqLe(e->end, n->end)) {
            // n covers e.
            TAILQ_REMOVE(&q->ooo_list, e, link);
            OooAdd(q, -1);
            q->total_len -= e->len;
            ReleaseRcvSeg(q, e);
            e = next;
            continue;
        }
        // With n = [100,200) and e = [150,250), n loses 200 - 150 = 50 bytes and becomes
        // [100,150). The length has to be corrected before n->end is overwritten, since it is
        // computed from the old end.
        if (SeqLt(n->seq, e->seq)) {
            // n ends inside e: keep its head.
            n->len -= n->end - e->seq;
            n->end = e->seq;
            TAILQ_INSERT_BEFORE(e, n, link);
            OooAdd(q, 1);
            q->total_len += n->len;
            return;
        }
        // e starts before n, n ends after e: keep n's tail.
        CutFront(n, e->end);
        // The shortened n may still reach into later entries, so the walk goes on with its new
        // start.
        e = next;
    }
    // No remaining entry lies after n, so it becomes the highest.
    TAILQ_INSERT_TAIL(&q->ooo_list, n, link);
    OooAdd(q, 1);
    q->total_len += n->len;
}

// n must start exactly at head_seq + merged_len. Once it is linked, out-of-order entries it now
// touches are moved over, so merged_list stays contiguous and ooo_list starts beyond a hole again.
void AppendInOrder(zsock_rcv_queue* q, rcv_seg* n) {
    TAILQ_INSERT_TAIL(&q->merged_list, n, link);
    q->merged_len += n->len;
    q->total_len += n->len;
    rcv_seg* t = n;
    rcv_seg* o;
    while ((o = TAILQ_FIRST(&q->ooo_list)) != nullptr && SeqLe(o->seq, t->end)) {
        TAILQ_REMOVE(&q->ooo_list, o, link);
        OooAdd(q, -1);
        // o reaches past the merged data. With t = [100,200) and o = [150,250), the overlap is 50:
        // o is cut to [200,250) and adds 50 to merged_len. total_len counted o's full 100 bytes
        // when it was parked, so the 50 held twice come off.
        if (SeqLt(t->end, o->end)) {
            const uint32_t overlap = t->end - o->seq;
            CutFront(o, t->end);
            TAILQ_INSERT_TAIL(&q->merged_list, o, link);
            q->merged_len += o->len;
            q->total_len -= overlap;
            t = o;
        } else {
            // The merged data already covers o completely, so its bytes leave the total and its
            // buffer is released.
            q->total_len -= o->len;
            ReleaseRcvSeg(q, o);
        }
    }
}

}  // namespace

// Returns null when memory runs out, the core is out of range or the core has no record pool. The
// queue draws its records from that core's pool and shares the core's out-of-order counter.
zsock_rcv_queue* zsock_rcv_queue_init(utcp_manager* mtcp, uint32_t init_seq, uint64_t size) {
    auto* q = static_cast<zsock_rcv_queue*>(utcp_heap_malloc("NULL", sizeof(zsock_rcv_queue), 64));
    if (q == nullptr) {
        UTCP_ERRLOG("failed to allocate tcp rcv sock\n");
        return nullptr;
    }
    memset(q, 0, sizeof(*q));
    q->seg_pool = CoreOk(mtcp) ? pktmbuf_rx_rcv_seg_pool[mtcp->cpu] : nullptr;
    // A bad core number and a missing pool both end here, so the code below may use mtcp->cpu
    // freely.
    if (q->seg_pool == nullptr) {
        utcp_heap_free(q);
        return nullptr;
    }
    q->size = size;
    q->init_seq = init_seq;
    q->head_seq = init_seq;
    q->core_ooo_segs = &g_core_ooo_segs[mtcp->cpu];
    TAILQ_INIT(&q->merged_list);
    TAILQ_INIT(&q->ooo_list);
    return q;
}

// A smaller size of 8192 gives 2048 entries; 100 would give 25 and is raised to 64. If either size
// is zero or negative the minimum is too, and UINT32_MAX switches the bound off.
uint32_t zsock_rcv_core_ooo_limit() {
    const int32_t pool = std::min(CONFIG.rxmbuf_pool_size, CONFIG.sock_rcv_seg);
    if (pool <= 0) return UINT32_MAX;
    return std::max<uint32_t>(static_cast<uint32_t>(pool) / 4, 64);
}

uint32_t zsock_rcv_core_ooo_segs(int cpu) { return cpu >= 0 && cpu < UTCP_MAX_CPUS ? g_core_ooo_segs[cpu] : 0; }

int queue_tcp_seg(zsock_rcv_queue* q, uint8_t* payload, uint32_t len, uint32_t seq, tcp_stream*) {
    // The next byte the stream is waiting for. merged_len is cut to 32 bits so the sum wraps the
    // way sequence numbers do.
    const uint32_t exp = q->head_seq + static_cast<uint32_t>(q->merged_len);
    // Judged by the first byte alone: a segment starting before head_seq is refused whole, even if
    // its tail is new.
    if (SeqLt(seq, q->head_seq)) {
        q->old_seg_cnt++;
        return -1;
    }
    if (len == 0) return 0;
    // True for an exact match. A start between head_seq and exp is neither in order nor out of
    // order; it repeats merged bytes and is trimmed further down.
    const bool in_order = seq == exp;
    // The entry limits apply to payloads beyond exp, as those are the ones that can lengthen
    // ooo_list. Data that continues the stream is never refused here.
    if (SeqLt(exp, seq) && (q->ooo_segs >= zsock_rcv_ooo_limit(q) ||
                            (q->core_ooo_segs != nullptr && *q->core_ooo_segs >= zsock_rcv_core_ooo_limit()))) {
        q->no_room_cnt++;
        return -3;
    }
    // Bytes at the expected position may push out parked data; others may not. With size 10000,
    // 9500 held of which 1200 are parked, and len 1000, the reclaim frees at least 1000 and the
    // payload fits.
    if (q->total_len + len > q->size) {
        if (!in_order) {
            q->no_room_cnt++;
            return -3;
        }
        Reclaim(q, len);
        if (q->total_len + len > q->size) {
            q->no_room_cnt++;
            return -2;
        }
    }
    void* rec = nullptr;
    if (rte_mempool_get(q->seg_pool, &rec) != 0) {
        // Reclaimed entries return their records to this same pool, so a second attempt can
        // succeed where the first found it empty.
        if (in_order) Reclaim(q, len);
        if (!in_order || rte_mempool_get(q->seg_pool, &rec) != 0) {
            q->seg_alloc_fail++;
            return -4;
        }
    }
    rte_mbuf* m = jxbuf_get_mbuf(reinterpret_cast<uint64_t>(payload));
    if (m == nullptr) {
        // Not a received packet buffer: nothing to hold it by.
        rte_mempool_put(q->seg_pool, rec);
        q->seg_alloc_fail++;
        return -4;
    }
    // The segment's own reference keeps the payload in place after the caller lets go of the
    // packet. From here on, giving up means ReleaseRcvSeg rather than just returning the record.
    rte_mbuf_refcnt_update(m, 1);
    auto* n = static_cast<rcv_seg*>(rec);
    n->data = payload;
    n->mbuf = m;
    n->len = len;
    n->seq = seq;
    n->end = seq + len;
    if (!in_order) {
        // Success is reported even if the insertion finds nothing new and drops the payload.
        if (SeqLt(exp, seq)) {
            InsertOutOfOrder(q, n);
            return static_cast<int>(len);
        }
        // Everything in it is already merged. The length is still returned, so the caller sees an
        // accepted segment.
        if (SeqLe(n->end, exp)) {
            ReleaseRcvSeg(q, n);
            q->dup_cnt++;
            return static_cast<int>(len);
        }
        // The front repeats merged bytes: with exp 200, [150,250) is cut to [200,250) and then
        // appends like an in-order arrival.
        CutFront(n, exp);
    }
    AppendInOrder(q, n);
    return static_cast<int>(len);
}

// Reads across segment borders until len bytes are copied or the ordered data ends. An empty queue
// and a zero len both give -2.
int64_t dequeue_tcp_seg_copy(zsock_rcv_queue* q, uint8_t* buf, size_t len) {
    const uint64_t n = std::min<uint64_t>(q->merged_len, len);
    if (n == 0) return -2;
    uint64_t done = 0;
    while (done < n) {
        rcv_seg* seg = TAILQ_FIRST(&q->merged_list);
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n - done, seg->len));
        memcpy(buf + done, seg->data, take);
        // A partly read segment stays at the head with its start moved, so the next read resumes
        // there; its mbuf is released once the last byte is gone.
        seg->data += take;
        seg->seq += take;
        seg->len -= take;
        done += take;
        if (seg->len == 0) {
            TAILQ_REMOVE(&q->merged_list, seg, link);
            ReleaseRcvSeg(q, seg);
        }
    }
    // head_seq rises by what merged_len loses, so the next expected sequence number does not
    // change.
    q->head_seq += static_cast<uint32_t>(n);
    q->total_len -= n;
    q->merged_len -= n;
    return static_cast<int64_t>(n);
}

int dequeue_tcp_seg_iov(zsock_rcv_queue* q, iovec* iov, int count) {
    if (TAILQ_EMPTY(&q->merged_list)) return -1;
    int filled = 0;
    rcv_seg* seg;
    while (filled < count && (seg = TAILQ_FIRST(&q->merged_list)) != nullptr) {
        // data may point into the middle of a packet if a copying read took the front earlier. The
        // caller gets the unread part.
        iov[filled].iov_base = seg->data;
        iov[filled].iov_len = seg->len;
        // Counts are settled while the record is still owned; it goes back to the pool at the end
        // of the round.
        q->head_seq += seg->len;
        q->merged_len -= seg->len;
        q->total_len -= seg->len;
        TAILQ_REMOVE(&q->merged_list, seg, link);
        // The mbuf reference goes to the caller.
        rte_mempool_put(q->seg_pool, seg);
        filled++;
    }
    return filled;
}

void zsock_rcv_queue_fini(zsock_rcv_queue* q) {
    if (q == nullptr) return;
    for (rcv_seg_list* list : {&q->merged_list, &q->ooo_list}) {
        rcv_seg* seg;
        while ((seg = TAILQ_FIRST(list)) != nullptr) {
            TAILQ_REMOVE(list, seg, link);
            ReleaseRcvSeg(q, seg);
        }
    }
    q->merged_len = q->total_len = 0;
    // The loops above released entries without OooAdd, so the core's counter is corrected here at
    // once. Clearing ooo_segs afterwards keeps a repeated call from subtracting twice.
    if (q->core_ooo_segs != nullptr) *q->core_ooo_segs -= q->ooo_segs;
    q->ooo_segs = 0;
}

// --- Send side ---

namespace {

std::atomic_ref<uint32_t> PayloadRefs(zsock_snd_queue* q) { return std::atomic_ref<uint32_t>(q->payload_refs); }

// The last reference (a payload buffer's or the queue's own) frees it.
void DropPayloadRef(zsock_snd_queue* q) {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    // Acquire-release ordering lets the freeing thread see what the others did with the queue
    // before they dropped theirs.
    if (PayloadRefs(q).fetch_sub(1, std::memory_order_acq_rel) == 1) utcp_heap_free(q);
}

// A payload buffer's bytes are back from the driver, on whatever thread
// freed it.
void PayloadBack(void*, void* opaque) { DropPayloadRef(static_cast<zsock_snd_queue*>(opaque)); }

// A queue without a data pool looks to callers just like one whose pool is empty.
rte_mbuf* NewDataMbuf(zsock_snd_queue* q) {
    return q->data_pool != nullptr ? rte_pktmbuf_alloc(q->data_pool) : nullptr;
}

snd_seg* NewSeg(zsock_snd_queue* q) {
    void* rec = nullptr;
    if (rte_mempool_get(q->seg_pool, &rec) != 0) {
        q->seg_alloc_fail++;
        return nullptr;
    }
    // Pool elements keep their old contents, so the record is cleared; callers count on len
    // starting at 0.
    memset(rec, 0, sizeof(snd_seg));
    return static_cast<snd_seg*>(rec);
}

// Gives a segment's buffer back: a copied segment frees its data mbuf (the
// transmit ring holds references of its own); a zero-copy one drops its
// jxbuf reference, telling the owner when it was the last, or tells the
// owner of foreign memory that these bytes are acknowledged.
void ReleaseSndBuf(zsock_snd_queue* q, snd_seg* seg) {
    // A live stream's callback is used, otherwise the copy zsock_snd_queue_fini kept.
    const tcp_stream_cb& block = q->stream != nullptr ? q->stream->cb : q->cb;
    utcp_buf_free_cb cb = block.free_cb;
    void* arg = block.cb_arg;
    if (!seg->zc) {
        rte_pktmbuf_free(static_cast<rte_mbuf*>(seg->buf));
    } else if (seg->kind == UTCP_SEG_KIND_JXBUF) {
        // The buffer's start is worked out while this reference still holds it. The callback gets
        // that start and 0, not the segment's own address.
        const uint64_t start = jxbuf_addr_aligned(seg->buf);
        if (jxbuf_dec_refcnt(seg->buf) == 0 && cb != nullptr) cb(reinterpret_cast<void*>(start), 0, arg);
    } else if (cb != nullptr) {
        // Called once per segment with its original first byte: acknowledgements move data but
        // leave buf, and a split gives each piece its own buf.
        cb(seg->buf, 1, arg);
    }
}

void ReleaseSndSeg(zsock_snd_queue* q, snd_seg* seg) {
    ReleaseSndBuf(q, seg);
    rte_mempool_put(q->seg_pool, seg);
}

// Links only. sndq_len is counted as bytes are taken in, so it must not be raised here.
void ListSeg(zsock_snd_queue* q, snd_seg* seg) { TAILQ_INSERT_TAIL(&q->send_list, seg, link); }

// Closes the segment the copies are filling: it goes on the send list (when
// it holds bytes) and is never continued.
void CloseOpenSeg(zsock_snd_queue* q) {
    // An open segment is on no list, so xmit_pkt cannot send it until this runs.
    if (q->cur_seg != nullptr) {
        if (q->cur_seg->len > 0) {
            ListSeg(q, q->cur_seg);
        } else {
            ReleaseSndSeg(q, q->cur_seg);
        }
    }
    q->cur_seg = nullptr;
    q->cur_mbuf = nullptr;
}

// Capacity from the data start to the buffer's end, with bytes already written included: buf_len
// 9216 and data_off 128 give 9088.
uint32_t MbufRoom(const rte_mbuf* m) { return static_cast<uint32_t>(m->buf_len - m->data_off); }

// Splits seg at p: the tail becomes a new segment right after it in list.
int SplitSndSeg(zsock_snd_queue* q, snd_seg* old, uint32_t p, snd_seg_list* list) {
    // Needs 0 < p < old->len. Splitting seq 1000, len 3000 at 1460 leaves 1460 bytes in old and
    // makes a segment with seq 2460, len 1540. old is untouched until nothing can fail any more,
    // so -1 leaves the list as it was; queue totals stay valid either way.
    snd_seg* n = NewSeg(q);
    if (n == nullptr) return -1;
    const uint32_t tail = old->len - p;
    n->seq = old->seq + p;
    n->len = tail;
    n->kind = old->kind;
    n->zc = old->zc;
    if (old->zc) {
        // Zero-copy bytes are shared by reference, whatever memory they are
        // in; jxbuf memory counts the new holder.
        n->data = old->data + p;
        n->buf = n->data;
        if (n->kind == UTCP_SEG_KIND_JXBUF) jxbuf_add_refcnt(n->data);
    } else {
        // A copied segment frees its own mbuf, so the tail needs one of its own and is copied
        // over.
        rte_mbuf* m = NewDataMbuf(q);
        if (m == nullptr || tail > rte_pktmbuf_tailroom(m)) {
            if (m != nullptr) rte_pktmbuf_free(m);
            // The record goes straight back to the pool, as it has no buffer to release yet.
            rte_mempool_put(q->seg_pool, n);
            q->mbuf_alloc_fail++;
            UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "stream: %u:%u snd_data_pool<%p> %lu times can't alloc mbuf.<sock:%p,old:%p>\n",
                             StreamHi(q->stream), StreamLo(q->stream), static_cast<void*>(q->data_pool),
                             q->mbuf_alloc_fail, static_cast<void*>(q), static_cast<void*>(old));
            return -1;
        }
        memcpy(rte_pktmbuf_mtod(m, uint8_t*), old->data + p, tail);
        m->data_len = static_cast<uint16_t>(tail);
        m->pkt_len = tail;
        n->buf = m;
        n->data = rte_pktmbuf_mtod(m, uint8_t*);
        // Takes the moved tail off the old mbuf as well, keeping data_len and pkt_len in step with
        // the segment.
        auto* om = static_cast<rte_mbuf*>(old->buf);
        rte_mbuf* last = rte_pktmbuf_lastseg(om);
        last->data_len = static_cast<uint16_t>(last->data_len - tail);
        om->pkt_len -= tail;
    }
    old->len = p;
    TAILQ_INSERT_AFTER(list, old, n, link);
    return 0;
}

}  // namespace

zsock_snd_queue* zsock_snd_queue_init(utcp_manager* mtcp, uint32_t init_seq, uint32_t size, tcp_stream* stream) {
    auto* q = static_cast<zsock_snd_queue*>(utcp_heap_malloc("NULL", sizeof(zsock_snd_queue), 64));
    if (q == nullptr) {
        UTCP_ERRLOG("Faild to allocate tcp send sock\n");
        return nullptr;
    }
    memset(q, 0, sizeof(*q));
    // For a bad core the pools stay null from the memset, and the check below turns that into a
    // failure.
    if (CoreOk(mtcp)) {
        q->payload_pool = pktmbuf_tx_payload_pool[mtcp->cpu];
        q->seg_pool = pktmbuf_tx_snd_seg_pool[mtcp->cpu];
        q->data_pool = pktmbuf_tx_data_pool[mtcp->cpu];
    }
    // Without the data pool (no_tx_data_pool) only zero-copy sends work.
    if (q->payload_pool == nullptr || q->seg_pool == nullptr || (q->data_pool == nullptr && !CONFIG.no_tx_data_pool)) {
        utcp_heap_free(q);
        return nullptr;
    }
    q->sndq_head_seq = init_seq;
    q->init_seq = init_seq;
    q->sb_head = init_seq;
    q->size = size;
    q->stream = stream;
    // The queue's own reference. It keeps the count above zero while payload buffers come and go.
    q->payload_refs = 1;
    TAILQ_INIT(&q->backlog);
    TAILQ_INIT(&q->send_list);
    TAILQ_INIT(&q->rtx_list);
    return q;
}

void zsock_snd_close_open_seg(zsock_snd_queue* q) { CloseOpenSeg(q); }

uint32_t queue_snd_buf_merge_copy(zsock_snd_queue* q, const uint8_t* data, uint32_t len, int index, int count,
                                  uint32_t seg_size) {
    // A segment is only continued by the gather write that opened it.
    if (index == 0) CloseOpenSeg(q);
    // An empty entry returns before the closing step at the end, so a segment opened by earlier
    // entries stays open until zsock_snd_close_open_seg or the next write's entry 0.
    if (len == 0) {
        q->zero_len_cnt++;
        return 0;
    }
    const uint32_t room = zsock_snd_room(q);
    if (room == 0 || seg_size == 0) {
        q->no_room_cnt++;
        CloseOpenSeg(q);
        return 0;
    }
    const uint32_t e = std::min(len, room);
    uint32_t taken = 0;
    while (taken < e) {
        if (q->cur_seg == nullptr) {
            rte_mbuf* m = NewDataMbuf(q);
            if (m == nullptr) {
                q->mbuf_alloc_fail++;
                UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "stream: %u:%u snd_data_pool<%p> %lu times can't alloc mbuf.<sock:%p>\n",
                                 StreamHi(q->stream), StreamLo(q->stream), static_cast<void*>(q->data_pool),
                                 q->mbuf_alloc_fail, static_cast<void*>(q));
                break;
            }
            snd_seg* seg = NewSeg(q);
            if (seg == nullptr) {
                rte_pktmbuf_free(m);
                UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "stream: %u:%u snd_seg_pool<%p> %lu times can't alloc seg.<sock:%p>\n",
                                 StreamHi(q->stream), StreamLo(q->stream), static_cast<void*>(q->seg_pool),
                                 q->seg_alloc_fail, static_cast<void*>(q));
                break;
            }
            // No segment is open at this point, so head plus queued length is the next free
            // sequence number: 5000 and 3000 give 8000.
            seg->seq = q->sndq_head_seq + q->sndq_len;
            seg->zc = 0;
            seg->buf = m;
            seg->data = rte_pktmbuf_mtod(m, uint8_t*);
            // Copied bytes are released with their mbuf, wherever it lies.
            seg->kind = is_jxbuf_mem(reinterpret_cast<uint64_t>(m->buf_addr), m->buf_len) ? UTCP_SEG_KIND_JXBUF
                                                                                            : UTCP_SEG_KIND_OTHER;
            q->cur_mbuf = m;
            q->cur_seg = seg;
        }
        rte_mbuf* m = q->cur_mbuf;
        const uint32_t limit = std::min(seg_size, MbufRoom(m));
        // Fills the open segment before starting another. With seg_size 1460, 1000 bytes already
        // in it and 2000 to add, the chunks are 460, 1460 and 80, and the last segment stays open
        // for the next entry.
        const uint32_t chunk = std::min({e - taken, limit - m->data_len, MbufRoom(m) - m->data_len});
        memcpy(rte_pktmbuf_mtod_offset(m, uint8_t*, m->data_len), data + taken, chunk);
        m->data_len = static_cast<uint16_t>(m->data_len + chunk);
        m->pkt_len += chunk;
        q->cur_seg->len += chunk;
        q->sndq_len += chunk;
        taken += chunk;
        if (m->data_len >= limit) {
            ListSeg(q, q->cur_seg);
            q->cur_seg = nullptr;
            q->cur_mbuf = nullptr;
        }
    }
    // The last entry, or a write cut short (no room, no buffer): every byte
    // counted in sndq_len is on the send list.
    if (index + 1 >= count || taken < len) CloseOpenSeg(q);
    return taken;
}

// Cuts the buffer into segments of at most seg_size that point at the caller's memory, which must
// stay intact until its release. After -2 the whole buffer is taken over, part queued and part
// parked, so the caller must not submit it again.
int queue_snd_buf(zsock_snd_queue* q, uint8_t* buf, uint32_t len, uint32_t seg_size, int32_t kind) {
    if (len == 0) {
        q->zero_len_cnt++;
        q->zc_fail_cnt++;
        return -1;
    }
    const uint32_t room = zsock_snd_room(q);
    // The backlog holds one rest at a time, and kind 1 must be jxbuf memory
    // (its references are counted there).
    if (room == 0 || seg_size == 0 || !TAILQ_EMPTY(&q->backlog) ||
        (kind != UTCP_SEG_KIND_JXBUF && kind != UTCP_SEG_KIND_OTHER) ||
        (kind == UTCP_SEG_KIND_JXBUF && !is_jxbuf_mem(reinterpret_cast<uint64_t>(buf), len))) {
        if (room == 0) q->no_room_cnt++;
        q->zc_fail_cnt++;
        return -1;
    }
    // For len 5000, room 4000 and seg_size 1460 the segments are 1460, 1460 and 1080, and the last
    // 1000 bytes are parked.
    const uint32_t t = std::min(len, room);
    uint32_t queued = 0;
    while (queued < t) {
        snd_seg* seg = NewSeg(q);
        // Running out of records is treated like running out of room: what is left goes to the
        // backlog, even if that is the whole buffer.
        if (seg == nullptr) break;
        seg->zc = 1;
        seg->kind = kind;
        seg->len = std::min(seg_size, t - queued);
        seg->seq = q->sndq_head_seq + q->sndq_len;
        seg->data = buf + queued;
        seg->buf = seg->data;
        // Each segment holds a reference of its own, so the pieces can be acknowledged and
        // released one by one.
        if (kind == UTCP_SEG_KIND_JXBUF) jxbuf_add_refcnt(seg->data);
        q->sndq_len += seg->len;
        ListSeg(q, seg);
        queued += seg->len;
    }
    if (queued == len) return 0;
    // The slot is part of the queue, so parking needs no allocation and cannot fail. Its bytes are
    // not in sndq_len, as they take up no room yet.
    snd_seg* slot = &q->backlog_slot;
    memset(slot, 0, sizeof(*slot));
    slot->seq = q->sndq_head_seq + q->sndq_len;
    slot->len = len - queued;
    slot->kind = kind;
    slot->zc = 1;
    slot->data = buf + queued;
    slot->buf = slot->data;
    if (kind == UTCP_SEG_KIND_JXBUF) jxbuf_add_refcnt(slot->data);
    TAILQ_INSERT_TAIL(&q->backlog, slot, link);
    return -2;
}

int check_backlog_queue(zsock_snd_queue* q, uint32_t seg_size) {
    snd_seg* slot = TAILQ_FIRST(&q->backlog);
    if (slot == nullptr) return 0;
    // The slot must come off first, since queue_snd_buf refuses while the backlog is occupied. Its
    // fields are copied out because that call may refill this very slot with a new, shorter rest.
    TAILQ_REMOVE(&q->backlog, slot, link);
    uint8_t* data = slot->data;
    const uint32_t len = slot->len;
    const int32_t kind = slot->kind;
    // The new segments take their references before the slot's is dropped,
    // so the count never passes through 0 on the way.
    const int r = queue_snd_buf(q, data, len, seg_size, kind);
    // Nothing was taken, so the slot goes back unchanged and keeps its reference.
    if (r == -1) {
        TAILQ_INSERT_TAIL(&q->backlog, slot, link);
        return -1;
    }
    // The new segments, and a refilled slot if there is one, hold references of their own now.
    if (kind == UTCP_SEG_KIND_JXBUF) jxbuf_dec_refcnt(data);
    return r == 0 ? 0 : -1;
}

// Resumes at iov_next, which survives between calls. The result tells whether entries were waiting
// on entry: a call that queues the last of them still returns -1, and the next one returns 0.
int check_outstanding_iovs(zsock_snd_queue* q, uint32_t seg_size) {
    q->iov_cnt = std::clamp(q->iov_cnt, 0, UTCP_SND_MAX_IOVS);
    if (q->iov_next < 0) q->iov_next = 0;
    if (q->iov_next >= q->iov_cnt) return 0;
    for (; q->iov_next < q->iov_cnt; q->iov_next++) {
        const iovec& e = q->iovs[q->iov_next];
        if (e.iov_base == nullptr || e.iov_len == 0) {
            utcp_log(UTCP_LOG_NOTICE, UTCP_LOG_UNIT, __LINE__, "zsock_cb_write", "invalid iov, skipped\n");
            continue;
        }
        // Segment lengths are 32 bits wide, so a longer entry is passed over rather than
        // truncated.
        if (e.iov_len > 0xffffffffULL) {
            utcp_log(UTCP_LOG_NOTICE, UTCP_LOG_UNIT, __LINE__, "zsock_cb_write", "invalid iov, length error, skipped\n");
            continue;
        }
        const uint64_t base = reinterpret_cast<uint64_t>(e.iov_base);
        const int32_t kind = is_jxbuf_mem(base, e.iov_len) ? UTCP_SEG_KIND_JXBUF : UTCP_SEG_KIND_OTHER;
        const int r = queue_snd_buf(q, static_cast<uint8_t*>(e.iov_base), static_cast<uint32_t>(e.iov_len), seg_size, kind);
        if (r < 0) {
            // -2 means the rest of this entry sits in the backlog, so the entry is finished. On -1
            // nothing was taken, and the index stays for another try.
            if (r == -2) q->iov_next++;
            break;
        }
    }
    return -1;
}

// New data ignores seq and leaves the list, so the caller owns the segment and must pass it on. A
// retransmission stays on rtx_list and is merely lent.
snd_seg* xmit_pkt(zsock_snd_queue* q, uint32_t seq, uint32_t max_len, bool retransmit) {
    if (max_len == 0) return nullptr;
    if (!retransmit) {
        snd_seg* seg = TAILQ_FIRST(&q->send_list);
        if (seg == nullptr) return nullptr;
        // A failed split returns null with the segment still at the head, so a later call can try
        // again.
        if (seg->len > max_len) {
            if (SplitSndSeg(q, seg, max_len, &q->send_list) != 0) return nullptr;
            q->snd_split_cnt++;
        }
        TAILQ_REMOVE(&q->send_list, seg, link);
        // The bytes are now in neither sndq_len nor rtxq_len, until the segment is pushed back or
        // enters the retransmission queue.
        q->sndq_head_seq += seg->len;
        q->sndq_len -= seg->len;
        return seg;
    }
    snd_seg* seg;
    TAILQ_FOREACH(seg, &q->rtx_list, link) {
        // One unsigned comparison tests both bounds. For seq 1000, len 500, a seq of 1499 gives
        // 499 <= 499 and matches, while 999 wraps to 0xffffffff and does not. The length test
        // keeps len - 1 from wrapping.
        if (seg->len > 0 && seq - seg->seq <= seg->len - 1) break;
    }
    if (seg == nullptr) return nullptr;
    if (seg->len > max_len) {
        if (SplitSndSeg(q, seg, max_len, &q->rtx_list) != 0) return nullptr;
        q->rtx_split_cnt++;
    }
    return seg;
}

rte_mbuf* tcp_snd_seg_to_mbuf(zsock_snd_queue* q, snd_seg* seg) {
    // mbuf data_len has 16 bits, so a longer segment cannot be described by one mbuf.
    if (!seg->zc || seg->len > UINT16_MAX) return nullptr;
    // The shared info sits in the mbuf's private area, so the pool must have been made with enough
    // of it.
    if (rte_pktmbuf_priv_size(q->payload_pool) < sizeof(rte_mbuf_ext_shared_info)) return nullptr;
    rte_mbuf* m = rte_pktmbuf_alloc(q->payload_pool);
    if (m == nullptr) return nullptr;
    const uint64_t va = reinterpret_cast<uint64_t>(seg->data);
    // The bytes are attached as an external buffer: its free callback tells
    // the queue when the driver is done with them.
    auto* back = static_cast<rte_mbuf_ext_shared_info*>(rte_mbuf_to_priv(m));
    back->free_cb = PayloadBack;
    back->fcb_opaque = q;
    rte_mbuf_ext_refcnt_set(back, 1);
    // Counted before the mbuf leaves this function, so its release cannot come first. Relaxed
    // order is enough, because the queue's own reference already keeps it alive.
    PayloadRefs(q).fetch_add(1, std::memory_order_relaxed);
    rte_pktmbuf_attach_extbuf(m, seg->data, seg->kind == UTCP_SEG_KIND_JXBUF ? jxbuf_get_phy(va) : jxtcp_vtophys(va),
                              static_cast<uint16_t>(seg->len), back);
    m->data_off = 0;
    m->data_len = static_cast<uint16_t>(seg->len);
    m->pkt_len = seg->len;
    return m;
}

// Undoes xmit_pkt for new data. Several segments must be returned last taken first, or send_list
// loses its order and sndq_head_seq its meaning.
void push_seg_back(zsock_snd_queue* q, snd_seg* seg) {
    TAILQ_INSERT_HEAD(&q->send_list, seg, link);
    q->sndq_head_seq = seg->seq;
    q->sndq_len += seg->len;
}

void enqueue_to_retrans_queue(zsock_snd_queue* q, snd_seg* seg) {
    snd_seg* last = TAILQ_LAST(&q->rtx_list, snd_seg_list);
    // Segments sent in order land here, as each continues the last one.
    if (last == nullptr || last->seq + last->len == seg->seq) {
        TAILQ_INSERT_TAIL(&q->rtx_list, seg, link);
    } else {
        snd_seg* e;
        // Finds the first entry with a later start, so the list stays ascending.
        TAILQ_FOREACH(e, &q->rtx_list, link) {
            if (SeqLt(seg->seq, e->seq)) break;
        }
        if (e != nullptr) {
            TAILQ_INSERT_BEFORE(e, seg, link);
        } else {
            TAILQ_INSERT_TAIL(&q->rtx_list, seg, link);
        }
    }
    q->sb_head = TAILQ_FIRST(&q->rtx_list)->seq;
    // The bytes count against the send room again, now as unacknowledged.
    q->rtxq_len += seg->len;
}

// acked is a byte count, not a sequence number, and is capped at what is outstanding. With two
// 1460-byte segments and 2000 acked, the first is released and the second keeps 920 bytes,
// starting 540 further on.
uint32_t dequeue_retrans_queue(zsock_snd_queue* q, uint32_t acked) {
    const uint32_t n = std::min(acked, q->rtxq_len);
    if (n == 0) return 0;
    uint32_t left = n;
    snd_seg* seg;
    while (left > 0 && (seg = TAILQ_FIRST(&q->rtx_list)) != nullptr) {
        const uint32_t take = std::min(left, seg->len);
        seg->data += take;
        seg->seq += take;
        seg->len -= take;
        q->rtxq_len -= take;
        q->sb_head += take;
        left -= take;
        if (seg->len > 0) {
            if (!seg->zc) {
                auto* m = static_cast<rte_mbuf*>(seg->buf);
                // Moves the mbuf's start along with seg->data, so a retransmission from the mbuf
                // leaves out acknowledged bytes.
                if (m->data_len >= take) rte_pktmbuf_adj(m, static_cast<uint16_t>(take));
            }
            break;
        }
        TAILQ_REMOVE(&q->rtx_list, seg, link);
        // Buffers are given back by whole segments: a zero-copy owner hears nothing of a partly
        // acknowledged one.
        ReleaseSndSeg(q, seg);
    }
    return n - left;
}

namespace {

// Releases the segments of a list; only copied ones when copied_only.
void ReleaseList(zsock_snd_queue* q, snd_seg_list* list, bool copied_only) {
    snd_seg* seg = TAILQ_FIRST(list);
    while (seg != nullptr) {
        // Read first, since a released record may be reused.
        snd_seg* next = TAILQ_NEXT(seg, link);
        if (!copied_only || !seg->zc) {
            TAILQ_REMOVE(list, seg, link);
            ReleaseSndSeg(q, seg);
        }
        seg = next;
    }
}

// Releases every segment; the memory goes with the last payload reference.
void FreeSndQueue(zsock_snd_queue* q) {
    // The releases read the callback kept in the queue, so they must come before the reference is
    // dropped, which may free q.
    ReleaseList(q, &q->send_list, false);
    ReleaseList(q, &q->rtx_list, false);
    DropPayloadRef(q);
}

// A count of 1 is the queue's own reference; anything above it is a payload buffer still out.
bool PayloadOut(zsock_snd_queue* q) { return PayloadRefs(q).load(std::memory_order_acquire) > 1; }

}  // namespace

// q may be freed before this returns, so the caller must not touch it afterwards.
int zsock_snd_queue_fini(utcp_manager* mtcp, zsock_snd_queue* q) {
    if (q == nullptr) return -1;
    // Copied bytes go now: a mbuf still in the transmit ring holds a
    // reference of its own. The parked rest was never handed out.
    CloseOpenSeg(q);
    ReleaseList(q, &q->send_list, true);
    ReleaseList(q, &q->rtx_list, true);
    snd_seg* slot = TAILQ_FIRST(&q->backlog);
    if (slot != nullptr) {
        TAILQ_REMOVE(&q->backlog, slot, link);
        // The slot belongs to the queue and not to the record pool, so just its buffer is
        // released.
        ReleaseSndBuf(q, slot);
    }
    // The stream goes now: its release callback stays with the queue.
    if (q->stream != nullptr) q->cb = q->stream->cb;
    q->stream = nullptr;
    // With no segment left and no payload buffer out, nothing else can refer to the queue, and
    // waiting would gain nothing.
    if (TAILQ_EMPTY(&q->send_list) && TAILQ_EMPTY(&q->rtx_list) && !PayloadOut(q)) {
        utcp_heap_free(q);
        return -1;
    }
    // Zero-copy bytes may still be named by payload mbufs in the ring.
    q->free_next = mtcp->sndq_free_list;
    mtcp->sndq_free_list = q;
    mtcp->sndq_free_cnt++;
    return -1;
}

void tcp_free_all_session_resource(utcp_manager* mtcp) {
    if (mtcp == nullptr) return;
    while (mtcp->sndq_free_list != nullptr) {
        zsock_snd_queue* q = mtcp->sndq_free_list;
        // Unlinked before the free, as q may be gone after it.
        mtcp->sndq_free_list = q->free_next;
        FreeSndQueue(q);
        mtcp->sndq_free_cnt--;
    }
}

void tcp_free_session_resource(utcp_manager* mtcp) {
    if (mtcp == nullptr || mtcp->sndq_free_cnt == 0) return;
    // A queue goes once its own payload buffers are back, whatever the
    // core's other streams keep in the ring.
    zsock_snd_queue** link = &mtcp->sndq_free_list;
    while (*link != nullptr) {
        zsock_snd_queue* q = *link;
        if (PayloadOut(q)) {
            // link addresses the pointer that leads to the current queue, so removal works the
            // same at the head and further in. A queue still in use is stepped over and looked at
            // again on the next call.
            link = &q->free_next;
            continue;
        }
        *link = q->free_next;
        FreeSndQueue(q);
        mtcp->sndq_free_cnt--;
    }
}
