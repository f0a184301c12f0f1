// The chunk-server client over RPC: the request builders (message and
// bytes), the channels, and reads, sparse reads and appends against
// simulated chunk servers in their own process (tevo-chunkstore-sim).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "butil/iobuf.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "fixtures/log_capture.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "chunkserverclient/rpc_soak_test_util.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

namespace sim = chunkstore_sim;
using common::IOSlice;
using namespace std::chrono_literals;

// Matches poolId in kScenario, just as kMapVer matches its cdmapVer. If the scenario changes,
// these two must change with it, or the chunk ids name another pool and the cdmap_ver_ checks
// fail.
constexpr uint64_t kPool = 4;
constexpr uint64_t kMapVer = 7;  // the pool's map version: every answer carries it
// Puts the pool in the top eight bits and n in the lower 56, so Chunk(1) is 0x0400000000000001. n
// has to stay below 2^56, because a larger value would be OR-ed into the pool bits.
uint64_t Chunk(uint64_t n) { return (kPool << 56) | n; }

// Two lowercase digits per byte, high half first: byte 0x0a becomes "0a". The loop variable is
// unsigned because a plain char of 0x80 or more may be negative, and c >> 4 would then index
// before the digit table.
std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Byte i is (7 * i + seed) mod 256. As 7 is odd, 256 neighbouring bytes are all different and the
// sequence then repeats, so data cut a few bytes off does not compare equal. Two seeds below 256
// differ at each position, which keeps data and meta apart: Pattern(n, 1) starts 1, 8, 15 and
// Pattern(n, 2) starts 2, 9, 16.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
    return s;
}

// An empty string gives a default-constructed slice with no append made, which is how the cases
// with meta length 0 get their empty meta. A failed append is reported by EXPECT but the slice is
// still returned.
IOSlice SliceOf(const std::string& s) {
    IOSlice slice;
    if (!s.empty()) {
        EXPECT_EQ(slice.append(s), 0);
    }
    return slice;
}

// ---------------------------------------------------------------- builders

struct BuilderCase {
    const char* what;
    // Fills its own record and runs the builder on it, so a case can use a record type of its own.
    // The record is local to the function; only the message survives for the comparison.
    std::function<void(ChunkServerClientImpl&, ::store::ChunkIORequest*)> build;
    std::function<void(::store::ChunkIORequest*)> expect;  // the message as it must be
    const char* golden;  // its bytes in hex, "" when the table above is enough
};

// A shard record with every field the builders read set to something.
template <class Rec>
void Fill(Rec* r, ChunkOp op) {
    // The numbers set here come back as literals in Common and in the expected hex, so a change to
    // one has to be made in all three. They are mostly different from each other, so that a
    // builder reading the wrong field produces a visibly wrong message.
    r->op_ = op;
    r->chunk_id_ = 5;
    r->address_.disk_id = 7;
    r->address_.shard_ver = 9;
    r->address_.shard_idx = 3;
    r->offset_ = 0;
    // An append record needs data and meta slices of exactly these lengths, 4096 and 64, before it
    // goes to CreateIORequest, which otherwise stops the process. Fill attaches no slices; the
    // caller does.
    r->data_length_ = 4096;
    r->meta_length_ = 64;
    r->chunk_size_ = 1000;
    r->shard_idx_ = 1;
    r->io_flag_ = 0x10;
}

// Writes by hand the message fields that follow from Fill's values and are shared by reads and
// appends. lc, tx, io_flag and the decode flag are left to the caller, because they depend on the
// case.
void Common(::store::ChunkIORequest* m, ::store::ChunkIORequestType type) {
    m->set_chunk_id(5);
    m->set_type(type);
    m->set_disk_id(7);
    m->set_data_length(4096);
    m->set_meta_length(64);
    m->set_shard_ver(9);
    m->set_is_client(true);
}

// A read or append record of kind 1, 2 or 3 and the message it must give.
struct IoCase {
    const char* what;
    ChunkOp op;
    uint8_t kind;
    bool decode;            // the record's flag: sent on reads only
    uint32_t meta_length;   // the record's and its meta slice's
    const char* golden;     // the bytes in hex, "" when the table is enough
};

void CheckBuilt(const ::store::ChunkIORequest& got, const ::store::ChunkIORequest& want,
                const char* golden) {
    // The text form is compared first because its mismatch is readable by field name; the
    // serialized bytes are then compared as hex, which also keeps a failure printable.
    EXPECT_EQ(got.DebugString(), want.DebugString());
    EXPECT_EQ(Hex(got.SerializeAsString()), Hex(want.SerializeAsString()));
    // got and want go through the same generated message code, so a changed field number would
    // alter both alike and the comparison above would still pass. Fixed bytes are the one check
    // here that notices such a change.
    if (*golden != '\0') {
        EXPECT_EQ(Hex(got.SerializeAsString()), golden);
    }
    // These checks apply whatever a case's own table expects, so a mistaken expectation that
    // matched a mistaken builder would still be caught for these fields.
    EXPECT_TRUE(got.has_lc()) << "lc is always present";
    EXPECT_EQ(got.cdmap_ver(), 0u);
    EXPECT_EQ(got.pool_ver(), 0u);
    EXPECT_FALSE(got.has_pgver_check());
    EXPECT_FALSE(got.has_txn_param());
}

TEST(ChunkServerRpcBuilders, ReadsAndAppendsFillExactlyTheirFields) {
    const IoCase cases[] = {
        {"READ with decode", OP_READ, 1, true, 64,
         "0805180120073080203840480950015801620508e8071001" "7810"},
        {"READ without decode", OP_READ, 1, false, 64, ""},
        {"READ of kind 3 carries tx", OP_READ, 3, true, 64, ""},
        {"WRITE kind 1 (decode flag not sent)", OP_APPEND, 1, true, 64, ""},
        {"WRITE kind 2 (no tx)", OP_APPEND, 2, false, 64, ""},
        {"WRITE kind 3 (tx)", OP_APPEND, 3, false, 64, ""},
        {"WRITE with meta length 0 and an empty meta slice", OP_APPEND, 1, false, 0, ""},
    };
    // No Init is called: the builders work on a bare client, without channels, options or a
    // simulator.
    ChunkServerClientImpl core(0);
    for (const IoCase& k : cases) {
        SCOPED_TRACE(k.what);
        ECSingleChunkIORequest ec;
        SingleChunkIORequest plain;
        SingleChunkIORequest* r = &plain;
        // Kinds 2 and 3 use the erasure-coded record, passed on through a base pointer. Both get
        // an extent of 8192 and 512, yet only kind 3 is expected to send it as tx, so kind 2 shows
        // that the kind decides and not the presence of an extent.
        if (k.kind != 1) {
            ec.req_type_ = k.kind;
            ec.extent_chunk_offset_ = 8192;
            ec.extent_length_ = 512;
            r = &ec;
        }
        Fill(r, k.op);
        // Overrides come after Fill, which would otherwise reset meta_length_ to 64.
        r->decode_in_ec_ = k.decode;
        r->meta_length_ = k.meta_length;
        // Slices are cut to the lengths the record declares, since the builder checks both for an
        // append. With meta_length 0 the meta slice is empty and the two still agree. Reads carry
        // no slices.
        if (k.op == OP_APPEND) {
            r->data_ = SliceOf(std::string(4096, 'd'));
            r->meta_ = SliceOf(std::string(k.meta_length, 'm'));
        }
        ::store::ChunkIORequest got;
        EXPECT_EQ(core.CreateIORequest(&got, r), 0);
        ::store::ChunkIORequest want;
        Common(&want, k.op == OP_READ ? ::store::READ : ::store::WRITE);
        // Replaces the 64 set by Common, which matters for the case with meta length 0.
        want.set_meta_length(k.meta_length);
        // An append with the flag raised in its record must leave the field out altogether, so it
        // is set in the expected message for reads alone and never set to false.
        if (k.op == OP_READ && k.decode) want.set_is_decode_in_ec(true);
        want.mutable_lc()->set_chunk_size(1000);
        want.mutable_lc()->set_shard_idx(1);
        if (k.kind == 3) {
            want.mutable_tx()->set_chunk_offset(8192);
            want.mutable_tx()->set_length(512);
        }
        want.set_io_flag(0x10);
        CheckBuilt(got, want, k.golden);
    }
}

