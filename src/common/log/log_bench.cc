// Statement costs: to the file sink from 1 and 8 threads, below the minimum severity,
// at a steady rate with our record queue beside Boost's, and the memory the unbounded
// sink queue takes while the disk does not keep up; a statement beside the same
// line written through Boost's record stream, and the file sink's direct line
// formatter beside the parsed one, each pair in one run.
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>

#include "common/log/channels.h"
#include "common/log/line_format.h"
#include "common/log/log_line.h"
#include "common/log/log_queue.h"
#include "common/log/log_test_util.h"
#include "tevo_log.h"

namespace moruk::tevo {
namespace {

using logger::testing::TempDir;

std::mutex g_sink_mu;
bool g_file_sink_ready = false;

// The core writes to a file sink in a temporary directory.
void EnsureFileSink() {
    static TempDir dir;
    std::lock_guard<std::mutex> lock(g_sink_mu);
    if (g_file_sink_ready) return;
    logger::testing::WriteFile(dir / "log.conf",
                               "[Core]\nFilter = \"%Severity% >= info\"\nFileDir = \"" +
                                   dir.path() + "\"\nRotationSize = 268435456\n");
    Logger::Initialize(dir / "log.conf", log_service_type::kIndexServer);
    g_file_sink_ready = true;
}

// The attributes and the filter of the real set-up, and no sink: the case adds its own.
void WithoutSinks() {
    EnsureFileSink();
    logger::testing::ResetLogging();
    {
        std::lock_guard<std::mutex> lock(g_sink_mu);
        g_file_sink_ready = false;
    }
    Logger::SetCoreSeverityLvl(severity::info);
}

void BM_FileSinkStatement(benchmark::State& state) {
    if (state.thread_index() == 0) EnsureFileSink();
    long i = 0;
    for (auto _ : state) {
        TEVO_LOG(common_logger, info, "read chunk " << i << " of pool 3 took " << 17 << " us");
        ++i;
        // Keep the queue short, so that the rate is one the sink can sustain.
        if ((i & 4095) == 0) Logger::Flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSinkStatement)->Threads(1)->Threads(8)->UseRealTime();

// Busy-polling workers, each logging at a steady rate the sink keeps up with, to a file
// with AutoFlush on: Boost's queue (the backend flushing each record) beside ours (the
// sink's thread flushing when it finds the queue empty), one after the other in each
// iteration. Producer cost: the time inside the statement. Feeder cost: the CPU time
// of the process less the producers', per record.
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using BoostSink = sinks::asynchronous_sink<sinks::text_file_backend, sinks::unbounded_fifo_queue>;
using OurSink = sinks::asynchronous_sink<sinks::text_file_backend, logger::LogQueue>;

constexpr int kPacedRecordsPerThread = 10000;

int64_t CpuNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Each producer logs on a channel of its own: a channel's logger is locked for each
// record, and the contention on one shared channel would hide the queues' costs.
void PacedStatement(int producer, int i) {
    switch (producer % 4) {
    case 0:
        TEVO_LOG(common_logger, info, "read chunk " << i << " of pool 3 took " << 17 << " us");
        break;
    case 1:
        TEVO_LOG(index_logger, info, "read chunk " << i << " of pool 3 took " << 17 << " us");
        break;
    case 2:
        TEVO_LOG(kv_logger, info, "read chunk " << i << " of pool 3 took " << 17 << " us");
        break;
    default:
        TEVO_LOG(db_logger, info, "read chunk " << i << " of pool 3 took " << 17 << " us");
        break;
    }
}

struct PacedCost {
    double producer_ns = 0;  // per record
    double feeder_ns = 0;    // per record
};

PacedCost RunPaced(const boost::shared_ptr<sinks::sink>& sink, int producers,
                   std::chrono::nanoseconds period) {
    auto core = boost::log::core::get();
    core->add_sink(sink);
    std::atomic<int64_t> in_statement_ns{0};
    std::atomic<int64_t> producer_cpu_ns{0};
    const int64_t cpu_before = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const int64_t cpu0 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
            int64_t spent = 0;
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < kPacedRecordsPerThread; ++i) {
                while (std::chrono::steady_clock::now() < next) {
                }
                next += period;
                const auto t0 = std::chrono::steady_clock::now();
                PacedStatement(p, i);
                spent += (std::chrono::steady_clock::now() - t0).count();
            }
            in_statement_ns += spent;
            producer_cpu_ns += CpuNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        });
    }
    for (auto& t : threads) t.join();
    sink->flush();
    const int64_t cpu_after = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    core->remove_sink(sink);
    const double records = double(producers) * kPacedRecordsPerThread;
    return {double(in_statement_ns.load()) / records,
            double(cpu_after - cpu_before - producer_cpu_ns.load()) / records};
}

