// The jxbuf allocator beside glibc malloc/free of the same sizes in the same
// run, "ratio" being jxbuf / glibc: alloc/free pairs on the thread-local
// fast path, batches that go through the central lists (refill path),
// frees on another thread, large blocks that merge, and the address queries
// beside a plain table load. Goals: within 1.5x of glibc for 64 B - 4 KiB on
// the fast path, faster than glibc for 64 KiB - 2 MiB.
//
// Runs as root: it makes a mount namespace of its own for the areas
// (jxbuf_bed.h) and maps 1 GiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"
#include "utcp/mem/lookup_bench.h"

namespace {

// Runs the same allocation pattern through two interchangeable types, Jx and Libc, and adds up the
// nanoseconds each one took. The pattern templates take the allocator as a type, so its calls are
// bound at compile time. Each comparison alternates the two inside one benchmark iteration and
// passes both sums to Report, which turns them into counters and a printed line. main has to enter
// the bed, present the areas and finish jxbuf_init before the benchmarks start, because they call
// jxbuf_malloc straight away.
double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

struct Jx {
    static void* Alloc(size_t n) { return jxbuf_malloc(n); }
    static void Free(void* p) { jxbuf_free(p); }
};
struct Libc {
    static void* Alloc(size_t n) { return malloc(n); }
    static void Free(void* p) { free(p); }
};

// The caller decides what one operation is: an alloc/free pair in some benchmarks, a single call
// in others. The ratio does not depend on that choice, since ops cancels out of it.
void Report(benchmark::State& state, const char* what, double jx_ns, double libc_ns, double ops) {
    state.counters["jxbuf_ns"] = jx_ns / ops;
    state.counters["glibc_ns"] = libc_ns / ops;
    state.counters["ratio"] = jx_ns / libc_ns;
    std::printf("%s %ld: jxbuf %.1f ns, glibc %.1f ns, ratio %.2f\n", what,
                static_cast<long>(state.range(0)), jx_ns / ops, libc_ns / ops, jx_ns / libc_ns);
}

// With 256 pairs between two clock readings, the cost of reading the clock is spread thin.
constexpr int kPairs = 256;

template <class A>
double Pairs(size_t size) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; i++) {
        void* p = A::Alloc(size);
        // The pointer has to escape here, or the compiler could drop a malloc/free pair whose
        // result goes nowhere.
        benchmark::DoNotOptimize(p);
        *static_cast<char*>(p) = 1;
        A::Free(p);
    }
    return Since(t0);
}

void BM_FastPath(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    Pairs<Jx>(size);  // warm the free list and the budget
    Pairs<Libc>(size);
    double jx = 0, libc = 0;
    // Both allocators run in every iteration, so a change in machine speed during the run hits
    // both sums. The library's own time column covers the two together; the counters keep them
    // apart.
    for (auto _ : state) {
        jx += Pairs<Jx>(size);
        libc += Pairs<Libc>(size);
    }
    Report(state, "fast path, bytes", jx, libc, static_cast<double>(state.iterations()) * kPairs);
}
BENCHMARK(BM_FastPath)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(262144)
    ->Arg(1 << 20)->Arg(2 << 20);

constexpr int kBatch = 512;

template <class A>
double Batch(size_t size, std::vector<void*>* held) {
    auto t0 = std::chrono::steady_clock::now();
    // Holding all 512 objects before the first free keeps the allocator from handing back one it
    // just received. At 65536 bytes that is 32 MiB live at once.
    for (int i = 0; i < kBatch; i++) (*held)[i] = A::Alloc(size);
    for (int i = 0; i < kBatch; i++) A::Free((*held)[i]);
    return Since(t0);
}

void BM_RefillPath(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void*> held(kBatch);
    double jx = 0, libc = 0;
    for (auto _ : state) {
        jx += Batch<Jx>(size, &held);
        libc += Batch<Libc>(size, &held);
    }
    // Times two because an allocation and a free count as separate operations here, unlike the
    // pairs of BM_FastPath.
    Report(state, "refill path, bytes", jx, libc, static_cast<double>(state.iterations()) * kBatch * 2);
}
BENCHMARK(BM_RefillPath)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536);