TEST(ChunkServerRpcBuilders, SparseReadsFillExactlyTheirFields) {
    const std::vector<BuilderCase> cases = {
        {"SPARSE_READ with three segments",
         [](ChunkServerClientImpl& c, ::store::ChunkIORequest* m) {
             SparseChunkIORequest r;
             r.chunk_id_ = 5;
             r.address_.disk_id = 7;
             r.address_.shard_ver = 9;
             // Each pair is offset then length, and the expected message must list them in this
             // same order. No data or meta length is set on either side: the segments alone say
             // what is read.
             r.segments_ = {{0, 100}, {4096, 50}, {8192, 10}};
             r.shard_idx_ = 2;
             r.decode_in_ec_ = true;
             r.io_flag_ = 0x2;
             c.CreateSparseIORequest(m, &r);
         },
         [](::store::ChunkIORequest* m) {
             m->set_chunk_id(5);
             m->set_type(::store::SPARSE_READ);
             m->set_disk_id(7);
             m->set_shard_ver(9);
             m->set_is_client(true);
             m->set_is_decode_in_ec(true);
             m->mutable_lc()->set_shard_idx(2);
             m->set_io_flag(0x2);
             for (auto [o, l] : {std::pair<uint32_t, uint32_t>{0, 100}, {4096, 50}, {8192, 10}}) {
                 auto* s = m->add_read_segs();
                 s->set_offset(o);
                 s->set_length(l);
             }
         },
         "0805180a2007480950015801620210027802"
         "8a01021064" "8a0105088020" "1032" "8a0105088040" "100a"},
        {"SPARSE_READ with none",
         [](ChunkServerClientImpl& c, ::store::ChunkIORequest* m) {
             // shard_ver, segments, decode flag and io_flag are left untouched here, and the
             // expected message omits them, so this case shows that unset record values add
             // nothing to the bytes.
             SparseChunkIORequest r;
             r.chunk_id_ = 5;
             r.address_.disk_id = 7;
             r.shard_idx_ = 2;
             c.CreateSparseIORequest(m, &r);
         },
         [](::store::ChunkIORequest* m) {
             m->set_chunk_id(5);
             m->set_type(::store::SPARSE_READ);
             m->set_disk_id(7);
             m->set_is_client(true);
             m->mutable_lc()->set_shard_idx(2);
         },
         "0805180a200750016202" "1002"},
    };
    ChunkServerClientImpl core(0);
    for (const BuilderCase& k : cases) {
        SCOPED_TRACE(k.what);
        ::store::ChunkIORequest got;
        k.build(core, &got);
        ::store::ChunkIORequest want;
        k.expect(&want);
        CheckBuilt(got, want, k.golden);
    }
}

TEST(ChunkServerRpcBuilders, ControlOperationsCarryTheShardIndexAlone) {
    struct Case {
        ChunkOp op;
        ::store::ChunkIORequestType type;
        uint32_t shard_idx;
        const char* golden;
    };
    // Each operation must map to its own message type. The query has shard index 2 while the
    // others have 0, so the index is seen to be copied and not fixed at zero.
    const Case cases[] = {
        {Chunk_Delete, ::store::PURGE, 0, "08051805200730802038404809500162" "00"},
        {Chunk_Seal, ::store::SEAL, 0, "08051803200730802038404809500162" "00"},
        {Chunk_Query, ::store::QUERY, 2, "0805180420073080203840480950016202" "1002"},
        {Chunk_Attr, ::store::ATTR, 0, "08051806200730802038404809500162" "00"},
    };
    ChunkServerClientImpl core(0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.op);
        SingleChunkEventRequest r;
        Fill(&r, k.op);
        // Replaces the index 1 that Fill has set, so the value sent is the one from the table.
        r.shard_idx_ = k.shard_idx;
        r.decode_in_ec_ = true;  // never sent by a control request
        ::store::ChunkIORequest got;
        EXPECT_EQ(core.CreateOPRequest(&got, &r), 0);
        EXPECT_EQ(got.type(), k.type);
        // Fill has put 1000 in chunk_size_ and 0x10 in io_flag_, and the decode flag was raised
        // just above. Zeros here therefore prove that the control builder skips these fields, not
        // that the record was empty.
        EXPECT_EQ(got.lc().chunk_size(), 0u);
        EXPECT_EQ(got.io_flag(), 0u);
        EXPECT_FALSE(got.is_decode_in_ec());
        EXPECT_FALSE(got.has_tx());
        EXPECT_EQ(Hex(got.SerializeAsString()), k.golden);
    }
}