void BM_PacedStatementOursVsBoostQueue(benchmark::State& state) {
    WithoutSinks();
    const int producers = static_cast<int>(state.range(0));
    const std::chrono::nanoseconds period(1000000000 / (state.range(1) * 1000));
    TempDir dir;
    PacedCost boost_cost, our_cost;
    uint64_t wakeups = 0;
    int runs = 0;
    for (auto _ : state) {
        PacedCost b, o;
        auto run_boost = [&] {
            auto sink = boost::make_shared<BoostSink>(keywords::file_name = dir / "boost.log",
                                                      keywords::auto_flush = true);
            b = RunPaced(sink, producers, period);
        };
        auto run_ours = [&] {
            auto sink = boost::make_shared<OurSink>(keywords::file_name = dir / "ours.log");
            OurSink* s = sink.get();
            sink->SetIdleHook([s] { s->locked_backend()->flush(); });
            o = RunPaced(sink, producers, period);
            wakeups += sink->Wakeups();
        };
        // Alternate which goes first, so that neither always runs on a warmer machine.
        if (runs % 2 == 0) {
            run_boost();
            run_ours();
        } else {
            run_ours();
            run_boost();
        }
        boost_cost.producer_ns += b.producer_ns;
        boost_cost.feeder_ns += b.feeder_ns;
        our_cost.producer_ns += o.producer_ns;
        our_cost.feeder_ns += o.feeder_ns;
        ++runs;
        std::filesystem::remove(dir / "boost.log");
        std::filesystem::remove(dir / "ours.log");
    }
    const double n = runs;
    state.counters["boost_producer_ns"] = boost_cost.producer_ns / n;
    state.counters["ours_producer_ns"] = our_cost.producer_ns / n;
    state.counters["producer_boost/ours"] = boost_cost.producer_ns / our_cost.producer_ns;
    state.counters["boost_feeder_ns"] = boost_cost.feeder_ns / n;
    state.counters["ours_feeder_ns"] = our_cost.feeder_ns / n;
    state.counters["feeder_boost/ours"] = boost_cost.feeder_ns / our_cost.feeder_ns;
    state.counters["ours_wakeups_per_1k"] =
        double(wakeups) * 1000 / (n * producers * kPacedRecordsPerThread);
    state.SetItemsProcessed(state.iterations() * 2 * producers * kPacedRecordsPerThread);
}
// Arguments: producers, thousands of records a second each.
BENCHMARK(BM_PacedStatementOursVsBoostQueue)
    ->ArgNames({"producers", "k_per_s"})
    ->Args({1, 50})
    ->Args({4, 20})
    ->Args({4, 50})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int g_evaluated = 0;
__attribute__((noinline)) int Expensive() { return ++g_evaluated; }

// Kept out of line so that its code can be read: a load of the minimum, a compare
// and a return.
__attribute__((noinline)) void DebugStatement() {
    TEVO_LOG(common_logger, debug, "never built " << Expensive());
}

void BM_BelowThreshold(benchmark::State& state) {
    EnsureFileSink();  // minimum severity info
    for (auto _ : state) DebugStatement();
    if (g_evaluated != 0) state.SkipWithError("a statement below the minimum was evaluated");
}
BENCHMARK(BM_BelowThreshold);

// A backend that drops every record: what a statement costs its own thread.
class NullBackend : public boost::log::sinks::basic_sink_backend<
                        boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view&) {}
};

// A pair measured in alternating blocks of `block` calls per iteration: each one's
// nanoseconds per call and the first's share of the second's.
struct Timed {
    const char* name;
    std::chrono::steady_clock::duration total;
};
void ReportPair(benchmark::State& state, long block, Timed first, Timed second,
                const char* ratio_name) {
    const double n = static_cast<double>(state.iterations() * block);
    const double first_ns = std::chrono::duration<double, std::nano>(first.total).count() / n;
    const double second_ns = std::chrono::duration<double, std::nano>(second.total).count() / n;
    state.counters[first.name] = first_ns;
    state.counters[second.name] = second_ns;
    state.counters[ratio_name] = second_ns > 0 ? first_ns / second_ns : 0;
}

// A statement as it was written through Boost's pooled record stream, which sets
// itself up for every record, with the prefix put through the stream.
__attribute__((noinline)) void RecordStreamStatement(long i) {
    using Provider = boost::log::aux::stream_provider<char>;
    auto& source = logger::GetChannel<common_logger>();
    boost::log::record rec = source.open_record(
        boost::log::keywords::severity = boost::log::trivial::info);
    if (!rec) return;
    Provider::stream_compound* compound = Provider::allocate_compound(rec);
    std::ostream& os = compound->stream.stream();
    os << '[' << logger::GetSysTid() << "] [" << logger::BaseName(__FILE__) << ':' << __LINE__
       << "] [" << __func__ << "()] ";
    os << "read chunk " << i << " of pool 3 took " << 17 << " us";
    source.push_record(std::move(compound->stream.get_record()));
    Provider::release_compound(compound);
}

