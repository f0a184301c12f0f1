// The daemon's Put and Get calls per second, p50 and p99, in memory-store
// mode and in normal mode (shard databases on the simulated stream file
// system, their bytes in the simulated chunk store over the data path) in
// the same run: batches of 1 and 16 keys of 1 KiB values, 1 and 64
// synchronous callers over 4 connections, 8 shards. Prints both and the
// ratio normal / memory-store; the goal is normal-mode Get at 64 callers at
// least 0.8 of memory-store Get (reads served from memory). Then one caller's
// single-key Puts in normal mode at the info log level, printed with the
// client thread's mean WAL-append latency (its cc_append_lat records).
//
// Run it as root under test/netns-run (the data path's kernel TCP needs the
// launcher's 10.9.0.1); `taskset -c 0,1 test/netns-run build/prod/...` holds
// the bench process, the daemon and the simulators to two cores.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "brpc/channel.h"
#include "brpc/controller.h"
#include "kv/indexserver/server_main/normal_mode_test_util.h"
#include "service_rpc.pb.h"

namespace {

namespace kvt = moruk::tevo::kv::indexserver::testing;
using rpcbench::Drive;
using rpcbench::Result;
using namespace std::chrono_literals;

constexpr int kShards = 8;
constexpr int kConnections = 4;
constexpr size_t kValueBytes = 1024;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "normal mode bench: %s\n", why.c_str());
    std::_Exit(1);
}

struct Channels {
    explicit Channels(const std::string& endpoint) {
        for (int i = 0; i < kConnections; ++i) {
            brpc::ChannelOptions options;
            options.timeout_ms = 30000;
            options.connection_group = "bench-" + std::to_string(i);
            auto channel = std::make_unique<brpc::Channel>();
            if (channel->Init(endpoint.c_str(), &options) != 0) Fail("no channel");
            all.push_back(std::move(channel));
        }
    }
    brpc::Channel* For(int caller) { return all[static_cast<size_t>(caller % kConnections)].get(); }
    std::vector<std::unique_ptr<brpc::Channel>> all;
};

int CallsPerCaller(int callers, int batch) {
    const int total = batch == 1 ? 16000 : 2000;
    return std::max(20, total / callers);
}

std::string Key(int caller, int i, int k) {
    return "bench-" + std::to_string(caller) + "-" + std::to_string(i % 64) + "-" + std::to_string(k);
}

// Runs every case against the daemon at `endpoint`; results by case name.
std::map<std::string, Result> RunCases(const std::string& endpoint, const char* mode) {
    Channels channels(endpoint);
    const std::string value(kValueBytes, 'v');
    std::map<std::string, Result> out;
    for (int batch : {1, 16}) {
        for (int callers : {1, 64}) {
            int failed = 0;
            std::mutex mu;
            auto note_failure = [&] {
                std::lock_guard g(mu);
                ++failed;
            };
            auto put = [&](int c, int i) {
                tevorpcpb::KvBatchPutRequest request;
                request.set_shard_sn(1 + c % kShards);
                for (int k = 0; k < batch; ++k) {
                    auto* kv = request.add_records();
                    kv->set_key(Key(c, i, k));
                    kv->set_value(value);
                }
                tevorpcpb::KvBatchPutResponse response;
                brpc::Controller cntl;
                tevorpcpb::KvService_Stub(channels.For(c)).Put(&cntl, &request, &response, nullptr);
                if (cntl.Failed() || response.header().err().code() != 0) note_failure();
            };
            auto get = [&](int c, int i) {
                tevorpcpb::KvBatchGetRequest request;
                request.set_shard_sn(1 + c % kShards);
                for (int k = 0; k < batch; ++k) request.add_keys(Key(c, i, k));
                tevorpcpb::KvBatchGetResponse response;
                brpc::Controller cntl;
                tevorpcpb::KvService_Stub(channels.For(c)).Get(&cntl, &request, &response, nullptr);
                if (cntl.Failed() || response.header().err().code() != 0 ||
                    response.records_size() != batch)
                    note_failure();
            };
            const int calls = CallsPerCaller(callers, batch);
            const std::string suffix = " b" + std::to_string(batch) + " " + std::to_string(callers) + "c";
            out["put" + suffix] = Drive(callers, calls, put);
            out["get" + suffix] = Drive(callers, calls, get);
            if (failed != 0) std::fprintf(stderr, "%s%s: %d failed calls\n", mode, suffix.c_str(), failed);
        }
    }
    return out;
}

void SetLevel(const std::string& endpoint, const std::string& level) {
    std::ostringstream out, err;
    if (moruk::tevo::tools::RunClient({"--server", endpoint, "console", "log", "--set_level=" + level},
                                      out, err) != 0)
        Fail("log level not set: " + out.str() + err.str());
}
// Quiet daemon logs, as in production.
void Quiet(const std::string& endpoint) { SetLevel(endpoint, "warning"); }