// The check's report goes to standard output: the death test reads stderr.
void ToStderr() {
    // Flushing first keeps text already buffered for standard output from being written into the
    // redirected stream. The EXPECT_EXIT statement runs in a child process, so the parent's
    // standard output is not affected.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(ChunkServerRpcBuildersDeathTest, InconsistentRecordsStopTheProcessWithTheCheckText) {
    // In this style the child runs the test binary afresh instead of continuing from a plain fork,
    // which matters in a process where libraries may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChunkServerClientImpl core(0);
    // The record declares 4096 bytes of data but holds the 5 of "short", so the data check is the
    // one that fires. The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            ToStderr();
            SingleChunkIORequest r;
            Fill(&r, OP_APPEND);
            r.data_ = SliceOf("short");
            ::store::ChunkIORequest m;
            core.CreateIORequest(&m, &r);
        },
        ::testing::KilledBySignal(SIGABRT),
        "iorequest->GetWritebuff\\(\\)->length\\(\\) == iorequest->GetDataLength\\(\\)");
    // The data length is right this time, so the process gets past the data check and stops at the
    // meta check: 1 byte against the declared 64.
    EXPECT_EXIT(
        {
            ToStderr();
            SingleChunkIORequest r;
            Fill(&r, OP_APPEND);
            r.data_ = SliceOf(std::string(4096, 'd'));
            r.meta_ = SliceOf("m");
            ::store::ChunkIORequest m;
            core.CreateIORequest(&m, &r);
        },
        ::testing::KilledBySignal(SIGABRT),
        "iorequest->GetWritemeta\\(\\)->length\\(\\) == iorequest->GetMetaLength\\(\\)");
    // OP_READ is not a control operation, so the control builder has no message type for it and
    // stops instead of building a message.
    EXPECT_EXIT(
        {
            ToStderr();
            SingleChunkEventRequest r;
            Fill(&r, OP_READ);
            ::store::ChunkIORequest m;
            core.CreateOPRequest(&m, &r);
        },
        ::testing::KilledBySignal(SIGABRT), "upexpect optype");
    EXPECT_EXIT(
        {
            ToStderr();
            ::store::ChunkIORequest m;
            core.CreateIORequest(&m, nullptr);
        },
        ::testing::KilledBySignal(SIGABRT), "iorequest != nullptr");
}

// ---------------------------------------------------------------- completions in-process

// One read completion run by hand: the controller's attachment and answer as given.
struct HandRead {
    // Raw pointers without a destructor, because HandleAioRead takes both objects over and frees
    // them. After that call neither member of a HandRead may be used again.
    brpc::Controller* cntl = new brpc::Controller;
    ::store::ChunkIOResponse* rsp = new ::store::ChunkIOResponse;
};

TEST(ChunkServerRpcCompletions, ReadBytesAreCutByReferenceAndOutliveTheController) {
    const std::string data = Pattern(4096, 1), meta = Pattern(64, 2);
    HandRead h;
    // Two blocks in the attachment: the data's pieces must point into them.
    butil::IOBuf att;
    att.append(data + meta);
    // Appending one IOBuf to another shares its blocks instead of copying the bytes, so att and
    // the attachment refer to the same memory from here on.
    h.cntl->response_attachment().append(att);
    std::vector<const char*> blocks;
    for (size_t i = 0; i < h.cntl->response_attachment().backing_block_num(); ++i)
        blocks.push_back(h.cntl->response_attachment().backing_block(i).data());
    // The answer's lengths tell the completion where to cut: bytes 0 to 4095 are data and 4096 to
    // 4159 are meta.
    h.rsp->set_data_length(4096);
    h.rsp->set_meta_length(64);
    h.rsp->set_cdmap_ver(3);

    SingleChunkIORequest rec;
    rec.op_ = OP_READ;
    rec.meta_length_ = 64;
    bool points_inside = false;
    int calls = 0;
    // An ASSERT inside this lambda leaves only the lambda, not the test, so the checks after
    // HandleAioRead still run.
    ReadChunkCallback cb = [&](int r, SingleChunkIORequest* req, void* arg) {
        ++calls;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(req, &rec);
        EXPECT_EQ(arg, &calls);
        ASSERT_GT(req->data_.backing_block_num(), 0u);
        const char* p = req->data_.backing_block(0).data();
        // Data starts at the first byte of the attachment, so a piece taken by reference begins
        // exactly where one of the recorded blocks begins. A copy would begin at some other
        // address.
        for (const char* b : blocks) points_inside = points_inside || p == b;
    };
    HandleAioRead(h.cntl, h.rsp, cb, &rec, &calls);  // frees controller and response
    // Gives up the test's own reference to the blocks. With the controller gone too, the slices in
    // rec are what keeps the bytes alive when they are compared below.
    att.clear();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(points_inside) << "no copy: the piece is the attachment's block";
    EXPECT_EQ(rec.data_.to_string(), data);
    EXPECT_EQ(rec.meta_.to_string(), meta);
    EXPECT_EQ(rec.ret_, 0);
    EXPECT_TRUE(rec.responded_);
    EXPECT_EQ(rec.cdmap_ver_, 3u);
}

TEST(ChunkServerRpcCompletions, ReadBytesReleasedOnAnotherThreadStayIntact) {
    const std::string data = Pattern(65536, 3);
    HandRead h;
    h.cntl->response_attachment().append(data);
    h.rsp->set_data_length(65536);
    SingleChunkIORequest rec;
    rec.op_ = OP_READ;
    HandleAioRead(h.cntl, h.rsp, [](int, SingleChunkIORequest*, void*) {}, &rec, nullptr);
    std::string seen;
    // The last use and the release of the blocks happen on a thread that did not allocate them, as
    // when an application passes a finished read to a worker. The join comes before seen is read,
    // so the two threads never touch it together.
    std::thread([&] {
        seen = rec.data_.to_string();
        rec.data_.clear();
    }).join();
    EXPECT_EQ(seen, data);
}

// ---------------------------------------------------------------- against the simulator

const char* const kScenario = R"({
  "pools": [{"poolId": 4, "chunkSize": 1048576, "totalPgCnt": 4, "replicas": 3, "cdmapVer": 7}],
  "servers": [
    {"name": "a", "vdisks": [{"vdiskId": 1}, {"vdiskId": 4}]},
    {"name": "b", "vdisks": [{"vdiskId": 2}]},
    {"name": "c", "vdisks": [{"vdiskId": 3}]}
  ],
  "masters": [{}]
})";

// Callbacks' results, the threads they ran on, and a wait for a count.
class Completions {
public:
    // Result and thread id are stored under one lock, so entry i of both lists belongs to the same
    // callback. The same lock makes what the callback wrote into its record earlier visible to a
    // test thread that has returned from WaitFor.
    void Add(int result) {
        std::lock_guard<std::mutex> g(mu_);
        results_.push_back(result);
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    }
    // Returns true once at least n results are in, counted since the object was created, because
    // nothing clears the list. A test's second call therefore waits for 2, its third for 3.
    // Returns false when the limit passes first.
    bool WaitFor(size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return results_.size() >= n; });
    }
    // Hands out a copy, so the caller can look through it without the lock while further callbacks
    // may still add to the list.
    std::vector<int> results() {
        std::lock_guard<std::mutex> g(mu_);
        return results_;
    }
    // True for an empty list as well, so it says something only after a successful WaitFor.
    bool AllOffThread(std::thread::id owner) {
        std::lock_guard<std::mutex> g(mu_);
        for (auto t : threads_)
            if (t == owner) return false;
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> results_;
    std::vector<std::thread::id> threads_;
};

// Despite its name it makes a rule for whichever operation is passed; the append tests give it
// WRITE. The rule carries no effect yet: the caller adds an answer, a delay or a failure.
sim::Rule ReadRule(int32_t op = ::store::READ) {
    sim::Rule r;
    r.set_face(sim::RPC_FACE);
    r.set_op(op);
    return r;
}

