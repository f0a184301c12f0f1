// The zero-copy receive and send queues on the stream bed (stream_bed.h).
#include <gtest/gtest.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "utcp/port/dpdk_module.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/testing/stream_bed.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::StreamBed;
using utcp_test::StreamBedSizes;

#define REQUIRE_BED(bed)                                       \
    do {                                                       \
        if (!(bed).error.empty()) GTEST_SKIP() << (bed).error; \
    } while (0)

// Payload bytes name their sequence number: the byte of seq s is s & 0xff.
uint8_t ByteOf(uint32_t seq) { return static_cast<uint8_t>(seq); }

// One arrival as the input path makes it: queued from a received mbuf,
// whose own reference the input path then drops.
int Arrive(StreamBed& bed, zsock_rcv_queue* q, uint32_t seq, uint32_t len) {
    rte_mbuf* m = bed.Received(len, ByteOf(seq));
    if (m == nullptr) return -100;
    const int r = queue_tcp_seg(q, rte_pktmbuf_mtod(m, uint8_t*), len, seq, nullptr);
    rte_pktmbuf_free(m);
    return r;
}

std::vector<std::pair<uint32_t, uint32_t>> OutOfOrder(const zsock_rcv_queue* q) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    rcv_seg* s;
    TAILQ_FOREACH(s, &q->ooo_list, link) out.push_back({s->seq, s->len});
    return out;
}

// Reads every in-order byte and checks it names its sequence number.
bool ReadAllInOrder(zsock_rcv_queue* q) {
    std::vector<uint8_t> buf(q->merged_len + 1);
    const uint32_t head = q->head_seq;
    const uint64_t n = q->merged_len;
    if (n == 0) return dequeue_tcp_seg_copy(q, buf.data(), buf.size()) == -2;
    if (dequeue_tcp_seg_copy(q, buf.data(), buf.size()) != static_cast<int64_t>(n)) return false;
    for (uint64_t i = 0; i < n; i++) {
        if (buf[i] != ByteOf(head + static_cast<uint32_t>(i))) return false;
    }
    return true;
}

struct Op {
    char what;  // 'a' arrival, 'r' copy read of len bytes
    uint32_t seq, len;
    int64_t result;
};
struct RcvCase {
    const char* name;
    uint64_t size;
    std::vector<Op> ops;
    uint64_t merged, total;
    std::vector<std::pair<uint32_t, uint32_t>> ooo;
    uint64_t ooo_cnt, old_cnt, dup_cnt, reclaim_cnt, no_room_cnt;
};

