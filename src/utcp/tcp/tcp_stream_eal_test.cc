// Streams and stream queues on the stream bed (stream_bed.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/port/flow.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/port/lport.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/testing/stream_bed.h"
#include "utcp/testing/stream_events_test_util.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::StreamBed;
using utcp_test::StreamBedSizes;

// Exercises streams on real DPDK pools and a real flow table: creation, destruction, undo after a
// failed creation, routing, event raising, and both kinds of stream queue. Each test builds its
// own StreamBed, takes its baseline counts before creating anything, and compares them again once
// the streams are gone. Some tests change process-wide state (CONFIG, log flags, the segment pool
// pointer) and put it back before they end, since later tests in the same process read it.
// Addresses and stream ports are in network byte order throughout.
uint32_t Ip(const char* s) { return inet_addr(s); }

// GTEST_SKIP returns from the enclosing function, so this works only directly in a test body; in a
// helper it would leave the helper and let the test run on. The do/while makes it a single
// statement.
#define REQUIRE_BED(bed)                                  \
    do {                                                  \
        if (!(bed).error.empty()) GTEST_SKIP() << (bed).error; \
    } while (0)

// The key puts the remote end first (daddr, dport), as a packet coming in from the peer would
// carry it. Only the four address fields of s are read, so a saved copy of a destroyed stream
// works as well.
tcp_stream* Lookup(utcp_manager* m, const tcp_stream& s) {
    utcp_flow_key k{s.daddr, s.saddr, s.dport, s.sport, 0};
    return jxtcp_flow_lookup_establish(m, &k);
}

