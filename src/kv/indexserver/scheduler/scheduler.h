// The process-wide pool of I/O workers: sizes it, starts it behind an init
// barrier, binds every shard to one worker for good and queues work to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error/error.h"
#include "kv/indexserver/scheduler/io_worker.h"

namespace moruk::tevo::kv::indexserver::scheduler {

using RoutineFactory = std::function<std::unique_ptr<Routine>()>;

// The start barrier: every worker reports its routines' init status once.
struct WaitWorkerInitDone {
    explicit WaitWorkerInitDone(uint32_t n) : nworkers(n) {}

    void Report(unsigned index, int status);
    // The status of the lowest failing worker index, or 0.
    int Wait();

    uint32_t nworkers;
    std::mutex mutex;
    std::condition_variable cond;
    std::map<unsigned, int> init_map;
};

class Scheduler {
public:
    // The worker count from the published configuration view.
    Scheduler();
    // A fixed worker count, for tools and tests.
    explicit Scheduler(uint32_t worker_count);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    static uint32_t CalculateWorkerCount();
    // hw: hardware threads (0 when unknown); requested: index_io_threads.
    static uint32_t CalculateWorkerCount(unsigned hw, int64_t requested);

    uint32_t WorkerCount() const { return worker_count_; }

    void AddRoutineFactor(RoutineFactory&& factory);
    common::Error Start();
    void Stop();
    void Join();

    // The shard's worker index, bound on first use to shard modulo the count.
    uint32_t ShardWorkerIndex(int shard);
    IoWorker* GetWorkerByShard(int shard);
    // False when the function is empty, the pool has not started, or the
    // shard's worker has stopped (the function is then destroyed unrun).
    bool ScheduleByShard(int shard, std::function<void()>&& func);
    // The same with an action the caller built (null: false).
    bool ScheduleByShard(int shard, const ActionPtr& action);

    IoWorker* GetWorker(size_t hash) const;
    bool Schedule(const ActionPtr& action);
    bool Schedule(size_t hash, std::function<void()>&& func);

    // A copy of the shard-to-worker table.
    std::map<int, unsigned> ShardWorkers() const;

private:
    bool started_ = false;
    uint32_t worker_count_;
    std::vector<RoutineFactory> routine_factories_;
    std::vector<std::unique_ptr<IoWorker>> workers_;
    std::map<int, unsigned> shard_workers_;
    mutable std::mutex shard_mutex_;
    // Shards below kBoundShards already in shard_workers_: their index is
    // found without the mutex on every later call.
    static constexpr int kBoundShards = 1 << 16;
    std::unique_ptr<std::atomic<bool>[]> bound_;
};

int InitializeScheduler();
Scheduler* GetScheduler();
void StopScheduler();
void JoinScheduler();
void ShutdownScheduler();

}  // namespace moruk::tevo::kv::indexserver::scheduler