// Samples and sum (µs) of a counter over the client thread's perf records
// ("NAME(us): samples:N max:.. min:.. sum:S aver:..") in the log.
std::pair<uint64_t, uint64_t> CounterTotals(const std::string& log, const std::string& name) {
    uint64_t samples = 0, sum = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string head = name + "(us): samples:";
        const size_t at = line.find(head);
        if (at == std::string::npos) continue;
        samples += std::stoull(line.substr(at + head.size()));
        sum += std::stoull(line.substr(line.find(" sum:", at) + 5));
    }
    return {samples, sum};
}

// One caller putting single keys at the info log level, for the client
// thread's own WAL-append latency (its perf records, one a second, come at
// info): the put's p50 beside the chunk append's mean.
void PutWithAppendLatency(kvt::Daemon& daemon, const std::string& endpoint) {
    Channels channels(endpoint);
    const std::string value(kValueBytes, 'v');
    const auto before = CounterTotals(daemon.Log(), "cc_append_lat");
    SetLevel(endpoint, "info");
    const Result r = Drive(1, 1500, [&](int c, int i) {
        tevorpcpb::KvBatchPutRequest request;
        request.set_shard_sn(1 + i % kShards);
        auto* kv = request.add_records();
        kv->set_key(Key(c, i, 0));
        kv->set_value(value);
        tevorpcpb::KvBatchPutResponse response;
        brpc::Controller cntl;
        tevorpcpb::KvService_Stub(channels.For(c)).Put(&cntl, &request, &response, nullptr);
    });
    // The period's record comes within a second.
    std::pair<uint64_t, uint64_t> after = before;
    for (int i = 0; i < 500 && after.first < before.first + 1000; ++i) {
        std::this_thread::sleep_for(10ms);
        after = CounterTotals(daemon.Log(), "cc_append_lat");
    }
    Quiet(endpoint);
    const uint64_t n = after.first - before.first;
    std::printf("normal put b1 1c at info: %.0f calls/s p50 %.1f us p99 %.1f us; WAL append "
                "(cc_append_lat) mean %.1f us over %llu appends\n",
                r.calls_per_s, r.p50_us, r.p99_us,
                n == 0 ? 0.0 : double(after.second - before.second) / double(n),
                static_cast<unsigned long long>(n));
}

std::map<std::string, Result> MemoryStore() {
    moruk::tevo::tools::SimSlotMaster master;
    if (master.Start("127.0.0.1:0") != 0) Fail("slot master did not start");
    const int port = kvt::PortHolder(false).port;
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    master.AssignAll(endpoint, kShards);
    kvt::Daemon daemon("127.0.0.1/32", port, "[kvmaster]\nkm_addr_list = " + master.Address() + "\n");
    daemon.Spawn({"-m"});
    if (!daemon.WaitServing() || !master.WaitReports(kShards, 60s)) Fail("memory-store daemon: " + daemon.Log());
    Quiet(endpoint);
    auto r = RunCases(endpoint, "memory-store");
    daemon.Signal(SIGTERM);
    daemon.Wait();
    return r;
}

std::map<std::string, Result> NormalMode() {
    kvt::NormalModeOptions options;
    options.daemon_extra = "[streamfs_client]\nsfs_client_perf_collect_period_sec = 1\n";
    kvt::NormalModeCluster cluster(options);
    if (const std::string e = cluster.StartPeers(); !e.empty()) Fail(e);
    cluster.streamfs.SetRecording(false);
    std::unique_ptr<kvt::Daemon> daemon = cluster.MakeDaemon();
    if (!cluster.StartDaemon(daemon.get(), kShards)) Fail("normal-mode daemon: " + daemon->Log());
    Quiet(cluster.endpoint);
    auto r = RunCases(cluster.endpoint, "normal");
    PutWithAppendLatency(*daemon, cluster.endpoint);
    daemon->Signal(SIGTERM);
    daemon->Wait();
    return r;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "normal mode bench: needs root (run it under test/netns-run)\n");
        return 77;
    }
    const auto mem = MemoryStore();
    const auto normal = NormalMode();
    std::printf("%-16s %12s %9s %9s   %12s %9s %9s   %7s\n", "case", "mem calls/s", "p50 us",
                "p99 us", "normal c/s", "p50 us", "p99 us", "ratio");
    for (const auto& [name, m] : mem) {
        const Result& n = normal.at(name);
        std::printf("%-16s %12.0f %9.1f %9.1f   %12.0f %9.1f %9.1f   %7.2f\n", name.c_str(),
                    m.calls_per_s, m.p50_us, m.p99_us, n.calls_per_s, n.p50_us, n.p99_us,
                    m.calls_per_s > 0 ? n.calls_per_s / m.calls_per_s : 0.0);
    }
    for (const char* name : {"get b1 64c", "get b16 64c"}) {
        const double ratio = normal.at(name).calls_per_s / mem.at(name).calls_per_s;
        std::printf("goal %s normal/memory-store >= 0.8: %.2f %s\n", name, ratio,
                    ratio >= 0.8 ? "met" : "NOT met");
    }
    return 0;
}