// What a stream takes: one record of each pool, the table entry, a flow;
// all of it comes back at destruction, the range port too.
TEST(UtcpTcpStreamEal, CreateAndDestroyGiveEverythingBack) {
    StreamBedSizes z;
    // A core other than 0 shows up in the stream ids and in the log's stream names below.
    z.cpu = 3;
    StreamBed bed(z);
    REQUIRE_BED(bed);
    utcp_manager* m = bed.mgr;
    const unsigned flows = MPGetFreeChunks(m->flow_pool), rvs = MPGetFreeChunks(m->rv_pool),
                   svs = MPGetFreeChunks(m->sv_pool);
    // The port is returned in host order, hence the htons when the stream is created. Either of
    // the two ports may come first.
    const int port = get_ephemeral_port(m, Ip("10.0.0.1"), Ip("10.0.0.2"), htons(80), 0, 0);
    ASSERT_TRUE(port == 4000 || port == 4001) << port;
    // No stream exists yet: the reserved port alone counts as something not given back.
    EXPECT_EQ(is_stream_leak(m), 1);

    InitializeTCPStreamManager();
    tcp_stream* s = CreateTCPStream(m, nullptr, 0, Ip("10.0.0.1"), htons(static_cast<uint16_t>(port)), Ip("10.0.0.2"),
                                    htons(80));
    ASSERT_NE(s, nullptr);
    // The port was reserved above, so the stream is marked as bound to it; the leak check at the
    // end expects the port back. Tests that pass a port of their own choice leave this flag alone.
    s->is_bound_addr = 1;
    // The core fills the bits from 24 up and the counter those below: 3 << 24 | 0 = 50331648, and
    // the next stream gets 50331649.
    EXPECT_EQ(s->id, 3u << 24);
    EXPECT_EQ(Lookup(m, *s), s);
    EXPECT_EQ(m->flow_cnt, 1u);
    EXPECT_EQ(MPGetFreeChunks(m->flow_pool), flows - 1);
    EXPECT_EQ(MPGetFreeChunks(m->rv_pool), rvs - 1);
    EXPECT_EQ(MPGetFreeChunks(m->sv_pool), svs - 1);
    // The starting values.
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    EXPECT_EQ(s->state, TCP_ST_LISTEN);
    EXPECT_EQ(s->on_hash_table, 1);
    // -1 means not on the timer wheel. 0 would not do, because it is a valid slot index.
    EXPECT_EQ(s->on_rto_idx, -1);
    EXPECT_EQ(s->hw_queue, -1);
    EXPECT_EQ(s->socket, nullptr);
    // 1460 is an MTU of 1500 less 20 bytes of IPv4 header and 20 of TCP header.
    EXPECT_EQ(sv->mss, 1460);
    EXPECT_EQ(sv->eff_mss, 0);
    EXPECT_EQ(sv->tso_seg_size, 1448);
    EXPECT_EQ(sv->wscale_me, 7);
    EXPECT_EQ(sv->rto, 1000u);
    EXPECT_EQ(sv->snd_wnd, 65536u);
    // snd_nxt and snd_una both start at iss: nothing is sent and nothing awaits an
    // acknowledgement.
    EXPECT_EQ(s->snd_nxt, sv->iss);
    EXPECT_EQ(sv->snd_una, sv->iss);
    EXPECT_EQ(rv->rcv_wnd, 14600u);
    EXPECT_EQ(rv->snd_wl1, 0xffffffffu);
    ASSERT_NE(sv->send_queue, nullptr);
    // The SYN takes sequence number iss itself, so the first byte of data is iss + 1.
    EXPECT_EQ(sv->send_queue->init_seq, sv->iss + 1);
    EXPECT_EQ(sv->send_queue->size, 65536u);
    EXPECT_EQ(sv->send_queue->stream, s);

    // The counter runs on; the log names a stream "core:counter".
    tcp_stream* s2 = CreateTCPStream(m, nullptr, 0, Ip("10.0.0.1"), htons(static_cast<uint16_t>(8001 - port)),
                                     Ip("10.0.0.2"), htons(80));
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->id, 3u << 24 | 1);
    {
        LogCapture log;
        // A stream that the connect queue still names can't be freed, or the queue would be left
        // with a dangling pointer. DestroyTCPStream must then only mark it.
        s2->send_vars->on_connectq = 1;
        DestroyTCPStream(m, s2);
        EXPECT_TRUE(log.Has("0|delay free tcp stream 3:1\n"));
        // Marked only: still in the table, nothing given back.
        EXPECT_EQ(s2->delay_free, 1);
        EXPECT_EQ(Lookup(m, *s2), s2);
        EXPECT_EQ(m->flow_cnt, 2u);
        EXPECT_NE(s2->send_vars->send_queue, nullptr);
        // With the flag cleared, a second call goes through even though delay_free is already set.
        // The final counts show that this stream was given back too.
        s2->send_vars->on_connectq = 0;
        DestroyTCPStream(m, s2);
    }

    {
        LogCapture log;
        DumpStream(m, s);
        const std::vector<std::string> lines = log.Lines();
        // The text before the bar is the log level; UTCP_LOG_ERROR shows as 0. The line count is
        // exact, so a line added to the dump has to be reflected here.
        ASSERT_EQ(lines.size(), 14u);
        EXPECT_EQ(lines[0], "2|========== Stream 3:0: 10.0.0.1(" + std::to_string(port) +
                                ") -> 10.0.0.2(80) ==========\n");
        EXPECT_EQ(lines[1], "2|Socket: (null)\n");
        EXPECT_EQ(lines[3], "2|========== Send variables ==========\n");
        EXPECT_EQ(lines[4], "2|ip_id: 0, mss: 1460, eff_mss: 0, wscale (me, peer): (7, 0), nif_out: -1\n");
        // Nothing is queued, so the head of the buffer still equals init_seq.
        EXPECT_EQ(lines[6], "2|Send buffer: init_seq: " + std::to_string(sv->iss + 1) +
                                ", sb head: " + std::to_string(sv->iss + 1) + ", sndq_len: 0, rtxq_len: 0, size: 65536\n");
        EXPECT_EQ(lines[8], "2|========== Receive variables ==========\n");
        EXPECT_EQ(lines[10], "2|Receive buffer: (null)\n");
    }

    // The record goes back to its pool at destruction, so the addresses for the lookup afterwards
    // are copied out first.
    const tcp_stream copy = *s;
    DestroyTCPStream(m, s);
    EXPECT_EQ(Lookup(m, copy), nullptr);
    EXPECT_EQ(m->flow_cnt, 0u);
    EXPECT_EQ(MPGetFreeChunks(m->flow_pool), flows);
    EXPECT_EQ(MPGetFreeChunks(m->rv_pool), rvs);
    EXPECT_EQ(MPGetFreeChunks(m->sv_pool), svs);
    EXPECT_EQ(is_stream_leak(m), 0);
    // An empty send queue is freed at once.
    EXPECT_EQ(m->sndq_free_cnt, 0u);
}

