// TCPCalcChecksum beside DPDK's rte_raw_cksum over the same bytes (the goal:
// at least as fast, "ratio" = DPDK's time / ours >= 1), and the copy-in and
// copy-out throughput of the send and receive queues for 1448-byte segments
// beside a plain memcpy of the same bytes. Runs through test/netns-run on
// the stream bed (stream_bed.h).
#include <benchmark/benchmark.h>
#include <rte_ip.h>
#include <rte_malloc.h>
#include <rte_mbuf.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utcp/testing/stream_bed.h"
#include "utcp/tcp/tcp_util.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

utcp_test::StreamBed* g_bed = nullptr;

template <typename F>
double NsPerCall(F&& f, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++) f();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

void BM_Checksum(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(len);
    for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(i * 31 + 7);
    const auto* words = reinterpret_cast<const uint16_t*>(buf.data());
    const int calls = static_cast<int>(4000000 / len) + 1000;
    double ours = 0, dpdk = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        ours += NsPerCall([&] { sink += TCPCalcChecksum(words, static_cast<uint16_t>(len), 0x0100000a, 0x0200000a); },
                          calls);
        dpdk += NsPerCall([&] { sink += rte_raw_cksum(buf.data(), len); }, calls);
        benchmark::DoNotOptimize(sink);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = ours / n;
    state.counters["dpdk_ns"] = dpdk / n;
    state.counters["ratio"] = dpdk / ours;
    std::printf("checksum %zu bytes: TCPCalcChecksum %.1f ns, rte_raw_cksum %.1f ns, ratio %.2f\n", len, ours / n,
                dpdk / n, dpdk / ours);
}
BENCHMARK(BM_Checksum)->Arg(64)->Arg(1448)->Arg(9000)->Iterations(20);

constexpr uint32_t kSeg = 1448;
constexpr int kBatch = 32;  // segments a round

// Throughput of the queue and of memcpy over the rounds' bytes.
void Report(benchmark::State& state, const char* what, double queue_ns, double copy_ns) {
    const double bytes = static_cast<double>(kSeg) * kBatch * static_cast<double>(state.iterations());
    state.counters["queue_GBps"] = bytes / queue_ns;
    state.counters["memcpy_GBps"] = bytes / copy_ns;
    state.counters["ratio"] = copy_ns / queue_ns;
    std::printf("%s: %.2f GB/s, memcpy %.2f GB/s, ratio %.2f\n", what, bytes / queue_ns, bytes / copy_ns,
                copy_ns / queue_ns);
}

// Copy-in: gather writes of one 1448-byte entry each, taken for sending,
// filed and acknowledged; beside memcpy of the same bytes.
void BM_SendCopyIn(benchmark::State& state) {
    tcp_stream stream{};
    zsock_snd_queue* q = zsock_snd_queue_init(g_bed->mgr, 1, 1 << 20, &stream);
    std::vector<uint8_t> src(kSeg, 5), dst(kSeg * kBatch);
    double queue_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        queue_ns += NsPerCall(
            [&] {
                for (int i = 0; i < kBatch; i++) queue_snd_buf_merge_copy(q, src.data(), kSeg, 0, 1, kSeg);
                snd_seg* s;
                while ((s = xmit_pkt(q, 0, kSeg, false)) != nullptr) enqueue_to_retrans_queue(q, s);
                dequeue_retrans_queue(q, q->rtxq_len);
            },
            64);
        copy_ns += NsPerCall(
            [&] {
                for (int i = 0; i < kBatch; i++) memcpy(dst.data() + i * kSeg, src.data(), kSeg);
                benchmark::ClobberMemory();
            },
            64);
    }
    Report(state, "send copy-in", queue_ns, copy_ns);
    zsock_snd_queue_fini(g_bed->mgr, q);
}
BENCHMARK(BM_SendCopyIn)->Iterations(200);

// Copy-out: received 1448-byte payloads queued in order and read by copy;
// the mbufs are made outside the timing.
void BM_ReceiveCopyOut(benchmark::State& state) {
    zsock_rcv_queue* q = zsock_rcv_queue_init(g_bed->mgr, 1, 1 << 20);
    std::vector<rte_mbuf*> pkts(kBatch);
    std::vector<uint8_t> dst(kSeg * kBatch);
    uint32_t seq = 1;
    double queue_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) pkts[i] = g_bed->Received(kSeg, 1);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; i++) {
            queue_tcp_seg(q, rte_pktmbuf_mtod(pkts[i], uint8_t*), kSeg, seq, nullptr);
            seq += kSeg;
        }
        dequeue_tcp_seg_copy(q, dst.data(), dst.size());
        queue_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        const auto start2 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; i++) memcpy(dst.data() + i * kSeg, rte_pktmbuf_mtod(pkts[i], uint8_t*), kSeg);
        benchmark::ClobberMemory();
        copy_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start2).count();
        for (rte_mbuf* m : pkts) rte_pktmbuf_free(m);
    }
    Report(state, "receive copy-out", queue_ns, copy_ns);
    zsock_rcv_queue_fini(q);
    rte_free(q);
}
BENCHMARK(BM_ReceiveCopyOut)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
    utcp_test::StreamBedSizes z;
    z.data = 2048;
    z.rx = 2048;
    z.cache = 64;  // as the port module makes them
    utcp_test::StreamBed bed(z);
    if (!bed.error.empty()) {
        std::fprintf(stderr, "%s\n", bed.error.c_str());
        return 77;
    }
    g_bed = &bed;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
