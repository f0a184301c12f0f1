// The transport's clocks: the monotonic-clock source every CLOCK_MONOTONIC read
// of the library goes through (a test seam), and the perf clock, nanoseconds
// from the time-stamp counter scaled by factors calibrated once per process.
#pragma once

#include <x86intrin.h>

#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------
// Monotonic-clock source.

// Fills *ts like clock_gettime(CLOCK_MONOTONIC); 0, or -1 with errno set.
typedef int (*qk_mono_clock_fn_t)(struct timespec* ts);

// Test seam: the source of every monotonic read of the transport (the
// low-precision clock and its timers, the perf clock's fallback and
// calibration); NULL restores CLOCK_MONOTONIC. While a source is set,
// qk_perf_clock_init does not calibrate, so the perf clock reads the source
// too and a start costs no 0.33 s.
void qk_set_mono_clock(qk_mono_clock_fn_t fn);
int qk_mono_gettime(struct timespec* ts);

// Monotonic nanoseconds; 0 (and a log line) when the clock cannot be read.
uint64_t mon_now();

// ---------------------------------------------------------------------------
// Perf clock.

constexpr uint32_t QK_PERF_SAMPLES = 256;
constexpr uint64_t QK_PERF_SAMPLE_NS = 1280000;  // at least this long per sample

// How many samples a calibration takes: QK_PERF_SAMPLES, or the number (2 to
// QK_PERF_SAMPLES) in the environment's TEVO_TEST_CLOCK_SAMPLES. A test seam:
// every process a test starts (daemons, simulators) calibrates, and 257
// samples busy-wait a third of a second each time.
uint32_t qk_perf_calibration_samples();

// Cycles-to-nanoseconds factors: mult / 2^shift nanoseconds per cycle, and
// elapsed cycles split into blocks of 2^block_shift cycles (the largest power
// of two not above one hour) so that the multiplication never overflows.
struct qk_perf_factors_t {
    uint32_t mult;
    uint32_t shift;
    uint32_t block_shift;
    uint64_t block_mask;
    uint64_t ns_per_block;
};

struct qk_perf_clock_t {
    uint64_t cycles_per_msec;  // 0: not calibrated; written last
    uint64_t start;            // the counter at calibration
    qk_perf_factors_t f;
    // CPU frequency in Hz from /proc/cpuinfo, 0 when it gives none. 64 bits:
    // a processor above 4.29 GHz does not fit in 32.
    uint64_t invariant_cpu_freq;
};

// The process-wide clock; written once by qk_perf_clock_init, then only read.
extern qk_perf_clock_t g_qk_perf_clock;

// Pure parts of the set-up.
// Frequency in Hz from a /proc/cpuinfo text: the "cpu MHz" value with exactly
// six decimals; 0 without that line or when the text after "flags" lacks
// "constant_tsc" or "nonstop_tsc".
uint64_t qk_perf_parse_cpuinfo(const char* text);
// Reads up to 4096 bytes of the file and parses them; 0 when unreadable.
uint64_t qk_perf_fetch_cpu_frequency(const char* path);
// 0, or -1 when the rate is 0 or its hour of cycles does not fit 64 bits.
int qk_perf_calc_factors(uint64_t cycles_per_msec, qk_perf_factors_t* f);
// The mean of the samples within one standard deviation of their mean
// (Welford's running mean and variance, divisor n - 1); 0 when n < 2.
uint64_t qk_perf_filter_samples(const uint64_t* samples, uint32_t n);

// Calibrates pc unless calibrated and reads the frequency from cpuinfo_path
// unless known; either failing logs the fallback warning. 0 or -1.
int qk_perf_clock_setup(qk_perf_clock_t* pc, const char* cpuinfo_path);
// Once per process, the last step of QkInit: the set-up of g_qk_perf_clock
// from "/proc/cpuinfo"; nothing while a test clock source is set.
void qk_perf_clock_init();

static inline uint64_t qk_perf_cycles_to_ns(const qk_perf_factors_t* f, uint64_t d) {
    return (d >> f->block_shift) * f->ns_per_block + (((d & f->block_mask) * f->mult) >> f->shift);
}

// No serialising instruction: a fence would double the cost of a read, and
// the stamps only measure spans of many cycles.
static inline uint64_t qk_perf_now_of(const qk_perf_clock_t* pc) {
    if (__builtin_expect(__atomic_load_n(&pc->cycles_per_msec, __ATOMIC_ACQUIRE) != 0, 1)) {
        const uint64_t tsc = __rdtsc();
        // Another core's counter may lag the calibrating one by a few cycles.
        const uint64_t d = tsc > pc->start ? tsc - pc->start : 0;
        return qk_perf_cycles_to_ns(&pc->f, d);
    }
    return mon_now();
}

// Nanoseconds of the perf clock.
static inline uint64_t qk_perf_now() { return qk_perf_now_of(&g_qk_perf_clock); }
