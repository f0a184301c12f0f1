// The simulated stream file system's own rate, so that the client's
// benchmarks can show it is not their bottleneck: QueryInodeNo, OpenInode
// (read-only), UpdateInode (10 chunks) and List pages (pages of 4096, the
// client's default, of a 10,000-entry directory: 4096, 4096 and 1808
// entries in turn) from a raw load
// generator over loopback: 32 threads of synchronous calls over one channel
// (one connection, as the client has per server), every request recorded as
// tests see it. Baseline: the same calls against a bare
// ClientToMdsMetaService of the RPC library in this process that answers at
// once with an empty answer (a listing: the same page, prebuilt). Prints
// calls/s, the baseline's and the ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "brpc/server.h"
#include "streamfs_sim/sim_streamfs.h"

namespace {

namespace sfs = ::streamfs;
using moruk::tevo::tools::Master;
using moruk::tevo::tools::Mds;
using moruk::tevo::tools::SimStreamFs;
using Stub = sfs::ClientToMdsMetaService_Stub;

constexpr int kThreads = 32;
constexpr int kFiles = 1000;
constexpr int kDirEntries = 10000;
constexpr uint32_t kPage = 4096;
constexpr double kSeconds = 2.0;

// Answers at once: an empty answer, or for a listing the page the simulator
// would give (prebuilt), so only the simulator's own work is compared.
class BareMds : public sfs::ClientToMdsMetaService {
public:
    BareMds() {
        for (int i = 0; i < kDirEntries; ++i) {
            auto& page = pages_[std::min(i / static_cast<int>(kPage), 2)];
            auto* e = page.add_entrys();
            char buf[64];
            std::snprintf(buf, sizeof buf, "DBFS/big/%05d", i);
            e->set_path(buf);
        }
    }
    void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController*,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override {
        if (method->name() == "DealListRequest") {
            const auto& start = static_cast<const sfs::ListRequest&>(*request).start();
            const int page = start.empty() ? 0 : (std::atoi(start.c_str() + 9) + 1) / static_cast<int>(kPage);
            response->CopyFrom(pages_[std::min(page, 2)]);
        }
        done->Run();
    }

private:
    sfs::ListResponse pages_[3];
};

struct Target {
    std::string addr;
    sfs::MetaOPCommon name_header;
    sfs::MetaOPCommon inode_header;
};

std::string FileName(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "DBFS/bench/f%05d", i);
    return buf;
}

// One call of the op for worker w, round n; false when it failed.
bool CallOnce(Stub* stub, const Target& t, const std::string& op, int w, uint64_t n,
              const std::vector<uint64_t>& inodes) {
    brpc::Controller cntl;
    const int i = static_cast<int>((static_cast<uint64_t>(w) * 7919 + n) % kFiles);
    if (op == "QueryInodeNo") {
        sfs::QueryInodeNoRequest req;
        *req.mutable_info() = t.name_header;
        req.set_path(FileName(i));
        sfs::QueryInodeNoResponse rsp;
        stub->DealQueryInodeNoRequest(&cntl, &req, &rsp, nullptr);
        return !cntl.Failed() && rsp.response().r() == 0;
    }
    if (op == "OpenInode") {
        sfs::OpenInodeRequest req;
        *req.mutable_info() = t.inode_header;
        req.set_i_no(inodes[i]);
        req.set_mode(sfs::MODE_RO);
        sfs::OpenInodeResponse rsp;
        stub->DealOpenInodeRequest(&cntl, &req, &rsp, nullptr);
        return !cntl.Failed() && rsp.metainfo().r() == 0;
    }
    if (op == "UpdateInode") {
        sfs::UpdateInodeRequest req;
        *req.mutable_info() = t.inode_header;
        req.set_inode_no(inodes[i]);
        auto* info = req.mutable_inode_info();
        info->set_i_no(inodes[i]);
        info->set_modify_time(n);
        for (uint64_t c = 0; c < 10; ++c) {
            auto* chunk = info->add_data_map();
            chunk->set_chunk_id((1ull << 56) | (n << 8) | c);
            chunk->set_chunk_len(64u << 20);
            chunk->set_is_seal(c < 9);
        }
        sfs::UpdateInodeResponse rsp;
        stub->DealUpdateInodeRequest(&cntl, &req, &rsp, nullptr);
        return !cntl.Failed() && rsp.metainfo().r() == 0;
    }
    sfs::ListRequest req;  // List: pages from one of three starts
    *req.mutable_info() = t.name_header;
    req.set_dir_path("DBFS/big");
    const uint64_t page = n % 3;
    if (page > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "DBFS/big/%05d", static_cast<int>(page * kPage - 1));
        req.set_start(buf);
    }
    req.set_max_count(kPage);
    sfs::ListResponse rsp;
    stub->DealListRequest(&cntl, &req, &rsp, nullptr);
    return !cntl.Failed() && rsp.response().r() == 0 && rsp.entrys_size() > 0;
}

