/*
 * Runs the master calls against a scripted test server and checks results, requests, log lines and
 * channels. A test sets a script under the RPC method's name, runs a call through RunCall, and
 * then parses the recorded request bytes to compare the fields that were sent. The fixture adds
 * nothing of its own: server_ and env_ are inherited from CallTest. The last test sends nothing
 * and asks the channel hook directly through ChannelProbe.
 */
#include "streamfs/client/coroutines/co_master.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/free_port.h"
#include "fixtures/log_capture.h"
#include "streamfs/client/coroutines/call_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::CountLines;
using testing::RunCall;
using testing::Samples;
using Script = streamfs::testing::StreamFsTestServer::Script;
using VersionMap = std::map<uint32_t, uint64_t>;

class MasterCallTest : public testing::CallTest {};

// A call whose channel hook the test may ask directly.
template <typename Call>
class ChannelProbe : public Call {
public:
    using Call::Call;
    using Call::GetChannel;
};

// Repeats the wording of the log lines in CoMasterServiceCallBase up to the host, so a change
// there must be made here too. The tails differ in spacing: the call line goes on with ". (args:
// ", the failure line has ".(args: " after its r.
std::string Line(const char* iface, const std::string& addr, const std::string& tail) {
    return "Call Master interface '" + std::string(iface) + "' on host:'" + addr + "'" + tail;
}

TEST_F(MasterCallTest, ApplyFillsTheLeaseOnlyOnAGrantAndSendsTheName) {
    const std::string addr = server_.addr();
    ::streamfs::ApplyClientIDResponse grant;
    grant.set_lease_length(30);
    grant.set_client_id(7);
    // The answer carries another wwn than the one sent. DealRespons does not read it, so the grant
    // must still be taken.
    grant.set_wwn("someone_else");
    server_.SetScript("DealApplyClientIDRequest", {.r = 0, .reply = grant.SerializeAsString()});
    // The capture has to exist before the call runs, because the lines are written during the
    // call.
    test::LogCapture log;
    // Starts with values other than the granted 30 and 7, so a call that wrote nothing would fail
    // the checks.
    ClientLeaseInfo lease{1, 1};
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealApplyClientID_Master>(addr, "node_1_2", &lease)), 0);
    EXPECT_EQ(lease.lease_length, 30u);
    EXPECT_EQ(lease.client_id, 7u);
    // One record means the call went out once. The assertion also guards the index [0] below.
    ASSERT_EQ(server_.Records("DealApplyClientIDRequest").size(), 1u);
    ::streamfs::ApplyClientIDRequest sent;
    ASSERT_TRUE(sent.ParseFromString(server_.Records("DealApplyClientIDRequest")[0].request));
    EXPECT_EQ(sent.wwn(), "node_1_2");
    // Level 0 here selects the trace line of PreEntry, and level 3 below the warning of PostEntry.
    EXPECT_EQ(CountLines(log, "streamfsclient", 0,
                         Line("DealApplyClientID", addr, ". (args: wwn=node_1_2)")),
              1u);
    // PostEntry returns at once on 0, so a success leaves no warning.
    EXPECT_EQ(CountLines(log, "streamfsclient", 3, "failed with r="), 0u);
    EXPECT_TRUE(Samples().empty()) << "master calls take no latency sample";

    // A refusal leaves the record; the master's r comes back with its sign.
    for (int32_t r : {12402, -12402}) {
        // The refusal still carries the lease of 30 and the id 7. That the record keeps {3, 4}
        // shows that r decided, not a lack of fields.
        server_.SetScript("DealApplyClientIDRequest", {.r = r, .reply = grant.SerializeAsString()});
        ClientLeaseInfo kept{3, 4};
        EXPECT_EQ(RunCall(env_, std::make_shared<CoDealApplyClientID_Master>(addr, "n", &kept)), r);
        EXPECT_EQ(kept.lease_length, 3u);
        EXPECT_EQ(kept.client_id, 4u);
        // The capture spans both rounds, yet each count is 1: the searched text includes "r=" and
        // the full number, so "r=12402" does not match "r=-12402".
        EXPECT_EQ(CountLines(log, "streamfsclient", 3,
                             Line("DealApplyClientID", addr,
                                  " failed with r=" + std::to_string(r) + ".(args: wwn=n)")),
                  1u)
            << log.Text();
    }
    // A null record takes the result only.
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealApplyClientID_Master>(addr, "n", nullptr)), -12402);
}

