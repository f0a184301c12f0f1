// The daemon's Put and Get calls per second, p50 and p99, in memory-store
// mode and in normal mode (shard databases on the simulated stream file
// system, their bytes in the simulated chunk store over the data path) in
// the same run: batches of 1 and 16 keys of 1 KiB values, 1 and 64
// synchronous callers over 4 connections, 8 shards, the daemons' 2 I/O
// workers; then 64 callers again on daemons with index_io_threads 4 (rows
// "w4"). Prints both and the ratio normal / memory-store. Then one caller's
// single-key Puts in normal mode at the info log level, printed with the
// client thread's mean WAL-append latency (its cc_append_lat records).
//
// The physical path, in the same run: the size of one WAL append as the
// chunk store receives it (its data-path WRITE records), and a kernel TCP
// ping-pong of that append (plus the data path's request block; the reply is
// the data path's reply block) between this process and tevo-tcp-pingpong
// processes on the data address, to one server and to two in parallel (the
// two replicas), blocking and busy-polling. Memory-store Put through the
// daemon is the RocksDB-with-WAL baseline. Each goal is printed with its
// verdict:
// - single-caller normal-mode Put p50 at most 0.8 of 2 x (memory-store Put
//   p50 + the ping-pong p50 to two servers in parallel, the faster of
//   blocking and busy-polling);
// - 64 callers over 8 shards with index_io_threads 4: normal-mode Put at
//   least 0.25 of memory-store Put;
// - Get at 64 callers at least 0.8 of memory-store Get.
//
// Then, in the same run, normal mode once more on each other data network
// (rdma and xrc over the soft verbs, pelk-dpdk where it can run), Put and
// Get of one key and of 16 at 1 and 64 callers, printed beside the kernel
// TCP rows with the ratio. Over the soft verbs, a software stand-in for an
// RDMA device, the figures are information only: they say nothing about
// hardware. A network this run cannot use is printed with the reason.
//
// `--short` makes a quarter of the calls of every case.
//
// Run it as root under test/netns-run --ib 1 (the data path's kernel TCP
// needs the launcher's 10.9.0.1, the RDMA kinds its soft verbs device);
// `taskset -c 0,1 test/netns-run build/prod/...` holds
// the bench process, the daemons, the simulators and the ping-pong peers to
// two cores, for the two-core rows (the first line says how many cores the
// run has).
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
#include "fixtures/ready_peer.h"
#include "indexserver/normal_mode_test_util.h"
#include "store/store_proto.h"
#include "service_rpc.pb.h"
#include "tcp_pingpong.h"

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

// With --short a quarter of the calls, for a run that must be brief.
int g_calls_divisor = 1;

int CallsPerCaller(int callers, int batch) {
    const int total = (batch == 1 ? 16000 : 2000) / g_calls_divisor;
    return std::max(20, total / callers);
}

std::string Key(int caller, int i, int k) {
    return "bench-" + std::to_string(caller) + "-" + std::to_string(i % 64) + "-" + std::to_string(k);
}

struct Shape {
    int batch;
    int callers;
};
const std::vector<Shape> kAllShapes{{1, 1}, {1, 64}, {16, 1}, {16, 64}};
// The rows of the daemons with index_io_threads 4.
const std::vector<Shape> kWideShapes{{1, 64}};
constexpr int kWideWorkers = 4;

