/*
 * Checks the values a fresh options record starts with and how the shared record comes into being
 * on first use. The cases that touch the shared record do so only inside EXPECT_EXIT, so the
 * parent process never creates it and each child starts without one. A child reports through its
 * exit code, 0 when its checks held.
 */
#include "store/client/common/chunk_client_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace moruk::tevo::store::cc {
namespace {

// The defaults sit in the member initialisers, so a local object shows them without touching the
// shared record.
TEST(ChunkClientOptionsTest, ConstructorGivesTheInitialValues) {
    const ChunkClientOptions o;
    EXPECT_EQ(o.cm_rpc_timeout_ms, 10000);
    EXPECT_EQ(o.cs_rpc_timeout_ms, 10000);
    EXPECT_TRUE(o.cm_addr_list.empty());
    EXPECT_TRUE(o.fm_addr_list.empty());
    EXPECT_FALSE(o.use_brpc);
    EXPECT_FALSE(o.stream_fsclient_use_rdma);
    EXPECT_FALSE(o.high_priority_channel);
    EXPECT_EQ(o.cc_conn_type, "");
    EXPECT_EQ(o.cc_channel_transport_type, "");
    EXPECT_EQ(o.rdma_transport_mode, "");
    EXPECT_EQ(o.cc_chunk_not_append_timeout, 86400000u);
    EXPECT_EQ(o.cma_seal_txn_timeout_ms, 5000u);
    EXPECT_EQ(o.cc_max_sparse_io_cnt, 256u);
    EXPECT_EQ(o.cc_max_sparse_io_size, 2097152u);
    EXPECT_EQ(o.cc_updatecdmap_intervel_ms, 3000u);
    EXPECT_EQ(o.cc_chunk_cnt_threshold, 2048u);
    EXPECT_EQ(o.cc_check_chunk_cnt_intervel_s, 120u);
}

// The record is process-wide, so each case runs in a child of its own: there
// the call under test is truly the first use.
TEST(ChunkClientOptionsTest, SetUseBrpcBeforeFirstUseCreatesTheRecord) {
    // The setter comes first so that it creates the record. The checks after it show that it
    // changed the very object GetInstance returns and left other fields at their initial values.
    EXPECT_EXIT(
        {
            ChunkClientSetUseBrpc();
            ChunkClientOptions* o = ChunkClientOptions::GetInstance();
            const bool ok = o->use_brpc && o == ChunkClientOptions::GetInstance() &&
                            o->cs_rpc_timeout_ms == 10000 && o->cc_conn_type.empty();
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ChunkClientOptionsTest, FirstUseWithoutSetUseBrpcKeepsItOff) {
    EXPECT_EXIT(
        {
            const bool ok = !ChunkClientOptions::GetInstance()->use_brpc;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Threads asking at once all get the one record.
TEST(ChunkClientOptionsTest, ConcurrentFirstUseMakesOneRecord) {
    // Each thread writes only its own slot of a vector sized beforehand, so the writes need no
    // lock; the joins make them visible before the comparison.
    EXPECT_EXIT(
        {
            std::vector<ChunkClientOptions*> seen(8, nullptr);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < seen.size(); ++i)
                threads.emplace_back([&seen, i] { seen[i] = ChunkClientOptions::GetInstance(); });
            for (auto& t : threads) t.join();
            bool ok = seen[0] != nullptr;
            for (ChunkClientOptions* p : seen) ok = ok && p == seen[0];
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace moruk::tevo::store::cc
