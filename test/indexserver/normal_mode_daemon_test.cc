// The index server in normal mode end to end: its shard databases on the
// simulated stream file system, their bytes in the simulated chunk store,
// its slots from the simulated slot master, driven by the client tool. Every
// case runs over both chunk transports (the data path on kernel TCP, and the
// RPC library); the first slice with its restart, the crash and the stop
// under load also run with the data path on each other data network. The
// binary runs under test/netns-run --ib 1 (the soft verbs device tree of the
// RDMA kinds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "indexserver/normal_mode_test_util.h"
#include "store_type.pb.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::NormalModeCluster;
using testing::NormalModeOptions;
using testing::ReadAll;
using testing::SortedLines;

// How often `needle` stands in `text`.
size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The lines of `text` holding `needle`.
std::string LinesWith(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out += line + "\n";
    return out;
}

std::string AllReady(int shards) {
    std::string want;
    for (int s = 1; s <= shards; ++s) want += "shard " + std::to_string(s) + " READY\n";
    return SortedLines(want);
}

// Clients of the tool writing to shards until stopped: batches of `pairs`
// keys with values of `value_bytes`, each writer on its own shards; every
// acknowledged key is kept.
class WriteLoad {
public:
    WriteLoad(NormalModeCluster* cluster, int writers, int pairs = 1, size_t value_bytes = 16)
        : value_(value_bytes, 'x') {
        for (int w = 0; w < writers; ++w) {
            threads_.emplace_back([this, cluster, w, writers, pairs] {
                for (int i = 0; !stop_.load(); ++i) {
                    const int shard = 1 + (w + i * writers) % 8;
                    std::vector<std::string> args = {"put", std::to_string(shard)};
                    std::vector<std::string> keys;
                    for (int p = 0; p < pairs; ++p) {
                        keys.push_back("w" + std::to_string(w) + "-" + std::to_string(i) + "-" +
                                       std::to_string(p));
                        args.push_back(keys.back());
                        args.push_back(value_);
                    }
                    const auto [status, out] = cluster->Client(args);
                    std::lock_guard g(mu_);
                    if (out == "code=0 msg=\n") {
                        for (auto& k : keys) acked_.emplace_back(shard, k);
                    } else {
                        failures_.push_back(out);
                    }
                }
            });
        }
    }
    ~WriteLoad() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    size_t Acked() const {
        std::lock_guard g(mu_);
        return acked_.size();
    }
    // Waits until `n` more keys than now are acknowledged: whether they
    // came before the hang guard passed.
    [[nodiscard]] bool WaitMore(size_t n) const {
        const size_t want = Acked() + n;
        return testing::PollUntil([&] { return Acked() >= want; });
    }
    std::vector<std::pair<int, std::string>> acked() const {
        std::lock_guard g(mu_);
        return acked_;
    }
    std::vector<std::string> failures() const {
        std::lock_guard g(mu_);
        return failures_;
    }
    const std::string& value() const { return value_; }

private:
    const std::string value_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::pair<int, std::string>> acked_;
    std::vector<std::string> failures_;
    std::vector<std::thread> threads_;
};

// How the daemon's chunk I/O goes: over the RPC library or the data path, and
// on the data path with the test's DEDICATED connections or the
// configuration's defaults (SHARED connections, the default
// ks_streamfs_client_num), on the data network `network`.
struct ChunkPath {
    bool rpc;
    bool defaults;
    testing::DataNetwork network = testing::DataNetwork::kKernelTcp;
};
void PrintTo(const ChunkPath& p, std::ostream* os) {
    *os << (p.rpc ? "rpc" : "data path") << (p.defaults ? " defaults" : "") << " on "
        << testing::DataNetworkName(p.network);
}

class NormalModeTest : public ::testing::TestWithParam<ChunkPath> {
protected:
    void SetUp() override {
        // A network this machine cannot run is skipped with its reason.
        if (const std::string why = testing::DataNetworkUnavailable(GetParam().network); !why.empty())
            GTEST_SKIP() << why;
        MakeCluster({});
    }
    void MakeCluster(NormalModeOptions options) {
        options.rpc_chunk = GetParam().rpc;
        options.network = GetParam().network;
        if (GetParam().defaults) options.conn_type.clear();
        cluster_ = std::make_unique<NormalModeCluster>(options);
        ASSERT_EQ(cluster_->StartPeers(), "");
    }
    void TearDown() override {
        if (daemon_ != nullptr && daemon_->pid() > 0) {
            daemon_->Signal(SIGTERM);
            EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
        }
    }
    void Start(size_t reports_before = 0) {
        daemon_ = cluster_->MakeDaemon(node_);
        node_ = daemon_->node();
        ASSERT_TRUE(cluster_->StartDaemon(daemon_.get(), reports_before + 8));
        EXPECT_NE(daemon_->Log().find(testing::DaemonNetworkLine(GetParam().network)), std::string::npos)
            << LinesWith(daemon_->Log(), "data network");
    }
    void Stop() {
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    }
    std::string Run(std::vector<std::string> args) { return cluster_->Run(std::move(args)); }
    // The state the latest report of the daemon on control port `port` (0:
    // any) gave the slot.
    slotmasterpb::SlotStatus_State LastState(int slot, int port = 0) {
        slotmasterpb::SlotStatus_State state = slotmasterpb::SlotStatus_State_UNDEFINED;
        for (const auto& report : cluster_->master.Reports())
            for (const auto& st : report.slot_status())
                if (st.slot_sn() == slot && (port == 0 || st.host().port() == port))
                    state = st.state();
        return state;
    }