// Lengths and attachment are given separately and not checked against each other, so a case can
// declare 4096 bytes and send 100.
sim::Rule Answer(int32_t r, uint32_t data_length, uint32_t meta_length, const std::string& attachment,
                 int32_t op = ::store::READ, uint32_t ex_length = 0) {
    sim::Rule rule = ReadRule(op);
    sim::ScriptedAnswer* a = rule.mutable_answer();
    a->set_r(r);
    a->set_data_length(data_length);
    a->set_meta_length(meta_length);
    a->set_ex_length(ex_length);
    a->set_attachment(attachment);
    return rule;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". The word searched for must not be empty.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class ChunkServerRpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = std::make_unique<test::ChunkStoreSimPeer>(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
        ASSERT_TRUE(peer_->ready()) << peer_->ready_line();
        // Has to be set before Init, which receives the options. It is well below the 1000 ms hold
        // used in ReadOutcomes, so a held request ends in the client's time-out and not in a late
        // answer.
        options_.cs_rpc_timeout_ms = 300;
        core_ = std::make_unique<ChunkServerClientImpl>(0);
        ASSERT_EQ(core_->Init(&options_), 0);
        // Repeats the placement in kScenario: vdisks 1 and 4 on the first server, 2 on the second,
        // 3 on the third. Two vdisks on one server are what lets the tests see a shared channel.
        SetVDisks({{1, Rpc(0)}, {4, Rpc(0)}, {2, Rpc(1)}, {3, Rpc(2)}});
    }
    void TearDown() override {
        core_.reset();  // channels before the peer
        peer_.reset();
    }

    // The index follows the order of the servers in kScenario, so 0 is "a", 1 is "b" and 2 is "c".
    std::string Rpc(int server) const { return peer_->addresses().servers(server).rpc(); }
    // Feeds the client a distribution map as if one had just arrived. The part after the comma is
    // the one the channels connect to. Vdisks missing from the list keep their earlier entry,
    // which the address-change test relies on when it moves vdisk 1 alone and then uses vdisk 4.
    void SetVDisks(const std::vector<std::pair<uint32_t, std::string>>& vdisks) {
        ::store::ChunkDistributionMapResponse rsp;
        auto* set = rsp.mutable_cdmap()->mutable_vdisks_set();
        for (const auto& [id, cntl] : vdisks) {
            ::store::VDiskInfo* v = set->add_vdisks_set();
            v->set_vdisk_id(id);
            v->set_io_address("10.9.0.1:7300@0," + cntl);
        }
        core_->NotifyCDMapChanged(&rsp);
    }
    // Replaces whatever rules were active, so one test can go through several behaviours in turn.
    // An ASSERT failing in here ends this helper but not the calling test.
    void Rule(const sim::Rule& rule) {
        ASSERT_EQ(peer_->ClearRules(), "");
        ASSERT_NE(peer_->AddRule(rule), 0u);
    }
    // Shard bytes written straight through the simulator's RPC face, not logged.
    void Seed(int server, uint32_t vdisk, uint64_t chunk, const std::string& data) {
        // Uses a channel of its own instead of core_, so seeding adds neither to the client's
        // channel count nor to its latency samples. The call passes a null closure and so blocks
        // until the answer is in.
        brpc::Channel ch;
        brpc::ChannelOptions o;
        o.timeout_ms = 3000;
        ASSERT_EQ(ch.Init(Rpc(server).c_str(), &o), 0);
        brpc::Controller c;
        c.request_attachment().append(data);
        ::store::ChunkIORequest req;
        req.set_type(::store::WRITE);
        req.set_disk_id(vdisk);
        req.set_chunk_id(chunk);
        req.set_data_length(static_cast<uint32_t>(data.size()));
        ::store::ChunkIOResponse rsp;
        ::store::ChunkServerService_Stub(&ch).DealChunkIORequest(&c, &req, &rsp, nullptr);
        ASSERT_FALSE(c.Failed()) << c.ErrorText();
        ASSERT_EQ(rsp.r(), 0);
        (void)peer_->ReadLog(true);  // the seeding is not the client's
    }
    // The callback holds a pointer to the fixture, so a test has to wait for each call it starts
    // with it before it ends.
    ReadChunkCallback ReadDone() {
        return [this](int r, SingleChunkIORequest*, void*) { done_.Add(r); };
    }
    // The requests the simulator received and their parsed messages.
    std::vector<::store::ChunkIORequest> Sent() {
        std::vector<::store::ChunkIORequest> out;
        for (const auto& rec : peer_->ReadLog()) {
            ::store::ChunkIORequest m;
            EXPECT_TRUE(m.ParseFromString(rec.request()));
            out.push_back(m);
        }
        return out;
    }

    std::unique_ptr<test::ChunkStoreSimPeer> peer_;
    ChunkClientOptions options_;
    std::unique_ptr<ChunkServerClientImpl> core_;
    // TearDown resets core_ and peer_ by hand, so both are gone before done_, which callbacks
    // write to. Left to member order, done_ would be destroyed first.
    Completions done_;
};

TEST_F(ChunkServerRpcTest, ChannelsAreSharedPerAddressAndFollowAnAddressChange) {
    CSChannel* one = core_->GetOrCreateCSChannel(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(core_->GetOrCreateCSChannel(4), one) << "same control address, one record";
    EXPECT_EQ(core_->FindDiskAddress(4)->cs_channel, one);
    EXPECT_EQ(core_->cs_channel_count(), 1u);
    CSChannel* found = nullptr;
    // Asking for an address that already has a channel succeeds and hands back the existing
    // record. The output pointer may be null, as the second call shows, and the count stays at 1.
    EXPECT_EQ(core_->CreateChannel(Rpc(0), &found), 0);
    EXPECT_EQ(found, one);
    EXPECT_EQ(core_->CreateChannel(Rpc(0), nullptr), 0);
    EXPECT_EQ(core_->cs_channel_count(), 1u);

    // Vdisk 1 moves to server b: the new channel serves it, the old one stays.
    SetVDisks({{1, Rpc(1)}});
    // The new map only drops the cached pointer; the channel to the new address is made on the
    // next GetOrCreateCSChannel. The old record must survive, because vdisk 4 still uses it, hence
    // a count of 2 below.
    EXPECT_EQ(core_->FindDiskAddress(1)->cs_channel, nullptr);
    CSChannel* moved = core_->GetOrCreateCSChannel(1);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, one);
    EXPECT_EQ(core_->cs_channel_count(), 2u);
    EXPECT_EQ(core_->GetOrCreateCSChannel(4), one);
    SingleChunkIORequest rec;
    rec.chunk_id_ = Chunk(1);
    rec.address_.disk_id = 1;
    // The read's result is left unchecked, since kScenario gives server b no vdisk 1. What counts
    // is which server logged the request.
    ASSERT_EQ(core_->AioReadChunkWithBrpc(&rec, ReadDone(), nullptr), 0);
    ASSERT_TRUE(done_.WaitFor(1));
    const auto log = peer_->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].server(), "b");
}

