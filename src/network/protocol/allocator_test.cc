#include "network/protocol/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "network/common/transport_interface.h"
#include "network/protocol/allocator_test_util.h"

namespace moruk::tevo::network::protocol {
namespace {

using alloc::tls_rdma;
using testing::StepThread;

class AllocatorTest : public testing::FakeAllocatorTest {};

// Lines the allocator logged with the text in them.
int Count(const test::LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.message.find(text) != std::string::npos;
    return n;
}

TEST_F(AllocatorTest, OwnReleaseGoesBackAtOnce) {
    StepThread io;
    EXPECT_EQ(io.Get([] { return alloc::ThreadInitialize(); }), 0);
    const int domain = io.domain();
    ASSERT_GE(domain, 0);
    EXPECT_NE(io.queue(), nullptr);
    EXPECT_EQ(MapQueue(domain), io.queue()) << "the thread's queue is published under its id";

    io.Run([&] {
        void* handle = nullptr;
        void* mem = AllocateBuf(100, &handle);
        ASSERT_NE(mem, nullptr);
        auto* buf = static_cast<qk_buf_t*>(handle);
        EXPECT_EQ(mem, reinterpret_cast<void*>(buf->addr));
        EXPECT_EQ(buf->len, 100u);
        EXPECT_EQ(buf->value, static_cast<uint64_t>(domain)) << "tagged with its owner's domain";
        EXPECT_EQ(tls_rdma.used_bytes, 100);
        FreeBuf(buf);
        EXPECT_EQ(tls_rdma.used_bytes, 0);
        FreeBuf(nullptr);
    });
    EXPECT_EQ(fake().gets(), 1u);
    EXPECT_EQ(fake().puts(), 1u);
    EXPECT_EQ(fake().live(), 0u);
    io.Run([] { alloc::ThreadShutdown(); });
}

// A release on another io thread is queued; the owner gives it back on its
// next tick or allocation, and only then do its bytes drop.
TEST_F(AllocatorTest, CrossThreadReleaseWaitsForTheOwner) {
    struct Case {
        const char* name;
        std::function<void()> owner_step;
        uint64_t gets_by_step;
    };
    const Case cases[] = {
        {"tick", [] { alloc::ThreadTick(); }, 0},
        {"allocation",
         [] {
             void* h = nullptr;
             AllocateBuf(64, &h);
             FreeBuf(h);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThread owner, other;
        owner.Run([] { alloc::ThreadInitialize(); });
        other.Run([] { alloc::ThreadInitialize(); });
        const int domain = owner.domain();
        qk_buf_t* kept = owner.Take(1000);
        qk_buf_t* moved = owner.Take(300);
        const uint64_t gets = fake().gets(), puts = fake().puts();

        other.Free(moved);
        EXPECT_EQ(fake().puts(), puts) << "not given back on the releasing thread";
        EXPECT_EQ(owner.used_bytes(), 1300);
        EXPECT_EQ(other.used_bytes(), 0);
        EXPECT_EQ(fake().live_in_domain(domain), 2u);
        EXPECT_FALSE(owner.queue()->empty());

        owner.Run(c.owner_step);
        EXPECT_EQ(fake().gets(), gets + c.gets_by_step);
        EXPECT_EQ(fake().puts(), puts + 1 + c.gets_by_step);
        EXPECT_EQ(owner.used_bytes(), 1000);
        EXPECT_EQ(fake().live_in_domain(domain), 1u);
        EXPECT_TRUE(owner.queue()->empty());

        owner.Free(kept);
        owner.Run([] { alloc::ThreadShutdown(); });
        other.Run([] { alloc::ThreadShutdown(); });
    }
}

// Nothing out, nothing to drain: the queue is not even looked at.
TEST_F(AllocatorTest, TickWithNothingOutLeavesTheQueue) {
    StepThread io;
    io.Run([] { alloc::ThreadInitialize(); });
    qk_buf_t marker{};
    io.queue()->push(&marker);
    io.Run([] { alloc::ThreadTick(); });
    qk_buf_t* left = nullptr;
    ASSERT_TRUE(io.queue()->pop(left));
    EXPECT_EQ(left, &marker);
    EXPECT_EQ(fake().bad_puts(), 0u);
    io.Run([] { alloc::ThreadShutdown(); });
}

// A thread that never ran ThreadInitialize takes a domain without a queue on
// its first allocation and warns once; later ThreadInitialize changes nothing.
TEST_F(AllocatorTest, NonIoThreadTakesADomainWithoutAQueue) {
    test::LogCapture log;
    StepThread plain;
    qk_buf_t* a = plain.Take(64);
    qk_buf_t* b = plain.Take(64);
    const int domain = plain.domain();
    ASSERT_GE(domain, 0);
    EXPECT_EQ(plain.queue(), nullptr);
    EXPECT_EQ(MapQueue(domain), nullptr);
    EXPECT_EQ(Count(log, "alloc buf in non-io thread, domain id: " + std::to_string(domain)), 1);
    for (const auto& l : log.Lines()) {
        if (l.message.find("alloc buf in non-io thread") != std::string::npos) {
            EXPECT_EQ(l.channel, "network");
            EXPECT_EQ(l.severity, 3);
        }
    }

    EXPECT_EQ(plain.Get([] { return alloc::ThreadInitialize(); }), -1);
    EXPECT_EQ(plain.domain(), domain);
    EXPECT_EQ(plain.queue(), nullptr);
    EXPECT_EQ(MapQueue(domain), nullptr);

    const uint64_t puts = fake().puts();
    plain.Free(a);
    plain.Free(b);
    EXPECT_EQ(fake().puts(), puts + 2) << "its own release goes back at once";
    EXPECT_EQ(plain.used_bytes(), 0);
}

TEST_F(AllocatorTest, InitializeTwiceChangesNothing) {
    StepThread io;
    EXPECT_EQ(io.Get([] { return alloc::ThreadInitialize(); }), 0);
    const int domain = io.domain();
    alloc::BufQueue* q = io.queue();
    EXPECT_EQ(io.Get([] { return alloc::ThreadInitialize(); }), -1);
    EXPECT_EQ(io.domain(), domain);
    EXPECT_EQ(io.queue(), q);
    EXPECT_EQ(fake().domains_in_use(), 1);
    io.Run([] { alloc::ThreadShutdown(); });
}

// No free domain id: ThreadInitialize and the first allocation both fail,
// and the thread stays without a domain.
TEST_F(AllocatorTest, NoFreeDomainId) {
    test::LogCapture log;
    fake().SetDomainCount(0);
    StepThread io;
    EXPECT_EQ(io.Get([] { return alloc::ThreadInitialize(); }), -1);
    EXPECT_EQ(io.domain(), alloc::kNoDomain);
    io.Run([] {
        void* handle = &handle;
        EXPECT_EQ(AllocateBuf(64, &handle), nullptr);
        EXPECT_EQ(handle, &handle) << "left unchanged";
    });
    EXPECT_EQ(Count(log, "failed to init tls domain id: -1"), 1);
    EXPECT_EQ(io.domain(), alloc::kNoDomain);
}

// The transport has no buffer for the size: null is stored in *handle. The
// largest size the checks let through is 4294967294.
TEST_F(AllocatorTest, TransportWithoutABufferGivesNull) {
    StepThread io;
    io.Run([] { alloc::ThreadInitialize(); });
    for (size_t size : {size_t{4294967294u}, size_t{5u << 20}}) {
        io.Run([&] {
            void* handle = &handle;
            EXPECT_EQ(AllocateBuf(size, &handle), nullptr) << size;
            EXPECT_EQ(handle, nullptr) << size;
        });
    }
    fake().FailGets(1);
    io.Run([] {
        void* handle = &handle;
        EXPECT_EQ(AllocateBuf(64, &handle), nullptr);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(tls_rdma.used_bytes, 0);
    });
    io.Run([] { alloc::ThreadShutdown(); });
}

TEST_F(AllocatorTest, ShutdownStates) {
    test::LogCapture log;
    StepThread io, other;
    io.Run([] { alloc::ThreadInitialize(); });
    other.Run([] { alloc::ThreadInitialize(); });
    const int domain = io.domain();
    alloc::BufQueue* q = io.queue();
    qk_buf_t* queued = io.Take(64);
    qk_buf_t* still_out = io.Take(64);
    other.Free(queued);
    const uint64_t puts = fake().puts();

    io.Run([] { alloc::ThreadShutdown(); });
    EXPECT_EQ(fake().puts(), puts + 1) << "the queue is drained first";
    EXPECT_EQ(io.domain(), alloc::kShutDown);
    EXPECT_EQ(io.queue(), nullptr);
    EXPECT_EQ(fake().domains_in_use(), 1) << "the id went back to the transport";
    EXPECT_EQ(MapQueue(domain), q) << "the entry stays";

    // No second shutdown, no allocation.
    io.Run([] { alloc::ThreadShutdown(); });
    EXPECT_EQ(fake().domains_in_use(), 1);
    io.Run([] {
        void* handle = nullptr;
        EXPECT_EQ(AllocateBuf(64, &handle), nullptr);
    });
    EXPECT_EQ(Count(log, "failed to init tls domain id: -2"), 1);
    EXPECT_EQ(io.domain(), alloc::kShutDown);

    // Its own former buffer is dropped: nobody drains that queue.
    io.Free(still_out);
    EXPECT_EQ(fake().puts(), puts + 1);
    EXPECT_TRUE(q->empty());
    EXPECT_EQ(fake().live_in_domain(domain), 1u);

    // A new per-thread start makes it an io thread again, with a fresh domain
    // and queue: a thread that stops and restarts its network part would
    // otherwise fail its next block allocation and end the process.
    EXPECT_EQ(io.Get([] { return alloc::ThreadInitialize(); }), 0);
    ASSERT_GE(io.domain(), 0);
    EXPECT_NE(io.queue(), nullptr);
    EXPECT_EQ(MapQueue(io.domain()), io.queue());
    qk_buf_t* again = io.Take(64);
    ASSERT_NE(again, nullptr);
    io.Free(again);
    io.Run([] { alloc::ThreadShutdown(); });

    // A thread that never had a domain has nothing to shut down.
    StepThread plain;
    plain.Run([] { alloc::ThreadShutdown(); });
    EXPECT_EQ(plain.domain(), alloc::kNoDomain);
    other.Run([] { alloc::ThreadShutdown(); });
}

// A thread that never had a domain (an RPC thread dropping the last reference
// of a shared block) hands the buffer to its owner, and takes no domain.
TEST_F(AllocatorTest, ReleaseOnAThreadWithoutADomainGoesToTheOwner) {
    StepThread owner, rpc;
    owner.Run([] { alloc::ThreadInitialize(); });
    qk_buf_t* buf = owner.Take(512);
    const uint64_t puts = fake().puts();
    rpc.Free(buf);
    EXPECT_EQ(rpc.domain(), alloc::kNoDomain);
    EXPECT_EQ(fake().puts(), puts);
    EXPECT_EQ(owner.used_bytes(), 512);
    owner.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(fake().puts(), puts + 1);
    EXPECT_EQ(owner.used_bytes(), 0);
    owner.Run([] { alloc::ThreadShutdown(); });
}

// A shut-down thread still hands other domains' buffers to their owners.
TEST_F(AllocatorTest, ShutDownThreadHandsOtherBuffersToTheirOwners) {
    StepThread owner, gone;
    owner.Run([] { alloc::ThreadInitialize(); });
    gone.Run([] { alloc::ThreadInitialize(); });
    gone.Run([] { alloc::ThreadShutdown(); });
    qk_buf_t* buf = owner.Take(256);
    const uint64_t puts = fake().puts();
    gone.Free(buf);
    EXPECT_EQ(fake().puts(), puts);
    owner.Run([] { alloc::ThreadTick(); });
    EXPECT_EQ(fake().puts(), puts + 1);
    EXPECT_EQ(owner.used_bytes(), 0);
    owner.Run([] { alloc::ThreadShutdown(); });
}

// A domain id given up by a shut-down io thread comes back to a new thread.
// The new owner's entry must be the one releases reach, and the buffers
// queued in the earlier owner's entry go back on the new owner's thread.
TEST_F(AllocatorTest, ReusedDomainIdTakesOverTheEntry) {
    struct Case {
        const char* name;
        std::function<void()> take_domain;  // on the new owner
        bool with_queue;
    };
    const Case cases[] = {
        {"io thread", [] { EXPECT_EQ(alloc::ThreadInitialize(), 0); }, true},
        {"non-io thread",
         [] {
             void* h = nullptr;
             AllocateBuf(64, &h);
             FreeBuf(h);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThread first, other, next;
        first.Run([] { alloc::ThreadInitialize(); });
        other.Run([] { alloc::ThreadInitialize(); });
        const int domain = first.domain();
        qk_buf_t* old_buf = first.Take(128);
        first.Run([] { alloc::ThreadShutdown(); });
        other.Free(old_buf);  // into the entry the first owner left
        const uint64_t puts = fake().puts();

        next.Run(c.take_domain);
        ASSERT_EQ(next.domain(), domain) << "the fake hands out the lowest free id";
        EXPECT_EQ(MapQueue(domain), c.with_queue ? next.queue() : nullptr);
        EXPECT_EQ(fake().puts(), puts + 1 + !c.with_queue) << "the earlier owner's queued buffer went back";
        EXPECT_EQ(fake().live_in_domain(domain), 0u);
        EXPECT_EQ(next.used_bytes(), 0);

        if (c.with_queue) {
            // Its own buffers released elsewhere reach its queue.
            qk_buf_t* buf = next.Take(64);
            other.Free(buf);
            next.Run([] { alloc::ThreadTick(); });
            EXPECT_EQ(fake().live_in_domain(domain), 0u);
            EXPECT_EQ(next.used_bytes(), 0);

            // The earlier owner releases a buffer of the id's new owner: it
            // reaches the new owner and is not dropped.
            buf = next.Take(64);
            first.Free(buf);
            next.Run([] { alloc::ThreadTick(); });
            EXPECT_EQ(fake().live_in_domain(domain), 0u);
        }
        next.Run([] { alloc::ThreadShutdown(); });
        other.Run([] { alloc::ThreadShutdown(); });
        alloc::g_rdma_buf_map.clear();
    }
}

// Several io threads take buffers, hand them round to each other and release
// the others' buffers while ticking their own queues.
TEST_F(AllocatorTest, ManyThreadsExchangeBuffers) {
    constexpr int kThreads = 4;
    constexpr int kBufs = 2000;
    std::vector<std::vector<qk_buf_t*>> taken(kThreads);
    std::atomic<int> ready{0}, released{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ASSERT_EQ(alloc::ThreadInitialize(), 0);
            for (int i = 0; i < kBufs; ++i) {
                void* h = nullptr;
                EXPECT_NE(AllocateBuf(64 + 64 * (i % 8), &h), nullptr);
                taken[t].push_back(static_cast<qk_buf_t*>(h));
            }
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Release the next thread's buffers, ticking now and then.
            int i = 0;
            for (qk_buf_t* b : taken[(t + 1) % kThreads]) {
                FreeBuf(b);
                if (++i % 64 == 0) alloc::ThreadTick();
            }
            released.fetch_add(1);
            while (released.load() < kThreads) std::this_thread::yield();
            alloc::ThreadTick();
            EXPECT_EQ(tls_rdma.used_bytes, 0);
            alloc::ThreadShutdown();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(fake().gets(), uint64_t{kThreads} * kBufs);
    EXPECT_EQ(fake().puts(), uint64_t{kThreads} * kBufs);
    EXPECT_EQ(fake().live(), 0u);
}

// Failed checks, each with the text it reports.
class AllocatorDeathTest : public testing::FakeAllocatorTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FakeAllocatorTest::SetUp();
    }
};

// The transport's answer broken in one way.
class BrokenBuf : public test::FakeBuf {
public:
    explicit BrokenBuf(std::function<void(qk_buf_t*)> breaks) : breaks_(std::move(breaks)) {}
    qk_buf_t* GetBuf(int domain, uint32_t length, uint64_t tag) override {
        qk_buf_t* b = FakeBuf::GetBuf(domain, length, tag);
        if (b != nullptr) breaks_(b);
        return b;
    }

private:
    std::function<void(qk_buf_t*)> breaks_;
};

void Allocate(size_t size) {
    void* h = nullptr;
    AllocateBuf(size, &h);
}

TEST_F(AllocatorDeathTest, SizeChecks) {
    EXPECT_CHECK_FAILS_WITH(Allocate(0), "size > 0");
    EXPECT_CHECK_FAILS_WITH(Allocate(4294967295u), "size < UINT32_MAX");
    EXPECT_CHECK_FAILS_WITH(Allocate(size_t{1} << 33), "size < UINT32_MAX");
}

TEST_F(AllocatorDeathTest, TransportAnswerChecks) {
    EXPECT_CHECK_FAILS_WITH(
        {
            BufInterface::SetMockPtr(new BrokenBuf([](qk_buf_t* b) { b->len -= 1; }));
            Allocate(100);
        },
        "buf->len >= size");
    EXPECT_CHECK_FAILS_WITH(
        {
            BufInterface::SetMockPtr(new BrokenBuf([](qk_buf_t* b) { b->value += 1; }));
            Allocate(100);
        },
        "buf->user_tag == user_tag");
}

TEST_F(AllocatorDeathTest, StateChecks) {
    EXPECT_CHECK_FAILS_WITH(tls_rdma.alloc_buf(64), "domain_id >= 0");
    EXPECT_CHECK_FAILS_WITH(tls_rdma.free_local_buf(nullptr), "buf");
    EXPECT_CHECK_FAILS_WITH(
        {
            qk_buf_t b{};
            b.value = 0x80000000u;
            FreeBuf(&b);
        },
        "buf_domain >= 0");
    EXPECT_CHECK_FAILS_WITH(
        {
            tls_rdma.q = std::make_shared<alloc::BufQueue>(1);
            alloc::ThreadInitialize();
        },
        "tls_rdma.q == nullptr");
    EXPECT_CHECK_FAILS_WITH(
        {
            alloc::g_rdma_buf_map.insert(7, nullptr);
            qk_buf_t b{};
            b.value = 7;
            FreeBuf(&b);
        },
        "buf_q");
}

// A non-io thread's buffer released on another thread, one with a domain or
// one without: its domain has no queue.
TEST_F(AllocatorDeathTest, NonIoBufferReleasedElsewhere) {
    for (bool releaser_has_domain : {true, false}) {
        SCOPED_TRACE(releaser_has_domain);
        EXPECT_CHECK_FAILS_WITH(
            {
                qk_buf_t* buf = nullptr;
                std::thread([&] {
                    void* h = nullptr;
                    AllocateBuf(64, &h);
                    buf = static_cast<qk_buf_t*>(h);
                }).join();
                if (releaser_has_domain) alloc::ThreadInitialize();
                FreeBuf(buf);
            },
            "Invalid domain");
    }
}

}  // namespace
}  // namespace moruk::tevo::network::protocol