TEST_F(MasterCallTest, HeartbeatSendsLow32BitsAndTheIdsAndKeepsFirstVersionsWhateverR) {
    const std::string addr = server_.addr();
    ::streamfs::ClientHeartbeatResponse answer;
    // Id 1 comes twice, first with 5 and then with 6. Plain assignment would end with 6, while
    // emplace keeps 5.
    for (auto [id, ver] : {std::pair{1u, 5ull}, {2u, 9ull}, {1u, 6ull}}) {
        auto* v = answer.add_fsversion_list();
        v->set_fs_id(id);
        v->set_version(ver);
    }
    // DealRespons does not read this list; filling it must not change the outcome.
    answer.add_locked_inodes(77);
    for (int32_t r : {0, 12402}) {
        SCOPED_TRACE(r);
        server_.SetScript("DealClientHeartbeatRequest", {.r = r, .reply = answer.SerializeAsString()});
        // A fresh map for each round, since entries left by the r=0 round would hide a failure to
        // fill the map on 12402.
        VersionMap versions;
        // The 3 lies wholly above the low 32 bits, so the request must carry just 5.
        const uint64_t id = (uint64_t{3} << 32) | 5;
        EXPECT_EQ(RunCall(env_, std::make_shared<CoDealClientHeartbeat_Master>(
                                    addr, id, std::vector<uint32_t>{4, 1, 9}, versions)),
                  r);
        EXPECT_EQ(versions, (VersionMap{{1, 5}, {2, 9}}));
        ::streamfs::ClientHeartbeatRequest sent;
        // Records pile up over the rounds, so the newest one is taken from the back.
        ASSERT_TRUE(sent.ParseFromString(server_.Records("DealClientHeartbeatRequest").back().request));
        EXPECT_EQ(sent.client_id(), 5u);
        // The ids are given unsorted, which makes this a check of their order as well.
        EXPECT_EQ(std::vector<uint32_t>(sent.fsid_list().begin(), sent.fsid_list().end()),
                  (std::vector<uint32_t>{4, 1, 9}));
    }
    // An entry the map held before stays; no ids send an empty list.
    server_.SetScript("DealClientHeartbeatRequest", {.r = 0, .reply = answer.SerializeAsString()});
    // Id 2 is already held with version 1, so the answer's 9 is dropped, while id 1 is new and
    // takes 5.
    VersionMap versions{{2, 1}};
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealClientHeartbeat_Master>(addr, 8, std::vector<uint32_t>{},
                                                                           versions)),
              0);
    EXPECT_EQ(versions, (VersionMap{{1, 5}, {2, 1}}));
    ::streamfs::ClientHeartbeatRequest sent;
    ASSERT_TRUE(sent.ParseFromString(server_.Records("DealClientHeartbeatRequest").back().request));
    EXPECT_EQ(sent.fsid_list_size(), 0);
}

TEST_F(MasterCallTest, HeartbeatToAnUnreachableMasterLogsItsArguments) {
    // Nothing listens on this port, so no master answers. The result 12308 comes from the frame,
    // and the map must keep its one entry.
    test::PortHolder port(/*listen=*/false);
    const std::string addr = "127.0.0.1:" + std::to_string(port.port);
    test::LogCapture log;
    VersionMap versions{{1, 1}};
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealClientHeartbeat_Master>(addr, 5, std::vector<uint32_t>{1},
                                                                           versions)),
              12308);
    EXPECT_EQ(versions, (VersionMap{{1, 1}}));
    EXPECT_EQ(CountLines(log, "streamfsclient", 3,
                         Line("DealClientHeartbeat", addr, " failed with r=12308.(args: client_id=5)")),
              1u)
        << log.Text();
}

