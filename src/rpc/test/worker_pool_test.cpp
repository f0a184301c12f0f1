// The worker pool's hand-out of tasks: a polling worker that is not
// scheduled (held here through the poll hook) must not keep a sleeping
// worker from the tasks it cannot take.
#include "brpc/details/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using brpc::details::WorkerPool;

// A one-way latch with a bounded wait (the bound only ends a hung case).
class Latch {
public:
    void Open() {
        std::lock_guard<std::mutex> lk(_mu);
        _open = true;
        _cv.notify_all();
    }
    bool Wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(_mu);
        return _cv.wait_for(lk, bound, [this] { return _open; });
    }

private:
    std::mutex _mu;
    std::condition_variable _cv;
    bool _open = false;
};

thread_local bool tls_hold_my_poll = false;

void WaitForIdle(WorkerPool& pool, int n) {
    while (pool.IdleCount() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(WorkerPoolTest, TasksBeyondAPollingWorkerWakeASleepingOne) {
    Latch poll_held;
    Latch release_poll;
    WorkerPool::Options options;
    options.threads = 2;
    // The worker that was left idle would otherwise wake by itself.
    options.spare_idle_ms = 10 * 60 * 1000;
    options.on_spin = [&] {
        if (!tls_hold_my_poll) return;
        tls_hold_my_poll = false;
        // Polling, with nothing seen yet: as if it lost its processor.
        poll_held.Open();
        release_poll.Wait();
    };
    {
        WorkerPool pool(options);
        WaitForIdle(pool, 2);
        // One worker runs a task and goes back to polling, where it is held;
        // the other sleeps.
        pool.Submit([] { tls_hold_my_poll = true; });
        ASSERT_TRUE(poll_held.Wait());
        WaitForIdle(pool, 1);

        // The first task waits for the second; the held poller can take
        // only one of them.
        Latch second_ran;
        bool first_saw_second = false;
        Latch first_done;
        pool.Submit([&] {
            first_saw_second = second_ran.Wait(std::chrono::seconds(5));
            first_done.Open();
        });
        pool.Submit([&] { second_ran.Open(); });
        release_poll.Open();
        ASSERT_TRUE(first_done.Wait());
        EXPECT_TRUE(first_saw_second) << "the second task waited while a worker slept";
    }
}

TEST(WorkerPoolTest, AStoppedPoolRunsWhatWasQueued) {
    int ran = 0;
    {
        WorkerPool::Options options;
        options.threads = 1;
        WorkerPool pool(options);
        Latch hold;
        pool.Submit([&] { hold.Wait(); });
        for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
        hold.Open();
    }
    EXPECT_EQ(ran, 10);
}

}  // namespace
