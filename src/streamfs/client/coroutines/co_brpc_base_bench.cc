// A no-op file-system master call through the stream file system's call
// frame (a coroutine on the client thread, its stack from the pool, a cached
// channel, the test server on loopback) beside the same call made as a plain
// asynchronous call of the RPC library from the same client thread. Both take
// the same hops: a job onto the client thread, the RPC, the completion back
// onto the client thread as a job, then the waiting caller is woken. Each
// iteration runs one of each; "ratio" is frame / plain (goal: at most 1.3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "brpc/callback.h"
#include "brpc/controller.h"
#include "common/coroutine/test_coroutine_env.h"
#include "streamfs/client/coroutines/call_bench_util.h"
#include "common/log/logger.h"
#include "streamfs/client/coroutines/co_brpc_base.h"
#include "streamfs/client/coroutines/streamfs_test_server.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using common::coroutine::TestCoroutineEnv;

class NoopCall
    : public CoStreamFsClientBRPCCallBase<&::streamfs::ClientToFsMasterService_Stub::DealGetFSInfoRequest> {
public:
    using CoStreamFsClientBRPCCallBase::CoStreamFsClientBRPCCallBase;

protected:
    void PreEntry() override {}
    void PostEntry(int) override {}
    void SetRequestParam(::streamfs::GetFSInfoRequest*) override {}
    void DealRespons(::streamfs::GetFSInfoResponse* resp) override { ret_ = resp->r(); }
};

using bench::Flag;
using bench::PlainDone;
using bench::Since;
using PlainCall = bench::PlainCall<::streamfs::GetFSInfoRequest, ::streamfs::GetFSInfoResponse>;

void BM_FrameCallVersusPlainAsyncCall(benchmark::State& state) {
    testing::StreamFsTestServer server;
    if (server.Start() != 0) {
        state.SkipWithError("test server did not start");
        return;
    }
    TestCoroutineEnv env;
    const std::string addr = server.addr();
    brpc::ChannelOptions options;
    options.timeout_ms = 10000;
    options.connect_timeout_ms = 1000;
    options.max_retry = 0;
    brpc::Channel channel;
    channel.Init(addr.c_str(), &options);
    ::streamfs::ClientToFsMasterService_Stub stub(&channel);
    Flag flag;
    double plain_us = 0, frame_us = 0;
    int failures = 0;
    const uint64_t mapped_before = common::coroutine::StackPool::Default().mapped();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        env.Run([&] {
            auto* call = new PlainCall;
            stub.DealGetFSInfoRequest(&call->cntl, &call->request, &call->response,
                                      brpc::NewCallback(&PlainDone<PlainCall>, call, &env, &flag));
        });
        flag.Wait();
        plain_us += Since(t0);

        t0 = std::chrono::steady_clock::now();
        env.Spawn(std::make_shared<NoopCall>(addr), [&](CoroutineBase*, int r) {
            failures += r != 0;
            flag.Raise();
        });
        flag.Wait();
        frame_us += Since(t0);
    }
    env.WaitIdle();
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_us"] = plain_us / n;
    state.counters["frame_us"] = frame_us / n;
    state.counters["ratio"] = frame_us / plain_us;
    state.counters["failures"] = failures;
    state.counters["stacks_mapped"] = static_cast<double>(
        common::coroutine::StackPool::Default().mapped() - mapped_before);
    std::printf("frame call %.2f us, plain asynchronous call %.2f us, ratio %.3f (goal <= 1.3)\n",
                frame_us / n, plain_us / n, frame_us / plain_us);
}
BENCHMARK(BM_FrameCallVersusPlainAsyncCall)->Iterations(20000)->UseRealTime();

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
