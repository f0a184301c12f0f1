#include "utcp/base/memory_mgt.h"

#include <gtest/gtest.h>
#include <rte_lcore.h>

#include "utcp/base/utcp_clock.h"

namespace {

// A record published as core 9's, on this thread, which takes core id 9.
class CoreNine {
public:
    CoreNine() {
        RTE_PER_LCORE(_lcore_id) = 9;
        g_utcp[9].store(&mgr);
    }
    ~CoreNine() {
        g_utcp[9].store(nullptr);
        RTE_PER_LCORE(_lcore_id) = LCORE_ID_ANY;
    }
    utcp_manager mgr;
};

int g_ran_a = 0, g_ran_b = 0;
void* g_arg_seen = nullptr;
void CommandA(void* arg) {
    g_ran_a++;
    g_arg_seen = arg;
}
void CommandB(void*) { g_ran_b++; }

uint64_t g_now = 0;
uint64_t FakeTsc() { return g_now; }
uint64_t FakeHz() { return 1000; }

}  // namespace

TEST(UtcpDpcmdTest, RegisterAndProcess) {
    CoreNine core;
    EXPECT_EQ(utcp_get_current_core(), 9);

    EXPECT_EQ(sys_dpcmd_register(16, CommandA), -1);
    EXPECT_EQ(sys_dpcmd_register(-1, CommandA), -1);
    EXPECT_EQ(sys_dpcmd_register(3, nullptr), -1);
    EXPECT_EQ(sys_dpcmd_register(0, CommandA), 0);
    EXPECT_EQ(sys_dpcmd_register(0, CommandB), -1);
    EXPECT_EQ(sys_dpcmd_register(15, CommandB), 0);

    struct Case {
        uint8_t command;
        int ran_a, ran_b;
    };
    // 0 keeps its first function; 5 is empty; 64 and above are never run.
    const Case cases[] = {{0, 1, 0}, {15, 0, 1}, {5, 0, 0}, {64, 0, 0}, {70, 0, 0}, {255, 0, 0}};
    int arg = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.command));
        g_ran_a = g_ran_b = 0;
        g_arg_seen = nullptr;
        core.mgr.dpcmd.store(c.command);
        pal_dpcmd_process(c.command, &arg);
        EXPECT_EQ(g_ran_a, c.ran_a);
        EXPECT_EQ(g_ran_b, c.ran_b);
        EXPECT_EQ(g_arg_seen, c.ran_a != 0 ? &arg : nullptr);
        EXPECT_EQ(core.mgr.dpcmd.load(), UTCP_DPCMD_NONE);
    }

    // A core without a record still runs the command and has no slot to reset.
    RTE_PER_LCORE(_lcore_id) = 11;
    g_ran_a = 0;
    pal_dpcmd_process(0, &arg);
    EXPECT_EQ(g_ran_a, 1);
    RTE_PER_LCORE(_lcore_id) = 9;
}

