// Per-message cost of the chunk-I/O blocks against a bare MpmcQueue push and
// pop, the hand-over every request pays anyway. Each iteration runs the three
// in alternating rounds, so frequency changes hit all of them; build/queue and
// reply/queue are the ratios to watch (goal: at most 2.5 each).
//   build: a 124-byte append block from its record, plus the payload slice
//          (data then meta, shared, not copied), released again;
//   reply: an 80-byte reply block read and taken into a read record (4096
//          data bytes and 64 meta bytes by reference), the record's slices
//          released again.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/executor/mpmc_queue.h"
#include "store/client/common/chunkserverclient/chunk_io_codec.h"

namespace moruk::tevo::store::cc {
namespace {

template <class Fn>
double NsPerCall(Fn fn, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           calls;
}

void BM_ChunkIOMessages(benchmark::State& state) {
    constexpr int kCalls = 10000;

    ECSingleChunkIORequest append;
    append.op_ = OP_APPEND;
    append.chunk_id_ = 0x0300000000000005ull;
    append.address_.disk_id = 17;
    append.address_.shard_ver = 3;
    append.data_length_ = 4096;
    append.meta_length_ = 64;
    append.req_type_ = 3;
    append.priority_ = 6;
    append.data_.append(std::string(4096, 'd'));
    append.meta_.append(std::string(64, 'm'));

    network::ChunkIOReply reply_block;
    network::MakeChunkIOFailureReply(&reply_block);
    reply_block.ret_ = 0;
    reply_block.data_length_ = 4096;
    reply_block.meta_length_ = 64;
    reply_block.cdmap_ver_ = 9;
    const iovec reply_iov{&reply_block, sizeof(reply_block)};
    common::IOSlice received;
    received.append(std::string(4096 + 64, 'r'));
    ECSingleChunkIORequest read;

    common::MpmcQueue<void*> queue(1024);
    void* token = &read;

    auto build = [&] {
        network::ChunkIORequestMsg msg;
        BuildECAppendChunkIORequest(append, 2, &msg);
        common::IOSlice payload = MakeAppendPayload(*append.GetWritebuff(), *append.GetWritemeta());
        benchmark::DoNotOptimize(&msg);
        benchmark::DoNotOptimize(payload);
    };
    auto reply = [&] {
        network::ChunkIOReply r;
        network::ReadChunkIOReply(reply_iov, &r);
        TakeReadReply(r, received, true, &read);
        benchmark::DoNotOptimize(read.ret_);
        read.data_.clear();
        read.meta_.clear();
    };
    auto queue_op = [&] {
        void* out = nullptr;
        queue.push(token);
        queue.pop(out);
        benchmark::DoNotOptimize(out);
    };

    double build_ns = 0, reply_ns = 0, queue_ns = 0;
    for (auto _ : state) {
        build_ns += NsPerCall(build, kCalls);
        reply_ns += NsPerCall(reply, kCalls);
        queue_ns += NsPerCall(queue_op, kCalls);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["build_ns"] = build_ns / rounds;
    state.counters["reply_ns"] = reply_ns / rounds;
    state.counters["queue_ns"] = queue_ns / rounds;
    state.counters["build/queue"] = build_ns / queue_ns;
    state.counters["reply/queue"] = reply_ns / queue_ns;
}
BENCHMARK(BM_ChunkIOMessages)->Iterations(200);

}  // namespace
}  // namespace moruk::tevo::store::cc

BENCHMARK_MAIN();
