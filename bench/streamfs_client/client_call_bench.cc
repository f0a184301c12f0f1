// The round trip of one blocking call (Tell on a file entered in the table)
// with 1, 8 and 64 caller threads, each on its own file, beside a bare
// cross-thread round trip measured in the same run: a job handed through a
// bounded common::MpmcQueue (the caller queue's 512 places) to a
// busy-polling thread, the caller waiting on a future.
// Printed: p50 / p99 / p99.9 in microseconds and calls per second; for one
// caller also the bare hand-over with the caller on the blocking calls'
// waiter (condition variable) instead of the future, for reference.
// Goals: p50 with one caller at most 2.5 x the bare p50 (and under 30 us);
// the call rate with 64 callers not below that with 8.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/executor/mpmc_queue.h"
#include "common/executor/task.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_bench_measure.h"
#include "streamfs_client/client_bench_util.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"
#include "streamfs/client/file.h"
#include "streamfs/client/filesystem.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::BarePoller;
using testing::Figures;
using testing::MedianOf;
using testing::Measure;
using testing::Print;

int Run() {
    tools::SimStreamFs sim;
    if (!testing::StartBenchSim(sim)) return 1;
    std::shared_ptr<Client> client = testing::StartBenchClient(sim, "callbench");

    constexpr int kMaxCallers = 64;
    std::vector<uint32_t> fds(kMaxCallers);
    std::promise<void> entered;
    client->SubmitJob(
        [&] {
            auto fs = std::make_shared<FileSystem>(1, "DBFS", cc::PoolInfo(), client, cc_wrapper_ref_t());
            Inode inode;
            for (int t = 0; t < kMaxCallers; ++t) {
                client->OpenFileFinish("DBFS/f" + std::to_string(t), inode, fs, kFileOpenReadOnly, &fds[t], nullptr);
            }
            entered.set_value();
        },
        kJobPrioCaller);
    entered.get_future().wait();

    std::atomic<int> failed{0};
    // Bare and blocking rounds alternate, so both see the same load of the
    // machine; each figure is the median over the rounds.
    constexpr int kRounds = 5;
    const int counts[][2] = {{1, 10000}, {8, 2000}, {64, 300}};
    std::vector<Figures> bare, tell;
    std::vector<double> ratios;
    Figures waiter1;
    BarePoller poller;
    for (auto [callers, per] : counts) {
        std::vector<Figures> b, t, w;
        for (int round = 0; round < kRounds; ++round) {
            poller.SetActive(true);
            b.push_back(Measure(callers, per, [&](int, int) { poller.Call(); }));
            if (callers == 1) w.push_back(Measure(callers, per, [&](int, int) { poller.CallOnWaiter(); }));
            poller.SetActive(false);
            t.push_back(Measure(callers, per, [&](int i, int) {
                uint32_t pos = 0;
                if (client->Tell(static_cast<int32_t>(fds[i]), pos) != 0) failed.fetch_add(1);
                benchmark::DoNotOptimize(pos);
            }));
            if (callers == 1) ratios.push_back(t.back().p50 / b.back().p50);
        }
        bare.push_back(MedianOf(b));
        if (callers == 1) waiter1 = MedianOf(w);
        tell.push_back(MedianOf(t));
    }
    for (size_t i = 0; i < 3; ++i) {
        Print("bare", counts[i][0], bare[i]);
        Print("tell", counts[i][0], tell[i]);
    }
    Print("bare-waiter", 1, waiter1);
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    std::printf("one caller: tell p50 / bare p50 (median of rounds) = %.2f (goal <= 2.50, p50 < 30 us): %s\n", ratio,
                ratio <= 2.5 && tell[0].p50 < 30 ? "met" : "MISSED");
    std::printf("64 callers / 8 callers call rate = %.2f (goal >= 1.00): %s\n", tell[2].rate / tell[1].rate,
                tell[2].rate >= tell[1].rate ? "met" : "MISSED");
    std::printf("failed calls: %d\n", failed.load());
    client->Stop();
    client.reset();
    ChunkClientWrapper::SetFactoryForTest(nullptr);
    return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main() { return moruk::tevo::streamfs::client::Run(); }
