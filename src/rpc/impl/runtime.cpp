#include "brpc/details/runtime.h"

#include <gflags/gflags.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <pthread.h>
#include <mutex>
#include <thread>

#include "brpc/details/socket.h"
#include "brpc/details/worker_pool.h"
#include "butil/time.h"

DEFINE_int32(bthread_concurrency, 9, "Number of worker threads of the RPC library");

namespace brpc::details {

namespace {

thread_local bool tls_in_worker = false;

}  // namespace

WorkerPool::WorkerPool(Options options) : _options(std::move(options)) {
    {
        std::lock_guard<std::mutex> lk(_mu);
        GrowLocked();
    }
    _watcher = std::thread([this] { Watch(); });
}

WorkerPool::~WorkerPool() {
    std::unique_lock<std::mutex> lk(_mu);
    _stop = true;
    _cv.notify_all();
    _gone_cv.notify_all();
    lk.unlock();
    _watcher.join();
    lk.lock();
    _gone_cv.wait(lk, [this] { return _threads == 0; });
}

void WorkerPool::Submit(std::function<void()> task) {
    std::unique_lock<std::mutex> lk(_mu);
    _tasks.push_back(std::move(task));
    _queued.fetch_add(1, std::memory_order_release);
    // A polling worker looks at the queue under the lock once its poll ends,
    // so each takes one task without the cost of a wake-up. Tasks beyond
    // those wake a sleeping worker: a poller that is not scheduled, or whose
    // task blocks, must not hold the others back while workers sleep.
    if (_idle > 0 &&
        static_cast<int>(_tasks.size()) > _spinning.load(std::memory_order_acquire)) {
        lk.unlock();
        _cv.notify_one();
    }
}

int WorkerPool::IdleCount() {
    std::lock_guard<std::mutex> lk(_mu);
    return _idle;
}

// The process's pool may be raised through the flag at run time; no pool
// shrinks below its core.
void WorkerPool::GrowLocked() {
    int n = _options.threads;
    if (n <= 0) n = FLAGS_bthread_concurrency;
    if (n <= 0) n = 9;
    while (_core < n) {
        ++_core;
        Spawn(false);
    }
}

void WorkerPool::Spawn(bool spare) {
    ++_threads;
    std::thread([this, spare] { Work(spare); }).detach();
}

void WorkerPool::Work(bool spare) {
    pthread_setname_np(pthread_self(), "rpc_worker");
    tls_in_worker = true;
    std::unique_lock<std::mutex> lk(_mu);
    for (;;) {
        if (_tasks.empty() && !_stop) {
            // Under load tasks come back-to-back: poll briefly before
            // sleeping, as a wake-up costs more than the wait.
            lk.unlock();
            _spinning.fetch_add(1, std::memory_order_acq_rel);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(_options.spin_us);
            for (;;) {
                if (_options.on_spin) _options.on_spin();
                if (_queued.load(std::memory_order_acquire) != 0 ||
                    std::chrono::steady_clock::now() >= until) {
                    break;
                }
                __builtin_ia32_pause();
            }
            _spinning.fetch_sub(1, std::memory_order_acq_rel);
            lk.lock();
        }
        while (_tasks.empty()) {
            if (_stop) {
                --_threads;
                _gone_cv.notify_all();
                return;
            }
            ++_idle;
            // Spare workers leave after a while without work.
            bool timed_out = _cv.wait_for(lk, std::chrono::milliseconds(_options.spare_idle_ms)) ==
                             std::cv_status::timeout;
            --_idle;
            if (spare && timed_out && _tasks.empty() && !_stop) {
                --_threads;
                return;
            }
        }
        std::function<void()> task = std::move(_tasks.front());
        _tasks.pop_front();
        _queued.fetch_sub(1, std::memory_order_relaxed);
        ++_started;
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
    }
}

// Adds a spare worker when tasks wait and no task was picked up for a whole
// period: every worker is then blocked in a long task.
void WorkerPool::Watch() {
    uint64_t last = 0;
    std::unique_lock<std::mutex> lk(_mu);
    for (;;) {
        if (_gone_cv.wait_for(lk, std::chrono::milliseconds(5), [this] { return _stop; })) return;
        GrowLocked();
        if (!_tasks.empty() && _idle == 0 && _started == last && _threads < 1024) Spawn(true);
        last = _started;
    }
}

namespace {

class TimerThread {
public:
    static TimerThread& Instance() {
        static TimerThread* t = new TimerThread();
        return *t;
    }

    uint64_t Add(int64_t abstime_us, std::function<void()> fn) {
        std::unique_lock<std::mutex> lk(_mu);
        uint64_t id = ++_next_id;
        auto it = _timers.emplace(std::make_pair(abstime_us, id), std::move(fn)).first;
        _index.emplace(id, it->first);
        bool earliest = it == _timers.begin();
        lk.unlock();
        if (earliest) _cv.notify_one();
        return id;
    }

    bool Cancel(uint64_t id) {
        std::lock_guard<std::mutex> lk(_mu);
        auto it = _index.find(id);
        if (it == _index.end()) return false;
        _timers.erase(it->second);
        _index.erase(it);
        return true;
    }

private:
    TimerThread() {
        std::thread([this] { Run(); }).detach();
    }

    void Run() {
        std::unique_lock<std::mutex> lk(_mu);
        for (;;) {
            if (_timers.empty()) {
                _cv.wait(lk);
                continue;
            }
            auto it = _timers.begin();
            int64_t now = butil::monotonic_time_us();
            if (it->first.first > now) {
                _cv.wait_for(lk, std::chrono::microseconds(it->first.first - now));
                continue;
            }
            std::function<void()> fn = std::move(it->second);
            _index.erase(it->first.second);
            _timers.erase(it);
            lk.unlock();
            fn();
            lk.lock();
        }
    }

    std::mutex _mu;
    std::condition_variable _cv;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> _timers;
    std::map<uint64_t, std::pair<int64_t, uint64_t>> _index;
    uint64_t _next_id = 0;
};

}  // namespace

void RunInWorker(std::function<void()> task) {
    // Leaked on purpose: workers may still run at process exit.
    static WorkerPool* pool = new WorkerPool(WorkerPool::Options{});
    pool->Submit(std::move(task));
}
bool InWorker() { return tls_in_worker; }

uint64_t TimerAdd(int64_t abstime_us, std::function<void()> fn) {
    return TimerThread::Instance().Add(abstime_us, std::move(fn));
}
bool TimerCancel(uint64_t id) { return TimerThread::Instance().Cancel(id); }

}  // namespace brpc::details

extern "C" int bthread_usleep(uint64_t microseconds) {
    if (microseconds > 0) brpc::details::BeforeBlocking();
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return 0;
}

extern "C" {
int tevo_brpc_link_runtime = 0;
}