// The receive queue's edge cases; the queue starts at head_seq 1000.
TEST(UtcpZcBufferEal, ReceiveQueueCases) {
    StreamBed bed;
    REQUIRE_BED(bed);
    const unsigned rx_before = StreamBed::InUse(bed.rx_pool);
    const std::vector<RcvCase> cases = {
        {"before head_seq", 65536, {{'a', 900, 100, -1}, {'a', 999, 2, -1}}, 0, 0, {}, 0, 2, 0, 0, 0},
        {"in order fills the gap up to the out-of-order data",
         65536,
         {{'a', 1500, 500, 500}, {'a', 2000, 500, 500}, {'a', 1000, 500, 500}},
         1500, 1500, {}, 2, 0, 0, 0, 0},
        {"identical out-of-order payload dropped",
         65536, {{'a', 1500, 500, 500}, {'a', 1500, 500, 500}}, 0, 500, {{1500, 500}}, 2, 0, 0, 0, 0},
        {"overlap 1: inside a queued one", 65536, {{'a', 1500, 500, 500}, {'a', 1600, 100, 100}}, 0, 500,
         {{1500, 500}}, 2, 0, 0, 0, 0},
        {"overlap 2: covering queued ones replaces them",
         65536,
         {{'a', 1500, 100, 100}, {'a', 1700, 100, 100}, {'a', 1450, 400, 400}},
         0, 400, {{1450, 400}}, 3, 0, 0, 0, 0},
        {"overlap 3: the front of a queued one is cut off the new one",
         65536, {{'a', 1600, 400, 400}, {'a', 1500, 200, 200}}, 0, 500, {{1500, 100}, {1600, 400}}, 2, 0, 0, 0, 0},
        {"overlap 4: the tail past a queued one is kept",
         65536, {{'a', 1500, 200, 200}, {'a', 1600, 300, 300}}, 0, 400, {{1500, 200}, {1700, 200}}, 2, 0, 0, 0, 0},
        {"touching out-of-order segments stay apart",
         65536, {{'a', 1600, 100, 100}, {'a', 1500, 100, 100}, {'a', 1700, 50, 50}}, 0, 250,
         {{1500, 100}, {1600, 100}, {1700, 50}}, 3, 0, 0, 0, 0},
        {"in order into a queue full of out-of-order data reclaims from the tail",
         1000,
         {{'a', 1500, 500, 500}, {'a', 2000, 500, 500}, {'a', 1000, 500, 500}},
         1000, 1000, {}, 2, 0, 0, 1, 0},
        {"out of order into a full queue: -3",
         1000, {{'a', 1500, 500, 500}, {'a', 2000, 500, 500}, {'a', 2600, 100, -3}}, 0, 1000,
         {{1500, 500}, {2000, 500}}, 2, 0, 0, 0, 1},
        {"in order with in-order data filling the queue: -2",
         1000, {{'a', 1000, 1000, 1000}, {'a', 2000, 100, -2}}, 1000, 1000, {}, 0, 0, 0, 1, 1},
        {"a payload partly queued and read is cut to its new bytes",
         65536, {{'a', 1000, 100, 100}, {'r', 0, 40, 40}, {'a', 1050, 100, 100}}, 110, 110, {}, 0, 0, 0, 0, 0},
        {"in-order duplicates are counted",
         65536, {{'a', 1000, 100, 100}, {'a', 1000, 100, 100}, {'a', 1020, 50, 50}}, 100, 100, {}, 0, 0, 2, 0, 0},
        {"a copy read of 100 over 60 and 60",
         65536, {{'a', 1000, 60, 60}, {'a', 1060, 60, 60}, {'r', 0, 100, 100}}, 20, 20, {}, 0, 0, 0, 0, 0},
        {"nothing to read", 65536, {{'r', 0, 10, -2}, {'a', 1200, 10, 10}, {'r', 0, 10, -2}}, 0, 10, {{1200, 10}}, 1, 0,
         0, 0, 0},
        {"merging over several out-of-order entries at once",
         65536,
         {{'a', 1100, 100, 100}, {'a', 1150, 100, 100}, {'a', 1300, 50, 50}, {'a', 1000, 120, 120}, {'a', 1250, 50, 50}},
         350, 350, {}, 3, 0, 0, 0, 0},
    };
    for (const RcvCase& c : cases) {
        SCOPED_TRACE(c.name);
        zsock_rcv_queue* q = zsock_rcv_queue_init(bed.mgr, 1000, c.size);
        ASSERT_NE(q, nullptr);
        uint32_t head = 1000;
        for (const Op& op : c.ops) {
            if (op.what == 'a') {
                EXPECT_EQ(Arrive(bed, q, op.seq, op.len), op.result) << op.seq;
            } else {
                std::vector<uint8_t> buf(op.len);
                const int64_t r = dequeue_tcp_seg_copy(q, buf.data(), op.len);
                EXPECT_EQ(r, op.result);
                for (int64_t i = 0; i < r; i++) EXPECT_EQ(buf[static_cast<size_t>(i)], ByteOf(head + static_cast<uint32_t>(i)));
                if (r > 0) head += static_cast<uint32_t>(r);
                EXPECT_EQ(q->head_seq, head);
            }
        }
        EXPECT_EQ(q->merged_len, c.merged);
        EXPECT_EQ(q->total_len, c.total);
        EXPECT_EQ(OutOfOrder(q), c.ooo);
        EXPECT_EQ(q->ooo_cnt, c.ooo_cnt);
        EXPECT_EQ(q->old_seg_cnt, c.old_cnt);
        EXPECT_EQ(q->dup_cnt, c.dup_cnt);
        EXPECT_EQ(q->reclaim_cnt, c.reclaim_cnt);
        EXPECT_EQ(q->no_room_cnt, c.no_room_cnt);
        EXPECT_TRUE(ReadAllInOrder(q));
        zsock_rcv_queue_fini(q);
        rte_free(q);
        EXPECT_EQ(StreamBed::InUse(pktmbuf_rx_rcv_seg_pool[0]), 0u);
        EXPECT_EQ(StreamBed::InUse(bed.rx_pool), rx_before);
    }
}

// Without records: an out-of-order payload gets -4; an in-order one
// reclaims out-of-order data for its record. Tiny out-of-order payloads
// hold the queue's share of records and mbufs at most.
TEST(UtcpZcBufferEal, ReceiveQueueLimits) {
    StreamBed bed;
    REQUIRE_BED(bed);
    zsock_rcv_queue* q = zsock_rcv_queue_init(bed.mgr, 1000, 65536);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(Arrive(bed, q, 1500, 100), 100);
    std::vector<void*> held;
    void* rec;
    while (rte_mempool_get(pktmbuf_rx_rcv_seg_pool[0], &rec) == 0) held.push_back(rec);
    EXPECT_EQ(Arrive(bed, q, 1700, 100), -4);
    EXPECT_EQ(q->seg_alloc_fail, 1u);
    EXPECT_EQ(Arrive(bed, q, 1000, 100), 100);
    EXPECT_EQ(q->reclaim_cnt, 1u);
    EXPECT_EQ(q->merged_len, 100u);
    EXPECT_TRUE(OutOfOrder(q).empty());
    EXPECT_EQ(Arrive(bed, q, 1100, 100), -4);
    for (void* r : held) rte_mempool_put(pktmbuf_rx_rcv_seg_pool[0], r);
    // A payload outside every packet buffer has nothing to be held by.
    std::vector<uint8_t> plain(100);
    EXPECT_EQ(queue_tcp_seg(q, plain.data(), 100, 1100, nullptr), -4);
    zsock_rcv_queue_fini(q);
    rte_free(q);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 0u);

    q = zsock_rcv_queue_init(bed.mgr, 1000, 65536);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(zsock_rcv_ooo_limit(q), 64u);
    for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(Arrive(bed, q, 2000 + 2 * i, 1), 1) << i;
    EXPECT_EQ(Arrive(bed, q, 2000 + 2 * 64, 1), -3);
    EXPECT_EQ(q->no_room_cnt, 1u);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 64u);
    // At the limit out-of-order data waits; in-order data goes on.
    EXPECT_EQ(Arrive(bed, q, 2001, 1), -3);
    EXPECT_EQ(Arrive(bed, q, 1000, 1001), 1001);
    EXPECT_EQ(q->merged_len, 1001u);  // 1000-2000: the entry at 2000 held nothing new
    EXPECT_EQ(q->ooo_segs, 63u);
    EXPECT_EQ(Arrive(bed, q, 2001, 1), 1);
    EXPECT_EQ(q->merged_len, 1003u);
    EXPECT_EQ(q->ooo_segs, 62u);
    zsock_rcv_queue_fini(q);
    rte_free(q);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 0u);
}