__attribute__((noinline)) void OurStatement(long i) {
    TEVO_LOG(common_logger, info, "read chunk " << i << " of pool 3 took " << 17 << " us");
}

// The statement beside the record-stream way of writing it, in alternating blocks of
// one run, into a sink that drops the records (the sink's thread is not measured):
// the rates and their ratio.
void BM_StatementVsRecordStream(benchmark::State& state) {
    WithoutSinks();
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<NullBackend>>();
    boost::log::core::get()->add_sink(sink);
    constexpr long kBlock = 2000;
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, boost_way{};
    long i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (long k = 0; k < kBlock; ++k) OurStatement(i++);
        const auto t1 = Clock::now();
        for (long k = 0; k < kBlock; ++k) RecordStreamStatement(i++);
        const auto t2 = Clock::now();
        ours += t1 - t0;
        boost_way += t2 - t1;
    }
    boost::log::core::get()->remove_sink(sink);
    ReportPair(state, kBlock, {"ours_ns", ours}, {"record_stream_ns", boost_way},
               "ours_per_record_stream");
}
BENCHMARK(BM_StatementVsRecordStream)->Iterations(200)->UseRealTime();

// The file sink's line of a statement's record, as the parsed formatter of the
// daemon's Format writes it beside the direct formatter of the same text, in
// alternating blocks of one run: what the sink's thread pays per record for the line,
// and the ratio.
void BM_DirectVsParsedLineFormat(benchmark::State& state) {
    WithoutSinks();  // the real set-up's attributes: LineID, TimeStamp, ProcessID, ThreadID
    auto collector = logger::testing::AddCollector();
    TEVO_LOG(index_logger, info, "remote<127.0.0.1:41234>, shard_sn<" << 3 << ">");
    boost::log::core::get()->remove_sink(collector);
    const boost::log::record_view rec = collector->locked_backend()->records.at(0);
    const std::string format = "[%TimeStamp%] [%Severity%] %Message%";
    const boost::log::formatter parsed = boost::log::parse_formatter(format);
    const boost::log::formatter direct = logger::DirectLineFormatter(format, parsed);
    if (logger::testing::FormatLine(parsed, rec) != logger::testing::FormatLine(direct, rec))
        state.SkipWithError("the two lines differ");
    constexpr long kBlock = 2000;
    using Clock = std::chrono::steady_clock;
    Clock::duration direct_time{}, parsed_time{};
    std::string line;
    boost::log::formatting_ostream out(line);
    auto block = [&](const boost::log::formatter& f) {
        const auto t0 = Clock::now();
        for (long k = 0; k < kBlock; ++k) {
            line.clear();
            f(rec, out);
            out.flush();
            benchmark::DoNotOptimize(line.data());
        }
        return Clock::now() - t0;
    };
    for (auto _ : state) {
        direct_time += block(direct);
        parsed_time += block(parsed);
    }
    ReportPair(state, kBlock, {"direct_ns", direct_time}, {"parsed_ns", parsed_time},
               "direct_per_parsed");
}
BENCHMARK(BM_DirectVsParsedLineFormat)->Iterations(200)->UseRealTime();

// A backend whose first write never returns until released: a disk that stalled.
class StalledBackend : public boost::log::sinks::basic_sink_backend<
                           boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view&) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return released_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

void BM_StalledDiskQueueMemory(benchmark::State& state) {
    using Sink = boost::log::sinks::asynchronous_sink<StalledBackend, logger::LogQueue>;
    EnsureFileSink();  // the attributes and the filter of the real set-up
    const int64_t kRecords = state.range(0);
    double bytes_per_record = 0;
    for (auto _ : state) {
        state.PauseTiming();
        logger::testing::ResetLogging();
        {
            std::lock_guard<std::mutex> lock(g_sink_mu);
            g_file_sink_ready = false;
        }
        Logger::SetCoreSeverityLvl(severity::info);
        auto backend = boost::make_shared<StalledBackend>();
        auto sink = boost::make_shared<Sink>(backend);
        boost::log::core::get()->add_sink(sink);
        TEVO_LOG(common_logger, info, "the first record stalls the sink");
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        for (int64_t i = 0; i < kRecords; ++i)
            TEVO_LOG(common_logger, info, "read chunk " << i << " of pool 3 took 17 us, retrying");
        state.PauseTiming();
        bytes_per_record = double(mallinfo2().uordblks - before) / double(kRecords);
        backend->Release();
        sink->flush();
        boost::log::core::get()->remove_sink(sink);
        state.ResumeTiming();
    }
    state.counters["queued_bytes_per_record"] = bytes_per_record;
    state.counters["MB_per_s_at_100k_lines"] = bytes_per_record * 100000 / 1e6;
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StalledDiskQueueMemory)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moruk::tevo

BENCHMARK_MAIN();