    // Waits (the cluster's hang guard) until the latest reports give every
    // slot READY, and expects that of each.
    void ExpectAllReadyInTime() {
        testing::PollUntil(
            [&] {
                for (int s = 1; s <= 8; ++s)
                    if (LastState(s) != slotmasterpb::SlotStatus_State_READY) return false;
                return true;
            },
            testing::kClusterHangGuard);
        for (int s = 1; s <= 8; ++s)
            EXPECT_EQ(LastState(s), slotmasterpb::SlotStatus_State_READY) << s;
    }

    // How many files of `dir` whose names end in `suffix` hold `bytes`, as
    // the metadata servers list them and the chunk store keeps them.
    size_t FilesHolding(const std::string& dir, const std::string& suffix, const std::string& bytes) {
        size_t n = 0;
        for (const std::string& name : cluster_->streamfs.Children(dir)) {
            if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string data;
            n += cluster_->FileBytes(dir + "/" + name, &data) && data.find(bytes) != std::string::npos;
        }
        return n;
    }
    std::string Listing(const std::string& dir) {
        std::string out = dir + ":";
        for (const std::string& name : cluster_->streamfs.Children(dir)) out += " " + name;
        return out;
    }

    // The first whole slice: every operation on every shard, the database
    // files in the stream file system, and all of it again after a restart.
    void FirstSlice();

    std::unique_ptr<NormalModeCluster> cluster_;
    std::unique_ptr<Daemon> daemon_;
    std::string node_;
};

void NormalModeTest::FirstSlice() {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(SortedLines(Run({"shard-status"})), AllReady(8));
    for (int s = 1; s <= 8; ++s) {
        const std::string shard = std::to_string(s);
        SCOPED_TRACE(shard);
        EXPECT_EQ(Run({"put", shard, "k", "v" + shard, "r0", "a", "r1", "b", "r2", "c"}),
                  "code=0 msg=\n");
        EXPECT_EQ(Run({"get", shard, "k"}), "code=0 msg=\nk result=0 value=v" + shard + "\n");
        EXPECT_EQ(Run({"delete-range", shard, "r0", "r1"}), "code=0 msg=\n");
        EXPECT_EQ(Run({"range", shard, "r", "s"}),
                  "code=0 msg=\nr1 value=b\nr2 value=c\ncount=2 more=0\n");
    }
    std::string events;
    const auto before_idle = std::chrono::system_clock::now();
    std::thread watcher([&] {
        events = Run({"watch", "--count", "1", "--heartbeat-ms", "50", "3", "w", "c3"});
    });
    // Not ASSERT: the watcher thread is joined either way.
    EXPECT_TRUE(cluster_->Eventually({"list-watch", "3", "w"}, "code=0 msg=\nclient c3\n"));
    EXPECT_EQ(Run({"notify", "3", "w", "n3"}), "code=0 msg=\nseq=1 watchers=1\n");
    watcher.join();
    EXPECT_NE(events.find("event seq=1 type=PUT key=w value=n3"), std::string::npos) << events;

    for (int s = 1; s <= 8; ++s) {
        const std::string dir = "DBFS/index-" + std::to_string(s);
        SCOPED_TRACE(dir);
        tools::SimEntry entry;
        ASSERT_TRUE(cluster_->streamfs.Lookup(dir, &entry));
        std::string current;
        ASSERT_TRUE(cluster_->FileBytes(dir + "/CURRENT", &current));
        ASSERT_EQ(current.rfind("MANIFEST-", 0), 0u) << "[" << current << "] " << current.size();
        std::string manifest;
        EXPECT_TRUE(cluster_->FileBytes(dir + "/" + current.substr(0, current.size() - 1), &manifest));
        EXPECT_FALSE(manifest.empty());
        EXPECT_TRUE(cluster_->streamfs.Lookup(dir + "/LOCK", &entry));
        // The write-ahead log holds the put: its record of "k" -> "vN".
        const std::string record = std::string("\x01k\x02v") + std::to_string(s);
        EXPECT_EQ(FilesHolding(dir, ".log", record), 1u) << Listing(dir);
    }

    // A new daemon on the same node name finds every key and the idle watcher.
    Stop();
    ASSERT_NO_FATAL_FAILURE(Start(8));
    for (int s = 1; s <= 8; ++s) {
        const std::string shard = std::to_string(s);
        EXPECT_EQ(Run({"get", shard, "k", "r1"}),
                  "code=0 msg=\nk result=0 value=v" + shard + "\nr1 result=0 value=b\n");
        // The replayed log went into a table file.
        const std::string dir = "DBFS/index-" + shard;
        EXPECT_GE(FilesHolding(dir, ".sst", "v" + shard), 1u) << Listing(dir);
    }
    const std::string listed = Run({"list-watch", "3", "w"});
    // Past the idle window the record is rightly gone: nothing to check then.
    if (testing::IdleRecordMustLive(before_idle)) {
        EXPECT_EQ(listed, "code=0 msg=\nclient c3\n");
    }
}

// The cases that run on every data network (the others stay on kernel TCP).
using NormalModeAnyNetworkTest = NormalModeTest;

TEST_P(NormalModeAnyNetworkTest, TheFirstWholeSliceLivesInTheStreamFileSystemAndComesBackAfterARestart) {
    FirstSlice();
}

