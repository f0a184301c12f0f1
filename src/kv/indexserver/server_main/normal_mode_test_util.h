// The whole system in normal mode, for the end-to-end tests and the
// benchmark: the simulated stream file system in this process (2 masters,
// 2 metadata servers, "DBFS" on data pool 1 with its name shards split so the
// shard directories fall on both), the simulated chunk store as a child
// process (pool 1 replicated over two servers, the data face on the
// launcher's 10.9.0.1, every shard also kept in a directory so its bytes can
// be read), the simulated slot master, and the daemon as a subprocess in
// normal mode. The process must run under test/netns-run: kernel TCP has no
// route to 127.0.0.1, so the data path uses the dummy address. The data
// network (`DataNetwork`) is the chunk client's and the daemon's own data
// listener's: kernel TCP, or an RDMA kind over the soft verbs device tree
// (test/netns-run --ib 1), on the simulator's data face as well.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/mount.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chunkstore_sim/chunkstore_sim.pb.h"
#include "common/perf_clock.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "fixtures/temp_dir.h"
#include "kv/indexserver/server_main/daemon_test_util.h"
#include "kvclient/kv_client.h"
#include "slotmaster/sim_slot_master.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::kv::indexserver::testing {

// The simulator's lease clock: the hardware clock plus an offset a test moves
// forward (only this process reads it; the daemon keeps its own clock).
struct LeaseClock {
    static inline std::atomic<uint64_t> offset_ns{0};
    static uint64_t Now() {
        return common::PerfClock::HardwareNow() + offset_ns.load(std::memory_order_relaxed);
    }
    LeaseClock() { common::PerfClock::SetTestClock(&Now); }
    ~LeaseClock() {
        common::PerfClock::SetTestClock(nullptr);
        offset_ns.store(0);
    }
    void Advance(std::chrono::nanoseconds d) { offset_ns.fetch_add(static_cast<uint64_t>(d.count())); }
};

// The data networks a cluster runs on. One more kind is one more value here,
// with its name, its keys and the simulator's options below.
enum class DataNetwork { kKernelTcp, kRdma, kXrc, kPelkDpdk };

// Its name in the configuration and scripts, and as a test parameter.
inline const char* DataNetworkName(DataNetwork n) {
    static constexpr const char* kNames[] = {"kernel-tcp", "rdma", "xrc", "pelk-dpdk"};
    return kNames[static_cast<int>(n)];
}
inline std::string DataNetworkTestName(DataNetwork n) {
    static constexpr const char* kNames[] = {"KernelTcp", "Rdma", "Xrc", "PelkDpdk"};
    return kNames[static_cast<int>(n)];
}

// For GoogleTest's parameter lines.
inline void PrintTo(DataNetwork n, std::ostream* os) { *os << DataNetworkName(n); }

inline bool IsRdmaNetwork(DataNetwork n) { return n == DataNetwork::kRdma || n == DataNetwork::kXrc; }

// Why this process cannot run a cluster on `n`; "" when it can.
inline std::string DataNetworkUnavailable(DataNetwork n) {
    std::error_code ec;
    switch (n) {
        case DataNetwork::kKernelTcp:
            return "";
        case DataNetwork::kRdma:
        case DataNetwork::kXrc:
            // The soft verbs find their devices and registry there (test/netns-run --ib N).
            if (!std::filesystem::exists("/sys/class/infiniband/soft0", ec) ||
                !std::filesystem::is_directory("/sys/class/.softverbs", ec))
                return std::string(DataNetworkName(n)) +
                       " needs the soft verbs device tree (run under test/netns-run --ib 1)";
            return "";
        case DataNetwork::kPelkDpdk:
            return "the user-space TCP data path (pelk-dpdk) is not part of this tree, and the chunk "
                   "store simulator's data face serves kernel-tcp, rdma and xrc only";
    }
    return "unknown data network";
}

struct NormalModeOptions {
    DataNetwork network = DataNetwork::kKernelTcp;  // the data path's network
    bool rpc_chunk = false;             // chunk I/O over the RPC library instead of the data path
    uint64_t chunk_size = 64ull << 20;  // pool 1's chunk size
    int shards = 8;
    uint32_t lease_seconds = 30;
    std::string daemon_extra;           // more [global] keys of the daemon
    // The chunk client's connections: "DEDICATED" (one per server and
    // thread), or "" for the configuration's default ("SHARED": the
    // daemon's threads share one connection per server).
    std::string conn_type = "DEDICATED";
};

inline constexpr int kChunkDataPort = 7350;

inline std::string ChunkScenario(uint64_t chunk_size) {
    return R"({"pools": [{"poolId": 1, "chunkSize": )" + std::to_string(chunk_size) +
           R"(, "totalPgCnt": 4, "replicas": 2, "stripeUnit": 4096, "cdmapVer": 1}],
  "servers": [{"name": "a", "dataPort": )" + std::to_string(kChunkDataPort) +
           R"(, "vdisks": [{"vdiskId": 1}]},
              {"name": "b", "dataPort": )" + std::to_string(kChunkDataPort) +
           R"(, "vdisks": [{"vdiskId": 2}]}],
  "masters": [{}]})";
}