// The core's queues together hold at most zsock_rcv_core_ooo_limit
// out-of-order entries (a quarter of the smaller of the receive pool and the
// segment records): a queue below its own limit is refused once the core is
// at it, in-order data still goes in, and a queue that goes gives its
// entries back.
TEST(UtcpZcBufferEal, OutOfOrderEntriesAreBoundedPerCore) {
    StreamBed bed;
    REQUIRE_BED(bed);
    const int32_t pool = CONFIG.rxmbuf_pool_size, recs = CONFIG.sock_rcv_seg;
    CONFIG.rxmbuf_pool_size = 1024;
    CONFIG.sock_rcv_seg = 4096;
    ASSERT_EQ(zsock_rcv_core_ooo_limit(), 256u);
    std::vector<zsock_rcv_queue*> qs;
    for (int i = 0; i < 5; i++) {
        qs.push_back(zsock_rcv_queue_init(bed.mgr, 1000, 65536));
        ASSERT_NE(qs.back(), nullptr);
    }
    for (int i = 0; i < 4; i++) {
        for (uint32_t k = 0; k < 64; k++) ASSERT_EQ(Arrive(bed, qs[i], 2000 + 2 * k, 1), 1) << i << " " << k;
    }
    EXPECT_EQ(zsock_rcv_core_ooo_segs(0), 256u);
    EXPECT_EQ(Arrive(bed, qs[4], 2000, 1), -3);
    EXPECT_EQ(qs[4]->ooo_segs, 0u);
    EXPECT_EQ(Arrive(bed, qs[4], 1000, 100), 100);  // in order
    // The gap of the first queue filled: its entries merge, the core has room.
    EXPECT_EQ(Arrive(bed, qs[0], 1000, 1000), 1000);
    EXPECT_EQ(qs[0]->ooo_segs, 63u);
    EXPECT_EQ(Arrive(bed, qs[4], 2000, 1), 1);
    zsock_rcv_queue_fini(qs[1]);
    EXPECT_EQ(zsock_rcv_core_ooo_segs(0), 256u - 64 - 1 + 1);
    for (zsock_rcv_queue* q : qs) {
        zsock_rcv_queue_fini(q);
        rte_free(q);
    }
    EXPECT_EQ(zsock_rcv_core_ooo_segs(0), 0u);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 0u);
    CONFIG.rxmbuf_pool_size = pool;
    CONFIG.sock_rcv_seg = recs;
}

// A segment read hands the mbuf reference to the caller, who frees it by
// address.
TEST(UtcpZcBufferEal, SegmentReadHandsTheReferenceOver) {
    StreamBed bed;
    REQUIRE_BED(bed);
    zsock_rcv_queue* q = zsock_rcv_queue_init(bed.mgr, 1000, 65536);
    ASSERT_NE(q, nullptr);
    iovec iov[4];
    EXPECT_EQ(dequeue_tcp_seg_iov(q, iov, 4), -1);
    for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(Arrive(bed, q, 1000 + 100 * i, 100), 100);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 3u);
    ASSERT_EQ(dequeue_tcp_seg_iov(q, iov, 2), 2);
    EXPECT_EQ(q->head_seq, 1200u);
    EXPECT_EQ(q->merged_len, 100u);
    EXPECT_EQ(q->total_len, 100u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_rx_rcv_seg_pool[0]), 1u);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 3u);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(iov[i].iov_len, 100u);
        EXPECT_EQ(static_cast<uint8_t*>(iov[i].iov_base)[0], ByteOf(1000 + 100 * i));
        jxtcp_jxbuf_free(iov[i].iov_base);
    }
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 1u);
    zsock_rcv_queue_fini(q);
    rte_free(q);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 0u);
}

