#include "kv/indexserver/kv_master/master_stream_handler.h"

#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <thread>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "common/net_util/net_util.h"
#include "fixtures/log_capture.h"
#include "indexserver/slot_master_test_util.h"

namespace moruk::tevo::kv::indexserver {
namespace {

using namespace testing;
using slotmasterpb::SlotStatus_State_DOWN;
using slotmasterpb::SlotStatus_State_READY;

// A registered server with its slot-exchange stream open to the simulated
// master.
class SlotStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = StartMaster();
        conn_ = std::make_unique<KVMaster>(OptionsFor(master_->Address()));
        ASSERT_TRUE(conn_->Open().ok());
        ASSERT_TRUE(conn_->Register().error.ok());
        ASSERT_TRUE(conn_->SubscribeSlots().error.ok());
        ASSERT_TRUE(master_->WaitStreams(1, 5s));
    }
    void TearDown() override {
        conn_->Close();
        master_->Stop();
    }
    // The reports after the first `from`, once there are `count` in all.
    std::vector<slotmasterpb::ExchangeSlotsRequest> ReportsUpTo(size_t count) {
        EXPECT_TRUE(master_->WaitReports(count, 10s));
        return master_->Reports();
    }

    ServerShards shards_;
    std::unique_ptr<SimSlotMaster> master_;
    std::unique_ptr<KVMaster> conn_;
};

TEST_F(SlotStreamTest, MigrateInReportsEverySlotThenStatusMoveOutAndCloseAll) {
    const uint64_t in = master_->PushMigrate(kNode, {1, 2, 3}, 42);
    auto reports = ReportsUpTo(3);
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].call_id(), in);
        ASSERT_EQ(reports[i].slot_status_size(), 1);
        const slotmasterpb::SlotStatus& s = reports[i].slot_status(0);
        EXPECT_EQ(s.slot_sn(), i + 1);
        EXPECT_EQ(s.state(), SlotStatus_State_READY);
        EXPECT_EQ(s.code(), 0);
        EXPECT_EQ(s.retry_ms(), 1000);
        EXPECT_EQ(PbHostToStr(s.host()), kNode);
        EXPECT_EQ(s.host().hostname(), common::GetHostname());
        EXPECT_EQ(s.host().node_name(), "slot-test-node");
    }
    EXPECT_EQ(shards_.router.GetViewVersion(), 42);
    EXPECT_EQ(shards_.Held(), (std::set<int>{1, 2, 3}));

    // Every shard when the list is empty; unknown ones are left out, and the
    // report goes out even when nothing is left.
    const std::vector<std::pair<std::vector<int>, std::set<int>>> status_cases = {
        {{}, {1, 2, 3}}, {{2, 77}, {2}}, {{77}, {}}};
    size_t seen = 3;
    for (const auto& [asked, listed] : status_cases) {
        const uint64_t id = master_->PushGetStatus(asked, 43);
        reports = ReportsUpTo(++seen);
        EXPECT_EQ(reports.back().call_id(), id);
        std::set<int> got;
        for (const auto& s : reports.back().slot_status()) {
            got.insert(s.slot_sn());
            EXPECT_EQ(PbHostToStr(s.host()), kNode);
        }
        EXPECT_EQ(got, listed);
    }

    // Away to another server, or to none named: deleted; a slot not held is
    // reported down with the manager's code.
    const std::vector<std::tuple<std::string, int, int32_t>> out_cases = {
        {"127.0.0.1:7002", 3, 0}, {"", 2, 0}, {"127.0.0.1:7002", 99, -11002}};
    for (const auto& [to, slot, code] : out_cases) {
        SCOPED_TRACE(slot);
        master_->PushMigrate(to, {slot});
        reports = ReportsUpTo(++seen);
        ASSERT_EQ(reports.back().slot_status_size(), 1);
        EXPECT_EQ(reports.back().slot_status(0).slot_sn(), slot);
        EXPECT_EQ(reports.back().slot_status(0).code(), code);
        if (code != 0) {
            EXPECT_EQ(reports.back().slot_status(0).state(), SlotStatus_State_DOWN);
        }
    }
    EXPECT_EQ(shards_.Held(), (std::set<int>{1}));

    master_->PushCloseAll(44);
    reports = ReportsUpTo(++seen);
    ASSERT_EQ(reports.back().slot_status_size(), 1);
    EXPECT_EQ(reports.back().slot_status(0).slot_sn(), 1);
    EXPECT_NE(reports.back().slot_status(0).state(), SlotStatus_State_READY);
    EXPECT_EQ(shards_.Held(), (std::set<int>{1}));  // closed, still listed
    EXPECT_EQ(shards_.router.GetViewVersion(), 44);
}

