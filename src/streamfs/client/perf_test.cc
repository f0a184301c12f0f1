/*
 * Checks the counters' arithmetic, the separate table of each thread, the clamping of the period
 * and the collector's log records. The counter cases compare all five readings at once through
 * Stats. The collector cases run the coroutine on a test environment with a manual clock, so that
 * a period passes only when the test says so. Values meant for the collector are put through
 * env.Run, because the table belongs to the thread that touches it.
 */
#include "streamfs/client/perf.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/coroutine/test_coroutine_env.h"
#include "common/perf_clock/test_clock.h"
#include "fixtures/log_capture.h"

namespace moruk::tevo::streamfs::client {
namespace {

constexpr uint64_t kNsPerSec = 1000000000;

// The five readings of a counter in one comparable value; the stream operator makes a failed
// comparison print them by name.
struct Stats {
    uint64_t samples, max, min, sum, aver;
    bool operator==(const Stats&) const = default;
};
Stats Of(const PerfCounter& c) { return {c.Samples(), c.Max(), c.Min(), c.Sum(), c.Aver()}; }
std::ostream& operator<<(std::ostream& os, const Stats& s) {
    return os << "samples:" << s.samples << " max:" << s.max << " min:" << s.min << " sum:" << s.sum
              << " aver:" << s.aver;
}

TEST(PerfCounterTest, SampleAverageTable) {
    struct Case {
        const char* what;
        std::vector<uint64_t> values;
        Stats want;
    };
    // Two rows show the integer arithmetic: 3 and 4 sum to 7, and 7 / 2 gives 3; UINT64_MAX plus 2
    // wraps to 1, and 1 / 2 gives 0, while max and min still hold the true values.
    const Case cases[] = {
        {"no values", {}, {0, 0, 0, 0, 0}},
        {"one", {5}, {1, 5, 5, 5, 5}},
        {"rounds down", {3, 4}, {2, 4, 3, 7, 3}},
        {"zero is a value", {0, 8}, {2, 8, 0, 8, 4}},
        {"sum wraps", {UINT64_MAX, 2}, {2, UINT64_MAX, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleAverageCounter counter("x(us)");
        for (uint64_t v : c.values) counter.Put(v);
        EXPECT_EQ(Of(counter), c.want);
        counter.Reset();
        EXPECT_EQ(Of(counter), (Stats{0, 0, 0, 0, 0}));
        counter.Put(9);
        EXPECT_EQ(Of(counter), (Stats{1, 9, 9, 9, 9})) << "min starts again from all bits set";
    }
}

TEST(PerfCounterTest, TimeAverageIsTheRatePerSecondSinceTheReset) {
    common::ScopedTestClock clock;
    TimeAveragePerfCounter counter("cc_append(byte)");
    EXPECT_EQ(counter.Name(), "cc_append(byte)");
    // Ties the start of the rate to the test clock; a counter that was never reset measures from
    // 0.
    counter.Reset();
    EXPECT_EQ(counter.Aver(), 0u);
    for (uint64_t v : {1024, 1024, 4096}) counter.Put(v);
    // Under 1 ms counts as 1 ms: never a division by 0.
    EXPECT_EQ(counter.Aver(), 6144u * 1000);
    // One nanosecond short of a millisecond still divides down to 0 ms, which is raised to 1, so
    // the rate stays the same.
    clock.Advance(999999);
    EXPECT_EQ(counter.Aver(), 6144u * 1000);
    // Takes back the step above and lands exactly 60 s after the reset: 6144 * 1000 / 60000 is
    // 102.4, cut to 102.
    clock.Set(clock.Now() - 999999 + 60 * kNsPerSec);
    EXPECT_EQ(Of(counter), (Stats{3, 4096, 1024, 6144, 102}));
    counter.Reset();
    counter.Put(500);
    // 500 over 2000 ms is 250 per second; measured from the first reset, the 62 s would give 8.
    clock.Advance(2 * kNsPerSec);
    EXPECT_EQ(counter.Aver(), 250u) << "the reset starts the time base again";
}

TEST(ThreadPerfTest, TheTableOfEachThread) {
    const ThreadPerf::Table& t = ThreadPerf::GetInstance()->counters();
    std::vector<std::string> keys;
    for (const auto& [key, c] : t) {
        keys.push_back(key);
        const bool bytes = key == "cc_append" || key == "cc_read";
        EXPECT_EQ(c->Name(), key + (bytes ? "(byte)" : "(us)"));
        // The cast succeeds just for the rate counters, which are the two that count bytes.
        EXPECT_EQ(dynamic_cast<TimeAveragePerfCounter*>(c.get()) != nullptr, bytes) << key;
    }
    const std::vector<std::string> want = {
        "cc_alloc_lat",       "cc_append",           "cc_append_lat",     "cc_open_pool_lat",
        "cc_query_lat",       "cc_read",             "cc_read_lat",       "cc_seal_lat",
        "mds_close_lat",      "mds_create_dir_lat",  "mds_create_lat",    "mds_delete_dir_lat",
        "mds_delete_lat",     "mds_list_lat",        "mds_open_lat",      "mds_query_inode_lat",
        "mds_query_path_lat", "mds_rename_dir_lat",  "mds_rename_lat",    "mds_update_lat",
        "op_close_lat",       "op_open_lat",         "op_read_lat",       "op_write_lat"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(ThreadPerf::GetPerfGroup(), ThreadPerf::GetInstance());
    EXPECT_EQ(ThreadPerf::GetCounter("cc_read(byte)"), nullptr) << "display names are not keys";
    EXPECT_EQ(ThreadPerf::GetCounter("nothing"), nullptr);

    PerfCounter* mine = ThreadPerf::GetCounter("cc_read_lat");
    ASSERT_NE(mine, nullptr);
    PerfCounter* theirs = nullptr;
    // The other thread's table is freed when that thread ends, so after the join its pointer is
    // only compared, not followed.
    std::thread([&] { theirs = ThreadPerf::GetCounter("cc_read_lat"); }).join();
    EXPECT_NE(mine, theirs);

    PutThreadLatency("cc_read_lat", 7);
    PutThreadLatency("not_a_counter", 7);  // dropped
    // One sample, not two: the unknown key neither created a counter nor landed in this one.
    EXPECT_EQ(mine->Samples(), 1u);
    EXPECT_EQ(mine->Sum(), 7u);
    ThreadPerf::GetInstance()->ResetAll();
    EXPECT_EQ(mine->Samples(), 0u);
}

TEST(CoClientPerfCollectorTest, PeriodClamp) {
    test::LogCapture log;
    EXPECT_EQ(CoClientPerfCollector::ClampPeriod(0), 1u);
    EXPECT_EQ(CoClientPerfCollector::ClampPeriod(1), 1u);
    EXPECT_EQ(CoClientPerfCollector::ClampPeriod(60), 60u);
    EXPECT_EQ(CoClientPerfCollector::ClampPeriod(4294967), 4294967u);
    EXPECT_EQ(CoClientPerfCollector::ClampPeriod(4294968), 4294967u);
    EXPECT_EQ(CoClientPerfCollector::ClampPeriod(UINT64_MAX), 4294967u);
    int warnings = 0;
    // The three clamped inputs, 0, 4294968 and UINT64_MAX, warn once each; 1, 60 and 4294967 pass
    // silently.
    for (const auto& l : log.Lines()) warnings += l.channel == "streamfsclient" && l.severity == 3;
    EXPECT_EQ(warnings, 3);
}

// Lines of the collector's records.
std::vector<std::string> Records(const test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
        const size_t at = l.message.find("Streamfs Client Perf (#");
        // Whatever the logger puts before the record is cut off, so that the cases can compare a
        // whole record exactly.
        if (l.channel == "streamfsclient" && l.severity == 2 && at != std::string::npos)
            out.push_back(l.message.substr(at));
    }
    return out;
}

// The collector on a test environment whose clock the test moves, with the
// default period of 60 s.
TEST(CoClientPerfCollectorTest, LogsOnlyCountersWithValuesAndResetsAll) {
    // Two clocks are in play: this one gives the rate counters their elapsed time, the
    // environment's own clock ends the collector's sleep. A period has to move both.
    common::ScopedTestClock clock;
    test::LogCapture log;
    common::coroutine::TestCoroutineEnv env(common::coroutine::TestCoroutineEnv::Options{.manual_clock = true});
    auto collector = std::make_shared<CoClientPerfCollector>();
    ASSERT_EQ(env.Spawn(collector, nullptr), 0);
    // Lets the collector do its first reset and fall asleep; values put before that reset would be
    // lost.
    env.WaitIdle();
    unsigned long env_thread = 0;
    ASSERT_EQ(env.Run([&] {
        env_thread = static_cast<unsigned long>(pthread_self());
        for (uint64_t v : {1024, 1024, 4096}) ThreadPerf::GetCounter("cc_append")->Put(v);
        for (uint64_t v : {10, 30}) ThreadPerf::GetCounter("cc_append_lat")->Put(v);
    }),
              0);
    env.WaitIdle();
    // Moved before the environment's clock, because the collector computes its rates as soon as it
    // wakes. In the other order the 60 s might not be in the average yet.
    clock.Advance(60 * kNsPerSec);
    env.AdvanceClock(60000);
    env.WaitIdle();
    std::vector<std::string> records = Records(log);
    ASSERT_EQ(records.size(), 1u);
    // The rate counter shows 6144 bytes over 60 s as 102 per second, the latency counter the plain
    // mean, 40 / 2 = 20. Counters without samples have no line.
    EXPECT_EQ(records[0], "Streamfs Client Perf (#" + std::to_string(env_thread) +
                              "):\n"
                              "cc_append(byte): samples:3 max:4096 min:1024 sum:6144 aver:102\n"
                              "cc_append_lat(us): samples:2 max:30 min:10 sum:40 aver:20\n");

    // Everything was reset: an empty period writes nothing.
    uint64_t samples = 1;
    ASSERT_EQ(env.Run([&] {
        // Cleared inside the job, so the check for 0 below also fails if the job never ran.
        samples = 0;
        for (const auto& [key, c] : ThreadPerf::GetInstance()->counters()) samples += c->Samples();
    }),
              0);
    env.WaitIdle();
    EXPECT_EQ(samples, 0u);
    clock.Advance(60 * kNsPerSec);
    env.AdvanceClock(60000);
    env.WaitIdle();
    EXPECT_EQ(Records(log).size(), 1u);

    // The next period shows only what it received.
    ASSERT_EQ(env.Run([&] { ThreadPerf::GetCounter("mds_list_lat")->Put(5); }), 0);
    env.WaitIdle();
    // The collector is asleep here and sees the stop only after the sleep, so this period still
    // gets its record before the coroutine finishes.
    collector->Stop();
    clock.Advance(60 * kNsPerSec);
    env.AdvanceClock(60000);
    env.WaitIdle();
    records = Records(log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], "Streamfs Client Perf (#" + std::to_string(env_thread) +
                              "):\nmds_list_lat(us): samples:1 max:5 min:5 sum:5 aver:5\n");
    EXPECT_EQ(collector->state(), common::coroutine::CoroutineBase::kFinished);
    EXPECT_EQ(collector->result(), 0);
}

// The environment's clock is never moved in this case, so the sleep cannot run out by itself: only
// WakeForStop can end it.
TEST(CoClientPerfCollectorTest, WakeForStopEndsTheSleepAtOnce) {
    common::coroutine::TestCoroutineEnv env(common::coroutine::TestCoroutineEnv::Options{.manual_clock = true});
    auto collector = std::make_shared<CoClientPerfCollector>();
    ASSERT_EQ(env.Spawn(collector, nullptr), 0);
    env.WaitIdle();
    ASSERT_EQ(env.Run([&] { collector->WakeForStop(); }), 0);  // not stopped: nothing
    env.WaitIdle();
    EXPECT_EQ(collector->state(), common::coroutine::CoroutineBase::kSuspended);
    collector->Stop();
    // Run on the environment's thread, where a coroutine of that environment may be resumed.
    ASSERT_EQ(env.Run([&] { collector->WakeForStop(); }), 0);
    env.WaitIdle();
    EXPECT_EQ(collector->state(), common::coroutine::CoroutineBase::kFinished);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
