// The monotonic-clock source and the perf clock: calibration of the
// time-stamp counter against the monotonic clock, the conversion factors, and
// the CPU frequency from /proc/cpuinfo.
#include "network/transport/spine/perf_clock.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/internal.h"

// Measures the time-stamp counter's rate against the monotonic clock and derives integer factors
// for turning cycles into nanoseconds. qk_perf_clock_init runs the setup under a mutex: samples
// are taken, filtered and turned into factors, and cycles_per_msec is stored last, so a nonzero
// rate tells readers that the factors are ready. The monotonic clock is read through
// qk_mono_gettime, so a function installed with qk_set_mono_clock also serves mon_now and makes
// qk_perf_clock_init return without calibrating.
qk_perf_clock_t g_qk_perf_clock = {};

namespace {

qk_mono_clock_fn_t g_mono_fn = nullptr;

uint64_t ts_ns(const timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Counter cycles per millisecond over at least QK_PERF_SAMPLE_NS of the
// monotonic clock; 0 when the clock cannot be read.
uint64_t calibrate_cpu_clock_sample() {
    timespec s, e;
    if (qk_mono_gettime(&s) != 0) return 0;
    // The counter is read right after the clock at both ends, so the delay between the two reads
    // largely cancels out in the difference.
    const uint64_t t0 = __rdtsc();
    const uint64_t s_ns = ts_ns(s);
    for (;;) {
        if (qk_mono_gettime(&e) != 0) return 0;
        const uint64_t t1 = __rdtsc();
        const uint64_t e_ns = ts_ns(e);
        // Cycles times 1000000 over nanoseconds gives cycles per millisecond: 6000000 cycles in
        // 2000000 ns make 3000000, a 3 GHz counter.
        if (e_ns >= s_ns + QK_PERF_SAMPLE_NS) return (t1 - t0) * 1000000 / (e_ns - s_ns);
        // A clock that stands still (about a minute of cycles) is no clock.
        if (t1 - t0 > (1ull << 37)) return 0;
    }
}

// The calibrated rate, or 0 when calibration failed.
uint64_t calibrate_cpu_clock() {
    uint64_t samples[QK_PERF_SAMPLES];
    const uint32_t n = qk_perf_calibration_samples();
    // The first sample warms caches and the clock path up; it is overwritten.
    samples[0] = calibrate_cpu_clock_sample();
    for (uint32_t i = 0; i < n; ++i) samples[i] = calibrate_cpu_clock_sample();
    if (samples[0] == 0 && samples[n - 1] == 0) return 0;
    return qk_perf_filter_samples(samples, n);
}

// v must not be zero, for which __builtin_clzll is undefined. The callers pass at least 2. For
// example, 8 gives 3.
uint32_t floor_log2(uint64_t v) { return 63u - static_cast<uint32_t>(__builtin_clzll(v)); }

}  // namespace

uint32_t qk_perf_calibration_samples() {
    const char* v = getenv("TEVO_TEST_CLOCK_SAMPLES");
    if (v == nullptr) return QK_PERF_SAMPLES;
    char* end = nullptr;
    const unsigned long n = strtoul(v, &end, 10);
    // The whole string must be a number. The upper limit keeps the count within the caller's
    // samples array, and the lower one is what the filter needs for a deviation.
    return end != v && *end == '\0' && n >= 2 && n <= QK_PERF_SAMPLES ? static_cast<uint32_t>(n) : QK_PERF_SAMPLES;
}

void qk_set_mono_clock(qk_mono_clock_fn_t fn) { __atomic_store_n(&g_mono_fn, fn, __ATOMIC_RELEASE); }

int qk_mono_gettime(struct timespec* ts) {
    const qk_mono_clock_fn_t fn = __atomic_load_n(&g_mono_fn, __ATOMIC_ACQUIRE);
    return fn != nullptr ? fn(ts) : clock_gettime(CLOCK_MONOTONIC, ts);
}

uint64_t mon_now() {
    timespec ts;
    if (qk_mono_gettime(&ts) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to get monotonic clock time\n");
        return 0;
    }
    return ts_ns(ts);
}

uint64_t qk_perf_parse_cpuinfo(const char* text) {
    if (text == nullptr) return 0;
    const char* flags = strstr(text, "flags");
    if (flags == nullptr || strstr(flags, "constant_tsc") == nullptr ||
        strstr(flags, "nonstop_tsc") == nullptr)
        return 0;
    const char* p = strstr(text, "cpu MHz");
    if (p == nullptr) return 0;
    p += strlen("cpu MHz");
    while (*p != '\0' && *p != '\n' && isdigit(static_cast<unsigned char>(*p)) == 0) ++p;
    // Digits are gathered without the point and then scaled to six decimals, which turns MHz into
    // Hz: 2400.000 gives 2400000 with three decimals, and three more factors of ten make
    // 2400000000.
    uint64_t v = 0;
    int digits = 0, decimals = -1;  // -1: no decimal point yet
    for (; *p != '\0'; ++p) {
        if (*p == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (isdigit(static_cast<unsigned char>(*p)) == 0) break;
        // 18 digits always fit; more are noise beyond any real frequency.
        if (digits == 18) continue;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        ++digits;
        if (decimals >= 0) ++decimals;
    }
    if (digits == 0) return 0;
    if (decimals < 0) decimals = 0;
    for (; decimals < 6; ++decimals) {
        if (v > UINT64_MAX / 10) return 0;
        v *= 10;
    }
    for (; decimals > 6; --decimals) v /= 10;
    return v;
}

uint64_t qk_perf_fetch_cpu_frequency(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // One byte more than is ever read, for the terminator. The flags and the frequency have to
    // appear within the first 4096 bytes.
    char buf[4097];
    size_t len = 0;
    while (len < 4096) {
        const ssize_t n = read(fd, buf + len, 4096 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    buf[len] = '\0';
    return qk_perf_parse_cpuinfo(buf);
}

int qk_perf_calc_factors(uint64_t cycles_per_msec, qk_perf_factors_t* f) {
    uint64_t hour;
    if (cycles_per_msec == 0 || __builtin_mul_overflow(cycles_per_msec, 3600000ull, &hour)) return -1;
    // d is the largest multiple of the rate for which an hour of cycles times the multiplier still
    // fits 64 bits. At 3000000 cycles per millisecond, d / 1000000 is 5124093, so shift is 22 and
    // mult is 1398101; a millisecond then converts to 3000000 * 1398101 >> 22 = 999999 ns.
    uint64_t d = cycles_per_msec * (UINT64_MAX / hour);
    uint64_t mult = 1000000;
    uint32_t shift = 0;
    if (d >= 2000000) {
        d /= 1000000;
        shift = floor_log2(d);
        mult = 1000000ull << shift;
    }
    mult /= cycles_per_msec;
    if (mult > UINT32_MAX || mult == 0) return -1;
    f->mult = static_cast<uint32_t>(mult);
    f->shift = shift;
    f->block_shift = floor_log2(hour);
    f->block_mask = (1ull << f->block_shift) - 1;
    // The shifted product cannot overflow, because a block is at most an hour of cycles, the span
    // mult was sized for.
    f->ns_per_block = (mult << f->block_shift) >> shift;
    return 0;
}

// Averages the samples within one standard deviation of the mean. For 100, 100, 100 and 200 the
// mean is 125 and the deviation 50, so 200 is dropped and the result is 100.
uint64_t qk_perf_filter_samples(const uint64_t* samples, uint32_t n) {
    if (n < 2) return 0;
    double mean = 0, m2 = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(samples[i]);
        const double delta = x - mean;
        mean += delta / static_cast<double>(i + 1);
        m2 += delta * (x - mean);
    }
    const double sd = std::sqrt(m2 / static_cast<double>(n - 1));
    uint64_t sum = 0, count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (std::fabs(static_cast<double>(samples[i]) - mean) > sd) continue;
        sum += samples[i];
        ++count;
    }
    return count != 0 ? sum / count : 0;
}

int qk_perf_clock_setup(qk_perf_clock_t* pc, const char* cpuinfo_path) {
    int ret = 0;
    if (__atomic_load_n(&pc->cycles_per_msec, __ATOMIC_ACQUIRE) == 0) {
        const uint64_t cycles = calibrate_cpu_clock();
        qk_perf_factors_t f;
        if (cycles == 0 || qk_perf_calc_factors(cycles, &f) != 0) {
            ret = -1;
        } else {
            pc->f = f;
            pc->start = __rdtsc();
            // Readers see the factors once they see the rate.
            __atomic_store_n(&pc->cycles_per_msec, cycles, __ATOMIC_RELEASE);
        }
    }
    // The two halves are independent: a failure in either gives -1 but keeps what the other
    // stored, and a later call retries only the missing one.
    if (pc->invariant_cpu_freq == 0) {
        pc->invariant_cpu_freq = qk_perf_fetch_cpu_frequency(cpuinfo_path);
        if (pc->invariant_cpu_freq == 0) ret = -1;
    }
    if (ret != 0) QK_LOG(QK_LOG_WARNING, "perf clock init failed, vx-stack will used MonoNow to get clock!\n");
    return ret;
}

void qk_perf_clock_init() {
    // A test's clock source would make calibration wait for the test.
    if (__atomic_load_n(&g_mono_fn, __ATOMIC_ACQUIRE) != nullptr) return;
    static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    // Callers that arrive during a calibration wait here and then find the rate already set.
    pthread_mutex_lock(&mu);
    qk_perf_clock_setup(&g_qk_perf_clock, "/proc/cpuinfo");
    pthread_mutex_unlock(&mu);
}
