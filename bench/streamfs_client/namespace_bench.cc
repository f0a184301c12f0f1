// The namespace operations through the client's blocking calls against the
// simulated metadata servers on loopback (two servers, three name shards):
// create, stat, rename and delete of files, and the listing of a 10,000-entry
// directory spread over the three shards; beside the raw round trip of one
// metadata-server call (a synchronous RPC from the bench thread, the same
// request a stat sends first) measured in the same run, rounds alternating,
// medians printed. One caller: the figures are latencies, not capacity.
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
#include "streamfs/client/co_filesystem_op.h"
#include "streamfs/client/filesystem.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client {
namespace {

namespace sfs = ::streamfs;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr int kRawCalls = 2000;
constexpr int kListEntries = 10000;
constexpr int kLists = 3;
constexpr int kRounds = 5;

// One round of n calls of fn(i): mean and median microseconds per call;
// both -1 when a call failed.
struct Round {
    double mean = 0;
    double p50 = 0;
};

template <typename F>
Round Measure(int n, F fn) {
    std::vector<double> lat;
    lat.reserve(n);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto c0 = Clock::now();
        if (fn(i) != 0) return Round{-1, -1};
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
    }
    const double total = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::sort(lat.begin(), lat.end());
    return Round{total / n, lat[lat.size() / 2]};
}

// Each field's median over the rounds.
Round MedianOf(std::vector<Round> v) {
    auto med = [&](double Round::*f) {
        std::vector<double> x;
        for (const Round& r : v) x.push_back(r.*f);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    return Round{med(&Round::mean), med(&Round::p50)};
}

int Run() {
    store::cc::ChunkClientSetUseBrpc();
    if (Client::GlobalInit(1) != 0) return 1;
    tools::SimStreamFs sim;
    tools::SimStreamFsConfig c;
    c.lease_seconds = 3600;
    c.mds = 2;
    tools::SimFsConfig fsc;
    fsc.splits = {"DBFS/d/h", "DBFS/d/p"};
    fsc.shard_mds = {1, 2, 1};
    c.filesystems = {fsc};
    if (!sim.Configure(c).empty() || !sim.Start().empty()) return 1;
    sim.SetRecording(false);
    std::shared_ptr<Client> client = testing::StartBenchClient(sim, "nsbench");
    uint32_t fs_id = 0;
    if (client->MountFS("DBFS", fs_id) != 0) return 1;

    // The listed directory: names 'a'..'x' spread over the three shards.
    sim.CreatePath("DBFS/d", sfs::DIR);
    for (int i = 0; i < kListEntries; ++i) {
        sim.CreatePath("DBFS/d/" + std::string(1, static_cast<char>('a' + i % 24)) + std::to_string(i), sfs::FILE);
    }
    if (client->CreateDir(fs_id, "b") != 0 || client->CreateFile(fs_id, "b/probe") != 0) return 1;

    // The raw call: the stat's first request, routed as the client routes it.
    sfs::QueryInodeNoRequest raw_req;
    std::string raw_addr;
    {
        std::promise<void> done;
        client->SubmitJob(
            [&] {
                NamesShardInfo shard;
                std::shared_ptr<FileSystem> fs = client->GetMountedFS(fs_id);
                if (fs && fs_op_detail::LookupNameShard(*fs, client->lease().client_id, "DBFS/b/probe", shard) == 0) {
                    shard.ToProtoOpComm(raw_req.mutable_info());
                    raw_addr = shard.addr;
                }
                done.set_value();
            },
            kJobPrioCaller);
        done.get_future().wait();
    }
    raw_req.set_path("DBFS/b/probe");
    brpc::Channel ch;
    if (raw_addr.empty() || ch.Init(raw_addr.c_str(), nullptr) != 0) return 1;
    sfs::ClientToMdsMetaService_Stub stub(&ch);
    auto raw_call = [&](int) {
        brpc::Controller cntl;
        sfs::QueryInodeNoResponse rsp;
        stub.DealQueryInodeNoRequest(&cntl, &raw_req, &rsp, nullptr);
        return cntl.Failed() ? 1 : rsp.response().r();
    };

    std::vector<Round> raw, create, stat, rename, del, list;
    size_t listed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(round) + "_";
        raw.push_back(Measure(kRawCalls, raw_call));
        create.push_back(Measure(kFiles, [&](int i) { return client->CreateFile(fs_id, "b/f" + tag + std::to_string(i)); }));
        stat.push_back(Measure(kFiles, [&](int i) {
            FileStat st;
            return client->Stat(fs_id, "b/f" + tag + std::to_string(i), st);
        }));
        rename.push_back(Measure(kFiles, [&](int i) {
            return client->RenameFile(fs_id, "b/f" + tag + std::to_string(i), "b/g" + tag + std::to_string(i));
        }));
        del.push_back(Measure(kFiles, [&](int i) { return client->DeleteFile(fs_id, "b/g" + tag + std::to_string(i)); }));
        list.push_back(Measure(kLists, [&](int) {
            std::vector<DirEntry> entries;
            const int32_t r = client->ListDir(fs_id, "d", entries);
            listed = entries.size();
            return r;
        }));
    }
    const Round raw_us = MedianOf(raw);
    std::printf("raw MDS round trip (QueryInodeNo, synchronous RPC): mean %8.2f us  p50 %8.2f us  %9.0f calls/s\n",
                raw_us.mean, raw_us.p50, 1e6 / raw_us.mean);
    int bad = 0;
    auto print = [&](const char* what, const std::vector<Round>& v, const char* note) {
        for (const Round& r : v) {
            if (r.mean < 0) {
                std::printf("%-8s FAILED\n", what);
                ++bad;
                return;
            }
        }
        const Round m = MedianOf(v);
        std::printf("%-8s mean %10.2f us  p50 %10.2f us  %9.1f ops/s  mean %6.2f x raw  p50 %6.2f x raw  (%s)\n", what,
                    m.mean, m.p50, 1e6 / m.mean, m.mean / raw_us.mean, m.p50 / raw_us.p50, note);
    };
    print("create", create, "1 MDS call");
    print("stat", stat, "2 MDS calls, empty file");
    print("rename", rename, "1 MDS call");
    print("delete", del, "1 MDS call");
    print("list", list, "10,000 entries, 3 shards, pages of 4096");
    std::printf("list: %zu entries per listing (want %d)\n", listed, kListEntries);
    if (listed != static_cast<size_t>(kListEntries)) ++bad;
    client->Stop();
    client.reset();
    ChunkClientWrapper::SetFactoryForTest(nullptr);
    return bad == 0 ? 0 : 1;
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main() { return moruk::tevo::streamfs::client::Run(); }
