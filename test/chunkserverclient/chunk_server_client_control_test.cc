// Shard delete, seal, query and attribute set through the facade, in both
// forms, against simulated chunk servers in their own process
// (tevo-chunkstore-sim); cs_rpc_timeout_ms 10 s, or 300 ms where unanswered calls are the case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "fixtures/log_capture.h"
#include "store/client/common/chunkserverclient/chunk_server_client.h"
#include "store/client/common/chunkserverclient/chunk_server_client_impl.h"
#include "chunkserverclient/rpc_soak_test_util.h"
#include "store/store_proto.h"

namespace moruk::tevo::store::cc {
namespace {

namespace sim = chunkstore_sim;
using namespace std::chrono_literals;

// Has to equal cdmapVer in kScenario.
constexpr uint64_t kMapVer = 7;     // every answer of the pool carries it
// Differs from 7, which an answer brings, and from 0, which a failed attribute callback is handed,
// so the three outcomes can be told apart.
constexpr uint64_t kUntouched = 555;  // what the records hold before a call
// The top byte is 4, the poolId in kScenario; n has to stay below 2^56 to leave it alone.
uint64_t Chunk(uint64_t n) { return (4ull << 56) | n; }

// The order of the servers matters: a, with vdisk 1, is Rpc(0) and b, with vdisk 2, is Rpc(1).
const char* const kScenario = R"({
  "pools": [{"poolId": 4, "chunkSize": 1048576, "totalPgCnt": 4, "replicas": 2, "cdmapVer": 7}],
  "servers": [
    {"name": "a", "vdisks": [{"vdiskId": 1}]},
    {"name": "b", "vdisks": [{"vdiskId": 2}]}
  ],
  "masters": [{}]
})";

enum class Op { kDelete, kSeal, kQuery, kAttr };
const char* Name(Op op) {
    switch (op) {
        case Op::kDelete: return "delete";
        case Op::kSeal: return "seal";
        case Op::kQuery: return "query";
        case Op::kAttr: return "attr";
    }
    return "?";
}
// The type a rule is matched by and a logged request shows; a delete travels as PURGE.
int32_t WireType(Op op) {
    switch (op) {
        case Op::kDelete: return ::store::PURGE;
        case Op::kSeal: return ::store::SEAL;
        case Op::kQuery: return ::store::QUERY;
        case Op::kAttr: return ::store::ATTR;
    }
    return 0;
}

// What one call left behind.
struct Outcome {
    int rc = 0;            // the call's return
    int result = 0;        // the callback's (async) or the return (sync)
    int callbacks = 0;
    // Only and-ed in the callback, so it stays true for a call without one, and a single callback
    // on the calling thread turns it false for good.
    bool off_thread = true;
    uint64_t cdmap_ver = kUntouched;  // the record's, the out-pointer's or the attr callback's
    ChunkInfo info{1, 2, true};       // sentinel: untouched
    // Seeded with the length asked for, so a seal that reports none leaves that value here.
    uint64_t seal_length = 0;
};

