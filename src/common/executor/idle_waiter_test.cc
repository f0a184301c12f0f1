#include "common/executor/idle_waiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace moruk::tevo::common {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// With a clock of the test's own and waits of no length: when the loop
// goes on polling and when it waits.
TEST(IdleWaiterTest, PollsOnForTheSpinAfterTheLastWorkThenWaits) {
    int64_t now = 0;
    IdleWaiter w(IdleWaiter::Policy{nanoseconds(1000), nanoseconds(0), [&] { return now; }});
    struct Step {
        int64_t at;
        bool worked;
        bool waits;
    };
    const Step steps[] = {
        {0, false, false},    // the idle spell begins
        {999, false, false},  // still within the spin
        {1000, false, true},  // the spin is over
        {5000, false, true},  // and stays over while idle
        {5001, true, false},  // work: polling again
        {5500, false, false},  // a new spell begins here
        {6499, false, false},
        {6500, false, true},
    };
    uint64_t waits = 0;
    for (const Step& s : steps) {
        now = s.at;
        if (s.worked) {
            w.Worked();
            continue;
        }
        EXPECT_EQ(w.Idle(w.Epoch()), s.waits) << "at " << s.at;
        if (s.waits) ++waits;
        EXPECT_EQ(w.waits(), waits);
    }
}

// A wait without a bound worth the name ends with the work queued: before
// it began (the epoch moved since the look) or while it lasts.
TEST(IdleWaiterTest, WorkQueuedSinceTheLookEndsTheWait) {
    IdleWaiter w(IdleWaiter::Policy{nanoseconds(0), hours(1), {}});
    const uint32_t before = w.Epoch();
    w.Notify();
    EXPECT_TRUE(w.Idle(before));  // at once: the epoch moved

    const uint32_t look = w.Epoch();
    auto idle = std::async(std::launch::async, [&] { return w.Idle(look); });
    // Whether the wait has begun or not, it ends.
    w.Notify();
    ASSERT_EQ(idle.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(idle.get());
    EXPECT_EQ(w.waits(), 2u);
}

}  // namespace
}  // namespace moruk::tevo::common