TEST(UtcpTcpStreamEal, MssFollowsTheMtuSetting) {
    StreamBed bed;
    REQUIRE_BED(bed);
    const int saved = CONFIG.mtu;
    // The expected mss is the MTU less 40 bytes of headers: 9000 gives 8960. An MTU of 0 counts as
    // unset and gives the same 1460 as 1500.
    for (auto [mtu, mss] : std::vector<std::pair<int, int>>{{9000, 8960}, {0, 1460}, {1500, 1460}}) {
        CONFIG.mtu = mtu;
        // Each round uses the same four-tuple, which works because the stream of the round before
        // has left the flow table.
        tcp_stream* s = CreateTCPStream(bed.mgr, nullptr, 0, Ip("10.0.0.1"), htons(4000), Ip("10.0.0.2"), htons(80));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->send_vars->mss, mss) << mtu;
        DestroyTCPStream(bed.mgr, s);
    }
    CONFIG.mtu = saved;
}

// The route names the output port and the gateway; that port's TSO flag
// gives the large segment size.
TEST(UtcpTcpStreamEal, RouteAndSegmentationOffload) {
    StreamBed bed;
    REQUIRE_BED(bed);
    // CONFIG only borrows this array, so rtable is set to null again before the vector goes out of
    // scope.
    std::vector<route_table> routes(UTCP_MAX_ROUTE_ENTRY);
    route_table& rt = routes[0];
    rt.saddr = Ip("10.0.0.1");
    rt.daddr = Ip("10.7.0.0");
    rt.mask = utcp_prefix_to_mask(16);
    rt.masked = rt.daddr & rt.mask;
    rt.prefix = 16;
    rt.gateway = Ip("10.0.0.254");
    rt.nif = 1;
    CONFIG.rtable = routes.data();
    CONFIG.route_cnt = 1;
    CONFIG.eths_num = 2;
    CONFIG.eths[0].ifidx = 0;
    CONFIG.eths[1].ifidx = 1;
    // The flag is changed on port 1 only, the port the route names, so the results must follow
    // that port and not port 0.
    for (uint16_t tso : {uint16_t{0}, UTCP_ETH_TSO}) {
        CONFIG.eths[1].flags = tso;
        tcp_stream* s = CreateTCPStream(bed.mgr, nullptr, 0, Ip("10.0.0.1"), htons(4000), Ip("10.7.1.2"), htons(80));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->send_vars->nif_out, 1);
        EXPECT_EQ(s->via_gateway, 1);
        EXPECT_EQ(s->gateway_addr, Ip("10.0.0.254"));
        EXPECT_EQ(s->send_vars->tso_on, tso ? 1 : 0);
        EXPECT_EQ(s->send_vars->tso_seg_size, tso ? 65407 : 1448);
        DestroyTCPStream(bed.mgr, s);
    }
    CONFIG.rtable = nullptr;
    CONFIG.route_cnt = 0;
    CONFIG.eths_num = 0;
}

