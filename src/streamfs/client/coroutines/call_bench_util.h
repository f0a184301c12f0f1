// What the call benchmarks share: the flag a waiting caller sleeps on until
// the client thread raises it, and a plain asynchronous call of the RPC
// library whose completion goes back to the client thread as a job, as the
// call frame's resume goes.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "brpc/controller.h"
#include "common/coroutine/test_coroutine_env.h"

namespace moruk::tevo::streamfs::client::bench {

struct Flag {
    std::atomic<bool> up{false};
    void Raise() {
        up.store(true, std::memory_order_release);
        up.notify_one();
    }
    void Wait() {
        while (!up.load(std::memory_order_acquire)) up.wait(false, std::memory_order_acquire);
        up.store(false, std::memory_order_relaxed);
    }
};

template <typename Request, typename Response>
struct PlainCall {
    brpc::Controller cntl;
    Request request;
    Response response;
};

// On an RPC-library thread.
template <typename Call>
void PlainDone(Call* call, common::coroutine::TestCoroutineEnv* env, Flag* flag) {
    env->Run([call, flag] {
        benchmark::DoNotOptimize(call->response.r());
        delete call;
        flag->Raise();
    });
}

inline double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace moruk::tevo::streamfs::client::bench
