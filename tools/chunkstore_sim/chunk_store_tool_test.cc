// tevo-chunkstore-sim as a child process through the shared fixture: its
// ready line, its control service, faces stopped and started, two at once,
// and the end at SIGTERM with every connection closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "chunkstore_sim/chunk_store_tool.h"
#include "fixtures/chunkstore_sim_peer.h"
#include "store/store_proto.h"

namespace moruk::tevo::tools {
namespace {

namespace sim = chunkstore_sim;
using test::ChunkStoreSimPeer;

// Server a has the data-path face (one per process); b answers over RPC only.
std::string Scenario(int data_port) {
    // The string is cut in two so that the data port goes in as a bare JSON number. Vdisk 2 asks
    // for receiving sub-queue 1, so the data face of server a needs two workers, 0 and 1. Server b
    // names no dataPort and therefore gets no data address.
    return R"({
  "pools": [{"poolId": 4, "chunkSize": 65536, "totalPgCnt": 4, "replicas": 2, "cdmapVer": 3}],
  "servers": [
    {"name": "a", "dataPort": )" + std::to_string(data_port) + R"(, "vdisks": [{"vdiskId": 1}, {"vdiskId": 2, "subq": 1}]},
    {"name": "b", "vdisks": [{"vdiskId": 3}]}
  ],
  "masters": [{}, {}],
  "wwn": "w"
})";
}
const std::string kScenario = Scenario(7100);

// Retries are off because the tests count requests: a second try could use up a rule limited to
// the first match, or add a record to the log that the test does not expect.
brpc::ChannelOptions Quick() {
    brpc::ChannelOptions o;
    o.timeout_ms = 3000;
    o.max_retry = 0;
    return o;
}

// The wwn from a master, or the controller's failure text with "!" before it.
std::string AskWwn(const std::string& addr) {
    brpc::Channel ch;
    const brpc::ChannelOptions o = Quick();
    if (ch.Init(addr.c_str(), &o) != 0) return "!init";
    ::store::ChunkMasterService_Stub stub(&ch);
    brpc::Controller c;
    ::store::ClusterInfoRequest req;
    ::store::ClusterInfoResponse rsp;
    // With a null closure the stub call blocks until the answer or the timeout, so c and rsp are
    // final on the next line.
    stub.DealClusterInfoRequest(&c, &req, &rsp, nullptr);
    // A response that cannot be parsed is a failed call too, so its error text comes back after
    // the "!" just like a refused connection; callers tell the two apart by the text.
    return c.Failed() ? "!" + c.ErrorText() : rsp.wwn();
}

