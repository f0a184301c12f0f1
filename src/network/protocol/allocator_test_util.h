// Shared pieces of the allocator's tests: threads that run steps on request,
// the fixture over the fake transport, and the failed-check expectation that
// names the check.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/buffer/ioslice.h"
#include "network/protocol/allocator.h"
#include "fixtures/fake_transport.h"

// A failed check reports "tevo abort `TEXT' failed ..." on standard output;
// the death test reads standard error, so the child sends one to the other.
#define EXPECT_CHECK_FAILS_WITH(stmt, text)                                                    \
    EXPECT_EXIT(                                                                               \
        {                                                                                      \
            std::fflush(stdout);                                                               \
            dup2(STDERR_FILENO, STDOUT_FILENO);                                                \
            stmt;                                                                              \
        },                                                                                     \
        ::testing::KilledBySignal(SIGABRT), "tevo abort `" text "' failed")

namespace moruk::tevo::network::protocol::testing {

// A thread of its own whose steps the test runs one at a time (Run blocks
// until the step is done), so steps of several threads interleave in a fixed
// order while each keeps its thread-local allocator state.
class StepThread {
public:
    StepThread() : thread_([this] { Loop(); }) {}
    ~StepThread() {
        // The slice layer's cached blocks go while the allocator state lives.
        Run([] { common::ioslice::remove_tls_block_chain(); });
        {
            std::lock_guard g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    StepThread(const StepThread&) = delete;
    StepThread& operator=(const StepThread&) = delete;

    void Run(std::function<void()> step) {
        std::unique_lock l(mu_);
        step_ = std::move(step);
        cv_.notify_all();
        cv_.wait(l, [this] { return !step_; });
    }
    template <class F>
    auto Get(F f) {
        decltype(f()) result{};
        Run([&] { result = f(); });
        return result;
    }

    // The thread's allocator state.
    int domain() { return Get([] { return alloc::tls_rdma.domain_id; }); }
    int64_t used_bytes() { return Get([] { return alloc::tls_rdma.used_bytes; }); }
    alloc::BufQueue* queue() { return Get([] { return alloc::tls_rdma.q.get(); }); }

    // A buffer of n bytes taken on this thread, as its handle.
    qk_buf_t* Take(size_t n) {
        return Get([n] {
            void* handle = nullptr;
            EXPECT_NE(AllocateBuf(n, &handle), nullptr);
            return static_cast<qk_buf_t*>(handle);
        });
    }
    void Free(qk_buf_t* buf) {
        Run([buf] { FreeBuf(buf); });
    }

private:
    void Loop() {
        std::unique_lock l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return step_ || stop_; });
            if (!step_) return;
            l.unlock();
            step_();
            l.lock();
            step_ = nullptr;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> step_;
    bool stop_ = false;
    std::thread thread_;
};

// The fake transport for each test, and a process-wide map that starts empty
// and is left without lost buffers: the map outlives every test's threads.
class FakeAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { alloc::g_rdma_buf_map.clear(); }
    void TearDown() override {
        {
            auto table = alloc::g_rdma_buf_map.lock_table();
            for (const auto& [id, q] : table) {
                if (q != nullptr) {
                    EXPECT_TRUE(q->empty()) << "buffers left queued for domain " << id;
                }
            }
        }
        alloc::g_rdma_buf_map.clear();
        EXPECT_EQ(fake().foreign_puts(), 0u) << "a buffer was put on a thread that does not own its domain";
        EXPECT_EQ(fake().foreign_gets(), 0u);
        EXPECT_EQ(fake().bad_puts(), 0u);
    }

    test::FakeBuf& fake() { return *net_.buf(); }
    // The queue the map holds for a domain, null when it holds none.
    static alloc::BufQueue* MapQueue(int domain) {
        alloc::BufQueuePtr q;
        return alloc::g_rdma_buf_map.find(domain, q) ? q.get() : nullptr;
    }

    test::FakeNetwork net_;
};

}  // namespace moruk::tevo::network::protocol::testing
