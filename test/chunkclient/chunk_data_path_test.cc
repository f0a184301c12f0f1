// Shard reads and appends over the data path, end to end: the engine on the
// test thread, the chunk-server client's senders, kernel TCP (under
// test/netns-run, on its dummy address), simulated chunk servers in their own
// process, the reply dispatcher and the reply handling into recording pools
// and chunks. The dispatcher and adapter tables run without the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brpc/controller.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "network/common/transport_interface.h"
#include "network/protocol/env.h"
#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"
#include "network/transport/rdma/rndv.h"
#include "chunkclient/chunk_client_test_util.h"
#include "chunkclient/chunk_data_path_test_util.h"
#include "store/client/common/chunkserverclient/io_request_context.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
namespace sim = chunkstore_sim;

// Every failure on this side ends in this one result: a request that could not be sent, one that
// timed out, a reset connection and a malformed reply. A server's own error arrives under its own
// number instead, as -12301 below.
constexpr int32_t kConnectFail = -12308;

// gtest runs SetUp before the first test of the process and TearDown after the last, so the
// process-wide data path starts once, while engines come and go with each test.
class DataPathEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(InitDataPathProcess()); }
    // The data path ends here, while the peer still runs and the logging
    // core still lives: left to the process's exit, the last buffer a thread
    // gives back logs after the core is gone, which ends the process.
    void TearDown() override;
};
// Registered during static initialisation, before the tests run. gtest owns the object and deletes
// it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DataPathEnv);

// The peer is shared by all tests and the engine is new for each. A test calls a sender through
// cs(), lets RunUntil run the engine until its condition holds, then reads what the recording
// pools and engine_->replies collected.
class DataPath : public ::testing::Test {
protected:
    // One peer for every suite of the process, stopped by the environment.
    static void SetUpTestSuite() {
        // gtest calls this for each suite that inherits it, so without the null check the next
        // suite would start a second peer and lose the pointer to the first.
        if (peer_ == nullptr) peer_ = new test::ChunkStoreSimPeer(TEVO_CHUNKSTORE_SIM_PATH, kDataPathScenario);
    }
    // The process's data path and the peer's data face over "rdma"/"xrc",
    // from the first suite that asks on (the suites of kernel TCP run first).
    static void SwitchToXrc() {
        // The switch goes one way and happens once; a later call finds "rdma" and leaves the
        // running peer alone.
        if (net_ == "rdma") return;
        // The client side goes down before its peer, and comes up on the new network before the
        // new peer starts.
        ClearDataPathProcess();
        StopPeer();
        // One XRC domain file for both processes, in a directory of the
        // program's own (removed at its exit).
        static const test::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string xrc_domain = dir.path() + "/xrc_domain";
        ASSERT_TRUE(InitDataPathProcess(64, 1, uint64_t{64} << 20, "rdma", "XRC", xrc_domain));
        peer_ = new test::ChunkStoreSimPeer(TEVO_CHUNKSTORE_SIM_PATH, kDataPathScenario,
                                            {"--data-net", "rdma", "--data-mode", "xrc", "--xrc-domain", xrc_domain});
        // Set last: an ASSERT above returns from the function early, and net_ then still names the
        // old network.
        net_ = "rdma";
    }

public:
    // Public because the environment, which is no fixture, calls it too. Clearing the pointer
    // makes a second call harmless, since deleting null does nothing.
    static void StopPeer() {
        delete peer_;
        peer_ = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(peer_->ready()) << peer_->ready_line();
        ASSERT_EQ(peer_->addresses().servers(0).data(), "10.9.0.1:" + std::to_string(kDataPort));
        // Rules live in the peer, which outlasts the test, so one left behind would go on spoiling
        // replies in the next. The log is read with true here for a like reason: tests that expect
        // exactly 1 or 3 records count from this point.
        ASSERT_EQ(peer_->ClearRules(), "");
        (void)peer_->ReadLog(true);
        // A new engine per test also means no open channels at the start, which the tests that
        // expect a channel count of 0 after failed requests rely on.
        engine_ = OpenEngine(*peer_, &pools_);
        ASSERT_NE(engine_, nullptr);
        // at() throws if the pool was not opened. These are borrowed pointers; the fixture never
        // deletes them.
        rep_ = pools_.at(kRepPool);
        ec_ = pools_.at(kECPool);
        rep_shards_ = ShardsOf(engine_.get(), kRepPool);
        ec_shards_ = ShardsOf(engine_.get(), kECPool);
        // The tests index shards 0 to 2 directly and pick them with rng() % 3, so any other count
        // has to stop here.
        ASSERT_EQ(rep_shards_.size(), 3u);
        ASSERT_EQ(ec_shards_.size(), 3u);
    }
    // Runs after the test body has returned and its local records are gone. A test therefore has
    // to see each accepted request complete before it returns, because completions carry a pointer
    // to the record.
    void TearDown() override { engine_.reset(); }

    ChunkServerClient* cs() { return engine_->cs_client(); }
    ChunkServerClientImpl* core() { return engine_->cs_client()->impl(); }
    // The pool id sits in the top byte and the sequence below it: pool 1 with the first number
    // gives 0x0100000000000101. Dispatched finds the pool again from the id. Pool ids over 255
    // would lose their high bits in the shift.
    uint64_t NewChunk(uint32_t pool) { return (uint64_t{pool} << 56) | ++next_chunk_; }

    // Bound to one chunk of the data face, so a fault set on it leaves other chunks alone. The
    // caller adds the fault and passes the rule to AddRule, where the tests take 0 as failure.
    static sim::Rule DataRule(uint64_t chunk) {
        sim::Rule r;
        r.set_face(sim::DATA_FACE);
        r.set_chunk(chunk);
        return r;
    }

