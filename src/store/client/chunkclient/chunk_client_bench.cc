// What the engine adds to the work it hands over, each against a bare
// baseline measured in the same run (rounds alternate, so frequency changes
// hit both):
//   handover/P: P producer threads push tasks through SubmitAsyncJob and the
//     owner runs them with ProcessCompletion (use_brpc, budget 256), against
//     the same tasks through a bare common::MpmcQueue popped and run by the
//     owner. Ratio = engine throughput / bare throughput, the median of the
//     rounds (goal: at least 0.9).
//   idle: one ProcessCompletion with nothing to do (use_brpc) against one
//     PerfClock::FioNow read (goal: at most 9 x); with the kernel-TCP data path
//     too when the bench runs under test/netns-run (printed only).
//   sample: one latency sample at the current second (its clock read
//     included) against one FioNow read (goal: at most 1.5 x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/executor/mpmc_queue.h"
#include "common/executor/task.h"
#include "common/perf_clock.h"
#include "network/network.h"
#include "network/protocol/kernel_tcp_options.h"
#include "store/client/chunkclient/chunk_client_bench_util.h"
#include "store/client/chunkclient/chunk_client_impl.h"

namespace moruk::tevo::store::cc {
namespace {

using common::threadpool::detail::MakeTask;
using common::threadpool::detail::Task;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

template <class Fn>
double NsPerCall(Fn fn, int calls) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return Since(t0) / calls;
}

// ns per task for `producers` threads pushing `per` tasks each while the
// owner drains with `drain` (returns the tasks it ran).
template <class Push, class Drain>
double Handover(int producers, int per, Push push, Drain drain) {
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < per; ++i) push(MakeTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
        });
    }
    const int total = producers * per;
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    int done = 0;
    while (done < total) done += static_cast<int>(drain());
    const double ns = Since(t0) / total;
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(ran.load());
    return ns;
}

void BM_ChunkClientEngine(benchmark::State& state) {
    common::PerfClock::Init();
    constexpr int kPer = 200000;
    constexpr int kCalls = 200000;
    ChunkClientOptions options = bench::UnansweredMasterOptions();
    ChunkClientImpl engine(options.cm_addr_list, 0, true);
    if (!bench::InitOrSkip(engine, &options, state)) return;
    common::MpmcQueue<Task*> bare(ChunkClientImpl::kIOQueueNodes);

    double engine_ns[2] = {}, bare_ns[2] = {}, idle_ns = 0, clock_ns = 0, sample_ns = 0;
    std::vector<double> ratios[2];
    int rounds = 0;
    for (auto _ : state) {
        const int producers[2] = {1, 4};
        for (int k = 0; k < 2; ++k) {
            auto via_engine = [&] {
                return Handover(
                    producers[k], kPer / producers[k], [&](Task* t) { engine.SubmitAsyncJob(t); },
                    [&] { return engine.ProcessCompletion(256); });
            };
            auto via_bare = [&] {
                return Handover(
                    producers[k], kPer / producers[k], [&](Task* t) { bare.push(t); },
                    [&] {
                        uint32_t n = 0;
                        Task* t = nullptr;
                        while (n < 256 && bare.pop(t)) {
                            t->Run();
                            ++n;
                        }
                        return n;
                    });
            };
            // Which goes first alternates, so neither always meets a warm allocator.
            double e = 0, b = 0;
            if (rounds % 2 == 0) {
                e = via_engine();
                b = via_bare();
            } else {
                b = via_bare();
                e = via_engine();
            }
            engine_ns[k] += e;
            bare_ns[k] += b;
            ratios[k].push_back(b / e);
        }
        idle_ns += NsPerCall([&] { benchmark::DoNotOptimize(engine.ProcessCompletion(64)); }, kCalls);
        clock_ns += NsPerCall([] { benchmark::DoNotOptimize(common::PerfClock::FioNow()); }, kCalls);
        sample_ns += NsPerCall(
            [&] {
                engine.AddSendAppendIOReqLat(static_cast<int64_t>(common::PerfClock::FioNow() / 1000000000ull), 100);
            },
            kCalls);
        ++rounds;
    }
    for (int k = 0; k < 2; ++k) {
        const char* name = k == 0 ? "1" : "4";
        state.counters[std::string("handover") + name + "_ns"] = engine_ns[k] / rounds;
        state.counters[std::string("bare") + name + "_ns"] = bare_ns[k] / rounds;
        // The median round: threads on a shared machine make single rounds noisy.
        std::sort(ratios[k].begin(), ratios[k].end());
        state.counters[std::string("handover") + name + "/bare"] = ratios[k][ratios[k].size() / 2];
    }
    state.counters["idle_ns"] = idle_ns / rounds;
    state.counters["fionow_ns"] = clock_ns / rounds;
    state.counters["idle/fionow"] = idle_ns / clock_ns;
    state.counters["sample_ns"] = sample_ns / rounds;
    state.counters["sample/fionow"] = sample_ns / clock_ns;
}
BENCHMARK(BM_ChunkClientEngine)->Iterations(11)->Unit(benchmark::kMillisecond);

// The idle step over the kernel-TCP data path (high priority first): only
// where the data path can start (under test/netns-run).
void BM_ChunkClientIdleDataPath(benchmark::State& state) {
    common::PerfClock::Init();
    if (!network::GlobalInit(network::KernelTcpOptions("10.9.0.1", "off", 1)).ok()) {
        state.SkipWithError("no kernel-TCP data path here (run under test/netns-run)");
        return;
    }
    network::ThreadInitNetOption thread;
    thread.sub_queue = network::GetTlsSubQueueId();
    thread.service_types = {1};
    if (!network::ThreadLocalInit(thread).ok()) {
        state.SkipWithError("thread init failed");
        network::GlobalClear();
        return;
    }
    {
        ChunkClientOptions options = bench::UnansweredMasterOptions();
        options.high_priority_channel = true;
        ChunkClientImpl engine(options.cm_addr_list, thread.sub_queue, false);
        (void)engine.Init(&options);
        constexpr int kCalls = 100000;
        double idle_ns = 0, clock_ns = 0;
        int rounds = 0;
        for (auto _ : state) {
            idle_ns += NsPerCall([&] { benchmark::DoNotOptimize(engine.ProcessCompletion(64)); }, kCalls);
            clock_ns += NsPerCall([] { benchmark::DoNotOptimize(common::PerfClock::FioNow()); }, kCalls);
            ++rounds;
        }
        state.counters["idle_tcp_ns"] = idle_ns / rounds;
        state.counters["fionow_ns"] = clock_ns / rounds;
        state.counters["idle_tcp/fionow"] = idle_ns / clock_ns;
    }
    network::ThreadLocalClear();
    network::GlobalClear();
}
BENCHMARK(BM_ChunkClientIdleDataPath)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo::store::cc

BENCHMARK_MAIN();
