/*
 * Builds one table of counters per thread, adds values to it by key, and has a coroutine log and
 * clear it once a period. PutThreadLatency and GetCounter both reach the calling thread's own
 * table, which GetInstance builds on first use. CoEntry takes the table of the thread it runs on,
 * so its log shows only values put on that thread. Each round sleeps, dumps the counters that have
 * samples, then resets the whole table.
 */
#include "streamfs/client/perf.h"

#include <pthread.h>

#include <sstream>

#include "common/perf_clock.h"
#include "streamfs/client/client_configs.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {
namespace {

constexpr uint64_t kNsPerMs = 1000000;

// Key, unit and kind of every counter, in creation order.
struct CounterSpec {
    const char* key;
    const char* unit;
    // True makes a per-second rate (TimeAveragePerfCounter), false the mean of the samples.
    bool time_average;
};
constexpr CounterSpec kCounters[] = {
    {"cc_append", "byte", true},          {"cc_read", "byte", true},
    {"cc_append_lat", "us", false},       {"cc_read_lat", "us", false},
    {"cc_alloc_lat", "us", false},        {"cc_seal_lat", "us", false},
    {"cc_query_lat", "us", false},        {"cc_open_pool_lat", "us", false},
    {"mds_update_lat", "us", false},      {"mds_open_lat", "us", false},
    {"mds_close_lat", "us", false},       {"mds_create_lat", "us", false},
    {"mds_rename_lat", "us", false},      {"mds_delete_lat", "us", false},
    {"mds_list_lat", "us", false},        {"mds_create_dir_lat", "us", false},
    {"mds_delete_dir_lat", "us", false},  {"mds_rename_dir_lat", "us", false},
    {"mds_query_inode_lat", "us", false}, {"mds_query_path_lat", "us", false},
    {"op_open_lat", "us", false},         {"op_close_lat", "us", false},
    {"op_write_lat", "us", false},        {"op_read_lat", "us", false},
};

}  // namespace

void SampleAverageCounter::Reset() {
    max_ = 0;
    // Put lowers min_ only for a smaller value, so the start has to be the largest one; starting
    // from 0 would keep the minimum at 0.
    min_ = UINT64_MAX;
    sum_ = 0;
    samples_ = 0;
}

void TimeAveragePerfCounter::Reset() {
    SampleAverageCounter::Reset();
    start_ns_ = common::PerfClock::FioNow();
}

uint64_t TimeAveragePerfCounter::Aver() const {
    if (Samples() == 0) return 0;
    uint64_t ms = (common::PerfClock::FioNow() - start_ns_) / kNsPerMs;
    if (ms == 0) ms = 1;
    // Multiplying first keeps the precision: a sum of 6144 over 60000 ms gives 6144000 / 60000 =
    // 102, where dividing first would give 0.
    return Sum() * kTimeUnit / ms;
}

ThreadPerf* ThreadPerf::GetInstance() {
    thread_local std::unique_ptr<ThreadPerf> perf;
    if (!perf) {
        perf = std::make_unique<ThreadPerf>();
        perf->InitPerfCounters();
    }
    return perf.get();
}

PerfCounter* ThreadPerf::GetCounter(std::string_view key) {
    const Table& t = GetInstance()->counters_;
    auto it = t.find(key);
    return it == t.end() ? nullptr : it->second.get();
}

void ThreadPerf::InitPerfCounters() {
    for (const CounterSpec& c : kCounters) {
        std::string name = std::string(c.key) + "(" + c.unit + ")";
        std::unique_ptr<PerfCounter> counter;
        if (c.time_average) {
            counter = std::make_unique<TimeAveragePerfCounter>(std::move(name));
        } else {
            counter = std::make_unique<SampleAverageCounter>(std::move(name));
        }
        counters_.emplace(c.key, std::move(counter));
    }
}

void ThreadPerf::ResetAll() {
    for (auto& [key, counter] : counters_) counter->Reset();
}

void PutThreadLatency(const char* counter, uint64_t micros) {
    if (PerfCounter* c = ThreadPerf::GetCounter(counter)) c->Put(micros);
}

uint64_t CoClientPerfCollector::ClampPeriod(uint64_t configured_sec) {
    if (configured_sec < kMinPeriodSec) {
        TEVO_LOG(streamfsclient_logger, warning,
                 "sfs_client_perf_collect_period_sec=" << configured_sec << " is below " << kMinPeriodSec
                                                       << "s, using " << kMinPeriodSec << "s");
        return kMinPeriodSec;
    }
    // The loop passes milliseconds as 32 bits: 4294967 s is 4294967000 ms and fits, while 4294968
    // s would wrap to a sleep of 704 ms.
    if (configured_sec > kMaxPeriodSec) {
        TEVO_LOG(streamfsclient_logger, warning,
                 "sfs_client_perf_collect_period_sec=" << configured_sec << " is above " << kMaxPeriodSec
                                                       << "s, using " << kMaxPeriodSec << "s");
        return kMaxPeriodSec;
    }
    return configured_sec;
}

std::string CoClientPerfCollector::Dump(const ThreadPerf& perf) {
    std::ostringstream out;
    // The table is a sorted map, so lines come in key order, not in the order of kCounters.
    for (const auto& [key, c] : perf.counters()) {
        if (c->Samples() == 0) continue;
        out << c->Name() << ": samples:" << c->Samples() << " max:" << c->Max() << " min:" << c->Min()
            << " sum:" << c->Sum() << " aver:" << c->Aver() << "\n";
    }
    return out.str();
}

int CoClientPerfCollector::CoEntry(std::weak_ptr<CoroutineBase>) {
    ThreadPerf* perf = ThreadPerf::GetPerfGroup();
    // Read once at the start: a later change of the setting does not reach a running collector.
    const uint64_t period_sec =
        ClampPeriod(ClientConfigs::GetInstance()->configs->sfs_client_perf_collect_period_sec);
    // Starts the time base of the rate counters, which is 0 until their first reset, and drops
    // values put before the first period.
    perf->ResetAll();
    while (!stopped()) {
        SleepMs(static_cast<uint32_t>(period_sec * 1000));
        const std::string lines = Dump(*perf);
        if (!lines.empty()) {
            TEVO_LOG(streamfsclient_logger, info,
                     "Streamfs Client Perf (#" << static_cast<unsigned long>(pthread_self()) << "):\n"
                                               << lines);
        }
        // Done even when nothing was logged, so that the rates of the next period are measured
        // from here and not across the empty one.
        perf->ResetAll();
    }
    return 0;
}

void CoClientPerfCollector::WakeForStop() {
    // Stop() has to come first, otherwise this does nothing. Once resumed, CoEntry logs and resets
    // a last time, then leaves its loop at the stopped() check.
    if (stopped() && state_ == kSuspended) Resume(sign_);
}

}  // namespace moruk::tevo::streamfs::client
