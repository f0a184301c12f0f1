// What the client's latency benchmarks share: calls from N threads timed
// one by one (p50 / p99 / p99.9 and the rate), medians over rounds, and the
// bare cross-thread round trip the blocking calls are measured against: a
// job handed through a bounded common::MpmcQueue (the caller queue's 512
// places) to a busy-polling thread, the caller waiting on a future.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/executor/mpmc_queue.h"
#include "common/executor/task.h"
#include "streamfs/client/async_context.h"

namespace moruk::tevo::streamfs::client::testing {

using BenchClock = std::chrono::steady_clock;
using common::threadpool::detail::MakeTask;
using common::threadpool::detail::Task;

struct Figures {
    double p50 = 0, p99 = 0, p999 = 0;  // us
    double rate = 0;                    // calls per second
};

// `callers` threads make `per` calls each through call(thread index).
template <typename Call>
inline Figures Measure(int callers, int per, Call call) {
    std::vector<std::vector<double>> lat(callers);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            lat[t].reserve(per);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int i = 0; i < per; ++i) {
                const auto t0 = BenchClock::now();
                call(t, i);
                lat[t].push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count());
            }
        });
    }
    const auto t0 = BenchClock::now();
    go.store(true, std::memory_order_release);
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(BenchClock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
    return Figures{at(0.5), at(0.99), at(0.999), all.size() / secs};
}

// Each field's median over the rounds.
inline Figures MedianOf(std::vector<Figures> v) {
    auto med = [&](double Figures::*f) {
        std::vector<double> x;
        for (const Figures& r : v) x.push_back(r.*f);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    return Figures{med(&Figures::p50), med(&Figures::p99), med(&Figures::p999), med(&Figures::rate)};
}

inline void Print(const char* what, int callers, const Figures& f) {
    std::printf("%-11s callers=%-2d p50 %7.2f us  p99 %8.2f us  p99.9 %8.2f us  %9.0f calls/s\n", what, callers, f.p50,
                f.p99, f.p999, f.rate);
}

// The bare round trip: one thread busy-polling a bounded queue.
class BarePoller {
public:
    BarePoller() : queue_(512, common::kMpmcBounded), thread_([this] { Loop(); }) {}
    ~BarePoller() {
        stop_.store(true);
        thread_.join();
        Task* t = nullptr;
        while (queue_.pop(t)) t->Run();
    }
    // Idle, the poller sleeps: it must not take a core from the client
    // thread while the blocking calls are measured.
    void SetActive(bool on) { active_.store(on); }
    void Call() {
        std::promise<void> done;
        std::future<void> f = done.get_future();
        Task* t = MakeTask(std::function<void()>([&done] { done.set_value(); }));
        while (!queue_.try_push(t)) std::this_thread::yield();
        f.wait();
    }

    // The same hand-over, the caller sleeping on the blocking calls' waiter
    // (condition variable and mutex) instead of a future: shows what the
    // waiter itself costs.
    void CallOnWaiter() {
        SyncToAsyncHelper waiter;
        TellAsyncContext ctx(nullptr);
        waiter.SetResumeCBToAsyncCtx(&ctx);
        Task* t = MakeTask(std::function<void()>([&ctx] { ctx.Complete(0); }));
        while (!queue_.try_push(t)) std::this_thread::yield();
        waiter.WaitCond();
    }

private:
    void Loop() {
        Task* t = nullptr;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (!active_.load(std::memory_order_relaxed)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else if (queue_.pop(t)) {
                t->Run();
            }
        }
    }
    common::MpmcQueue<Task*> queue_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> active_{false};
    std::thread thread_;
};

}  // namespace moruk::tevo::streamfs::client::testing