// A slot moved in again after the close-all is open again, whether its shard
// was served or only staged when everything closed.
TEST_F(SlotStreamTest, MoveInAfterCloseAllOpensTheShardAgain) {
    master_->PushMigrate(kNode, {1, 2});
    ASSERT_TRUE(master_->WaitReports(2, 10s));
    shards_.manager.GetShardService(1);  // promotes both; 3 is only staged
    master_->PushMigrate(kNode, {3});
    master_->PushCloseAll();
    ASSERT_TRUE(master_->WaitReports(4, 10s));

    master_->PushMigrate(kNode, {1, 3});
    auto reports = ReportsUpTo(6);
    for (size_t i = 4; i < 6; ++i) {
        ASSERT_EQ(reports[i].slot_status_size(), 1);
        EXPECT_EQ(reports[i].slot_status(0).state(), SlotStatus_State_READY)
            << reports[i].slot_status(0).slot_sn();
        EXPECT_EQ(reports[i].slot_status(0).code(), 0);
    }
    for (const auto& [sn, status] : std::vector<std::pair<int, int>>{{1, 0}, {2, -13601}, {3, 0}}) {
        auto handler = shards_.manager.GetShardService(sn);
        ASSERT_NE(handler, nullptr) << sn;
        EXPECT_EQ(StatusOf(7, [&](KvTransaction* t) { handler->Execute(t); }), status) << sn;
    }
}

TEST_F(SlotStreamTest, SlotNumbersBelowOneAreRefusedDownWithoutReachingTheManager) {
    master_->PushMigrate(kNode, {0, -5});
    // An empty move writes nothing: the next report is the status asked after it.
    master_->PushMigrate(kNode, {});
    const uint64_t status = master_->PushGetStatus({});
    auto reports = ReportsUpTo(3);
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reports[i].slot_status_size(), 1);
        EXPECT_EQ(reports[i].slot_status(0).state(), SlotStatus_State_DOWN);
        EXPECT_EQ(reports[i].slot_status(0).code(), -error::kErrorInvalidArguments);
        EXPECT_EQ(reports[i].slot_status(0).retry_ms(), 1000);
    }
    EXPECT_EQ(reports[2].call_id(), status);
    EXPECT_EQ(reports[2].slot_status_size(), 0);
    EXPECT_EQ(Log().created.load(), 0);
}

TEST_F(SlotStreamTest, ViewVersionComesFromTheHeaderOnly) {
    slotmasterpb::ExchangeSlotsResponse view;
    view.mutable_header()->mutable_view_version()->set_view_version((int64_t{5} << 32) + 7);
    view.mutable_update_slot_view()->set_view_version(99);
    ASSERT_EQ(master_->Push(view), 0);
    slotmasterpb::ExchangeSlotsResponse bare;  // no header: version 0, carried out
    bare.mutable_get_slot_status();
    const uint64_t before = master_->Reports().size();
    for (int i = 0; i < 100 && shards_.router.GetViewVersion() != 7; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shards_.router.GetViewVersion(), 7);  // the low 32 bits
    ASSERT_EQ(master_->Push(bare), 0);
    ReportsUpTo(before + 1);
    EXPECT_EQ(shards_.router.GetViewVersion(), 0);
}

butil::IOBuf Serialized(const slotmasterpb::ExchangeSlotsResponse& push) {
    butil::IOBuf buf;
    butil::IOBufAsZeroCopyOutputStream out(&buf);
    push.SerializeToZeroCopyStream(&out);
    return buf;
}