// The first slice again with the chunk client's configuration defaults.
using NormalModeDefaultsTest = NormalModeTest;
TEST_P(NormalModeDefaultsTest, TheFirstWholeSliceLivesInTheStreamFileSystemAndComesBackAfterARestart) {
    FirstSlice();
}

// A shard the slot master hands to a second daemon while the first holds it:
// the second cannot take the database's lock and reports the shard DOWN; the
// first keeps serving it.
TEST_P(NormalModeTest, AShardHeldByOneDaemonCannotBeOpenedByAnother) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Run({"put", "1", "k", "first"}), "code=0 msg=\n");
    const testing::PortHolder port2_holder(testing::PortHolder::kReserved);
    const int port2 = port2_holder.port;
    const std::string endpoint2 = "127.0.0.1:" + std::to_string(port2);
    cluster_->master.AssignAll(endpoint2, 1);
    std::unique_ptr<Daemon> second = cluster_->MakeDaemon("", port2);
    ASSERT_TRUE(cluster_->StartDaemon(second.get(), 9));
    EXPECT_EQ(LastState(1, port2), slotmasterpb::SlotStatus_State_DOWN);
    // The log record may reach its file after the state reached the master.
    testing::PollUntil([&] { return second->Log().find("already locked by others") != std::string::npos; });
    EXPECT_NE(second->Log().find("already locked by others"), std::string::npos) << second->Log();
    EXPECT_EQ(Run({"get", "1", "k"}), "code=0 msg=\nk result=0 value=first\n");
    EXPECT_EQ(Run({"put", "1", "k", "still"}), "code=0 msg=\n");
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(), 0) << second->Stderr();
    EXPECT_EQ(Run({"get", "1", "k"}), "code=0 msg=\nk result=0 value=still\n");
}

// A client whose lease is gone may not write on: the daemon ends at once.
TEST_P(NormalModeTest, ADroppedLeaseEndsTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Run({"put", "2", "k", "v"}), "code=0 msg=\n");
    const std::vector<uint32_t> clients = cluster_->streamfs.Clients();
    ASSERT_EQ(clients.size(), 1u);
    cluster_->streamfs.DropClient(clients[0]);
    EXPECT_EQ(daemon_->Wait(), 1000 + SIGKILL) << daemon_->Log();
    EXPECT_NE((daemon_->Log() + daemon_->Stderr()).find("Streamfs Client lost heartbeat."),
              std::string::npos)
        << daemon_->Log();
}

// Both masters silent past the lease: the same end.
TEST_P(NormalModeTest, SilentMastersPastTheLeaseEndTheDaemon) {
    NormalModeOptions options;
    options.lease_seconds = 3;
    MakeCluster(options);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(cluster_->streamfs.StopServer(tools::Master(0)), "");
    ASSERT_EQ(cluster_->streamfs.StopServer(tools::Master(1)), "");
    EXPECT_EQ(daemon_->Wait(), 1000 + SIGKILL) << daemon_->Log();
    EXPECT_NE((daemon_->Log() + daemon_->Stderr()).find("Streamfs Client lost heartbeat."),
              std::string::npos)
        << daemon_->Log();
}

// Killed during a write load: the killed client's inode locks hold until
// its lease runs out at the master, so the daemon restarted 5 s later
// reports its shards DOWN; the slot master hands them out again after each
// report's retry time, and once the lease has run out they open: the chunks
// the dead one left unsealed are read at the chunk store's lengths, the logs
// replay and every acknowledged put is there. Nobody restarts or pushes
// anything by hand.
TEST_P(NormalModeAnyNetworkTest, AfterACrashTheLeaseFreesTheShardsAndEveryAcknowledgedPutIsThere) {
    testing::LeaseClock clock;
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint32_t dead_client = cluster_->streamfs.Clients().at(0);
    WriteLoad load(cluster_.get(), 4);
    ASSERT_TRUE(load.WaitMore(40)) << daemon_->Log();
    daemon_->Signal(SIGKILL);
    EXPECT_EQ(daemon_->Wait(), 1000 + SIGKILL);
    // No heartbeat of the dead client is stamped after this (one still in
    // flight is within the margin below).
    const uint64_t killed_at = clock.Now();
    load.Stop();
    cluster_->chunks->ReadLog(true);

    clock.Advance(5s);
    daemon_ = cluster_->MakeDaemon(node_);
    ASSERT_TRUE(cluster_->StartDaemon(daemon_.get(), 16));
    for (int s = 1; s <= 8; ++s)
        EXPECT_EQ(LastState(s), slotmasterpb::SlotStatus_State_DOWN) << s;
    EXPECT_EQ(cluster_->Run({"get", "1", "k"}).rfind("code=0", 0), std::string::npos);

    // The master's clock moves to 1 s past the dead client's lease; the new
    // client, granted later, keeps its own.
    const uint64_t lease_ns = uint64_t{cluster_->options().lease_seconds} * 1000000000ull;
    clock.Advance(std::chrono::nanoseconds(killed_at + lease_ns + 1000000000 - clock.Now()));
    cluster_->streamfs.ExpireLeases();
    const std::vector<uint32_t> clients = cluster_->streamfs.Clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_NE(clients[0], dead_client);

    ExpectAllReadyInTime();
    EXPECT_GE(cluster_->master.Reassigned(), 8);
    for (const auto& [shard, key] : load.acked())
        EXPECT_EQ(Run({"get", std::to_string(shard), key}),
                  "code=0 msg=\n" + key + " result=0 value=" + load.value() + "\n");
    // What the dead client left unsealed was read at the lengths the chunk
    // store answered (the logs are opened for reading; new files are written).
    int queries = 0;
    for (const auto& r : cluster_->chunks->ReadLog()) {
        if (r.op() != ::store::QUERY || r.face() == chunkstore_sim::MASTER_FACE) continue;
        ++queries;
        EXPECT_EQ(r.result(), 0) << r.ShortDebugString();
    }
    EXPECT_GT(queries, 0);
}

