// Put and Get through the key-value front-end on a loopback server (RPC
// thread, shard worker, shard database on the in-memory file system, reply
// from the worker) for batches of 1, 16 and 128 keys with 1 KiB values and
// 1, 16 and 64 synchronous callers; beside the same batches as direct RocksDB
// calls on a shard database of the same file system, and beside the RPC
// core's echo on the same server, all measured in the same run. The summary
// prints the rates and their ratios.
//
// TEVO_BENCH_SERVER=host:port sends the key-value calls to a running daemon
// instead (shards 1 to 4 opened, e.g. by `TEVO_SLOTS=4 bash scripts/run`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_echo.pb.h"
#include "bench_echo_service.h"
#include "bench_util.h"
#include "brpc/channel.h"
#include "brpc/controller.h"
#include "kv/indexserver/rpc/front_end_test_util.h"
#include "tevo_log.h"

namespace {

namespace kvi = moruk::tevo::kv::indexserver;
using rpcbench::Drive;
using rpcbench::Result;

constexpr int kShards = 4;
constexpr size_t kValueBytes = 1024;


using rpcbench::EchoImpl;

// The front-ends with shards 1..kShards, and an echo service on its own
// loopback server of the same RPC library.
struct World {
    World() {
        for (int sn = 1; sn <= kShards; ++sn) {
            if (!front.OpenShard(sn)) std::abort();
        }
        echo_server.AddService(&echo, brpc::SERVER_DOESNT_OWN_SERVICE);
        if (echo_server.Start("127.0.0.1:0", nullptr) != 0) std::abort();
        const char* remote = std::getenv("TEVO_BENCH_SERVER");
        kv_endpoint = remote != nullptr ? remote : front.Endpoint();
        brpc::ChannelOptions options;
        options.timeout_ms = 30000;
        if (kv_channel.Init(kv_endpoint.c_str(), &options) != 0) std::abort();
        if (echo_channel.Init(butil::endpoint2str(echo_server.listen_address()).c_str(),
                              &options) != 0)
            std::abort();
        // Direct calls go to a database of their own on the same file system.
        if (!dbs.Open(kShards + 1,
                      {rocksdb::ColumnFamilyDescriptor("default", rocksdb::ColumnFamilyOptions())},
                      &direct)
                 .ok())
            std::abort();
    }
    ~World() {
        direct->Close().PermitUncheckedError();
        echo_server.Stop(0);
        echo_server.Join();
    }