    // A replica record of one append at offset 0.
    static std::unique_ptr<ReplicaChunkIORequest> ReplicaRecord(uint64_t chunk, uint32_t len, uint32_t meta,
                                                                uint32_t priority = 0) {
        // The record names no target: the address goes with each send, so one record serves all
        // three replicas and is shared by their replies.
        auto r = std::make_unique<ReplicaChunkIORequest>();
        r->chunk_id_ = chunk;
        r->data_length_ = len;
        r->meta_length_ = meta;
        // The chunk size counts data without meta: an append of 4096 + 64 gives 4096 here.
        r->chunk_size_ = len;
        r->shard_idx_ = -1;
        r->priority_ = priority;
        return r;
    }
    // Appends data + meta to every replica of a new chunk and waits for the three replies.
    uint64_t WrittenChunk(const std::string& data, const std::string& meta) {
        const uint64_t chunk = NewChunk(kRepPool);
        // The record is local and all three replies point to it, which is why the function waits
        // for them before it returns.
        auto rec = ReplicaRecord(chunk, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(meta.size()));
        common::IOSlice d, m;
        d.append(data);
        m.append(meta);
        // The pool keeps each append of the test, so the wait is relative: with 3 recorded already
        // it ends at 6.
        const size_t before = rep_->appends.size();
        for (const LocalDiskAddress& a : rep_shards_) EXPECT_EQ(cs()->SendReplicaAppendChunkRequest(rec.get(), d, m, a), 0);
        EXPECT_TRUE(RunUntil(engine_.get(), [&] { return rep_->appends.size() == before + 3; }));
        for (size_t i = before; i < rep_->appends.size(); ++i) EXPECT_EQ(rep_->appends[i].r, 0);
        return chunk;
    }
    std::unique_ptr<SingleChunkIORequest> ReadRecord(uint64_t chunk, const LocalDiskAddress& at, uint32_t len,
                                                     uint32_t meta, uint64_t flags = 0) {
        // The reply is delivered into this same record (data_, meta_, ret_, latency_), so it must
        // live until its completion has been seen.
        auto r = std::make_unique<SingleChunkIORequest>();
        r->op_ = OP_READ;
        r->chunk_id_ = chunk;
        r->address_ = at;
        r->data_length_ = len;
        r->meta_length_ = meta;
        r->shard_idx_ = kReplicaShardIdx;
        r->io_flag_ = flags;
        return r;
    }
    // Sends one read and waits for its one completion.
    ReadDone ReadOnce(SingleChunkIORequest* req, void* arg = nullptr) {
        const size_t before = rep_->reads.size();
        EXPECT_EQ(cs()->AioReadChunkWithRDMA(req, nullptr, arg), 0);
        // Waits for "more than before" and not for exactly one more: if two completions came in a
        // single step, the wait would still end and the next check would report the duplicate.
        EXPECT_TRUE(RunUntil(engine_.get(), [&] { return rep_->reads.size() > before; }));
        EXPECT_EQ(rep_->reads.size(), before + 1);
        // Without the empty case a read that never completed would call back() on an empty vector,
        // which is undefined.
        return rep_->reads.empty() ? ReadDone{} : rep_->reads.back();
    }
    std::vector<sim::RequestRecord> DataLog() {
        std::vector<sim::RequestRecord> out;
        // The peer logs its other faces as well; only data requests may count in the tests' sizes.
        for (auto& r : peer_->ReadLog()) {
            if (r.face() == sim::DATA_FACE) out.push_back(r);
        }
        return out;
    }

    // Owned here as a plain pointer, so that its end is the explicit StopPeer call and not static
    // destruction at exit.
    static test::ChunkStoreSimPeer* peer_;
    // The data network the process and the peer run: "kernel-tcp", then, once
    // a suite over RDMA switched it, "rdma".
    static std::string net_;
    // Filled by OpenEngine and keyed by pool id; rep_ and ec_ are two of its entries.
    std::map<uint64_t, RecordingPool*> pools_;
    std::unique_ptr<WatchedEngine> engine_;
    RecordingPool* rep_ = nullptr;
    RecordingPool* ec_ = nullptr;
    std::vector<LocalDiskAddress> rep_shards_;
    std::vector<LocalDiskAddress> ec_shards_;
    // One sequence for the process: the simulated store outlives each test.
    static uint64_t next_chunk_;
};
test::ChunkStoreSimPeer* DataPath::peer_ = nullptr;

// Defined here and not in the class because it needs DataPath, which is declared after the
// environment.
void DataPathEnv::TearDown() {
    ClearDataPathProcess();
    DataPath::StopPeer();
}
// NewChunk increments before use, so the first chunk of the process is number 0x101.
uint64_t DataPath::next_chunk_ = 0x100;
std::string DataPath::net_ = "kernel-tcp";

// --- reads

TEST_F(DataPath, ReadsAttachReceivedBytesWithoutACopy) {
    const std::string data(4096, 'd'), meta(64, 'm');
    const uint64_t chunk = WrittenChunk(data, meta);
    int arg = 0;
    // Data only (the servers send meta only when bit 0x2 asks for it).
    auto plain = ReadRecord(chunk, rep_shards_[0], 4096, 64);
    ReadDone done = ReadOnce(plain.get(), &arg);
    EXPECT_EQ(done.r, 0);
    EXPECT_EQ(done.req, plain.get());
    EXPECT_EQ(done.arg, &arg);
    EXPECT_TRUE(plain->responded_);
    EXPECT_EQ(plain->data_.to_string(), data);
    // Equal bytes would also come from a copy. That the pieces lie in registered memory is what
    // shows the receive buffers themselves were attached.
    EXPECT_TRUE(AllPiecesRegistered(plain->data_));
    EXPECT_GT(plain->latency_, 0u);
    EXPECT_EQ(plain->data_length_, 4096u);  // a replica read keeps its asked lengths
    // Bit 0x2: the reply carries 4096 + 64, the record takes the meta from offset 4096.
    auto skip = ReadRecord(chunk, rep_shards_[1], 4096, 64, network::kIOFlagSkipData);
    done = ReadOnce(skip.get());
    EXPECT_EQ(done.r, 0);
    EXPECT_EQ(skip->data_.size(), 0u);
    EXPECT_EQ(skip->meta_.to_string(), meta);
    EXPECT_TRUE(AllPiecesRegistered(skip->meta_));
    ASSERT_FALSE(engine_->replies.empty());
    // The engine sees both lengths as the server sent them, although the record took only the
    // meta; skipping data happens when the reply is handed to the record.
    EXPECT_EQ(engine_->replies.back().data_length_, 4096u);
    EXPECT_EQ(engine_->replies.back().meta_length_, 64u);
    // Read requests travel on channel 1 whatever their priority.
    auto p4 = ReadRecord(chunk, rep_shards_[2], 16, 0);
    p4->priority_ = 4;
    {
        // A watch of its own scope, so that it holds the posts of this one read and nothing else.
        // Each pair is channel, then sub-queue.
        ScopedPostWatch watch;
        EXPECT_EQ(ReadOnce(p4.get()).r, 0);
        EXPECT_EQ(watch->posts, (std::vector<std::pair<int, int>>{{1, 0}}));
    }
    const auto log = DataLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().op(), ::store::READ);
    // The priority still reaches the server as 4; it just does not choose the channel for reads.
    // An append of the same priority goes out on channel 0, as a later test shows.
    EXPECT_EQ(log.back().priority(), 4u);
    EXPECT_GT(core()->ReadReqLatencyMean(), 0u);
}

TEST_F(DataPath, ErrorReadsCopyNothingAndCarryTheNegatedCode) {
    const uint64_t chunk = WrittenChunk(std::string(512, 'x'), "");
    // Only positive codes are negated: 12301 becomes -12301, and -12301 stays as it is. With set
    // false no rule is added, and the server's own error for a chunk it does not know comes back.
    struct Case {
        const char* name;
        bool set;
        int32_t code;
        int32_t want;
    } cases[] = {{"positive code", true, 12301, -12301},
                 {"negative code", true, -12301, -12301},
                 {"unknown chunk", false, 0, -12102}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t target = chunk;
        // The two rule cases share a chunk, so the first rule would still match in the second case
        // if it stayed.
        ASSERT_EQ(peer_->ClearRules(), "");
        if (c.set) {
            sim::Rule r = DataRule(chunk);
            r.set_set_code(true);
            r.set_code(c.code);
            ASSERT_NE(peer_->AddRule(r), 0u);
        } else {
            target = NewChunk(kRepPool);
        }
        auto req = ReadRecord(target, rep_shards_[0], 512, 0);
        // A mark: a failed reply must not write its own map version over the record's, so 77 has
        // to be there afterwards.
        req->cdmap_ver_ = 77;
        const ReadDone done = ReadOnce(req.get());
        EXPECT_EQ(done.r, c.want);
        EXPECT_EQ(req->ret_, c.want);
        EXPECT_TRUE(req->responded_);
        EXPECT_EQ(req->data_.size(), 0u);
        EXPECT_EQ(req->cdmap_ver_, 77u);
    }
}

