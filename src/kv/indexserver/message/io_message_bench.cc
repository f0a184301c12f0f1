// The worker routine's cost outside message-server mode, both on a worker
// thread with the server's counters:
// - CycleRun: one turn's call beside an empty virtual routine call, measured
//   in the same iteration; "ratio" is CycleRun / empty.
// - WorkerTransactionRate: a batch of queued tasks through a worker with the
//   routine and through one without; "ratio" is the rate with / without.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "kv/indexserver/conf/conf.h"
#include "kv/indexserver/message/io_message.h"
#include "kv/indexserver/perf/thread_counters.h"
#include "kv/indexserver/scheduler/scheduler.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver {
namespace {

constexpr int kCalls = 100000;
constexpr int kTasks = 20000;

class EmptyRoutine : public scheduler::Routine {
public:
    int CycleRun() override { return 0; }
};

double NsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Nanoseconds per call of `routine` through the base, on the calling thread.
double PerCall(scheduler::Routine* routine) {
    benchmark::DoNotOptimize(routine);
    const auto t0 = std::chrono::steady_clock::now();
    int sum = 0;
    for (int i = 0; i < kCalls; ++i) {
        sum += routine->CycleRun();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
    return NsSince(t0) / kCalls;
}

void BM_CycleRun(benchmark::State& state) {
    perf::ThreadCounters::InitBuckets(1);
    IoMessage front;
    scheduler::Scheduler worker(1);
    (void)worker.Start();
    MessageRoutine routine(&front);
    EmptyRoutine empty;
    double cycle_ns = 0;
    double empty_ns = 0;
    for (auto _ : state) {
        std::promise<std::pair<double, double>> done;
        worker.ScheduleByShard(0, [&] { done.set_value({PerCall(&routine), PerCall(&empty)}); });
        const auto [c, e] = done.get_future().get();
        cycle_ns += c;
        empty_ns += e;
    }
    worker.Stop();
    worker.Join();
    perf::ThreadCounters::DestroyBuckets();
    const double n = static_cast<double>(state.iterations());
    state.counters["cycle_ns"] = cycle_ns / n;
    state.counters["empty_ns"] = empty_ns / n;
    state.counters["ratio"] = cycle_ns / empty_ns;
    std::printf("CycleRun %.2f ns, empty virtual call %.2f ns, ratio %.2f (goal: at most 5, under 10 ns)\n",
                cycle_ns / n, empty_ns / n, cycle_ns / empty_ns);
}
BENCHMARK(BM_CycleRun)->Iterations(20)->UseRealTime();

// Nanoseconds for kTasks tasks through the worker, queued from this thread.
double Batch(scheduler::Scheduler& worker) {
    std::atomic<int> done{0};
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
        while (!worker.ScheduleByShard(0, [&done] { done.fetch_add(1, std::memory_order_release); })) {
        }
    }
    while (done.load(std::memory_order_acquire) < kTasks) {
    }
    return NsSince(t0);
}

void BM_WorkerTransactionRate(benchmark::State& state) {
    perf::ThreadCounters::InitBuckets(1);
    IoMessage front;
    scheduler::Scheduler with(1);
    with.AddRoutineFactor(MessageRoutineFactory(&front));
    (void)with.Start();
    scheduler::Scheduler without(1);
    (void)without.Start();
    double with_ns = 0;
    double without_ns = 0;
    for (auto _ : state) {
        with_ns += Batch(with);
        without_ns += Batch(without);
    }
    with.Stop();
    with.Join();
    without.Stop();
    without.Join();
    perf::ThreadCounters::DestroyBuckets();
    const double tasks = static_cast<double>(state.iterations()) * kTasks;
    state.counters["with_per_s"] = tasks / with_ns * 1e9;
    state.counters["without_per_s"] = tasks / without_ns * 1e9;
    state.counters["ratio"] = without_ns / with_ns;
    std::printf("worker rate with the routine %.0f/s, without %.0f/s, ratio %.3f\n", tasks / with_ns * 1e9,
                tasks / without_ns * 1e9, without_ns / with_ns);
}
BENCHMARK(BM_WorkerTransactionRate)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace moruk::tevo::kv::indexserver

int main(int argc, char** argv) {
    moruk::tevo::Logger::SetCoreSeverityLvl(moruk::tevo::severity::warning);
    moruk::tevo::kv::indexserver::Conf::UpdateConf(
        std::make_shared<moruk::tevo::kv::indexserver::Conf>("indexserver"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
