// The run loop's cost on a ring port: ns per idle turn of jxtcp_run_stack
// with 0, 10 and 1,000 established streams that have nothing to do, beside
// a bare rte_eth_rx_burst / rte_eth_tx_burst turn on the same port in the
// same run; "ratio" = idle turn / bare turn (goal: at most 50 with no
// streams). The stack is started as the transport starts it (utcp_init on a
// configuration directory, one context on the calling thread).
//
// Runs through test/netns-run on the port bed (port_bed.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "utcp/config.h"
#include "utcp/config_test_util.h"
#include "utcp/context.h"
#include "utcp/core.h"
#include "utcp/dpdk_module.h"
#include "utcp/port_bed.h"
#include "utcp/ring_port_util.h"
#include "utcp/stack.h"
#include "utcp/tcp_stream.h"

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
    utcp_port_seams seams{};
    seams.mac_of = SuppliedMac;
    utcp_port_set_seams(&seams);
    utcp_test::ScratchDir dir;
    dir.Write("jxtcp.conf",
              "global = { port_min = 8192; port_max = 16383; max_concurrency = 2048; rpc = \"" +
                  dir.path() + "/rpc.sock\"; sock_snd_seg = 4096; };\n");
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