// --- appends

TEST_F(DataPath, AReplicaAppendSendsOneMessagePerReplicaAndTheLastSendTimeStays) {
    const uint64_t chunk = NewChunk(kRepPool);
    auto rec = ReplicaRecord(chunk, 4096, 64, 7);
    rec->io_flag_ = network::kIOFlagBackground;
    common::IOSlice d, m;
    d.append(std::string(4096, 'a'));
    m.append(std::string(64, 'z'));
    std::vector<uint64_t> send_times;
    std::vector<std::pair<int, int>> posts;
    {
        ScopedPostWatch watch;
        for (const LocalDiskAddress& a : rep_shards_) {
            ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(rec.get(), d, m, a), 0);
            // Copied after each send because the three sends share one record and each overwrites
            // the time of the one before.
            send_times.push_back(rec->send_time_);
        }
        // Copied out before the scope ends, since the list belongs to the watch.
        posts = watch->posts;
    }
    // Message priority 7: channel 1; each replica to its vdisk's sub-queue.
    ASSERT_EQ(posts.size(), 3u);
    // This comparison relies on rep_shards_ still being in sending order, so it has to stay ahead
    // of the sort by disk id further down.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(posts[i], std::make_pair(1, int(rep_shards_[i].sub_queue_id)));
    EXPECT_GT(send_times.front(), 0u);
    // Not strictly increasing: two sends may fall on the same clock reading.
    EXPECT_LE(send_times[0], send_times[1]);
    EXPECT_LE(send_times[1], send_times[2]);
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return rep_->appends.size() == 3; }));
    EXPECT_EQ(rec->send_time_, send_times.back());
    // Replies of three replicas may come in any order, so nothing here ties an entry to a
    // particular shard.
    for (const AppendDone& a : rep_->appends) {
        EXPECT_EQ(a.r, 0);
        EXPECT_EQ(a.req, rec.get());
        EXPECT_GT(a.latency, 0u);
    }
    // Each reply overwrites the shared latency; the last one stays.
    EXPECT_EQ(rec->latency_.load(), rep_->appends.back().latency);
    EXPECT_GT(core()->AppendReqLatencyMean(), 0u);
    // The caller's slices are untouched.
    EXPECT_EQ(d.size(), 4096u);
    EXPECT_EQ(m.size(), 64u);

    auto log = DataLog();
    ASSERT_EQ(log.size(), 3u);
    // The server's threads log in their own order.
    std::sort(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.vdisk() < b.vdisk(); });
    // Sorted by the same key as the log, so that index i means the same vdisk in both.
    std::sort(rep_shards_.begin(), rep_shards_.end(),
              [](const auto& a, const auto& b) { return a.disk_id < b.disk_id; });
    std::set<uint32_t> vdisks;
    for (size_t i = 0; i < log.size(); ++i) {
        const auto& r = log[i];
        vdisks.insert(r.vdisk());
        EXPECT_EQ(r.vdisk(), rep_shards_[i].disk_id);
        EXPECT_EQ(r.shard_ver(), rep_shards_[i].shard_ver);
        EXPECT_EQ(r.op(), ::store::WRITE);
        EXPECT_EQ(r.chunk(), chunk);
        EXPECT_EQ(r.offset(), 0u);
        EXPECT_EQ(r.data_length(), 4096u);
        EXPECT_EQ(r.meta_length(), 64u);
        EXPECT_EQ(r.lc_chunk_size(), 4096u);
        EXPECT_EQ(r.lc_shard_idx(), kReplicaShardIdx);
        EXPECT_EQ(r.io_flag(), network::kIOFlagBackground);
        EXPECT_EQ(r.payload_length(), 4096u + 64u);
        // Comparing with the first record's checksum shows that every replica got identical bytes,
        // without computing the checksum here.
        EXPECT_EQ(r.payload_crc(), log[0].payload_crc());
        EXPECT_EQ(r.priority(), 7u);
        EXPECT_EQ(r.subq(), rep_shards_[i].sub_queue_id);
    }
    EXPECT_EQ(vdisks.size(), 3u);
    // Vdisks 1 and 2 share the one data address: one protocol client, two
    // peer sub-queues.
    EXPECT_EQ(core()->rdma_channel_count(), 1u);
    EXPECT_EQ(core()->FindDiskAddress(1)->rdma_channel, core()->FindDiskAddress(2)->rdma_channel);
    std::set<uint32_t> subqs;
    for (const auto& r : log) subqs.insert(r.subq());
    EXPECT_EQ(subqs, (std::set<uint32_t>{0, 1}));
}

TEST_F(DataPath, AnAppendOfPriorityFourTravelsOnChannelZero) {
    const uint64_t chunk = NewChunk(kRepPool);
    auto rec = ReplicaRecord(chunk, 8, 0, 4);
    common::IOSlice d, m;
    d.append("12345678");
    {
        ScopedPostWatch watch;
        ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(rec.get(), d, m, rep_shards_[0]), 0);
        // EXPECT and a guard in place of ASSERT: returning at this point would destroy the record
        // while its append may still be in flight, and posts[0] on an empty list is undefined.
        EXPECT_EQ(watch->posts.size(), 1u);
        if (!watch->posts.empty()) {
            EXPECT_EQ(watch->posts[0].first, 0);
        }
    }
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return rep_->appends.size() == 1; }));
    const auto log = DataLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority(), 4u);
}

TEST_F(DataPath, AnECAppendTakesTheMapVersionAndHandsItsArgumentOn) {
    // Kind 3 carries an extent, here 4096 bytes at chunk offset 8192; kind 2 leaves both at 0. The
    // server's log must show the same difference as tx_length 4096 or 0.
    for (uint8_t kind : {2, 3}) {
        SCOPED_TRACE(int{kind});
        ECSingleChunkIORequest req;
        req.op_ = OP_APPEND;
        req.chunk_id_ = NewChunk(kECPool);
        req.address_ = ec_shards_[0];
        req.req_type_ = kind;
        req.extent_chunk_offset_ = kind == 3 ? 8192 : 0;
        req.extent_length_ = kind == 3 ? 4096 : 0;
        req.data_.append(std::string(4096, 'e'));
        req.data_length_ = 4096;
        req.chunk_size_ = 4096;
        req.shard_idx_ = 0;
        int arg = 0;
        // The wait below is for exactly one append, so the first round's entry has to go before
        // the second.
        ec_->appends.clear();
        ASSERT_EQ(cs()->SendECAppendChunkRequest(&req, &arg), 0);
        EXPECT_GT(req.send_time_, 0u);
        ASSERT_TRUE(RunUntil(engine_.get(), [&] { return ec_->appends.size() == 1; }));
        EXPECT_EQ(ec_->appends[0].r, 0);
        EXPECT_EQ(ec_->appends[0].req, &req);
        EXPECT_EQ(ec_->appends[0].arg, &arg);
        // The record was built without a version, so this value can only have come from the
        // append's way through the client.
        EXPECT_EQ(req.cdmap_ver_, kECMapVer);
        EXPECT_TRUE(req.responded_);
        EXPECT_GT(req.latency_, 0u);
        const auto log = DataLog();
        ASSERT_FALSE(log.empty());
        // The log also holds the first round's record; back() is the one just sent.
        EXPECT_EQ(log.back().tx_length(), kind == 3 ? 4096u : 0u);
        EXPECT_EQ(log.back().lc_shard_idx(), 0u);
    }
}