// The chunk client's data path as the simulated chunk servers serve it: the
// network `n`, no data checksum, the connection kind `conn_type` (or the
// configuration's default when it is empty). [global] keys.
inline std::string ChunkDataPathKeys(const std::string& conn_type = "DEDICATED",
                                     DataNetwork n = DataNetwork::kKernelTcp) {
    const std::string type = IsRdmaNetwork(n) ? "rdma" : DataNetworkName(n);
    std::string keys = "cc_data_network_type = " + type + "\ncc_channel_transport_type = " + type + "\n";
    if (IsRdmaNetwork(n)) keys += std::string("rdma_transport_mode = ") + (n == DataNetwork::kXrc ? "xrc" : "rc") + "\n";
    return keys + (conn_type.empty() ? std::string() : "cc_conn_type = " + conn_type + "\n") +
           "enable_data_crc = false\n";
}

// The daemon's own data network on `n`, for its node's section (which comes
// after [global]'s kernel-TCP keys). Over an RDMA kind the layer starts on
// "rdma" and carves each domain's receive requests (about 17 KiB each) out of
// the registered memory: the RC kind sizes its pool for 128 queue pairs of
// 3 x 256 requests plus 256 a worker, about 1.7 GB per domain, the XRC kind
// for its workers only; the daemon has two domains (the high-priority twin),
// and the layer doubles the size for them. So RC gets 2 GiB (4 GiB of
// address space, little of it resident), XRC 512 MiB.
inline std::string DaemonDataNetworkKeys(DataNetwork n) {
    if (!IsRdmaNetwork(n)) return "";
    return "ks_data_network_type = rdma\nindex_rc_mem = 2147483648\nindex_xrc_mem = 536870912\n";
}

// What the daemon's network layer logs at its start on `n` (it starts on
// that network alone).
inline std::string DaemonNetworkLine(DataNetwork n) {
    if (!IsRdmaNetwork(n)) return std::string("data network type: ") + DataNetworkName(n) + ",";
    return std::string("data network type: rdma, rdma transport mode: ") + (n == DataNetwork::kXrc ? "xrc" : "rc") + ",";
}

// The simulator's options for its data face on `n`.
inline std::vector<std::string> DataFaceArgs(DataNetwork n) {
    if (!IsRdmaNetwork(n)) return {};
    return {"--data-net", "rdma", "--data-mode", n == DataNetwork::kXrc ? "xrc" : "rc"};
}

// The XRC kind shares its domain through the host-wide "/tmp/xrc_domain": on
// `n` xrc, this process's mount namespace (test/netns-run's) and its children
// get a /tmp of their own, once; call it before making files in /tmp.
inline bool OwnTmpFor(DataNetwork n) {
    if (n != DataNetwork::kXrc) return false;
    static const bool mounted = DataNetworkUnavailable(DataNetwork::kXrc).empty() &&
                                ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    return mounted;
}

// The hang guard of a cluster's waits for its daemon's start and shards.
inline constexpr std::chrono::seconds kClusterHangGuard{120};

class NormalModeCluster {
    const bool own_tmp_;  // first: before any member makes a file

public:
    using Result = std::pair<int, std::string>;  // status, standard output then error

    explicit NormalModeCluster(NormalModeOptions options = {})
        : own_tmp_(OwnTmpFor(options.network)), options_(std::move(options)) {}

    // Starts the simulators; "" or what failed (the network's own reason
    // when this process cannot run it).
    std::string StartPeers() {
        if (std::string why = DataNetworkUnavailable(options_.network); !why.empty()) return why;
        tools::SimStreamFsConfig config;
        config.masters = 2;
        config.mds = 2;
        config.lease_seconds = options_.lease_seconds;
        tools::SimFsConfig dbfs;
        dbfs.splits = {"DBFS/index-5"};
        dbfs.shard_mds = {1, 2};
        config.filesystems = {dbfs};
        if (std::string e = streamfs.Configure(config); !e.empty()) return "streamfs: " + e;
        if (std::string e = streamfs.Start(); !e.empty()) return "streamfs: " + e;
        chunk_dir_ = std::string(chunk_dir_holder_.path()) + "/store";
        std::filesystem::create_directories(chunk_dir_);
        std::vector<std::string> args = {"--dir", chunk_dir_};
        for (std::string& a : DataFaceArgs(options_.network)) args.push_back(std::move(a));
        chunks = std::make_unique<test::ChunkStoreSimPeer>(TEVO_CHUNKSTORE_SIM_PATH,
                                                           ChunkScenario(options_.chunk_size), args);
        if (!chunks->ready()) return "chunk store did not start";
        // A 30 s slot master lease, as the file system's default: on two
        // loaded cores the daemon's calls stall for seconds while it opens
        // its shards, and the cases are not about a 10 s lease.
        master.SetTtl(30000);
        if (master.Start("127.0.0.1:0") != 0) return "slot master did not start";
        master.AssignAll(endpoint, options_.shards);
        return "";
    }

