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
// (test/netns-run --ib 1), on the simulator's data face as well; or the
// user-space TCP kind (pelk-dpdk): the daemon's stack on DPDK's af_packet
// device over the near end of a veth pair (`PelkBed`), the simulator's data
// face on kernel TCP at the far end, in a network namespace of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/testing/veth_bed.h"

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
            // The programs the cluster starts choose the soft verbs only when asked.
            if (const char* ask = std::getenv("TEVO_SOFT_VERBS"); ask == nullptr || std::string(ask) != "1")
                return std::string(DataNetworkName(n)) +
                       " needs the soft verbs asked for (TEVO_SOFT_VERBS=1, as test/netns-run --ib sets)";
            return "";
        case DataNetwork::kPelkDpdk: {
            // Its veth pair, namespaces, firewall rules and mounts.
            if (::geteuid() != 0) return "pelk-dpdk needs root (run under test/netns-run as root)";
            static const std::string why = [] {
                if (std::system("command -v nft >/dev/null 2>&1 && command -v ethtool >/dev/null 2>&1") != 0)
                    return std::string("pelk-dpdk needs nft and ethtool for its veth pair");
                if (std::system("ip link add pdprobe0 type veth peer name pdprobe1 >/dev/null 2>&1") != 0)
                    return std::string("pelk-dpdk needs a veth pair, which this machine cannot make");
                (void)std::system("ip link del pdprobe0 >/dev/null 2>&1");
                return std::string();
            }();
            return why;
        }
    }
    return "unknown data network";
}

// The user-space TCP kind's bed. The daemon's stack drives DPDK's af_packet
// device on the near end pd0 (10.10.6.1, which this namespace's kernel holds
// too, for the daemon's control connections); the far end pd1 (10.10.6.2)
// is in a namespace of its own, where the simulator's data face serves on
// kernel TCP (its RPC faces stay on loopback here). Both kernels see every
// frame of the link: here the kernel drops what comes to the stack's ports,
// and there the stack's resets of this kernel's own connections are
// dropped, as flow steering would keep them apart on a real port. Memory
// without hugepages; the stack's packet memory on the jxbuf bed's tmpfs.
class PelkBed {
public:
    static constexpr const char* kStackIp = "10.10.6.1";
    static constexpr const char* kFaceIp = "10.10.6.2";
    static constexpr int kPortMin = 30720, kPortMax = 32767;  // the stack's ports

    PelkBed() {
        if (error_ = utcp_test::EnterJxbufBed(); !error_.empty()) {
            error_ = "the jxbuf bed: " + error_;
            return;
        }
        in_bed_ = true;
        bed_ = std::make_unique<utcp_test::VethBed>("pd0", "pd1", std::string(kFaceIp) + "/24");
        if (error_ = bed_->error(); !error_.empty()) return;
        const std::string ports = std::to_string(kPortMin) + "-" + std::to_string(kPortMax);
        if (Sh(std::string("ip addr add ") + kStackIp + "/24 dev pd0") != 0 ||
            Sh("nft add table inet pelkbed && nft add chain inet pelkbed in { type filter hook input priority 0 \\; } "
               "&& nft add rule inet pelkbed in iif pd0 tcp dport " + ports + " drop") != 0 ||
            bed_->InPeer(std::string("nft add table inet pelkbed && nft add chain inet pelkbed in { type filter hook "
                                     "input priority 0 \\; } && nft add rule inet pelkbed in ip saddr ") +
                         kStackIp + " tcp sport 32768-65535 tcp flags rst drop") != 0)
            error_ = "cannot set the veth pair's addresses and rules";
    }
    ~PelkBed() {
        if (!in_bed_) return;  // nothing made, and /run may be the host's
        Sh("nft delete table inet pelkbed");
        // The daemons' packet memory and DPDK's run files, by name: the bed
        // keeps its bind of the real /dev beside them.
        Sh("rm -rf /dev/hugepages/jxbuf_* /run/dpdk/pelk_pid* /run/dpdk/jxbuf_conf");
    }
    PelkBed(const PelkBed&) = delete;
    PelkBed& operator=(const PelkBed&) = delete;

    const std::string& error() const { return error_; }
    // The far end's namespace, for the simulator's --data-netns.
    std::string FarNamespace() const { return "/proc/" + std::to_string(bed_->holder()) + "/ns/net"; }

    // The daemon's keys: the stack on the first CPU this process may run on
    // (a worker's thread, unpinned, takes the first CPU of its affinity as
    // its core, so one worker: the stream file system's client pool of one),
    // DPDK's arguments for the device and memory.
    static std::string DaemonKeys() {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cpu = 0;
        if (::sched_getaffinity(0, sizeof(set), &set) == 0)
            while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &set)) ++cpu;
        return "ks_data_network_type = pelk-dpdk\nks_streamfs_client_num = 1\nks_cpu_set = -l " +
               std::to_string(cpu) + " --no-huge -m 512 --no-pci --vdev=net_af_packet0,iface=pd0,framecnt=8192\n";
    }
    // The stack's configuration in the daemon's /etc/tevo (`etc_tevo`).
    static void WriteStackConfig(const std::filesystem::path& etc_tevo) {
        const std::filesystem::path dir = etc_tevo / "pelk";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "jxtcp.conf") << "global = { port_min = " << kPortMin << "; port_max = " << kPortMax
                                          << "; rpc = \"" << (etc_tevo.parent_path() / "jxtcp.sock").string()
                                          << "\"; max_concurrency = 2048; sock_snd_seg = 256; };\n";
        std::ofstream(dir / "port.conf") << "portinfo = ( { vlan_id = 0; ip = \"" << kStackIp
                                         << "\"; prefix = 24; ifname = \"v0\"; } );\n";
    }