struct Rate {
    double calls_per_s = 0;
    uint64_t failed = 0;
};

Rate Measure(const Target& t, const std::string& op, const std::vector<uint64_t>& inodes, bool expect_ok) {
    brpc::Channel ch;
    brpc::ChannelOptions o;
    o.timeout_ms = 10000;
    o.max_retry = 0;
    if (ch.Init(t.addr.c_str(), &o) != 0) return {};
    Stub stub(&ch);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0}, failed{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                const bool ok = CallOnce(&stub, t, op, w, n, inodes);
                if (!ok && expect_ok) failed.fetch_add(1, std::memory_order_relaxed);
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    stop = true;
    for (auto& th : threads) th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {static_cast<double>(done.load()) / s, failed.load()};
}

}  // namespace

int main() {
    SimStreamFs sim;
    if (!sim.Start().empty()) return 1;
    // A client id and the map, through the master as a client gets them.
    brpc::Channel master;
    if (master.Init(sim.Address(Master(0)).c_str(), nullptr) != 0) return 1;
    sfs::ClientToFsMasterService_Stub mstub(&master);
    brpc::Controller cntl;
    sfs::ApplyClientIDRequest apply;
    apply.set_wwn("bench");
    sfs::ApplyClientIDResponse granted;
    mstub.DealApplyClientIDRequest(&cntl, &apply, &granted, nullptr);
    const sfs::FsMapInfo map = sim.Map("DBFS");
    Target sim_target{sim.Address(Mds(1)), {}, {}};
    for (auto* h : {&sim_target.name_header, &sim_target.inode_header}) {
        h->set_client_id(granted.client_id());
        h->set_mds_id(1);
        h->set_fs_id(map.fs_id());
        h->set_fs_ver(map.fs_version());
        h->set_fsmap_ver(map.map_version());
    }
    sim_target.name_header.mutable_shard_ver()->set_type(sfs::NAME_SHARD_VERSION);
    sim_target.name_header.mutable_shard_ver()->set_ver(map.shardrange_list(0).version());
    sim_target.inode_header.mutable_shard_ver()->set_type(sfs::INODE_SHARD_VERSION);
    sim_target.inode_header.mutable_shard_ver()->set_ver(map.inodeprefix_list(0).version());

    // The files, open read-write by this client so that it may update them.
    std::vector<uint64_t> inodes;
    for (int i = 0; i < kFiles; ++i) sim.CreatePath(FileName(i), sfs::FILE);
    for (int i = 0; i < kDirEntries; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "DBFS/big/%05d", i);
        sim.CreatePath(buf, sfs::FILE);
    }
    {
        brpc::Channel ch;
        ch.Init(sim_target.addr.c_str(), nullptr);
        Stub stub(&ch);
        for (int i = 0; i < kFiles; ++i) {
            moruk::tevo::tools::SimEntry e;
            sim.Lookup(FileName(i), &e);
            inodes.push_back(e.i_no);
            brpc::Controller c;
            sfs::OpenInodeRequest req;
            *req.mutable_info() = sim_target.inode_header;
            req.set_i_no(e.i_no);
            req.set_mode(sfs::MODE_RW);
            sfs::OpenInodeResponse rsp;
            stub.DealOpenInodeRequest(&c, &req, &rsp, nullptr);
            if (c.Failed() || rsp.metainfo().r() != 0) {
                std::fprintf(stderr, "cannot open %s read-write\n", FileName(i).c_str());
                return 1;
            }
        }
    }

    brpc::Server bare_server;
    BareMds bare;
    if (bare_server.AddService(&bare, brpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
        bare_server.Start("127.0.0.1:0", nullptr) != 0)
        return 1;
    Target bare_target = sim_target;
    bare_target.addr = "127.0.0.1:" + std::to_string(bare_server.listen_address().port);

    std::printf("%d threads of synchronous calls over one connection, %.0f s each\n", kThreads, kSeconds);
    std::printf("%-14s %12s %14s %8s %8s\n", "call", "sim calls/s", "bare calls/s", "ratio", "failed");
    for (const std::string op : {"QueryInodeNo", "OpenInode", "UpdateInode", "List"}) {
        const Rate s = Measure(sim_target, op, inodes, true);
        const Rate b = Measure(bare_target, op, inodes, false);
        std::printf("%-14s %12.0f %14.0f %8.2f %8llu\n", op == "List" ? "List(4096)" : op.c_str(), s.calls_per_s,
                    b.calls_per_s, b.calls_per_s > 0 ? s.calls_per_s / b.calls_per_s : 0.0,
                    static_cast<unsigned long long>(s.failed));
    }
    bare_server.Stop(0);
    bare_server.Join();
    sim.Stop();
    return 0;
}