TEST_F(MasterCallTest, FsInfoFillsAllSixFieldsOnlyOnZero) {
    const std::string addr = server_.addr();
    ::streamfs::GetFSInfoResponse info;
    // All values differ, so two swapped fields, such as the data pool 12 and the meta pool 13,
    // would show.
    info.set_fs_name("DBFS");
    info.set_fs_id(11);
    info.set_data_pool_id(12);
    info.set_meta_pool_id(13);
    info.set_fs_version(14);
    info.set_map_version(15);
    server_.SetScript("DealGetFSInfoRequest", {.r = 0, .reply = info.SerializeAsString()});
    test::LogCapture log;
    FsInfo out;
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealGetFSInfo_Master>(addr, "DBFS", &out)), 0);
    EXPECT_EQ(out.name, "DBFS");
    EXPECT_EQ(out.fsid, 11u);
    EXPECT_EQ(out.data_pool, 12u);
    EXPECT_EQ(out.meta_pool, 13u);
    EXPECT_EQ(out.fs_ver, 14u);
    EXPECT_EQ(out.map_ver, 15u);
    ::streamfs::GetFSInfoRequest sent;
    ASSERT_TRUE(sent.ParseFromString(server_.Records("DealGetFSInfoRequest").back().request));
    EXPECT_EQ(sent.fs_name(), "DBFS");
    EXPECT_EQ(CountLines(log, "streamfsclient", 0,
                         Line("DealGetFSInfo", addr, ". (args: fs_name=DBFS)")),
              1u);

    for (int32_t r : {12403, -12403}) {
        server_.SetScript("DealGetFSInfoRequest", {.r = r, .reply = info.SerializeAsString()});
        // The braces follow the order of FsInfo's members: name first, then fsid, with map_ver
        // last. Reordering the struct breaks the checks below.
        FsInfo kept{"old", 1, 2, 3, 4, 5};
        EXPECT_EQ(RunCall(env_, std::make_shared<CoDealGetFSInfo_Master>(addr, "X", &kept)), r);
        EXPECT_EQ(kept.name, "old");
        EXPECT_EQ(kept.fsid, 1u);
        EXPECT_EQ(kept.map_ver, 5u);
    }
}

TEST_F(MasterCallTest, FsMapLeavesTheAnswerInTheCall) {
    const std::string addr = server_.addr();
    ::streamfs::GetFsMapResponse map;
    map.mutable_fsmap_info()->set_fs_id(3);
    map.mutable_fsmap_info()->set_map_version(42);
    server_.SetScript("DealGetFSMapRequest", {.r = 0, .reply = map.SerializeAsString()});
    test::LogCapture log;
    // The test keeps its own pointer to the call because the answer lives inside it. A temporary,
    // as in the other tests, could not be asked for response() afterwards.
    auto call = std::make_shared<CoDealGetFSMap_Master>(addr, 3);
    EXPECT_EQ(RunCall(env_, call), 0);
    EXPECT_EQ(call->response().fsmap_info().map_version(), 42u);
    ::streamfs::GetFsMapRequest sent;
    ASSERT_TRUE(sent.ParseFromString(server_.Records("DealGetFSMapRequest").back().request));
    EXPECT_EQ(sent.fs_id(), 3u);
    EXPECT_EQ(CountLines(log, "streamfsclient", 0, Line("DealGetFSMap", addr, ". (args: fsid=3)")), 1u);
    EXPECT_EQ(CountLines(log, "streamfsclient", 3, "failed with r="), 0u);
}

