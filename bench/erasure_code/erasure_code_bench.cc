// Erasure-code throughput beside the ISA-L work it wraps, each measured in the
// same run: encode against ec_encode_data with precomputed tables, decode
// (cold: the table built on the way; cached) against ec_encode_data over the
// same decoding rows, single-parity XOR against a one-row ec_encode_data,
// region_xor against memcpy, and the shard-map encode against the vector one.
// GB/s count the data bytes (k shards) read per call.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/crc/crc32c.h"
#include "common/erasure_code/isa/erasure_code_isa.h"
#include "common/erasure_code/isa/xor_op.h"
#include "tevo_log.h"

namespace moruk::tevo::common {
namespace {

// GB/s of fn over bytes for one slice of about 20 ms.
template <class Fn>
double Slice(size_t bytes, Fn& fn) {
    using Clock = std::chrono::steady_clock;
    size_t reps = 0;
    const auto t0 = Clock::now();
    double s = 0;
    do {
        for (int i = 0; i < 4; ++i) fn();
        reps += 4;
        benchmark::ClobberMemory();
        s = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (s < 0.02);
    return static_cast<double>(bytes) * static_cast<double>(reps) / s / 1e9;
}

// Best GB/s of ours and of the baseline, measured in alternating slices so
// that both see the same machine load.
template <class Ours, class Base>
std::pair<double, double> Compare(size_t bytes, Ours ours, Base base) {
    ours();
    base();
    double best_ours = 0, best_base = 0;
    for (int round = 0; round < 8; ++round) {
        best_base = std::max(best_base, Slice(bytes, base));
        best_ours = std::max(best_ours, Slice(bytes, ours));
    }
    return {best_ours, best_base};
}

// k + m aligned shards of size bytes, data random.
class Stripe {
public:
    Stripe(unsigned k, unsigned m, size_t size) : size_(size) {
        std::mt19937 gen(k * 31 + m);
        for (unsigned i = 0; i < k + m; ++i) {
            auto* p = static_cast<unsigned char*>(AlignedAlloc(64, size));
            mem_.emplace_back(p, &AlignedFree);
            for (size_t b = 0; b < size; ++b) p[b] = static_cast<unsigned char>(gen());
            ptrs_.push_back(p);
        }
    }
    std::vector<void*> Pointers() const { return {ptrs_.begin(), ptrs_.end()}; }
    unsigned char** raw() { return ptrs_.data(); }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::vector<std::unique_ptr<unsigned char, decltype(&AlignedFree)>> mem_;
    std::vector<unsigned char*> ptrs_;
};

// Encoding tables of rows parity rows of a generator.
std::vector<unsigned char> Tables(bool cauchy, unsigned k, unsigned m, unsigned rows) {
    std::vector<unsigned char> a(size_t{k} * (k + m));
    if (cauchy) {
        gf_gen_cauchy1_matrix(a.data(), static_cast<int>(k + m), static_cast<int>(k));
    } else {
        gf_gen_rs_matrix(a.data(), static_cast<int>(k + m), static_cast<int>(k));
    }
    std::vector<unsigned char> t(32 * size_t{k} * rows);
    ec_init_tables(static_cast<int>(k), static_cast<int>(rows), &a[size_t{k} * k], t.data());
    return t;
}

void Quiet() { Logger::SetCoreSeverityLvl(severity::info); }

ErasureCodeInterfaceRef Make(ErasureCodePluginIsa& plugin, bool cauchy, unsigned k, unsigned m) {
    ErasureCodeInterfaceRef code;
    plugin.factory(cauchy ? "cauchy" : "reed_sol_van", k, m, &code);
    return code;
}

void Report(benchmark::State& state, const char* name, const char* base_name,
            std::pair<double, double> r) {
    state.counters[name] = r.first;
    state.counters[base_name] = r.second;
    state.counters["ratio"] = r.first / r.second;
}

// Args: cauchy, k, m, shard bytes.
void BM_Encode(benchmark::State& state) {
    Quiet();
    const bool cauchy = state.range(0) != 0;
    const auto k = static_cast<unsigned>(state.range(1));
    const auto m = static_cast<unsigned>(state.range(2));
    const auto size = static_cast<size_t>(state.range(3));
    ErasureCodePluginIsa plugin;
    auto code = Make(plugin, cauchy, k, m);
    Stripe s(k, m, size);
    std::vector<void*> ptrs = s.Pointers();
    auto tables = Tables(cauchy, k, m, m);
    const size_t bytes = size * k;
    const auto r = Compare(
        bytes, [&] { code->encode(&ptrs, static_cast<unsigned>(size)); },
        [&] {
            ec_encode_data(static_cast<int>(size), static_cast<int>(k), static_cast<int>(m),
                           tables.data(), s.raw(), s.raw() + k);
        });
    for (auto _ : state) code->encode(&ptrs, static_cast<unsigned>(size));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    Report(state, "encode_GBps", "isal_GBps", r);
}
BENCHMARK(BM_Encode)
    ->ArgNames({"cauchy", "k", "m", "shard"})
    ->ArgsProduct({{1}, {4}, {2}, {4096, 65536, 1 << 20}})
    ->ArgsProduct({{1}, {8}, {3}, {4096, 65536, 1 << 20}})
    ->ArgsProduct({{1}, {10}, {4}, {4096, 65536, 1 << 20}})
    ->ArgsProduct({{0}, {21}, {4}, {4096, 65536, 1 << 20}});

// Args: k, m, erasures, cached. The lost shards are the first data shards,
// so every case takes the matrix path; cold builds the table each call.
void BM_Decode(benchmark::State& state) {
    Quiet();
    const auto k = static_cast<unsigned>(state.range(0));
    const auto m = static_cast<unsigned>(state.range(1));
    const auto e = static_cast<unsigned>(state.range(2));
    const bool cached = state.range(3) != 0;
    const size_t size = 65536;
    Stripe s(k, m, size);
    std::vector<void*> ptrs = s.Pointers();
    std::vector<void*> chunks = ptrs;
    std::set<int> want;
    for (unsigned i = 0; i < e; ++i) {
        chunks[i] = nullptr;
        want.insert(static_cast<int>(i));
    }
    auto plugin = std::make_unique<ErasureCodePluginIsa>();
    auto code = Make(*plugin, true, k, m);
    code->encode(&ptrs, size);
    const auto decode = [&] {
        if (!cached) {
            // A fresh cache: the pattern's matrix is inverted and expanded.
            code.reset();
            plugin = std::make_unique<ErasureCodePluginIsa>();
            code = Make(*plugin, true, k, m);
        }
        code->decode(want, chunks, &ptrs, size);
    };
    // The same amount of table-driven work: e rows over k sources.
    auto tables = Tables(true, k, m, e);
    std::vector<unsigned char*> sources(s.raw() + e, s.raw() + e + k);
    const size_t bytes = size * k;
    const auto r = Compare(bytes, decode, [&] {
        ec_encode_data(static_cast<int>(size), static_cast<int>(k), static_cast<int>(e),
                       tables.data(), sources.data(), s.raw());
    });
    for (auto _ : state) decode();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    Report(state, "decode_GBps", "isal_GBps", r);
}
BENCHMARK(BM_Decode)
    ->ArgNames({"k", "m", "lost", "cached"})
    ->ArgsProduct({{8}, {3}, {1, 3}, {0, 1}})
    ->ArgsProduct({{10}, {4}, {1, 4}, {0, 1}});

// Single parity: the XOR kernel against one all-ones ISA-L row. Args: k, shard.
void BM_EncodeXor(benchmark::State& state) {
    Quiet();
    const auto k = static_cast<unsigned>(state.range(0));
    const auto size = static_cast<size_t>(state.range(1));
    ErasureCodePluginIsa plugin;
    auto code = Make(plugin, false, k, 1);
    Stripe s(k, 1, size);
    std::vector<void*> ptrs = s.Pointers();
    auto tables = Tables(false, k, 1, 1);  // the first Vandermonde row: ones
    const size_t bytes = size * k;
    const auto r = Compare(
        bytes, [&] { code->encode(&ptrs, static_cast<unsigned>(size)); },
        [&] {
            ec_encode_data(static_cast<int>(size), static_cast<int>(k), 1, tables.data(),
                           s.raw(), s.raw() + k);
        });
    for (auto _ : state) code->encode(&ptrs, static_cast<unsigned>(size));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    Report(state, "xor_GBps", "isal_row_GBps", r);
}
BENCHMARK(BM_EncodeXor)
    ->ArgNames({"k", "shard"})
    ->ArgsProduct({{4, 8}, {4096, 65536, 1 << 20}});

// region_xor of two sources against memcpy of the same bytes. Args: bytes.
void BM_RegionXor(benchmark::State& state) {
    tevo_arch_probe();
    const auto size = static_cast<size_t>(state.range(0));
    Stripe s(2, 2, size);
    const auto run = [&] { region_xor(s.raw(), s.raw()[2], 2, static_cast<unsigned>(size)); };
    const auto r = Compare(2 * size, run, [&] {
        std::memcpy(s.raw()[2], s.raw()[0], size);
        std::memcpy(s.raw()[3], s.raw()[1], size);
    });
    for (auto _ : state) run();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * size));
    Report(state, "xor_GBps", "memcpy_GBps", r);
}
BENCHMARK(BM_RegionXor)->Arg(4096)->Arg(65536)->Arg(1 << 20);

// Map encode of a 1 MiB input (Cauchy 4+2): an aligned block is cut without
// copying, a misaligned one is copied into aligned shards. Against the vector
// encode of the same stripe. Args: misaligned.
void BM_MapEncode(benchmark::State& state) {
    Quiet();
    const bool misaligned = state.range(0) != 0;
    const size_t size = 1 << 20;
    ErasureCodePluginIsa plugin;
    auto code = Make(plugin, true, 4, 2);
    std::unique_ptr<char, decltype(&AlignedFree)> mem(
        static_cast<char*>(AlignedAlloc(64, size + 64)), &AlignedFree);
    std::memset(mem.get(), 7, size + 64);
    butil::IOBuf in;
    in.append_user_data(mem.get() + (misaligned ? 1 : 0), size, nullptr);
    const std::set<int> want = {0, 1, 2, 3, 4, 5};
    const auto run = [&] {
        std::map<int, butil::IOBuf> out;
        code->encode(want, in, &out);
        benchmark::DoNotOptimize(out);
    };
    Stripe s(4, 2, size / 4);
    std::vector<void*> ptrs = s.Pointers();
    const auto r = Compare(size, run, [&] { code->encode(&ptrs, size / 4); });
    for (auto _ : state) run();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    Report(state, "map_GBps", "vector_GBps", r);
}
BENCHMARK(BM_MapEncode)->ArgName("misaligned")->Arg(0)->Arg(1);

}  // namespace
}  // namespace moruk::tevo::common

BENCHMARK_MAIN();