// Each failure gives back what was taken before it.
TEST(UtcpTcpStreamEal, EachFailureUndoesWhatWasTaken) {
    StreamBedSizes z;
    // Four flow records are quick to drain, and the same 4 is expected as max_concurrency in the
    // log line below.
    z.flows = 4;
    StreamBed bed(z);
    REQUIRE_BED(bed);
    utcp_manager* m = bed.mgr;
    // A snapshot of all that a creation may take, compared as a whole. It reads the segment pool
    // of core 0, so that pointer must be in place whenever this is called.
    auto counts = [m] {
        return std::vector<unsigned>{MPGetFreeChunks(m->flow_pool), MPGetFreeChunks(m->rv_pool),
                                     MPGetFreeChunks(m->sv_pool), m->flow_cnt,
                                     rte_mempool_avail_count(pktmbuf_tx_snd_seg_pool[0])};
    };
    auto create = [m] { return CreateTCPStream(m, nullptr, 0, Ip("10.0.0.1"), htons(4000), Ip("10.0.0.9"), htons(80)); };
    const std::vector<unsigned> before = counts();
    // Takes records until the pool is empty and keeps the pointers, so that refill can hand back
    // exactly the same ones.
    auto drain = [](rte_mempool* p, std::vector<void*>* held) {
        void* o;
        while ((o = MPAllocateChunk(p)) != nullptr) held->push_back(o);
    };
    auto refill = [](rte_mempool* p, std::vector<void*>* held) {
        for (void* o : *held) MPFreeChunk(p, o);
        held->clear();
    };
    std::vector<void*> held;
    // One pool is empty at a time. The baseline is taken after draining, so any record the failed
    // call took from the other pools and kept shows up as a difference.
    for (rte_mempool* pool : {m->flow_pool, m->rv_pool, m->sv_pool}) {
        drain(pool, &held);
        const std::vector<unsigned> empty = counts();
        LogCapture log;
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(counts(), empty);
        if (pool == m->flow_pool) {
            EXPECT_TRUE(log.Has("0|Cannot allocate memory for the stream. CONFIG.max_concurrency: 4, concurrent: 0\n"));
        }
        refill(pool, &held);
    }
    EXPECT_EQ(counts(), before);

    // A full flow table: filled with stand-ins until it refuses one.
    std::vector<tcp_stream> fillers(64);
    // Counts what went into the bed's own table, so that the clean-up removes just those entries.
    int inserted = 0;
    for (size_t i = 0; i < fillers.size(); i++) {
        // These addresses differ from the ones create() uses, so its key is never already present
        // and a refusal can only come from lack of room.
        fillers[i].saddr = Ip("10.1.0.1");
        fillers[i].daddr = Ip("10.1.0.2");
        fillers[i].sport = htons(static_cast<uint16_t>(1000 + i));
        fillers[i].dport = htons(80);
        if (jxtcp_flow_insert(m, &fillers[i]) < 0) break;
        inserted++;
    }
    // The bed's table is set aside for one asked to hold 8 entries, which the 64 fillers are more
    // than enough to fill. The loop below stops at the first refusal.
    rte_hash* big = m->tcp_flow_table;
    m->tcp_flow_table = jxtcp_flow_hash_create("bed_tiny_flows", 8, UTCP_FLOW_KEY_LEN, nullptr);
    ASSERT_NE(m->tcp_flow_table, nullptr);
    for (size_t i = 0; i < fillers.size(); i++) {
        if (jxtcp_flow_insert(m, &fillers[i]) < 0) break;
    }
    {
        LogCapture log;
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(log.CountPrefix("0|stream: 0:"), 1);
        // The baseline had no fillers, so flow_cnt is expected to count created streams and not
        // bare table entries.
        EXPECT_EQ(counts(), before);
    }
    jxtcp_flow_hash_destroy(m->tcp_flow_table);
    // The bed's table must be back before the removals below, because jxtcp_flow_remove works on
    // the manager's current table.
    m->tcp_flow_table = big;
    for (int i = 0; i < inserted; i++) jxtcp_flow_remove(m, &fillers[i]);

    // No send queue (its core has no segment pool).
    rte_mempool* segs = pktmbuf_tx_snd_seg_pool[0];
    // Without a segment pool the send queue can't be made, and the creation has to take back all
    // it did before that step.
    pktmbuf_tx_snd_seg_pool[0] = nullptr;
    {
        LogCapture log;
        EXPECT_EQ(create(), nullptr);
        EXPECT_TRUE(log.Has("0|Cannot allocate memory for the stream sndbuf.\n"));
    }
    // Restored before counts() is called, which reads this pool.
    pktmbuf_tx_snd_seg_pool[0] = segs;
    EXPECT_EQ(counts(), before);
    // There is no stream to pass to Lookup, so the key is written out, remote end first. A
    // leftover entry here would point to a record already back in the pool.
    utcp_flow_key k{Ip("10.0.0.9"), Ip("10.0.0.1"), htons(80), htons(4000), 0};
    EXPECT_EQ(jxtcp_flow_lookup_establish(m, &k), nullptr);
    // And a socket is linked only to a stream that stands.
    sock_slot slot{};
    pktmbuf_tx_snd_seg_pool[0] = nullptr;
    EXPECT_EQ(CreateTCPStream(m, &slot, 0, Ip("10.0.0.1"), htons(4000), Ip("10.0.0.9"), htons(80)), nullptr);
    EXPECT_EQ(slot.stream, nullptr);
    pktmbuf_tx_snd_seg_pool[0] = segs;
    // The same four-tuple now succeeds, and the link is set in both directions.
    tcp_stream* s = CreateTCPStream(m, &slot, 0, Ip("10.0.0.1"), htons(4000), Ip("10.0.0.9"), htons(80));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(slot.stream, s);
    EXPECT_EQ(s->socket, &slot);
    DestroyTCPStream(m, s);
}