class ChunkServerControlTest : public ::testing::Test {
protected:
    // The peer has to be up first, since its addresses go into the map, and the map has to be in
    // before a test makes its first call: a vdisk it does not list gets no channel.
    void SetUp() override {
        peer_ = std::make_unique<test::ChunkStoreSimPeer>(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
        ASSERT_TRUE(peer_->ready()) << peer_->ready_line();
        // The virtual call reaches the override because gtest runs SetUp after construction; from
        // the base constructor it would not.
        options_.cs_rpc_timeout_ms = TimeoutMs();
        client_ = std::make_unique<ChunkServerClient>(0);
        ASSERT_EQ(client_->Init(&options_), 0);
        ::store::ChunkDistributionMapResponse map;
        auto* set = map.mutable_cdmap()->mutable_vdisks_set();
        // Vdisks 1 and 2 lead to the two servers. Vdisk 9 is listed with an address no channel can
        // be opened for, unlike vdisk 77 in the tests, which is not listed at all.
        for (auto [id, cntl] : std::vector<std::pair<uint32_t, std::string>>{
                 {1, Rpc(0)}, {2, Rpc(1)}, {9, "no such address"}}) {
            ::store::VDiskInfo* v = set->add_vdisks_set();
            v->set_vdisk_id(id);
            v->set_io_address("10.9.0.1:7300@0," + cntl);
        }
        ASSERT_EQ(client_->NotifyCDMapChanged(&map), 0);
    }
    void TearDown() override {
        // The client goes first, while the servers still run; the other way round, calls under way
        // would meet a vanished peer.
        client_->Shutdown();
        client_.reset();
        peer_.reset();
    }

    // Answered calls must never time out, however loaded the machine (a
    // sanitizer build on two cores); only the cases about unanswered calls
    // wait for the short time-out (ChunkServerControlTimeOutTest).
    virtual uint32_t TimeoutMs() const { return 10000; }

    std::string Rpc(int server) const { return peer_->addresses().servers(server).rpc(); }
    // The shard_ver of 42 is looked for on the wire later. A vdisk outside the map gets an empty
    // addr.
    LocalDiskAddress Addr(uint32_t vdisk) const {
        LocalDiskAddress a;
        a.disk_id = vdisk;
        a.shard_ver = 42;
        a.addr = vdisk == 1 ? Rpc(0) : vdisk == 2 ? Rpc(1) : vdisk == 9 ? "no such address" : "";
        return a;
    }
    // Leaves exactly one rule in force. A failed ASSERT returns from this helper only; the test
    // goes on with the failure recorded.
    void Rule(const sim::Rule& rule) {
        ASSERT_EQ(peer_->ClearRules(), "");
        ASSERT_NE(peer_->AddRule(rule), 0u);
    }

    // One call of `op` in form `async` through the facade.
    Outcome Call(Op op, bool async, const LocalDiskAddress& addr, uint64_t chunk,
                 uint64_t seal_length = 0, uint32_t shard_idx = 0) {
        // The callbacks refer to these locals and to the records below, so Call must not return
        // before an accepted call has called back.
        Outcome out;
        out.seal_length = seal_length;
        const auto owner = std::this_thread::get_id();
        std::mutex mu;
        std::condition_variable cv;
        // notify_all runs with mu held: the waiter needs mu to leave wait_for, so it cannot return
        // and destroy cv while the notification is under way.
        auto note = [&](int r) {
            std::lock_guard<std::mutex> g(mu);
            out.result = r;
            ++out.callbacks;
            out.off_thread = out.off_thread && std::this_thread::get_id() != owner;
            cv.notify_all();
        };
        SingleChunkDeleteRequest del;
        SingleChunkSealRequest seal;
        SingleChunkQueryRequest query;
        // All three records are filled whatever op is; only the one in use is read back. The seeds
        // show afterwards whether the client wrote to it.
        del.chunk_id_ = seal.chunk_id_ = query.chunk_id_ = chunk;
        del.address_ = seal.address_ = query.address_ = addr;
        del.cdmap_ver_ = seal.cdmap_ver_ = query.cdmap_ver_ = kUntouched;
        seal.seal_length_ = seal_length;
        seal.shard_idx_ = shard_idx;
        query.info_ = out.info;
        // The synchronous calls write straight into out. Their seal takes no shard index and has
        // no way to return a length, so shard_idx is not used here and out.seal_length stays as
        // asked.
        if (!async) {
            switch (op) {
                case Op::kDelete: out.rc = client_->DeleteChunk(chunk, addr, &out.cdmap_ver); break;
                case Op::kSeal: out.rc = client_->SealChunk(chunk, seal_length, addr, &out.cdmap_ver); break;
                case Op::kQuery: out.rc = client_->QueryChunk(chunk, addr, &out.cdmap_ver, &out.info); break;
                case Op::kAttr:
                    out.rc = client_->SetChunkAttr(chunk, {{"a", "1"}, {"b", "2"}}, addr, &out.cdmap_ver);
                    break;
            }
            out.result = out.rc;
            return out;
        }
        // The attribute call has no record, so its version is caught from the callback's argument.
        uint64_t attr_ver = kUntouched;
        switch (op) {
            case Op::kDelete:
                out.rc = client_->AioDeleteChunk(
                    &del, [&](int r, SingleChunkDeleteRequest* rec, void* arg) {
                        EXPECT_EQ(rec, &del);
                        EXPECT_EQ(arg, &out);
                        note(r);
                    }, &out);
                break;
            case Op::kSeal:
                out.rc = client_->AioSealChunk(
                    &seal, [&](int r, SingleChunkSealRequest* rec, void* arg) {
                        EXPECT_EQ(rec, &seal);
                        EXPECT_EQ(arg, &out);
                        note(r);
                    }, &out);
                break;
            case Op::kQuery:
                out.rc = client_->AioQueryChunk(
                    &query, [&](int r, SingleChunkQueryRequest* rec, void* arg) {
                        EXPECT_EQ(rec, &query);
                        EXPECT_EQ(arg, &out);
                        note(r);
                    }, &out);
                break;
            case Op::kAttr:
                out.rc = client_->AioSetChunkAttr(
                    chunk, {{"a", "1"}, {"b", "2"}}, addr, [&](int r, uint64_t ver, void* arg) {
                        EXPECT_EQ(arg, &out);
                        // Set before note, whose lock then makes it visible to the waiting thread.
                        attr_ver = ver;
                        note(r);
                    }, &out);
                break;
        }
        // A call that returns non-zero was refused and calls nothing back, so waiting would only
        // run into the limit. The predicate also covers a callback that came before the wait
        // began.
        if (out.rc == 0) {
            std::unique_lock<std::mutex> g(mu);
            EXPECT_TRUE(cv.wait_for(g, 10s, [&] { return out.callbacks > 0; }));
        }
        std::this_thread::sleep_for(20ms);  // a second callback would land here
        // The record is copied only now, after the callback and the extra 20 ms, so the outcome
        // holds what the call finally left.
        std::lock_guard<std::mutex> g(mu);
        switch (op) {
            case Op::kDelete: out.cdmap_ver = del.cdmap_ver_; break;
            case Op::kSeal:
                out.cdmap_ver = seal.cdmap_ver_;
                out.seal_length = seal.seal_length_;
                break;
            case Op::kQuery:
                out.cdmap_ver = query.cdmap_ver_;
                out.info = query.info_;
                break;
            case Op::kAttr: out.cdmap_ver = attr_ver; break;
        }
        // Lets a test look at result alone, whichever form refused the call.
        if (out.rc != 0) out.result = out.rc;
        return out;
    }

    std::unique_ptr<test::ChunkStoreSimPeer> peer_;
    ChunkClientOptions options_;
    std::unique_ptr<ChunkServerClient> client_;
};

constexpr Op kOps[] = {Op::kDelete, Op::kSeal, Op::kQuery, Op::kAttr};

TEST(ChunkServerControlDeathTest, ARecordOfAnotherOperationStopsTheProcessWithTheCheckText) {
    // The threadsafe style runs the test again in a fresh process. A bare fork keeps only the
    // calling thread, which is not enough once a library has started threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChunkServerClientImpl core(0);
    SingleChunkIORequest rec;
    // A seal record, so the operation checks of delete, query and attribute set all fail on it.
    rec.op_ = Chunk_Seal;
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    // The texts are regular expressions, hence the escaped parentheses. The second case has a null
    // info and a wrong operation at once and is expected to stop on info, so that check comes
    // first.
    const Case cases[] = {
        {[&] { core.DeleteChunk(&rec); }, "chunkrequest->GetOp\\(\\) == Chunk_Delete"},
        {[&] { core.QueryChunk(&rec, nullptr); }, "info != nullptr"},
        {[&] { core.AioQueryChunk(nullptr, &rec, [](int, SingleChunkQueryRequest*, void*) {}, nullptr); },
         "chunkrequest->GetOp\\(\\) == Chunk_Query"},
        {[&] { core.SetChunkAttr(&rec, {}); }, "chunkrequest->GetOp\\(\\) == Chunk_Attr"},
        {[&] { core.AioDeleteChunk(nullptr, nullptr, [](int, SingleChunkDeleteRequest*, void*) {}, nullptr); },
         "chunkrequest != nullptr"},
    };
    for (const Case& k : cases) {
        // EXPECT_EXIT matches the text against the child's standard error, so standard output is
        // pointed there. The flush keeps text buffered earlier out of the match.
        EXPECT_EXIT(
            {
                std::fflush(stdout);
                dup2(STDERR_FILENO, STDOUT_FILENO);  // the report goes to standard output
                k.call();
            },
            ::testing::KilledBySignal(SIGABRT), k.text);
    }
}

class ChunkServerControlTimeOutTest : public ChunkServerControlTest {
protected:
    uint32_t TimeoutMs() const override { return 300; }
};

TEST_F(ChunkServerControlTest, NoChannelSendsNothingAndCallsNothingBack) {
    for (Op op : kOps) {
        for (bool async : {false, true}) {
            for (uint32_t vdisk : {77u, 9u}) {  // unknown; refused by the RPC library
                SCOPED_TRACE(std::string(Name(op)) + (async ? " async" : " sync") + " vdisk " +
                             std::to_string(vdisk));
                const Outcome o = Call(op, async, Addr(vdisk), Chunk(1), 4096);
                // Refused at once in both forms: the asynchronous call returns the code itself and
                // its callback never runs. The records keep their seeds, chunk id 1 and length
                // 4096.
                EXPECT_EQ(o.rc, -12308);
                EXPECT_EQ(o.callbacks, 0);
                EXPECT_EQ(o.cdmap_ver, kUntouched);
                EXPECT_EQ(o.info.chunk_id, 1u);
                EXPECT_EQ(o.seal_length, 4096u);
            }
        }
    }
    EXPECT_TRUE(peer_->ReadLog().empty()) << "nothing sent";
}

TEST_F(ChunkServerControlTimeOutTest, NoAnswerFailsAfterTheTimeOutWithTheLibrarysText) {
    // The rule names no operation, so it holds all four back, and for 1000 ms, well past the
    // client's 300.
    sim::Rule hold;
    hold.set_face(sim::RPC_FACE);
    hold.set_no_answer(true);
    hold.set_hold_ms(1000);
    Rule(hold);
    for (Op op : kOps) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(Name(op)) + (async ? " async" : " sync"));
            test::LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            const Outcome o = Call(op, async, Addr(1), Chunk(2), 4096);
            // Set below 300 ms to leave some slack; it still rules out a failure that came back at
            // once.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
            // An asynchronous call that was sent returns 0 and its failure comes through the
            // callback alone; the synchronous one returns it.
            EXPECT_EQ(o.rc, async ? 0 : -12308);
            EXPECT_EQ(o.result, -12308);
            EXPECT_EQ(o.callbacks, async ? 1 : 0);
            EXPECT_TRUE(o.off_thread);
            // The attribute callback is handed map version 0 for a failed call.
            EXPECT_EQ(o.cdmap_ver, op == Op::kAttr && async ? 0u : kUntouched);
            EXPECT_EQ(o.info.chunk_id, 1u);
            EXPECT_EQ(o.seal_length, 4096u);
            // Each operation logs under a name of its own in each form, so the key needs both.
            const std::map<std::pair<Op, bool>, std::string> prefix = {
                {{Op::kDelete, false}, "cs_clientimpl_delete :Fail to send ChunkEventRequest, "},
                {{Op::kSeal, false}, "cs_clientimpl_seal :Fail to send ChunkEventRequest, "},
                {{Op::kQuery, false}, "cs_clientimpl_query :Fail to send ChunkEventRequest, "},
                {{Op::kAttr, false}, "cs_clientimpl_setattr :Fail to send ChunkEventRequest, "},
                {{Op::kDelete, true}, "cs_clientimpl_aiodelete :Fail to send ChunkEventRequest, "},
                {{Op::kSeal, true}, "cs_clientimpl_aioseal :Fail to send ChunkEventRequest, "},
                {{Op::kQuery, true}, "cs_clientimpl_aioquery :Fail to send ChunkEventRequest, "},
                {{Op::kAttr, true}, "cs_clientimpl_aiosetattr :Fail to send ChunkEventRequest, "},
            };
            // E1008 is the RPC library's time-out error, and the 300ms in its text is what
            // TimeoutMs returns here.
            EXPECT_NE(log.Text().find(prefix.at({op, async}) + "[E1008]Reached timeout=300ms"),
                      std::string::npos)
                << log.Text();
        }
    }
}