// Out-of-order, overlapping and duplicated arrivals against a byte model;
// no reclaim (the queue is large), so the model is exact.
TEST(UtcpZcBufferEal, RandomArrivalsMatchAByteModel) {
    StreamBedSizes z;
    z.rx = 4096;
    z.segs = 8192;
    StreamBed bed(z);
    REQUIRE_BED(bed);
    std::mt19937 rng(1996);
    const uint32_t init = 0xfffff000u;  // the sequence space wraps on the way
    zsock_rcv_queue* q = zsock_rcv_queue_init(bed.mgr, init, 1 << 24);  // room for 16,384 out-of-order entries
    ASSERT_NE(q, nullptr);
    std::map<uint32_t, bool> got;  // offset from init -> received, for offsets >= read
    uint32_t read = 0;             // bytes read so far
    for (int step = 0; step < 3000; step++) {
        uint32_t contiguous = read;
        while (got.count(contiguous)) contiguous++;
        const uint32_t off = read + static_cast<uint32_t>(rng() % 4000);
        const uint32_t start = off > 300 && rng() % 4 == 0 ? off - 300 : off;  // some before what is queued
        const uint32_t len = 1 + static_cast<uint32_t>(rng() % 700);
        const int r = Arrive(bed, q, init + start, len);
        if (start < read) {
            ASSERT_EQ(r, -1) << step;
        } else {
            ASSERT_EQ(r, static_cast<int>(len)) << step;
            for (uint32_t i = 0; i < len; i++) got[start + i] = true;
        }
        contiguous = read;
        while (got.count(contiguous)) contiguous++;
        ASSERT_EQ(q->merged_len, contiguous - read) << step;
        ASSERT_EQ(q->total_len, got.size()) << step;
        // The out-of-order list stays sorted and never overlaps.
        uint32_t prev_end = q->head_seq + static_cast<uint32_t>(q->merged_len);
        rcv_seg* s;
        ASSERT_EQ(q->ooo_segs, OutOfOrder(q).size());
        TAILQ_FOREACH(s, &q->ooo_list, link) {
            ASSERT_LT(static_cast<int32_t>(prev_end - s->seq), 1) << step;
            ASSERT_EQ(s->end, s->seq + s->len);
            prev_end = s->end;
        }
        if (rng() % 8 == 0 && q->merged_len > 0) {
            const uint32_t want = 1 + static_cast<uint32_t>(rng() % q->merged_len);
            std::vector<uint8_t> buf(want);
            ASSERT_EQ(dequeue_tcp_seg_copy(q, buf.data(), want), static_cast<int64_t>(want));
            for (uint32_t i = 0; i < want; i++) ASSERT_EQ(buf[i], ByteOf(init + read + i)) << step;
            for (uint32_t i = 0; i < want; i++) got.erase(read + i);
            read += want;
        }
    }
    EXPECT_GT(q->ooo_cnt, 0u);
    EXPECT_GT(q->dup_cnt, 0u);
    EXPECT_EQ(q->reclaim_cnt, 0u);
    zsock_rcv_queue_fini(q);
    rte_free(q);
    EXPECT_EQ(StreamBed::InUse(bed.rx_pool), 0u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_rx_rcv_seg_pool[0]), 0u);
}

// --- Send side ---

std::vector<uint32_t> Lens(const snd_seg_list* list) {
    std::vector<uint32_t> out;
    snd_seg* s;
    TAILQ_FOREACH(s, list, link) out.push_back(s->len);
    return out;
}

uint32_t Sum(const std::vector<uint32_t>& v) {
    uint32_t n = 0;
    for (uint32_t x : v) n += x;
    return n;
}

// A recording release callback in place of the transport's.
struct Released {
    void* buf;
    int flag;
    void* arg;
};
std::vector<Released> g_released;
void RecordRelease(void* buf, int flag, void* arg) { g_released.push_back({buf, flag, arg}); }

struct SendQueue {
    SendQueue(StreamBed& bed, uint32_t size) {
        stream.cb.free_cb = RecordRelease;
        stream.cb.cb_arg = &stream;
        q = zsock_snd_queue_init(bed.mgr, 5001, size, &stream);
        g_released.clear();
    }
    tcp_stream stream{};
    zsock_snd_queue* q = nullptr;
};

// Destroys a queue whose segments were all acknowledged or never zero-copy:
// every data buffer and segment record is back.
void FiniAndExpectPoolsBack(StreamBed& bed, zsock_snd_queue* q) {
    zsock_snd_queue_fini(bed.mgr, q);
    EXPECT_EQ(bed.mgr->sndq_free_cnt, 0u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 0u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_snd_seg_pool[0]), 0u);
}

// Sends everything listed, files it for retransmission and acknowledges it.
void SendAndAck(zsock_snd_queue* q) {
    snd_seg* s;
    uint32_t sent = 0;
    while ((s = xmit_pkt(q, 0, 65535, false)) != nullptr) {
        enqueue_to_retrans_queue(q, s);
        sent += s->len;
    }
    EXPECT_EQ(dequeue_retrans_queue(q, sent), sent);
}

TEST(UtcpZcBufferEal, GatherCopiesShareSegments) {
    StreamBed bed;
    REQUIRE_BED(bed);
    SendQueue sq(bed, 65536);
    zsock_snd_queue* q = sq.q;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->sndq_head_seq, 5001u);
    EXPECT_EQ(q->sb_head, 5001u);
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
    for (int i = 0; i < 3; i++) EXPECT_EQ(queue_snd_buf_merge_copy(q, data.data() + 500 * i, 500, i, 3, 1448), 500u);
    EXPECT_EQ(Lens(&q->send_list), (std::vector<uint32_t>{1448, 52}));
    EXPECT_EQ(q->sndq_len, 1500u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 2u);
    snd_seg* first = TAILQ_FIRST(&q->send_list);
    snd_seg* second = TAILQ_NEXT(first, link);
    EXPECT_EQ(first->seq, 5001u);
    EXPECT_EQ(second->seq, 5001u + 1448);
    EXPECT_EQ(first->zc, 0);
    EXPECT_EQ(memcmp(first->data, data.data(), 1448), 0);
    EXPECT_EQ(memcmp(second->data, data.data() + 1448, 52), 0);
    EXPECT_EQ(static_cast<rte_mbuf*>(first->buf)->data_len, 1448);
    // A new write opens a segment of its own.
    EXPECT_EQ(queue_snd_buf_merge_copy(q, data.data(), 10, 0, 1, 1448), 10u);
    EXPECT_EQ(Lens(&q->send_list), (std::vector<uint32_t>{1448, 52, 10}));
    EXPECT_EQ(queue_snd_buf_merge_copy(q, data.data(), 0, 0, 1, 1448), 0u);
    EXPECT_EQ(q->zero_len_cnt, 1u);
    FiniAndExpectPoolsBack(bed, q);
}