private:
    static int Sh(const std::string& command) {
        const int rc = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string error_;
    bool in_bed_ = false;
    std::unique_ptr<utcp_test::VethBed> bed_;
};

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

// The chunk servers' data face on `data_ip` ("" the simulator's default,
// 10.9.0.1); b on a receiving sub-queue of its own, so that the two replicas
// of an append are served side by side, as two servers would.
inline std::string ChunkScenario(uint64_t chunk_size, const std::string& data_ip = "") {
    const std::string ip = data_ip.empty() ? std::string() : R"("dataIp": ")" + data_ip + R"(", )";
    return R"({"pools": [{"poolId": 1, "chunkSize": )" + std::to_string(chunk_size) +
           R"(, "totalPgCnt": 4, "replicas": 2, "stripeUnit": 4096, "cdmapVer": 1}],
  "servers": [{"name": "a", )" + ip + R"("dataPort": )" + std::to_string(kChunkDataPort) +
           R"(, "vdisks": [{"vdiskId": 1}]},
              {"name": "b", )" + ip + R"("dataPort": )" + std::to_string(kChunkDataPort) +
           R"(, "vdisks": [{"vdiskId": 2, "subq": 1}]}],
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
    if (n == DataNetwork::kPelkDpdk) return PelkBed::DaemonKeys();
    if (!IsRdmaNetwork(n)) return "";
    return "ks_data_network_type = rdma\nindex_rc_mem = 2147483648\nindex_xrc_mem = 536870912\n";
}

// What the daemon's network layer logs at its start on `n` (it starts on
// that network alone).
inline std::string DaemonNetworkLine(DataNetwork n) {
    if (!IsRdmaNetwork(n)) return std::string("data network type: ") + DataNetworkName(n) + ",";
    return std::string("data network type: rdma, rdma transport mode: ") + (n == DataNetwork::kXrc ? "xrc" : "rc") + ",";
}

// The simulator's options for its data face on `n`; on xrc the domain file
// it shares with the daemons, `xrc_domain`.
inline std::vector<std::string> DataFaceArgs(DataNetwork n, const std::string& xrc_domain = "") {
    if (!IsRdmaNetwork(n)) return {};
    std::vector<std::string> args = {"--data-net", "rdma", "--data-mode", n == DataNetwork::kXrc ? "xrc" : "rc"};
    if (n == DataNetwork::kXrc && !xrc_domain.empty()) args.insert(args.end(), {"--xrc-domain", xrc_domain});
    return args;
}

// The hang guard of a cluster's waits for its daemon's start and shards.
inline constexpr std::chrono::seconds kClusterHangGuard{120};

class NormalModeCluster {
public:
    using Result = std::pair<int, std::string>;  // status, standard output then error

    explicit NormalModeCluster(NormalModeOptions options = {}) : options_(std::move(options)) {}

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
        for (std::string& a : DataFaceArgs(options_.network, XrcDomainFile())) args.push_back(std::move(a));
        std::string data_ip;
        if (options_.network == DataNetwork::kPelkDpdk) {
            pelk_ = std::make_unique<PelkBed>();
            if (!pelk_->error().empty()) return pelk_->error();
            args.insert(args.end(), {"--data-netns", pelk_->FarNamespace()});
            data_ip = PelkBed::kFaceIp;
        }
        chunks = std::make_unique<test::ChunkStoreSimPeer>(TEVO_CHUNKSTORE_SIM_PATH,
                                                           ChunkScenario(options_.chunk_size, data_ip), args);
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
                "\n" + ChunkDataPathKeys(options_.conn_type, options_.network) +
                (options_.network == DataNetwork::kXrc ? "xrc_domain_file = " + XrcDomainFile() + "\n" : "") +
                options_.daemon_extra +
                "[kvmaster]\nkm_addr_list = " + master.Address() + "\n",
            node);
        // The node's own section, the file's last, puts the data path on dummy0
        // (the user-space TCP kind: on the veth pair's near end).
        std::ofstream(d->ConfigFile(), std::ios::app)
            << "data_network_addr = "
            << (options_.network == DataNetwork::kPelkDpdk ? PelkBed::kStackIp : "10.9.0.1") << "\n"
            << DaemonDataNetworkKeys(options_.network);
        if (options_.network == DataNetwork::kPelkDpdk) PelkBed::WriteStackConfig(d->ConfigFile().parent_path());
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
    // The XRC domain file the cluster's processes share, in its own
    // directory: clusters running side by side share nothing.
    std::string XrcDomainFile() const { return chunk_dir_holder_.path() + "/xrc_domain"; }

private:
    // Before the simulators: it goes after them (the far namespace lives
    // while the chunk store's data face is in it).
    std::unique_ptr<PelkBed> pelk_;

public:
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