TEST_F(ChunkServerRpcTest, NoChannelFailsAtOnceAndCachesNothing) {
    test::LogCapture log;
    SetVDisks({{9, "no such address"}});
    SingleChunkIORequest rec;
    rec.chunk_id_ = Chunk(1);
    rec.address_.disk_id = 9;
    // The second round shows that a failure is not remembered: the client tries again and logs
    // again, so each message is found once after round 0 and twice after round 1. The capture
    // keeps its text across rounds.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(core_->AioReadChunkWithBrpc(&rec, ReadDone(), nullptr), -12308);
        EXPECT_EQ(core_->FindDiskAddress(9)->cs_channel, nullptr);
        EXPECT_EQ(core_->cs_channel_count(), 0u);
        const std::string text = log.Text();
        EXPECT_EQ(Count(text, "csbrpc_init :csbrpc init failed, csaddr=no such address"),
                  static_cast<size_t>(i + 1))
            << text;
        EXPECT_EQ(Count(text, " CreateChannel failed address=no such address"),
                  static_cast<size_t>(i + 1));
    }
    // An unknown vdisk: nothing is made at all.
    rec.address_.disk_id = 77;
    EXPECT_EQ(core_->AioReadChunkWithBrpc(&rec, ReadDone(), nullptr), -12308);
    SparseChunkIORequest sparse;
    sparse.address_.disk_id = 77;
    EXPECT_EQ(core_->AioSparseReadChunkWithBrpc(
                  &sparse, [this](int r, SparseChunkIORequest*, void*) { done_.Add(r); }, nullptr),
              -12308);
    ReplicaChunkIORequest replica;
    LocalDiskAddress nowhere;
    nowhere.disk_id = 77;
    EXPECT_EQ(core_->SendReplicaAppendChunkRequestWithBrpc(
                  &replica, IOSlice(), IOSlice(), nowhere,
                  [this](int r, ReplicaChunkIORequest*, brpc::Controller*, ::store::ChunkIOResponse*) {
                      done_.Add(r);
                  }),
              -12308);
    ECSingleChunkIORequest ec;
    ec.op_ = OP_APPEND;
    ec.address_.disk_id = 77;
    EXPECT_EQ(core_->SendECAppendChunkRequestWithBrpc(
                  &ec,
                  [this](int r, brpc::Controller*, SingleChunkIORequest*, ::store::ChunkIOResponse*,
                         void*) { done_.Add(r); },
                  nullptr),
              -12308);
    EXPECT_EQ(core_->cs_channel_count(), 0u);
    // A short limit suffices, because nothing is expected to arrive. The error goes to the caller
    // through the return value alone, so a caller seeing nonzero must not wait for a callback;
    // rec.ret_ stays 0 for the same reason.
    EXPECT_FALSE(done_.WaitFor(1, 50ms)) << "no callback";
    EXPECT_TRUE(peer_->ReadLog().empty());
    EXPECT_EQ(rec.ret_, 0);
}

struct ReadCase {
    const char* what;
    sim::Rule rule;
    uint32_t meta_length;  // the record's
    uint64_t io_flag;
    int result;
    std::string data, meta;
    bool responded;
    bool map_version;  // cdmap_ver_ and latency_ written
};

TEST_F(ChunkServerRpcTest, ReadOutcomes) {
    const std::string d = Pattern(4096, 5), m = Pattern(64, 9);
    // The server keeps silent for 1000 ms while the client gives up after 300 ms, so this case
    // ends in the channel's time-out.
    sim::Rule hold = ReadRule();
    hold.set_no_answer(true);
    hold.set_hold_ms(1000);
    // A positive code from the server reaches the callback negated, 12102 as -12102, while a
    // negative one such as -5 arrives unchanged. With an error code the data is dropped even if
    // the answer carried 4096 bytes. An error answer still counts as a response; only silence
    // leaves responded_ false.
    const std::vector<ReadCase> cases = {
        {"4096 + 64", Answer(0, 4096, 64, d + m), 64, 0, 0, d, m, true, true},
        {"bit 0x2: the attachment is the meta alone", Answer(0, 4096, 64, m), 64, 0x2, 0, "", m, true, true},
        {"no meta asked: meta dropped", Answer(0, 4096, 64, d + m), 0, 0, 0, d, "", true, true},
        {"short attachment", Answer(0, 4096, 0, d.substr(0, 100)), 0, 0, 0, d.substr(0, 100), "", true,
         true},
        {"r 12102", Answer(12102, 4096, 0, d), 0, 0, -12102, "", "", true, true},
        {"r -5 passes as it is", Answer(-5, 0, 0, ""), 0, 0, -5, "", "", true, true},
        {"no answer", hold, 0, 0, -12308, "", "", false, false},
    };
    for (const ReadCase& k : cases) {
        SCOPED_TRACE(k.what);
        test::LogCapture log;
        Rule(k.rule);
        // A fresh counter per case, so WaitFor(1) cannot be satisfied by the callback of an
        // earlier case.
        Completions done;
        SingleChunkIORequest rec;
        rec.op_ = OP_READ;
        rec.chunk_id_ = Chunk(2);
        rec.address_.disk_id = 1;
        rec.data_length_ = 4096;
        rec.meta_length_ = k.meta_length;
        rec.io_flag_ = k.io_flag;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(core_->AioReadChunkWithBrpc(
                      &rec,
                      [&](int r, SingleChunkIORequest* req, void* arg) {
                          EXPECT_EQ(req, &rec);
                          // The address of a record field serves merely as a recognisable value,
                          // to show that the caller's argument comes back untouched.
                          EXPECT_EQ(arg, &rec.index_);
                          done.Add(r);
                      },
                      &rec.index_),
                  0);
        // Written by the sending call itself, so it can be checked before the answer arrives.
        EXPECT_NE(rec.send_time_, 0u);
        // The record's remaining fields are filled in by the completion on another thread, so they
        // may be read only after this wait. It also keeps rec and done alive until the callback
        // has finished with them.
        ASSERT_TRUE(done.WaitFor(1));
        EXPECT_TRUE(done.AllOffThread(std::this_thread::get_id()));
        EXPECT_EQ(done.results(), std::vector<int>{k.result});
        EXPECT_EQ(rec.ret_, k.result);
        EXPECT_EQ(rec.responded_, k.responded);
        EXPECT_EQ(rec.data_.to_string(), k.data);
        EXPECT_EQ(rec.meta_.to_string(), k.meta);
        EXPECT_EQ(rec.cdmap_ver_, k.map_version ? kMapVer : 0u);
        EXPECT_EQ(rec.latency_ != 0, k.map_version);
        if (k.map_version) {
            // Nanoseconds: whole microseconds of the library's measure.
            EXPECT_EQ(rec.latency_ % 1000, 0u);
        }
        const std::string text = log.Text();
        if (k.result == -12308) {
            // The bound is 50 ms below the configured 300 ms, leaving room for timer inaccuracy
            // while still ruling out an immediate failure.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "the channel's time-out";
            EXPECT_NE(text.find("cs_clientimpl_aioread :Fail to send ChunkIORequest, "), std::string::npos)
                << text;
        } else if (k.result != 0) {
            EXPECT_NE(text.find("AioRead failed, chunkid= " + std::to_string(Chunk(2)) +
                                " errorcode= " + std::to_string(k.result)),
                      std::string::npos)
                << text;
        }
    }
    // Every read went out as READ of the record's lengths.
    for (const auto& msg : Sent()) {
        EXPECT_EQ(msg.type(), ::store::READ);
        EXPECT_EQ(msg.data_length(), 4096u);
    }
}