TEST_F(DataPath, AnAppendReplyWithoutACachedChunkIsDropped) {
    const uint64_t chunk = NewChunk(kRepPool);
    // Makes the recording pool answer that it has no such chunk, so the reply finds nowhere to go.
    rep_->uncached = chunk;
    auto rec = ReplicaRecord(chunk, 4, 0);
    common::IOSlice d, m;
    d.append("abcd");
    test::LogCapture log;
    ASSERT_EQ(cs()->SendReplicaAppendChunkRequest(rec.get(), d, m, rep_shards_[0]), 0);
    // Waits on the engine's replies and not on the pool's appends: the pool is never told, so
    // waiting there would run into the time limit.
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return engine_->replies.size() == 1; }));
    EXPECT_TRUE(rep_->appends.empty());
    EXPECT_TRUE(HasLine(log, 4, " HandleRepAppendChunkIOReply no cached chunk_id=" + std::to_string(chunk) +
                                    ", reply dropped"))
        << log.Text();
}

// --- failures

TEST_F(DataPath, AnAddressThatDoesNotOpenFailsEveryRequestAndIsTriedAgain) {
    const LocalDiskAddress& target = rep_shards_[0];
    test::LogCapture log;
    std::vector<std::unique_ptr<SingleChunkIORequest>> reads;
    std::vector<std::unique_ptr<ReplicaChunkIORequest>> appends;
    int opens = 0;
    {
        ScopedPostWatch watch;
        watch->refuse_open = true;
        // Two rounds of one read and one append make four requests, hence the four opens and four
        // warnings expected below.
        for (int i = 0; i < 2; ++i) {
            reads.push_back(ReadRecord(NewChunk(kRepPool), target, 8, 0));
            EXPECT_EQ(cs()->AioReadChunkWithRDMA(reads.back().get(), nullptr, nullptr), kConnectFail);
            // A send time of 0 shows that the request never counted as sent.
            EXPECT_EQ(reads.back()->send_time_, 0u);
            appends.push_back(ReplicaRecord(NewChunk(kRepPool), 1, 0));
            common::IOSlice d, m;
            d.append("x");
            EXPECT_EQ(cs()->SendReplicaAppendChunkRequest(appends.back().get(), d, m, target), kConnectFail);
        }
        // Read before the watch is destroyed with the scope.
        opens = watch->opens;
        EXPECT_TRUE(watch->posts.empty());
    }
    EXPECT_EQ(opens, 4);  // tried again by every request
    EXPECT_EQ(core()->rdma_channel_count(), 0u);
    // The vdisk keeps no channel after a failed open; a failed one stored here would keep the next
    // request from opening again.
    EXPECT_EQ(core()->FindDiskAddress(static_cast<uint32_t>(target.disk_id))->rdma_channel, nullptr);
    int failed = 0;
    // rfind with position 0 tests for a prefix, so the changing return value at the end of the
    // line does not matter.
    for (const std::string& b : Bodies(log, kWarning)) failed += b.rfind(" rdma open failed ret=", 0) == 0;
    EXPECT_EQ(failed, 4);
    EXPECT_TRUE(HasLine(log, kWarning, " CreateChannel failed address=" + peer_->addresses().servers(0).data()));
    // The sender's return value already reported the failure. Running the engine on shows that no
    // completion reports it a second time.
    RunFor(engine_.get(), std::chrono::milliseconds(50));
    EXPECT_TRUE(rep_->reads.empty());
    EXPECT_TRUE(rep_->appends.empty());
    // Once the address opens, the next request goes through.
    const uint64_t chunk = WrittenChunk("abcd", "");
    auto ok = ReadRecord(chunk, target, 4, 0);
    EXPECT_EQ(ReadOnce(ok.get()).r, 0);
    EXPECT_EQ(core()->rdma_channel_count(), 1u);
}

TEST_F(DataPath, APortNobodyListensOnCompletesEveryRequestWithConnectFail) {
    // Routable, so the transport takes the connection and fails it later:
    // each request still completes exactly once.
    ::store::ChunkDistributionMapResponse rsp;
    auto* v = rsp.mutable_cdmap()->mutable_vdisks_set()->add_vdisks_set();
    // A vdisk of the test's own, so that the addresses of the working ones stay as they are. The
    // request names it by disk_id alone; the address comes from the map.
    v->set_vdisk_id(98);
    v->set_io_address("10.9.0.1:7398@0,127.0.0.1:1");
    cs()->NotifyCDMapChanged(&rsp);
    LocalDiskAddress refused;
    refused.disk_id = 98;
    std::vector<std::unique_ptr<SingleChunkIORequest>> reads;
    std::vector<std::unique_ptr<ReplicaChunkIORequest>> appends;
    // A request may be turned down at once or accepted and failed later, depending on when the
    // connection's failure is noticed. Only accepted ones owe a completion, so between 0 and 6 are
    // awaited.
    int sent = 0;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(ReadRecord(NewChunk(kRepPool), refused, 8, 0));
        if (cs()->AioReadChunkWithRDMA(reads.back().get(), nullptr, nullptr) == 0) ++sent;
        appends.push_back(ReplicaRecord(NewChunk(kRepPool), 1, 0));
        common::IOSlice d, m;
        d.append("x");
        if (cs()->SendReplicaAppendChunkRequest(appends.back().get(), d, m, refused) == 0) ++sent;
    }
    ASSERT_TRUE(RunUntil(engine_.get(), [&] {
        return static_cast<int>(rep_->reads.size() + rep_->appends.size()) == sent;
    }));
    // The count is already right here; the extra time is for a second completion of some request
    // to show itself.
    RunFor(engine_.get(), std::chrono::milliseconds(100));
    EXPECT_EQ(static_cast<int>(rep_->reads.size() + rep_->appends.size()), sent);
    for (const ReadDone& d : rep_->reads) EXPECT_EQ(d.r, kConnectFail);
    for (const AppendDone& d : rep_->appends) EXPECT_EQ(d.r, kConnectFail);
}

