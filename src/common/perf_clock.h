// The process-wide nanosecond clock of latency measurements and per-thread
// timers, the log-linear latency histogram, and the cached kernel thread id.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moruk::tevo::common {

// Reads the processor's time-stamp counter once calibrated against the
// monotonic clock by Init, and the monotonic clock itself until then (or for
// good, when the TSC is not constant and non-stop or cannot be calibrated).
class PerfClock {
public:
    // One-time setup; later calls do nothing. Call it before the threads that
    // read the clock start, so that the whole process uses one timeline.
    static void Init();

    static uint64_t FioNow() {
        // The test clock costs one relaxed load and a branch predicted not taken.
        if (const TestClock fn = test_clock.load(std::memory_order_relaxed);
            __builtin_expect(fn != nullptr, 0)) {
            return fn();
        }
        return HardwareNow();
    }

    // Test seam of every time read through FioNow (LocalTimer's included): while
    // set, FioNow answers fn(); nullptr restores the hardware clock. Set it before
    // the threads under test read the clock and restore it after they stopped.
    using TestClock = uint64_t (*)();
    static void SetTestClock(TestClock fn) { test_clock.store(fn, std::memory_order_relaxed); }

    // FioNow without the seam: the benchmark's baseline; nothing else calls it.
    static uint64_t HardwareNow() {
        const uint64_t cpm = cycles_per_msec.load(std::memory_order_acquire);
        if (cpm != 0) {
            const uint64_t t = ReadTsc() - cycles_start.load(std::memory_order_relaxed);
            const uint32_t max_shift = max_cycles_shift.load(std::memory_order_relaxed);
            return (t >> max_shift) * nsecs_for_max_cycles.load(std::memory_order_relaxed) +
                   (((t & max_cycles_mask.load(std::memory_order_relaxed)) *
                     clock_mult.load(std::memory_order_relaxed)) >>
                    clock_shift.load(std::memory_order_relaxed));
        }
        return MonoNow();
    }

    // One measurement of TSC ticks per millisecond over a little more than 1.28 ms.
    static uint64_t GetClocksPerMsec();
    // 0 when calibrated, 1 when the TSC gives no usable readings.
    static int CalibrateCpuClock();
    // Processor frequency in Hz from /proc/cpuinfo; 0 when it cannot be read or
    // the TSC is not both constant and non-stop.
    static uint64_t FetchCpuFrequency();

    static uint64_t MonoNow();
    static uint64_t ReadTsc();

    // Written once by Init (cycles_per_msec last, so a reader that sees it set
    // sees the rest); read by every thread. Relaxed atomics cost nothing on x86.
    static std::atomic<uint64_t> cycles_per_msec;
    static std::atomic<uint64_t> cycles_start;
    static std::atomic<uint64_t> clock_mult;
    static std::atomic<uint32_t> clock_shift;
    static std::atomic<uint32_t> max_cycles_shift;
    static std::atomic<uint64_t> max_cycles_mask;
    static std::atomic<uint64_t> nsecs_for_max_cycles;
    static std::atomic<uint64_t> invariant_cpu_freq;
    static std::atomic<TestClock> test_clock;
};

// The conversion constants that calibration derives from ticks per millisecond.
struct PerfClockConstants {
    uint64_t cycles_per_msec = 0;
    uint64_t clock_mult = 0;
    uint32_t clock_shift = 0;
    uint32_t max_cycles_shift = 0;
    uint64_t max_cycles_mask = 0;
    uint64_t nsecs_for_max_cycles = 0;
};

namespace perf_clock_detail {
PerfClockConstants ComputeClockConstants(uint64_t cycles_per_msec);
uint64_t TicksToNs(uint64_t ticks, const PerfClockConstants& c);
// Mean of the samples within one standard deviation of the mean; 0 when the
// readings are unusable.
uint64_t AverageWithinDeviation(const uint64_t* samples, size_t n);
// How many samples a calibration takes: 256, or the number (2 to 256) in
// `env`, the environment's TEVO_TEST_CLOCK_SAMPLES. A test seam: every process
// a test starts calibrates, and 257 samples busy-wait a third of a second.
int CalibrationSamples(const char* env);
// The parts of FetchCpuFrequency that look at /proc/cpuinfo's text.
uint64_t ParseCpuFrequency(std::string_view cpuinfo);
bool HasInvariantTsc(std::string_view cpuinfo);
// Test seam: Init and FetchCpuFrequency read what the reader returns in place
// of /proc/cpuinfo's first bytes; nullptr restores the file.
using CpuInfoReader = std::string (*)();
void SetCpuInfoReader(CpuInfoReader reader);
}  // namespace perf_clock_detail

struct PerfStat {
    uint64_t avg = 0;
    uint64_t outstanding = 0;
    uint64_t count = 0;
    uint64_t max = 0;
    uint64_t percentiles[5] = {};
};

// A latency histogram owned by one thread. Large (about 700 KiB): keep it in
// long-lived collections, never on the stack.
struct PerfPoint {
    static constexpr uint32_t kBucketCount = 22 * 8192;
    static constexpr uint32_t kLastBucket = kBucketCount - 1;
    static constexpr double PERCENT_LIST[5] = {5000, 9000, 9900, 9990, 9999};

    uint64_t outstanding = 0;
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t max = 0;
    uint32_t buckets[kBucketCount] = {};

    static uint32_t PlatVal2Idx(uint64_t v) {
        if (v < 16384) return static_cast<uint32_t>(v);
        const uint32_t m = 63 - static_cast<uint32_t>(__builtin_clzll(v));
        const uint64_t idx = (uint64_t{m} - 12) * 8192 + ((v >> (m - 13)) & 8191);
        return idx > kLastBucket ? kLastBucket : static_cast<uint32_t>(idx);
    }
    static uint64_t PlatIdx2Val(uint32_t idx);

    // An operation starts.
    void Begin() { ++outstanding; }
    // An operation that took v (in the caller's unit) has completed.
    void Record(uint64_t v) {
        ++count;
        sum += v;
        if (max < v) max = v;
        ++buckets[PlatVal2Idx(v)];
    }

    void Reset();
    bool IsP99(uint64_t v) const;
    void CalcPercent(uint64_t* out) const;
    void GetPerfStat(PerfStat& s) const;
};

namespace sysutils {
// The caller's kernel thread id, fetched once per thread.
int GetTid();
}  // namespace sysutils

}  // namespace moruk::tevo::common
