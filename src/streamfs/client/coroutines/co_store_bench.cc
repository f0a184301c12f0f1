// 4 KiB chunk reads and appends through the chunk-store calls beside the
// same asynchronous operations called directly, on one in-memory chunk
// client driven by the client thread; the difference per call is printed
// beside one coroutine switch (a suspension and its resume) measured in the
// same run. Goal: the overhead at most 100 switches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/coroutine/coroutine.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/client.h"
#include "streamfs/client/coroutines/co_store.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::AnonymousCoroutine;
using common::coroutine::CoroutineBase;
using testing::MemChunkClient;

constexpr uint32_t kIo = 4096;
constexpr uint32_t kBatch = 1000;  // calls per job, so the hop onto the thread is shared

struct Env {
    Env() {
        store::cc::ChunkClientSetUseBrpc();
        if (Client::GlobalInit(1) != 0) std::abort();
        ChunkClientWrapper::SetFactoryForTest(&MemChunkClient::Make);
        client = Client::CreateInstance("bench");
        client->Start();
        OnThread([&] { cc = client->chunk_client(); });
        mem = dynamic_cast<MemChunkClient*>(cc.get());
        read_chunk = mem->AddChunk(std::string(kIo, 'r'));
    }
    ~Env() {
        client->Stop();
        ChunkClientWrapper::SetFactoryForTest(nullptr);
    }
    template <typename F>
    void OnThread(F fn) {
        std::promise<void> done;
        if (!client->SubmitJob(
                [&] {
                    fn();
                    done.set_value();
                },
                kJobPrioCaller))
            std::abort();
        done.get_future().get();
    }
    // Runs body as a coroutine on the client thread and waits for it.
    void InCoroutine(std::function<void(CoroutineBase*)> body) {
        std::promise<void> done;
        OnThread([&] {
            auto co = std::make_shared<AnonymousCoroutine>([&](std::weak_ptr<CoroutineBase> self) {
                body(self.lock().get());
                return 0;
            });
            co->set_stack_pool(&common::coroutine::StackPool::Default());
            client->co_env()->Spawn(co, [&](CoroutineBase*, int) { done.set_value(); });
        });
        done.get_future().get();
    }

    std::shared_ptr<Client> client;
    cc_wrapper_ref_t cc;
    MemChunkClient* mem = nullptr;
    uint64_t read_chunk = 0;
};

Env& TheEnv() {
    static Env* env = new Env();  // lives to the process's end
    return *env;
}

double g_ns[4] = {};  // per call: read direct, read call, append direct, append call
double g_switch_ns = 0;

// Times batches of kBatch calls made by batch(chunk) on a chunk that
// prepare() gives (and that is dropped after), and reports the mean per call
// into slot.
template <typename Prepare, typename Batch>
void Measure(benchmark::State& state, int slot, Prepare prepare, Batch batch) {
    Env& env = TheEnv();
    uint64_t calls = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        const uint64_t chunk = prepare(env);
        const auto t0 = std::chrono::steady_clock::now();
        batch(env, chunk);
        spent += std::chrono::steady_clock::now() - t0;
        calls += kBatch;
        if (chunk != env.read_chunk) env.mem->DropChunk(chunk);
    }
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()) /
                      static_cast<double>(calls);
    g_ns[slot] = ns;
    state.counters["ns_per_call"] = ns;
    state.SetItemsProcessed(static_cast<int64_t>(calls));
    state.SetBytesProcessed(static_cast<int64_t>(calls) * kIo);
}

uint64_t ReadChunk(Env& env) { return env.read_chunk; }
uint64_t NewChunk(Env& env) { return env.mem->AddChunk(""); }

// Submits ctx on the client thread and runs its completion by polling the
// client right away, as the loop would.
template <typename Ctx>
void SubmitAndPoll(Env& env, int (ChunkClientWrapper::*op)(Ctx*), Ctx* ctx) {
    bool done = false;
    ctx->arg = &done;
    ctx->callback = [](Ctx* c) { *static_cast<bool*>(c->arg) = true; };
    if (((*env.cc).*op)(ctx) != 0) std::abort();
    while (!done) env.cc->ProcessCompletion(1);
    if (ctx->ret != 0) std::abort();
}

