// Packets per second through the port module on a ring port, beside rows of
// plain DPDK on the same port in the same run. Each round moves a burst out
// through the transmit queue, across from the port's transmit ring to its
// receive ring (the same copy in all rows), and in again.
//  - fair: plain DPDK doing only the per-packet work the module must do (a
//    buffer from the module's own pool, the header and queue_idx written, the
//    pre-send check, the RSS flag on receive, each received packet handed to
//    the stack's stand-in as the module row hands it, then freed).
//    The goal: module / fair >= 0.8 at bursts 32 and 512.
//  - pre-made: bursts of the same mbufs sent and received again, no buffer
//    taken or freed (information: no path that makes packets gets there).
//  - fresh: freshly allocated mbufs from a pool with a per-core cache, freed
//    on arrival, nothing written but the lengths (information).
//
// Runs through test/netns-run on the port bed (port_bed.h).
#include <benchmark/benchmark.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_mbuf.h>
#include <rte_ring.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "utcp/config/config.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/port_bed.h"

namespace {

rte_ring* g_rx = nullptr;
rte_ring* g_tx = nullptr;
int g_port = -1;
utcp_test::CoreFixture* g_core = nullptr;
// module / fair by burst, for the summary.
std::map<int, double> g_fair_ratio;
constexpr double kGoal = 0.8;

// The wire: what the port sent arrives at its receive queue.
void Carry() {
    void* m[512];
    unsigned n = rte_ring_dequeue_burst(g_tx, m, 512, nullptr);
    rte_ring_enqueue_burst(g_rx, m, n, nullptr);
}

// What the stack does with a received packet, for the rows that stand for
// it: the same opaque use of each one, so that no row skips the hand-over.
inline void Consume(rte_mbuf* m) { benchmark::DoNotOptimize(m); }

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t ModuleRounds(int burst, uint64_t rounds) {
    thread_context* ctx = &g_core->ctx;
    uint64_t moved = 0;
    for (uint64_t r = 0; r < rounds; r++) {
        for (int i = 0; i < burst; i++) {
            rte_mbuf* m = dpdk_get_tx_buf(ctx, g_port, 0, 60);
            auto* eth = rte_pktmbuf_mtod(m, rte_ether_hdr*);
            eth->ether_type = RTE_BE16(0x0800);
            *utcp_mbuf_queue_idx(m) = 0;
        }
        dpdk_send_pkts(ctx, g_port, 0);
        Carry();
        int n = dpdk_recv_pkts(ctx, g_port, 0);
        for (int i = 0; i < n; i++) Consume(dpdk_get_rx_buf(ctx, g_port, i, 0));
        moved += static_cast<uint64_t>(n);
    }
    return moved;
}

uint64_t PlainRounds(rte_mbuf** bufs, int burst, uint64_t rounds) {
    uint64_t moved = 0;
    for (uint64_t r = 0; r < rounds; r++) {
        uint16_t sent = rte_eth_tx_burst(static_cast<uint16_t>(g_port), 0, bufs, static_cast<uint16_t>(burst));
        Carry();
        uint16_t got = rte_eth_rx_burst(static_cast<uint16_t>(g_port), 0, bufs, sent);
        benchmark::DoNotOptimize(bufs[0]);
        moved += got;
    }
    return moved;
}

// What a plain application pays that sends fresh packets: a bulk take of
// reset mbufs, their lengths set, the same bursts, and a bulk free of what
// arrived. The least an mbuf-per-packet path can cost on this port.
uint64_t FreshRounds(rte_mempool* pool, int burst, uint64_t rounds) {
    rte_mbuf* bufs[512];
    uint64_t moved = 0;
    for (uint64_t r = 0; r < rounds; r++) {
        if (rte_pktmbuf_alloc_bulk(pool, bufs, static_cast<unsigned>(burst)) != 0) break;
        for (int i = 0; i < burst; i++) {
            bufs[i]->data_len = 60;
            bufs[i]->pkt_len = 60;
        }
        uint16_t sent = rte_eth_tx_burst(static_cast<uint16_t>(g_port), 0, bufs, static_cast<uint16_t>(burst));
        if (sent < burst) rte_pktmbuf_free_bulk(bufs + sent, static_cast<unsigned>(burst - sent));
        Carry();
        uint16_t got = rte_eth_rx_burst(static_cast<uint16_t>(g_port), 0, bufs, 512);
        rte_pktmbuf_free_bulk(bufs, got);
        moved += got;
    }
    return moved;
}

// The module's per-packet work by plain DPDK calls in bulk: buffers from the
// module's own transmit pool, header and queue_idx written, the pre-send
// queue check (the Ethernet type read only for a packet of another queue, as
// the module reads it), the RSS flag set on receive, each packet handed over,
// the batch freed.
uint64_t FairRounds(rte_mempool* pool, int burst, uint64_t rounds) {
    rte_mbuf* bufs[512];
    uint64_t moved = 0;
    uint32_t mismatched = 0;
    for (uint64_t r = 0; r < rounds; r++) {
        if (rte_pktmbuf_alloc_bulk(pool, bufs, static_cast<unsigned>(burst)) != 0) break;
        for (int i = 0; i < burst; i++) {
            rte_mbuf* m = bufs[i];
            m->data_len = 60;
            m->pkt_len = 60;
            rte_pktmbuf_mtod(m, rte_ether_hdr*)->ether_type = RTE_BE16(0x0800);
            *utcp_mbuf_queue_idx(m) = 0;
        }
        for (int i = 0; i < burst; i++) {
            rte_mbuf* m = bufs[i];
            if (*utcp_mbuf_queue_idx(m) == 0) continue;
            uint16_t type = rte_be_to_cpu_16(rte_pktmbuf_mtod(m, rte_ether_hdr*)->ether_type);
            mismatched += type != 0x0806 ? 1 : 0;
        }
        uint16_t sent = rte_eth_tx_burst(static_cast<uint16_t>(g_port), 0, bufs, static_cast<uint16_t>(burst));
        if (sent < burst) rte_pktmbuf_free_bulk(bufs + sent, static_cast<unsigned>(burst - sent));
        Carry();
        uint16_t got = rte_eth_rx_burst(static_cast<uint16_t>(g_port), 0, bufs, 512);
        for (uint16_t i = 0; i < got; i++) {
            rte_mbuf* m = bufs[i];
            if ((m->ol_flags & RTE_MBUF_F_RX_RSS_HASH) == 0) {
                m->ol_flags |= RTE_MBUF_F_RX_RSS_HASH;
                m->hash.rss = 0;
            }
        }
        for (uint16_t i = 0; i < got; i++) Consume(bufs[i]);
        rte_pktmbuf_free_bulk(bufs, got);
        moved += got;
    }
    benchmark::DoNotOptimize(mismatched);
    return moved;
}

void BM_PortRing(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    rte_mbuf* bufs[512];
    rte_mempool* plain = rte_pktmbuf_pool_create(("plain" + std::to_string(burst)).c_str(), 1023, 0, 0, 202, 0);
    rte_pktmbuf_alloc_bulk(plain, bufs, static_cast<unsigned>(burst));
    const uint64_t rounds = 8192 / static_cast<uint64_t>(burst) * 32;
    rte_mempool* fresh = rte_pktmbuf_pool_create(("fresh" + std::to_string(burst)).c_str(), 2047, 256, 0, 202, 0);
    rte_mempool* own = pktmbuf_tx_hdr_pool[g_core->ctx.cpu];
    double module_s = 0, plain_s = 0, fresh_s = 0, fair_s = 0;
    uint64_t module_pkts = 0, plain_pkts = 0, fresh_pkts = 0, fair_pkts = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        module_pkts += ModuleRounds(burst, rounds);
        module_s += Since(t0);
        t0 = std::chrono::steady_clock::now();
        plain_pkts += PlainRounds(bufs, burst, rounds);
        plain_s += Since(t0);
        t0 = std::chrono::steady_clock::now();
        fair_pkts += FairRounds(own, burst, rounds);
        fair_s += Since(t0);
        t0 = std::chrono::steady_clock::now();
        fresh_pkts += FreshRounds(fresh, burst, rounds);
        fresh_s += Since(t0);
    }
    dpdk_recv_pkts(&g_core->ctx, g_port, 0);  // frees the last batch
    rte_pktmbuf_free_bulk(bufs, static_cast<unsigned>(burst));
    rte_mempool_free(plain);
    rte_mempool_free(fresh);
    double module_pps = static_cast<double>(module_pkts) / module_s;
    double plain_pps = static_cast<double>(plain_pkts) / plain_s;
    double fair_pps = static_cast<double>(fair_pkts) / fair_s;
    double fresh_pps = static_cast<double>(fresh_pkts) / fresh_s;
    state.counters["module_Mpps"] = module_pps / 1e6;
    state.counters["fair_Mpps"] = fair_pps / 1e6;
    state.counters["ratio"] = module_pps / fair_pps;
    state.counters["premade_Mpps"] = plain_pps / 1e6;
    state.counters["fresh_Mpps"] = fresh_pps / 1e6;
    g_fair_ratio[burst] = module_pps / fair_pps;
    std::printf("burst %d: module %.2f Mpps; fair %.2f Mpps, module / fair %.2f (goal >= %.1f); "
                "pre-made mbufs, no per-packet work %.2f Mpps, module / pre-made %.2f (information); "
                "fresh mbufs %.2f Mpps, module / fresh %.2f (information)\n",
                burst, module_pps / 1e6, fair_pps / 1e6, module_pps / fair_pps, kGoal, plain_pps / 1e6,
                module_pps / plain_pps, fresh_pps / 1e6, module_pps / fresh_pps);
}
BENCHMARK(BM_PortRing)->Arg(32)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string err = utcp_test::StartPortBed();
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 77;
    }
    memset(&CONFIG, 0, sizeof(CONFIG));
    CONFIG.hw_queue_num = 1;
    CONFIG.mtu = 1500;
    CONFIG.rxmbuf_pool_size = 256;
    CONFIG.txmbuf_pool_size = 4096;
    CONFIG.sock_snd_seg = 256;
    CONFIG.sock_rcv_seg = 256;
    CONFIG.nb_descs = 512;
    g_rx = rte_ring_create("bench_rx", 1024, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    g_tx = rte_ring_create("bench_tx", 1024, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
    g_port = rte_eth_from_rings("bench_ring", &g_rx, 1, &g_tx, 1, 0);
    eth_table& e = CONFIG.eths[CONFIG.eths_num++];
    e.ifidx = g_port;
    e.flags = UTCP_ETH_IN_USE;
    utcp_test::CoreFixture core(0, {0}, 1024, 2047, false);
    g_core = &core;
    if (g_port < 0 || dpdk_load_module() != 0 || dpdk_init_handle(&core.ctx) != 0) {
        std::fprintf(stderr, "the ring port did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_fair_ratio.count(32) != 0 && g_fair_ratio.count(512) != 0) {
        bool met = g_fair_ratio[32] >= kGoal && g_fair_ratio[512] >= kGoal;
        std::printf("summary: module / fair %.2f at burst 32, %.2f at burst 512; goal >= %.1f at both: %s\n",
                    g_fair_ratio[32], g_fair_ratio[512], kGoal, met ? "met" : "NOT met");
    }
    dpdk_release_handle(&core.ctx);
    dpdk_free_pools();
    return 0;
}