TEST_F(ChunkServerControlTest, ErrorAnswersPassTheSignedCodeAndTheMapVersion) {
    const std::map<std::pair<Op, bool>, std::string> prefix = {
        {{Op::kDelete, false}, "cs_clientimpl_delete :delete failed, errorcode= "},
        {{Op::kSeal, false}, "cs_clientimpl_seal :seal failed, errorcode= "},
        {{Op::kQuery, false}, "cs_clientimpl_query :query failed, errorcode= "},
        {{Op::kAttr, false}, "cs_clientimpl_setattr :setattr failed, errorcode= "},
        {{Op::kDelete, true}, "cs_clientimpl_aiodelete :AioDeleteChunk failed, errorcode= "},
        {{Op::kSeal, true}, "cs_clientimpl_aioseal :AioSealChunk failed, errorcode= "},
        {{Op::kQuery, true}, "cs_clientimpl_aioquery :AioQueryChunk failed, errorcode= "},
        {{Op::kAttr, true}, "cs_clientimpl_aiosetattr :AioSetAttrChunk failed, errorcode= "},
    };
    for (Op op : kOps) {
        // Each operation is answered with a positive and a negative code. Query also gets 12102,
        // the one code its asynchronous form does not log.
        std::vector<int32_t> codes = {12104, -5};
        if (op == Op::kDelete) codes.push_back(12117);
        if (op == Op::kQuery) codes.push_back(12102);
        for (int32_t r : codes) {
            for (bool async : {false, true}) {
                SCOPED_TRACE(std::string(Name(op)) + (async ? " async" : " sync") + " r " + std::to_string(r));
                sim::Rule rule;
                rule.set_face(sim::RPC_FACE);
                rule.set_op(WireType(op));
                rule.set_set_code(true);
                rule.set_code(r);
                Rule(rule);
                test::LogCapture log;
                const Outcome o = Call(op, async, Addr(1), Chunk(3), 2048);
                // So 12104 comes back as -12104, and -5 as -5.
                const int want = r > 0 ? -r : r;  // a negative code passes as it is
                EXPECT_EQ(o.rc, async ? 0 : want);
                EXPECT_EQ(o.result, want);
                EXPECT_EQ(o.callbacks, async ? 1 : 0);
                EXPECT_TRUE(o.off_thread);
                // An error answer is still an answer and brings the map version, unlike a call
                // that timed out.
                EXPECT_EQ(o.cdmap_ver, kMapVer);
                EXPECT_EQ(o.seal_length, 2048u) << "only 12132 gives a length";
                const bool silent = async && op == Op::kQuery && r == 12102;
                const std::string line = prefix.at({op, async}) + std::to_string(want);
                // Compares found with expected, so the check also fails when the one silent case
                // does log.
                EXPECT_EQ(log.Text().find(line) != std::string::npos, !silent) << log.Text();
                if (op == Op::kQuery) {
                    // The synchronous query names the chunk even then; the asynchronous leaves info_.
                    EXPECT_EQ(o.info.chunk_id, async ? 1u : Chunk(3));
                    EXPECT_EQ(o.info.length, 2u);
                }
            }
        }
    }
}