TEST_F(DataPath, AnUnknownVdiskFailsEverySender) {
    LocalDiskAddress unknown;
    unknown.disk_id = 12345;
    test::LogCapture log;
    auto req = ReadRecord(NewChunk(kRepPool), unknown, 8, 0);
    EXPECT_EQ(cs()->AioReadChunkWithRDMA(req.get(), nullptr, nullptr), kConnectFail);
    auto rec = ReplicaRecord(NewChunk(kRepPool), 1, 0);
    // Left empty on purpose: the vdisk lookup comes first and fails, so their contents play no
    // part.
    common::IOSlice d, m;
    EXPECT_EQ(cs()->SendReplicaAppendChunkRequest(rec.get(), d, m, unknown), kConnectFail);
    ECSingleChunkIORequest ec;
    ec.op_ = OP_APPEND;
    ec.address_ = unknown;
    EXPECT_EQ(cs()->SendECAppendChunkRequest(&ec, nullptr), kConnectFail);
    const std::string lookup = " disk_id=12345not found in cdmap, amazing, cdmap may error";
    int lookups = 0;
    // Counted by whole-line comparison, one lookup per sender. A changed wording in the client
    // shows up here as a count of 0.
    for (const std::string& b : Bodies(log, kWarning)) lookups += b == lookup;
    EXPECT_EQ(lookups, 3);
    EXPECT_TRUE(HasLine(log, kWarning, " disk_id=12345 not found in cdmap"));
    // Nothing was made for the vdisk.
    EXPECT_EQ(core()->rdma_channel_count(), 0u);
}

TEST_F(DataPath, ARefusedSendFreesItsContextAndRecordsNothing) {
    // The channel is open first; then the transport refuses the posts.
    const uint64_t chunk = WrittenChunk("abcd", "");
    rep_->reads.clear();
    // Held by pointer so that it can be removed in the middle of the test, while the records
    // declared after it stay alive for the checks.
    auto watch = std::make_unique<ScopedPostWatch>();
    RefusingTransport& refusing = **watch;
    refusing.refuse = true;
    // The append mean is not 0, because WrittenChunk has sent three appends. It is compared with
    // itself later, to see that a refused append adds nothing.
    const uint64_t appends_before = core()->AppendReqLatencyMean();
    auto req = ReadRecord(chunk, rep_shards_[0], 4, 0);
    const int read_r = cs()->AioReadChunkWithRDMA(req.get(), nullptr, nullptr);
    auto rec = ReplicaRecord(NewChunk(kRepPool), 1, 0);
    common::IOSlice d, m;
    d.append("x");
    const int append_r = cs()->SendReplicaAppendChunkRequest(rec.get(), d, m, rep_shards_[0]);
    ECSingleChunkIORequest ec;
    ec.op_ = OP_APPEND;
    ec.chunk_id_ = NewChunk(kECPool);
    ec.address_ = ec_shards_[0];
    const int ec_r = cs()->SendECAppendChunkRequest(&ec, nullptr);
    // Taken before the reset, after which the reference points to a destroyed object.
    const int refused = refusing.refused;
    watch.reset();
    EXPECT_EQ(read_r, kConnectFail);
    EXPECT_EQ(append_r, kConnectFail);
    EXPECT_EQ(ec_r, kConnectFail);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(req->send_time_, 0u);
    EXPECT_EQ(rec->send_time_, 0u);
    EXPECT_EQ(ec.send_time_, 0u);
    EXPECT_EQ(core()->ReadReqLatencyMean(), 0u);  // no read was sent before
    EXPECT_EQ(core()->AppendReqLatencyMean(), appends_before);
    // No completion may follow for a refused request; the caller was told by the return value and
    // may already have freed the record.
    RunFor(engine_.get(), std::chrono::milliseconds(100));
    EXPECT_TRUE(rep_->reads.empty());
    EXPECT_TRUE(ec_->appends.empty());
    // The contexts are gone (LeakSanitizer); the channel still serves.
    auto again = ReadRecord(chunk, rep_shards_[0], 4, 0);
    EXPECT_EQ(ReadOnce(again.get()).r, 0);
}

TEST_F(DataPath, AnUnansweredRequestCompletesOnceAfterTheTimeOutAndTheLateReplyIsDropped) {
    const uint64_t chunk = WrittenChunk("abcd", "");
    rep_->reads.clear();
    // The server holds its answer for 1500 ms and the client gives up at about 1000 ms, so the
    // reply arrives for a request that has already completed.
    sim::Rule r = DataRule(chunk);
    r.set_no_answer(true);
    r.set_hold_ms(1500);  // past the layer's 1 s
    ASSERT_NE(peer_->AddRule(r), 0u);
    auto req = ReadRecord(chunk, rep_shards_[0], 4, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cs()->AioReadChunkWithRDMA(req.get(), nullptr, nullptr), 0);
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return !rep_->reads.empty(); }));
    // 900 and not 1000 ms, which leaves room for timer granularity while still ruling out an early
    // failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(rep_->reads[0].r, kConnectFail);
    EXPECT_EQ(req->data_.size(), 0u);
    // The read failed at about 1 s, so this runs to about 2.5 s, well past the late reply at 1.5
    // s.
    RunFor(engine_.get(), std::chrono::milliseconds(1500));  // the late reply comes and goes
    EXPECT_EQ(rep_->reads.size(), 1u);
    // The three appends come from WrittenChunk. A late reply that got through would make it 5.
    EXPECT_EQ(engine_->replies.size(), 4u);  // three appends, one made-up read reply
}

TEST_F(DataPath, AConnectionResetFailsEveryPendingRequest) {
    const uint64_t chunk = WrittenChunk("abcd", "");
    const uint64_t other = WrittenChunk("efgh", "");
    rep_->reads.clear();
    sim::Rule slow = DataRule(chunk);
    // Keeps the reads of this chunk unanswered long enough for the reset to find them pending.
    slow.set_delay_ms(500);
    ASSERT_NE(peer_->AddRule(slow), 0u);
    sim::Rule reset = DataRule(other);
    reset.set_reset(true);
    reset.set_first(1);
    ASSERT_NE(peer_->AddRule(reset), 0u);
    std::vector<std::unique_ptr<SingleChunkIORequest>> reqs;
    for (int i = 0; i < 3; ++i) reqs.push_back(ReadRecord(chunk, rep_shards_[0], 4, 0));
    // Sent last and to the same shard, so it shares the connection of the three slow reads and
    // takes them down with it.
    reqs.push_back(ReadRecord(other, rep_shards_[0], 4, 0));
    for (auto& q : reqs) ASSERT_EQ(cs()->AioReadChunkWithRDMA(q.get(), nullptr, nullptr), 0);
    ASSERT_TRUE(RunUntil(engine_.get(), [&] { return rep_->reads.size() == reqs.size(); }));
    for (const ReadDone& d : rep_->reads) EXPECT_EQ(d.r, kConnectFail);
    // Longer than the 500 ms delay, so answers the server still held would have shown up as extra
    // completions.
    RunFor(engine_.get(), std::chrono::milliseconds(800));  // the delayed answers find nothing
    EXPECT_EQ(rep_->reads.size(), reqs.size());
}