TEST(UtcpCpuUsageTest, SamplesAndAccounting) {
    struct Case {
        const char* what;
        uint8_t busy;
        uint64_t busy_cycles, idle_cycles, mark, now;
        uint32_t share;
    };
    const Case cases[] = {
        {"busy all the time, period open", 1, 0, 0, 1000, 5000, 10000},
        {"busy all the time, period closed", 0, 4000, 0, 5000, 5000, 10000},
        {"busy half the time", 0, 3000, 1000, 8000, 10000, 5000},
        {"busy half, half of it open", 1, 1000, 2000, 9000, 10000, 5000},
        {"idle", 0, 0, 700, 1000, 1300, 0},
        {"no time elapsed", 1, 0, 0, 4000, 4000, 0},
        // Days of cycles times 10000 would overflow 64 bits.
        {"long unsampled", 0, 1ULL << 62, 1ULL << 62, 0, 0, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        utcp_manager mgr;
        mgr.cpu_busy = c.busy;
        mgr.cpu_busy_cycles = c.busy_cycles;
        mgr.cpu_idle_cycles = c.idle_cycles;
        mgr.cpu_last_tsc = c.mark;
        EXPECT_EQ(utcp_cpu_usage_sample(&mgr, c.now), c.share);
        EXPECT_EQ(mgr.cpu_busy_cycles, 0u);
        EXPECT_EQ(mgr.cpu_idle_cycles, 0u);
        EXPECT_EQ(mgr.cpu_last_tsc, c.now);
        EXPECT_EQ(mgr.cpu_busy, c.busy);
    }

    // Periods through the counter seam, and command 0 on the calling core.
    utcp_set_tsc_source(FakeTsc, FakeHz);
    CoreNine core;
    g_now = 100;
    core.mgr.cpu_last_tsc = 100;
    g_now = 300;
    utcp_cpu_busy_begin(&core.mgr);  // idle 200
    g_now = 400;
    utcp_cpu_busy_begin(&core.mgr);  // already busy: nothing
    g_now = 500;
    utcp_cpu_busy_end(&core.mgr);  // busy 200
    g_now = 600;
    utcp_cpu_busy_end(&core.mgr);  // already idle: nothing
    EXPECT_EQ(core.mgr.cpu_idle_cycles, 200u);
    EXPECT_EQ(core.mgr.cpu_busy_cycles, 200u);
    EXPECT_EQ(core.mgr.cpu_last_tsc, 500u);
    uint32_t sample = 77;
    g_now = 700;  // busy 200 of 600
    sys_dpcmd_get_cpu_usage(&sample);
    EXPECT_EQ(sample, 3333u);
    EXPECT_EQ(core.mgr.cpu_last_tsc, 700u);
    utcp_set_tsc_source(nullptr, nullptr);
}

namespace {

// Each read of the counter moves it a quarter of an injected second (1000
// cycles); at the read that reaches one second a core clears its byte.
int g_reads = 0;
int g_clear_at_read = -1;
uint64_t QuarterSecondTsc() {
    uint64_t now = static_cast<uint64_t>(g_reads) * 250;
    if (g_reads == g_clear_at_read) pal_rcu_quiescent(4);
    g_reads++;
    return now;
}

}  // namespace

TEST(UtcpRcuTest, WaitEndsWhenTheLastCoreClearsWithinOneSecond) {
    pal_rcu_init();
    pal_rcu_register(4);
    utcp_set_tsc_source(QuarterSecondTsc, FakeHz);
    g_reads = 0;
    g_clear_at_read = 4;  // 1000 cycles after the start: not yet past the limit
    EXPECT_EQ(__rcu_wait(&g_worker_rcu_lock), 0);
    EXPECT_EQ(g_worker_rcu_lock.waiting.load(), 0);
    EXPECT_EQ(g_worker_rcu_lock.reader[4].load(), 0);
    EXPECT_EQ(g_worker_rcu_lock.registered[4].load(), 1);
    utcp_set_tsc_source(nullptr, nullptr);

    // No core registered: nothing to wait for.
    pal_rcu_init();
    utcp_set_tsc_source(QuarterSecondTsc, FakeHz);
    g_reads = 0;
    g_clear_at_read = -1;
    EXPECT_EQ(__rcu_wait(&g_worker_rcu_lock), 0);
    utcp_set_tsc_source(nullptr, nullptr);
}

TEST(UtcpRcuTest, UnregisteredCoreIsNotWaitedFor) {
    pal_rcu_init();
    pal_rcu_register(4);
    g_worker_rcu_lock.reader[4].store(1);
    pal_rcu_unregister(4);
    EXPECT_EQ(g_worker_rcu_lock.registered[4].load(), 0);
    EXPECT_EQ(g_worker_rcu_lock.reader[4].load(), 0);
    utcp_set_tsc_source(QuarterSecondTsc, FakeHz);
    g_reads = 0;
    g_clear_at_read = -1;
    EXPECT_EQ(__rcu_wait(&g_worker_rcu_lock), 0);
    utcp_set_tsc_source(nullptr, nullptr);
}

TEST(UtcpRcuDeathTest, CoreThatNeverClearsStopsTheProcessAfterOneSecond) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pal_rcu_init();
            pal_rcu_register(4);
            utcp_set_tsc_source(QuarterSecondTsc, FakeHz);
            g_reads = 0;
            g_clear_at_read = -1;
            __rcu_wait(&g_worker_rcu_lock);
        },
        "rcu_wait bug long time release");
}