TEST_F(ChunkServerControlTest, SuccessesWriteTheMapVersionAndTheirResults) {
    // Scripts the next call. Rule clears the previous script, so each answer holds until the next
    // one is set; callers pass 0 or false for what their operation does not use.
    auto answer = [&](Op op, bool has_lc, uint32_t chunk_size, bool sealed, uint32_t data_length) {
        sim::Rule rule;
        rule.set_face(sim::RPC_FACE);
        rule.set_op(WireType(op));
        sim::ScriptedAnswer* a = rule.mutable_answer();
        a->set_has_lc(has_lc);
        a->set_lc_chunk_size(chunk_size);
        a->set_is_sealed(sealed);
        a->set_data_length(data_length);
        Rule(rule);
    };
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        answer(Op::kDelete, false, 0, false, 0);
        Outcome o = Call(Op::kDelete, async, Addr(1), Chunk(4));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.cdmap_ver, kMapVer);

        // The length comes from the lc part, here 8192. The false in sealed can be told from the
        // sentinel, which is true.
        answer(Op::kQuery, true, 8192, false, 0);
        o = Call(Op::kQuery, async, Addr(1), Chunk(4));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.cdmap_ver, kMapVer);
        EXPECT_EQ(o.info.chunk_id, Chunk(4)) << "the record's chunk id";
        EXPECT_EQ(o.info.length, 8192u);
        EXPECT_FALSE(o.info.sealed);
        // Without lc the sentinel length 2 has to be overwritten with 0, not left standing.
        answer(Op::kQuery, false, 0, true, 0);  // no lc: length 0
        o = Call(Op::kQuery, async, Addr(1), Chunk(5));
        EXPECT_EQ(o.info.chunk_id, Chunk(5));
        EXPECT_EQ(o.info.length, 0u);
        EXPECT_TRUE(o.info.sealed);

        answer(Op::kSeal, false, 0, false, 5000);  // sealed at another length than asked
        o = Call(Op::kSeal, async, Addr(1), Chunk(4), 4096);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.cdmap_ver, kMapVer);
        EXPECT_EQ(o.seal_length, async ? 5000u : 4096u) << "the synchronous seal reports none";

        answer(Op::kAttr, false, 0, false, 0);
        o = Call(Op::kAttr, async, Addr(2), Chunk(4));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.cdmap_ver, kMapVer);
    }
}

