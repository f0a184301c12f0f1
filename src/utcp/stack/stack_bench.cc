// The run loop's cost on a ring port: ns per idle turn of jxtcp_run_stack
// with 0, 10 and 1,000 established streams that have nothing to do, beside
// a bare rte_eth_rx_burst / rte_eth_tx_burst turn on the same port in the
// same run; "ratio" = idle turn / bare turn (goal: at most 50 with no
// streams). The segment rate: a scripted peer's data segments into an
// established stream, through receive, TCP input, the turn's ACK and
// transmit, per second, beside the bare loop's packet rate over the same
// port ("ratio", goal: at least 1/50). The stack is started as the transport
// starts it (utcp_init on a configuration directory, one context on the
// calling thread).
//
// Runs through test/netns-run on the port bed (port_bed.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_ether.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_tcp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/testing/config_test_util.h"
#include "utcp/port/context.h"
#include "utcp/base/core.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/port_bed.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/stack/stack.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

mctx* g_ctx = nullptr;
int g_port = -1;
std::vector<tcp_stream*> g_streams;

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Streams up to n, established, on no list and no timer.
void StreamsUpTo(size_t n) {
    utcp_manager* m = g_utcp[g_ctx->cpu].load();
    while (g_streams.size() < n) {
        const auto k = static_cast<uint32_t>(g_streams.size());
        tcp_stream* s = CreateTCPStream(m, nullptr, 0, inet_addr("10.9.66.2"),
                                        htons(static_cast<uint16_t>(9000 + k)),
                                        inet_addr("10.9.66.9"), htons(80));
        if (s == nullptr) return;
        s->state = TCP_ST_ESTABLISHED;
        g_streams.push_back(s);
    }
}

uint64_t BareTurns(uint64_t turns) {
    rte_mbuf* bufs[32];
    uint64_t got = 0;
    for (uint64_t t = 0; t < turns; t++) {
        got += rte_eth_rx_burst(static_cast<uint16_t>(g_port), 0, bufs, 32);
        got += rte_eth_tx_burst(static_cast<uint16_t>(g_port), 0, bufs, 0);
    }
    return got;
}

void BM_IdleTurn(benchmark::State& state) {
    StreamsUpTo(static_cast<size_t>(state.range(0)));
    const uint64_t turns = 200000;
    double stack_s = 0, bare_s = 0;
    uint64_t calls = 0;
    // A call runs cycle_num turns: the manager counts them.
    const utcp_manager* m = g_utcp[g_ctx->cpu].load();
    const uint64_t turns_before = m->turns;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t t = 0; t < turns; t++) benchmark::DoNotOptimize(jxtcp_run_stack(g_ctx));
        stack_s += Since(t0);
        calls += turns;
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(BareTurns(turns));
        bare_s += Since(t0);
    }
    const double stack_ns = stack_s * 1e9 / static_cast<double>(m->turns - turns_before);
    const double bare_ns = bare_s * 1e9 / static_cast<double>(calls);
    state.counters["turn_ns"] = stack_ns;
    state.counters["bare_ns"] = bare_ns;
    state.counters["ratio"] = stack_ns / bare_ns;
    std::printf(
        "%zu streams: idle turn %.1f ns, bare burst turn %.1f ns, ratio %.1f (goal <= 50 with no "
        "streams)\n",
        g_streams.size(), stack_ns, bare_ns, stack_ns / bare_ns);
}
BENCHMARK(BM_IdleTurn)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// ---- the segment rate -----------------------------------------------------------

uint32_t g_local_ip = 0, g_peer_ip = 0;
rte_ether_addr g_stack_mac{}, g_peer_mac{};
constexpr uint16_t kLocalPort = 80, kPeerPort = 5555;
constexpr uint32_t kPayload = 1448;
constexpr unsigned kBurst = 32;
utcp_test::RingPort* g_ring = nullptr;