TEST_F(DataPath, MalformedRepliesCompleteOnceWithConnectFailAndNothingCopied) {
    const uint64_t chunk = WrittenChunk(std::string(256, 'q'), "");
    // The deltas are against a well-formed reply: a block of 80 bytes and a payload of 256. So -1
    // gives a block of 79 bytes, or a payload of 255 whose reply still speaks of 256.
    struct Case {
        const char* name;
        int32_t block_delta;
        bool wrap;
        int32_t payload_delta;
    } cases[] = {{"79-byte block", -1, false, 0},
                 {"81-byte block", 1, false, 0},
                 {"lengths wrapping past 2^32", 0, true, 0},
                 {"short payload", 0, false, -1},
                 {"surplus payload", 0, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(peer_->ClearRules(), "");
        sim::Rule r = DataRule(chunk);
        r.set_reply_block_delta(c.block_delta);
        r.set_wrap_lengths(c.wrap);
        r.set_payload_delta(c.payload_delta);
        ASSERT_NE(peer_->AddRule(r), 0u);
        rep_->reads.clear();
        auto req = ReadRecord(chunk, rep_shards_[0], 256, 0);
        const ReadDone done = ReadOnce(req.get());
        EXPECT_EQ(done.r, kConnectFail);
        EXPECT_EQ(req->data_.size(), 0u);
        EXPECT_EQ(req->meta_.size(), 0u);
        // Gives a second completion of the same read time to appear before the count is checked
        // again.
        RunFor(engine_.get(), std::chrono::milliseconds(50));
        EXPECT_EQ(rep_->reads.size(), 1u);
    }
}

// --- the dispatcher and the adapter, without the network

class Dispatch : public DataPath {
protected:
    // One read context through the dispatcher with a reply block of `len`
    // bytes and `payload`, as the network layer would hand it.
    ReadDone Dispatched(int32_t status, network::ChunkIOReply reply, size_t len, const std::string& payload,
                        SingleChunkIORequest* req) {
        // Handed over with the call; the test never frees it.
        auto* ctx = new AioReadIORequestContext(nullptr, req, nullptr, &arg_);
        network::Controller cntl;
        cntl.error_code = status;
        if (!payload.empty()) cntl.response_data.append(payload);
        // len is what the block claims and may differ from the reply's 80 bytes. With 81 it
        // reaches past the object, so the length has to be refused before the block is read.
        const iovec block{&reply, len};
        // Taken from the chunk id, so one helper serves replica and erasure coded records.
        RecordingPool* pool = pools_.at(GetPoolId(req->chunk_id_));
        pool->reads.clear();
        // A failed controller comes with no block, so with a non-zero status the reply passed to
        // this helper is never seen.
        dispatcher_.MsgDispatch(&cntl, status == 0 ? &block : nullptr, ctx);
        // No RunUntil: the completion is recorded by the time MsgDispatch returns.
        EXPECT_EQ(pool->reads.size(), 1u);
        return pool->reads.empty() ? ReadDone{} : pool->reads[0];
    }
    static network::ChunkIOReply Reply(int32_t ret, uint32_t data, uint32_t meta) {
        network::ChunkIOReply r;
        // Clears reserved fields and padding too, so that the block has no stray bytes. The cast
        // tells the compiler that overwriting a class object this way is meant.
        std::memset(static_cast<void*>(&r), 0, sizeof(r));
        r.header.magic = network::kMsgMagic;
        r.header.version = 1;
        r.header.type = network::kChunkIOReplyType;
        r.ret_ = ret;
        r.data_length_ = data;
        r.meta_length_ = meta;
        // 41 here and 333 below are marks: the tests look for them in the record to see whether a
        // reply's field was taken over.
        r.cdmap_ver_ = 41;
        r.ex_length_ = 333;
        return r;
    }

    CCIODispatcher dispatcher_;
    int arg_ = 0;
};

TEST_F(Dispatch, TakesMessageTypesFiveAndSixOnly) {
    // Tries both neighbours of the accepted range as well as zero and a negative type.
    for (int t : {4, 5, 6, 7, 0, -1}) EXPECT_EQ(dispatcher_.MsgCanDispatch(t), t == 5 || t == 6) << t;
}

TEST_F(Dispatch, ResultsReachTheEngineNegated) {
    for (auto [in, want] : {std::pair{12304, -12304}, {-12304, -12304}, {0, 0}}) {
        SCOPED_TRACE(in);
        // Zero lengths match the empty payload, so the result code is the only thing that varies.
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 0, 0);
        const ReadDone d = Dispatched(0, Reply(in, 0, 0), sizeof(network::ChunkIOReply), "", req.get());
        EXPECT_EQ(d.r, want);
        // The engine's copy carries the changed sign as well, so the code is turned around before
        // the reply reaches the engine.
        EXPECT_EQ(engine_->replies.back().ret_, want);
        EXPECT_EQ(d.arg, &arg_);
    }
}

TEST_F(Dispatch, AFailedControllerOfAnyStatusBecomesConnectFail) {
    // Negative and positive statuses alike: the cause is not passed on, and the engine sees a
    // single result.
    for (int32_t status : {-12308, -11824, 11000, 5}) {
        SCOPED_TRACE(status);
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 8, 0);
        req->cdmap_ver_ = 9;
        const ReadDone d = Dispatched(status, Reply(0, 8, 0), sizeof(network::ChunkIOReply), "", req.get());
        EXPECT_EQ(d.r, kConnectFail);
        const network::ChunkIOReply& seen = engine_->replies.back();
        EXPECT_EQ(seen.ret_, kConnectFail);
        EXPECT_EQ(seen.data_length_, 0u);
        EXPECT_EQ(seen.meta_length_, 0u);
        int32_t at72 = 0;
        // The four bytes at offset 72 of the made-up reply, read by position. memcpy avoids
        // reading an int through a pointer of another type.
        std::memcpy(&at72, reinterpret_cast<const char*>(&seen) + 72, 4);
        EXPECT_EQ(at72, -1);
        EXPECT_EQ(req->cdmap_ver_, 9u);
        EXPECT_EQ(req->data_.size(), 0u);
    }
}

TEST_F(Dispatch, ReadRepliesByKindAndFlag) {
    // 4160 bytes with different letters on each side of offset 4096, so a cut at the wrong place
    // shows in the comparison.
    const std::string payload = std::string(4096, 'D') + std::string(64, 'M');
    {
        SCOPED_TRACE("replica, both taken");
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 4096, 64);
        EXPECT_EQ(Dispatched(0, Reply(0, 4096, 64), 80, payload, req.get()).r, 0);
        EXPECT_EQ(req->data_.to_string(), payload.substr(0, 4096));
        EXPECT_EQ(req->meta_.to_string(), payload.substr(4096));
        EXPECT_EQ(req->cdmap_ver_, 0u);  // replica reads keep theirs
    }
    {
        SCOPED_TRACE("replica, bit 0x2");
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 4096, 64, network::kIOFlagSkipData);
        EXPECT_EQ(Dispatched(0, Reply(0, 4096, 64), 80, payload, req.get()).r, 0);
        EXPECT_EQ(req->data_.size(), 0u);
        EXPECT_EQ(req->meta_.to_string(), payload.substr(4096));
    }
    // Kind 3 takes the reply's extra length, so 7 becomes 333; kind 2 keeps its 7. Both take the
    // map version 41, which replica reads do not.
    for (uint8_t kind : {2, 3}) {
        SCOPED_TRACE("erasure coded kind " + std::to_string(kind));
        ECSingleChunkIORequest req;
        req.chunk_id_ = NewChunk(kECPool);
        req.req_type_ = kind;
        req.data_length_ = 8192;  // asked more than comes back
        req.extent_length_ = 7;
        EXPECT_EQ(Dispatched(0, Reply(0, 4096, 64), 80, payload, &req).r, 0);
        // The record keeps what it asked: the reply's lengths are the pool's
        // to check against it.
        EXPECT_EQ(req.data_length_, 8192u);
        EXPECT_EQ(req.meta_length_, 0u);
        EXPECT_EQ(req.cdmap_ver_, 41u);
        EXPECT_EQ(req.extent_length_, kind == 3 ? 333u : 7u);
        EXPECT_EQ(req.data_.size(), 4096u);
    }
    {
        SCOPED_TRACE("erasure coded, failed: nothing taken");
        ECSingleChunkIORequest req;
        req.chunk_id_ = NewChunk(kECPool);
        req.data_length_ = 8192;
        // The reply has a full payload and valid lengths, so only the error code can be what keeps
        // them out of the record.
        EXPECT_EQ(Dispatched(0, Reply(12102, 4096, 64), 80, payload, &req).r, -12102);
        EXPECT_EQ(req.data_length_, 8192u);
        EXPECT_EQ(req.cdmap_ver_, 0u);
        EXPECT_EQ(req.data_.size(), 0u);
    }
}