TEST_F(ChunkServerControlTest, ASealOfAnAlreadySealedShardGivesItsLength) {
    // A real shard of 4096 bytes on vdisk 1, sealed there at 4096.
    {
        // The shard is written over a plain RPC channel, not through the client under test. The
        // 4096 bytes travel as the attachment, with data_length to match, and the null callback
        // makes the call wait for its answer.
        brpc::Channel ch;
        brpc::ChannelOptions o;
        o.timeout_ms = 3000;
        ASSERT_EQ(ch.Init(Rpc(0).c_str(), &o), 0);
        brpc::Controller c;
        c.request_attachment().append(std::string(4096, 'x'));
        ::store::ChunkIORequest req;
        req.set_type(::store::WRITE);
        req.set_disk_id(1);
        req.set_chunk_id(Chunk(6));
        req.set_data_length(4096);
        ::store::ChunkIOResponse rsp;
        ::store::ChunkServerService_Stub(&ch).DealChunkIORequest(&c, &req, &rsp, nullptr);
        ASSERT_FALSE(c.Failed());
        ASSERT_EQ(rsp.r(), 0);
    }
    uint64_t ver = 0;
    // The first seal succeeds and fixes the length at 4096, which every later seal of this chunk
    // is told.
    ASSERT_EQ(client_->SealChunk(Chunk(6), 4096, Addr(1), &ver), 0);
    EXPECT_EQ(ver, kMapVer);
    struct Case {
        uint64_t asked;
        size_t warnings;
    };
    // Each repeated seal logs its failure once. A second warning comes when the length asked for
    // is neither 0 nor the one held: 8192 against 4096 gives two, 0 and 4096 give one each.
    for (const Case& k : {Case{0, 1}, Case{8192, 2}, Case{4096, 1}}) {
        SCOPED_TRACE(k.asked);
        test::LogCapture log;
        const Outcome o = Call(Op::kSeal, true, Addr(1), Chunk(6), k.asked);
        EXPECT_EQ(o.result, -12132);
        // The record receives the length although the result is an error, and overwrites whatever
        // was asked.
        EXPECT_EQ(o.seal_length, 4096u);
        EXPECT_EQ(o.cdmap_ver, kMapVer);
        size_t warnings = 0;
        for (const auto& l : log.Lines())
            if (l.severity == 3) ++warnings;
        EXPECT_EQ(warnings, k.warnings) << log.Text();
        EXPECT_NE(log.Text().find("cs_clientimpl_aioseal :AioSealChunk failed, errorcode= -12132 chunk_id=" +
                                  std::to_string(Chunk(6))),
                  std::string::npos);
        if (k.warnings == 2) {
            EXPECT_NE(log.Text().find("chunk id=" + std::to_string(Chunk(6)) +
                                      " is already sealed, sealed len=4096, expect seal len=8192"),
                      std::string::npos)
                << log.Text();
        }
    }
    // The synchronous form returns the code and no length.
    EXPECT_EQ(client_->SealChunk(Chunk(6), 100, Addr(1), &ver), -12132);
}

