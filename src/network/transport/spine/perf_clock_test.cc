// The perf clock: the cpuinfo parse, the factor arithmetic, the calibration's
// sample filter, the monotonic fallback, the once-per-process set-up of
// QkInit, and reads on many threads.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// A file of its own holding `text`, removed when destroyed.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char tmpl[] = "/tmp/qk_cpuinfo_XXXXXX";
        const int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        path_ = tmpl;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

const std::string kFlags = "flags\t\t: fpu vme tsc constant_tsc arch_perfmon nonstop_tsc cpuid\n";
const std::string kCpuInfo = "processor\t: 0\nmodel name\t: test\ncpu MHz\t\t: 2400.000\n" + kFlags;

TEST(TransportPerfClockTest, CpuInfoGivesTheFrequencyOnlyWithAnInvariantCounter) {
    const struct {
        const char* name;
        std::string text;
        uint64_t hz;
    } cases[] = {
        {"three decimals", kCpuInfo, 2400000000ull},
        {"no decimals", "cpu MHz : 3000\n" + kFlags, 3000000000ull},
        {"one decimal", "cpu MHz\t: 2096.5\n" + kFlags, 2096500000ull},
        {"seven decimals", "cpu MHz\t: 1234.5678901\n" + kFlags, 1234567890ull},
        {"above 32 bits", "cpu MHz\t: 5100.000\n" + kFlags, 5100000000ull},
        {"no nonstop_tsc", "cpu MHz\t: 2400.000\nflags\t: fpu constant_tsc\n", 0},
        {"no constant_tsc", "cpu MHz\t: 2400.000\nflags\t: fpu nonstop_tsc\n", 0},
        {"the flags only before \"flags\"",
         "bugs\t: constant_tsc nonstop_tsc\ncpu MHz\t: 2400.000\nflags\t: fpu\n", 0},
        {"no cpu MHz line", kFlags, 0},
        {"no value on the line", "cpu MHz\t:\nbogomips : 4800.00\n" + kFlags, 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qk_perf_parse_cpuinfo(c.text.c_str()), c.hz) << c.name;
    EXPECT_EQ(qk_perf_parse_cpuinfo(nullptr), 0u);

    TempFile good(kCpuInfo);
    EXPECT_EQ(qk_perf_fetch_cpu_frequency(good.path()), 2400000000ull);
    EXPECT_EQ(qk_perf_fetch_cpu_frequency("/nonexistent/cpuinfo"), 0u);
    // Only the first 4096 bytes are read.
    TempFile late(std::string(4096, ' ') + kCpuInfo);
    EXPECT_EQ(qk_perf_fetch_cpu_frequency(late.path()), 0u);
}

TEST(TransportPerfClockTest, FactorsMatchHandComputedValues) {
    const struct {
        uint64_t cycles_per_msec;
        qk_perf_factors_t want;
    } cases[] = {
        {2400000, {1747626, 22, 42, 0x3ffffffffffull, 1832518680576ull}},
        {1000000, {4194304, 22, 41, 0x1ffffffffffull, 2199023255552ull}},
        {3000000, {1398101, 22, 43, 0x7ffffffffffull, 2932030308352ull}},
        {2899999, {1446312, 22, 43, 0x7ffffffffffull, 3033136103424ull}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cycles_per_msec);
        qk_perf_factors_t f{};
        ASSERT_EQ(qk_perf_calc_factors(c.cycles_per_msec, &f), 0);
        EXPECT_EQ(f.mult, c.want.mult);
        EXPECT_EQ(f.shift, c.want.shift);
        EXPECT_EQ(f.block_shift, c.want.block_shift);
        EXPECT_EQ(f.block_mask, c.want.block_mask);
        EXPECT_EQ(f.ns_per_block, c.want.ns_per_block);
        // A second, an hour, a day and ten years of cycles: within one part
        // per million of the exact time, and no overflow.
        const uint64_t c1 = c.cycles_per_msec;
        for (uint64_t cycles : {c1 * 1000, c1 * 3600000, c1 * 86400000, c1 * 86400000 * 3650}) {
            const long double exact = static_cast<long double>(cycles) * 1e6L / static_cast<long double>(c1);
            const long double got = static_cast<long double>(qk_perf_cycles_to_ns(&f, cycles));
            EXPECT_LE(std::fabs(got - exact), exact * 1e-6L) << cycles;
        }
        // Never backwards across a block boundary.
        const uint64_t block = f.block_mask + 1;
        EXPECT_LE(qk_perf_cycles_to_ns(&f, block - 1), qk_perf_cycles_to_ns(&f, block));
        EXPECT_LE(qk_perf_cycles_to_ns(&f, 3 * block - 1), qk_perf_cycles_to_ns(&f, 3 * block));
    }
    qk_perf_factors_t f{};
    EXPECT_EQ(qk_perf_calc_factors(0, &f), -1);
    // An hour of cycles that does not fit 64 bits.
    EXPECT_EQ(qk_perf_calc_factors(UINT64_MAX / 1000000, &f), -1);
}

TEST(TransportPerfClockTest, CalibrationKeepsTheSamplesWithinOneSigma) {
    const auto filter = [](std::vector<uint64_t> s) { return qk_perf_filter_samples(s.data(), static_cast<uint32_t>(s.size())); };
    std::vector<uint64_t> s(QK_PERF_SAMPLES, 2400000);
    EXPECT_EQ(filter(s), 2400000u);
    s[100] = 24000000;  // one far outlier
    EXPECT_EQ(filter(s), 2400000u);
    // 200 at 1000 and 56 at 1100: mean 1021.875, sigma 41.4, so only the
    // 1000s count.
    std::vector<uint64_t> a(200, 1000);
    a.insert(a.end(), 56, 1100);
    EXPECT_EQ(filter(a), 1000u);
    // Half and half: mean 1050, sigma 50.1, both within.
    std::vector<uint64_t> b(128, 1000);
    b.insert(b.end(), 128, 1100);
    EXPECT_EQ(filter(b), 1050u);
    EXPECT_EQ(filter({7}), 0u);
}

using TransportPerfClockSetupTest = TransportTest;

// Calibration fails when the clock cannot be read: the warning, then every
// read from the monotonic clock (0 and a line while it cannot be read).
TEST_F(TransportPerfClockSetupTest, FailedCalibrationFallsBackToTheMonotonicClock) {
    TempFile cpuinfo(kCpuInfo);
    qk_perf_clock_t pc{};
    TestClock::Fail(true);
    EXPECT_EQ(qk_perf_clock_setup(&pc, cpuinfo.path()), -1);
    EXPECT_EQ(pc.cycles_per_msec, 0u);
    EXPECT_EQ(pc.invariant_cpu_freq, 2400000000ull);
    EXPECT_EQ(LogCapture::Count("perf clock init failed, vx-stack will used MonoNow to get clock!\n"), 1);
    LogCapture::Clear();
    EXPECT_EQ(qk_perf_now_of(&pc), 0u);
    const std::vector<LogLine> lines = LogCapture::Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "failed to get monotonic clock time\n");
    EXPECT_EQ(lines[0].function, "mon_now");
    EXPECT_EQ(lines[0].level, QK_LOG_ERROR);
    TestClock::Fail(false);
    TestClock::SetNs(5000000007ull);
    EXPECT_EQ(qk_perf_now_of(&pc), 5000000007ull);
    EXPECT_EQ(mon_now(), 5000000007ull);
}

