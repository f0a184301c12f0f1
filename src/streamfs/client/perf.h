// The client's per-thread latency and volume counters, and the collector
// coroutine that logs and resets the client thread's table once a period.
// Counters are touched only by their own thread: nothing is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/coroutine/coroutine.h"

namespace moruk::tevo::streamfs::client {

class PerfCounter {
public:
    virtual ~PerfCounter() = default;
    virtual void Reset() = 0;
    virtual void Put(uint64_t value) = 0;
    virtual uint64_t Max() const = 0;
    virtual uint64_t Min() const = 0;
    virtual uint64_t Sum() const = 0;
    virtual uint64_t Aver() const = 0;
    virtual uint64_t Samples() const = 0;
    virtual const std::string& Name() const = 0;
};

// Max, Min and Aver read 0 while no value was put; the sum wraps at 2^64.
class SampleAverageCounter : public PerfCounter {
public:
    explicit SampleAverageCounter(std::string name) : name_(std::move(name)) {}
    void Reset() override;
    void Put(uint64_t value) override {
        ++samples_;
        sum_ += value;
        if (value > max_) max_ = value;
        if (value < min_) min_ = value;
    }
    uint64_t Max() const override { return samples_ == 0 ? 0 : max_; }
    uint64_t Min() const override { return samples_ == 0 ? 0 : min_; }
    uint64_t Sum() const override { return sum_; }
    uint64_t Aver() const override { return samples_ == 0 ? 0 : sum_ / samples_; }
    uint64_t Samples() const override { return samples_; }
    const std::string& Name() const override { return name_; }

private:
    std::string name_;
    uint64_t max_ = 0;
    uint64_t min_ = UINT64_MAX;
    uint64_t sum_ = 0;
    uint64_t samples_ = 0;
};

// Aver is the sum per second since the last reset, on the PerfClock timeline
// (so common::ScopedTestClock moves it); under 1 ms elapsed counts as 1 ms.
class TimeAveragePerfCounter : public SampleAverageCounter {
public:
    static constexpr uint64_t kTimeUnit = 1000;  // per 1000 ms
    using SampleAverageCounter::SampleAverageCounter;
    void Reset() override;
    uint64_t Aver() const override;

private:
    uint64_t start_ns_ = 0;
};

// The calling thread's table of the 24 named counters, made on its first use
// and freed when the thread ends. Keys and display names differ: the name
// adds the unit.
class ThreadPerf {
public:
    using Table = std::map<std::string, std::unique_ptr<PerfCounter>, std::less<>>;

    static ThreadPerf* GetInstance();
    static ThreadPerf* GetPerfGroup() { return GetInstance(); }
    // The calling thread's counter of key; null for a key not in the table.
    static PerfCounter* GetCounter(std::string_view key);

    void InitPerfCounters();
    const Table& counters() const { return counters_; }
    void ResetAll();

private:
    Table counters_;
};

// The latency sink of the call frame (SetThreadLatencySink): the value goes
// into the calling thread's counter of that key, when there is one.
void PutThreadLatency(const char* counter, uint64_t micros);

// Wakes every period on the client thread, logs the counters that received
// values ("Streamfs Client Perf (#<thread>):") and resets the whole table.
class CoClientPerfCollector : public common::coroutine::CoroutineBase {
public:
    static constexpr uint64_t kMinPeriodSec = 1;
    // The largest period whose milliseconds fit the sleep's 32 bits.
    static constexpr uint64_t kMaxPeriodSec = UINT32_MAX / 1000;

    int CoEntry(std::weak_ptr<CoroutineBase> self) override;
    // Any thread: the collector ends after its current sleep.
    void Stop() { stop_.store(true, std::memory_order_release); }
    bool stopped() const { return stop_.load(std::memory_order_acquire); }
    // On the environment's thread, once stopped: cuts the current sleep short
    // so the collector logs what it holds and ends now rather than never.
    void WakeForStop();

    // The period used for a configured one, clamped into [kMinPeriodSec,
    // kMaxPeriodSec] with a warning.
    static uint64_t ClampPeriod(uint64_t configured_sec);
    // The record of one period; empty when no counter received a value.
    static std::string Dump(const ThreadPerf& perf);

private:
    std::atomic<bool> stop_{false};
};

}  // namespace moruk::tevo::streamfs::client