    // A new daemon process (not yet spawned) on `node` ("" a fresh name) and
    // this cluster's control port; `port` 0 takes the cluster's endpoint.
    std::unique_ptr<Daemon> MakeDaemon(const std::string& node = "", int port = 0) {
        const std::string& cm = chunks->addresses().masters(0);
        auto d = std::make_unique<Daemon>(
            "127.0.0.1/32", port == 0 ? port_ : port,
            "fm_addr_list = " + streamfs.MasterList() + "\ncm_addr_list = " + cm +
                "\nks_use_rpc_chunk = " + (options_.rpc_chunk ? "1" : "0") +
                "\n" + ChunkDataPathKeys(options_.conn_type, options_.network) + options_.daemon_extra +
                "[kvmaster]\nkm_addr_list = " + master.Address() + "\n",
            node);
        // The node's own section, the file's last, puts the data path on dummy0.
        std::ofstream(d->ConfigFile(), std::ios::app)
            << "data_network_addr = 10.9.0.1\n" << DaemonDataNetworkKeys(options_.network);
        return d;
    }

    // Starts `d` and waits until it serves and `reports` slot reports in all
    // reached the master.
    ::testing::AssertionResult StartDaemon(Daemon* d, size_t reports) {
        d->Spawn({});
        // A cluster's daemon opens its shards on the simulated file system:
        // a longer guard than the others, inside the program's 240 s.
        if (!d->WaitServing(kClusterHangGuard))
            return ::testing::AssertionFailure() << "not serving\n" << d->Stderr() << d->Log();
        if (!master.WaitReports(reports, kClusterHangGuard))
            return ::testing::AssertionFailure() << "reports " << master.Reports().size() << "\n"
                                                 << d->Log();
        return ::testing::AssertionSuccess();
    }

    Result Client(std::vector<std::string> args, const std::string& server = "") {
        args.insert(args.begin(), {"--server", server.empty() ? endpoint : server, "--timeout-ms",
                                   "20000"});
        std::ostringstream out, err;
        const int status = tools::RunClient(args, out, err);
        return {status, out.str() + err.str()};
    }
    std::string Run(std::vector<std::string> args) { return Client(std::move(args)).second; }
    // Polls until the client's answer is `want`.
    bool Eventually(const std::vector<std::string>& args, const std::string& want) {
        return PollUntil([&] { return Run(args) == want; });
    }

    // The bytes of a chunk as the chunk store keeps them on vdisk `vdisk`.
    std::string ChunkBytes(uint32_t vdisk, uint64_t chunk_id) const {
        std::ostringstream name;
        name << std::hex << chunk_id;
        return ReadAll(std::filesystem::path(chunk_dir_) / std::to_string(vdisk) /
                       (name.str() + ".data"));
    }
    // A file's bytes as the metadata server's chunk list names them and the
    // chunk store holds them: a sealed chunk cut at its listed length, an
    // unsealed one (its length is the chunk store's until it is sealed)
    // whole, each from the first vdisk that has it; false when the path is
    // not a file or a chunk is missing or short.
    bool FileBytes(const std::string& path, std::string* out) const {
        tools::SimEntry entry;
        if (!streamfs.Lookup(path, &entry) || entry.type != ::streamfs::FILE) return false;
        tools::SimInode inode;
        if (!streamfs.Inode("DBFS", entry.i_no, &inode)) return false;
        out->clear();
        for (const auto& c : inode.data_map) {
            std::string bytes;
            for (uint32_t vdisk : {1u, 2u}) {
                bytes = ChunkBytes(vdisk, c.chunk_id());
                if (!bytes.empty() && bytes.size() >= c.chunk_len()) break;
            }
            if (bytes.size() < c.chunk_len()) return false;
            out->append(bytes, 0, c.is_seal() ? c.chunk_len() : bytes.size());
        }
        return true;
    }

    const NormalModeOptions& options() const { return options_; }
    const std::string& chunk_dir() const { return chunk_dir_; }

    tools::SimStreamFs streamfs;
    std::unique_ptr<test::ChunkStoreSimPeer> chunks;
    tools::SimSlotMaster master;

private:
    NormalModeOptions options_;
    test::TempDir chunk_dir_holder_;
    std::string chunk_dir_;
    // The daemons' control port, held while the cluster lives: the
    // simulators' servers and connections never take it before a daemon
    // binds it, nor between restarts.
    const PortHolder port_holder_{PortHolder::kReserved};
    const int port_ = port_holder_.port;

public:
    const std::string endpoint = "127.0.0.1:" + std::to_string(port_);
};

}  // namespace moruk::tevo::kv::indexserver::testing
