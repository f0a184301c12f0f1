#include "store/client/common/latency_window.h"

#include <gtest/gtest.h>

#include "common/perf_clock/test_clock.h"

namespace moruk::tevo::store::cc {
namespace {

constexpr uint64_t kSec = 1000000000ull;

class LatencyWindowTest : public testing::Test {
protected:
    void At(uint64_t sec) { clock_.Set(sec * kSec + 123); }  // inside the second, not on its edge

    common::ScopedTestClock clock_;
    LatencyWindow sum_;
    LatencyWindow cnt_;
};

TEST_F(LatencyWindowTest, TwoSamplesInOneSecondThenSixteenSecondsLater) {
    At(1000);
    EXPECT_EQ(LatencyMean(sum_, cnt_), 0u) << "no sample yet";
    RecordLatencySample(sum_, cnt_, 3000);
    RecordLatencySample(sum_, cnt_, 5000);
    EXPECT_EQ(LatencyMean(sum_, cnt_), 4000u);
    EXPECT_EQ(sum_.buckets[1000 % 15], 8000u) << "both in one bucket";
    EXPECT_EQ(cnt_.buckets[1000 % 15], 2u);
    At(1016);
    EXPECT_EQ(LatencyMean(sum_, cnt_), 0u);
}

// 100 in second 10 and 300 in second 11: both count up to second 24, only the
// second is left at 25, none at 26. Reading leaves last_sec and cur_idx alone.
TEST_F(LatencyWindowTest, SamplesAgeOutOneSecondAtATime) {
    At(10);
    RecordLatencySample(sum_, cnt_, 100);
    At(11);
    RecordLatencySample(sum_, cnt_, 300);
    struct Case {
        uint64_t sec;
        uint64_t mean;
    };
    for (const Case c : {Case{11, 200}, Case{20, 200}, Case{24, 200}, Case{25, 300}, Case{26, 0}}) {
        At(c.sec);
        EXPECT_EQ(LatencyMean(sum_, cnt_), c.mean) << "second " << c.sec;
        EXPECT_EQ(sum_.last_sec, 11u);
        EXPECT_EQ(sum_.cur_idx, 11u);
        EXPECT_EQ(cnt_.last_sec, 11u);
    }
}

TEST_F(LatencyWindowTest, SampleFifteenSecondsAfterTheLastClearsTheWindow) {
    At(200);
    RecordLatencySample(sum_, cnt_, 700);
    At(201);
    RecordLatencySample(sum_, cnt_, 900);
    At(216);
    RecordLatencySample(sum_, cnt_, 50);
    EXPECT_EQ(sum_.Total(), 50u);
    EXPECT_EQ(cnt_.Total(), 1u);
    EXPECT_EQ(LatencyMean(sum_, cnt_), 50u);
}

// The ring reuses bucket s mod 15: a sample 15 seconds after one in the same
// bucket replaces it rather than adding to it.
TEST_F(LatencyWindowTest, SameBucketFifteenSecondsLaterStartsAfresh) {
    LatencyWindow w;
    w.Add(30, 10);
    w.Add(45, 7);
    EXPECT_EQ(w.buckets[0], 7u);
    EXPECT_EQ(w.Total(), 7u);
}

TEST_F(LatencyWindowTest, FirstSampleEverClearsAllBuckets) {
    LatencyWindow w;
    w.buckets.fill(99);  // whatever the buckets held, last_sec is still 0
    w.Add(1000, 5);
    EXPECT_EQ(w.Total(), 5u);
    EXPECT_EQ(w.buckets[1000 % 15], 5u);
    EXPECT_EQ(w.last_sec, 1000u);
    EXPECT_EQ(w.cur_idx, 1000u % 15);
}

// The chunk client's statistics pass the second themselves.
TEST_F(LatencyWindowTest, ExplicitSecondsAndSecondsBeyond32Bits) {
    const uint64_t big = (uint64_t{1} << 32) + 7;  // low 32 bits 7, full count mod 15 differs
    AddLatencySample(sum_, cnt_, big, 40);
    AddLatencySample(sum_, cnt_, big, 60);
    EXPECT_EQ(sum_.last_sec, 7u);
    EXPECT_EQ(sum_.cur_idx, static_cast<uint32_t>(big % 15));
    EXPECT_EQ(LatencyMeanAt(sum_, cnt_, big), 50u);
    EXPECT_EQ(LatencyMeanAt(sum_, cnt_, big + 14), 50u);
    EXPECT_EQ(LatencyMeanAt(sum_, cnt_, big + 15), 0u);
}

}  // namespace
}  // namespace moruk::tevo::store::cc
