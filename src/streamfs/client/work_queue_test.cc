/*
 * Checks the work queue's capacities, its order of service, the waking of an idle client thread,
 * and the release of jobs and timers that never run. The test thread mostly plays the client
 * thread by calling Process itself. Counted tells whether a copy was run, released or leaked.
 * Timer cases move a test clock instead of waiting, and the last case sets real producer threads
 * against one consumer.
 */
#include "streamfs/client/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/perf_clock/test_clock.h"
#include "common/timer/local_timer.h"

namespace moruk::tevo::streamfs::client {
namespace {

// Counts the live copies of a job, so a refused or dropped job shows whether
// its copy was released.
struct Counted {
    // runs may be null for cases that only follow the number of live copies. Copying also raises
    // live, so each copy held inside a queue shows up in the count.
    explicit Counted(std::atomic<int>* live, std::atomic<int>* runs = nullptr) : live(live), runs(runs) { ++*live; }
    Counted(const Counted& o) : live(o.live), runs(o.runs) { ++*live; }
    ~Counted() { --*live; }
    void operator()() const {
        if (runs != nullptr) ++*runs;
    }
    std::atomic<int>* live;
    std::atomic<int>* runs;
};

// Frees the test thread's local timer and what a case left on it.
class WorkQueueTest : public ::testing::Test {
protected:
    void TearDown() override { common::LocalTimer::Destroy(); }
};

TEST_F(WorkQueueTest, PrioritySizeTable) {
    EXPECT_EQ(PrioritySizeTable(), (std::map<uint64_t, uint64_t>{{0, 65536}, {1, 512}}));
}

// The client thread's idle wait (an hour long here) ends at once with every
// way in: a job of either priority, a resumption, also one that overflows.
TEST_F(WorkQueueTest, EveryJobQueuedEndsTheIdleWait) {
    WorkQueue q(common::IdleWaiter::Policy{std::chrono::nanoseconds(0), std::chrono::hours(1), {}});
    for (int i = 0; i < 65536; ++i) ASSERT_TRUE(q.SubmitJob([] {}, kJobPrioCoroutine));
    EXPECT_EQ(q.Process(65536), 65536u);
    const std::function<void()> submits[] = {
        [&] { EXPECT_TRUE(q.SubmitJob([] {}, kJobPrioCoroutine)); },
        [&] { EXPECT_TRUE(q.SubmitJob([] {}, kJobPrioCaller)); },
        [&] { q.SubmitResume([] {}); },
        [&] {
            // The priority-0 queue full: the resumption overflows.
            for (int i = 0; i < 65536; ++i) ASSERT_TRUE(q.SubmitJob([] {}, kJobPrioCoroutine));
            q.SubmitResume([] {});
        },
    };
    for (size_t i = 0; i < std::size(submits); ++i) {
        SCOPED_TRACE(i);
        // Read before the queue is looked at and then handed to Idle, so a job queued before the
        // other thread has begun to wait still ends that wait.
        const uint32_t look = q.idle().Epoch();
        ASSERT_EQ(q.Process(1), 0u);  // nothing there: the thread would wait
        // The wait runs on a second thread because this one has to queue the job that ends it.
        auto waited = std::async(std::launch::async, [&] { return q.idle().Idle(look); });
        submits[i]();
        const bool ended = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        q.idle().Notify();  // a wait that did not end must not hold the case for an hour
        ASSERT_TRUE(ended) << "the wait went on after the job was queued";
        EXPECT_TRUE(waited.get());
        // Empties the queue for the next way in. After the overflow case this takes two calls that
        // run something, 65536 jobs and then the one resumption, and a third that returns 0.
        while (q.Process(65536) != 0) {
        }
    }
}

TEST_F(WorkQueueTest, FullQueuesRefuseAndReleaseTheCopy) {
    struct Case {
        JobPrio prio;
        int capacity;
    };
    for (Case c : {Case{kJobPrioCoroutine, 65536}, Case{kJobPrioCaller, 512}}) {
        SCOPED_TRACE(c.prio);
        std::atomic<int> live{0}, runs{0};
        {
            WorkQueue q;
            Counted job(&live, &runs);
            for (int i = 0; i < c.capacity; ++i) ASSERT_TRUE(q.SubmitJob(job, c.prio));
            // One live copy per queued job plus the local one: 513 for the queue of 512.
            EXPECT_EQ(live.load(), c.capacity + 1);
            EXPECT_FALSE(q.SubmitJob(job, c.prio));
            EXPECT_EQ(live.load(), c.capacity + 1) << "the refused copy is released at once";
            // The other priority still takes jobs.
            EXPECT_TRUE(q.SubmitJob(job, c.prio == kJobPrioCaller ? kJobPrioCoroutine : kJobPrioCaller));
            // With priority 1 full, this runs the priority-0 job and then one caller job. With
            // priority 0 full, both runs come from that queue, since it is served first. Either
            // way the full queue has room afterwards.
            q.Process(2);  // the other job and one of the full queue's
            EXPECT_EQ(runs.load(), 2);
            EXPECT_TRUE(q.SubmitJob(job, c.prio)) << "room again after a run";
        }
        EXPECT_EQ(live.load(), 0) << "destroying the queue destroys the unrun jobs";
        EXPECT_EQ(runs.load(), 2);
    }
}

TEST_F(WorkQueueTest, NoQueueForAnUnknownPriority) {
    WorkQueue q;
    std::atomic<int> live{0};
    // The value 2 lies past the two queues, so the submit is refused before a job is made; the
    // temporary and its copies are gone by the end of the statement.
    EXPECT_FALSE(q.SubmitJob(Counted(&live), static_cast<JobPrio>(2)));
    EXPECT_EQ(live.load(), 0);
}

TEST_F(WorkQueueTest, ProcessMakesExactlyNAttemptsPriorityZeroFirst) {
    WorkQueue q;
    std::vector<std::string> ran;
    // The caller jobs go in first, so a plain first-come order would run a1 before c1.
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) {
        ASSERT_TRUE(q.SubmitJob([&ran, name] { ran.push_back(name); }, kJobPrioCaller));
    }
    for (const char* name : {"c1", "c2"}) {
        ASSERT_TRUE(q.SubmitJob([&ran, name] { ran.push_back(name); }, kJobPrioCoroutine));
    }
    q.Process(0);
    EXPECT_TRUE(ran.empty());
    // Three attempts take both coroutine jobs and leave one for the callers; within a priority the
    // order of queueing holds.
    q.Process(3);
    EXPECT_EQ(ran, (std::vector<std::string>{"c1", "c2", "a1"}));
    // Four jobs are left for ten attempts, so six of them find nothing.
    q.Process(10);  // empty attempts still count and end nothing early
    EXPECT_EQ(ran, (std::vector<std::string>{"c1", "c2", "a1", "a2", "a3", "a4", "a5"}));
}

TEST_F(WorkQueueTest, ResumptionsBeyondTheQueueWaitOnTheOverflowAfterPriorityZero) {
    WorkQueue q;
    std::vector<int> ran;
    for (int i = 0; i < 65536; ++i) ASSERT_TRUE(q.SubmitJob([] {}, kJobPrioCoroutine));
    ASSERT_TRUE(q.SubmitJob([&] { ran.push_back(3); }, kJobPrioCaller));
    // The same full queue refuses a job but accepts the two resumptions below, which go to the
    // overflow list.
    EXPECT_FALSE(q.SubmitJob([] {}, kJobPrioCoroutine));
    q.SubmitResume([&] { ran.push_back(1); });
    q.SubmitResume([&] { ran.push_back(2); });
    // Exactly as many attempts as the priority-0 queue holds: they use up its empty jobs and reach
    // neither the overflow nor the caller job.
    q.Process(65536);
    EXPECT_TRUE(ran.empty());
    q.Process(3);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(WorkQueueTest, OverflowedResumptionsAreDroppedWithTheQueue) {
    std::atomic<int> live{0}, runs{0};
    {
        WorkQueue q;
        for (int i = 0; i < 65536; ++i) ASSERT_TRUE(q.SubmitJob([] {}, kJobPrioCoroutine));
        q.SubmitResume(Counted(&live, &runs));
        // The temporary is gone, so the one live copy is the one on the overflow list.
        EXPECT_EQ(live.load(), 1);
    }
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(WorkQueueTest, AnEmptyJobRaisesAndIsFreed) {
    WorkQueue q;
    ASSERT_TRUE(q.SubmitJob(std::function<void()>(), kJobPrioCaller));
    // Calling an empty std::function throws, and the exception leaves Process and reaches its
    // caller.
    EXPECT_THROW(q.Process(1), std::bad_function_call);
    // Would throw again if the failed job were still queued.
    q.Process(1);  // nothing left
}

TEST_F(WorkQueueTest, TimersFireFromProcessBeforeJobs) {
    common::ScopedTestClock clock;
    WorkQueue q;
    std::vector<std::string> ran;
    q.AddTimer(10, [&] { ran.push_back("t10"); });
    q.AddTimer(20, [&] { ran.push_back("t20"); });
    EXPECT_EQ(q.pending_timers(), 2u);
    ASSERT_TRUE(q.SubmitJob([&] { ran.push_back("job"); }, kJobPrioCoroutine));
    // Even with no attempts Process looks at the timers; none is due yet, and the job stays
    // queued.
    q.Process(0);
    EXPECT_TRUE(ran.empty());
    // The clock counts nanoseconds, so this is 10 ms: the first timer is due, the second needs 10
    // ms more.
    clock.Advance(10 * 1000000);
    q.Process(0);
    EXPECT_EQ(ran, (std::vector<std::string>{"t10"}));
    clock.Advance(10 * 1000000);
    // One attempt is enough for the job, because timers do not use up attempts; t20 runs before
    // it.
    q.Process(1);
    EXPECT_EQ(ran, (std::vector<std::string>{"t10", "t20", "job"}));
    EXPECT_EQ(q.pending_timers(), 0u);
}

TEST_F(WorkQueueTest, CancelledTimersNeverRunAndAreFreed) {
    common::ScopedTestClock clock;
    std::atomic<int> live{0}, runs{0};
    WorkQueue q;
    const uint64_t one = q.AddTimer(5, Counted(&live, &runs));
    q.AddTimer(5, Counted(&live, &runs));
    q.AddTimer(50, Counted(&live, &runs));
    EXPECT_EQ(live.load(), 3);
    // Cancelled directly on the local timer, not through the queue; the context still frees its
    // function and leaves the queue's books.
    common::LocalTimer::GetInstance()->CancelTimer(one);
    EXPECT_EQ(live.load(), 2);
    clock.Advance(6 * 1000000);  // equal expiries are kept apart by a nanosecond
    q.Process(0);
    // Of the two timers of 5 ms one was cancelled and one ran; the one of 50 ms is still alive.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(live.load(), 1);
    q.CancelTimers();
    EXPECT_EQ(live.load(), 0);
    // Far past the 50 ms of the last timer, which would run now if CancelTimers had left it armed.
    clock.Advance(100 * 1000000);
    q.Process(0);
    EXPECT_EQ(runs.load(), 1);
}

// A timer left pending when its queue goes only frees itself when due.
TEST_F(WorkQueueTest, ATimerOutlivingItsQueueDoesNotRun) {
    common::ScopedTestClock clock;
    std::atomic<int> live{0}, runs{0};
    {
        WorkQueue q;
        q.AddTimer(1, Counted(&live, &runs));
    }
    // The queue is gone, but the local timer still holds the context with its copy of the
    // function.
    EXPECT_EQ(live.load(), 1);
    clock.Advance(1000000);
    // Called directly, as there is no queue left to do it. The timer is due, finds no owner and
    // frees itself without calling the function.
    common::LocalTimer::GetInstance()->Process();
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(runs.load(), 0);
}

// Eight producers against the consumer: each job exactly once, each
// producer's jobs in the order it queued them.
TEST_F(WorkQueueTest, ManyProducersRunExactlyOnceInOrder) {
    constexpr int kProducers = 8;
    constexpr int kJobs = 100000;
    WorkQueue q;
    std::vector<int> next(kProducers, 0);  // consumer thread only
    std::atomic<int> done{0};
    std::atomic<int> out_of_order{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Even producers use priority 0 and odd ones priority 1, so each queue has four
            // threads pushing at once.
            const JobPrio prio = p % 2 == 0 ? kJobPrioCoroutine : kJobPrioCaller;
            for (int i = 0; i < kJobs; ++i) {
                // p and i are captured by value: the loop moves on while the job still waits. The
                // jobs run on the consumer thread alone, which is why next needs no lock.
                auto job = [&, p, i] {
                    if (next[p] != i) out_of_order.fetch_add(1);
                    next[p] = i + 1;
                    done.fetch_add(1, std::memory_order_relaxed);
                };
                while (!q.SubmitJob(job, prio)) std::this_thread::yield();
            }
        });
    }
    while (done.load(std::memory_order_relaxed) < kProducers * kJobs) q.Process(10);
    // The joins come after the consuming loop: a producer retries while its queue is full, so
    // without a consumer it would never finish its 100000 jobs.
    for (auto& t : producers) t.join();
    // Gives a job left over by a double run the chance to show, as it would push done past 800000.
    q.Process(100);
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(done.load(), kProducers * kJobs);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kJobs);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