TEST_F(ChunkServerRpcTest, ReadsOfKind3TakeTheExtentLengthAndOthersIgnoreIt) {
    // One answer with an extent length of 512 serves all three reads, so any difference between
    // the records comes from their kind.
    Rule(Answer(0, 0, 0, "", ::store::READ, 512));
    ECSingleChunkIORequest kind3, kind2;
    kind3.req_type_ = 3;
    kind2.req_type_ = 2;
    SingleChunkIORequest kind1;
    // The casts give the three pointers one common type; a braced list in a range-for cannot be
    // deduced from mixed pointer types.
    for (SingleChunkIORequest* r : {static_cast<SingleChunkIORequest*>(&kind3),
                                    static_cast<SingleChunkIORequest*>(&kind2), &kind1}) {
        r->op_ = OP_READ;
        r->chunk_id_ = Chunk(3);
        r->address_.disk_id = 2;
        ASSERT_EQ(core_->AioReadChunkWithBrpc(r, ReadDone(), nullptr), 0);
    }
    ASSERT_TRUE(done_.WaitFor(3));
    // Three equal results, so the order in which the answers arrive does not matter.
    EXPECT_EQ(done_.results(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(kind3.extent_length_, 512u);
    EXPECT_EQ(kind2.extent_length_, 0u);
    EXPECT_EQ(kind1.GetExtentLength(), 0u);
}

TEST_F(ChunkServerRpcTest, AReadRoundTripsThroughTheStoreAndAioReadChunkFollowsUseBrpc) {
    const std::string data = Pattern(65536, 11);
    // Server index 1 is "b", the one that holds vdisk 2, and the read below goes to the same
    // vdisk. Its range is bytes 4096 to 12287 of the 65536 written.
    Seed(1, 2, Chunk(4), data);
    SingleChunkIORequest rec;
    rec.op_ = OP_READ;
    rec.chunk_id_ = Chunk(4);
    rec.address_.disk_id = 2;
    rec.offset_ = 4096;
    rec.data_length_ = 8192;
    // use_brpc belongs to a process-wide instance, and ChunkClientSetUseBrpc below raises it
    // without this test putting it back. When the test runs again in the same process the flag is
    // already up, so the refusal is checked only while it is down.
    if (!ChunkClientOptions::GetInstance()->use_brpc) {
        EXPECT_EQ(core_->AioReadChunk(&rec, ReadDone(), nullptr), -12308) << "no data path here";
        EXPECT_TRUE(peer_->ReadLog().empty());
    }
    ChunkClientSetUseBrpc();
    ASSERT_EQ(core_->AioReadChunk(&rec, ReadDone(), nullptr), 0);
    ASSERT_TRUE(done_.WaitFor(1));
    EXPECT_EQ(done_.results(), std::vector<int>{0});
    EXPECT_EQ(rec.data_.to_string(), data.substr(4096, 8192));
    // The client is created anew for each test, so the read sample comes from this test. The zero
    // for appends shows that the two means are kept apart.
    EXPECT_GT(core_->ReadReqLatencyMean(), 0u) << "the sender's create-request sample";
    EXPECT_EQ(core_->AppendReqLatencyMean(), 0u);
}

TEST_F(ChunkServerRpcTest, SparseReadOutcomes) {
    const std::string d = Pattern(300, 4), m = Pattern(16, 6);
    SparseReadChunkCallback cb = [this](int r, SparseChunkIORequest*, void*) { done_.Add(r); };
    {
        // The attachment is cut by the answer's lengths: bytes 0 to 299 are data, 300 to 315 meta.
        // The 300 equals the sum of the two segments, 100 and 200.
        Rule(Answer(0, 300, 16, d + m, ::store::SPARSE_READ, 77));
        SparseChunkIORequest rec;
        rec.chunk_id_ = Chunk(5);
        rec.address_.disk_id = 3;
        rec.segments_ = {{0, 100}, {4096, 200}};
        ASSERT_EQ(core_->AioSparseReadChunkWithBrpc(&rec, cb, nullptr), 0);
        ASSERT_TRUE(done_.WaitFor(1));
        EXPECT_EQ(done_.results().back(), 0);
        EXPECT_EQ(rec.data_.to_string(), d);
        EXPECT_EQ(rec.meta_.to_string(), m);
        EXPECT_EQ(rec.ex_length_, 77u);
        EXPECT_TRUE(rec.responded_);
        EXPECT_NE(rec.latency_, 0u);
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type(), ::store::SPARSE_READ);
        EXPECT_EQ(sent[0].read_segs_size(), 2);
    }
    {
        test::LogCapture log;
        // Same lengths, attachment and extra length as before, now with an error code. The record
        // must take none of them, so data stays empty and ex_length_ stays 0. Unlike an ordinary
        // read, which records its latency on an error answer too, a sparse read leaves it at 0.
        Rule(Answer(12102, 300, 16, d + m, ::store::SPARSE_READ, 77));
        SparseChunkIORequest rec;
        rec.chunk_id_ = Chunk(5);
        rec.address_.disk_id = 3;
        ASSERT_EQ(core_->AioSparseReadChunkWithBrpc(&rec, cb, nullptr), 0);
        // done_ is shared with the block above and already holds one result, hence 2; back() is
        // then the newest.
        ASSERT_TRUE(done_.WaitFor(2));
        EXPECT_EQ(done_.results().back(), -12102);
        EXPECT_EQ(rec.ret_, -12102);
        EXPECT_TRUE(rec.responded_);
        EXPECT_EQ(rec.latency_, 0u) << "an error answer records no latency";
        EXPECT_TRUE(rec.data_.empty());
        EXPECT_EQ(rec.ex_length_, 0u);
        EXPECT_NE(log.Text().find("sparse read failed, chunk_id=" + std::to_string(Chunk(5)) + " ret=-12102"),
                  std::string::npos)
            << log.Text();
    }
}

TEST_F(ChunkServerRpcTest, AReplicaAppendToThreeVDisksSendsThreeCallsAlike) {
    const std::string data = Pattern(4096, 8), meta = Pattern(64, 1);
    const IOSlice d = SliceOf(data), m = SliceOf(meta);
    // One record serves three calls in flight at once. The completions may write to it at the same
    // time, and the test reads latency_ and cdmap_ver_ through atomic loads accordingly.
    ReplicaChunkIORequest rec;
    rec.chunk_id_ = Chunk(6);
    rec.data_length_ = 1;  // the message takes the slices' lengths
    rec.meta_length_ = 2;
    rec.chunk_size_ = 4096;
    rec.io_flag_ = 0x10;
    std::atomic<int> freed{0};
    AppendChunkCallback cb = [&](int r, ReplicaChunkIORequest* req, brpc::Controller* cntl,
                                 ::store::ChunkIOResponse* rsp) {
        EXPECT_EQ(req, &rec);
        ASSERT_NE(cntl, nullptr);
        ASSERT_NE(rsp, nullptr);
        delete cntl;  // the callback's owner frees both
        delete rsp;
        freed.fetch_add(1);
        done_.Add(r);
    };
    // The version is made from the vdisk id, 11, 12 and 13, so a request that paired one vdisk
    // with another's version would show in the map compared at the end.
    for (uint32_t v : {1u, 2u, 3u}) {
        LocalDiskAddress a;
        a.disk_id = v;
        a.shard_ver = 10 + v;
        ASSERT_EQ(core_->SendReplicaAppendChunkRequestWithBrpc(&rec, d, m, a, cb), 0);
    }
    EXPECT_EQ(d.to_string(), data) << "the caller's slices stay as they were";
    ASSERT_TRUE(done_.WaitFor(3));
    EXPECT_EQ(done_.results(), (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(done_.AllOffThread(std::this_thread::get_id()));
    EXPECT_EQ(freed.load(), 3);
    EXPECT_NE(rec.latency_.load(), 0u);
    EXPECT_EQ(rec.cdmap_ver_.load(), kMapVer);
    EXPECT_NE(rec.send_time_, 0u);
    EXPECT_GT(core_->AppendReqLatencyMean(), 0u);

    const auto log = peer_->ReadLog();
    ASSERT_EQ(log.size(), 3u);
    std::string first;
    std::map<uint32_t, uint64_t> vers;
    for (const auto& r : log) {
        // 4096 bytes of data and 64 of meta. Equal checksums show that the three servers got the
        // same bytes, although the calls share the slices d and m.
        EXPECT_EQ(r.payload_length(), 4160u);
        EXPECT_EQ(r.payload_crc(), log[0].payload_crc());
        ::store::ChunkIORequest msg;
        ASSERT_TRUE(msg.ParseFromString(r.request()));
        EXPECT_EQ(msg.type(), ::store::WRITE);
        EXPECT_EQ(msg.data_length(), 4096u);
        EXPECT_EQ(msg.meta_length(), 64u);
        EXPECT_EQ(msg.lc().shard_idx(), 0xFFFFFFFFu);
        EXPECT_EQ(msg.lc().chunk_size(), 4096u);
        EXPECT_EQ(msg.io_flag(), 0x10u);
        EXPECT_TRUE(msg.is_client());
        // The two fields that may differ are saved first and then cleared, so the rest of each
        // message can be compared byte for byte with the first one. Requests may be logged in any
        // order, which the map keyed by vdisk absorbs.
        vers[msg.disk_id()] = msg.shard_ver();
        msg.clear_disk_id();
        msg.clear_shard_ver();
        if (first.empty()) first = msg.SerializeAsString();
        EXPECT_EQ(msg.SerializeAsString(), first) << "only disk_id and shard_ver differ";
    }
    EXPECT_EQ(vers, (std::map<uint32_t, uint64_t>{{1, 11}, {2, 12}, {3, 13}}));
}

TEST_F(ChunkServerRpcTest, AppendErrorsAndTheErasureCodedForm) {
    test::LogCapture log;
    // Both append forms pass the controller and response on to their callback. They are collected
    // here and deleted at the end, under a mutex because callbacks run on other threads.
    std::vector<std::pair<brpc::Controller*, ::store::ChunkIOResponse*>> handed;
    std::mutex mu;
    AppendECChunkCallback ec_cb = [&](int r, brpc::Controller* cntl, SingleChunkIORequest*,
                                      ::store::ChunkIOResponse* rsp, void* arg) {
        EXPECT_EQ(arg, &handed);
        {
            std::lock_guard<std::mutex> g(mu);
            handed.emplace_back(cntl, rsp);
        }
        // Comes after the pair is stored, so once WaitFor returns the pair is sure to be in the
        // list.
        done_.Add(r);
    };
    AppendChunkCallback rep_cb = [&](int r, ReplicaChunkIORequest*, brpc::Controller* cntl,
                                     ::store::ChunkIOResponse* rsp) {
        {
            std::lock_guard<std::mutex> g(mu);
            handed.emplace_back(cntl, rsp);
        }
        done_.Add(r);
    };
    // A clean erasure-coded append with no meta: the attachment is the data alone.
    ECSingleChunkIORequest ec;
    ec.op_ = OP_APPEND;
    ec.chunk_id_ = Chunk(7);
    ec.address_.disk_id = 4;
    ec.data_length_ = 4096;
    ec.data_ = SliceOf(Pattern(4096, 2));
    ASSERT_EQ(core_->SendECAppendChunkRequestWithBrpc(&ec, ec_cb, &handed), 0);
    ASSERT_TRUE(done_.WaitFor(1));
    EXPECT_EQ(done_.results().back(), 0);
    EXPECT_EQ(ec.cdmap_ver_, kMapVer);
    EXPECT_NE(ec.latency_, 0u);
    // Passing true empties the log as well, so the count of 1 belongs to this append.
    auto sent = peer_->ReadLog(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload_length(), 4096u);
    EXPECT_EQ(sent[0].meta_length(), 0u);

    // r 12102 to both forms: the erasure-coded line names no chunk.
    sim::Rule refuse = ReadRule(::store::WRITE);
    refuse.set_set_code(true);
    refuse.set_code(12102);
    Rule(refuse);
    // No data and a data length left at its default: the two lengths agree, so the builder's check
    // lets the record through.
    ECSingleChunkIORequest ec2;
    ec2.op_ = OP_APPEND;
    ec2.chunk_id_ = Chunk(8);
    ec2.address_.disk_id = 4;
    ASSERT_EQ(core_->SendECAppendChunkRequestWithBrpc(&ec2, ec_cb, &handed), 0);
    ASSERT_TRUE(done_.WaitFor(2));
    EXPECT_EQ(done_.results().back(), -12102);
    // A refusal is still an answer, so the map version is taken from it, but no latency is
    // recorded.
    EXPECT_EQ(ec2.cdmap_ver_, kMapVer);
    EXPECT_EQ(ec2.latency_, 0u);
    EXPECT_EQ(ec2.ret_, 0) << "not written by the append completion";
    EXPECT_FALSE(ec2.responded_);
    ReplicaChunkIORequest rep;
    rep.chunk_id_ = Chunk(9);
    LocalDiskAddress a;
    a.disk_id = 2;
    ASSERT_EQ(core_->SendReplicaAppendChunkRequestWithBrpc(&rep, SliceOf("x"), IOSlice(), a, rep_cb), 0);
    ASSERT_TRUE(done_.WaitFor(3));
    EXPECT_EQ(done_.results().back(), -12102);
    EXPECT_EQ(rep.cdmap_ver_.load(), kMapVer);
    EXPECT_EQ(rep.latency_.load(), 0u);
    const std::string text = log.Text();
    // The line break straight after the code is what tells this line from the replica one, which
    // goes on with ", ChunkID=". Without it, the text would match both.
    EXPECT_NE(text.find("cs_clientimpl_aioappend :AioAppend failed, errorcode= -12102\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("cs_clientimpl_aioappend :AioAppend failed, errorcode= -12102, ChunkID=" +
                        std::to_string(Chunk(9))),
              std::string::npos)
        << text;

    // A failed call writes nothing into the record and still hands both over.
    sim::Rule fail = ReadRule(::store::WRITE);
    // The call itself fails after it was sent, so the send returns 0 and -12308 arrives through
    // the callback. With no channel the same code is the return value and no callback runs.
    fail.set_rpc_fail(true);
    Rule(fail);
    ReplicaChunkIORequest rep2;
    ASSERT_EQ(core_->SendReplicaAppendChunkRequestWithBrpc(&rep2, SliceOf("x"), IOSlice(), a, rep_cb), 0);
    ASSERT_TRUE(done_.WaitFor(4));
    EXPECT_EQ(done_.results().back(), -12308);
    EXPECT_EQ(rep2.cdmap_ver_.load(), 0u);
    EXPECT_EQ(rep2.latency_.load(), 0u);
    EXPECT_NE(log.Text().find("cs_clientimpl_aioappend :Fail to send ChunkIORequest, "), std::string::npos);

    std::lock_guard<std::mutex> g(mu);
    // Two erasure-coded and two replica appends, each handing over one pair whether it succeeded,
    // was refused or failed.
    ASSERT_EQ(handed.size(), 4u);
    for (auto [cntl, rsp] : handed) {
        EXPECT_NE(cntl, nullptr);
        EXPECT_NE(rsp, nullptr);
        delete cntl;
        delete rsp;
    }
}

TEST_F(ChunkServerRpcTest, LogIdsCountPerThreadFromZero) {
    // A new thread is needed because the count is kept per thread: the test's own thread may
    // already have sent requests in earlier tests and would not start at 0.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) {
            SingleChunkIORequest rec;
            rec.op_ = OP_READ;
            rec.chunk_id_ = Chunk(10);
            rec.address_.disk_id = 1;
            ASSERT_EQ(core_->AioReadChunkWithBrpc(&rec, ReadDone(), nullptr), 0);
            // Waiting inside the loop keeps one request in flight, so the log order is the sending
            // order and entry i must carry id i. It also keeps rec alive until its callback has
            // run.
            ASSERT_TRUE(done_.WaitFor(static_cast<size_t>(i + 1)));
        }
    }).join();
    const auto log = peer_->ReadLog();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(log[i].log_id(), i);
}

