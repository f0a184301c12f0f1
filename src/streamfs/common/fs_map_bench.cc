// Path routing of the file-system map with 1, 16 and 1,024 name shards beside
// a bare std::lower_bound over the same start strings, measured in the same
// run: each iteration routes one batch of paths both ways. "ratio" is map /
// lower_bound (goal at 1,024 shards: at most 15, and under 1 us a lookup).
// Then loading a 1,024-shard map beside parsing the same answer's bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log/logger.h"
#include "streamfs/common/fs_map.h"
#include "streamfs/common/fs_map_test_util.h"
#include "streamfs_type.pb.h"

namespace moruk::tevo::streamfs {
namespace {

constexpr size_t kBatch = 512;

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
        .count();
}

// Files spread over every shard of an n-shard uniform map.
std::vector<std::string> Paths(uint32_t n) {
    std::vector<std::string> paths;
    uint32_t k = 12345;
    for (size_t i = 0; i < kBatch; ++i) {
        k = k * 1103515245u + 12345u;
        paths.push_back(testing::UniformStart(k % n + 1) + "/file" + std::to_string(i));
    }
    return paths;
}

template <class Lookup>
void Compare(benchmark::State& state, const char* what, Lookup lookup) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    FSMap map;
    testing::Load(map, testing::UniformMap(n, 1));
    std::vector<std::string> starts;
    for (uint32_t i = 0; i < n; ++i) starts.push_back(testing::UniformStart(i));
    const auto paths = Paths(n);

    double map_ns = 0, base_ns = 0;
    uint64_t failures = 0, sink = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& p : paths) {
            auto it = std::lower_bound(starts.begin(), starts.end(), p);
            sink += static_cast<uint64_t>(it - starts.begin());
        }
        base_ns += Since(t0);
        benchmark::DoNotOptimize(sink);

        t0 = std::chrono::steady_clock::now();
        for (const auto& p : paths) failures += !lookup(map, p);
        map_ns += Since(t0);
    }
    const double lookups = static_cast<double>(state.iterations()) * kBatch;
    state.counters["map_ns"] = map_ns / lookups;
    state.counters["lower_bound_ns"] = base_ns / lookups;
    state.counters["ratio"] = map_ns / base_ns;
    state.counters["failures"] = static_cast<double>(failures);
    std::printf("%s, %u shards: %.1f ns, lower_bound %.1f ns, ratio %.2f\n", what, n,
                map_ns / lookups, base_ns / lookups, map_ns / base_ns);
}

void BM_QueryMdsByPath(benchmark::State& state) {
    Compare(state, "QueryMdsByPath", [](FSMap& map, const std::string& p) {
        PathInfo info;
        return map.QueryMdsByPath(p, &info);
    });
}
BENCHMARK(BM_QueryMdsByPath)->Arg(1)->Arg(16)->Arg(1024);

void BM_QueryMdsByPathForList(benchmark::State& state) {
    Compare(state, "QueryMdsByPathForList", [](FSMap& map, const std::string& p) {
        std::vector<PathInfo> list;
        return map.QueryMdsByPathForList(p, &list);
    });
}
BENCHMARK(BM_QueryMdsByPathForList)->Arg(1)->Arg(16)->Arg(1024);

void BM_DecodeFsMap1024(benchmark::State& state) {
    const auto resp = testing::MapResponse(testing::UniformMap(1024, 1));
    const std::string bytes = resp.SerializeAsString();
    FSMap map;
    double decode_ns = 0, parse_ns = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ::streamfs::GetFsMapResponse parsed;
        benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
        parse_ns += Since(t0);

        t0 = std::chrono::steady_clock::now();
        map.DecodeFsMap(&parsed);
        decode_ns += Since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["decode_us"] = decode_ns / n / 1000;
    state.counters["parse_us"] = parse_ns / n / 1000;
    state.counters["ratio"] = decode_ns / parse_ns;
    std::printf("DecodeFsMap, 1024 shards: %.1f us, parsing the answer %.1f us, ratio %.2f\n",
                decode_ns / n / 1000, parse_ns / n / 1000, decode_ns / parse_ns);
}
BENCHMARK(BM_DecodeFsMap1024);

}  // namespace
}  // namespace moruk::tevo::streamfs

int main(int argc, char** argv) {
    // As in service: debug and trace lines are off.
    moruk::tevo::Logger::core_severity_level.store(2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
