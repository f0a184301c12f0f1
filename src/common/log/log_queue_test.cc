#include "common/log/log_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log_test_util.h"
#include "tevo_log.h"

namespace moruk::tevo {
namespace {

using namespace std::chrono_literals;
using logger::NapPolicy;

// The test plays both the statements and the sink's feeding thread.
class TestQueue : public logger::BasicLogQueue<int> {
public:
    using BasicLogQueue::dequeue_ready;
    using BasicLogQueue::enqueue;
    using BasicLogQueue::interrupt_dequeue;
    using BasicLogQueue::try_dequeue;
    using BasicLogQueue::try_dequeue_ready;
    using BasicLogQueue::try_enqueue;
};

// Long enough for any machine, so only a feeding thread that is never woken fails it.
constexpr auto kBound = 10s;

// A nap that outlasts the test unless something wakes the feeding thread (finite, so
// that a fault in the waking fails the test rather than hangs it).
constexpr NapPolicy kNapForEver{3 * kBound, 1};
// Straight to the unbounded wait once the queue is empty.
constexpr NapPolicy kSleepAtOnce{3 * kBound, 0};

template <class Pred>
bool WaitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One dequeue_ready on its own thread. Should the test fail while it still waits, the
// destructor interrupts it and hands it a record, so that a fault ends in a failure
// rather than a hang.
struct Dequeue {
    bool ok = false;
    int value = -1;
};
class AsyncDequeue {
public:
    explicit AsyncDequeue(TestQueue& q)
        : q_(q), done_(std::async(std::launch::async, [&q] {
              Dequeue d;
              d.ok = q.dequeue_ready(d.value);
              return d;
          })) {}
    ~AsyncDequeue() {
        if (done_.valid() && done_.wait_for(0s) != std::future_status::ready) {
            q_.interrupt_dequeue();
            q_.enqueue(-1);
        }
    }
    AsyncDequeue(const AsyncDequeue&) = delete;
    AsyncDequeue& operator=(const AsyncDequeue&) = delete;