TEST_F(ChunkServerControlTest, WhatGoesOnTheWire) {
    // With no rule left the servers answer by themselves. Results are ignored, as only the
    // requests matter, and since Call waits for each callback the log follows the order of the
    // calls.
    ASSERT_EQ(peer_->ClearRules(), "");
    (void)Call(Op::kSeal, true, Addr(1), Chunk(7), (1ull << 32) + 4096, 3);    // async seal, shard 3
    (void)Call(Op::kSeal, false, Addr(1), Chunk(7), (1ull << 32) + 1024);      // sync: low 32 bits
    (void)Call(Op::kDelete, true, Addr(1), Chunk(7));
    (void)Call(Op::kQuery, true, Addr(1), Chunk(7));
    (void)Call(Op::kAttr, true, Addr(1), Chunk(7));
    (void)Call(Op::kAttr, false, Addr(1), Chunk(7));
    const auto log = peer_->ReadLog();
    ASSERT_EQ(log.size(), 6u);
    std::vector<::store::ChunkIORequest> sent(6);
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(sent[i].ParseFromString(log[i].request()));
        EXPECT_EQ(sent[i].shard_ver(), 42u) << "as the address holds it";
        EXPECT_EQ(sent[i].io_flag(), 0u);
        EXPECT_EQ(sent[i].offset(), 0u);
        EXPECT_EQ(sent[i].meta_length(), 0u);
        EXPECT_TRUE(sent[i].is_client());
        EXPECT_EQ(log[i].payload_length(), 0u) << "no attachment";
    }
    EXPECT_EQ(sent[0].type(), ::store::SEAL);
    // The wire field takes the low 32 bits: 2^32 + 4096 is sent as 4096, and 2^32 + 1024 below as
    // 1024.
    EXPECT_EQ(sent[0].data_length(), 4096u);
    EXPECT_EQ(sent[0].lc().shard_idx(), 3u);
    EXPECT_EQ(sent[1].type(), ::store::SEAL);
    EXPECT_EQ(sent[1].data_length(), 1024u);
    // The synchronous form has no shard index to pass, so it goes out as 0.
    EXPECT_EQ(sent[1].lc().shard_idx(), 0u);
    EXPECT_EQ(sent[2].type(), ::store::PURGE);
    EXPECT_EQ(sent[3].type(), ::store::QUERY);
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(sent[i].data_length(), 0u);
        EXPECT_EQ(sent[i].lc().shard_idx(), 0u);
    }
    // An attribute set with two entries is a bare ATTR request.
    ::store::ChunkIORequest bare;
    bare.set_chunk_id(Chunk(7));
    bare.set_type(::store::ATTR);
    bare.set_disk_id(1);
    bare.set_shard_ver(42);
    bare.set_is_client(true);
    // Makes an empty lc present, which puts its tag into the bytes; left unset, the comparison
    // below would fail.
    bare.mutable_lc();
    // Equal bytes mean that the two attributes passed in are not in the request, and that no other
    // field is either.
    EXPECT_EQ(sent[4].SerializeAsString(), bare.SerializeAsString());
    EXPECT_EQ(sent[5].SerializeAsString(), bare.SerializeAsString());
}