    kvi::testing::FrontEndServer front{2};
    kvi::testing::TestDbs dbs;
    std::shared_ptr<moruk::tevo::kv::db::DB> direct;
    EchoImpl echo;
    brpc::Server echo_server;
    std::string kv_endpoint;
    brpc::Channel kv_channel;
    brpc::Channel echo_channel;
};

World& TheWorld() {
    static World* world = new World;  // lives to the end: the workers own shard state
    return *world;
}

std::string Key(int caller, int batch, int j) {
    return "c" + std::to_string(caller) + "-b" + std::to_string(batch) + "-" + std::to_string(j);
}

std::mutex g_mu;
// "op/batch:b/callers:c" -> (front-end, direct RocksDB); "echo/callers:c" -> echo.
std::map<std::string, std::pair<Result, Result>> g_results;
std::map<int, Result> g_echo;

int CallsFor(int callers, int batch) {
    const int total = batch >= 128 ? 1500 : 6000;
    return std::max(20, total / callers);
}

void BM_Echo(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    World& w = TheWorld();
    std::atomic<int> failed{0};
    Result r;
    for (auto _ : state) {
        r = Drive(callers, CallsFor(callers, 1), [&](int, int) {
            tevorpcbench::EchoService_Stub stub(&w.echo_channel);
            brpc::Controller cntl;
            tevorpcbench::EchoRequest req;
            req.set_message("hello");
            tevorpcbench::EchoResponse resp;
            stub.Echo(&cntl, &req, &resp, nullptr);
            if (cntl.Failed()) failed.fetch_add(1);
        });
    }
    state.counters["calls_per_s"] = r.calls_per_s;
    state.counters["p50_us"] = r.p50_us;
    state.counters["p99_us"] = r.p99_us;
    state.counters["failed"] = failed.load();
    std::lock_guard<std::mutex> lock(g_mu);
    g_echo[callers] = r;
}

void BM_KvOp(benchmark::State& state, bool put) {
    const int batch = static_cast<int>(state.range(0));
    const int callers = static_cast<int>(state.range(1));
    World& w = TheWorld();
    const std::string value(kValueBytes, 'v');
    const int calls = CallsFor(callers, batch);
    const int kBatches = 8;  // each call names one of a caller's 8 key batches
    std::atomic<int> failed{0};

    auto rpc_put = [&](int c, int i) {
        tevorpcpb::KvBatchPutRequest request;
        request.set_shard_sn(1 + c % kShards);
        for (int j = 0; j < batch; ++j) {
            auto* kv = request.add_records();
            kv->set_key(Key(c, i % kBatches, j));
            kv->set_value(value);
        }
        tevorpcpb::KvBatchPutResponse response;
        brpc::Controller cntl;
        tevorpcpb::KvService_Stub(&w.kv_channel).Put(&cntl, &request, &response, nullptr);
        if (cntl.Failed() || response.header().err().code() != 0) failed.fetch_add(1);
    };
    auto rpc_get = [&](int c, int i) {
        tevorpcpb::KvBatchGetRequest request;
        request.set_shard_sn(1 + c % kShards);
        for (int j = 0; j < batch; ++j) request.add_keys(Key(c, i % kBatches, j));
        tevorpcpb::KvBatchGetResponse response;
        brpc::Controller cntl;
        tevorpcpb::KvService_Stub(&w.kv_channel).Get(&cntl, &request, &response, nullptr);
        if (cntl.Failed() || response.header().err().code() != 0) failed.fetch_add(1);
    };
    auto direct_put = [&](int c, int i) {
        rocksdb::WriteBatch wb;
        for (int j = 0; j < batch; ++j) wb.Put(Key(c, i % kBatches, j), value);
        if (!w.direct->Write(rocksdb::WriteOptions(), &wb).ok()) failed.fetch_add(1);
    };
    auto direct_get = [&](int c, int i) {
        std::string v;
        for (int j = 0; j < batch; ++j) {
            if (!w.direct->Get(rocksdb::ReadOptions(), Key(c, i % kBatches, j), &v).ok())
                failed.fetch_add(1);
        }
    };
    if (!put) {
        // Every key a Get names exists, through both roads.
        for (int c = 0; c < callers; ++c) {
            for (int b = 0; b < kBatches; ++b) {
                rpc_put(c, b);
                direct_put(c, b);
            }
        }
    }
    Result rpc;
    Result direct;
    for (auto _ : state) {
        rpc = put ? Drive(callers, calls, rpc_put) : Drive(callers, calls, rpc_get);
        direct = put ? Drive(callers, calls, direct_put) : Drive(callers, calls, direct_get);
    }
    state.counters["calls_per_s"] = rpc.calls_per_s;
    state.counters["p50_us"] = rpc.p50_us;
    state.counters["p99_us"] = rpc.p99_us;
    state.counters["direct_calls_per_s"] = direct.calls_per_s;
    state.counters["failed"] = failed.load();
    std::lock_guard<std::mutex> lock(g_mu);
    g_results[std::string(put ? "put" : "get") + "/batch:" + std::to_string(batch) +
              "/callers:" + std::to_string(callers)] = {rpc, direct};
}

BENCHMARK(BM_Echo)->ArgName("callers")->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_KvOp, put, true)
    ->ArgNames({"batch", "callers"})
    ->ArgsProduct({{1, 16, 128}, {1, 16, 64}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_KvOp, get, false)
    ->ArgNames({"batch", "callers"})
    ->ArgsProduct({{1, 16, 128}, {1, 16, 64}})
    ->Iterations(1)
    ->UseRealTime();

void PrintSummary() {
    std::printf("\nkey-value front-end (%s) vs direct RocksDB vs echo, 1 KiB values\n",
                TheWorld().kv_endpoint.c_str());
    std::printf("%-26s %12s %9s %9s %12s %8s %10s\n", "case", "calls/s", "p50 us", "p99 us",
                "direct/s", "rpc/dir", "rpc/echo");
    for (const auto& [name, pair] : g_results) {
        const auto& [rpc, direct] = pair;
        const int callers = std::stoi(name.substr(name.rfind(':') + 1));
        const double echo = g_echo.count(callers) ? g_echo[callers].calls_per_s : 0;
        std::printf("%-26s %12.0f %9.1f %9.1f %12.0f %8.2f %10.2f\n", name.c_str(), rpc.calls_per_s,
                    rpc.p50_us, rpc.p99_us, direct.calls_per_s,
                    direct.calls_per_s > 0 ? rpc.calls_per_s / direct.calls_per_s : 0,
                    echo > 0 ? rpc.calls_per_s / echo : 0);
    }
    for (const auto& [callers, r] : g_echo) {
        std::printf("echo/callers:%-13d %12.0f %9.1f %9.1f\n", callers, r.calls_per_s, r.p50_us,
                    r.p99_us);
    }
    auto it = g_results.find("get/batch:1/callers:64");
    if (it != g_results.end() && g_echo.count(64)) {
        std::printf("goal: get at 64 callers >= 0.7 of echo: %.2f\n",
                    it->second.first.calls_per_s / g_echo[64].calls_per_s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Per-call log lines would measure the log, not the front-end.
    moruk::tevo::Logger::SetCoreSeverityLvl(moruk::tevo::severity::warning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    std::fflush(stdout);
    std::_Exit(0);  // the world is left running: its workers hold shard state
}