// A gather write cut short in its first entry leaves every byte it took on
// the send list.
TEST(UtcpZcBufferEal, GatherCutShortListsItsBytes) {
    StreamBed bed;
    REQUIRE_BED(bed);
    SendQueue sq(bed, 1000);
    zsock_snd_queue* q = sq.q;
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> data(1200, 7);
    EXPECT_EQ(queue_snd_buf_merge_copy(q, data.data(), 1200, 0, 2, 1448), 1000u);
    EXPECT_EQ(Sum(Lens(&q->send_list)), q->sndq_len);
    EXPECT_EQ(q->sndq_len, 1000u);
    EXPECT_EQ(queue_snd_buf_merge_copy(q, data.data(), 100, 1, 2, 1448), 0u);
    EXPECT_EQ(q->no_room_cnt, 1u);
    EXPECT_EQ(Sum(Lens(&q->send_list)), q->sndq_len);
    // Without data buffers the write stops with what it took.
    SendAndAck(q);
    std::vector<rte_mbuf*> held;
    rte_mbuf* m;
    while ((m = rte_pktmbuf_alloc(pktmbuf_tx_data_pool[0])) != nullptr) held.push_back(m);
    EXPECT_EQ(queue_snd_buf_merge_copy(q, data.data(), 100, 0, 2, 1448), 0u);
    EXPECT_EQ(q->mbuf_alloc_fail, 1u);
    for (rte_mbuf* b : held) rte_pktmbuf_free(b);
    zsock_snd_queue_fini(bed.mgr, q);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 0u);
}

// Zero-copy: 10,000 bytes with 4,000 of room give 1448, 1448 and 1104 and
// park 6,000; the backlog is retried as room comes back.
TEST(UtcpZcBufferEal, ZeroCopyParksTheRestInTheBacklog) {
    StreamBed bed;
    REQUIRE_BED(bed);
    for (int32_t kind : {UTCP_SEG_KIND_OTHER, UTCP_SEG_KIND_JXBUF}) {
        SCOPED_TRACE(kind);
        SendQueue sq(bed, 4000);
        zsock_snd_queue* q = sq.q;
        ASSERT_NE(q, nullptr);
        std::vector<uint8_t> plain(10000);
        uint8_t* buf = kind == UTCP_SEG_KIND_JXBUF ? static_cast<uint8_t*>(jxtcp_jxbuf_malloc(10000)) : plain.data();
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(queue_snd_buf(q, buf, 10000, 1448, kind), -2);
        EXPECT_EQ(Lens(&q->send_list), (std::vector<uint32_t>{1448, 1448, 1104}));
        ASSERT_FALSE(TAILQ_EMPTY(&q->backlog));
        snd_seg* slot = TAILQ_FIRST(&q->backlog);
        EXPECT_EQ(slot, &q->backlog_slot);
        EXPECT_EQ(slot->len, 6000u);
        EXPECT_EQ(slot->seq, 5001u + 4000);
        EXPECT_EQ(slot->data, buf + 4000);
        if (kind == UTCP_SEG_KIND_JXBUF) { EXPECT_EQ(jxbuf_get_refcnt(buf), 4u); }
        // A second buffer waits for the backlog.
        EXPECT_EQ(queue_snd_buf(q, buf, 10, 1448, kind), -1);
        EXPECT_EQ(check_backlog_queue(q, 1448), -1);
        EXPECT_EQ(TAILQ_FIRST(&q->backlog), &q->backlog_slot);
        SendAndAck(q);
        EXPECT_EQ(check_backlog_queue(q, 1448), -1);  // 4,000 more, 2,000 parked
        EXPECT_EQ(q->backlog_slot.len, 2000u);
        SendAndAck(q);
        EXPECT_EQ(check_backlog_queue(q, 1448), 0);
        EXPECT_TRUE(TAILQ_EMPTY(&q->backlog));
        EXPECT_EQ(q->sndq_len, 2000u);
        SendAndAck(q);
        EXPECT_EQ(q->sb_head, 5001u + 10000);
        // Kind 1: one release of the whole allocation; kind 2: each segment.
        if (kind == UTCP_SEG_KIND_JXBUF) {
            ASSERT_EQ(g_released.size(), 1u);
            EXPECT_EQ(g_released[0].buf, buf);
            EXPECT_EQ(g_released[0].flag, 0);
            EXPECT_EQ(jxbuf_get_refcnt(buf), 0u);
            jxtcp_jxbuf_free(buf);
        } else {
            ASSERT_EQ(g_released.size(), 8u);  // 1448 1448 1104, 1448 1448 1104, 1448 552
            EXPECT_EQ(g_released[0].buf, buf);
            for (const Released& r : g_released) {
                EXPECT_EQ(r.flag, 1);
                EXPECT_EQ(r.arg, &sq.stream);
            }
        }
        EXPECT_EQ(check_backlog_queue(q, 1448), 0);
        FiniAndExpectPoolsBack(bed, q);
    }
}