// A second thread frees what this one allocates, a batch at a time.
class Freer {
public:
    explicit Freer(void (*free_fn)(void*)) : free_(free_fn), thread_([this] { Loop(); }) {}
    // Hand returns only after the batch is freed, so no work is pending when the stop flag goes
    // up.
    ~Freer() {
        stop_.store(true);
        thread_.join();
    }
    void Hand(std::vector<void*>* batch) {
        batch_ = batch;
        // The release store publishes batch_ and the pointers in it to Loop. The wait that follows
        // keeps the vector untouched until the worker has finished reading it.
        turn_.store(1, std::memory_order_release);
        while (turn_.load(std::memory_order_acquire) != 0) __builtin_ia32_pause();
    }

private:
    void Loop() {
        while (!stop_.load()) {
            if (turn_.load(std::memory_order_acquire) == 1) {
                for (void* p : *batch_) free_(p);
                turn_.store(0, std::memory_order_release);
            }
            __builtin_ia32_pause();
        }
    }
    void (*free_)(void*);
    std::atomic<int> turn_{0};
    std::atomic<bool> stop_{false};
    std::vector<void*>* batch_ = nullptr;
    // Declared last so that it is constructed last: Loop starts at once and reads the atomics
    // above.
    std::thread thread_;
};

template <class A>
double CrossThread(size_t size, Freer* freer, std::vector<void*>* batch) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) (*batch)[i] = A::Alloc(size);
    // Hand blocks until the other thread is done, so the time covers the allocations, the handover
    // and the remote frees.
    freer->Hand(batch);
    return Since(t0);
}

void BM_CrossThreadFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void*> batch(kBatch);
    // Both workers spin for the whole benchmark, also while the other allocator is being timed.
    Freer jx_freer(Jx::Free);
    Freer libc_freer(Libc::Free);
    double jx = 0, libc = 0;
    for (auto _ : state) {
        jx += CrossThread<Jx>(size, &jx_freer, &batch);
        libc += CrossThread<Libc>(size, &libc_freer, &batch);
    }
    Report(state, "cross-thread free, bytes", jx, libc, static_cast<double>(state.iterations()) * kBatch);
}
BENCHMARK(BM_CrossThreadFree)->Arg(64)->Arg(4096)->Arg(65536);

// Four neighbouring large blocks freed out of order, so that they merge.
template <class A>
double Large(size_t size) {
    void* b[4];
    auto t0 = std::chrono::steady_clock::now();
    for (auto& p : b) {
        p = A::Alloc(size);
        *static_cast<char*>(p) = 1;
    }
    // If the blocks lie in index order, freeing 1 and 3 leaves no two free neighbours; 0 can then
    // join 1, and 2 closes the last gap.
    for (int i : {1, 3, 0, 2}) A::Free(b[i]);
    return Since(t0);
}

void BM_LargeBlocks(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    double jx = 0, libc = 0;
    for (auto _ : state) {
        jx += Large<Jx>(size);
        libc += Large<Libc>(size);
    }
    // Eight operations an iteration: four allocations and four frees.
    Report(state, "large blocks, bytes", jx, libc, static_cast<double>(state.iterations()) * 8);
}
BENCHMARK(BM_LargeBlocks)->Arg(4 << 20)->Arg(64 << 20);

// The address queries beside a table load.
void BM_AddressQueries(benchmark::State& state) {
    constexpr int kQueries = 1024;
    std::vector<uint64_t> addrs;
    char* block = static_cast<char*>(jxbuf_malloc(64 << 20));
    // The step is ten 4 KiB pages plus one byte, so each query lands on another such page at a
    // shifted offset. The last one is at 1023 x 40961 = 41903103, inside the 64 MiB block.
    for (int i = 0; i < kQueries; i++) addrs.push_back(reinterpret_cast<uint64_t>(block) + (i * 40961ULL) % (64 << 20));
    const char* what = state.range(0) == 0 ? "jxbuf_get_phy" : "jxbuf_addr_aligned";
    auto [ns, load] = state.range(0) == 0
                          ? utcp_test::LookupBesideLoad(state, addrs, [](uint64_t a) { return jxbuf_get_phy(a); })
                          : utcp_test::LookupBesideLoad(state, addrs, [](uint64_t a) {
                                return jxbuf_addr_aligned(reinterpret_cast<void*>(a));
                            });
    state.counters["ns"] = ns;
    state.counters["load_ns"] = load;
    std::printf("%s %.1f ns, table load %.1f ns\n", what, ns, load);
    jxbuf_free(block);
}
BENCHMARK(BM_AddressQueries)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    std::string err = utcp_test::EnterJxbufBed(true);
    if (!err.empty()) {
        std::fprintf(stderr, "jxbuf bed: %s\n", err.c_str());
        return 1;
    }
    utcp_test::PresentAreas(JXBUF_GIB, {0x100000000ULL});
    if (jxbuf_init(0, JXBUF_GIB, nullptr) != 0) {
        std::fprintf(stderr, "jxbuf_init failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
