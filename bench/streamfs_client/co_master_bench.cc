// Round trips of the apply and heartbeat master calls (coroutines on a client
// thread, cached channels) against a simulated master on loopback, beside a
// plain asynchronous echo of the RPC library (an answer of r 0 from a bare
// test server) taking the same hops in the same run: a job onto the client
// thread, the RPC, the completion back as a job, the waiting caller woken.
// Prints p50 and p99 of each and the p99 ratios to the echo (goal for the
// heartbeat: at most 2 while the client thread is otherwise idle).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "brpc/callback.h"
#include "brpc/controller.h"
#include "common/coroutine/test_coroutine_env.h"
#include "streamfs/client/coroutines/call_bench_util.h"
#include "common/log/logger.h"
#include "streamfs/client/coroutines/co_master.h"
#include "streamfs/client/coroutines/streamfs_test_server.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::TestCoroutineEnv;
using Clock = std::chrono::steady_clock;

using bench::Flag;
using bench::Since;
using Echo = bench::PlainCall<::streamfs::ClientHeartbeatRequest, ::streamfs::ClientHeartbeatResponse>;

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles Of(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return {};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void BM_MasterCallsVersusPlainEcho(benchmark::State& state) {
    tools::SimStreamFs sim;
    streamfs::testing::StreamFsTestServer echo_server;
    if (sim.Configure({}) != "" || sim.Start() != "" || echo_server.Start(false) != 0) {
        state.SkipWithError("servers did not start");
        return;
    }
    sim.SetRecording(false);
    const std::string master = sim.Address(tools::Master(0));
    TestCoroutineEnv env;
    brpc::ChannelOptions options;
    options.timeout_ms = 1000;
    options.connect_timeout_ms = 1000;
    brpc::Channel channel;
    channel.Init(echo_server.addr().c_str(), &options);
    ::streamfs::ClientToFsMasterService_Stub stub(&channel);

    Flag flag;
    int failures = 0;
    ClientLeaseInfo lease;
    auto done = [&](CoroutineBase*, int r) {
        failures += r != 0;
        flag.Raise();
    };
    // The lease to beat with, and warm channels.
    env.Spawn(std::make_shared<CoDealApplyClientID_Master>(master, "bench_1_1", &lease), done);
    flag.Wait();
    std::vector<double> echo_us, apply_us, beat_us;
    const std::vector<uint32_t> fs_ids{1};
    for (auto _ : state) {
        auto t0 = Clock::now();
        env.Run([&] {
            auto* e = new Echo;
            stub.DealClientHeartbeatRequest(&e->cntl, &e->request, &e->response,
                                            brpc::NewCallback(&bench::PlainDone<Echo>, e, &env, &flag));
        });
        flag.Wait();
        echo_us.push_back(Since(t0));

        std::map<uint32_t, uint64_t> versions;
        t0 = Clock::now();
        env.Spawn(std::make_shared<CoDealClientHeartbeat_Master>(master, lease.client_id, fs_ids, versions), done);
        flag.Wait();
        beat_us.push_back(Since(t0));

        ClientLeaseInfo again;
        t0 = Clock::now();
        env.Spawn(std::make_shared<CoDealApplyClientID_Master>(master, "bench_1_1", &again), done);
        flag.Wait();
        apply_us.push_back(Since(t0));
    }
    env.WaitIdle();
    const Percentiles e = Of(echo_us), b = Of(beat_us), a = Of(apply_us);
    state.counters["echo_p99_us"] = e.p99;
    state.counters["heartbeat_p99_us"] = b.p99;
    state.counters["apply_p99_us"] = a.p99;
    state.counters["heartbeat_p99_ratio"] = b.p99 / e.p99;
    state.counters["failures"] = failures;
    std::printf(
        "echo p50 %.1f us p99 %.1f us; heartbeat p50 %.1f us p99 %.1f us (p99 ratio %.2f, goal <= 2); "
        "apply p50 %.1f us p99 %.1f us (p99 ratio %.2f); heartbeat p99 is %.4f%% of its 1000 ms timeout; "
        "failures %d\n",
        e.p50, e.p99, b.p50, b.p99, b.p99 / e.p99, a.p50, a.p99, a.p99 / e.p99, b.p99 / 10000.0, failures);
}
BENCHMARK(BM_MasterCallsVersusPlainEcho)->Iterations(20000)->UseRealTime();

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main(int argc, char** argv) {
    // As in service: trace lines are off, so their texts are never built.
    moruk::tevo::Logger::core_severity_level.store(2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