// Runs the cases of `shapes` against the daemon at `endpoint`; results by
// case name ("put b1 64c" and `tag` after it).
std::map<std::string, Result> RunCases(const std::string& endpoint, const char* mode,
                                       const std::vector<Shape>& shapes, const std::string& tag = "") {
    Channels channels(endpoint);
    const std::string value(kValueBytes, 'v');
    std::map<std::string, Result> out;
    for (const Shape& shape : shapes) {
        {
            const int batch = shape.batch, callers = shape.callers;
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
            const std::string suffix =
                " b" + std::to_string(batch) + " " + std::to_string(callers) + "c" + tag;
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

// One single-key Put of caller c's i-th key, its shard by i.
void PutOne(Channels& channels, const std::string& value, int c, int i) {
    tevorpcpb::KvBatchPutRequest request;
    request.set_shard_sn(1 + i % kShards);
    auto* kv = request.add_records();
    kv->set_key(Key(c, i, 0));
    kv->set_value(value);
    tevorpcpb::KvBatchPutResponse response;
    brpc::Controller cntl;
    tevorpcpb::KvService_Stub(channels.For(c)).Put(&cntl, &request, &response, nullptr);
}

// One caller putting single keys at the info log level, for the client
// thread's own WAL-append latency (its perf records, one a second, come at
// info): the put's p50 beside the chunk append's mean.
void PutWithAppendLatency(kvt::Daemon& daemon, const std::string& endpoint) {
    Channels channels(endpoint);
    const std::string value(kValueBytes, 'v');
    const auto before = CounterTotals(daemon.Log(), "cc_append_lat");
    SetLevel(endpoint, "info");
    const Result r = Drive(1, 1500 / g_calls_divisor, [&](int c, int i) { PutOne(channels, value, c, i); });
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

// The daemons of this bench run 2 I/O workers (the test daemon's
// configuration); `workers` other than 0 sets the count in the node's own
// section, which comes last and overrides the global one.
void SetWorkers(kvt::Daemon& daemon, int workers) {
    if (workers != 0) std::ofstream(daemon.ConfigFile(), std::ios::app) << "index_io_threads = " << workers << "\n";
}

std::map<std::string, Result> MemoryStore(int workers, const std::vector<Shape>& shapes, const std::string& tag) {
    moruk::tevo::tools::SimSlotMaster master;
    if (master.Start("127.0.0.1:0") != 0) Fail("slot master did not start");
    // Held while the daemon lives: nobody else's server or connection takes it first.
    const kvt::PortHolder port_holder(kvt::PortHolder::kReserved);
    const int port = port_holder.port;
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    master.AssignAll(endpoint, kShards);
    kvt::Daemon daemon("127.0.0.1/32", port, "[kvmaster]\nkm_addr_list = " + master.Address() + "\n");
    SetWorkers(daemon, workers);
    daemon.Spawn({"-m"});
    if (!daemon.WaitServing() || !master.WaitReports(kShards, 60s)) Fail("memory-store daemon: " + daemon.Log());
    Quiet(endpoint);
    auto r = RunCases(endpoint, "memory-store", shapes, tag);
    daemon.Signal(SIGTERM);
    daemon.Wait();
    return r;
}

// The median size of the WAL appends the chunk store received (data and
// meta of its data-path WRITE records) over `puts` single-key Puts of one
// caller.
uint32_t AppendBytes(kvt::NormalModeCluster& cluster, int puts) {
    Channels channels(cluster.endpoint);
    const std::string value(kValueBytes, 'v');
    cluster.chunks->ReadLog(true);
    for (int i = 0; i < puts; ++i) PutOne(channels, value, 0, i);
    std::vector<uint32_t> sizes;
    for (const auto& rec : cluster.chunks->ReadLog(true))
        if (rec.face() == chunkstore_sim::DATA_FACE && rec.op() == ::store::WRITE)
            sizes.push_back(rec.data_length() + rec.meta_length());
    if (sizes.empty()) Fail("no data-path appends seen");
    std::sort(sizes.begin(), sizes.end());
    return sizes[sizes.size() / 2];
}

struct NormalRuns {
    std::map<std::string, Result> cases;
    uint32_t append_bytes = 0;
};

// Normal mode with the data path on `network`: the cases of `shapes`, on a
// daemon of the test configuration's 2 I/O workers.
std::map<std::string, Result> NormalModeOn(kvt::DataNetwork network, const std::vector<Shape>& shapes) {
    kvt::NormalModeOptions options;
    options.network = network;
    kvt::NormalModeCluster cluster(options);
    if (const std::string e = cluster.StartPeers(); !e.empty()) Fail(e);
    cluster.streamfs.SetRecording(false);
    std::unique_ptr<kvt::Daemon> daemon = cluster.MakeDaemon();
    if (!cluster.StartDaemon(daemon.get(), kShards))
        Fail(std::string("normal-mode daemon on ") + kvt::DataNetworkName(network) + ": " + daemon->Log());
    Quiet(cluster.endpoint);
    auto out = RunCases(cluster.endpoint, kvt::DataNetworkName(network), shapes);
    daemon->Signal(SIGTERM);
    daemon->Wait();
    return out;
}

NormalRuns NormalMode() {
    kvt::NormalModeOptions options;
    options.daemon_extra = "[streamfs_client]\nsfs_client_perf_collect_period_sec = 1\n";
    kvt::NormalModeCluster cluster(options);
    if (const std::string e = cluster.StartPeers(); !e.empty()) Fail(e);
    cluster.streamfs.SetRecording(false);
    NormalRuns out;
    std::string node;
    {
        std::unique_ptr<kvt::Daemon> daemon = cluster.MakeDaemon();
        node = daemon->node();
        if (!cluster.StartDaemon(daemon.get(), kShards)) Fail("normal-mode daemon: " + daemon->Log());
        Quiet(cluster.endpoint);
        out.append_bytes = AppendBytes(cluster, 200);
        out.cases = RunCases(cluster.endpoint, "normal", kAllShapes);
        PutWithAppendLatency(*daemon, cluster.endpoint);
        daemon->Signal(SIGTERM);
        daemon->Wait();
    }
    // The same node again, its shards reopened, with more workers.
    std::unique_ptr<kvt::Daemon> daemon = cluster.MakeDaemon(node);
    SetWorkers(*daemon, kWideWorkers);
    if (!cluster.StartDaemon(daemon.get(), cluster.master.Reports().size() + kShards))
        Fail("normal-mode daemon with " + std::to_string(kWideWorkers) + " workers: " + daemon->Log());
    Quiet(cluster.endpoint);
    out.cases.merge(RunCases(cluster.endpoint, "normal", kWideShapes, " w4"));
    daemon->Signal(SIGTERM);
    daemon->Wait();
    return out;
}

// The data path's request block before an append, and its reply block.
constexpr uint32_t kRequestBlock = 124;
constexpr uint32_t kReplyBlock = 80;

struct PhysicalPath {
    pingpong::Figures one, two, one_busy, two_busy;
};

PhysicalPath PingPong(uint32_t append_bytes) {
    moruk::tevo::test::ReadyPeer a({TEVO_PINGPONG_PATH, "10.9.0.1"});
    moruk::tevo::test::ReadyPeer b({TEVO_PINGPONG_PATH, "10.9.0.1"});
    if (a.Ports().size() != 1 || b.Ports().size() != 1) Fail("the ping-pong peers did not start");
    const int pa = a.Ports()[0], pb = b.Ports()[0];
    constexpr int kRounds = 4000;
    PhysicalPath p;
    for (uint32_t busy : {0u, 1u}) {
        const pingpong::Setup setup{kRequestBlock + append_bytes, kReplyBlock, busy};
        (busy ? p.one_busy : p.one) = pingpong::Run("10.9.0.1", {pa}, setup, kRounds);
        (busy ? p.two_busy : p.two) = pingpong::Run("10.9.0.1", {pa, pb}, setup, kRounds);
    }
    for (const auto* f : {&p.one, &p.two, &p.one_busy, &p.two_busy})
        if (!f->ok) Fail("a ping-pong connection failed");
    return p;
}

int Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--short") {
            g_calls_divisor = 4;
        } else {
            std::fprintf(stderr, "usage: normal_mode_bench [--short]\n");
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "normal mode bench: needs root (run it under test/netns-run)\n");
        return 77;
    }
    std::printf("normal mode bench on %d cores\n", Cores());
    auto mem = MemoryStore(0, kAllShapes, "");
    mem.merge(MemoryStore(kWideWorkers, kWideShapes, " w4"));
    const NormalRuns normal_runs = NormalMode();
    const auto& normal = normal_runs.cases;
    const PhysicalPath path = PingPong(normal_runs.append_bytes);
    std::printf("%-16s %12s %9s %9s   %12s %9s %9s   %7s\n", "case", "mem calls/s", "p50 us",
                "p99 us", "normal c/s", "p50 us", "p99 us", "ratio");
    for (const auto& [name, m] : mem) {
        const Result& n = normal.at(name);
        std::printf("%-16s %12.0f %9.1f %9.1f   %12.0f %9.1f %9.1f   %7.2f\n", name.c_str(),
                    m.calls_per_s, m.p50_us, m.p99_us, n.calls_per_s, n.p50_us, n.p99_us,
                    m.calls_per_s > 0 ? n.calls_per_s / m.calls_per_s : 0.0);
    }
    const uint32_t ping_bytes = kRequestBlock + normal_runs.append_bytes;
    std::printf("physical path: WAL append of a 1 KiB put %u bytes; kernel TCP ping-pong %u bytes out, "
                "%u back:\n", normal_runs.append_bytes, ping_bytes, kReplyBlock);
    auto row = [](const char* what, const pingpong::Figures& f) {
        std::printf("  %-36s p50 %7.1f us p99 %7.1f us\n", what, f.p50_us, f.p99_us);
    };
    row("one server, blocking", path.one);
    row("two servers in parallel, blocking", path.two);
    row("one server, busy-polling", path.one_busy);
    row("two servers in parallel, busy-polling", path.two_busy);
    const Result& mem_put = mem.at("put b1 1c");
    const Result& put = normal.at("put b1 1c");
    std::printf("  RocksDB Put with the WAL (memory-store put b1 1c)  p50 %7.1f us p99 %7.1f us\n",
                mem_put.p50_us, mem_put.p99_us);

    // The floor is the faster way the machine can make the round trip.
    const double trip = std::min(path.two.p50_us, path.two_busy.p50_us);
    const double bound = 2 * (mem_put.p50_us + trip);
    std::printf("goal put b1 1c normal p50 / (2 x (memory-store p50 %.1f + replicated round trip %.1f) = "
                "%.1f us) <= 0.8: p50 %.1f us p99 %.1f us, ratio p50/bound %.2f %s\n",
                mem_put.p50_us, trip, bound, put.p50_us, put.p99_us, put.p50_us / bound,
                Verdict(put.p50_us <= 0.8 * bound));
    {
        const double ratio = normal.at("put b1 64c w4").calls_per_s / mem.at("put b1 64c w4").calls_per_s;
        std::printf("goal put b1 64c w4 (8 shards, index_io_threads %d) normal/memory-store >= 0.25: %.2f %s\n",
                    kWideWorkers, ratio, Verdict(ratio >= 0.25));
    }
    for (const char* name : {"get b1 64c", "get b16 64c", "get b1 64c w4"}) {
        const double ratio = normal.at(name).calls_per_s / mem.at(name).calls_per_s;
        std::printf("goal %s normal/memory-store >= 0.8: %.2f %s\n", name, ratio, Verdict(ratio >= 0.8));
    }

    // The other data networks, beside kernel TCP (information only).
    for (const kvt::DataNetwork network : {kvt::DataNetwork::kRdma, kvt::DataNetwork::kXrc,
                                           kvt::DataNetwork::kPelkDpdk}) {
        const char* name = kvt::DataNetworkName(network);
        if (const std::string why = kvt::DataNetworkUnavailable(network); !why.empty()) {
            std::printf("data network %s: not run (%s)\n", name, why.c_str());
            continue;
        }
        const auto other = NormalModeOn(network, kAllShapes);
        std::printf("data network %s beside kernel-tcp (normal mode; %s):\n", name,
                    kvt::IsRdmaNetwork(network) ? "soft verbs, information only" : "information only");
        std::printf("  %-14s %12s %9s %9s   %12s %9s %9s   %7s\n", "case", "tcp c/s", "p50 us", "p99 us",
                    (std::string(name) + " c/s").c_str(), "p50 us", "p99 us", "ratio");
        for (const auto& [case_name, r] : other) {
            const Result& t = normal.at(case_name);
            std::printf("  %-14s %12.0f %9.1f %9.1f   %12.0f %9.1f %9.1f   %7.2f\n", case_name.c_str(),
                        t.calls_per_s, t.p50_us, t.p99_us, r.calls_per_s, r.p50_us, r.p99_us,
                        t.calls_per_s > 0 ? r.calls_per_s / t.calls_per_s : 0.0);
        }
    }
    return 0;
}