// The chunk servers' data path away under a write load (their data listener
// stopped; over RPC, both servers' RPC faces) for as long as it takes the
// daemon's appends to fail a few times over. On the data path each file's
// writes settle on a chunk no shard holds a byte of (asked over RPC, which
// stays): no chunk is sealed empty and replaced, so no registration at the
// metadata servers carries one. Over RPC nothing can show a chunk empty: the
// seals wait for the path as before. That costs latency and failed calls
// only: the daemon lives, the writes go on once the path is back, and every
// acknowledged put is there.
TEST_P(NormalModeTest, AnOutageOfTheChunkServersDataPathCostsLatencyNotTheDaemon) {
    NormalModeOptions options;
    // On the data path (the seals go over RPC, which stays), a seal that
    // cannot succeed ends the process after two tries: within the case, not
    // 30 s later. Over RPC the seals meet the outage too: the usual budget.
    if (!GetParam().rpc) options.daemon_extra = "[streamfs_client]\nsfs_client_max_close_retry = 2\n";
    MakeCluster(options);
    ASSERT_NO_FATAL_FAILURE(Start());
    WriteLoad load(cluster_.get(), 4);
    ASSERT_TRUE(load.WaitMore(40)) << daemon_->Log();
    std::vector<std::pair<chunkstore_sim::Face, uint32_t>> faces = {{chunkstore_sim::DATA_FACE, 0}};
    if (GetParam().rpc) faces = {{chunkstore_sim::RPC_FACE, 0}, {chunkstore_sim::RPC_FACE, 1}};
    for (const auto& [face, index] : faces) ASSERT_EQ(cluster_->chunks->SetFace(face, index, false), "");
    // Counted in failed attempts: on the data path the sends are refused at
    // once and each file's immediate reruns bring a few; over RPC each call
    // waits for its time-out, so the first is enough. Either way short of
    // every append's retry budget.
    const std::string met = "'AppendChunk' with r=";
    const size_t attempts = GetParam().rpc ? 1 : 24;
    EXPECT_TRUE(testing::PollUntil([&] { return Occurrences(daemon_->Log(), met) >= attempts; }))
        << LinesWith(daemon_->Log(), "ChunkClient");
    for (const auto& [face, index] : faces) ASSERT_EQ(cluster_->chunks->SetFace(face, index, true), "");
    if (!GetParam().rpc) {
        EXPECT_EQ(LinesWith(LinesWith(daemon_->Log(), "inode has updated"), "len=0, is_sealed=true"), "");
    }
    EXPECT_TRUE(load.WaitMore(40)) << LinesWith(daemon_->Log(), "warning");
    load.Stop();
    for (const auto& [shard, key] : load.acked())
        EXPECT_EQ(Run({"get", std::to_string(shard), key}),
                  "code=0 msg=\n" + key + " result=0 value=" + load.value() + "\n");
    int status = 0;
    EXPECT_EQ(::waitpid(daemon_->pid(), &status, WNOHANG), 0) << "the daemon ended: " << status << "\n"
                                                                << daemon_->Stderr();
}

// A SIGTERM during an outage (8 writers under way): the stream file system's
// calls in flight give up at once instead of at the end of their retry
// budgets, the shards close, the daemon exits 0 in order, well inside the 60 s
// after which the run script would kill it. Nothing acknowledged is lost: once
// the outage ends and the stopped client's lease has run out at the master
// (a close the outage kept from the metadata server holds its inode locks
// until then), a new daemon serves every acknowledged put.
class NormalModeStopTest : public NormalModeTest {
protected:
    // away(false) begins the outage, away(true) ends it; `met` is a line the
    // daemon logs once its calls meet the outage ("" for none).
    void StopDuringOutage(const std::function<std::string(bool)>& away, const std::string& met) {
        testing::LeaseClock clock;
        ASSERT_NO_FATAL_FAILURE(Start());
        WriteLoad load(cluster_.get(), 8);
        ASSERT_TRUE(load.WaitMore(40)) << daemon_->Log();
        ASSERT_EQ(away(false), "");
        if (!met.empty()) {
            EXPECT_TRUE(testing::PollUntil([&] { return daemon_->Log().find(met) != std::string::npos; }))
                << LinesWith(daemon_->Log(), "warning");
        }
        const auto asked = std::chrono::steady_clock::now();
        daemon_->Signal(SIGTERM);
        EXPECT_EQ(daemon_->Wait(60s), 0) << daemon_->Stderr() << LinesWith(daemon_->Log(), "error");
        const auto took = std::chrono::steady_clock::now() - asked;
        std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the SIGTERM\n";
        testing::ExpectInOrder(daemon_->Log(), {"IndexServer begin stop", "database file systems stopped",
                                                "shard manager stop success", "database file systems shut down",
                                                "======== KV Server stopped. ========"});
        load.Stop();
        ASSERT_EQ(away(true), "");

        const uint64_t lease_ns = uint64_t{cluster_->options().lease_seconds} * 1000000000ull;
        clock.Advance(std::chrono::nanoseconds(lease_ns + 1000000000));
        cluster_->streamfs.ExpireLeases();
        const size_t reports = cluster_->master.Reports().size();
        daemon_ = cluster_->MakeDaemon(node_);
        ASSERT_TRUE(cluster_->StartDaemon(daemon_.get(), reports + 8));
        ExpectAllReadyInTime();
        for (const auto& [shard, key] : load.acked())
            EXPECT_EQ(Run({"get", std::to_string(shard), key}),
                      "code=0 msg=\n" + key + " result=0 value=" + load.value() + "\n");
    }
};