// xmit_pkt cuts a 1448-byte segment at 1000: copied bytes copy their tail,
// zero-copy ones (in jxbuf memory or not) share it.
TEST(UtcpZcBufferEal, XmitSplitsAndRetransmitsBySequence) {
    StreamBed bed;
    REQUIRE_BED(bed);
    for (int32_t kind : {0, UTCP_SEG_KIND_OTHER, UTCP_SEG_KIND_JXBUF}) {
        SCOPED_TRACE(kind);
        SendQueue sq(bed, 65536);
        zsock_snd_queue* q = sq.q;
        ASSERT_NE(q, nullptr);
        std::vector<uint8_t> plain(1448 * 3);
        for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7);
        uint8_t* buf = plain.data();
        if (kind == 0) {
            ASSERT_EQ(queue_snd_buf_merge_copy(q, buf, 1448 * 3, 0, 1, 1448), 1448u * 3);
        } else {
            if (kind == UTCP_SEG_KIND_JXBUF) {
                buf = static_cast<uint8_t*>(jxtcp_jxbuf_malloc(plain.size()));
                memcpy(buf, plain.data(), plain.size());
            }
            ASSERT_EQ(queue_snd_buf(q, buf, 1448 * 3, 1448, kind), 0);
        }
        const unsigned data_used = StreamBed::InUse(pktmbuf_tx_data_pool[0]);
        snd_seg* s = xmit_pkt(q, 0, 1000, false);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->len, 1000u);
        EXPECT_EQ(s->seq, 5001u);
        EXPECT_EQ(q->sndq_head_seq, 5001u + 1000);
        EXPECT_EQ(q->sndq_len, 1448u * 3 - 1000);
        snd_seg* rest = TAILQ_FIRST(&q->send_list);
        EXPECT_EQ(rest->len, 448u);
        EXPECT_EQ(rest->seq, 5001u + 1000);
        EXPECT_EQ(memcmp(rest->data, plain.data() + 1000, 448), 0);
        EXPECT_EQ(q->snd_split_cnt, 1u);
        if (kind == 0) {
            EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), data_used + 1);
            EXPECT_EQ(static_cast<rte_mbuf*>(s->buf)->data_len, 1000);
            EXPECT_EQ(static_cast<rte_mbuf*>(rest->buf)->data_len, 448);
        } else {
            // Shared by reference: no data buffer, the caller's bytes.
            EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), data_used);
            EXPECT_EQ(rest->data, buf + 1000);
            EXPECT_EQ(rest->buf, buf + 1000);
            if (kind == UTCP_SEG_KIND_JXBUF) { EXPECT_EQ(jxbuf_get_refcnt(buf), 4u); }
            rte_mbuf* wrap = tcp_snd_seg_to_mbuf(q, s);
            ASSERT_NE(wrap, nullptr);
            EXPECT_EQ(wrap->buf_addr, s->data);
            EXPECT_EQ(wrap->data_off, 0);
            EXPECT_EQ(wrap->data_len, 1000);
            EXPECT_EQ(wrap->pkt_len, 1000u);
            if (kind == UTCP_SEG_KIND_JXBUF) {
                EXPECT_EQ(wrap->buf_iova, jxbuf_get_phy(reinterpret_cast<uint64_t>(s->data)));
            }
            rte_pktmbuf_free(wrap);
        }
        enqueue_to_retrans_queue(q, s);
        // Filed out of order: the list stays in sequence order.
        snd_seg* second = xmit_pkt(q, 0, 65535, false);
        snd_seg* third = xmit_pkt(q, 0, 65535, false);
        snd_seg* fourth = xmit_pkt(q, 0, 65535, false);
        ASSERT_TRUE(second != nullptr && third != nullptr && fourth != nullptr);
        EXPECT_EQ(xmit_pkt(q, 0, 65535, false), nullptr);
        enqueue_to_retrans_queue(q, fourth);
        enqueue_to_retrans_queue(q, second);
        enqueue_to_retrans_queue(q, third);
        EXPECT_EQ(Lens(&q->rtx_list), (std::vector<uint32_t>{1000, 448, 1448, 1448}));
        EXPECT_EQ(TAILQ_FIRST(&q->rtx_list), s);
        EXPECT_EQ(q->sb_head, 5001u);
        EXPECT_EQ(q->rtxq_len, 1448u * 3);
        // Retransmission by the sequence number a segment holds.
        EXPECT_EQ(xmit_pkt(q, 5001 + 1448 + 10, 65535, true), third);
        EXPECT_EQ(xmit_pkt(q, 5001 + 999, 65535, true), s);
        EXPECT_EQ(xmit_pkt(q, 5001 + 1000, 65535, true), second);
        EXPECT_EQ(xmit_pkt(q, 5001 + 1448 * 3, 65535, true), nullptr);
        EXPECT_EQ(xmit_pkt(q, 5000, 65535, true), nullptr);
        snd_seg* cut = xmit_pkt(q, 5001 + 1448 * 2, 100, true);
        ASSERT_EQ(cut, fourth);
        EXPECT_EQ(cut->len, 100u);
        EXPECT_EQ(q->rtx_split_cnt, 1u);
        EXPECT_EQ(Lens(&q->rtx_list), (std::vector<uint32_t>{1000, 448, 1448, 100, 1348}));
        EXPECT_EQ(dequeue_retrans_queue(q, 1448 * 3), 1448u * 3);
        if (kind == UTCP_SEG_KIND_JXBUF) {
            EXPECT_EQ(g_released.size(), 1u);
            jxtcp_jxbuf_free(buf);
        }
        FiniAndExpectPoolsBack(bed, q);
    }
}