// Teardown destroys every stream of the table, with or without a receive
// queue.
TEST(UtcpTcpStreamEal, DestroyResidueFlowsTakesEveryStream) {
    StreamBed bed;
    REQUIRE_BED(bed);
    utcp_manager* m = bed.mgr;
    EXPECT_EQ(DestroyResidueFlows(nullptr), -1);
    const unsigned flows = MPGetFreeChunks(m->flow_pool);
    std::vector<tcp_stream*> made;
    for (int i = 0; i < 2; i++) {
        const int port = get_ephemeral_port(m, Ip("10.0.0.1"), Ip("10.0.0.2"), htons(80), 0, 0);
        // A port must really be reserved for each stream: the leak check at the end then also
        // covers the ports teardown returns.
        ASSERT_GT(port, 0);
        tcp_stream* s = CreateTCPStream(m, nullptr, 0, Ip("10.0.0.1"), htons(static_cast<uint16_t>(port)),
                                        Ip("10.0.0.2"), htons(80));
        ASSERT_NE(s, nullptr);
        s->is_bound_addr = 1;
        made.push_back(s);
    }
    // Only the first stream gets a receive queue, so teardown meets both cases.
    made[0]->recv_vars->recv_queue = zsock_rcv_queue_init(m, 1, 65536);
    ASSERT_NE(made[0]->recv_vars->recv_queue, nullptr);
    // One still on the connect queue: the queue goes with the core.
    made[1]->send_vars->on_connectq = 1;
    LogCapture log;
    EXPECT_EQ(DestroyResidueFlows(m), 0);
    EXPECT_EQ(log.CountPrefix("2|CPU 0: Destroying residue stream("), 2);
    EXPECT_EQ(m->flow_cnt, 0u);
    EXPECT_EQ(MPGetFreeChunks(m->flow_pool), flows);
    EXPECT_EQ(is_stream_leak(m), 0);
}

// Only its address matters: events are compared by the epoll pointer they carry.
struct FakeEpoll {
    int dummy;
};

