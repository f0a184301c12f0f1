// Appends of 4 KiB and 64 KiB and positional reads of 4 KiB at random
// offsets through the blocking calls, with 1, 4 and 16 caller threads each on
// a file of its own, over the in-memory chunk client (no latency of its own);
// beside, in the same run, the chunk-store call alone (the same operation
// submitted to a MemChunkClient and completed on the caller's thread) and
// the bare cross-thread round trip of the blocking-call benchmark, and, for
// reference, a blocking Tell (the blocking calls' own floor).
// Printed: p50 / p99 and operations per second; for one caller the cost of
// the stack above the chunk call at p50 (operation p50 - chunk call p50) in
// bare round trips. Goal: at most 3.5 x the bare round trip (and under 40 us).
// Rounds alternate; each figure is the median over the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "streamfs/client/client.h"
#include "streamfs/client/client_bench_measure.h"
#include "streamfs_client/client_bench_util.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::BarePoller;
using testing::Figures;
using testing::Measure;
using testing::MedianOf;
using testing::MemChunkClient;
using testing::Print;

constexpr uint32_t kFileBytes = 8u << 20;  // what the reads pick their offsets in

// The chunk client's own operation, completed on the calling thread.
class DirectChunkCall {
public:
    DirectChunkCall() : chunk_(mem_.AddChunk(std::string(kFileBytes, 'r'))) {}
    void Read(uint32_t ofs, char* buf) {
        cc::AioReadChunkContext ctx{};
        ctx.chunk_id = chunk_;
        ctx.offset = ofs;
        ctx.length = 4096;
        Run(&mem_, &MemChunkClient::AioReadChunk, &ctx);
        ctx.data.copy_to(buf, 4096, 0);
    }
    void Append(uint32_t len, const char* data) {
        if (appended_ + len > kFileBytes) {
            if (append_chunk_ != 0) mem_.DropChunk(append_chunk_);
            append_chunk_ = mem_.AddChunk("", false);
            appended_ = 0;
        }
        cc::AioAppendChunkContext ctx{};
        ctx.chunk_id = append_chunk_;
        ctx.offset = appended_;
        ctx.length = len;
        ctx.data.append(data, len);
        Run(&mem_, &MemChunkClient::AioAppendChunk, &ctx);
        appended_ += len;
    }

private:
    template <typename Ctx>
    static void Run(MemChunkClient* mem, int (MemChunkClient::*op)(Ctx*), Ctx* ctx) {
        bool done = false;
        ctx->arg = &done;
        ctx->callback = [](Ctx* c) { *static_cast<bool*>(c->arg) = true; };
        (mem->*op)(ctx);
        while (!done) mem->ProcessCompletion(1);
    }

    MemChunkClient mem_;
    uint64_t chunk_;
    uint64_t append_chunk_ = 0;
    uint32_t appended_ = kFileBytes;
};

int Run() {
    // Warnings and above: the new-chunk info line (the whole inode) would
    // time the logging, not the stack.
    Logger::core_severity_level.store(3);
    tools::SimStreamFs sim;
    if (!testing::StartBenchSim(sim)) return 1;
    sim.SetRecording(false);
    std::shared_ptr<Client> client = testing::StartBenchClient(sim, "rwbench");
    if (!client) return 1;
    uint32_t fs_id = 0;
    if (client->MountFS("DBFS", fs_id) != 0) return 1;

    constexpr int kMaxCallers = 16;
    std::vector<uint32_t> fds(kMaxCallers);
    const std::string data(65536, 'a');
    for (int t = 0; t < kMaxCallers; ++t) {
        if (client->OpenFile(fs_id, "/b" + std::to_string(t), fds[t], kFileOpenReadWrite) != 0) return 1;
        for (uint32_t n = 0; n < kFileBytes; n += 65536) {
            uint32_t w = 0;
            if (client->Append(fds[t], data.data(), 65536, &w) != 0) return 1;
        }
    }

    std::atomic<int> failed{0};
    constexpr int kRounds = 5;
    // 64 KiB appends take a quarter of the calls: the chunk client keeps every byte.
    const int counts[][2] = {{1, 2000}, {4, 500}, {16, 125}};
    const char* names[] = {"append4k", "append64k", "pread4k"};
    const uint32_t sizes[] = {4096, 65536, 4096};
    BarePoller poller;
    DirectChunkCall direct;
    std::vector<char> dbuf(4096);
    std::mt19937 drng(7);
    Figures bare1, chunk1[3], op1[3], tell1[3];
    std::vector<double> overhead[3];
    for (auto [callers, calls] : counts) {
        for (int k = 0; k < 3; ++k) {
            const int per = k == 1 ? calls / 4 : calls;
            std::vector<Figures> b, c, o, tl;
            for (int round = 0; round < kRounds; ++round) {
                if (callers == 1) {
                    poller.SetActive(true);
                    b.push_back(Measure(1, per, [&](int, int) { poller.Call(); }));
                    poller.SetActive(false);
                    // The blocking-call floor: a call answered at once on the client thread.
                    tl.push_back(Measure(1, per, [&](int, int) {
                        uint32_t pos = 0;
                        if (client->Tell(static_cast<int32_t>(fds[0]), pos) != 0) failed.fetch_add(1);
                    }));
                    c.push_back(Measure(1, per, [&](int, int) {
                        if (k == 2) {
                            direct.Read(drng() % (kFileBytes - 4096), dbuf.data());
                        } else {
                            direct.Append(sizes[k], data.data());
                        }
                    }));
                }
                std::vector<std::mt19937> rngs;
                for (int t = 0; t < callers; ++t) rngs.emplace_back(100 + t);
                std::vector<std::vector<char>> bufs(callers, std::vector<char>(4096));
                o.push_back(Measure(callers, per, [&](int t, int) {
                    uint32_t n = 0;
                    int r = 0;
                    if (k == 2) {
                        r = client->PRead(fds[t], rngs[t]() % (kFileBytes - 4096), 4096, bufs[t].data(), &n);
                    } else {
                        r = client->Append(fds[t], data.data(), sizes[k], &n);
                    }
                    if (r != 0 || n != sizes[k]) failed.fetch_add(1);
                }));
                if (callers == 1) overhead[k].push_back((o.back().p50 - c.back().p50) / b.back().p50);
            }
            const Figures of = MedianOf(o);
            Print(names[k], callers, of);
            if (callers == 1) {
                bare1 = MedianOf(b);
                chunk1[k] = MedianOf(c);
                tell1[k] = MedianOf(tl);
                op1[k] = of;
                Print("  chunk", 1, chunk1[k]);
                Print("  bare", 1, bare1);
                Print("  tell", 1, tell1[k]);
            }
        }
    }
    bool met = true;
    for (int k = 0; k < 3; ++k) {
        std::sort(overhead[k].begin(), overhead[k].end());
        const double ratio = overhead[k][overhead[k].size() / 2];
        const double us = op1[k].p50 - chunk1[k].p50;
        const bool ok = ratio <= 3.5 && us < 40;
        met &= ok;
        std::printf("%s, one caller: stack above the chunk call at p50 = %.2f us = %.2f bare round trips "
                    "(goal <= 3.50, < 40 us): %s; of it above a blocking Tell: %.2f us\n",
                    names[k], us, ratio, ok ? "met" : "MISSED", us - tell1[k].p50);
    }
    std::printf("failed calls: %d\n", failed.load());
    client->Stop();
    client.reset();
    ChunkClientWrapper::SetFactoryForTest(nullptr);
    (void)met;
    return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client

int main() { return moruk::tevo::streamfs::client::Run(); }