TEST_F(Dispatch, MalformedBlocksAndLengthsFailWithoutAnAbort) {
    const std::string payload(4160, 'p');
    // The payload is 4160 bytes. 4096 + 63 is 4159, one short. In the last case the sum is 2^32 +
    // 4160, which 32 bits cut to exactly 4160: it would pass for a match unless added in a wider
    // type.
    struct Case {
        const char* name;
        size_t len;
        uint32_t data, meta;
    } cases[] = {{"79 bytes", 79, 4096, 64},
                 {"81 bytes", 81, 4096, 64},
                 {"lengths short of the payload", 80, 4096, 63},
                 {"lengths wrapping in 32 bits", 80, 0x80000000u + 4096, 0x80000000u + 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 4096, 64);
        test::LogCapture log;
        EXPECT_EQ(Dispatched(0, Reply(0, c.data, c.meta), c.len, payload, req.get()).r, kConnectFail);
        EXPECT_EQ(req->ret_, kConnectFail);
        EXPECT_EQ(req->data_.size(), 0u);
        EXPECT_EQ(req->meta_.size(), 0u);
        // A refused reply has to leave a warning behind, since the caller sees only the general
        // result.
        EXPECT_FALSE(Bodies(log, kWarning).empty());
    }
}

TEST_F(Dispatch, TheAdapterTurnsAnRPCAnswerIntoAReply) {
    {
        SCOPED_TRACE("failed call");
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 4, 0);
        // The controller, request, response and context all go over with the call, and the test
        // keeps no right to them.
        auto* cntl = new brpc::Controller;
        cntl->SetFailed("down");
        rep_->reads.clear();
        ASSERT_TRUE(engine_->ReceiveMockRmaChunkIOReply(cntl, new ::store::ChunkIORequest, new ::store::ChunkIOResponse,
                                                        new AioReadIORequestContext(nullptr, req.get(), nullptr, &arg_)));
        // Unlike Dispatched, this way needs the engine to run before the completion appears.
        ASSERT_TRUE(RunUntil(engine_.get(), [&] { return rep_->reads.size() == 1; }));
        EXPECT_EQ(rep_->reads[0].r, kConnectFail);
    }
    // The lc part is optional. With it the reply carries shard index 2 and chunk size 4; without
    // it -1 and 0, so an absent index cannot be taken for shard 0.
    for (bool with_lc : {false, true}) {
        SCOPED_TRACE(with_lc ? "with lc" : "without lc");
        auto req = ReadRecord(NewChunk(kRepPool), rep_shards_[0], 4, 0);
        auto* cntl = new brpc::Controller;
        cntl->response_attachment().append("wxyz");
        auto* rsp = new ::store::ChunkIOResponse;
        rsp->set_r(0);
        rsp->set_data_length(4);
        rsp->set_cdmap_ver(12);
        if (with_lc) {
            rsp->mutable_lc()->set_chunk_size(4);
            rsp->mutable_lc()->set_shard_idx(2);
        }
        rep_->reads.clear();
        // A null request is accepted here, so the reply has to be built from the response, the
        // attachment and the context.
        ASSERT_TRUE(engine_->ReceiveMockRmaChunkIOReply(cntl, nullptr, rsp,
                                                        new AioReadIORequestContext(nullptr, req.get(), nullptr, &arg_)));
        ASSERT_TRUE(RunUntil(engine_.get(), [&] { return rep_->reads.size() == 1; }));
        EXPECT_EQ(rep_->reads[0].r, 0);
        EXPECT_EQ(req->data_.to_string(), "wxyz");
        const network::ChunkIOReply& seen = engine_->replies.back();
        EXPECT_EQ(seen.reserved3, with_lc ? 2 : -1);
        EXPECT_EQ(seen.reserved2, with_lc ? 4u : 0u);
        EXPECT_EQ(seen.cdmap_ver_, 12u);
        EXPECT_EQ(seen.header.type, network::kChunkIOReplyType);
    }
}

// --- a soak under a random fault mix

