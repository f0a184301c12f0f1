/*
 * Moves work from any thread onto the client thread and runs it there together with the client's
 * timers. Submitters push a job and then wake the idle waiter; Process fires due timers, then
 * takes jobs by priority. Timers live on the arming thread's LocalTimer, while timers_ only tracks
 * them, so each TimerCtx deletes itself when run or cancelled.
 */
#include "streamfs/client/work_queue.h"

#include <vector>

namespace moruk::tevo::streamfs::client {

const std::map<uint64_t, uint64_t>& PrioritySizeTable() {
    static const std::map<uint64_t, uint64_t> table = {{kJobPrioCoroutine, 65536}, {kJobPrioCaller, 512}};
    return table;
}

void TimerCtx::Run(uint64_t timer_id) {
    // Owns itself from here on, so the context is freed on every way out, also when fn_ throws.
    std::unique_ptr<TimerCtx> self(this);
    if (owner_ == nullptr) return;
    // Before fn_, so that the function already finds its own timer gone from the pending count.
    owner_->Forget(timer_id);
    ++owner_->fired_;
    fn_();
}

void TimerCtx::Cancel(uint64_t timer_id) {
    std::unique_ptr<TimerCtx> self(this);
    if (owner_ != nullptr) owner_->Forget(timer_id);
}

WorkQueue::WorkQueue(common::IdleWaiter::Policy idle)
    : idle_(std::make_shared<common::IdleWaiter>(std::move(idle))) {
    for (const auto& [prio, capacity] : PrioritySizeTable()) {
        if (prio < std::size(queues_)) {
            queues_[prio] = std::make_unique<common::MpmcQueue<Job*>>(capacity, common::kMpmcBounded);
        }
    }
}

WorkQueue::~WorkQueue() {
    Job* job = nullptr;
    for (auto& q : queues_) {
        while (q && q->pop(job)) Job::Drop(job);
    }
    while (PopOverflow(&job)) Job::Drop(job);
    // The local timer still holds these contexts; without an owner they free themselves later and
    // do not touch the destroyed queue.
    for (auto& [id, ctx] : timers_) ctx->owner_ = nullptr;
}

bool WorkQueue::SubmitJob(std::function<void()> fn, JobPrio prio) {
    if (prio >= std::size(queues_) || !queues_[prio]) return false;
    Job* job = common::threadpool::detail::MakeTask(std::move(fn));
    const std::shared_ptr<common::IdleWaiter> idle = idle_;
    if (queues_[prio]->try_push(job)) {
        idle->Notify();
        return true;
    }
    Job::Drop(job);
    return false;
}

void WorkQueue::SubmitResume(std::function<void()> fn) {
    Job* job = common::threadpool::detail::MakeTask(std::move(fn));
    const std::shared_ptr<common::IdleWaiter> idle = idle_;
    if (!queues_[kJobPrioCoroutine]->try_push(job)) {
        std::lock_guard<std::mutex> g(overflow_mu_);
        overflow_.push_back(job);
        overflowed_.fetch_add(1, std::memory_order_release);
    }
    idle->Notify();
}

bool WorkQueue::PopOverflow(Job** job) {
    // Skips the mutex while nothing has overflowed, which spares Process a lock on each attempt.
    if (overflowed_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> g(overflow_mu_);
    if (overflow_.empty()) return false;
    *job = overflow_.front();
    overflow_.pop_front();
    overflowed_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

uint64_t WorkQueue::Process(uint64_t n) {
    // The local timer may also hold timers of others, so the difference in fired_ counts just this
    // queue's.
    const uint64_t fired = fired_;
    common::LocalTimer::GetInstance()->Process();
    uint64_t ran = fired_ - fired;
    for (uint64_t i = 0; i < n; ++i) {
        Job* job = nullptr;
        if (queues_[kJobPrioCoroutine]->pop(job) || PopOverflow(&job) ||
            (queues_[kJobPrioCaller] && queues_[kJobPrioCaller]->pop(job))) {
            job->Run();
            ++ran;
        }
    }
    return ran;
}

uint64_t WorkQueue::AddTimer(uint64_t delay_ms, std::function<void()> fn) {
    auto ctx = std::make_unique<TimerCtx>(this, std::move(fn));
    const uint64_t id = common::LocalTimer::GetInstance()->StartTimer(delay_ms, ctx.get());
    timers_.emplace(id, ctx.release());
    timer_count_.fetch_add(1, std::memory_order_release);
    return id;
}

void WorkQueue::Forget(uint64_t timer_id) {
    if (timers_.erase(timer_id) != 0) timer_count_.fetch_sub(1, std::memory_order_release);
}

void WorkQueue::CancelTimers() {
    // Cancelling a timer erases it from timers_ through Forget, which would invalidate an iterator
    // over the map, so the ids are copied first.
    std::vector<uint64_t> ids;
    ids.reserve(timers_.size());
    for (const auto& [id, ctx] : timers_) ids.push_back(id);
    common::LocalTimer* timer = common::LocalTimer::GetInstance();
    for (uint64_t id : ids) timer->CancelTimer(id);
}

}  // namespace moruk::tevo::streamfs::client