    // The outcome, or nothing when it did not come within the bound.
    std::optional<Dequeue> Get() {
        if (done_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
        return done_.get();
    }

private:
    TestQueue& q_;
    std::future<Dequeue> done_;
};

TEST(LogQueueTest, RecordsComeOutInOrderThroughEveryDequeue) {
    TestQueue q;
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) q.enqueue(i);
        else EXPECT_TRUE(q.try_enqueue(i));
    }
    int v = -1;
    ASSERT_TRUE(q.try_dequeue_ready(v));
    EXPECT_EQ(v, 0);
    ASSERT_TRUE(q.try_dequeue(v));
    EXPECT_EQ(v, 1);
    for (int want = 2; want < 6; ++want) {
        ASSERT_TRUE(q.dequeue_ready(v));
        EXPECT_EQ(v, want);
    }
    EXPECT_FALSE(q.try_dequeue_ready(v));
    EXPECT_FALSE(q.try_dequeue(v));
    // Records waiting in the queue cost no wait and no wake.
    EXPECT_EQ(q.Naps(), 0u);
    EXPECT_EQ(q.Wakeups(), 0u);
}

TEST(LogQueueTest, RecordAfterFeederFellAsleepWakesItOnce) {
    TestQueue q;
    q.SetNapPolicy(kSleepAtOnce);
    AsyncDequeue feeder(q);
    ASSERT_TRUE(WaitUntil([&] { return q.Asleep(); }));
    for (int i = 0; i < 100; ++i) q.enqueue(i);
    const auto d = feeder.Get();
    ASSERT_TRUE(d) << "the feeder was not woken";
    EXPECT_TRUE(d->ok);
    EXPECT_EQ(d->value, 0);
    EXPECT_FALSE(q.Asleep());
    // Only the first of the statements after it fell asleep paid for the wake.
    EXPECT_EQ(q.Wakeups(), 1u);
}

TEST(LogQueueTest, NappingFeederIsNotWokenByRecords) {
    TestQueue q;
    q.SetNapPolicy(kNapForEver);
    AsyncDequeue feeder(q);
    ASSERT_TRUE(WaitUntil([&] { return q.Naps() == 1; }));
    for (int i = 0; i < 100; ++i) q.enqueue(i);
    EXPECT_EQ(q.Wakeups(), 0u);
    EXPECT_FALSE(q.Asleep());
    // Only the interruption ends this nap; the records are then taken before it counts.
    q.interrupt_dequeue();
    const auto d = feeder.Get();
    ASSERT_TRUE(d) << "not interrupted";
    EXPECT_TRUE(d->ok);
    EXPECT_EQ(d->value, 0);
}

TEST(LogQueueTest, InterruptWakesTheFeederWhereverItWaits) {
    struct Case {
        const char* name;
        NapPolicy policy;
        bool interrupt_first;  // before the feeder waits
        bool (*waiting)(const TestQueue&);
    };
    const Case cases[] = {
        {"napping", kNapForEver, false, [](const TestQueue& q) { return q.Naps() == 1; }},
        {"asleep", kSleepAtOnce, false, [](const TestQueue& q) { return q.Asleep(); }},
        {"busy", kSleepAtOnce, true, [](const TestQueue&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestQueue q;
        q.SetNapPolicy(c.policy);
        if (c.interrupt_first) q.interrupt_dequeue();
        {
            AsyncDequeue feeder(q);
            ASSERT_TRUE(WaitUntil([&] { return c.waiting(q); }));
            if (!c.interrupt_first) q.interrupt_dequeue();
            const auto d = feeder.Get();
            ASSERT_TRUE(d) << "not interrupted";
            EXPECT_FALSE(d->ok);
            EXPECT_FALSE(q.Asleep());
        }
        // The interruption is spent: the next wait lasts until a record comes.
        AsyncDequeue next(q);
        ASSERT_TRUE(WaitUntil([&] { return q.Asleep() || q.Naps() == 2; }));
        q.enqueue(5);
        if (c.policy.naps_before_sleep > 0) q.interrupt_dequeue();  // a nap for ever
        const auto d = next.Get();
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->ok);
        EXPECT_EQ(d->value, 5);
    }
}

TEST(LogQueueTest, NapsThenSleepsAndRunsTheIdleHookOncePerIdleSpell) {
    TestQueue q;
    q.SetNapPolicy({1us, 5});
    std::atomic<int> idle{0};
    std::atomic<unsigned> naps_at_idle{99};
    q.SetIdleHook([&] {
        naps_at_idle = static_cast<unsigned>(q.Naps());
        ++idle;
    });
    EXPECT_THROW(q.SetIdleHook([] {}), std::logic_error);

    for (int i = 0; i < 3; ++i) q.enqueue(i);
    int v = -1;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.dequeue_ready(v));
    EXPECT_EQ(idle, 0);  // the queue was never found empty

    AsyncDequeue feeder(q);
    ASSERT_TRUE(WaitUntil([&] { return q.Asleep(); }));
    // Run before the first nap, not again for the others.
    EXPECT_EQ(idle, 1);
    EXPECT_EQ(naps_at_idle, 0u);
    EXPECT_EQ(q.Naps(), 5u);
    q.enqueue(3);
    const auto d = feeder.Get();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, 3);
    EXPECT_EQ(idle, 1);
}

// Record values: kSpan * source + sequence number.
constexpr int kSpan = 1000000;
constexpr int kMaxSources = 8;

// The feeder drains everything on its own thread until it takes -1, counting what it
// took from each source.
class Feeder {
public:
    explicit Feeder(TestQueue& q) : q_(q), thread_([this] {
        int v;
        while (q_.dequeue_ready(v) && v >= 0) {
            seen_.push_back(v);
            taken_[v / kSpan].fetch_add(1, std::memory_order_release);
        }
    }) {}
    ~Feeder() { Stop(); }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    int Taken(int source) const { return taken_[source].load(std::memory_order_acquire); }
    // What it took, in order. Either the record or the interruption ends the feeder;
    // both, so that a fault in one still ends the test.
    const std::vector<int>& Stop() {
        if (thread_.joinable()) {
            q_.enqueue(-1);
            q_.interrupt_dequeue();
            thread_.join();
        }
        return seen_;
    }

private:
    TestQueue& q_;
    std::atomic<int> taken_[kMaxSources] = {};
    std::vector<int> seen_;
    std::thread thread_;
};