// A clock that moves one sample's length at every read, and counts them.
std::atomic<uint64_t> g_stepping_reads{0};
int SteppingClock(struct timespec* ts) {
    const uint64_t ns = (g_stepping_reads.fetch_add(1) + 1) * QK_PERF_SAMPLE_NS;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
    return 0;
}

// A calibration takes one warming sample and 256 more (two clock reads
// each), or as many as TEVO_TEST_CLOCK_SAMPLES says where it names 2 to 256.
TEST_F(TransportPerfClockSetupTest, CalibrationTakesTheSamplesTheTestSeamAsksFor) {
    TempFile cpuinfo(kCpuInfo);
    const struct {
        const char* env;
        uint64_t samples;
    } cases[] = {{nullptr, 256}, {"4", 4}, {"2", 2}, {"256", 256}, {"1", 256},
                 {"257", 256}, {"4x", 256}, {"", 256}, {"-3", 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
        ScopedEnv env("TEVO_TEST_CLOCK_SAMPLES", c.env);
        qk_set_mono_clock(&SteppingClock);
        g_stepping_reads.store(0);
        // The rate itself means nothing against this clock: only the reads count.
        qk_perf_clock_t pc{};
        (void)qk_perf_clock_setup(&pc, cpuinfo.path());
        const uint64_t reads = g_stepping_reads.load();
        TestClock::Install();
        EXPECT_EQ(reads, 2 * (c.samples + 1));
    }
}

// A counter without "nonstop_tsc" leaves the frequency unknown and warns, but
// a calibrated clock goes on reading the counter.
TEST_F(TransportPerfClockSetupTest, MissingNonstopTscWarnsAndKeepsTheCalibration) {
    qk_perf_clock_t pc{};
    ASSERT_EQ(qk_perf_calc_factors(2400000, &pc.f), 0);
    pc.start = __rdtsc();
    pc.cycles_per_msec = 2400000;
    const qk_perf_factors_t f = pc.f;
    TempFile cpuinfo("cpu MHz\t: 2400.000\nflags\t: fpu constant_tsc\n");
    EXPECT_EQ(qk_perf_clock_setup(&pc, cpuinfo.path()), -1);
    EXPECT_EQ(pc.invariant_cpu_freq, 0u);
    EXPECT_EQ(LogCapture::Count("perf clock init failed"), 1);
    EXPECT_EQ(pc.cycles_per_msec, 2400000u);
    EXPECT_EQ(pc.f.mult, f.mult);
    // Counter time since the calibration, not the test clock's time.
    const uint64_t a = qk_perf_now_of(&pc);
    const uint64_t b = qk_perf_now_of(&pc);
    EXPECT_LE(a, b);
    EXPECT_LT(b, TestClock::StartNs());
}

// With the system clock, QkInit calibrates the process clock as its last
// step; a second start changes nothing, and reads on each of eight threads
// never go backwards.
TEST_F(TransportPerfClockSetupTest, StartCalibratesOnceAndReadsNeverGoBack) {
    TestClock::Uninstall();
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    QkExit();
    const qk_perf_clock_t first = g_qk_perf_clock;
    ASSERT_NE(first.cycles_per_msec, 0u) << LogCapture::All();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    QkExit();
    qk_perf_clock_init();
    EXPECT_EQ(g_qk_perf_clock.cycles_per_msec, first.cycles_per_msec);
    EXPECT_EQ(g_qk_perf_clock.start, first.start);
    EXPECT_EQ(g_qk_perf_clock.f.mult, first.f.mult);
    EXPECT_EQ(g_qk_perf_clock.f.shift, first.f.shift);
    EXPECT_EQ(g_qk_perf_clock.f.ns_per_block, first.f.ns_per_block);
    EXPECT_EQ(g_qk_perf_clock.invariant_cpu_freq, first.invariant_cpu_freq);

    std::atomic<int> backwards{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            uint64_t prev = qk_perf_now();
            for (int i = 0; i < 200000; ++i) {
                const uint64_t now = qk_perf_now();
                if (now < prev) backwards.fetch_add(1);
                prev = now;
            }
        });
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
}  // namespace qk_test
