#include "kv/indexserver/scheduler/io_worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "brpc/write_batch.h"
#include "common/affinity/affinity_list.h"
#include "common/perf_clock.h"
#include "kv/indexserver/perf/thread_counters.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver::scheduler {

namespace {
int64_t NowNs() { return static_cast<int64_t>(common::PerfClock::FioNow()); }
time_t NowSecond() { return static_cast<time_t>(NowNs() / 1000000000); }
}  // namespace

IoWorker::IoWorker(uint32_t index, uint32_t reserve, common::IdleWaiter::Policy idle)
    : index_(index), action_queue_(reserve), idle_(std::move(idle)) {}

IoWorker::~IoWorker() {
    Stop();
    Join();
    complete_queue_.clear();
    // A worker whose thread never ran still holds what was queued to it.
    ReleaseQueuedActions();
    routines_.clear();
}

void IoWorker::AddRoutine(std::unique_ptr<Routine> routine) {
    routines_.push_back(std::move(routine));
}

common::Error IoWorker::Start(std::function<void(unsigned, int)>&& init_done) {
    if (thread_ != 0) return common::Error(114, "Worker thread already started.");

    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        TEVO_LOG(index_logger, fatal, "pthread_attr_init errno=" << ret);
        return common::Error(ret);
    }

    const int cpu = common::affinity_list::SelectOneCPU();
    const unsigned hw = std::thread::hardware_concurrency();
    if (cpu >= 0 && static_cast<unsigned>(cpu) < hw) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ret = pthread_attr_setaffinity_np(&attr, sizeof(set), &set);
        if (ret != 0) TEVO_LOG(index_logger, warning, "pthread_attr_setaffinity_np errno=" << ret);
    }

    auto* context = new IoWorkerContext{this, std::move(init_done)};
    pthread_t thread = 0;
    ret = pthread_create(&thread, &attr, &IoWorker::RunThread, context);
    if (ret != 0) {
        TEVO_LOG(index_logger, error, "pthread_create errno=" << ret);
        delete context;
        pthread_attr_destroy(&attr);
        return common::Error(ret);
    }
    thread_ = thread;

    const std::string name = fmt::format("ioworker-{}", index_);
    pthread_setname_np(thread_, name.c_str());
    TEVO_LOG(index_logger, info,
             "set thread " << thread_ << " for " << name << " affinity to cpu=" << cpu);
    pthread_attr_destroy(&attr);
    return common::Error();
}

void* IoWorker::RunThread(void* arg) {
    auto* context = static_cast<IoWorkerContext*>(arg);
    TEVO_CHECK(context);
    TEVO_CHECK(context->io_worker);
    IoWorker* worker = context->io_worker;
    std::function<void(unsigned, int)> init_done = std::move(context->init_done);
    detail::tls_worker = worker;
    delete context;
    worker->Run(std::move(init_done));
    return nullptr;
}

void IoWorker::Run(std::function<void(unsigned, int)> init_done) {
    const int status = InitRoutines();
    init_done(index_, status);
    if (status != 0) std::exit(status);

    perf::ThreadCounters* counters = perf::ThreadCounters::GetTlCounter();
    // The server sizes the counters to the worker count before any worker
    // starts; a worker started without them (tests, tools) records into its own.
    std::unique_ptr<perf::ThreadCounters> own;
    if (counters == nullptr) {
        own = std::make_unique<perf::ThreadCounters>();
        counters = own.get();
    }
    do {
        // An idle worker sleeps instead of spinning: on a machine with fewer
        // cores than busy threads the servers it talks to still run (a
        // thread that only yields keeps its core from them). Its routines'
        // traffic is seen within one bounded wait, a queued action at once.
        const uint32_t epoch = idle_.Epoch();
        if (Turn(*counters) > 0) {
            idle_.Worked();
        } else {
            idle_.Idle(epoch);
        }
    } while (!stop_.load());
    DestroyRoutines();
    ReleaseQueued();
}

