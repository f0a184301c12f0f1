#include <benchmark/benchmark.h>

#include "common/coroutine/coroutine.h"
#include "common/coroutine/stack_pool.h"
#include "common/coroutine/test_coroutine_env.h"

namespace moruk::tevo::common::coroutine {
namespace {

// Stack allocation, the Boost coroutine, the first switch and the end.
void BM_CreateRunFinish(benchmark::State& state) {
    for (auto _ : state) {
        auto co = std::make_shared<AnonymousCoroutine>([](std::weak_ptr<CoroutineBase>) { return 1; });
        co->Prepare();
        co->Run();
        benchmark::DoNotOptimize(co->result());
    }
}
BENCHMARK(BM_CreateRunFinish);

// The same with the stack from a pool: no mapping after the first.
void BM_CreateRunFinishPooled(benchmark::State& state) {
    StackPool pool(4);
    for (auto _ : state) {
        auto co = std::make_shared<AnonymousCoroutine>([](std::weak_ptr<CoroutineBase>) { return 1; });
        co->set_stack_pool(&pool);
        co->Prepare();
        co->Run();
        benchmark::DoNotOptimize(co->result());
    }
    state.counters["mapped"] = static_cast<double>(pool.mapped());
}
BENCHMARK(BM_CreateRunFinishPooled);

// One suspension and one resume: two context switches.
void BM_SuspendResume(benchmark::State& state) {
    const uint32_t sign = GetSign();
    bool stop = false;
    auto co = std::make_shared<AnonymousCoroutine>([&](std::weak_ptr<CoroutineBase> self) {
        CoroutineBase* me = self.lock().get();
        while (!stop) me->Suspend(sign);
        return 0;
    });
    co->Prepare();
    co->Run();
    for (auto _ : state) co->Resume(sign);
    stop = true;
    co->Resume(sign);
}
BENCHMARK(BM_SuspendResume);

// A spawn through an environment, the queue hop included.
void BM_SpawnThroughEnv(benchmark::State& state) {
    TestCoroutineEnv env;
    for (auto _ : state) {
        env.Start([](std::weak_ptr<CoroutineBase>) { return 0; });
        env.WaitIdle();
    }
}
BENCHMARK(BM_SpawnThroughEnv);

}  // namespace
}  // namespace moruk::tevo::common::coroutine

BENCHMARK_MAIN();
