// The data path's cost per message over the in-memory kind: rounds of
// SendMessage, the receiver's PollCompletion (whose callback gives every
// message back with ReturnMem) and the sender's PollCompletion for the
// completions, beside the same posts, deliveries and returns made on the kind
// directly in the same run; and an empty PollCompletion beside a direct call
// of the two pollers. Each prints its ratio against its baseline.
#include <benchmark/benchmark.h>

#include <chrono>

#include "network/transport/spine/bench_lib.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/mem_kind.h"

namespace {

using qk_bench::kBenchMsgs;
using qk_bench::Lib;
using qk_bench::Library;

constexpr uint32_t kClientDomain = 0;
constexpr uint32_t kServerDomain = 1;
constexpr uint64_t kMsgsPerRun = 1 << 20;

bool g_direct = false;  // how the receive callback gives messages back

void GiveBack(uint64_t, uint16_t worker, uint8_t, BufVectorT* msgs, int count, void*) {
    qk_ctx_t* ctx = Lib().ctx;
    for (int i = 0; i < count; ++i) {
        if (!g_direct) {
            ReturnMem(&msgs[i]);
            continue;
        }
        auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(msgs[i].iov[0].iov_base) + ctx->rx_wr_off);
        qk_mem::Kind()->return_rx_wr(ctx, &ctx->workers[worker], wr, &msgs[i]);
    }
}

bool Prepare(benchmark::State& state) {
    Library& lib = Lib();
    if (!lib.ok) {
        state.SkipWithError("no running library with the in-memory kind");
        return false;
    }
    RegisterReceiveCallback(lib.link.server->handle, QK_ALL_WORKERS, GiveBack);
    RegisterSendCallback(lib.link.client->handle, nullptr);
    return true;
}

// What the core adds around the kind: the checks, the channel choice and
// the credit, the work request, the hooks and counters, the scheduler and the
// return's region lookup.
bool CoreRound(Library& lib, int batch) {
    int sent = 0;
    Mode m{0, 0, 1};
    if (SendMessage(lib.link.client->handle, 0, lib.msgs, batch, &m, nullptr, &sent) != 0) return false;
    if (PollCompletion(1, QK_SERVICE_SERVER, 0, 64) != batch) return false;
    PollCompletion(0, QK_SERVICE_CLIENT, 0, 64);
    return true;
}

// The same posts, deliveries and returns on the kind alone.
bool DirectRound(Library& lib, int batch) {
    qk_ctx_t* ctx = lib.ctx;
    qk_worker_t* sender = &ctx->workers[0];
    qk_worker_t* receiver = &ctx->workers[1];
    qk_channel_t* ch = &lib.link.client_ch->ch;
    Mode m{0, 0, 1};
    for (int i = 0; i < batch; ++i) {
        auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(lib.msgs[i].iov[0].iov_base) + ctx->tx_wr_off);
        wr->ch = ch;
        wr->tx.send_ctx = nullptr;
        wr->tx.cls = 0;
        if (qk_mem::Kind()->post_send(ctx, sender, ch, wr, &lib.msgs[i], &m) != 0) return false;
    }
    if (qk_mem::PollRxDone(ctx, receiver, kServerDomain, nullptr, 64) != batch) return false;
    qk_mem::PollTxDone(ctx, sender, kClientDomain, nullptr, 64);
    return true;
}

template <class Round>
double NsPerMsg(Library& lib, int batch, Round round, bool* failed) {
    const uint64_t rounds = kMsgsPerRun / static_cast<uint64_t>(batch);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t r = 0; r < rounds; ++r) {
        if (!round(lib, batch)) {
            *failed = true;
            break;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return ns / static_cast<double>(rounds * static_cast<uint64_t>(batch));
}

void BM_SendPollReturnVsKind(benchmark::State& state) {
    if (!Prepare(state)) return;
    Library& lib = Lib();
    const int batch = static_cast<int>(state.range(0));
    double core_ns = 0, direct_ns = 0;
    bool failed = false;
    for (auto _ : state) {
        g_direct = false;
        core_ns += NsPerMsg(lib, batch, CoreRound, &failed);
        g_direct = true;
        direct_ns += NsPerMsg(lib, batch, DirectRound, &failed);
    }
    g_direct = false;
    if (failed) {
        state.SkipWithError("a round lost messages");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["core_Mmsg_s"] = 1e3 / (core_ns / n);
    state.counters["kind_Mmsg_s"] = 1e3 / (direct_ns / n);
    state.counters["core_ns_per_msg"] = (core_ns - direct_ns) / n;
    state.counters["total/kind"] = core_ns / direct_ns;
}
BENCHMARK(BM_SendPollReturnVsKind)
    ->ArgName("batch")
    ->Arg(1)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// An empty PollCompletion beside the two pollers called directly.
void BM_EmptyPollVsPollers(benchmark::State& state) {
    if (!Prepare(state)) return;
    Library& lib = Lib();
    qk_ctx_t* ctx = lib.ctx;
    constexpr int kCalls = 1 << 22;
    auto per_call_ns = [&](auto&& call) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(call());
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kCalls;
    };
    double poll_ns = 0, pollers_ns = 0;
    for (auto _ : state) {
        poll_ns += per_call_ns([] { return PollCompletion(0, QK_SERVICE_CLIENT, 0, 64); });
        pollers_ns += per_call_ns([ctx] {
            qk_worker_t* w = &ctx->workers[0];
            return qk_mem::PollRxDone(ctx, w, kClientDomain, nullptr, 64) +
                   qk_mem::PollTxDone(ctx, w, kClientDomain, nullptr, 64);
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["poll_ns"] = poll_ns / n;
    state.counters["pollers_ns"] = pollers_ns / n;
    state.counters["poll/pollers"] = poll_ns / pollers_ns;
}
BENCHMARK(BM_EmptyPollVsPollers)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