TEST_F(ChunkServerControlTest, TheTwoSealAndQueryFormsBehaveAlike) {
    sim::Rule rule;
    rule.set_face(sim::RPC_FACE);
    // One answer serves both kinds of call: 12132 turns every result into -12132, and data_length
    // is what the seals report back.
    rule.mutable_answer()->set_r(12132);
    rule.mutable_answer()->set_data_length(3000);
    rule.mutable_answer()->set_has_lc(true);
    rule.mutable_answer()->set_lc_chunk_size(3000);
    Rule(rule);
    ChunkServerClientImpl* core = client_->impl();
    std::atomic<int> done{0};
    std::vector<int> results(4, 1);
    SingleChunkSealRequest seals[2];
    SingleChunkQueryRequest queries[2];
    // Form 0 is the plain entry point, form 1 the one ending in WithBrpc. rec and q end with each
    // iteration, perhaps before the answer is in, so results are looked for in seals and queries,
    // which live until all four callbacks have run.
    for (int i = 0; i < 2; ++i) {
        SingleChunkIORequest rec;
        rec.op_ = Chunk_Seal;
        rec.chunk_id_ = seals[i].chunk_id_ = Chunk(8);
        rec.address_ = Addr(2);
        rec.data_length_ = 100;
        seals[i].seal_length_ = 100;
        auto cb = [&, i](int r, SingleChunkSealRequest*, void*) {
            // Each callback has a slot of its own and writes it before done goes up, so once the
            // count is 4 the test may read results without a lock.
            results[static_cast<size_t>(i)] = r;
            done.fetch_add(1);
        };
        ASSERT_EQ(i == 0 ? core->AioSealChunk(&seals[i], &rec, cb, nullptr)
                         : core->AioSealChunkWithBrpc(&seals[i], &rec, cb, nullptr),
                  0);
        SingleChunkIORequest q;
        q.op_ = Chunk_Query;
        q.chunk_id_ = queries[i].chunk_id_ = Chunk(8);
        q.address_ = Addr(2);
        auto qcb = [&, i](int r, SingleChunkQueryRequest*, void*) {
            results[static_cast<size_t>(2 + i)] = r;
            done.fetch_add(1);
        };
        ASSERT_EQ(i == 0 ? core->AioQueryChunk(&queries[i], &q, qcb, nullptr)
                         : core->AioQueryChunkWithBrpc(&queries[i], &q, qcb, nullptr),
                  0);
    }
    // Waits at most 500 x 10 ms = 5 s. The callbacks refer to locals of the test, so all four have
    // to be in before it ends.
    for (int i = 0; i < 500 && done.load() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done.load(), 4);
    EXPECT_EQ(results, (std::vector<int>{-12132, -12132, -12132, -12132}));
    EXPECT_EQ(seals[0].seal_length_, 3000u);
    EXPECT_EQ(seals[1].seal_length_, 3000u);
    EXPECT_EQ(queries[0].cdmap_ver_, queries[1].cdmap_ver_);
    EXPECT_EQ(queries[0].info_.chunk_id, queries[1].info_.chunk_id);
    std::vector<std::string> sent;
    for (const auto& r : peer_->ReadLog()) sent.push_back(r.request());
    ASSERT_EQ(sent.size(), 4u);
    // Equal requests end up side by side, so 0 and 1 form one pair and 2 and 3 the other. The last
    // check makes sure that the pairs are of different kinds.
    std::sort(sent.begin(), sent.end());  // the calls ran at once: any order
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[2], sent[3]);
    EXPECT_NE(sent[1], sent[2]);
}

