// The only way into the client thread: jobs queued from any thread at one of
// two priorities, run by the client thread a bounded number per call, and the
// one-shot timers of the client's coroutines. A full queue refuses a job at
// once; nothing waits for room. A queued job ends the client thread's idle
// wait (idle()).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/executor/idle_waiter.h"
#include "common/executor/mpmc_queue.h"
#include "common/executor/task.h"
#include "common/timer/local_timer.h"

namespace moruk::tevo::streamfs::client {

enum JobPrio : uint32_t {
    kJobPrioCoroutine = 0,  // coroutine starts and resumptions of the client
    kJobPrioCaller = 1,     // blocking calls of other threads
};

// Priority to queue capacity in jobs: 0 → 65536, 1 → 512.
const std::map<uint64_t, uint64_t>& PrioritySizeTable();

class WorkQueue;

// A timer of the work queue: a copy of the function, run once when due or
// dropped when cancelled; frees itself either way.
class TimerCtx : public common::LocalTimerContext {
public:
    TimerCtx(WorkQueue* owner, std::function<void()> fn) : owner_(owner), fn_(std::move(fn)) {}
    void Run(uint64_t timer_id) override;
    void Cancel(uint64_t timer_id) override;

private:
    friend class WorkQueue;
    WorkQueue* owner_;  // null once the queue is gone: then it only frees itself
    std::function<void()> fn_;
};

class WorkQueue {
public:
    using Job = common::threadpool::detail::Task;

    // One bounded queue per entry of the priority size table, every node
    // allocated here (std::bad_alloc when they cannot be had).
    // `idle`: the client thread's idle wait (tests: a wait only a job ends).
    explicit WorkQueue(common::IdleWaiter::Policy idle = {});
    // Destroys every job still queued, unrun. Timers still pending become
    // inert (see CancelTimers).
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Any thread. False (the copy released at once) when there is no queue
    // for prio or it is full.
    bool SubmitJob(std::function<void()> fn, JobPrio prio);
    // Any thread: a coroutine resumption, never refused. Beyond the
    // priority-0 queue's room it waits on an overflow list that Process
    // drains right after the priority-0 queue.
    void SubmitResume(std::function<void()> fn);

    // Client thread only: runs the calling thread's due timers, then makes
    // exactly n attempts, each running one job: priority 0 first, then the
    // overflowed resumptions, then priority 1. Returns the jobs and timers
    // of this queue that ran.
    uint64_t Process(uint64_t n);

    // The client thread's wait when idle; every job queued ends it.
    common::IdleWaiter& idle() { return *idle_; }

    // Client thread only: a one-shot timer on the calling thread's local
    // timer; its id.
    uint64_t AddTimer(uint64_t delay_ms, std::function<void()> fn);
    // On the thread that armed them: cancels every pending timer of this
    // queue (their functions are dropped uncalled). The client thread calls
    // it at its end, since its local timer outlives nothing of it.
    void CancelTimers();
    // Any thread.
    size_t pending_timers() const { return timer_count_.load(std::memory_order_acquire); }

private:
    friend class TimerCtx;
    bool PopOverflow(Job** job);
    void Forget(uint64_t timer_id);

    std::unique_ptr<common::MpmcQueue<Job*>> queues_[2];
    std::atomic<uint64_t> overflowed_{0};
    std::mutex overflow_mu_;
    std::deque<Job*> overflow_;                      // under overflow_mu_
    std::unordered_map<uint64_t, TimerCtx*> timers_;  // arming thread only
    std::atomic<size_t> timer_count_{0};
    uint64_t fired_ = 0;  // arming thread only: timers run
    // Shared with each submitter until its wake is done: the job it queued
    // may release the queue before the submitter's call returns.
    std::shared_ptr<common::IdleWaiter> idle_;
};

}  // namespace moruk::tevo::streamfs::client
