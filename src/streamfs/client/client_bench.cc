// The client's work queue and the cost of one client, each beside a baseline
// measured in the same run:
//   submitP: P producer threads submit priority-0 jobs while one consumer
//     runs Process(10), against the same tasks through a bare bounded
//     common::MpmcQueue of the same capacity popped and run by the consumer.
//     Ratio = queue ns per job / bare ns per job (median of the rounds).
//   drain: Process(10) over 65,536 queued priority-0 jobs against popping and
//     running the same tasks from a bare queue. Ratio as above.
//   client: construction time of one Client (median) and the first client's
//     resident-memory growth (from /proc/self/statm) beside the size of its descriptor bitmap's
//     mapping (goal: growth under 1/32 of it, 16 MiB; the bitmap untouched).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "common/executor/mpmc_queue.h"
#include "common/executor/task.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::threadpool::detail::MakeTask;
using common::threadpool::detail::Task;
using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ns per job for `producers` threads pushing `per` jobs each while this
// thread drains with `drain` until all ran.
template <class Push, class Drain>
double Handover(int producers, int per, Push push, Drain drain) {
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < per; ++i) {
                while (!push(p, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); })) std::this_thread::yield();
            }
        });
    }
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    while (ran.load(std::memory_order_relaxed) < producers * per) drain();
    const double ns = NsSince(t0);
    for (auto& t : threads) t.join();
    return ns / (producers * per);
}

void Submit(int producers) {
    constexpr int kPer = 200000 / 8;
    std::vector<double> ratios, queue_ns, bare_ns;
    for (int round = 0; round < 5; ++round) {
        WorkQueue q;
        const double a = Handover(
            producers, kPer,
            [&](int, auto fn) { return q.SubmitJob(fn, kJobPrioCoroutine); },
            [&] { q.Process(10); });
        common::MpmcQueue<Task*> bare(65536, common::kMpmcBounded);
        const double b = Handover(
            producers, kPer,
            [&](int, auto fn) {
                Task* t = MakeTask(std::function<void()>(fn));
                if (bare.try_push(t)) return true;
                Task::Drop(t);
                return false;
            },
            [&] {
                Task* t = nullptr;
                for (int i = 0; i < 10; ++i) {
                    if (bare.pop(t)) t->Run();
                }
            });
        queue_ns.push_back(a);
        bare_ns.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("submit%d: queue %.1f ns/job, bare %.1f ns/job, ratio %.2f (%.2f M jobs/s)\n", producers,
                Median(queue_ns), Median(bare_ns), Median(ratios), 1000.0 / Median(queue_ns));
}

void Drain() {
    constexpr int kJobs = 65536;
    std::vector<double> ratios, queue_ns, bare_ns;
    for (int round = 0; round < 5; ++round) {
        WorkQueue q;
        int ran = 0;
        for (int i = 0; i < kJobs; ++i) q.SubmitJob([&ran] { ++ran; }, kJobPrioCoroutine);
        auto t0 = Clock::now();
        while (ran < kJobs) q.Process(10);
        const double a = NsSince(t0) / kJobs;

        common::MpmcQueue<Task*> bare(kJobs, common::kMpmcBounded);
        ran = 0;
        for (int i = 0; i < kJobs; ++i) bare.try_push(MakeTask(std::function<void()>([&ran] { ++ran; })));
        t0 = Clock::now();
        Task* t = nullptr;
        while (bare.pop(t)) t->Run();
        const double b = NsSince(t0) / kJobs;
        benchmark::DoNotOptimize(ran);
        queue_ns.push_back(a);
        bare_ns.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("drain: Process(10) %.1f ns/job, bare %.1f ns/job, ratio %.2f (%.2f M jobs/s)\n", Median(queue_ns),
                Median(bare_ns), Median(ratios), 1000.0 / Median(queue_ns));
}

uint64_t ResidentBytes() {
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void OneClient() {
    (void)ClientConfigs::GetInstance();  // the settings are the process's, not the client's
    std::vector<double> us, growth;
    for (int round = 0; round < 5; ++round) {
        const uint64_t before = ResidentBytes();
        const auto t0 = Clock::now();
        std::shared_ptr<Client> client = Client::CreateInstance("bench");
        us.push_back(NsSince(t0) / 1000);
        growth.push_back(static_cast<double>(ResidentBytes() - before));
        benchmark::DoNotOptimize(client.get());
    }
    const double bitmap = static_cast<double>(FdBitmap::size());
    // The first client's growth: later rounds reuse what the last one freed.
    const double g = growth.front();
    std::printf("client: construction %.1f us, resident growth %.0f KiB, bitmap mapping %.0f KiB, "
                "growth/bitmap %.4f (goal < %.4f): %s\n",
                Median(us), g / 1024, bitmap / 1024, g / bitmap, 1.0 / 32, g < bitmap / 32 ? "met" : "MISSED");
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main() {
    using namespace moruk::tevo::streamfs::client;
    OneClient();  // first, while the heap holds no freed memory of the others
    Submit(1);
    Submit(8);
    Drain();
    return 0;
}
