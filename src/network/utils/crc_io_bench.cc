// A message's checksum work against the bare CRC it cannot avoid. Each round
// fills a fresh 44-byte header, runs CalcCrc32Io (the sender) and
// VerifyCrc32Io (the receiver) with both switches on; the baseline is crc32v
// over the same bytes twice (header from byte 10, then the data: once per
// side). Both run in alternating rounds of the same benchmark iteration, so
// frequency changes hit both. io/bare near 1.0 at 64 KiB "full" means the
// header handling and the slice walk cost nothing worth noting; "sample"
// reads 4 bytes per KiB, so it runs below the full baseline.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <chrono>
#include <string>

#include "common/crc/crc32c.h"
#include "network/messages/message.h"
#include "network/utils/crc_io.h"

namespace moruk::tevo::network {
namespace {

template <class Fn>
double NsPerCall(Fn fn, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls;
}

// range(0): data bytes; range(1): the method; range(2): 1 for the transport
// message form (header plus data vectors), 0 for header plus slice.
void BM_CrcIo(benchmark::State& state) {
    common::crc32_init();
    const size_t n = static_cast<size_t>(state.range(0));
    const CrcInfo info{true, true, static_cast<uint32_t>(state.range(1))};
    const bool vector_form = state.range(2) != 0;
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
    // The data in place, as a received message's slice is.
    common::IOSlice slice;
    if (n > 0) slice.append_user_data(data.data(), n, nullptr, nullptr);
    alignas(8) char header[sizeof(InnerMsg)];
    iovec v[2] = {{header, sizeof(header)}, {data.data(), n}};
    const BufVectorT msg{v, n > 0 ? 2 : 1};
    uint64_t seq = 0;
    int failures = 0;

    auto io = [&] {
        iovec h{header, sizeof(header)};
        WritableMessage<InnerMsg> m(&h);
        m->type = 1;
        m->data_len = static_cast<uint32_t>(n);
        m->seq = ++seq;
        if (vector_form) {
            CalcCrc32Io(info, msg);
            failures += VerifyCrc32Io(info, msg) != 0;
        } else {
            CalcCrc32Io(info, slice, h);
            failures += VerifyCrc32Io(info, h, slice) != 0;
        }
        benchmark::ClobberMemory();
    };
    auto bare = [&] {
        uint32_t crc = 0;
        for (int side = 0; side < 2; ++side) {
            crc ^= common::crc32v(header + kHeadCrcOffset, sizeof(header) - kHeadCrcOffset);
            crc ^= common::crc32v(data.data(), static_cast<uint32_t>(n));
        }
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
    };

    const int calls = n >= 65536 ? 1 << 10 : 1 << 14;
    double io_ns = 0;
    double bare_ns = 0;
    for (auto _ : state) {
        io_ns += NsPerCall(io, calls);
        bare_ns += NsPerCall(bare, calls);
    }
    if (failures != 0) state.SkipWithError("a message failed verification");
    const double rounds = static_cast<double>(state.iterations());
    state.counters["io_ns"] = io_ns / rounds;
    state.counters["bare_ns"] = bare_ns / rounds;
    state.counters["io/bare"] = io_ns / bare_ns;
    state.SetLabel(std::string(info.data_crc_method == kDataCrcFull ? "full" : "sample") +
                   (vector_form ? " BufVectorT" : " slice"));
}
BENCHMARK(BM_CrcIo)
    ->ArgsProduct({{0, 4096, 65536}, {kDataCrcFull, kDataCrcSample}, {0, 1}})
    ->ArgNames({"bytes", "method", "vector"})
    ->Iterations(50);

}  // namespace
}  // namespace moruk::tevo::network

BENCHMARK_MAIN();
