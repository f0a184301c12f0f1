// The registered-buffer allocator over the real transport (BufImpl over a
// running kernel-TCP transport on 127.0.0.1 with a 256 MiB registered region)
// beside the slice layer's heap allocator, each baseline measured in the same
// run and its ratio reported as a counter ("heap/buf" above 1: the allocator
// is faster).
//
//   BM_PairsVsHeap       AllocateBuf/FreeBuf vs malloc/free, 16 in flight,
//                        and the bare GetBuf/PutBuf under them ("raw/buf":
//                        what the allocator adds)
//   BM_SliceBlocks       IOSlice block create/release with either allocator
//   BM_CrossThreadSteps  release on another io thread, then the owner's tick,
//                        per buffer, vs a release on the owner itself
//   BM_CrossThreadFlow   owner allocating while another thread releases and
//                        the owner ticks, vs the same window released locally
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/executor/mpmc_queue.h"
#include "network/common/transport_interface.h"
#include "network/protocol/allocator.h"
#include "network/protocol/env.h"
#include "network/transport/kernel_tcp/one_worker_options.h"

namespace moruk::tevo::network::protocol {
namespace {

constexpr uint64_t kRegion = 256ull << 20;
constexpr uint32_t kWindow = 16;  // buffers in flight, as a sender keeps them
constexpr int kPairs = 1 << 20;

using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// One running transport for the whole program; the benchmark thread is an io
// thread of it.
struct Transport {
    bool ok = false;
    void* region = nullptr;

