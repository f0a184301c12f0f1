// The process-wide set-up with chunk data over the data path (kernel TCP on
// 10.9.0.1, under test/netns-run), each run in a child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>

#include "common/error/error_code.h"
#include "fixtures/log_capture.h"
#include "network/common/network_types.h"
#include "network/network.h"
#include "network/protocol/kernel_tcp_options.h"
#include "store/client/chunkclient/cc_io_dispatcher.h"
#include "store/client/chunkclient/chunk_client.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/chunkclient/global_init_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;

// extra goes last, so its keys land in the chunkclient section. type changes only
// cc_data_network_type; the channel transport stays kernel-tcp.
std::string Conf(const std::string& extra, const std::string& type = "kernel-tcp") {
    return "[global]\ndata_network_addr = 10.9.0.1\n[chunkclient]\ncc_data_network_type = " + type +
           "\ncc_channel_transport_type = kernel-tcp\ncc_tcp_mem = 67108864\n" + extra;
}

// The network layer's domain lines, in order.
std::vector<std::string> DomainLines(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
        const std::string b = Body(l.message);
        // rfind with position 0 matches only at the start of the text, so a line that merely
        // mentions the phrase further on is left out.
        if (l.channel == "network" && b.rfind("get domain parameter.", 0) == 0) out.push_back(b);
    }
    return out;
}

// Overrides nothing; it only gives the dispatcher queue one more entry for GlobalFinit to clear.
struct Dummy : network::Dispatcher {};