slotmasterpb::ExchangeSlotsResponse MigrateIn(int slot) {
    slotmasterpb::ExchangeSlotsResponse push;
    *push.mutable_migrate_slot()->mutable_to_server() = tools::HostOf(kNode);
    push.mutable_migrate_slot()->add_slot_sn(slot);
    return push;
}

// Batches handed to the handler directly: the order they stop in is the
// point, and the library does not promise how it cuts batches. Reports go
// to a stream that does not exist and are dropped.
TEST(SlotPushBatchTest, HeaderErrorStopsUnparseableDropsUnknownIsIgnored) {
    ServerShards shards;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    MasterStreamHandler handler(tools::HostOf(kNode), closed);
    const brpc::StreamId nowhere = 1234567;

    slotmasterpb::ExchangeSlotsResponse refused = MigrateIn(2);
    refused.mutable_header()->mutable_err()->set_code(-13212);
    slotmasterpb::ExchangeSlotsResponse zero_code = MigrateIn(4);
    zero_code.mutable_header()->mutable_err()->set_code(0);
    butil::IOBuf garbage;
    garbage.append("\xff\xff\xff\xff not a push");

    slotmasterpb::ExchangeSlotsResponse smallest = MigrateIn(7);
    smallest.mutable_header()->mutable_err()->set_code(INT32_MIN);
    std::vector<butil::IOBuf> header_batch = {Serialized(MigrateIn(1)), Serialized(refused),
                                              Serialized(MigrateIn(3))};
    std::vector<butil::IOBuf> smallest_batch = {Serialized(smallest)};
    std::vector<butil::IOBuf> parse_batch = {Serialized(zero_code), garbage,
                                             Serialized(MigrateIn(5))};
    std::vector<butil::IOBuf> unknown_batch;
    for (auto set : std::vector<std::function<void(slotmasterpb::ExchangeSlotsResponse&)>>{
             [](auto& p) { p.mutable_scale_migrate_in()->set_slot_sn(9); },
             [](auto& p) { p.mutable_keepalive()->set_ttl_ms(1); },
             [](auto& p) { p.mutable_query_balanced_slot_out(); },
             [](auto&) {}}) {
        slotmasterpb::ExchangeSlotsResponse p;
        set(p);
        unknown_batch.push_back(Serialized(p));
    }
    unknown_batch.push_back(Serialized(MigrateIn(6)));

    struct Case {
        const char* name;
        std::vector<butil::IOBuf>* batch;
        int result;
        std::set<int> held;
    };
    const Case cases[] = {
        {"header error", &header_batch, 13212, {1}},
        {"unparseable", &parse_batch, -1, {1, 4}},
        {"unknown payloads", &unknown_batch, 0, {1, 4, 6}},
        {"smallest code", &smallest_batch, INT32_MAX, {1, 4, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<butil::IOBuf*> ptrs;
        for (auto& b : *c.batch) ptrs.push_back(&b);
        EXPECT_EQ(handler.on_received_messages(nowhere, ptrs.data(), ptrs.size()), c.result);
        EXPECT_EQ(shards.Held(), c.held);
    }
}

// The server frees its shard manager as soon as the slot master client is
// closed. A push still being carried out then (here a shard whose database
// opens until the close has gone by) must be over when Close returns: the
// closing thread frees the manager right after it, as the server does.
TEST(SlotStreamCloseTest, CloseReturnsOnlyOnceThePushUnderWayHasEnded) {
    test::LogCapture log;
    TestDbs dbs;
    auto manager = std::make_unique<ShardManager>();
    common::router::ShardRouter router{common::router::ShardRouter::kHash, 1};
    g_service_conf = {"SlotTestKvService", "SlotTestWatchService"};
    std::promise<void> opening;
    std::atomic<bool> freed{false};
    ShardServiceHandler::SetDbOpener(
        [&](const db::Options&, int sn, const std::vector<rocksdb::ColumnFamilyDescriptor>& cfs,
            std::vector<rocksdb::ColumnFamilyHandle*>*, std::shared_ptr<db::DB>* pdb) {
            opening.set_value();
            // Until the closing thread has freed the manager, or Close waits
            // for this push.
            while (!freed.load() &&
                   log.Text().find("wait for the stream handlers of master(") == std::string::npos)
                std::this_thread::sleep_for(1ms);
            return dbs.Open(sn, cfs, pdb);
        });
    SetServerParts(manager.get(), &router);

    auto master = StartMaster();
    KVMaster conn(OptionsFor(master->Address()));
    ASSERT_TRUE(conn.Open().ok());
    ASSERT_TRUE(conn.Register().error.ok());
    ASSERT_TRUE(conn.SubscribeSlots().error.ok());
    ASSERT_TRUE(master->WaitStreams(1, 5s));
    master->PushMigrate(kNode, {9});
    opening.get_future().wait();

    std::thread closer([&] {
        conn.Close();
        SetServerParts(nullptr, nullptr);
        manager.reset();
        freed = true;
    });
    closer.join();
    EXPECT_EQ(MasterStreamHandler::LiveHandlers(), 0);
    EXPECT_EQ(master->Unregistrations(kNode), 1);
    // A closed connection opens no stream any more.
    EXPECT_EQ(conn.SubscribeSlots().error.code(), -error::kErrorKvServerShutdown);
    EXPECT_EQ(master->Streams(), 1);

    // What the push uses of this test stays until a push that outlived Close
    // has ended.
    for (int i = 0; i < 500 && MasterStreamHandler::LiveHandlers() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    ShardServiceHandler::SetDbOpener(nullptr);
    g_service_conf.clear();
}

// A stream of the test's own with a small window stands in for a congested
// slot-exchange stream.
TEST(SlotReportFlowTest, FullStreamWaitsForCreditAndGivesUpOnceClosed) {
    auto master = StartMaster();
    brpc::Channel channel;
    ASSERT_EQ(channel.Init(master->Address().c_str(), nullptr), 0);
    slotmasterpb::RegisterService_Stub stub(&channel);
    brpc::Controller cntl;
    brpc::StreamOptions options;
    options.max_buf_size = 64;
    brpc::StreamId id = brpc::INVALID_STREAM_ID;
    ASSERT_EQ(brpc::StreamCreate(&id, cntl, &options), 0);
    slotmasterpb::ExchangeSlotsRequest request;
    slotmasterpb::ExchangeSlotsResponse response;
    stub.ExchangeSlots(&cntl, &request, &response, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();

    auto closed = std::make_shared<std::atomic<bool>>(false);
    const slotmasterpb::Host host = tools::HostOf(kNode);
    auto report = [&](int slot) {
        return MasterStreamHandler::ReportSlotStatus(id, 7, closed, host, slot, std::nullopt,
                                                     common::Error(), 1000);
    };

    master->StopConsuming();
    // Reports go out until the window is full; the one after waits.
    int written = 0;
    std::future<common::Error> waiting;
    for (int slot = 1; slot < 100; ++slot) {
        waiting = std::async(std::launch::async, report, slot);
        if (waiting.wait_for(300ms) == std::future_status::timeout) break;
        ASSERT_TRUE(waiting.get().ok());
        ++written;
    }
    ASSERT_TRUE(waiting.valid());
    ASSERT_GT(written, 0);
    master->ResumeConsuming();
    EXPECT_TRUE(waiting.get().ok());
    EXPECT_TRUE(master->WaitReports(written + 1, 5s));
    EXPECT_EQ(master->Reports().back().slot_status(0).slot_sn(), written + 1);

    master->StopConsuming();
    for (int slot = 200; slot < 300; ++slot) {
        waiting = std::async(std::launch::async, report, slot);
        if (waiting.wait_for(300ms) == std::future_status::timeout) break;
        ASSERT_TRUE(waiting.get().ok());
    }
    closed->store(true);
    EXPECT_EQ(waiting.get().code(), -ESHUTDOWN);
    master->ResumeConsuming();
    brpc::StreamClose(id);
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