// Every asynchronous callback once, off the owning thread, under random faults.
TEST_F(ChunkServerControlTimeOutTest, EveryCallbackRunsOnceUnderRandomFaults) {
    testing::AddFaultRules(peer_.get(), Chunk(100), 12132);
    // Hides the fixture's Call. A record has to stay where it is until its callback, so each call
    // gets an object on the heap, kept in calls until the test ends.
    struct Call {
        SingleChunkDeleteRequest del;
        SingleChunkSealRequest seal;
        SingleChunkQueryRequest query;
        std::function<void()> done;
    };
    constexpr int kCalls = 10000;
    std::vector<std::unique_ptr<Call>> calls(kCalls);
    std::mt19937 rng(47);
    testing::Soak soak;
    soak.Run(kCalls, 64, [&](int i, std::function<void()> done) {
        calls[static_cast<size_t>(i)] = std::make_unique<Call>();
        Call* c = calls[static_cast<size_t>(i)].get();
        // Moved in before the call goes out, since the callback may run on another thread before
        // the call has returned.
        c->done = std::move(done);
        const uint64_t chunk = Chunk(100 + rng() % 12);  // 100..105 faulty, the rest plain
        const LocalDiskAddress addr = Addr(1 + rng() % 2);
        c->del.chunk_id_ = c->seal.chunk_id_ = c->query.chunk_id_ = chunk;
        c->del.address_ = c->seal.address_ = c->query.address_ = addr;
        // Each branch returns the call's own code, so the soak also learns of a call that was
        // refused and will not call back.
        switch (rng() % 4) {
            case 0:
                return client_->AioDeleteChunk(
                    &c->del, [c](int, SingleChunkDeleteRequest*, void*) { c->done(); }, nullptr);
            case 1:
                c->seal.seal_length_ = rng() % 2 == 0 ? 0 : 4096;
                return client_->AioSealChunk(
                    &c->seal, [c](int, SingleChunkSealRequest*, void*) { c->done(); }, nullptr);
            case 2:
                return client_->AioQueryChunk(
                    &c->query, [c](int, SingleChunkQueryRequest*, void*) { c->done(); }, nullptr);
            default:
                return client_->AioSetChunkAttr(chunk, {{"k", "v"}}, addr,
                                                [c](int, uint64_t, void*) { c->done(); }, nullptr);
        }
    });
}

}  // namespace
}  // namespace moruk::tevo::store::cc
