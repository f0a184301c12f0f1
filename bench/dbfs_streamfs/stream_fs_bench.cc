// 4 KiB appends and positional reads through the stream backend and through
// the facade, beside the client's own blocking calls on the same open file,
// in the same run with rounds alternating (the in-memory chunk client and the
// simulated metadata server behind them). Prints p50 and mean per call, the
// overhead per call over the blocking call and the ratio. Goal, at the info
// log level: at most 1.1 x the blocking call, about 2 us per call.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/log/logger.h"
#include "kv/tevodb/fs/streamfs/stream_fs.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_bench_measure.h"
#include "streamfs_client/client_bench_util.h"

namespace moruk::tevo {
namespace {

template <typename Call>
double MeanUs(int n, Call call) {
    const auto t0 = streamfs::client::testing::BenchClock::now();
    for (int i = 0; i < n; ++i) call(i);
    return std::chrono::duration<double, std::micro>(streamfs::client::testing::BenchClock::now() - t0).count() / n;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Run() {
    Logger::SetCoreSeverityLvl(severity::info);
    tools::SimStreamFs sim;
    if (!streamfs::client::testing::StartBenchSim(sim)) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    streamfs::client::ClientConfigs* settings = streamfs::client::ClientConfigs::GetInstance();
    settings->cc_options->fm_addr_list = {sim.Address(tools::Master(0))};
    settings->configs->sfs_client_heartbeat_retry_interval_msec = 3600000;
    settings->configs->sfs_client_perf_collect_period_sec = 4294967;
    streamfs::client::ChunkClientWrapper::SetFactoryForTest(&streamfs::client::testing::MemChunkClient::Make);

    kv::db::StreamFs fs;
    if (fs.Initialize() != 0) return 1;
    const int fs_id = fs.MountFS(1, "DBFS");
    if (fs_id <= 0) {
        std::fprintf(stderr, "mount failed: %d\n", fs_id);
        return 1;
    }
    auto& fc = fs.facade();
    streamfs::client::Client& client = *fc.client();
    const std::string block(4096, 'b');
    constexpr int kCalls = 3000;
    constexpr int kRounds = 7;

    // Appends: each round and kind on a fresh file, removed afterwards.
    std::vector<double> app[3];
    for (int r = 0; r < kRounds; ++r) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::string path = "/bench-" + std::to_string(r) + "-" + std::to_string(kind);
            const int id = fs.OpenFile(fs_id, path, kv::db::kFileAuthWriteOnly);
            if (id <= 0) return 1;
            const uint32_t fd = static_cast<uint32_t>(id - 1);
            double us = 0;
            if (kind == 0) {
                us = MeanUs(kCalls, [&](int) {
                    uint32_t n = 0;
                    (void)client.Append(fd, block.data(), 4096, &n);
                });
            } else if (kind == 1) {
                us = MeanUs(kCalls, [&](int) { (void)fc.Append(id, block.data(), 4096); });
            } else {
                us = MeanUs(kCalls, [&](int) { (void)fs.Append(id, block.data(), 4096); });
            }
            app[kind].push_back(us);
            (void)fs.DeleteFile(fs_id, path);
        }
    }

    // Positional reads at random 4 KiB offsets of a 4 MiB file.
    const int id = fs.OpenFile(fs_id, "/bench-read", kv::db::kFileAuthWriteOnly);
    for (int i = 0; i < 1024; ++i) (void)fs.Append(id, block.data(), 4096);
    const uint32_t fd = static_cast<uint32_t>(id - 1);
    std::mt19937 rng(7);
    std::vector<uint32_t> offsets(kCalls);
    for (auto& o : offsets) o = (rng() % 1023) * 4096u;
    std::string buf(4096, '\0');
    std::vector<double> rd[3];
    for (int r = 0; r < kRounds; ++r) {
        rd[0].push_back(MeanUs(kCalls, [&](int i) {
            uint32_t n = 0;
            (void)client.PRead(fd, offsets[i], 4096, buf.data(), &n);
        }));
        rd[1].push_back(MeanUs(kCalls, [&](int i) { (void)fc.Pread(id, offsets[i], 4096, buf.data()); }));
        rd[2].push_back(MeanUs(kCalls, [&](int i) { (void)fs.Pread(id, offsets[i], buf.data(), 4096); }));
    }
    (void)fs.CloseFile(id);

    auto report = [](const char* op, std::vector<double>* v) {
        const double base = Median(v[0]);
        const double facade = Median(v[1]);
        const double backend = Median(v[2]);
        std::printf("%-7s blocking call %7.2f us | facade %7.2f us (+%5.2f us, %.3f x) | backend %7.2f us (+%5.2f us, "
                    "%.3f x)  goal <= 1.1 x, ~2 us\n",
                    op, base, facade, facade - base, facade / base, backend, backend - base, backend / base);
    };
    std::printf("4 KiB, one caller, mean per call, median of %d rounds of %d calls\n", kRounds, kCalls);
    report("Append", app);
    report("Pread", rd);
    fs.Shutdown();
    return 0;
}

}  // namespace
}  // namespace moruk::tevo

int main() { return moruk::tevo::Run(); }