TEST_P(NormalModeStopTest, DuringAnOutageOfTheChunkServersDataPath) {
    std::vector<std::pair<chunkstore_sim::Face, uint32_t>> faces = {{chunkstore_sim::DATA_FACE, 0}};
    if (GetParam().rpc) faces = {{chunkstore_sim::RPC_FACE, 0}, {chunkstore_sim::RPC_FACE, 1}};
    StopDuringOutage(
        [&](bool start) {
            for (const auto& [face, index] : faces)
                if (std::string e = cluster_->chunks->SetFace(face, index, start); !e.empty()) return e;
            return std::string();
        },
        "'AppendChunk' with r=");
}

TEST_P(NormalModeStopTest, DuringAnOutageOfAMetadataServer) {
    StopDuringOutage(
        [&](bool start) {
            return start ? cluster_->streamfs.StartServer(tools::Mds(1)) : cluster_->streamfs.StopServer(tools::Mds(1));
        },
        "");
}

TEST_P(NormalModeStopTest, DuringAnOutageOfTheChunkMaster) {
    StopDuringOutage([&](bool start) { return cluster_->chunks->SetFace(chunkstore_sim::MASTER_FACE, 0, start); },
                     "");
}

// Map changes and outages under a write load whose logs switch chunks (the
// metadata servers see every switch): no request fails, and each change
// costs the file system one map fetch.
TEST_P(NormalModeTest, MapChangesAndOutagesUnderLoadFailNoRequest) {
    NormalModeOptions options;
    options.chunk_size = 1 << 20;
    MakeCluster(options);
    ASSERT_NO_FATAL_FAILURE(Start());
    tools::SimStreamFs& sfs = cluster_->streamfs;
    WriteLoad load(cluster_.get(), 4, 8, 8192);
    ASSERT_TRUE(load.WaitMore(200)) << daemon_->Log();

    const auto fetches = [&] { return sfs.CallCount("DealGetFSMapRequest"); };
    size_t before = fetches();
    // The heartbeat's version, or a metadata server's refusal, brings the
    // change; whatever comes first, one fetch serves it.
    ASSERT_TRUE(sfs.SplitNameShard("DBFS", "DBFS/index-3", 2));
    while (fetches() == before) ASSERT_TRUE(load.WaitMore(8)) << daemon_->Log();
    ASSERT_TRUE(load.WaitMore(400)) << daemon_->Log();
    EXPECT_EQ(fetches(), before + 1) << LinesWith(daemon_->Log(), "map");
    before = fetches();
    ASSERT_TRUE(sfs.MoveInodeShard("DBFS", 1, 2));
    while (fetches() == before) ASSERT_TRUE(load.WaitMore(8)) << daemon_->Log();
    ASSERT_TRUE(load.WaitMore(400)) << daemon_->Log();
    EXPECT_EQ(fetches(), before + 1) << LinesWith(daemon_->Log(), "map");

    // One metadata server away for a moment: latency only.
    ASSERT_EQ(sfs.StopServer(tools::Mds(1)), "");
    ASSERT_TRUE(load.WaitMore(100)) << daemon_->Log();
    ASSERT_EQ(sfs.StartServer(tools::Mds(1)), "");
    ASSERT_TRUE(load.WaitMore(200)) << daemon_->Log();
    // One master of two away: nothing to see.
    ASSERT_EQ(sfs.StopServer(tools::Master(0)), "");
    ASSERT_TRUE(load.WaitMore(200)) << daemon_->Log();
    ASSERT_EQ(sfs.StartServer(tools::Master(0)), "");
    load.Stop();
    EXPECT_EQ(load.failures(), std::vector<std::string>{});
    for (const auto& [shard, key] : load.acked()) {
        if (key.back() != '0') continue;  // one key of each batch
        EXPECT_EQ(Run({"get", std::to_string(shard), key}),
                  "code=0 msg=\n" + key + " result=0 value=" + load.value() + "\n");
    }
}

// Stopped under a write load: every caller's call ends before the client
// thread does (a hang is the test's time-out).
TEST_P(NormalModeAnyNetworkTest, AStopUnderLoadEndsInOrder) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string shard = std::to_string(w * 2 + 1 + i % 2);
                if (Run({"put", shard, "k" + std::to_string(i), "v"}) == "code=0 msg=\n") ++acked;
            }
        });
    }
    // The writers are stopped and joined whatever happens.
    EXPECT_TRUE(testing::PollUntil([&] { return acked.load() >= 40; })) << daemon_->Log();
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
    stop = true;
    for (auto& t : writers) t.join();
    testing::ExpectInOrder(daemon_->Log(), {"IndexServer begin stop", "io workers joined",
                                            "database file systems shut down",
                                            "======== KV Server stopped. ========"});
}