    Transport() {
        TransportInterface::Init();
        BufInterface::Init();
        LoggerInterface::Init();
        LoggerInterface::Get()->SetNetLogLevels(QK_LOG_ERROR);
        InitOptions o = OneWorkerKernelTcpOptions("127.0.0.1", 64);
        if (TransportInterface::Get()->QkInit(&o, kOneWorkerOptionMask) != 0) return;
        WorkerInitOptions wo{QK_SERVICE_CLIENT};
        if (TransportInterface::Get()->QkWorkerInit(0, &wo) != 0) return;
        region = aligned_alloc(4096, kRegion);
        if (region == nullptr || TransportInterface::Get()->RegisterMems(region, kRegion) < 0) return;
        ok = alloc::ThreadInitialize() == 0;
    }
};

Transport& Net() {
    static Transport t;
    return t;
}

bool Ready(benchmark::State& state) {
    if (Net().ok) return true;
    state.SkipWithError("no running transport with a registered region");
    return false;
}

void* TakeBuf(size_t size) {
    void* handle = nullptr;
    AllocateBuf(size, &handle);
    return handle;
}

template <class Get, class Put>
double PairsNs(Get get, Put put) {
    void* window[kWindow] = {};
    for (uint32_t i = 0; i < kWindow; ++i) window[i] = get();
    const auto t0 = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
        const uint32_t slot = static_cast<uint32_t>(i) % kWindow;
        put(window[slot]);
        window[slot] = get();
        benchmark::DoNotOptimize(window[slot]);
    }
    const double ns = NsSince(t0);
    for (void* p : window) put(p);
    return ns / kPairs;
}

void BM_PairsVsHeap(benchmark::State& state) {
    if (!Ready(state)) return;
    const size_t size = static_cast<size_t>(state.range(0));
    const int domain = alloc::tls_rdma.domain_id;
    double buf_ns = 0, heap_ns = 0, raw_ns = 0;
    bool failed = false;
    for (auto _ : state) {
        buf_ns += PairsNs(
            [&] {
                void* h = TakeBuf(size);
                failed |= h == nullptr;
                return h;
            },
            [](void* h) { FreeBuf(h); });
        heap_ns += PairsNs([&] { return std::malloc(size); }, [](void* p) { std::free(p); });
        raw_ns += PairsNs(
            [&]() -> void* {
                qk_buf_t* b = BufInterface::Get()->GetBuf(domain, static_cast<uint32_t>(size), 0);
                failed |= b == nullptr;
                return b;
            },
            [](void* b) { BufInterface::Get()->PutBuf(static_cast<qk_buf_t*>(b)); });
    }
    if (failed) {
        state.SkipWithError("AllocateBuf failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["buf_ns"] = buf_ns / n;
    state.counters["heap_ns"] = heap_ns / n;
    state.counters["raw_ns"] = raw_ns / n;
    state.counters["heap/buf"] = heap_ns / buf_ns;
    state.counters["raw/buf"] = raw_ns / buf_ns;
}
BENCHMARK(BM_PairsVsHeap)->ArgName("bytes")->Arg(64)->Arg(4096)->Arg(32768)->Iterations(5)->Unit(benchmark::kMillisecond);

// What a slice pays per block: create_block and the last dec_ref.
void BM_SliceBlocks(benchmark::State& state) {
    if (!Ready(state)) return;
    const size_t size = static_cast<size_t>(state.range(0));
    auto get = [&]() -> void* { return common::ioslice::create_block(size); };
    auto put = [](void* b) { static_cast<common::IOSlice::Block*>(b)->dec_ref(); };
    double buf_ns = 0, heap_ns = 0;
    for (auto _ : state) {
        GlobalRdmaInitialize();
        buf_ns += PairsNs(get, put);
        common::ioslice::reset_block_allocator();
        heap_ns += PairsNs(get, put);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["buf_ns"] = buf_ns / n;
    state.counters["heap_ns"] = heap_ns / n;
    state.counters["heap/buf"] = heap_ns / buf_ns;
}
BENCHMARK(BM_SliceBlocks)->ArgName("bytes")->Arg(4096)->Arg(32768)->Iterations(5)->Unit(benchmark::kMillisecond);

constexpr int kBatch = 16384;
constexpr size_t kStepBytes = 1024;

// Another io thread that releases what it is handed, on request.
class Releaser {
public:
    Releaser()
        : thread_([this] {
              alloc::ThreadInitialize();
              for (;;) {
                  const int want = go_.load(std::memory_order_acquire);
                  if (want < 0) break;
                  if (want == 0) continue;
                  const auto t0 = Clock::now();
                  for (void* h : *work_) FreeBuf(h);
                  ns_ = NsSince(t0);
                  go_.store(0, std::memory_order_release);
              }
              alloc::ThreadShutdown();
          }) {}
    ~Releaser() {
        go_.store(-1, std::memory_order_release);
        thread_.join();
    }
    // Releases all of them there; the time it took.
    double Release(const std::vector<void*>& bufs) {
        work_ = &bufs;
        go_.store(1, std::memory_order_release);
        while (go_.load(std::memory_order_acquire) != 0) {
        }
        return ns_;
    }

private:
    std::atomic<int> go_{0};
    const std::vector<void*>* work_ = nullptr;
    double ns_ = 0;
    std::thread thread_;
};

void BM_CrossThreadSteps(benchmark::State& state) {
    if (!Ready(state)) return;
    Releaser releaser;
    std::vector<void*> bufs(kBatch);
    double local_ns = 0, release_ns = 0, tick_ns = 0;
    for (auto _ : state) {
        for (void*& h : bufs) h = TakeBuf(kStepBytes);
        auto t0 = Clock::now();
        for (void* h : bufs) FreeBuf(h);
        local_ns += NsSince(t0);

        for (void*& h : bufs) h = TakeBuf(kStepBytes);
        release_ns += releaser.Release(bufs);
        t0 = Clock::now();
        alloc::ThreadTick();
        tick_ns += NsSince(t0);
    }
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["local_free_ns"] = local_ns / n;
    state.counters["foreign_free_ns"] = release_ns / n;
    state.counters["tick_ns"] = tick_ns / n;
    state.counters["foreign/local"] = release_ns / local_ns;
    state.counters["(foreign+tick)/local"] = (release_ns + tick_ns) / local_ns;
}
BENCHMARK(BM_CrossThreadSteps)->Iterations(20)->Unit(benchmark::kMillisecond);

// Buffers per second through allocate -> hand over -> release elsewhere ->
// tick, with at most `window` out, against allocate -> release here with the
// same hand-over queue.
void BM_CrossThreadFlow(benchmark::State& state) {
    if (!Ready(state)) return;
    constexpr int kTotal = 1 << 20;
    const int64_t window = state.range(0);
    common::MpmcQueue<void*> handover(static_cast<size_t>(window));
    std::atomic<bool> stop{false};
    std::thread releaser([&] {
        alloc::ThreadInitialize();
        void* h = nullptr;
        while (!stop.load(std::memory_order_acquire)) {
            while (handover.pop(h)) FreeBuf(h);
        }
        while (handover.pop(h)) FreeBuf(h);
        alloc::ThreadShutdown();
    });
    double cross_ns = 0, local_ns = 0;
    const int64_t limit = window * static_cast<int64_t>(kStepBytes);
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kTotal;) {
            if (alloc::tls_rdma.used_bytes >= limit) {
                alloc::ThreadTick();
                continue;
            }
            handover.push(TakeBuf(kStepBytes));
            ++i;
        }
        while (alloc::tls_rdma.used_bytes > 0) alloc::ThreadTick();
        cross_ns += NsSince(t0);

        // The same queue, released on this thread.
        common::MpmcQueue<void*> local(static_cast<size_t>(window));
        t0 = Clock::now();
        for (int i = 0; i < kTotal; ++i) {
            local.push(TakeBuf(kStepBytes));
            if (i + 1 >= window) {
                void* h = nullptr;
                local.pop(h);
                FreeBuf(h);
            }
        }
        void* h = nullptr;
        while (local.pop(h)) FreeBuf(h);
        local_ns += NsSince(t0);
    }
    stop.store(true, std::memory_order_release);
    releaser.join();
    const double n = static_cast<double>(state.iterations()) * kTotal;
    state.counters["cross_Mbufs_s"] = 1e3 / (cross_ns / n);
    state.counters["local_Mbufs_s"] = 1e3 / (local_ns / n);
    state.counters["cross/local_time"] = cross_ns / local_ns;
}
BENCHMARK(BM_CrossThreadFlow)->ArgName("window")->Arg(64)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo::network::protocol

BENCHMARK_MAIN();