void BM_ReadDirect(benchmark::State& state) {
    std::vector<char> buf(kIo);
    Measure(state, 0, ReadChunk, [&](Env& env, uint64_t chunk) {
        env.OnThread([&] {
            for (uint32_t i = 0; i < kBatch; ++i) {
                cc::AioReadChunkContext ctx;
                ctx.chunk_id = chunk;
                ctx.length = kIo;
                ctx.io_flag = 0x10;
                SubmitAndPoll(env, &ChunkClientWrapper::AioReadChunk, &ctx);
                ctx.data.copy_to(buf.data(), kIo);
            }
        });
    });
}
BENCHMARK(BM_ReadDirect)->UseRealTime();

void BM_ReadCall(benchmark::State& state) {
    std::vector<char> buf(kIo);
    Measure(state, 1, ReadChunk, [&](Env& env, uint64_t chunk) {
        env.InCoroutine([&](CoroutineBase* me) {
            uint32_t len = 0;
            for (uint32_t i = 0; i < kBatch; ++i) {
                if (me->Call(std::make_shared<CoReadChunk_Store>(env.cc, chunk, 0, kIo, buf.data(), &len)) != 0)
                    std::abort();
            }
        });
    });
}
BENCHMARK(BM_ReadCall)->UseRealTime();

void BM_AppendDirect(benchmark::State& state) {
    const std::vector<char> src(kIo, 'a');
    Measure(state, 2, NewChunk, [&](Env& env, uint64_t chunk) {
        env.OnThread([&] {
            for (uint32_t i = 0; i < kBatch; ++i) {
                cc::AioAppendChunkContext ctx;
                ctx.chunk_id = chunk;
                ctx.offset = i * kIo;
                ctx.length = kIo;
                ctx.io_flag = 0x10;
                ctx.data.append(src.data(), kIo);
                SubmitAndPoll(env, &ChunkClientWrapper::AioAppendChunk, &ctx);
            }
        });
    });
}
BENCHMARK(BM_AppendDirect)->UseRealTime();

void BM_AppendCall(benchmark::State& state) {
    const std::vector<char> src(kIo, 'a');
    Measure(state, 3, NewChunk, [&](Env& env, uint64_t chunk) {
        env.InCoroutine([&](CoroutineBase* me) {
            for (uint32_t i = 0; i < kBatch; ++i) {
                if (me->Call(std::make_shared<CoAppendChunk_Store>(env.cc, chunk, i * kIo, kIo, src.data())) != 0)
                    std::abort();
            }
        });
    });
}
BENCHMARK(BM_AppendCall)->UseRealTime();

// One suspension and its resume on one thread, the unit of the goal.
void BM_CoroutineSwitch(benchmark::State& state) {
    const uint32_t sign = common::coroutine::GetSign();
    bool stop = false;
    auto co = std::make_shared<AnonymousCoroutine>([&](std::weak_ptr<CoroutineBase> self) {
        CoroutineBase* me = self.lock().get();
        while (!stop) me->Suspend(sign);
        return 0;
    });
    co->Prepare();
    co->Run();
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t n = 0;
    for (auto _ : state) {
        co->Resume(sign);
        ++n;
    }
    g_switch_ns = static_cast<double>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                          .count()) /
                  static_cast<double>(n);
    stop = true;
    co->Resume(sign);
}
BENCHMARK(BM_CoroutineSwitch);

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main(int argc, char** argv) {
    using namespace moruk::tevo::streamfs::client;
    // As in service: trace lines are off, so their texts are never built.
    moruk::tevo::Logger::core_severity_level.store(2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_switch_ns > 0) {
        const double read_over = g_ns[1] - g_ns[0];
        const double append_over = g_ns[3] - g_ns[2];
        std::printf("coroutine switch: %.1f ns\n", g_switch_ns);
        std::printf("read 4 KiB:   direct %.0f ns, call %.0f ns, overhead %.0f ns = %.1f switches (goal <= 100)\n",
                    g_ns[0], g_ns[1], read_over, read_over / g_switch_ns);
        std::printf("append 4 KiB: direct %.0f ns, call %.0f ns, overhead %.0f ns = %.1f switches (goal <= 100)\n",
                    g_ns[2], g_ns[3], append_over, append_over / g_switch_ns);
    }
    return 0;
}