int IoWorker::Turn(perf::ThreadCounters& counters) {
    // The answers of this turn's work leave together, one write per
    // connection, instead of one system call each.
    brpc::ScopedWriteBatch batch;
    const int64_t t0 = NowNs();
    const int r = CycleRoutines();
    const int64_t t1 = NowNs();
    const int a = ConsumeAction(kMaxActionsPerTurn);
    const int64_t t2 = NowNs();
    int c = kCompletionsPerTurn;
    if (a > 0) {
        counters.averages_[perf::ThreadCounters::kActions].Add(t2 - t1, NowSecond());
        if (a >= 4) c = kCompletionsPerBusyTurn;
    }
    const int d = ResponseAction(c);
    if (d > 0) {
        counters.averages_[perf::ThreadCounters::kCompletions].Add(NowNs() - t2, NowSecond());
    }
    const int work = r + a + d;
    if (work > 0) counters.sums_[perf::ThreadCounters::kTurn].Add(NowNs() - t0, NowSecond());
    return work;
}

int IoWorker::InitRoutines() {
    for (auto& routine : routines_) {
        const int status = routine->Init(static_cast<int>(index_));
        if (status != 0) return status;
    }
    return 0;
}

int IoWorker::CycleRoutines() {
    int sum = 0;
    for (auto& routine : routines_) {
        const int n = routine->CycleRun();
        if (n > 0) sum += n;
    }
    return sum;
}

void IoWorker::DestroyRoutines() {
    for (auto it = routines_.rbegin(); it != routines_.rend(); ++it) (*it)->Destroy();
}

int IoWorker::ConsumeAction(int n) {
    if (n < 1) return 0;
    int taken = 0;
    ActionPtr* holder = nullptr;
    while (taken < n && action_queue_.pop(holder)) {
        ++taken;
        if (holder == nullptr) continue;
        ActionPtr action = std::move(*holder);
        delete holder;
        (*action)();
    }
    return taken;
}

int IoWorker::ResponseAction(int n) {
    if (complete_queue_.empty() || n < 1) return 0;
    int ran = 0;
    while (ran < n && !complete_queue_.empty()) {
        std::function<void()> func = std::move(complete_queue_.front());
        complete_queue_.pop_front();
        func();
        ++ran;
    }
    return ran;
}

void IoWorker::ReleaseQueuedActions() {
    ActionPtr* holder = nullptr;
    while (action_queue_.pop(holder)) delete holder;
}

void IoWorker::ReleaseQueued() {
    // stop_ is set: a push that has not yet passed its stop test is refused,
    // one that has is counted until it has pushed.
    for (;;) {
        ReleaseQueuedActions();
        if (pushers_.load() == 0) break;
        std::this_thread::yield();
    }
    ReleaseQueuedActions();
    complete_queue_.clear();
}

ActionPtr IoWorker::Wrap(std::function<void()>&& func) {
    TEVO_CHECK(func);
    auto payload = std::make_unique<HashedFunctionalAsync>();
    payload->func = std::move(func);
    return std::make_shared<FunctionalAction>(std::move(payload));
}

bool IoWorker::Schedule(const ActionPtr& action) {
    TEVO_CHECK(action);
    auto holder = std::make_unique<ActionPtr>(action);
    struct Pushing {
        explicit Pushing(std::atomic<int>& n) : n(n) { n.fetch_add(1); }
        ~Pushing() { n.fetch_sub(1); }
        std::atomic<int>& n;
    } pushing(pushers_);
    if (stop_.load()) return false;
    // A push only fails by std::bad_alloc.
    action_queue_.push(holder.get());
    holder.release();
    idle_.Notify();
    return true;
}

bool IoWorker::Schedule(std::function<void()>&& func) { return Schedule(Wrap(std::move(func))); }

// The queue is unbounded, so there is never a full queue to make room in by
// running an action here: the same as Schedule.
bool IoWorker::ScheduleTl(const ActionPtr& action) { return Schedule(action); }

bool IoWorker::ScheduleTl(std::function<void()>&& func) {
    return ScheduleTl(Wrap(std::move(func)));
}

bool IoWorker::ScheduleComplete(const std::function<void()>& func) {
    TEVO_CHECK(func);
    if (stop_.load(std::memory_order_relaxed)) return false;
    complete_queue_.push_back(func);
    return true;
}

bool IoWorker::ScheduleComplete(std::function<void()>&& func) {
    TEVO_CHECK(func);
    if (stop_.load(std::memory_order_relaxed)) return false;
    complete_queue_.push_back(std::move(func));
    return true;
}

void IoWorker::Stop() {
    stop_.store(true);
    idle_.Notify();
}

void IoWorker::Join() {
    Stop();
    if (thread_ != 0) {
        pthread_join(thread_, nullptr);
        thread_ = 0;
    }
}

}  // namespace moruk::tevo::kv::indexserver::scheduler