// The peer's data segment seq..seq+kPayload (acknowledging ack), as a frame
// in a receive buffer of the port, with the checksums right and the receive
// flags a NIC sets for them.
rte_mbuf* PeerFrame(uint32_t seq, uint32_t ack) {
    rte_mbuf* m = rte_pktmbuf_alloc(pktmbuf_rx_pool[g_port][0]);
    if (m == nullptr) return nullptr;
    const uint16_t len = sizeof(rte_ether_hdr) + sizeof(rte_ipv4_hdr) + sizeof(rte_tcp_hdr) + kPayload;
    auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
    eth->dst_addr = g_stack_mac;
    eth->src_addr = g_peer_mac;
    eth->ether_type = htons(RTE_ETHER_TYPE_IPV4);
    auto* ip = reinterpret_cast<rte_ipv4_hdr*>(eth + 1);
    memset(ip, 0, sizeof(*ip));
    ip->version_ihl = 0x45;
    ip->total_length = htons(static_cast<uint16_t>(len - sizeof(rte_ether_hdr)));
    ip->time_to_live = 64;
    ip->next_proto_id = IPPROTO_TCP;
    ip->src_addr = g_peer_ip;
    ip->dst_addr = g_local_ip;
    auto* tcp = reinterpret_cast<rte_tcp_hdr*>(ip + 1);
    memset(tcp, 0, sizeof(*tcp));
    tcp->src_port = htons(kPeerPort);
    tcp->dst_port = htons(kLocalPort);
    tcp->sent_seq = htonl(seq);
    tcp->recv_ack = htonl(ack);
    tcp->data_off = 5 << 4;
    tcp->tcp_flags = RTE_TCP_ACK_FLAG | RTE_TCP_PSH_FLAG;
    tcp->rx_win = htons(65535);
    memset(tcp + 1, static_cast<int>(seq & 0xff), kPayload);
    ip->hdr_checksum = rte_ipv4_cksum(ip);
    tcp->cksum = rte_ipv4_udptcp_cksum(ip, tcp);
    m->data_len = len;
    m->pkt_len = len;
    m->ol_flags = RTE_MBUF_F_RX_IP_CKSUM_GOOD | RTE_MBUF_F_RX_L4_CKSUM_GOOD | RTE_MBUF_F_RX_RSS_HASH;
    m->hash.rss = 0;
    return m;
}

// An established stream of the peer's connection: nothing sent, the peer's
// data expected from 5001, a receive buffer of the configured size.
tcp_stream* PeerStream(utcp_manager* m) {
    tcp_stream* s = CreateTCPStream(m, nullptr, 0, g_local_ip, htons(kLocalPort), g_peer_ip, htons(kPeerPort));
    if (s == nullptr) return nullptr;
    tcp_send_vars* sv = s->send_vars;
    tcp_recv_vars* rv = s->recv_vars;
    s->state = TCP_ST_ESTABLISHED;
    s->hw_queue = 0;
    sv->eff_mss = static_cast<uint16_t>(sv->mss - 12);
    sv->snd_una = sv->iss + 1;
    s->snd_nxt = sv->iss + 1;
    sv->peer_wnd = 65535;
    sv->cwnd = 10u * sv->mss;
    rv->irs = 5000;
    s->rcv_nxt = 5001;
    rv->snd_wl1 = 5001;
    rv->snd_wl2 = sv->iss + 1;
    rv->last_ack_seq = sv->iss + 1;
    rv->rcv_wnd = static_cast<uint32_t>(CONFIG.rcvbuf_size);
    return s;
}

