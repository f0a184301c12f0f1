// Ring throughput beside a mutex-guarded deque (single items and bursts), and the cost of a hook point
// without hooks beside an empty call through a function pointer; each baseline
// is measured in the same run and the ratio is reported as a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "network/transport/spine/hook.h"
#include "network/transport/spine/internal.h"

namespace {

constexpr uint32_t kRingCapacity = 4096;
constexpr uint64_t kItemsPerProducer = 200000;

constexpr uint32_t kMaxBurst = 32;

class RingQueue {
public:
    RingQueue() : r_(qk_ring_create(kRingCapacity)) {}
    ~RingQueue() { qk_ring_free(r_); }
    bool Push(void* const* p, uint32_t n) {
        return n == 1 ? qk_ring_enqueue(r_, p[0]) == 0 : qk_ring_enqueue_bulk(r_, p, n) == n;
    }
    uint32_t Pop(void** p, uint32_t n) {
        return n == 1 ? (qk_ring_dequeue(r_, p) == 0 ? 1u : 0u) : qk_ring_dequeue_bulk(r_, p, n);
    }

private:
    qk_ring_t* r_;
};

// The baseline: one lock per burst, so both queues pay per burst alike.
class MutexDeque {
public:
    bool Push(void* const* p, uint32_t n) {
        std::lock_guard<std::mutex> l(mu_);
        if (q_.size() + n > kRingCapacity) return false;
        q_.insert(q_.end(), p, p + n);
        return true;
    }
    uint32_t Pop(void** p, uint32_t n) {
        std::lock_guard<std::mutex> l(mu_);
        uint32_t m = 0;
        for (; m < n && !q_.empty(); ++m) {
            p[m] = q_.front();
            q_.pop_front();
        }
        return m;
    }

private:
    std::mutex mu_;
    std::deque<void*> q_;
};

// Seconds for `threads` producers and as many consumers to move every item
// through the queue once (one enqueue/dequeue pair per item), `burst` items
// per call.
template <class Q>
double MovePairs(int threads, uint32_t burst) {
    Q q;
    std::atomic<uint64_t> taken{0};
    const uint64_t total = kItemsPerProducer * static_cast<uint64_t>(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int p = 0; p < threads; ++p)
        ts.emplace_back([&] {
            while (!go.load()) {
            }
            void* batch[kMaxBurst];
            for (uint64_t i = 0; i < kItemsPerProducer; i += burst) {
                for (uint32_t k = 0; k < burst; ++k) batch[k] = reinterpret_cast<void*>(i + k + 1);
                while (!q.Push(batch, burst)) std::this_thread::yield();
            }
        });
    for (int c = 0; c < threads; ++c)
        ts.emplace_back([&] {
            while (!go.load()) {
            }
            void* out[kMaxBurst];
            while (taken.load(std::memory_order_relaxed) < total) {
                const uint32_t n = q.Pop(out, burst);
                if (n != 0)
                    taken.fetch_add(n, std::memory_order_relaxed);
                else
                    std::this_thread::yield();
            }
        });
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& t : ts) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RingPairsVsMutexDeque(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const uint32_t burst = static_cast<uint32_t>(state.range(1));
    const double items = static_cast<double>(kItemsPerProducer) * threads;
    double ring_s = 0, deque_s = 0;
    for (auto _ : state) {
        ring_s += MovePairs<RingQueue>(threads, burst);
        deque_s += MovePairs<MutexDeque>(threads, burst);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ring_Mpairs_s"] = items * n / ring_s / 1e6;
    state.counters["deque_Mpairs_s"] = items * n / deque_s / 1e6;
    state.counters["ring/deque"] = deque_s / ring_s;
}
// kItemsPerProducer is a multiple of every burst.
static_assert(kItemsPerProducer % kMaxBurst == 0);
BENCHMARK(BM_RingPairsVsMutexDeque)
    ->ArgNames({"threads", "burst"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, kMaxBurst})
    ->Args({4, kMaxBurst})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

__attribute__((noinline)) int EmptyCall(void*, void*, void*, void*, void*) {
    benchmark::ClobberMemory();
    return QK_HOOK_CONTINUE;
}

// A hook point as the data path has it: the table exists, no hook of the type.
void BM_HookPointVsFunctionPointer(benchmark::State& state) {
    qk_ctx_t ctx{};
    if (qk_hooks_init(&ctx) != 0) {
        state.SkipWithError("no hook table");
        return;
    }
    int (*volatile fp)(void*, void*, void*, void*, void*) = EmptyCall;
    constexpr int kCalls = 1 << 20;
    auto per_call_ns = [&](auto&& body) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) body(i);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               kCalls;
    };
    double hook_ns = 0, call_ns = 0;
    for (auto _ : state) {
        hook_ns += per_call_ns([&](int i) {
            void* arg = &ctx + (i & 1);
            benchmark::DoNotOptimize(arg);
            int r = qk_hook_run(QK_HOOK_TYPE_PRE_SEND, arg, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(r);
        });
        call_ns += per_call_ns([&](int i) {
            void* arg = &ctx + (i & 1);
            benchmark::DoNotOptimize(arg);
            int r = fp(arg, nullptr, nullptr, nullptr, nullptr);
            benchmark::DoNotOptimize(r);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hook_ns"] = hook_ns / n;
    state.counters["fnptr_ns"] = call_ns / n;
    state.counters["hook/fnptr"] = hook_ns / call_ns;
    qk_hooks_clean(&ctx);
}
BENCHMARK(BM_HookPointVsFunctionPointer)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