// Events go to the epoll object the socket names, on the stack's queue,
// only for what the socket registered; without a socket only an "epoll"
// line is logged.
TEST(UtcpTcpStreamEal, RaisersPostRegisteredEventsOrLog) {
    StreamBed bed;
    REQUIRE_BED(bed);
    utcp_manager* m = bed.mgr;
    // Indexed by a socket's epoll_id; only entry 5 is filled. The manager borrows the array, so
    // ep_map is cleared before the test returns.
    std::vector<epoll_obj*> map(CONFIG.max_concurrency, nullptr);
    FakeEpoll ep{};
    map[5] = reinterpret_cast<epoll_obj*>(&ep);
    m->ep_map = map.data();
    tcp_stream* s = CreateTCPStream(m, nullptr, 0, Ip("10.0.0.1"), htons(4000), Ip("10.0.0.2"), htons(80));
    ASSERT_NE(s, nullptr);

    utcp_test::RecordStreamEvents();
    // The raisers' messages appear only while this flag is set; the block after it is cleared
    // expects silence.
    utcp_log_set_flag("epoll");
    {
        LogCapture log;
        RaiseReadEvent(m, s);
        RaiseWriteEvent(m, s);
        RaiseCloseEvent(m, s);
        RaiseErrorEvent(m, s);
        // State 1 is TCP_ST_LISTEN, the state a new stream starts in.
        EXPECT_TRUE(log.Has("3|stream: 0:0, stream->state:1, Raising read without a socket!\n"));
        EXPECT_TRUE(log.Has("3|stream: 0:0, Raising write without a socket!\n"));
        EXPECT_TRUE(log.Has("3|stream: 0:0, Raising close without a socket!\n"));
        EXPECT_TRUE(log.Has("3|stream: 0:0, Raising error without a socket!\n"));
        EXPECT_EQ(log.Lines().size(), 4u);
    }
    utcp_log_clear_flag("epoll");
    {
        LogCapture log;
        RaiseReadEvent(m, s);
        EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_TRUE(utcp_test::RecordedStreamEvents().empty());

    sock_slot slot{};
    slot.epoll_id = 5;
    s->socket = &slot;
    // One case: what the socket registered, the raiser called, and the event expected.
    struct Row {
        uint32_t mask;
        void (*raise)(utcp_manager*, tcp_stream*);
        uint32_t event;  // 0: none
    };
    // A close is reported as one event, chosen by what is registered: RDHUP before HUP, and HUP
    // before IN. With IN, HUP and RDHUP all registered, only RDHUP is posted. Modifier bits such
    // as ET are not passed on: OUT | ET yields plain OUT.
    const std::vector<Row> rows = {
        {UTCP_EPOLLIN, RaiseReadEvent, UTCP_EPOLLIN},
        {UTCP_EPOLLOUT, RaiseReadEvent, 0},
        {UTCP_EPOLLOUT | UTCP_EPOLLET, RaiseWriteEvent, UTCP_EPOLLOUT},
        {UTCP_EPOLLIN, RaiseWriteEvent, 0},
        {UTCP_EPOLLIN | UTCP_EPOLLHUP | UTCP_EPOLLRDHUP, RaiseCloseEvent, UTCP_EPOLLRDHUP},
        {UTCP_EPOLLIN | UTCP_EPOLLHUP, RaiseCloseEvent, UTCP_EPOLLHUP},
        {UTCP_EPOLLIN, RaiseCloseEvent, UTCP_EPOLLIN},
        {UTCP_EPOLLOUT, RaiseCloseEvent, 0},
        {UTCP_EPOLLERR | UTCP_EPOLLIN, RaiseErrorEvent, UTCP_EPOLLERR},
        {UTCP_EPOLLIN, RaiseErrorEvent, 0},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        // Starts a fresh recording for each row, so that an event of the row before is not counted
        // again.
        utcp_test::RecordStreamEvents();
        slot.epoll = rows[i].mask;
        rows[i].raise(m, s);
        std::vector<utcp_test::StreamEvent> got = utcp_test::RecordedStreamEvents();
        if (rows[i].event == 0) {
            EXPECT_TRUE(got.empty()) << i;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].ep, map[5]) << i;
        EXPECT_EQ(got[0].queue_type, UTCP_EPOLL_STACK_QUEUE) << i;
        EXPECT_EQ(got[0].socket, &slot) << i;
        EXPECT_EQ(got[0].event, rows[i].event) << i;
    }
    {
        LogCapture log;
        utcp_log_set_flag("epoll");
        // The socket exists but did not register for errors, so the raiser only logs.
        slot.epoll = UTCP_EPOLLIN;
        RaiseErrorEvent(m, s);
        utcp_log_clear_flag("epoll");
        // The ports are printed in host order. Only the prefix is matched, because the socket's
        // address follows it.
        EXPECT_EQ(log.CountPrefix("2|stream:0:0 dport/sport(80/4000),socket:"), 1);
        EXPECT_TRUE(log.Has("3|stream: 0:0, Raising error but epoll without error flag!\n"));
    }
    s->socket = nullptr;
    DestroyTCPStream(m, s);
    m->ep_map = nullptr;
}