std::string ChunkPathName(const ::testing::TestParamInfo<ChunkPath>& p) {
    const std::string name = p.param.rpc ? "Rpc" : p.param.defaults ? "DataPathDefaults" : "DataPath";
    // Kernel TCP, the first network, keeps the names the cases had before the others.
    return p.param.network == testing::DataNetwork::kKernelTcp ? name
                                                               : name + testing::DataNetworkTestName(p.param.network);
}
INSTANTIATE_TEST_SUITE_P(Transports, NormalModeTest,
                         ::testing::Values(ChunkPath{false, false}, ChunkPath{true, false}), ChunkPathName);
INSTANTIATE_TEST_SUITE_P(Transports, NormalModeStopTest,
                         ::testing::Values(ChunkPath{false, false}, ChunkPath{true, false}), ChunkPathName);
INSTANTIATE_TEST_SUITE_P(Transports, NormalModeAnyNetworkTest,
                         ::testing::Values(ChunkPath{false, false}, ChunkPath{true, false},
                                           ChunkPath{false, false, testing::DataNetwork::kRdma},
                                           ChunkPath{false, false, testing::DataNetwork::kXrc},
                                           ChunkPath{false, false, testing::DataNetwork::kPelkDpdk}),
                         ChunkPathName);
INSTANTIATE_TEST_SUITE_P(Transports, NormalModeDefaultsTest, ::testing::Values(ChunkPath{false, true}),
                         ChunkPathName);

// scripts/run in normal mode, as a person starts it: its own namespaces, the
// simulators and the daemon from the programs of this tree, the client
// through the script, then SIGTERM. Nothing it started may outlive it.
class RunScript {
public:
    explicit RunScript(std::string run_dir, const std::string& mode = "normal",
                       const std::string& programs = TEVO_PROGRAMS_DIR)
        : run_dir_(std::move(run_dir)),
          env_({"TEVO_MODE=" + mode, "TEVO_RUN_DIR=" + run_dir_, "TEVO_SLOTS=2",
                "TEVO_NODE=runscript-" + std::to_string(::getpid()),
                "TEVO_PROGRAMS_DIR=" + programs}) {}

    // The script with `args`, its output in `out`; the pid. `prefix` comes
    // before the shell (a program that runs it), `env` before the others.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
                const std::vector<std::string>& prefix = {},
                const std::vector<std::string>& extra_env = {}) const {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {"/bin/bash", TEVO_RUN_SCRIPT});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = extra_env;
        env.insert(env.end(), env_.begin(), env_.end());
        // The process's own, but none of a name already given.
        const auto named = [&](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            for (const auto& e : env)
                if (e.rfind(name, 0) == 0) return true;
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e)
            if (!named(*e)) env.emplace_back(*e);
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        for (auto& e : env) ev.push_back(e.data());
        av.push_back(nullptr);
        ev.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
            ::execve(av[0], av.data(), ev.data());
            ::_exit(127);
        }
        return pid;
    }
    // One client command through the script: its status and output.
    std::pair<int, std::string> Client(const std::vector<std::string>& args,
                                       const std::vector<std::string>& prefix = {},
                                       const std::vector<std::string>& extra_env = {}) const {
        std::vector<std::string> all = {"client"};
        all.insert(all.end(), args.begin(), args.end());
        const std::string out = run_dir_ + ".client";
        const pid_t pid = Spawn(all, out, prefix, extra_env);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out)};
    }
    const std::string& run_dir() const { return run_dir_; }

private:
    std::string run_dir_;
    std::vector<std::string> env_;
};

// The pids whose working directory lies in `dir` or whose namespace `ns`
// ("net:[N]", "mnt:[N]") is.
std::vector<pid_t> ProcessesOf(const std::string& dir, const std::vector<std::string>& ns) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        bool match = std::filesystem::read_symlink(e.path() / "cwd", ec).string().rfind(dir, 0) == 0;
        for (const char* kind : {"net", "mnt"})
            for (const auto& n : ns)
                match = match || std::filesystem::read_symlink(e.path() / "ns" / kind, ec).string() == n;
        if (match) out.push_back(std::stoi(name));
    }
    return out;
}

// The largest packet-socket ring that one of `pids` has mapped, in bytes
// (the maps name the mapping "socket:[N]"; 0 for none).
size_t LargestSocketMapping(const std::vector<pid_t>& pids) {
    size_t largest = 0;
    for (const pid_t p : pids) {
        std::istringstream maps(ReadAll("/proc/" + std::to_string(p) + "/maps"));
        for (std::string line; std::getline(maps, line);) {
            if (line.find("socket:[") == std::string::npos) continue;
            unsigned long lo = 0, hi = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && hi > lo) largest = std::max<size_t>(largest, hi - lo);
        }
    }
    return largest;
}

// How many of `pids` have the file `path` open.
size_t HoldersOf(const std::string& path, const std::vector<pid_t>& pids) {
    struct stat want {};
    if (::stat(path.c_str(), &want) != 0) return 0;
    size_t n = 0;
    for (const pid_t p : pids) {
        std::error_code ec;
        bool holds = false;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
            struct stat st {};
            holds = holds || (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
                              st.st_ino == want.st_ino);
        }
        n += holds ? 1 : 0;
    }
    return n;
}

