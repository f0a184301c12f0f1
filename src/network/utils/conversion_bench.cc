// IOSliceToIoVec against the least a sender must do: one iovec per piece,
// straight from backing_block. Both run in alternating rounds of the same
// benchmark iteration, so frequency changes hit both; conv/plain near 1.0
// means the merging and the limit test cost nothing worth noting.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/fake_transport.h"
#include "network/utils/conversion.h"

namespace moruk::tevo::network {
namespace {

constexpr size_t kPieceLen = 64;

// Pieces back to back in one buffer (contiguous) or with a one-byte gap
// between neighbours (scattered), as foreign memory.
common::IOSlice MakeSlice(std::string& buf, int n, bool contiguous) {
    common::IOSlice s;
    const size_t stride = contiguous ? kPieceLen : kPieceLen + 1;
    for (int i = 0; i < n; ++i) s.append_user_data(buf.data() + i * stride, kPieceLen, nullptr, nullptr);
    return s;
}

template <class Fn>
double NsPerCall(Fn fn, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
}

void BM_IOSliceToIoVec(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool contiguous = state.range(1) != 0;
    test::FakeNetwork net;
    // Room for every piece, so no case is flattened.
    net.transport()->SetTransInfo(TransInfo{128, 105, 16896});
    std::string buf(n * (kPieceLen + 1), 'x');
    common::IOSlice slice = MakeSlice(buf, n, contiguous);
    char header[44];
    std::vector<iovec> out;
    out.reserve(n + 1);

    auto conv = [&] {
        out.clear();
        out.push_back({header, sizeof(header)});
        IOSliceToIoVec(&slice, &out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    auto plain = [&] {
        out.clear();
        out.push_back({header, sizeof(header)});
        const size_t pieces = slice.backing_block_num();
        for (size_t i = 0; i < pieces; ++i) {
            const common::IOPiece p = slice.backing_block(i);
            out.push_back({const_cast<char*>(p.data()), static_cast<size_t>(p.size())});
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    conv();  // the thread's limits and piece vector are set up once
    const double vectors = static_cast<double>(out.size() - 1);
    if (slice.backing_block_num() != static_cast<size_t>(n)) state.SkipWithError("slice was replaced");

    constexpr int kCalls = 1 << 14;
    double conv_ns = 0;
    double plain_ns = 0;
    for (auto _ : state) {
        conv_ns += NsPerCall(conv, kCalls);
        plain_ns += NsPerCall(plain, kCalls);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["conv_ns"] = conv_ns / rounds;
    state.counters["plain_ns"] = plain_ns / rounds;
    state.counters["conv/plain"] = conv_ns / plain_ns;
    state.counters["vectors"] = vectors;
    state.SetLabel(contiguous ? "contiguous" : "scattered");
}
BENCHMARK(BM_IOSliceToIoVec)
    ->ArgsProduct({{1, 8, 64}, {1, 0}})
    ->ArgNames({"pieces", "contiguous"})
    ->Iterations(100);

}  // namespace
}  // namespace moruk::tevo::network

BENCHMARK_MAIN();