TEST_F(DataPath, TenThousandRequestsUnderRandomFaultsCompleteOnceEachAndReturnEveryBuffer) {
    const std::string data(1024, 's');
    // Chunk kinds: 0 plain, then one fault each.
    std::vector<uint64_t> chunks;
    // Written before any rule exists. The index is the fault kind, and the rules below are tied to
    // these ids.
    for (int k = 0; k < 6; ++k) chunks.push_back(WrittenChunk(data, ""));
    auto add = [&](uint64_t chunk, auto set) {
        sim::Rule r = DataRule(chunk);
        // Limited to reads, the only operation the soak sends to these chunks.
        r.set_op(::store::READ);
        set(r);
        ASSERT_NE(peer_->AddRule(r), 0u);
    };
    add(chunks[1], [](sim::Rule& r) {
        r.set_set_code(true);
        r.set_code(12301);
    });
    add(chunks[2], [](sim::Rule& r) { r.set_reply_block_delta(1); });
    add(chunks[3], [](sim::Rule& r) { r.set_wrap_lengths(true); });
    add(chunks[4], [](sim::Rule& r) { r.set_payload_delta(-3); });
    add(chunks[5], [](sim::Rule& r) { r.set_delay_ms(2); });
    // The baseline after traffic: the thread keeps a block cached for reuse.
    RunFor(engine_.get(), std::chrono::milliseconds(100));
    const int64_t blocks_before = network::protocol::LiveRegisteredBlocks();
    rep_->reads.clear();
    ec_->appends.clear();
    // A fixed seed repeats the same choice of requests in each run; the timing of the replies
    // still varies.
    std::mt19937 rng(50);
    constexpr int kTotal = 10000, kInFlight = 64;
    // Records live until their completion: a read's data holds receive
    // buffers, which the servers' replies need back.
    std::map<void*, std::unique_ptr<SingleChunkIORequest>> live;
    // Ids run from 1 to kTotal and travel as the argument pointer, so slot 0 stays unused and no
    // request has a null argument.
    std::vector<int> completions(kTotal + 1, 0);
    std::map<int, int> by_result;
    size_t reads_seen = 0, appends_seen = 0;
    int sent = 0, refused = 0, wrong_arg = 0;
    // The two counters remember how far each list has been read, so an entry is counted once
    // however often this runs. The lists may not be cleared in between.
    auto reap = [&] {
        for (; reads_seen < rep_->reads.size(); ++reads_seen) {
            const ReadDone& d = rep_->reads[reads_seen];
            ++completions[reinterpret_cast<uintptr_t>(d.arg)];
            ++by_result[d.r];
            // Tested before the erase: a completion whose record is no longer live means a wrong
            // pointer or a second completion.
            wrong_arg += live.count(d.req) == 0;
            // Frees the record and with it the receive buffers it held.
            live.erase(d.req);
        }
        for (; appends_seen < ec_->appends.size(); ++appends_seen) {
            const AppendDone& d = ec_->appends[appends_seen];
            ++completions[reinterpret_cast<uintptr_t>(d.arg)];
            ++by_result[d.r];
            live.erase(d.req);
        }
    };
    while (sent < kTotal) {
        // Refills to 64 requests in flight, then the engine takes a step and reap makes room for
        // more.
        while (sent < kTotal && static_cast<int>(live.size()) < kInFlight) {
            void* id = reinterpret_cast<void*>(static_cast<uintptr_t>(++sent));
            std::unique_ptr<SingleChunkIORequest> q;
            int r = 0;
            // About one request in five is an append; the rest are reads spread over the six chunk
            // kinds and three replicas.
            if (rng() % 5 == 0) {
                auto ec = std::make_unique<ECSingleChunkIORequest>();
                ec->op_ = OP_APPEND;
                ec->chunk_id_ = NewChunk(kECPool);
                ec->address_ = ec_shards_[rng() % 3];
                ec->data_.append(data);
                ec->data_length_ = static_cast<uint32_t>(data.size());
                ec->chunk_size_ = ec->data_length_;
                r = cs()->SendECAppendChunkRequest(ec.get(), id);
                q = std::move(ec);
            } else {
                q = ReadRecord(chunks[rng() % chunks.size()], rep_shards_[rng() % 3], 1024, 0);
                r = cs()->AioReadChunkWithRDMA(q.get(), nullptr, id);
            }
            // A refused request owes no completion, so its record may go at once with q. The test
            // still expects none: its completion count would stay at 0.
            if (r != 0) {
                ++refused;
                continue;
            }
            // std::move only casts; q is emptied inside emplace, after q.get() has given the key.
            live.emplace(q.get(), std::move(q));
        }
        engine_->ProcessCompletion(64);
        reap();
    }
    // reap runs inside the condition because it is what empties live.
    ASSERT_TRUE(RunUntil(engine_.get(), [&] {
        reap();
        return live.empty();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(wrong_arg, 0);
    // 0 would be a lost request and 2 a doubled one. ASSERT stops at the first, so that one bad
    // run does not print thousands of lines.
    for (int i = 1; i <= kTotal; ++i) ASSERT_EQ(completions[i], 1) << "request " << i;
    // Makes sure the mix took place: 0 from plain and delayed reads and the appends, -12301 from
    // the error rule, kConnectFail from the three malformed kinds.
    EXPECT_GT(by_result[0], 0);
    EXPECT_GT(by_result[-12301], 0);
    EXPECT_GT(by_result[kConnectFail], 0);
    // The received bytes are all back once the records let go of them.
    rep_->reads.clear();
    ec_->appends.clear();
    RunFor(engine_.get(), std::chrono::milliseconds(100));
    EXPECT_EQ(network::protocol::LiveRegisteredBlocks(), blocks_before);
}

// The replicated append and read cases once more over "rdma"/"xrc": the
// chunk-server client's protocol clients open on the XRC kind, and a 1 MiB
// append and read travel by rendezvous with the written bytes.
class DataPathOverXrc : public DataPath {
protected:
    // Hides the base's version, so the kernel TCP peer is replaced before the first test here.
    // Suites that ran after this one would be on "rdma" too.
    static void SetUpTestSuite() { SwitchToXrc(); }
    // The data channels of the process's connections, by kind.
    static uint32_t ChannelsOfKind(uint8_t kind) {
        qk_ctx_t* ctx = get_qk_ctx();
        uint32_t n = 0;
        // Held over both walks so that no connection or channel is added or removed meanwhile.
        // There is no return before the unlock.
        rpc_write_lock();
        // The lists are rings whose head is no element, so a walk starts at head.next and ends on
        // meeting the head; an empty list gives no step.
        for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next) {
            qk_ep_t* ep = qk_ep_of(l);
            for (qk_list_t* c = ep->ch_list.next; c != &ep->ch_list; c = c->next)
                n += qk_channel_of(c)->kind != nullptr && qk_channel_of(c)->kind->kind == kind;
        }
        rpc_write_unlock();
        return n;
    }
};

TEST_F(DataPathOverXrc, ReplicatedAppendsAndReadsTravelOnTheXrcKind) {
    const std::string data(4096, 'd'), meta(64, 'm');
    const uint64_t chunk = WrittenChunk(data, meta);
    for (const LocalDiskAddress& a : rep_shards_) {
        auto r = ReadRecord(chunk, a, 4096, 64);
        const ReadDone done = ReadOnce(r.get());
        EXPECT_EQ(done.r, 0);
        EXPECT_EQ(r->data_.to_string(), data);
        EXPECT_TRUE(AllPiecesRegistered(r->data_));
    }
    EXPECT_GT(ChannelsOfKind(QK_TRANS_XRC), 0u);
    // Without this a connection that had quietly fallen back to TCP would still pass the data
    // checks.
    EXPECT_EQ(ChannelsOfKind(QK_TRANS_POSIX_TCP), 0u);

    // 1 MiB each way: the append's data is read by the server, the read's
    // reply by this side.
    const auto worker = static_cast<uint32_t>(network::GetTlsSubQueueId());
    // Both figures are noted before the large append, so the small traffic above does not count.
    const uint64_t rtt = get_qk_ctx()->workers[worker].rts_ats_ns;
    const uint32_t reads = qk_rndv_stat(worker)->comp_rdma_read;
    std::string big(1u << 20, '\0');
    // Gives 7, 138, 13 and so on. 131 is odd, so each run of 256 bytes holds every value once, and
    // bytes shifted by anything but a multiple of 256 are noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const uint64_t large = WrittenChunk(big, "");
    // A rise shows that the append went by rendezvous and was not sent inline.
    EXPECT_GT(get_qk_ctx()->workers[worker].rts_ats_ns, rtt);
    auto r = ReadRecord(large, rep_shards_[0], 1u << 20, 0);
    const ReadDone done = ReadOnce(r.get());
    EXPECT_EQ(done.r, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 1 MiB.
    EXPECT_TRUE(r->data_.to_string() == big);
    // Exactly one: the large reply was fetched by this side, and the append before it added
    // nothing, as the server did that read.
    EXPECT_EQ(qk_rndv_stat(worker)->comp_rdma_read, reads + 1);
    const auto log = DataLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().op(), ::store::READ);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
