/*
 * Drives the index server's whole life inside the test process: creation, start, stop and
 * destruction. The server is a process-wide singleton, so the fixture puts in place the global
 * environment and the network fakes that it uses, and takes them down in reverse dependency. One
 * test walks the full path, one makes the start fail on its network setting, and one asks for a
 * server that was never created. The configuration is changed between creation and start, because
 * the start is what reads it.
 */
#include "kv/indexserver/indexserver/index_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "fixtures/fake_transport.h"
#include "fixtures/no_local_subnet.h"
#include "fixtures/temp_dir.h"
#include "kv/indexserver/conf/conf.h"
#include "kv/indexserver/env/env.h"
#include "kv/indexserver/scheduler/scheduler.h"
#include "kv/indexserver/service/shard_service.h"
#include "kv/tevodb/fs/fs.h"
#include "network/network.h"

namespace moruk::tevo::kv::indexserver {
namespace {

// The server keeps its databases in local directories under the working
// directory: give each test one of its own. The data path runs over the fake
// transport.
class IndexServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Env::get_env()->memstore = true;
        transport_ = new test::FakeTransport;
        network::TransportInterface::SetMockPtr(transport_);
        network::BufInterface::SetMockPtr(new test::FakeBuf);
        network::LoggerInterface::SetMockPtr(new test::FakeLogger);
    }
    void TearDown() override {
        // Destroying the server also takes down the network, so it has to run while the fakes are
        // still installed. A test that destroyed the server itself is unaffected, as a further
        // destruction does nothing.
        IndexServer::DestroyServer();
        Env::get_env()->memstore = false;
        network::TransportInterface::Clear();
        network::BufInterface::Clear();
        network::LoggerInterface::Clear();
    }

    test::TempDir dir_{true};
    test::FakeTransport* transport_ = nullptr;  // valid until the network is cleared
};

TEST_F(IndexServerTest, StartsStopsTwiceAndTearsDown) {
    IndexServer::InitServer({"unit-node"});
    IndexServer& server = IndexServer::GetServer();
    // A second creation changes nothing.
    IndexServer::InitServer({"other-node"});
    EXPECT_EQ(&IndexServer::GetServer(), &server);
    EXPECT_EQ(server.NodeName(), "unit-node");
    EXPECT_EQ(Conf::GetConf()->section, "unit-node");
    EXPECT_EQ(g_service_conf, (std::vector<std::string>{"KvService", "WatchService"}));
    ASSERT_TRUE(server.router_);
    EXPECT_EQ(server.router_->GetPartition()->slot_num, 1);
    ASSERT_TRUE(server.shard_manager_);
    EXPECT_FALSE(server.io_message_);

    auto conf = Conf::CloneConf();
    // A /32 subnet matches just the loopback address, which makes the node endpoint checked below
    // the same on every machine.
    conf->cluster_network = "127.0.0.1/32";
    conf->ks_streamfs_client_num = 4;
    conf->ks_data_network_type = "kernel-tcp";
    conf->index_tcp_mem = 1 << 20;
    conf->UpdateDerivativeOptions();
    Conf::UpdateConf(std::move(conf));

    ASSERT_TRUE(server.Start().ok());
    // Memory-store mode too starts the data path, from the configured count.
    EXPECT_TRUE(network::GlobalInited());
    // The configured 4 reaches the transport as its worker count, while the configuration itself
    // reads 1 after the start, as does the pool capacity.
    EXPECT_EQ(transport_->init_options().worker_num, 4u);
    EXPECT_EQ(Conf::GetConf()->ks_streamfs_client_num, 1);
    EXPECT_EQ(db::FS::PoolCapacity(), 1);
    const auto sub_queues = IoMessage::ListWorkerSubQueue();
    EXPECT_EQ(sub_queues.size(), scheduler::GetScheduler()->WorkerCount());
    for (const auto& [worker, sub_queue] : sub_queues) EXPECT_EQ(sub_queue, 0);

    const MasterOptions options = server.MakeMasterOptions();
    EXPECT_EQ(options.connect_timeout_ms, 5000);
    EXPECT_EQ(options.timeout_ms, 10000);
    EXPECT_EQ(options.node_endpoint, "127.0.0.1:9070");
    EXPECT_EQ(options.node_name, "unit-node");
    EXPECT_TRUE(server.JoinCluster().ok());

    EXPECT_FALSE(server.IsStopped());
    server.Stop();
    server.Stop();
    EXPECT_TRUE(server.IsStopped());
    // No shard opens once the stop has begun.
    slotmasterpb::SlotStatus_State state = slotmasterpb::SlotStatus_State_UNDEFINED;
    // The call reports twice: through its negative error code and through the state argument,
    // which moves from UNDEFINED to DOWN.
    EXPECT_EQ(server.shard_manager_->NewShard(7, state).code(), -error::kErrorKvServerShutdown);
    EXPECT_EQ(state, slotmasterpb::SlotStatus_State_DOWN);

    EXPECT_TRUE(network::GlobalInited()) << "the stop leaves the data path up";
    IndexServer::DestroyServer();
    EXPECT_EQ(scheduler::GetScheduler(), nullptr);
    EXPECT_EQ(db::FS::PoolSnapshot().size(), 0u);
    EXPECT_FALSE(network::GlobalInited());
    IndexServer::DestroyServer();  // nothing left to destroy
}

TEST_F(IndexServerTest, NoLocalAddressInTheClusterSubnetFailsTheStart) {
    IndexServer::InitServer({"unit-node"});
    auto conf = Conf::CloneConf();
    conf->cluster_network = test::NoLocalSubnet();
    ASSERT_FALSE(conf->cluster_network.empty());
    Conf::UpdateConf(std::move(conf));

    IndexServer& server = IndexServer::GetServer();
    const common::Error err = server.Start();
    EXPECT_EQ(err.code(), -11811);
    EXPECT_STREQ(err.Message(), "network ip addr is wrong");
    EXPECT_FALSE(server.io_message_);
    // The workers never started: nothing can be queued to them.
    EXPECT_FALSE(scheduler::GetScheduler()->ScheduleByShard(1, [] {}));
    // Stopping has to work after a start that failed halfway, when the message front is still
    // null.
    server.Stop();  // skips the message front, stops everything else
}

TEST_F(IndexServerTest, NoServerIsAFailedCheck) {
    // The statement runs in a child process, so the abort ends that child and the test process
    // goes on.
    EXPECT_EXIT(IndexServer::GetServer(), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
