// Opens and closes per second through the client's blocking calls against
// the simulated metadata servers on loopback (one caller): a read-only open
// and its close, a read-write open and its close, and a read-write open of a
// missing file (query, create, query, open) with its close; beside the raw
// round trip of one metadata call (QueryInodeNo, a synchronous call of the
// RPC library from the caller's thread) measured in the same run. Rounds
// alternate; each figure is the median over the rounds. Printed: operations
// per second, microseconds per operation and that time in raw round trips
// (an open and close sends three requests, the open with create five).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/client.h"
#include "streamfs_client/client_bench_util.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/client_mount.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"
#include "streamfs/client/filesystem.h"
#include "streamfs_sim/sim_streamfs.h"
#include "mds_client.pb.h"

namespace moruk::tevo::streamfs::client {
namespace {

using Clock = std::chrono::steady_clock;

// Microseconds per call of op over n calls.
double UsPer(int n, const std::function<bool(int)>& op, int* failed) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!op(i)) ++*failed;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int Run() {
    // As in service: trace and debug lines are off, so their texts are never built.
    Logger::core_severity_level.store(2);
    tools::SimStreamFs sim;
    if (!testing::StartBenchSim(sim)) return 1;
    std::shared_ptr<Client> client = testing::StartBenchClient(sim, "openbench");
    if (client->state() != Client::kStateRunning) return 1;
    sim.SetRecording(false);
    if (!sim.CreatePath("DBFS/bench/f", ::streamfs::FILE)) return 1;
    uint32_t fs_id = 0;
    if (client->MountFS("DBFS", fs_id) != 0) return 1;

    // The raw call's header, as the client would route it.
    ::streamfs::QueryInodeNoRequest raw;
    std::string mds_addr;
    std::promise<bool> routed;
    client->SubmitJob(
        [&] {
            PathInfo info;
            std::shared_ptr<FileSystem> fs = client->GetMountedFS(fs_id);
            const bool ok = fs && fs->PathMapping("DBFS/bench/f", info);
            if (ok) {
                NamesShardInfo shard;
                shard.FromMapPathInfo(&info, fs_id, client->lease().client_id);
                shard.ToProtoOpComm(raw.mutable_info());
                mds_addr = shard.addr;
            }
            routed.set_value(ok);
        },
        kJobPrioCaller);
    if (!routed.get_future().get()) return 1;
    raw.set_path("DBFS/bench/f");
    brpc::Channel ch;
    brpc::ChannelOptions o;
    o.timeout_ms = 10000;
    o.max_retry = 0;
    if (ch.Init(mds_addr.c_str(), &o) != 0) return 1;
    ::streamfs::ClientToMdsMetaService_Stub stub(&ch);

    int failed = 0;
    int created = 0;
    auto raw_call = [&](int) {
        brpc::Controller cntl;
        ::streamfs::QueryInodeNoResponse rsp;
        stub.DealQueryInodeNoRequest(&cntl, &raw, &rsp, nullptr);
        return !cntl.Failed() && rsp.response().r() == 0;
    };
    auto open_close = [&](FileOpenMode mode) {
        return [&, mode](int) {
            uint32_t fd = 0;
            return client->OpenFile(fs_id, "/bench/f", fd, mode) == 0 && client->CloseFile(fd) == 0;
        };
    };
    auto create_open_close = [&](int) {
        uint32_t fd = 0;
        const std::string path = "/bench/n" + std::to_string(created++);
        return client->OpenFile(fs_id, path, fd, kFileOpenReadWrite) == 0 && client->CloseFile(fd) == 0;
    };

    constexpr int kRounds = 5;
    constexpr int kRaw = 2000;
    constexpr int kOps = 400;
    std::vector<double> rtt, ro, rw, cr;
    for (int round = 0; round < kRounds; ++round) {
        rtt.push_back(UsPer(kRaw, raw_call, &failed));
        ro.push_back(UsPer(kOps, open_close(kFileOpenReadOnly), &failed));
        rw.push_back(UsPer(kOps, open_close(kFileOpenReadWrite), &failed));
        cr.push_back(UsPer(kOps, create_open_close, &failed));
    }
    const double base = Median(rtt);
    std::printf("raw QueryInodeNo round trip      %8.1f us  %8.0f calls/s\n", base, 1e6 / base);
    const struct {
        const char* what;
        double us;
        int requests;
    } rows[] = {
        {"read-only open + close", Median(ro), 3},
        {"read-write open + close", Median(rw), 3},
        {"create + open + close", Median(cr), 5},
    };
    for (const auto& r : rows) {
        std::printf("%-32s %8.1f us  %8.0f ops/s  = %5.2f raw round trips (%d requests)\n", r.what, r.us, 1e6 / r.us,
                    r.us / base, r.requests);
    }
    std::printf("failed calls: %d\n", failed);
    benchmark::DoNotOptimize(created);
    client->Stop();
    client.reset();
    ChunkClientWrapper::SetFactoryForTest(nullptr);
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main() { return moruk::tevo::streamfs::client::Run(); }