// One record at a time, each sent the moment the previous one was taken: every one
// races with the feeder going to sleep (it sleeps as soon as the queue is empty), and
// with nobody else to wake it, a lost wake-up stalls the hand-over for good.
TEST(LogQueueTest, NoWakeUpLostToTheFeedersFallingAsleep) {
    constexpr int kRecords = 20000;
    TestQueue q;
    q.SetNapPolicy(kSleepAtOnce);
    Feeder feeder(q);
    for (int i = 0; i < kRecords; ++i) {
        q.enqueue(i);
        ASSERT_TRUE(WaitUntil([&] { return feeder.Taken(0) > i; }))
            << "record " << i << " was not taken";
    }
    EXPECT_EQ(feeder.Stop().size(), static_cast<size_t>(kRecords));
    EXPECT_GT(q.Wakeups(), 0u);
}

// Bursts from several producers at once, each waiting for its burst to be taken, so
// that the feeder also naps and sleeps between them.
TEST(LogQueueTest, NothingLostWithSeveralProducers) {
    constexpr int kProducers = 4;
    constexpr int kBursts = 100;
    constexpr int kBurst = 100;
    TestQueue q;
    q.SetNapPolicy({10us, 2});
    Feeder feeder(q);
    std::atomic<bool> stalled{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kBursts * kBurst; ++i) {
                q.enqueue(p * kSpan + i);
                if (i % kBurst == kBurst - 1 &&
                    !WaitUntil([&] { return feeder.Taken(p) == i + 1; })) {
                    stalled = true;
                    return;
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(stalled) << "a burst was not taken";
    const std::vector<int>& seen = feeder.Stop();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kBursts * kBurst));
    std::vector<int> next(kProducers, 0);
    for (int v : seen) {
        const int p = v / kSpan;
        ASSERT_EQ(v % kSpan, next[p]) << "producer " << p << " out of order";
        ++next[p];
    }
}

class LoggerQueueTest : public ::testing::Test {
protected:
    void TearDown() override { logger::testing::ResetLogging(); }

    void Init(bool auto_flush) {
        logger::testing::WriteFile(dir_ / "log.conf",
                                   "[Core]\nFilter = \"%Severity% >= info\"\nFileDir = \"" +
                                       dir_.path() + "\"\nAutoFlush = " +
                                       (auto_flush ? "true" : "false") + "\n");
        Logger::Initialize(dir_ / "log.conf", log_service_type::kIndexServer);
    }

    // The text of the one log file.
    std::string LogText() const {
        for (const auto& name : logger::testing::ListFiles(dir_.path()))
            if (name != "log.conf") return logger::testing::ReadFile(dir_ / name);
        return "";
    }

    static size_t Lines(const std::string& text) {
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    logger::testing::TempDir dir_;
};

TEST_F(LoggerQueueTest, FlushWritesEveryRecordBeforeIt) {
    for (bool auto_flush : {true, false}) {
        SCOPED_TRACE(auto_flush ? "AutoFlush on" : "AutoFlush off");
        Init(auto_flush);
        for (int round = 1; round <= 3; ++round) {
            for (int i = 0; i < 1000; ++i) TEVO_LOG(common_logger, info, "record " << i);
            Logger::Flush();
            EXPECT_EQ(Lines(LogText()), round * 1000u);
        }
        logger::testing::ResetLogging();
        for (const auto& name : logger::testing::ListFiles(dir_.path()))
            std::filesystem::remove(dir_ / name);
    }
}

// With AutoFlush the records reach the file without a Flush, once the sink's thread
// has taken them all.
TEST_F(LoggerQueueTest, AutoFlushWritesABurstWithoutFlush) {
    Init(true);
    TEVO_LOG(common_logger, info, "first");
    EXPECT_TRUE(WaitUntil([&] { return Lines(LogText()) == 1; })) << LogText();
    for (int i = 0; i < 20; ++i) TEVO_LOG(common_logger, info, "burst " << i);
    EXPECT_TRUE(WaitUntil([&] { return Lines(LogText()) == 21; })) << LogText();
    EXPECT_NE(LogText().find("] burst 19\n"), std::string::npos);
}

}  // namespace
}  // namespace moruk::tevo
