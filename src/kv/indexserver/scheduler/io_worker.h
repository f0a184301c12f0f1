// One I/O worker thread: a polling loop over its routines, the actions that
// any thread queues to it and the completions it queues for itself. Idle
// past a short spell, it waits in bounded waits (its routines are polled
// after each) that a queued action ends at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "common/error/error.h"
#include "common/executor/idle_waiter.h"
#include "common/executor/mpmc_queue.h"

namespace moruk::tevo::kv::indexserver::perf {
struct ThreadCounters;
}  // namespace moruk::tevo::kv::indexserver::perf

namespace moruk::tevo::kv::indexserver::scheduler {

class AsyncAction {
public:
    virtual ~AsyncAction() = default;
    virtual void operator()() const = 0;
    virtual uint64_t Hash() const = 0;
};

using ActionPtr = std::shared_ptr<AsyncAction>;

struct HashedFunctionalAsync {
    std::function<void()> func;
    uint64_t hash = 0;
};

struct FunctionalHash {
    uint64_t operator()(const HashedFunctionalAsync& f) const { return f.hash; }
};

template <typename Payload, typename HashPolicy>
class AioAction final : public AsyncAction {
public:
    explicit AioAction(std::unique_ptr<Payload> payload) : payload_(std::move(payload)) {}
    void operator()() const override { payload_->func(); }
    uint64_t Hash() const override { return HashPolicy()(*payload_); }

private:
    std::unique_ptr<Payload> payload_;
};

using FunctionalAction = AioAction<HashedFunctionalAsync, FunctionalHash>;

// A per-worker polling hook; Init and Destroy run on the worker thread.
class Routine {
public:
    virtual ~Routine() = default;
    virtual int Init(int worker_index) { return 0; }
    // How much work this call did; a negative result counts as none.
    virtual int CycleRun() = 0;
    virtual void Destroy() {}
};

class IoWorker;

struct IoWorkerContext {
    IoWorker* io_worker = nullptr;
    std::function<void(unsigned, int)> init_done;
};

namespace detail {
inline thread_local IoWorker* tls_worker = nullptr;
}  // namespace detail

class IoWorker {
public:
    static constexpr int kMaxActionsPerTurn = 6;
    static constexpr int kCompletionsPerTurn = 4;
    static constexpr int kCompletionsPerBusyTurn = 2;  // when 4 or more actions ran

    IoWorker(uint32_t index, uint32_t reserve, common::IdleWaiter::Policy idle = {});
    ~IoWorker();
    IoWorker(const IoWorker&) = delete;
    IoWorker& operator=(const IoWorker&) = delete;

    // Before Start only.
    void AddRoutine(std::unique_ptr<Routine> routine);
    // init_done runs on the new thread with (index, status of the routines'
    // Init); it is dropped uncalled when no thread could be made.
    common::Error Start(std::function<void(unsigned, int)>&& init_done);
    void Stop();
    // Not on the worker itself.
    void Join();

    // False, and the work is dropped unrun, once the worker is stopped. Work
    // accepted but still queued when the worker's loop ends is released unrun
    // on the worker before its thread ends, so whatever it owns (a
    // transaction's answer) goes out before Join returns.
    bool Schedule(const ActionPtr& action);
    bool Schedule(std::function<void()>&& func);
    bool ScheduleTl(const ActionPtr& action);
    bool ScheduleTl(std::function<void()>&& func);
    // The worker thread only.
    bool ScheduleComplete(const std::function<void()>& func);
    bool ScheduleComplete(std::function<void()>&& func);

    uint32_t Index() const { return index_; }

    static IoWorker* GetTlsWorker() { return detail::tls_worker; }
    static int GetTlsIndex() {
        IoWorker* w = detail::tls_worker;
        return w ? static_cast<int>(w->index_) : -1;
    }

private:
    friend class IoWorkerTestPeer;

    static void* RunThread(void* context);
    void Run(std::function<void(unsigned, int)> init_done);
    // One turn: routines, up to 6 actions, then up to 4 completions (2 after a
    // busy turn). Returns the work done.
    int Turn(perf::ThreadCounters& counters);
    int InitRoutines();
    int CycleRoutines();
    void DestroyRoutines();
    int ConsumeAction(int n);
    int ResponseAction(int n);
    // After the loop: releases, unrun, every action still queued, also those
    // of pushes that raced with the stop, and the completions.
    void ReleaseQueued();
    void ReleaseQueuedActions();
    ActionPtr Wrap(std::function<void()>&& func);

    uint32_t index_;
    std::vector<std::unique_ptr<Routine>> routines_;
    pthread_t thread_ = 0;
    std::atomic<bool> stop_{false};
    // Schedule calls under way, counted from before their stop test until
    // after their push. With stop_ (both sequentially consistent) it tells
    // the ending worker when no push can still land behind its last look at
    // the queue.
    std::atomic<int> pushers_{0};
    // Lock-free, multi-producer; `reserve` nodes preallocated, more allocated
    // on demand, popped nodes recycled. Every shared field is atomic, so the
    // queue is also clean under ThreadSanitizer.
    common::MpmcQueue<ActionPtr*> action_queue_;
    std::deque<std::function<void()>> complete_queue_;
    // Schedule and Stop end its waits.
    common::IdleWaiter idle_;
};

}  // namespace moruk::tevo::kv::indexserver::scheduler