// kBurst data segments of a scripted peer into an established stream per
// turn: receive, TCP input into the receive queue, the turn's ACK, transmit.
// Only jxtcp_run_stack is timed; the peer's frames are made, the stack's
// ACKs freed and the receive queue read (as the application would) between
// turns. Beside it, in the same run, the bare loop moves the same number of
// frames through rte_eth_rx_burst and rte_eth_tx_burst on the same port;
// "ratio" = segment rate / bare packet rate (goal: at least 1/50).
void BM_SegmentRate(benchmark::State& state) {
    utcp_manager* m = g_utcp[g_ctx->cpu].load();
    tcp_stream* s = PeerStream(m);
    if (s == nullptr) {
        state.SkipWithError("no stream");
        return;
    }
    rte_mempool* pool = pktmbuf_rx_pool[g_port][0];
    if (pool == nullptr || rte_pktmbuf_data_room_size(pool) < RTE_PKTMBUF_HEADROOM + kPayload + 54) {
        state.SkipWithError("no receive pool for full-sized frames");
        DestroyTCPStream(m, s);
        return;
    }
    const uint32_t ack = s->snd_nxt;
    uint32_t seq = s->rcv_nxt;
    static uint8_t sink[kBurst * kPayload];
    std::vector<rte_mbuf*> frames(kBurst);
    double stack_s = 0, bare_s = 0;
    uint64_t segs = 0, bare_pkts = 0, acks = 0, turns = 0;
    const uint32_t first = s->rcv_nxt;
    for (auto _ : state) {
        for (int t = 0; t < 2000; t++) {
            for (unsigned i = 0; i < kBurst; i++) {
                frames[i] = PeerFrame(seq, ack);
                seq += kPayload;
            }
            rte_ring_enqueue_bulk(g_ring->rx[0], reinterpret_cast<void**>(frames.data()), kBurst, nullptr);
            auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(jxtcp_run_stack(g_ctx));
            stack_s += Since(t0);
            segs += kBurst;
            turns++;
            acks += g_ring->DrainTx(0);
            if (s->recv_vars->recv_queue != nullptr) {
                benchmark::DoNotOptimize(dequeue_tcp_seg_copy(s->recv_vars->recv_queue, sink, sizeof(sink)));
            }

            // The same frames through the bare bursts.
            for (unsigned i = 0; i < kBurst; i++) frames[i] = PeerFrame(0, 0);
            rte_ring_enqueue_bulk(g_ring->rx[0], reinterpret_cast<void**>(frames.data()), kBurst, nullptr);
            rte_mbuf* bufs[kBurst];
            t0 = std::chrono::steady_clock::now();
            const uint16_t got = rte_eth_rx_burst(static_cast<uint16_t>(g_port), 0, bufs, kBurst);
            const uint16_t sent = rte_eth_tx_burst(static_cast<uint16_t>(g_port), 0, bufs, got);
            bare_s += Since(t0);
            bare_pkts += sent;
            rte_pktmbuf_free_bulk(bufs + sent, got - sent);
            g_ring->DrainTx(0);
        }
    }
    const uint64_t accepted = (s->rcv_nxt - first) / kPayload;
    if (accepted != segs) state.SkipWithError("the stream did not take every segment");
    const double seg_rate = static_cast<double>(segs) / stack_s;
    const double bare_rate = static_cast<double>(bare_pkts) / bare_s;
    state.counters["segs_per_s"] = seg_rate;
    state.counters["bare_pkts_per_s"] = bare_rate;
    state.counters["ratio"] = seg_rate / bare_rate;
    std::printf(
        "segments: %.0f per second (%llu of %llu taken, %.2f ACKs a turn), bare burst loop %.0f packets per "
        "second, ratio 1/%.1f (goal at least 1/50)\n",
        seg_rate, static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(segs),
        static_cast<double>(acks) / static_cast<double>(turns), bare_rate, bare_rate / seg_rate);
    DestroyTCPStream(m, s);
}
BENCHMARK(BM_SegmentRate)->Unit(benchmark::kMillisecond);

int SuppliedMac(uint16_t port, rte_ether_addr* mac) {
    *mac = rte_ether_addr{{0x02, 0, 0, 0, 0x66, static_cast<uint8_t>(port)}};
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string why = utcp_test::StartPortBed(); !why.empty()) {
        std::fprintf(stderr, "no port bed: %s\n", why.c_str());
        return 77;
    }
    utcp_test::RingPort ring("bench_st0", 1);
    g_port = ring.port;
    g_ring = &ring;
    g_local_ip = inet_addr("10.9.66.2");
    g_peer_ip = inet_addr("10.9.66.9");
    g_peer_mac = rte_ether_addr{{0x02, 0, 0, 0, 0x66, 0x09}};
    if (g_port >= 0) SuppliedMac(static_cast<uint16_t>(g_port), &g_stack_mac);
    utcp_port_seams seams{};
    seams.mac_of = SuppliedMac;
    utcp_port_set_seams(&seams);
    utcp_test::ScratchDir dir;
    dir.Write("jxtcp.conf",
              "global = { port_min = 8192; port_max = 16383; max_concurrency = 2048; rpc = \"" +
                  dir.path() + "/rpc.sock\"; sock_snd_seg = 4096; rcvbuf = 1048576; };\n");
    // The scripted peer of the segment rate.
    dir.Write("arp.conf", "arp = ( { ip = \"10.9.66.9\"; prefix = 32; mac = \"02:00:00:00:66:09\"; } );\n");
    dir.Write(
        "port.conf",
        "portinfo = ( { vlan_id = 0; ip = \"10.9.66.2\"; prefix = 24; ifname = \"b0\"; } );\n");
    utcp_init_arg arg{};
    arg.config_dir = dir.path().c_str();
    CPU_ZERO(&arg.cpu_mask);
    CPU_SET(1, &arg.cpu_mask);
    arg.no_tx_data_pool = 1;
    RTE_PER_LCORE(_lcore_id) = 1;
    if (g_port < 0 || utcp_init(&arg) != 0 || (g_ctx = utcp_create_context(1)) == nullptr) {
        std::fprintf(stderr, "the stack did not start on the ring port\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (tcp_stream* s : g_streams) DestroyTCPStream(g_utcp[1].load(), s);
    utcp_destroy_context(g_ctx);
    utcp_destroy();
    utcp_port_set_seams(nullptr);
    dpdk_free_pools();
    return 0;
}