// With the high priority channel on, the configured depth of 4096 goes to the normal domain and
// half of it, 2048, to the high priority one, which is listed first.
TEST(ChunkClientGlobalInitDataPath, TheHighPriorityDomainComesFirstWithHalfTheDepth) {
    const std::string conf = Conf("cc_fc_io_depth = 4096\n");
    // The checks in the lambda run in the child process, so the parent learns of a failure only
    // through the exit status and prints the child's output with it.
    const test::ChildRun run = RunWithConf(conf.c_str(), [] {
        test::LogCapture log;
        EXPECT_EQ(ChunkClient::GlobalInit(1), 0);
        EXPECT_TRUE(network::GlobalInited());
        EXPECT_TRUE(ChunkClientOptions::GetInstance()->high_priority_channel);
        EXPECT_EQ(DomainLines(log),
                  (std::vector<std::string>{
                      "get domain parameter. seq: 0, priority: 1, fc_enable: 0, service_type: 1, io_depth: 2048",
                      "get domain parameter. seq: 1, priority: 0, fc_enable: 0, service_type: 1, io_depth: 4096"}));
        EXPECT_TRUE(HasLine(log, kInfo, "enable rdma high priority channel"));
        EXPECT_TRUE(HasLine(log, kInfo, " Rdma NetWork GlobalInit success")) << log.Text();
        // The reply dispatcher is registered for both chunk message types and named.
        auto* dispatcher = network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(6);
        // The cast proves that the registered object is the chunk client's own dispatcher type;
        // the next check finds the same object under message type 5.
        ASSERT_NE(dynamic_cast<CCIODispatcher*>(dispatcher), nullptr);
        EXPECT_EQ(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(5), dispatcher);
        // Streaming the pointer as void* gives the address text that the log line is expected to
        // end with.
        std::ostringstream at;
        at << static_cast<const void*>(dispatcher);
        EXPECT_TRUE(HasLine(log, kInfo,
                            " ip_addr=10.9.0.1 transport_mode=XRC max_send_sge=10 max_rndv_sge=18 "
                            "conn_timeout_s=5 NetWork GlobalInit Success dispatcher=" + at.str()))
            << log.Text();
        // The end of the process empties the dispatcher queue.
        network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new Dummy());
        // GlobalFinit comes before GlobalClear so that the emptied queue can be observed on its
        // own, before the network is taken down.
        ChunkClient::GlobalFinit();
        EXPECT_EQ(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(0), nullptr);
        network::GlobalClear();
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// The single domain keeps the whole configured depth: 1024 is not halved when there is no high
// priority domain.
TEST(ChunkClientGlobalInitDataPath, WithoutTheHighPriorityChannelOneDomainAndTheFlagStaysOff) {
    const std::string conf = Conf("enable_high_priority_channel = false\ncc_fc_io_depth = 1024\n");
    const test::ChildRun run = RunWithConf(conf.c_str(), [] {
        test::LogCapture log;
        EXPECT_EQ(ChunkClient::GlobalInit(1), 0);
        EXPECT_FALSE(ChunkClientOptions::GetInstance()->high_priority_channel);
        EXPECT_EQ(DomainLines(log),
                  (std::vector<std::string>{
                      "get domain parameter. seq: 0, priority: 0, fc_enable: 0, service_type: 1, io_depth: 1024"}));
        EXPECT_FALSE(HasLine(log, kInfo, "enable rdma high priority channel"));
        network::GlobalClear();
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ChunkClientGlobalInitDataPath, ANetworkStartedEarlierIsKeptAndStillReportsSuccess) {
    // A type list the layer would refuse: the earlier start is what counts.
    const std::string conf = Conf("", "infiniband");
    const test::ChildRun run = RunWithConf(conf.c_str(), [] {
        // The network must be up before the chunk client's GlobalInit for this case to arise. The
        // log capture begins after it, so domain lines from this earlier start cannot be mistaken
        // for the chunk client's.
        ASSERT_TRUE(network::GlobalInit(network::KernelTcpOptions("10.9.0.1", "off", 2)).ok());
        test::LogCapture log;
        EXPECT_EQ(ChunkClient::GlobalInit(1), 0);
        EXPECT_TRUE(DomainLines(log).empty());  // the chunk client's options were not applied
        // The unusable type list is still reported, but as a warning, because the running network
        // makes the start succeed. Without one the same value is an error, as the next test shows.
        EXPECT_TRUE(HasLine(log, kWarning, " " + network::UnknownTypeListText("cc_data_network_type", "infiniband")))
            << log.Text();
        EXPECT_TRUE(HasLine(log, kInfo, " Rdma NetWork GlobalInit success"));
        network::GlobalClear();
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// The combinations the key's own text shows ("rdma|kernel-tcp") select their
// kinds; a value naming none is refused at the start with the key, the value
// and the rule, and the process goes on, the data path left down.
TEST(ChunkClientGlobalInitDataPath, ABarJoinedListStartsAndAListNamingNoTypeIsRefused) {
    // The trailing bar leaves an empty part after kernel-tcp, which must not spoil the list.
    const test::ChildRun joined = RunWithConf(Conf("", "kernel-tcp|").c_str(), [] {
        test::LogCapture log;
        EXPECT_EQ(ChunkClient::GlobalInit(1), 0) << log.Text();
        EXPECT_TRUE(network::GlobalInited());
        network::GlobalClear();
    });
    EXPECT_EQ(joined.status, 0) << joined.output;
    // A slash does not separate types, so rdma/kernel-tcp is taken as one unknown name although
    // both of its halves are known.
    for (const char* value : {"infiniband", "rdma/kernel-tcp"}) {
        SCOPED_TRACE(value);
        const test::ChildRun run = RunWithConf(Conf("", value).c_str(), [value] {
            test::LogCapture log;
            // The error code comes back negated. The second call must give the same answer rather
            // than 0 for a start already tried. There is no GlobalClear at the end, since the
            // network did not come up.
            EXPECT_EQ(ChunkClient::GlobalInit(1), -error::kErrorNoSupportNetworkType);
            EXPECT_EQ(ChunkClient::GlobalInit(1), -error::kErrorNoSupportNetworkType) << "the first answer stays";
            EXPECT_FALSE(network::GlobalInited());
            EXPECT_TRUE(HasLine(log, kError, " " + network::UnknownTypeListText("cc_data_network_type", value)))
                << log.Text();
        });
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

// use_brpc selects the RPC library for the engine's calls, yet Init on the facade still sets up
// the network for the calling thread and makes its engine the thread's instance.
TEST(ChunkClientGlobalInitDataPath, AFacadeAskingForTheRpcLibraryStillPreparesItsThreadsDataPath) {
    const std::string conf = Conf("cc_fc_io_depth = 1024\n");
    const test::ChildRun run = RunWithConf(conf.c_str(), [] {
        ASSERT_EQ(ChunkClient::GlobalInit(1), 0);
        // Begins after GlobalInit, so the thread's success line can only come from what follows.
        test::LogCapture log;
        ChunkClient client(true);
        EXPECT_EQ(client.Init(), 0);  // the default master is not there: no failure
        ASSERT_NE(client.impl(), nullptr);
        EXPECT_TRUE(client.impl()->use_brpc);
        EXPECT_EQ(ChunkClientImpl::p_instance, client.impl());
        EXPECT_TRUE(HasLine(log, kInfo, " NetWork ThreadLocalInit success")) << log.Text();
        // Taken down from the inside out: the engine, then the thread's network, then the
        // process's. The test deletes the engine itself while client is still in scope, so it
        // relies on the facade's destructor leaving the engine alone.
        delete client.impl();
        network::ThreadLocalClear();
        network::GlobalClear();
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace moruk::tevo::store::cc