TEST(UtcpZcBufferEal, PushBackAndPartialAcknowledgement) {
    StreamBed bed;
    REQUIRE_BED(bed);
    SendQueue sq(bed, 65536);
    zsock_snd_queue* q = sq.q;
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> data(1448);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(queue_snd_buf_merge_copy(q, data.data(), 1448, 0, 1, 1448), 1448u);
    snd_seg* s = xmit_pkt(q, 0, 65535, false);
    ASSERT_NE(s, nullptr);
    push_seg_back(q, s);
    EXPECT_EQ(q->sndq_head_seq, 5001u);
    EXPECT_EQ(q->sndq_len, 1448u);
    s = xmit_pkt(q, 0, 65535, false);
    enqueue_to_retrans_queue(q, s);
    auto* m = static_cast<rte_mbuf*>(s->buf);
    const uint16_t off = m->data_off;
    EXPECT_EQ(dequeue_retrans_queue(q, 500), 500u);
    EXPECT_EQ(s->len, 948u);
    EXPECT_EQ(s->seq, 5501u);
    EXPECT_EQ(m->data_off, off + 500);
    EXPECT_EQ(m->data_len, 948);
    EXPECT_EQ(m->pkt_len, 948u);
    EXPECT_EQ(s->data, rte_pktmbuf_mtod(m, uint8_t*));
    EXPECT_EQ(s->data[0], data[500]);
    EXPECT_EQ(q->sb_head, 5501u);
    EXPECT_EQ(q->rtxq_len, 948u);
    EXPECT_EQ(dequeue_retrans_queue(q, 5000), 948u);
    EXPECT_EQ(dequeue_retrans_queue(q, 1), 0u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 0u);
    zsock_snd_queue_fini(bed.mgr, q);
}

TEST(UtcpZcBufferEal, PendingIovecsSkipBadEntries) {
    StreamBed bed;
    REQUIRE_BED(bed);
    SendQueue sq(bed, 3000);
    zsock_snd_queue* q = sq.q;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(check_outstanding_iovs(q, 1448), 0);
    std::vector<uint8_t> a(1000), b(3000);
    q->iovs[0] = {nullptr, 10};
    q->iovs[1] = {a.data(), 0};
    q->iovs[2] = {a.data(), 0x100000000ULL};
    q->iovs[3] = {a.data(), 1000};
    q->iovs[4] = {b.data(), 3000};
    q->iovs[5] = {a.data(), 10};
    q->iov_cnt = 6;
    EXPECT_EQ(check_outstanding_iovs(q, 1448), -1);
    // 1,000, then 2,000 of 3,000 with the rest parked: past that entry.
    EXPECT_EQ(q->iov_next, 5);
    EXPECT_EQ(q->sndq_len, 3000u);
    EXPECT_EQ(q->backlog_slot.len, 1000u);
    EXPECT_EQ(check_outstanding_iovs(q, 1448), -1);  // the backlog refuses
    EXPECT_EQ(q->iov_next, 5);
    zsock_snd_queue_fini(bed.mgr, q);
}

// A destroyed queue's copied bytes go at once, even while the transmit ring
// still holds their buffers; zero-copy ones wait for their payload buffers.
TEST(UtcpZcBufferEal, DeferredFreeOnlyForZeroCopy) {
    StreamBed bed;
    REQUIRE_BED(bed);
    utcp_manager* m = bed.mgr;
    std::vector<uint8_t> data(3000, 1);
    {
        SendQueue sq(bed, 65536);
        zsock_snd_queue* q = sq.q;
        ASSERT_EQ(queue_snd_buf_merge_copy(q, data.data(), 3000, 0, 1, 1448), 3000u);
        snd_seg* s = xmit_pkt(q, 0, 65535, false);
        auto* in_ring = static_cast<rte_mbuf*>(s->buf);
        rte_mbuf_refcnt_update(in_ring, 1);  // as the output path sends it
        enqueue_to_retrans_queue(q, s);
        zsock_snd_queue_fini(m, q);
        EXPECT_EQ(m->sndq_free_cnt, 0u);
        EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_snd_seg_pool[0]), 0u);
        EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 1u);
        rte_pktmbuf_free(in_ring);  // the driver's completion
        EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 0u);
    }
    {
        SendQueue sq(bed, 65536);
        zsock_snd_queue* q = sq.q;
        uint8_t* buf = static_cast<uint8_t*>(jxtcp_jxbuf_malloc(3000));
        ASSERT_EQ(queue_snd_buf(q, buf, 3000, 1448, UTCP_SEG_KIND_JXBUF), 0);
        ASSERT_EQ(queue_snd_buf_merge_copy(q, data.data(), 100, 0, 1, 1448), 100u);
        snd_seg* s = xmit_pkt(q, 0, 65535, false);
        rte_mbuf* wrap = tcp_snd_seg_to_mbuf(q, s);  // in the ring
        enqueue_to_retrans_queue(q, s);
        // Other traffic of the core keeps a data buffer in use meanwhile.
        rte_mbuf* other = rte_pktmbuf_alloc(pktmbuf_tx_data_pool[0]);
        ASSERT_NE(other, nullptr);
        zsock_snd_queue_fini(m, q);
        EXPECT_EQ(m->sndq_free_cnt, 1u);
        // The copied segment went at once.
        EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_data_pool[0]), 1u);
        EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_snd_seg_pool[0]), 3u);
        tcp_free_session_resource(m);
        EXPECT_EQ(m->sndq_free_cnt, 1u);
        EXPECT_TRUE(g_released.empty());
        rte_pktmbuf_free(wrap);
        tcp_free_session_resource(m);
        EXPECT_EQ(m->sndq_free_cnt, 0u);
        EXPECT_EQ(m->sndq_free_list, nullptr);
        EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_snd_seg_pool[0]), 0u);
        // The stream is gone; its release callback is still told.
        ASSERT_EQ(g_released.size(), 1u);
        EXPECT_EQ(g_released[0].buf, buf);
        EXPECT_EQ(g_released[0].flag, 0);
        EXPECT_EQ(g_released[0].arg, &sq.stream);
        jxtcp_jxbuf_free(buf);
        rte_pktmbuf_free(other);
    }
}

