// The process-wide set-up with chunk data over the RPC library, each run in a
// child process of its own; and its pure steps in process.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/configs.h"
#include "fixtures/log_capture.h"
#include "network/network.h"
#include "store/client/chunkclient/chunk_client.h"
#include "store/client/chunkclient/chunk_client_global.h"
#include "store/client/chunkclient/chunk_client_impl.h"
#include "chunkclient/chunk_client_test_util.h"
#include "store/client/chunkclient/global_init_test_util.h"

namespace moruk::tevo::store::cc {
namespace {

using namespace cctest;
using Strings = std::vector<std::string>;

// The splitter cuts at single commas and skips zero-length pieces: ",a,,b," falls into "", "a",
// "", "b", "" and keeps two. A blank next to a comma stays part of the address, so " b:2 " is
// handed on with both its blanks.
TEST(ChunkClientAddrList, SplitsAtEveryCommaDropsEmptyPiecesAndTrimsNothing) {
    EXPECT_EQ(SplitAddrList(",a,,b,"), (Strings{"a", "b"}));
    EXPECT_EQ(SplitAddrList(" a:1, b:2 "), (Strings{" a:1", " b:2 "}));
    EXPECT_EQ(SplitAddrList("x"), (Strings{"x"}));
    // An empty string and a string of commas alone both give an empty list, not a list holding one
    // empty address.
    EXPECT_EQ(SplitAddrList(""), Strings{});
    EXPECT_EQ(SplitAddrList(",,,"), Strings{});
}

// The fields get values that differ from their neighbours, such as 11, 12 and 13 for the three
// memory settings, so that two swapped assignments in the builder fail here.
TEST(ChunkClientNetOption, TheChunkclientTableReachesTheDataPathsOptions) {
    common::Configs cc("chunkclient");
    cc.data_network_addr = "10.9.0.1";
    cc.cc_data_network_type = "kernel-tcp";
    cc.rdma_transport_mode = "RC";
    cc.xrc_domain_file = "/run/tevo-a/xrc_domain";
    cc.enable_head_crc = false;
    cc.enable_data_crc = true;
    cc.data_crc_method = "full";
    cc.max_send_sge = 7;
    cc.max_rndv_sge = 0;
    cc.io_conn_timeout_s = 9;
    cc.enable_tcp_cross_comm = false;
    cc.cc_rc_mem = 11;
    cc.cc_xrc_mem = 12;
    cc.cc_tcp_mem = 13;
    cc.cc_fc_io_depth = 4096;
    // The worker count is the one input that does not come from the table; it is passed beside it
    // and lands in max_io_worker_num.
    const network::InitNetOption o = MakeChunkClientNetOption(cc, 12);
    EXPECT_EQ(o.ip_addr, "10.9.0.1");
    EXPECT_EQ(o.data_network_type, "kernel-tcp");
    EXPECT_EQ(o.transport_mode, "RC");
    EXPECT_EQ(o.xrc_domain_file, "/run/tevo-a/xrc_domain");
    EXPECT_EQ(o.max_io_worker_num, 12u);
    EXPECT_FALSE(o.enable_head_crc);
    EXPECT_TRUE(o.enable_data_crc);
    EXPECT_EQ(o.data_crc_method, "full");
    EXPECT_EQ(o.max_send_sge, 7u);
    // A zero in the table is passed on as zero and not taken for "unset".
    EXPECT_EQ(o.max_rndv_sge, 0u);
    EXPECT_EQ(o.conn_timeout_s, 9u);
    EXPECT_FALSE(o.enable_tcp_cross_comm);
    EXPECT_EQ(o.rc_mem, 11);
    EXPECT_EQ(o.xrc_mem, 12);
    EXPECT_EQ(o.tcp_mem, 13);
    // Nothing above sets these three, so the checks pin what the options hold when the table has
    // no say in them.
    EXPECT_FALSE(o.tcp_full_conn);
    EXPECT_FALSE(o.pelk_eal_init);
    EXPECT_STREQ(o.cpu_set, "[]");

    // The pairs stand in the order in which the domains must appear, since the loop below compares
    // by index.
    struct Case {
        bool high;
        int64_t depth;
        std::vector<std::pair<int, int>> domains;  // priority, depth
    };
    // With the high-priority channel on, a priority 1 domain comes first with half the depth and
    // the priority 0 domain keeps the whole. The halving is an integer division: 4096 gives 2048
    // and 5 gives 2. With the channel off only the priority 0 domain is left.
    for (const Case& c : {Case{true, 4096, {{1, 2048}, {0, 4096}}}, Case{true, 5, {{1, 2}, {0, 5}}},
                          Case{false, 4096, {{0, 4096}}}}) {
        // The same table object serves the three cases, so both inputs are set anew in each round.
        cc.enable_high_priority_channel = c.high;
        cc.cc_fc_io_depth = c.depth;
        const network::InitNetOption n = MakeChunkClientNetOption(cc, 1);
        EXPECT_EQ(n.enable_high_priority_channel, c.high);
        // This has to stop the test on a mismatch, because the loop indexes the expected pairs by
        // the size of the built list.
        ASSERT_EQ(n.domains.size(), c.domains.size());
        for (size_t i = 0; i < n.domains.size(); ++i) {
            EXPECT_EQ(n.domains[i].service_type, 1);
            EXPECT_EQ(n.domains[i].priority, c.domains[i].first);
            EXPECT_EQ(n.domains[i].fc_enable, 0);
            EXPECT_EQ(n.domains[i].io_depth, c.domains[i].second);
        }
    }
}

// GlobalInit with chunk data over the RPC library, in the child.
void BrpcGlobalInit(uint32_t workers = 1) {
    // The transport is chosen before the set-up runs, so that the set-up can record it; the tests
    // below read it back as use_brpc.
    ChunkClientSetUseBrpc();
    EXPECT_EQ(ChunkClient::GlobalInit(workers), 0);
}

// For the two address lists the precedence is the reverse of the other keys: [global] wins
// although [chunkclient] names addresses too.
TEST(ChunkClientGlobalInit, AddressListsComeFromGlobalSplitAtCommasWithBlanksKept) {
    const char* conf =
        "[global]\ncm_addr_list = ,10.0.0.1:9210,, 10.0.0.2:9210,\nfm_addr_list = a:1,,b:2\n"
        "[chunkclient]\ncm_addr_list = 10.9.9.9:1\nfm_addr_list = 10.9.9.9:2\n";
    const test::ChildRun run = RunWithConf(conf, [] {
        // The capture is opened before the set-up, as the lines checked below are written while
        // the configuration is read.
        test::LogCapture log;
        BrpcGlobalInit();
        const ChunkClientOptions* o = ChunkClientOptions::GetInstance();
        EXPECT_EQ(o->cm_addr_list, (Strings{"10.0.0.1:9210", " 10.0.0.2:9210"}));
        EXPECT_EQ(o->fm_addr_list, (Strings{"a:1", "b:2"}));
        // The log shows the raw value, with its empty pieces, while the options above hold the
        // split list.
        EXPECT_TRUE(HasLine(log, kInfo, " Read chunkmaster_list=,10.0.0.1:9210,, 10.0.0.2:9210,")) << log.Text();
        EXPECT_TRUE(HasLine(log, kInfo, " Read fsmaster_list=a:1,,b:2"));
        EXPECT_TRUE(HasLine(log, kInfo, " use_brpc=1 stream_fsclient_use_rdma=1"));
    });
    // The expectations in the lambda run in the child, so the parent learns of a failure through
    // the exit status and shows the child's output.
    EXPECT_EQ(run.status, 0) << run.output;
}

// One key stands in both tables (111 against 222) and one in [global] alone (333), which separates
// overriding from falling back.
TEST(ChunkClientGlobalInit, ChunkclientOverridesGlobalForEveryOtherKey) {
    const char* conf =
        "[global]\ncs_rpc_timeout_ms = 111\ncm_rpc_timeout_ms = 333\n"
        "[chunkclient]\ncs_rpc_timeout_ms = 222\ncc_conn_type = DEDICATED\ncc_channel_transport_type = kernel-tcp\n"
        "rdma_transport_mode = RC\ncc_fc_use_rdma = false\ncc_chunk_not_append_timeout = 5\n"
        "cc_max_sparse_io_cnt = 4294967297\ncc_max_sparse_io_size = 7\ncma_seal_txn_timeout_ms = 8\n"
        "cc_updatecdmap_intervel_ms = 9\ncc_chunk_cnt_threshold = 10\ncc_check_chunk_cnt_intervel_s = 11\n";
    const test::ChildRun run = RunWithConf(conf, [] {
        BrpcGlobalInit();
        const ChunkClientOptions* o = ChunkClientOptions::GetInstance();
        // Neither table names an address here, so the list comes from the default and still passes
        // through the splitter.
        EXPECT_EQ(o->cm_addr_list, Strings{"127.0.0.1:9210"});
        EXPECT_EQ(o->cs_rpc_timeout_ms, 222);
        EXPECT_EQ(o->cm_rpc_timeout_ms, 333);  // [global] still counts where [chunkclient] is silent
        EXPECT_EQ(o->cc_conn_type, "DEDICATED");
        EXPECT_EQ(o->cc_channel_transport_type, "kernel-tcp");
        EXPECT_EQ(o->rdma_transport_mode, "RC");
        // The key cc_fc_use_rdma feeds this option, whose name differs from the key's.
        EXPECT_FALSE(o->stream_fsclient_use_rdma);
        EXPECT_EQ(o->cc_chunk_not_append_timeout, 5u);
        // 4294967297 is 2^32 + 1, so narrowing to 32 bits leaves 1.
        EXPECT_EQ(o->cc_max_sparse_io_cnt, 1u);  // the low 32 bits
        EXPECT_EQ(o->cc_max_sparse_io_size, 7u);
        EXPECT_EQ(o->cma_seal_txn_timeout_ms, 8u);
        EXPECT_EQ(o->cc_updatecdmap_intervel_ms, 9u);
        EXPECT_EQ(o->cc_chunk_cnt_threshold, 10u);
        EXPECT_EQ(o->cc_check_chunk_cnt_intervel_s, 11u);
        EXPECT_TRUE(o->use_brpc);
        EXPECT_FALSE(o->high_priority_channel);
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ChunkClientGlobalInit, WithoutAFileTheTablesDefaultsReplaceTheRecordsInitialValues) {
    // A null configuration stands for no file at all, unlike the "[global]\n" of other tests,
    // which is a file without keys.
    const test::ChildRun run = RunWithConf(nullptr, [] {
        BrpcGlobalInit();
        const ChunkClientOptions* o = ChunkClientOptions::GetInstance();
        EXPECT_EQ(o->cs_rpc_timeout_ms, 5000);  // not the record's 10000
        EXPECT_EQ(o->cma_seal_txn_timeout_ms, 3000u);  // not 5000
        EXPECT_EQ(o->cm_rpc_timeout_ms, 10000);
        EXPECT_EQ(o->cm_addr_list, Strings{"127.0.0.1:9210"});
        EXPECT_EQ(o->fm_addr_list, Strings{"127.0.0.1:9399"});
        EXPECT_EQ(o->cc_conn_type, "SHARED");
        EXPECT_EQ(o->cc_channel_transport_type, "rdma");
        EXPECT_EQ(o->rdma_transport_mode, "XRC");
        EXPECT_TRUE(o->stream_fsclient_use_rdma);
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

// Registers nothing and takes nothing.
struct MarkerDispatcher : network::Dispatcher {
    // Type 99 is answered by this dispatcher alone in the test, so finding a dispatcher for 99
    // proves that this one is still queued.
    bool MsgCanDispatch(int type) override { return type == 99; }
};

TEST(ChunkClientGlobalInit, OverTheRpcLibraryTheDataPathIsNeverStartedAndFinitLeavesTheDispatchers) {
    const test::ChildRun run = RunWithConf("[global]\n", [] {
        // The marker goes in before the set-up, so that a tear-down which emptied the queue would
        // take it along and fail the last check.
        network::DispatcherQueue::GetDispatcherQueue()->AddDispatch(new MarkerDispatcher());
        BrpcGlobalInit();
        EXPECT_FALSE(network::GlobalInited());
        EXPECT_FALSE(ChunkClientOptions::GetInstance()->high_priority_channel);
        ChunkClient::GlobalFinit();
        EXPECT_NE(network::DispatcherQueue::GetDispatcherQueue()->GetDispatcher(99), nullptr);
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ChunkClientGlobalInit, ASecondCallChangesNothingAndConcurrentCallersWaitForTheFirst) {
    const test::ChildRun run = RunWithConf("[global]\ncm_addr_list = 1.1.1.1:1\n", [] {
        test::LogCapture log;
        ChunkClientSetUseBrpc();
        std::vector<std::thread> callers;
        // The vector has its full size before a thread starts, and each thread writes only its own
        // element, so no lock is needed.
        std::vector<Strings> seen(4);
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&seen, i] {
                // The callers pass different worker counts, 1 to 4, and each gets 0 whether or not
                // it was the one that did the work.
                EXPECT_EQ(ChunkClient::GlobalInit(i + 1), 0);
                seen[i] = ChunkClientOptions::GetInstance()->cm_addr_list;  // filled once it returns
            });
        }
        for (auto& t : callers) t.join();
        for (const Strings& s : seen) EXPECT_EQ(s, Strings{"1.1.1.1:1"});
        std::ofstream("/etc/tevo/tevo.conf") << "[global]\ncm_addr_list = 2.2.2.2:2\n";
        EXPECT_EQ(ChunkClient::GlobalInit(12), 0);
        EXPECT_EQ(ChunkClientOptions::GetInstance()->cm_addr_list, Strings{"1.1.1.1:1"});
        int reads = 0;
        // One such line is written per reading of the configuration; five calls must leave exactly
        // one. The rfind with position 0 is a prefix test.
        for (const std::string& b : Bodies(log, kInfo)) reads += b.rfind(" Read chunkmaster_list=", 0) == 0;
        EXPECT_EQ(reads, 1);
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ChunkClientGlobalInit, OverTheRpcLibraryAFacadesInitLeavesTheThreadsDataPathAlone) {
    const test::ChildRun run = RunWithConf("[global]\ncm_addr_list = 127.0.0.1:1\n", [] {
        BrpcGlobalInit();
        // Capturing starts after the process-wide set-up, so the search below sees only what the
        // facade's own Init logs.
        test::LogCapture log;
        // The constructor argument comes back as the engine's subqueue id.
        ChunkClient client(3);
        EXPECT_EQ(client.Init(), 0);
        ASSERT_NE(client.impl(), nullptr);
        EXPECT_TRUE(client.impl()->use_brpc);
        EXPECT_EQ(client.impl()->subqueue_id(), 3);
        EXPECT_EQ(client.impl()->cm_addr_list(), Strings{"127.0.0.1:1"});
        EXPECT_EQ(client.impl()->options(), ChunkClientOptions::GetInstance());
        for (const std::string& b : Bodies(log, kInfo)) EXPECT_EQ(b.find("ThreadLocalInit"), std::string::npos) << b;
        // The engine is deleted last, because the checks above read through the same pointer.
        delete client.impl();
    });
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(ChunkClientGlobalInit, AFileTheRpcLibraryCannotReadEndsTheProcessWithItsCheck) {
    const test::ChildRun run = RunWithConf("[global]\ncm_rpc_timeout_ms = not-a-number\n", [] { BrpcGlobalInit(); });
    // A child ended by a signal is reported as 1000 plus the signal number, which keeps it apart
    // from an ordinary exit status such as the 0 expected elsewhere.
    EXPECT_EQ(run.status, 1000 + SIGABRT) << run.output;
    // The match ends at "error=", and the next one at "failed at ", so the parser's wording and
    // the source position may change freely.
    EXPECT_NE(run.output.find(" Read config failed, section=global file=/etc/tevo/tevo.conf error="),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("tevo abort `!\"LoadBrpcOptions failed, abort\"' failed at "), std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace moruk::tevo::store::cc