TEST_F(MasterCallTest, NoMethodGives11301AndLogIdsAreConsecutivePerClass) {
    const std::string addr = server_.addr();
    // With fail_code the server fails the RPC itself instead of answering with an r, so the result
    // is the frame's 11301.
    server_.SetScript("DealGetFSInfoRequest", {.fail_code = 1002});
    FsInfo out;
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealGetFSInfo_Master>(addr, "DBFS", &out)), 11301);

    // The two classes take turns on purpose. With one counter for both, each class would see its
    // ids grow by 2; a step of 1 shows that each class counts alone. The results of the calls do
    // not matter here.
    for (int i = 0; i < 3; ++i) {
        RunCall(env_, std::make_shared<CoDealApplyClientID_Master>(addr, "n", nullptr));
        VersionMap v;
        RunCall(env_, std::make_shared<CoDealClientHeartbeat_Master>(addr, 1, std::vector<uint32_t>{}, v));
    }
    for (const char* method : {"DealApplyClientIDRequest", "DealClientHeartbeatRequest"}) {
        SCOPED_TRACE(method);
        const auto records = server_.Records(method);
        // Must stop the test on a wrong count, since records[1] and records[2] are read next.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].log_id, records[0].log_id + 1);
        EXPECT_EQ(records[2].log_id, records[1].log_id + 1);
    }
}

TEST_F(MasterCallTest, HeartbeatAndApplyToOneMasterUseTwoChannelsWithTheirOwnTimeouts) {
    const std::string addr = server_.addr();
    // A failed ASSERT returns from this lambda only, so the promise below is still set and the
    // test does not hang.
    auto check = [&] {
        VersionMap v;
        auto beat = ChannelProbe<CoDealClientHeartbeat_Master>(addr, 1, {}, v).GetChannel(addr);
        auto apply = ChannelProbe<CoDealApplyClientID_Master>(addr, "n", nullptr).GetChannel(addr);
        auto info = ChannelProbe<CoDealGetFSInfo_Master>(addr, "f", nullptr).GetChannel(addr);
        ASSERT_TRUE(beat && apply);
        // Both caches are keyed by address. Were they one, the call that came first would fix the
        // timeout for both kinds, 1000 or 10000 ms.
        EXPECT_NE(beat, apply);
        EXPECT_EQ(info, apply) << "apply and information share the general channel";
        EXPECT_EQ(beat->options().timeout_ms, 1000);
        EXPECT_EQ(beat->options().connect_timeout_ms, 1000);
        EXPECT_EQ(apply->options().timeout_ms, 10000);
        EXPECT_EQ(apply->options().connect_timeout_ms, 1000);
        EXPECT_EQ(GetHeartbeatChanelCache().count(addr), 1u);
        EXPECT_EQ(GetChanelCache().count(addr), 1u);
        // A heartbeat timeout of 0 goes to the channel unchanged.
        testing::g_config.sfs_client_enable_brpc_channel_cache = false;
        testing::g_config.sfs_client_heartbeat_timeout_ms = 0;
        testing::g_config.sfs_client_heartbeat_connect_timeout_ms = 0;
        testing::g_config.sfs_client_heartbeat_max_retry = 3;
        // With the cache switched off above, this builds a new channel from the changed settings.
        // The cached channel for addr would still show 1000 ms.
        auto zero = ChannelProbe<CoDealClientHeartbeat_Master>(addr, 1, {}, v).GetChannel(addr);
        ASSERT_TRUE(zero);
        EXPECT_EQ(zero->options().timeout_ms, 0);
        EXPECT_EQ(zero->options().connect_timeout_ms, 0);
        EXPECT_EQ(zero->options().max_retry, 3);
        // Empties both caches within the same env_.Run, so that channels to this test's server do
        // not stay behind.
        GetHeartbeatChanelCache().clear();
        GetChanelCache().clear();
    };
    // The promise holds the test until the body has run. The lambda refers to check and done on
    // this stack, so the test must not return earlier.
    std::promise<void> done;
    env_.Run([&] {
        check();
        done.set_value();
    });
    done.get_future().get();
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