// Blocks in use on the DPDK heap of this thread's socket.
unsigned HeapBlocks() {
    rte_malloc_socket_stats st{};
    rte_malloc_get_socket_stats(static_cast<int>(rte_socket_id()), &st);
    return st.alloc_count;
}

// Under steady zero-copy traffic some payload buffer of the core is always
// in the ring: a waiting queue still goes as soon as its own are back, and
// one the teardown frees while a buffer is out keeps its memory until that
// buffer comes back.
TEST(UtcpZcBufferEal, AWaitingQueueGoesOnceItsOwnPayloadIsBack) {
    StreamBed bed;
    REQUIRE_BED(bed);
    utcp_manager* m = bed.mgr;
    SendQueue live(bed, 65536);
    SendQueue gone(bed, 65536);
    auto* live_buf = static_cast<uint8_t*>(jxtcp_jxbuf_malloc(1000));
    auto* gone_buf = static_cast<uint8_t*>(jxtcp_jxbuf_malloc(1000));
    ASSERT_NE(live_buf, nullptr);
    ASSERT_NE(gone_buf, nullptr);
    auto in_ring = [](zsock_snd_queue* q, uint8_t* buf) -> rte_mbuf* {
        if (queue_snd_buf(q, buf, 1000, 1448, UTCP_SEG_KIND_JXBUF) != 0) return nullptr;
        snd_seg* s = xmit_pkt(q, q->sndq_head_seq, 65535, false);
        if (s == nullptr) return nullptr;
        rte_mbuf* wrap = tcp_snd_seg_to_mbuf(q, s);
        enqueue_to_retrans_queue(q, s);
        return wrap;
    };
    rte_mbuf* live_wrap = in_ring(live.q, live_buf);
    rte_mbuf* gone_wrap = in_ring(gone.q, gone_buf);
    ASSERT_NE(live_wrap, nullptr);
    ASSERT_NE(gone_wrap, nullptr);
    EXPECT_EQ(rte_pktmbuf_mtod(gone_wrap, uint8_t*), gone_buf);
    EXPECT_EQ(gone_wrap->data_len, 1000);

    zsock_snd_queue_fini(m, gone.q);
    EXPECT_EQ(m->sndq_free_cnt, 1u);
    tcp_free_session_resource(m);  // its own buffer is still out
    EXPECT_EQ(m->sndq_free_cnt, 1u);
    EXPECT_TRUE(g_released.empty());
    rte_pktmbuf_free(gone_wrap);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_payload_pool[0]), 1u);  // the live stream's
    tcp_free_session_resource(m);
    EXPECT_EQ(m->sndq_free_cnt, 0u);
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released[0].buf, gone_buf);
    EXPECT_EQ(g_released[0].arg, &gone.stream);

    // The core goes while the live queue's buffer is still in the ring.
    zsock_snd_queue_fini(m, live.q);
    EXPECT_EQ(m->sndq_free_cnt, 1u);
    const unsigned heap_blocks = HeapBlocks();
    tcp_free_all_session_resource(m);
    EXPECT_EQ(m->sndq_free_cnt, 0u);
    EXPECT_EQ(m->sndq_free_list, nullptr);
    ASSERT_EQ(g_released.size(), 2u);
    EXPECT_EQ(g_released[1].buf, live_buf);
    EXPECT_EQ(HeapBlocks(), heap_blocks);  // the buffer's free callback still names the queue
    rte_pktmbuf_free(live_wrap);           // the queue's memory goes with it
    EXPECT_EQ(HeapBlocks(), heap_blocks - 1);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_payload_pool[0]), 0u);
    EXPECT_EQ(StreamBed::InUse(pktmbuf_tx_snd_seg_pool[0]), 0u);
    jxtcp_jxbuf_free(live_buf);
    jxtcp_jxbuf_free(gone_buf);
}

}  // namespace