// Whether a process holds the lock `path` names (an flock: the kernel drops
// it when its holder ends).
bool LockedByAnother(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// On each data network (TEVO_DATA_NETWORK) the script can run.
class NormalModeRunScriptOn : public ::testing::TestWithParam<testing::DataNetwork> {};

TEST_P(NormalModeRunScriptOn, ServesTheClientAndLeavesNothingBehindAfterSigterm) {
    const std::string network = testing::DataNetworkName(GetParam());
    if (const std::string why = testing::DataNetworkUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    test::TempDir dir;
    const RunScript script(std::string(dir.path()) + "/run");
    const std::string out = std::string(dir.path()) + "/run.out";
    // The daemon's local command line: a queue in the host's /dev/shm, and
    // its lock. A queue of the node's name as a killed daemon leaves it (a
    // killed run of this case whose pid the kernel gave to this one): the
    // daemon removes it at its start.
    const std::string queue = "/dev/shm/tevolocalcli-runscript-" + std::to_string(::getpid());
    const std::string queue_lock = "/dev/shm/.tevolocalcli-runscript-" + std::to_string(::getpid()) + ".lock";
    std::ofstream(queue) << "left by a killed daemon";
    const pid_t pid = script.Spawn({}, out, {}, {"TEVO_DATA_NETWORK=" + network});
    ASSERT_GT(pid, 0);
    int status = -1;
    bool ended = false;
    // A failed step still stops the script, and ends whatever it left.
    struct Cleanup {
        const RunScript& script;
        pid_t pid;
        bool* ended;
        const std::string& queue;
        const std::string& queue_lock;
        ~Cleanup() {
            if (!*ended && ::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
            for (pid_t p : ProcessesOf(script.run_dir(), {})) ::kill(p, SIGKILL);
            std::error_code ec;
            std::filesystem::remove(queue, ec);
            std::filesystem::remove(queue_lock, ec);
        }
    } cleanup{script, pid, &ended, queue, queue_lock};
    // Until every slot's shard is open (the test's time-out bounds it).
    while (ReadAll(out).find("run: serving shards 1..2") == std::string::npos) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(ended) << ReadAll(out);
    const std::string cluster_pid = ReadAll(script.run_dir() + "/cluster.pid");
    ASSERT_FALSE(cluster_pid.empty());
    const std::string proc = "/proc/" + cluster_pid.substr(0, cluster_pid.find('\n')) + "/ns/";
    std::error_code ec;
    // Held open until the end: a namespace that ended may give its number to
    // a new one of another program on the machine, whose processes would then
    // read as the cluster's.
    struct NsHold {
        int fd;
        explicit NsHold(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
        ~NsHold() {
            if (fd >= 0) ::close(fd);
        }
        std::string Name() const {
            std::error_code e;
            return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), e).string();
        }
    };
    const NsHold net_hold(proc + "net"), mnt_hold(proc + "mnt");
    ASSERT_TRUE(net_hold.fd >= 0 && mnt_hold.fd >= 0);
    const std::vector<std::string> ns = {net_hold.Name(), mnt_hold.Name()};
    ASSERT_FALSE(ns[0].empty() || ns[1].empty());
    EXPECT_NE(ns[0], std::filesystem::read_symlink("/proc/self/ns/net").string());
    // On xrc the daemon and the chunk servers' data face share the run
    // directory's own domain file: runs side by side share none.
    if (GetParam() == testing::DataNetwork::kXrc) {
        const std::string xrc_domain = script.run_dir() + "/xrc_domain";
        EXPECT_TRUE(std::filesystem::is_regular_file(xrc_domain, ec));
        EXPECT_EQ(HoldersOf(xrc_domain, ProcessesOf(script.run_dir(), ns)), 2u);
    }
    // On pelk-dpdk the af_packet port's ring holds the 8192 frames of 2048
    // bytes the stack needs (receive and transmit in one mapping), not the
    // device's default 512.
    if (GetParam() == testing::DataNetwork::kPelkDpdk) {
        EXPECT_GE(LargestSocketMapping(ProcessesOf(script.run_dir(), ns)), 2u * 8192 * 2048);
    }
    // The serving daemon's queue and lock are in the host's /dev/shm, where
    // a second process of the node's name finds them.
    EXPECT_TRUE(LockedByAnother(queue_lock));
    EXPECT_NE(ReadAll(queue), "left by a killed daemon");

    // What the script printed and the daemon's warnings and worse, for a failure.
    auto why = [&] {
        std::string text = ReadAll(out) + "\n";
        for (const auto& e : std::filesystem::directory_iterator(script.run_dir() + "/log", ec))
            if (e.path().filename().string().rfind("indexserver_", 0) == 0)
                text += LinesWith(ReadAll(e.path()), "warning") + LinesWith(ReadAll(e.path()), "fatal");
        // And what the simulators said (a sanitizer's report, a refused start).
        for (const char* name : {"streamfs-sim.out", "chunkstore-sim.out", "chunkstore-sim.err", "slotmaster.out"})
            text += std::string("--- ") + name + "\n" + ReadAll(script.run_dir() + "/log/" + name).substr(0, 20000);
        return text;
    };
    EXPECT_EQ(script.Client({"put", "1", "greeting", "hello", "other", "x"}),
              std::make_pair(0, std::string("code=0 msg=\n")));
    EXPECT_EQ(script.Client({"put", "2", "k", "v"}), std::make_pair(0, std::string("code=0 msg=\n")));
    EXPECT_EQ(script.Client({"get", "1", "greeting"}),
              std::make_pair(0, std::string("code=0 msg=\ngreeting result=0 value=hello\n")));
    EXPECT_EQ(script.Client({"get", "2", "k"}),
              std::make_pair(0, std::string("code=0 msg=\nk result=0 value=v\n")));
    if (::testing::Test::HasFailure()) ADD_FAILURE() << why();
    // The shards' bytes went to the chunk store's directory in the run directory.
    EXPECT_FALSE(std::filesystem::is_empty(script.run_dir() + "/chunkstore/store/1", ec));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ended = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadAll(out);
    const std::string text = ReadAll(out);
    EXPECT_NE(text.find("127.0.0.1:9100 (normal mode)"), std::string::npos) << text;
    EXPECT_NE(text.find("run: data network " + network + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("bash scripts/run client help"), std::string::npos) << text;
    // The cluster's process waited for each of its own, so nothing is left.
    const std::vector<pid_t> left = ProcessesOf(script.run_dir(), ns);
    EXPECT_EQ(left, std::vector<pid_t>{}) << [&] {
        std::string names;
        for (pid_t p : left) names += std::to_string(p) + ": " + ReadAll("/proc/" + std::to_string(p) + "/cmdline") + "\n";
        return names;
    }();
    EXPECT_FALSE(std::filesystem::exists(script.run_dir() + "/cluster.pid"));
    EXPECT_EQ(ReadAll("/proc/self/mountinfo").find(script.run_dir()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(queue));
    EXPECT_FALSE(std::filesystem::exists(queue_lock));
    // The daemon stopped in order, its file systems shut down while the simulators still served.
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(script.run_dir() + "/log"))
        if (e.path().filename().string().rfind("indexserver_", 0) == 0) log += ReadAll(e.path());
    testing::ExpectInOrder(log, {"IndexServer begin stop", "database file systems shut down",
                                 "======== KV Server stopped. ========"});
}
INSTANTIATE_TEST_SUITE_P(DataNetworks, NormalModeRunScriptOn,
                         ::testing::Values(testing::DataNetwork::kKernelTcp, testing::DataNetwork::kRdma,
                                           testing::DataNetwork::kXrc, testing::DataNetwork::kPelkDpdk),
                         [](const ::testing::TestParamInfo<testing::DataNetwork>& p) {
                             return testing::DataNetworkTestName(p.param);
                         });

// A data network the script cannot run ends it at once, before anything is
// built or started, with a line that says why.
TEST(NormalModeRunScript, ADataNetworkItCannotRunEndsTheStartWithTheReason) {
    struct Row {
        std::string mode, network, line;
    };
    const std::vector<Row> rows = {
        {"normal", "infiniband", "run: TEVO_DATA_NETWORK must be kernel-tcp, rdma, xrc or pelk-dpdk, not 'infiniband'"},
        {"memstore", "pelk-dpdk", "run: TEVO_DATA_NETWORK=pelk-dpdk runs in normal mode only (TEVO_MODE=normal)"},
        {"memstore", "xrc", "run: TEVO_DATA_NETWORK=xrc runs in normal mode only (TEVO_MODE=normal)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode + " " + row.network);
        test::TempDir dir;
        // No programs there: a start that went on would end elsewhere.
        const RunScript script(std::string(dir.path()) + "/run", row.mode, std::string(dir.path()) + "/none");
        const std::string out = std::string(dir.path()) + "/run.out";
        const pid_t pid = script.Spawn({}, out, {}, {"TEVO_DATA_NETWORK=" + row.network});
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << ReadAll(out);
        EXPECT_EQ(ReadAll(out).rfind(row.line, 0), 0u) << ReadAll(out);
        EXPECT_FALSE(std::filesystem::exists(script.run_dir())) << "the start went on";
    }
}

// `scripts/run client` as a user who is not root, while a cluster lives:
// the cluster's namespace entries are closed to that user, yet the client
// goes there through sudo. (A stand-in holds the cluster's pid record; a
// sudo of the test's own only prints what it was asked to run.) Once the
// record names no cluster process, the client runs here.
TEST(NormalModeRunScript, AClientOfAUserWhoIsNotRootGoesIntoTheClusterNamespace) {
    test::TempDir dir;
    const std::string root = dir.path();
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    const RunScript script(root + "/run");
    std::filesystem::create_directories(script.run_dir());
    std::ofstream(script.run_dir() + "/endpoint") << "127.0.0.1:9100\n";
    std::filesystem::create_directories(root + "/bin");
    std::ofstream(root + "/bin/sudo") << "#!/bin/sh\necho \"sudo $*\"\n";
    std::filesystem::permissions(root + "/bin/sudo", std::filesystem::perms(0755));

    const pid_t cluster = ::fork();
    if (cluster == 0) {
        // One process, holding none of the test's descriptors.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execl("/bin/bash", "/bin/bash", "-c", "exec -a run-cluster sleep 600", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(cluster, 0);
    std::ofstream(script.run_dir() + "/cluster.pid") << cluster << "\n";
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    const std::vector<std::string> path = {"PATH=" + root + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    const std::string client = std::string(TEVO_PROGRAMS_DIR) + "/tools/kvclient/tevo-kvclient";
    EXPECT_EQ(script.Client({"get", "1", "k"}, nobody, path),
              std::make_pair(0, "sudo nsenter --net=/proc/" + std::to_string(cluster) + "/ns/net " + client +
                                    " --server 127.0.0.1:9100 get 1 k\n"));
    ::kill(cluster, SIGKILL);
    ::waitpid(cluster, nullptr, 0);
    const auto [status, out] = script.Client({"get", "1", "k"}, nobody, path);
    EXPECT_EQ(out.find("sudo"), std::string::npos) << out;
    EXPECT_EQ(status, 3) << out << " (no server on the host's 127.0.0.1:9100)";
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