TEST(ChunkStoreTool, ReadyLineNamesEveryAddress) {
    ChunkStoreSimPeer peer(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    ASSERT_TRUE(peer.ready()) << peer.ready_line();
    const auto& a = peer.addresses();
    ASSERT_EQ(a.masters_size(), 2);
    ASSERT_EQ(a.servers_size(), 2);
    EXPECT_EQ(a.servers(1).name(), "b");
    EXPECT_EQ(a.pid(), static_cast<uint32_t>(peer.pid()));
    // The set drops duplicates, so a size of five shows that the control service, both masters and
    // both RPC faces have an address of their own.
    std::set<std::string> addrs = {a.control(), a.masters(0), a.masters(1), a.servers(0).rpc(), a.servers(1).rpc()};
    EXPECT_EQ(addrs.size(), 5u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const std::string& s : addrs) EXPECT_EQ(s.rfind("127.0.0.1:", 0), 0u) << s;
    EXPECT_EQ(AskWwn(a.masters(1)), "w");
    // The map names the servers' real RPC ports.
    brpc::Channel ch;
    const brpc::ChannelOptions o = Quick();
    ASSERT_EQ(ch.Init(a.masters(0).c_str(), &o), 0);
    brpc::Controller c;
    ::store::ChunkDistributionMapRequest req;
    req.set_pool_id(4);
    ::store::ChunkDistributionMapResponse rsp;
    ::store::ChunkMasterService_Stub(&ch).DealChunkDistributionMapRequest(&c, &req, &rsp, nullptr);
    ASSERT_FALSE(c.Failed()) << c.ErrorText();
    // The subq of server a's second vdisk, 1, appears after the "@" behind the data address, and
    // the RPC address follows the comma. The RPC port is chosen at run time, so the expected text
    // is built from the ready line.
    EXPECT_EQ(rsp.cdmap().vdisks_set().vdisks_set(1).io_address(), "10.9.0.1:7100@1," + a.servers(0).rpc());
    EXPECT_EQ(a.servers(0).data(), "10.9.0.1:7100");
    EXPECT_EQ(a.servers(1).data(), "");
    EXPECT_EQ(peer.Stop(), 0);
}

TEST(ChunkStoreTool, ControlServiceDrivesRulesLogsFacesAndTheMasters) {
    ChunkStoreSimPeer peer(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    ASSERT_TRUE(peer.ready()) << peer.ready_line();
    const std::string m0 = peer.addresses().masters(0);
    sim::Rule rule;
    rule.set_method("DealClusterInfoRequest");
    rule.set_rpc_fail(true);
    rule.set_first(1);
    // AddRule answers with the rule's id, and 0 means that the rule was not taken.
    EXPECT_NE(peer.AddRule(rule), 0u);
    // The rule fires on the first match alone: this call fails, and the same call on the next line
    // gets the real wwn.
    EXPECT_EQ(AskWwn(m0).substr(0, 1), "!");
    EXPECT_EQ(AskWwn(m0), "w");
    ASSERT_EQ(peer.ClearRules(), "");

    sim::MasterEdit edit;
    edit.set_wwn(std::string("\xff\xfe", 2));  // not UTF-8: sent, and a proto3 reader refuses it
    ASSERT_EQ(peer.EditMaster(edit), "");
    EXPECT_NE(AskWwn(m0).find("Fail to parse response"), std::string::npos);
    // Pool 4 has four placement groups, so index 9 lies outside it, and the edit must come back
    // with an error text instead of the empty string that means success.
    sim::MasterEdit bad;
    bad.set_pool(4);
    bad.set_pg_index(9);
    bad.set_pg_status(2);
    EXPECT_NE(peer.EditMaster(bad), "");

    // The argument true empties the log after reading it, which the second ReadLog below confirms.
    // The three records are the three AskWwn calls so far: the one failed by the rule, the one
    // answered "w" and the one whose response did not parse. Control calls leave no record.
    auto log = peer.ReadLog(true);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method(), "DealClusterInfoRequest");
    EXPECT_EQ(log[0].face(), sim::MASTER_FACE);
    EXPECT_TRUE(peer.ReadLog().empty());

    // A stopped listener refuses connections; started again, the same port.
    ASSERT_EQ(peer.SetFace(sim::MASTER_FACE, 0, false), "");
    EXPECT_NE(AskWwn(m0).find("!"), std::string::npos);
    ASSERT_EQ(peer.SetFace(sim::MASTER_FACE, 0, true), "");
    // The invalid wwn set by the edit is still in place, so a parse failure, unlike a refused
    // connection, proves that the listener is back on the port kept in m0.
    EXPECT_NE(AskWwn(m0).find("Fail to parse response"), std::string::npos);  // answered again
    // The scenario has two masters, so index 7 names none.
    EXPECT_NE(peer.SetFace(sim::MASTER_FACE, 7, false), "");
    // A new scenario through the control service; a broken one is refused.
    EXPECT_EQ(peer.Load(std::string(kScenario).replace(kScenario.find("\"w\""), 3, "\"x\"")), "");
    // Loading replaced the edited master state as well: the unparsable wwn is gone and the new
    // scenario's value is served.
    EXPECT_EQ(AskWwn(m0), "x");
    // Chunk ids in these tests carry the pool in their top byte, which ends at 255, so 300 does
    // not fit.
    EXPECT_NE(peer.Load("{\"pools\": [{\"poolId\": 300}]}"), "");
    EXPECT_EQ(peer.Stop(), 0);
}

TEST(ChunkStoreTool, TwoAtOnceShareNoPortOrDirectory) {
    ChunkStoreSimPeer one(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    // The RPC ports are picked by each process, but the data port comes from the scenario, so the
    // second tool needs a different one.
    ChunkStoreSimPeer two(TEVO_CHUNKSTORE_SIM_PATH, Scenario(7101));
    ASSERT_TRUE(one.ready());
    ASSERT_TRUE(two.ready());
    EXPECT_NE(one.run_dir(), two.run_dir());
    std::set<std::string> all;
    for (const auto* p : {&one, &two}) {
        const auto& a = p->addresses();
        all.insert(a.control());
        for (const auto& m : a.masters()) all.insert(m);
        for (const auto& s : a.servers()) all.insert(s.rpc());
        all.insert(a.servers(0).data());
    }
    // Each tool adds six addresses: one control, two masters, two RPC faces and one data face.
    // Twelve distinct entries mean that nothing is shared.
    EXPECT_EQ(all.size(), 12u);
}

TEST(ChunkStoreTool, SigtermClosesEveryConnection) {
    ChunkStoreSimPeer peer(TEVO_CHUNKSTORE_SIM_PATH, kScenario);
    ASSERT_TRUE(peer.ready());
    // An idle client connection to a master and one with a withheld answer.
    const std::string m1 = peer.addresses().masters(1);
    // A plain socket is used because it sends nothing and later shows directly, through read,
    // whether the tool closed its end.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(m1.substr(m1.find(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    sim::Rule hold;
    hold.set_method("DealClusterInfoRequest");
    hold.set_no_answer(true);
    // The hold of 60 s is longer than the client's timeout of 20 s set below, so an answer that
    // arrives in time can only have been released by the stop.
    hold.set_hold_ms(60000);
    ASSERT_NE(peer.AddRule(hold), 0u);
    brpc::Channel ch;
    brpc::ChannelOptions o = Quick();
    o.timeout_ms = 20000;
    ASSERT_EQ(ch.Init(m1.c_str(), &o), 0);
    brpc::Controller c;
    ::store::ClusterInfoRequest req;
    ::store::ClusterInfoResponse rsp;
    struct Done : google::protobuf::Closure {
        std::mutex mu;
        std::condition_variable cv;
        bool ran = false;
        void Run() override {
            std::lock_guard<std::mutex> lock(mu);
            ran = true;
            // Notifying under the lock keeps Wait from returning, and this stack object from being
            // destroyed, while cv is still in use.
            cv.notify_all();
        }
        void Wait() {
            std::unique_lock<std::mutex> lock(mu);
            // The predicate is checked before sleeping, so a Run that came before Wait is not
            // missed.
            cv.wait(lock, [this] { return ran; });
        }
    } done_closure;
    ::store::ChunkMasterService_Stub(&ch).DealClusterInfoRequest(&c, &req, &rsp, &done_closure);
    // Seen by the tool once it is logged.
    for (int i = 0; i < 500 && peer.ReadLog().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.Stop(), 0);  // ended by SIGTERM, not by the SIGKILL later
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kChunkStoreSimStopGrace);
    char b;
    // read returns 0 at an orderly end of the stream; a reset would give -1.
    EXPECT_EQ(read(fd, &b, 1), 0);  // closed by the tool
    close(fd);
    // The call is asynchronous, so c, req, rsp and the closure must stay alive until Run has been
    // called, and rsp may be read only after that.
    done_closure.Wait();
    EXPECT_EQ(rsp.wwn(), "w");  // the withheld answer went out before the stop
}

// One chunk-I/O call over the RPC face at addr; the attachment back in *back.
// With io_flag 0x2: a read asking for meta answers the meta alone.
::store::ChunkIOResponse Io(const std::string& addr, ::store::ChunkIORequestType type, uint32_t vdisk,
                            uint64_t chunk, uint32_t offset, uint32_t len, const std::string& payload = "",
                            uint32_t meta = 0, std::string* back = nullptr,
                            const ::store::TempChunkExtentInfo* tx = nullptr) {
    brpc::Channel ch;
    const brpc::ChannelOptions o = Quick();
    EXPECT_EQ(ch.Init(addr.c_str(), &o), 0);
    brpc::Controller c;
    c.request_attachment().append(payload);
    ::store::ChunkIORequest req;
    req.set_type(type);
    req.set_disk_id(vdisk);
    req.set_chunk_id(chunk);
    req.set_offset(offset);
    // The data length leaves the meta out, although both travel in one attachment: 4096 bytes of
    // data with 64 of meta make a payload of 4160.
    req.set_data_length(len);
    req.set_meta_length(meta);
    req.set_io_flag(type == ::store::READ && meta == 0 ? 0 : 0x2);
    req.mutable_lc()->set_chunk_size(65536);
    if (tx != nullptr) *req.mutable_tx() = *tx;
    ::store::ChunkIOResponse rsp;
    ::store::ChunkServerService_Stub(&ch).DealChunkIORequest(&c, &req, &rsp, nullptr);
    // This has to be EXPECT, since a fatal ASSERT can be used only in a function returning void.
    EXPECT_FALSE(c.Failed()) << c.ErrorText();
    if (back != nullptr) *back = c.response_attachment().to_string();
    return rsp;
}

TEST(ChunkStoreTool, DirectoryStoreSurvivesARestart) {
    test::TempDir dir;
    // The top byte holds pool 4 and the low bits tell the chunks apart. The directory store names
    // its files by this id in hex without the leading zero, as the paths below show.
    const uint64_t kept = (4ull << 56) | 0x1a, sealed = (4ull << 56) | 0x2b, purged = (4ull << 56) | 0x3c;
    const std::string data(4096, 'k'), meta(64, 'm');
    // A code shard: one parity unit and a 5-byte extent of chunk bytes [16384, 16389).
    const uint64_t coded = (4ull << 56) | 0x4d;
    const std::string parity(4096, 'p');
    ::store::TempChunkExtentInfo tx;
    tx.set_chunk_offset(16384);
    tx.set_length(5);
    {
        ChunkStoreSimPeer peer(TEVO_CHUNKSTORE_SIM_PATH, kScenario, {"--dir", dir.path()});
        ASSERT_TRUE(peer.ready()) << peer.ready_line();
        const std::string a = peer.addresses().servers(0).rpc();
        ASSERT_EQ(Io(a, ::store::WRITE, 1, kept, 0, 4096, data + meta, 64).r(), 0);
        ASSERT_EQ(Io(a, ::store::WRITE, 1, kept, 4096, 3, "xyz").r(), 0);
        ASSERT_EQ(Io(a, ::store::WRITE, 2, sealed, 0, 10, "0123456789").r(), 0);
        // Ten bytes were written and the seal names six, so the length after the restart must be
        // 6.
        ASSERT_EQ(Io(a, ::store::SEAL, 2, sealed, 0, 6).r(), 0);
        ASSERT_EQ(Io(a, ::store::WRITE, 1, purged, 0, 1, "p").r(), 0);
        ASSERT_EQ(Io(a, ::store::PURGE, 1, purged, 0, 0).r(), 0);
        ASSERT_EQ(Io(a, ::store::WRITE, 2, coded, 0, 4096 + 5, parity + "tail!", 0, nullptr, &tx).r(), 0);
        // The first process has to be gone before the files are inspected and a second one opens
        // the same directory.
        EXPECT_EQ(peer.Stop(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/1/40000000000001a.data"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/2/40000000000002b.state"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/1/40000000000003c.data"));
    // Names that are not numbers are never read.
    std::filesystem::create_directories(dir.path() + "/x1");
    std::ofstream(dir.path() + "/x1/1.state") << "0 0 0 0 0 0\n";
    std::ofstream(dir.path() + "/1/zz.state") << "garbage";
    ChunkStoreSimPeer again(TEVO_CHUNKSTORE_SIM_PATH, kScenario, {"--dir", dir.path()});
    ASSERT_TRUE(again.ready()) << again.ready_line();
    const std::string a = again.addresses().servers(0).rpc();
    std::string back;
    auto r = Io(a, ::store::READ, 1, kept, 0, 8192, "", 0, &back);
    EXPECT_EQ(r.r(), 0);
    // The read asks for 8192 bytes and gets what exists, 4096 + 3 = 4099, with a result of 0.
    EXPECT_EQ(r.data_length(), 4099u);
    EXPECT_TRUE(back == data + "xyz") << back.size();
    EXPECT_EQ(r.lc().chunk_size(), 65536u);
    // Asking for 65 bytes of meta sets flag 0x2 in Io. The 64 stored bytes come back alone, while
    // data_length still reports the chunk's 4099.
    r = Io(a, ::store::READ, 1, kept, 0, 8192, "", 65, &back);
    EXPECT_EQ(r.data_length(), 4099u);
    EXPECT_TRUE(back == meta) << back.size();
    auto q = Io(a, ::store::QUERY, 2, sealed, 0, 0);
    EXPECT_TRUE(q.is_sealed());
    EXPECT_EQ(q.data_length(), 6u);
    EXPECT_EQ(Io(a, ::store::WRITE, 2, sealed, 10, 1, "z").r(), kChunkSealed);
    // The data file is gone, yet a second purge is told that the chunk was deleted, so the
    // deletion itself is remembered across the restart.
    EXPECT_EQ(Io(a, ::store::PURGE, 1, purged, 0, 0).r(), kChunkDeleted);
    r = Io(a, ::store::READ, 2, coded, 0, 8192, "", 0, &back, &tx);
    EXPECT_EQ(r.ex_length(), 5u);
    EXPECT_TRUE(back == parity + "tail!") << back.size();
    // Appends go on where they stopped.
    EXPECT_EQ(Io(a, ::store::WRITE, 1, kept, 4099, 1, "!").r(), 0);
    EXPECT_EQ(again.Stop(), 0);
}

TEST(ChunkStoreTool, RefusesBadArguments) {
    EXPECT_EQ(RunChunkStoreSim({}), 2);
    EXPECT_EQ(RunChunkStoreSim({"--scenario"}), 2);
    EXPECT_EQ(RunChunkStoreSim({"--scenario", "/nonexistent/s.json"}), 2);
    EXPECT_EQ(RunChunkStoreSim({"--bogus", "1"}), 2);
    EXPECT_EQ(RunChunkStoreSim({"--scenario", "x", "--control-port", "70000"}), 2);
    test::TempDir dir;
    const std::string file = dir.path() + "/s.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(file) << "{\"pools\": [{\"poolId\": 1, \"totalPgCnt\": 3}]}";
    EXPECT_EQ(RunChunkStoreSim({"--scenario", file}), 2);
}

}  // namespace
}  // namespace moruk::tevo::tools
