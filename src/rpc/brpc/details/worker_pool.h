// The pool of threads that runs handlers, done closures and the reads of
// resumed connections. The process has one (RunInWorker, runtime.h); a test
// may build its own to hold a worker at a chosen point.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brpc::details {

class WorkerPool {
public:
    struct Options {
        // Workers that never leave; 0: bthread_concurrency (read at start and
        // by the watcher, so the flag may be raised at run time).
        int threads = 0;
        // A worker that ran out of tasks polls this long before it sleeps.
        int64_t spin_us = 50;
        // A spare worker leaves after this long without work.
        int64_t spare_idle_ms = 10000;
        // Called on every round of a worker's poll for tasks (tests: holds a
        // polling worker as if it were not scheduled).
        std::function<void()> on_spin;
    };

    explicit WorkerPool(Options options);
    // Runs what is queued, then ends every thread. The process's pool lives
    // on (workers may still run at exit).
    ~WorkerPool();

    void Submit(std::function<void()> task);

    // Workers asleep waiting for tasks (for tests).
    int IdleCount();

private:
    void GrowLocked();
    void Spawn(bool spare);
    void Work(bool spare);
    void Watch();

    const Options _options;
    std::mutex _mu;
    std::condition_variable _cv;       // tasks for sleeping workers
    std::condition_variable _gone_cv;  // a thread ended (the destructor waits)
    std::deque<std::function<void()>> _tasks;
    int _idle = 0;
    int _threads = 0;
    int _core = 0;  // workers that never leave
    bool _stop = false;
    std::atomic<int> _queued{0};    // tasks in _tasks, readable without the lock
    std::atomic<int> _spinning{0};  // workers polling for work
    uint64_t _started = 0;
    std::thread _watcher;
};

}  // namespace brpc::details
