#include "network/protocol/env.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/buffer/ioslice.h"
#include "fixtures/log_capture.h"
#include "network/common/transport_interface.h"
#include "network/protocol/allocator.h"
#include "network/protocol/allocator_test_util.h"

namespace moruk::tevo::network::protocol {
namespace {

using common::IOSlice;
using testing::StepThread;

constexpr char kStatsPrefix[] = "allocate buf failed. IOSlice.memory=";

// Every test leaves the slice layer on the heap again.
class EnvTest : public testing::FakeAllocatorTest {
protected:
    void TearDown() override {
        common::ioslice::reset_block_allocator();
        FakeAllocatorTest::TearDown();
    }

    // The handle of the first block of a slice: null for a heap block.
    static qk_buf_t* HandleOf(const IOSlice& s) {
        const IOSlice::Block* b = s.piece_at(0)->block;
        return b->flags == IOSlice::kBlockHandle ? static_cast<qk_buf_t*>(b->user_arg) : nullptr;
    }
};

TEST_F(EnvTest, SliceBlocksFromTheHeapUntilInstalledThenFromRegisteredBuffers) {
    StepThread io;
    io.Run([&] {
        IOSlice s;
        s.append("heap");
        EXPECT_EQ(HandleOf(s), nullptr);
        common::ioslice::remove_tls_block_chain();
    });
    EXPECT_EQ(fake().gets(), 0u);

    GlobalRdmaInitialize();
    io.Run([&] {
        ThreadInitialize();
        IOSlice s;
        s.append("registered");
        qk_buf_t* buf = HandleOf(s);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(s.backing_block(0).data(), reinterpret_cast<const char*>(buf->addr));
        EXPECT_EQ(buf->value, static_cast<uint64_t>(alloc::tls_rdma.domain_id));
        EXPECT_EQ(buf->len, common::ioslice::kDefaultBlockSize);
        s.clear();
        common::ioslice::remove_tls_block_chain();
    });
    EXPECT_EQ(fake().gets(), 1u);
    EXPECT_EQ(fake().puts(), 1u);
    io.Run([] { ThreadShutdown(); });
}

// A slice made on an io thread and dropped on threads that did not make it:
// another io thread, and one that never had a domain. The blocks go back
// when the owner polls.
TEST_F(EnvTest, SliceDroppedOnAnotherThreadGoesBackAtTheOwnersPoll) {
    GlobalRdmaInitialize();
    StepThread owner, io, rpc;
    owner.Run([] { ThreadInitialize(); });
    io.Run([] { ThreadInitialize(); });
    for (StepThread* releaser : {&io, &rpc}) {
        IOSlice* slice = nullptr;
        owner.Run([&] {
            slice = new IOSlice;
            slice->append(std::string(1000, 'x'));
            common::ioslice::remove_tls_block_chain();  // the slice holds the only reference
        });
        const uint64_t puts = fake().puts();
        releaser->Run([&] { delete slice; });
        EXPECT_EQ(fake().puts(), puts);
        EXPECT_GT(owner.used_bytes(), 0);
        owner.Run([] { ThreadPoll(); });
        EXPECT_EQ(fake().puts(), puts + 1);
        EXPECT_EQ(owner.used_bytes(), 0);
    }
    EXPECT_EQ(rpc.domain(), alloc::kNoDomain);
    owner.Run([] { ThreadShutdown(); });
    io.Run([] { ThreadShutdown(); });
}

// A thread that ends with blocks still cached by the slice layer: they are
// released at thread exit, after the allocator state was destroyed (the
// slice layer's exit handler was registered first), and still go back.
TEST_F(EnvTest, BlocksCachedAtThreadExitGoBack) {
    GlobalRdmaInitialize();
    std::thread([] {
        IOSlice s;
        s.append("cached");
    }).join();
    EXPECT_EQ(fake().gets(), 1u);
    EXPECT_EQ(fake().puts(), 1u);
}

// A failed allocation: exactly one error line, the statistics line.
TEST_F(EnvTest, FailedAllocationLogsTheStatisticsOnce) {
    StepThread io;
    io.Run([] { ThreadInitialize(); });
    test::LogCapture log;
    fake().FailGets(1);
    io.Run([] {
        void* handle = nullptr;
        EXPECT_EQ(AllocateBufDumpStat(64, &handle), nullptr);
        EXPECT_EQ(handle, nullptr);
        EXPECT_NE(AllocateBufDumpStat(64, &handle), nullptr) << "a success logs nothing";
        FreeBuf(handle);
    });
    int errors = 0;
    for (const auto& l : log.Lines()) {
        if (l.severity < 4) continue;
        ++errors;
        EXPECT_EQ(l.channel, "network");
        // After the line prefix "[tid] [file:line] [function()] " and the
        // rate tag "[N/S:count] ".
        size_t text = l.message.find("()] ");
        ASSERT_NE(text, std::string::npos) << l.message;
        text += 4;
        if (l.message.compare(text, 1, "[") == 0) text = l.message.find("] ", text) + 2;
        EXPECT_EQ(l.message.compare(text, sizeof(kStatsPrefix) - 1, kStatsPrefix), 0) << l.message;
    }
    EXPECT_EQ(errors, 1);
    io.Run([] { ThreadShutdown(); });
}

// Past the registered share (a caller with many large requests in flight)
// a slice still gets its bytes, from a heap block, instead of the slice layer
// ending the process; the block never reaches the transport, going or coming
// back, and later blocks are registered again.
TEST_F(EnvTest, AnExhaustedShareGivesHeapBlocksAndTheProcessLives) {
    GlobalRdmaInitialize();
    StepThread io;
    io.Run([] { ThreadInitialize(); });
    io.Run([&] {
        const int64_t registered = LiveRegisteredBlocks();
        const uint64_t gets = fake().gets();
        fake().FailGets(1);
        auto* s = new IOSlice;
        ASSERT_EQ(s->append(std::string(1000, 'h')), 0);
        EXPECT_EQ(s->to_string(), std::string(1000, 'h'));
        EXPECT_EQ(LiveHeapBlocks(), 1);
        EXPECT_EQ(LiveRegisteredBlocks(), registered);
        EXPECT_EQ(fake().gets(), gets);
        common::ioslice::remove_tls_block_chain();
        const uint64_t puts = fake().puts();
        delete s;
        EXPECT_EQ(LiveHeapBlocks(), 0);
        EXPECT_EQ(fake().puts(), puts);
        IOSlice after;
        after.append("registered");
        ASSERT_NE(HandleOf(after), nullptr);
        EXPECT_EQ(LiveRegisteredBlocks(), registered + 1);
        after.clear();
        common::ioslice::remove_tls_block_chain();
    });
    io.Run([] { ThreadShutdown(); });
}

TEST_F(EnvTest, DumpBufStats) {
    StepThread io;
    io.Run([] { ThreadInitialize(); });
    qk_buf_t* buf = io.Take(100);
    qk_buf_stats_t stats{};
    fake().DumpBuf(&stats);
    const std::string head = kStatsPrefix + std::to_string(IOSlice::block_memory()) +
                             ". qk_buf_stats: cur_used=" + std::to_string(stats.cur_used) +
                             ", max_used=" + std::to_string(stats.max_used) + ". worker_stats: ";
    EXPECT_GT(stats.cur_used, 0u);

    net_.transport()->SetDumpText("worker 0: idle");
    EXPECT_EQ(DumpBufStats(), head + "worker 0: idle.");

    // Without a transport object the worker part is empty.
    TransportInterface* transport = TransportInterface::Get();
    TransportInterface::SetMockPtr(nullptr);
    EXPECT_EQ(DumpBufStats(), head + ".");
    TransportInterface::SetMockPtr(transport);

    io.Free(buf);
    io.Run([] { ThreadShutdown(); });
}

}  // namespace
}  // namespace moruk::tevo::network::protocol