TEST(UtcpTcpStreamEal, StreamQueuesHoldTheirCapacity) {
    StreamBed bed;
    REQUIRE_BED(bed);
    // Four streams fill a queue, the fifth is refused and later accepted, and the sixth finds the
    // ring full again. The queues store just the pointers, so blank records will do.
    tcp_stream streams[6]{};
    EXPECT_EQ(CreateStreamQueue(0), nullptr);
    EXPECT_EQ(CreateInternalStreamQueue(-1), nullptr);
    DestroyStreamQueue(nullptr);
    DestroyInternalStreamQueue(nullptr);

    stream_ring* sq = CreateStreamQueue(4);
    ASSERT_NE(sq, nullptr);
    EXPECT_EQ(StreamQueueIsEmpty(sq), 1);
    EXPECT_EQ(StreamDequeue(sq), nullptr);
    // Capacity 4 means 5 slots. Each round puts in and takes out 5 streams, so both indices cross
    // the wrap and end where they began.
    for (int round = 0; round < 3; round++) {  // round the wrap point
        for (int i = 0; i < 4; i++) ASSERT_EQ(StreamEnqueue(sq, &streams[i]), 0);
        {
            LogCapture log;
            EXPECT_EQ(StreamEnqueue(sq, &streams[4]), -1);
            // The message is rate-limited, so later rounds may not log it.
            if (round == 0) {
                EXPECT_TRUE(log.Has("0|Exceed capacity of stream queue!\n"));
            }
        }
        EXPECT_EQ(StreamDequeue(sq), &streams[0]);
        EXPECT_EQ(StreamEnqueue(sq, &streams[4]), 0);
        // Full again, now with wrapped indices: head is 1 and tail is 0, so the next tail would
        // meet head.
        EXPECT_EQ(StreamEnqueue(sq, &streams[5]), -1);
        for (int i = 1; i <= 4; i++) EXPECT_EQ(StreamDequeue(sq), &streams[i]);
        EXPECT_EQ(StreamQueueIsEmpty(sq), 1);
    }
    DestroyStreamQueue(sq);

    internal_stream_ring* iq = CreateInternalStreamQueue(4);
    ASSERT_NE(iq, nullptr);
    EXPECT_EQ(StreamInternalDequeue(iq), nullptr);
    // This ring has just 4 slots while 5 streams pass per round, so each round starts one slot
    // further on: 0, 1, then 2.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++) ASSERT_EQ(StreamInternalEnqueue(iq, &streams[i]), 0);
        {
            LogCapture log;
            EXPECT_EQ(StreamInternalEnqueue(iq, &streams[4]), -1);
            if (round == 0) {
                EXPECT_TRUE(log.Has("0|[WARNING] Queue overflow. Set larger queue size! count: 4, size: 4\n"));
            }
        }
        EXPECT_EQ(StreamInternalDequeue(iq), &streams[0]);
        EXPECT_EQ(StreamInternalEnqueue(iq, &streams[4]), 0);
        for (int i = 1; i <= 4; i++) EXPECT_EQ(StreamInternalDequeue(iq), &streams[i]);
        EXPECT_EQ(StreamInternalDequeue(iq), nullptr);
    }
    DestroyInternalStreamQueue(iq);
}

}  // namespace