// Every callback once, off the owning thread, while the servers delay,
// refuse, drop, fail and close at random.
TEST_F(ChunkServerRpcTest, EveryCallbackRunsOnceUnderRandomFaults) {
    testing::AddFaultRules(peer_.get(), Chunk(100), -5);
    Seed(0, 1, Chunk(120), Pattern(8192, 3));
    // Holds one record of each type so that any of the four calls can be made from it; a given
    // call uses just one. The records must outlive their callbacks, which is why they are kept on
    // the heap and not in the sending lambda.
    struct Call {
        SingleChunkIORequest read;
        ECSingleChunkIORequest ec;
        SparseChunkIORequest sparse;
        ReplicaChunkIORequest replica;
        std::function<void()> done;
    };
    constexpr int kCalls = 10000;
    // Sized once and never resized, and each record sits behind its own pointer, so the raw
    // pointer c held by a callback stays valid until the test ends.
    std::vector<std::unique_ptr<Call>> calls(kCalls);
    // A fixed seed gives the same sequence of draws on each run; the timing of the answers still
    // varies. The callbacks ignore their result code, because only their number and thread matter
    // here.
    std::mt19937 rng(46);
    const IOSlice payload = SliceOf(Pattern(4096, 1));
    testing::Soak soak;
    // The lambda passes the send's own return code back to Run and stores done in the Call, for
    // the completion to invoke exactly once.
    soak.Run(kCalls, 64, [&](int i, std::function<void()> done) {
        calls[static_cast<size_t>(i)] = std::make_unique<Call>();
        Call* c = calls[static_cast<size_t>(i)].get();
        c->done = std::move(done);
        // Half to the faulty chunks (100..109: six faults, four plain), half to a real shard.
        const uint64_t chunk = rng() % 2 == 0 ? Chunk(100 + rng() % 10) : Chunk(120);
        const uint32_t vdisk = 1 + rng() % 4;
        switch (rng() % 4) {
            case 0:
                c->read.op_ = OP_READ;
                c->read.chunk_id_ = chunk;
                c->read.address_.disk_id = vdisk;
                c->read.data_length_ = 4096;
                return core_->AioReadChunkWithBrpc(
                    &c->read, [c](int, SingleChunkIORequest*, void*) { c->done(); }, nullptr);
            case 1:
                c->sparse.chunk_id_ = chunk;
                c->sparse.address_.disk_id = vdisk;
                c->sparse.segments_ = {{0, 100}};
                return core_->AioSparseReadChunkWithBrpc(
                    &c->sparse, [c](int, SparseChunkIORequest*, void*) { c->done(); }, nullptr);
            case 2:
                c->ec.op_ = OP_APPEND;
                c->ec.chunk_id_ = chunk;
                c->ec.address_.disk_id = vdisk;
                // 1u << 20 is 1048576, the chunkSize in kScenario, so the write would begin right
                // at the end of the chunk. The replica case uses the same offset.
                c->ec.offset_ = 1u << 20;  // refused by the store: nothing grows
                c->ec.data_length_ = 4096;
                c->ec.data_ = payload;
                return core_->SendECAppendChunkRequestWithBrpc(
                    &c->ec,
                    [c](int, brpc::Controller* cntl, SingleChunkIORequest*, ::store::ChunkIOResponse* rsp,
                        void*) {
                        // Append callbacks own the controller and response and free them on each
                        // outcome, or thousands of pairs would pile up. The read callbacks receive
                        // neither. done comes last, when the callback has nothing more to do.
                        delete cntl;
                        delete rsp;
                        c->done();
                    },
                    nullptr);
            default: {
                c->replica.chunk_id_ = chunk;
                c->replica.offset_ = 1u << 20;
                LocalDiskAddress a;
                a.disk_id = vdisk;
                // No data length is set on the replica record, because this form takes the lengths
                // from the slices. The erasure-coded record above must declare 4096 itself to
                // agree with its payload.
                return core_->SendReplicaAppendChunkRequestWithBrpc(
                    &c->replica, payload, IOSlice(), a,
                    [c](int, ReplicaChunkIORequest*, brpc::Controller* cntl, ::store::ChunkIOResponse* rsp) {
                        delete cntl;
                        delete rsp;
                        c->done();
                    });
            }
        }
    });
}

}  // namespace
}  // namespace moruk::tevo::store::cc
