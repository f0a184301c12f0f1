// The start-up's calls that need no EAL: the split of queues and port
// ranges over the cores, the configuration record calls, signals and core
// pinning.
#include "utcp/stack/stack.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/lport.h"
#include "utcp/testing/log_capture_util.h"

namespace {

using utcp_test::LogCapture;

// The share one core is expected to get: its queue numbers in the order the layout lists them, and
// a port range whose two ends are both part of it.
struct Entry {
    std::vector<uint16_t> queues;
    uint16_t port_min;
    uint16_t port_max;
};

// One row of the table: the inputs copied into CONFIG, the expected return code, and the expected
// shares. On success, entries must hold one element per core, since the check indexes it by core;
// a row with a nonzero rc leaves it empty.
struct AssignCase {
    const char* name;
    int cores;
    int queues;
    int port_min;
    int port_max;
    uint8_t s_hash;
    uint8_t qelpo_hash;
    int rc;
    std::vector<Entry> entries;
    const char* line;  // logged, or null
};

// The rows fix two rules. Queue q goes to core q % cores, so 7 queues over 2 cores give {0,2,4,6}
// and {1,3,5}. Without a hash flag the range is cut into equal blocks of a power of two: 2048
// ports over 3 cores is 682, rounded down to 512, so the blocks start at 30720, 31232 and 31744,
// and the ports above 32255 go to no core.
TEST(UtcpAssignTest, QueuesAndPortRangesAsATable) {
    const std::vector<AssignCase> cases = {
        {"4 queues over 3 cores", 3, 4, 30720, 32767, 0, 0, 0,
         {{{0, 3}, 30720, 31231}, {{1}, 31232, 31743}, {{2}, 31744, 32255}}, nullptr},
        {"2 queues over 3 cores", 3, 2, 30720, 32767, 0, 0, -1, {},
         "0|nic hw queue num(2) less-than cpu num(3).\n"},
        {"one queue each", 2, 2, 30720, 32767, 0, 0, 0, {{{0}, 30720, 31743}, {{1}, 31744, 32767}}, nullptr},
        {"s_hash: the whole range on every core", 3, 3, 30720, 32767, 1, 0, 0,
         {{{0}, 30720, 32767}, {{1}, 30720, 32767}, {{2}, 30720, 32767}}, nullptr},
        {"qelpo_hash: the whole range too", 2, 4, 30720, 32767, 0, 1, 0,
         {{{0, 2}, 30720, 32767}, {{1, 3}, 30720, 32767}}, nullptr},
        // 65536 / 1 is 0 in 16 bits: blocks of one port.
        {"the full range on one core", 1, 1, 0, 65535, 0, 0, 0, {{{0}, 0, 0}}, nullptr},
        {"7 queues over 2 cores", 2, 7, 1000, 1999, 0, 0, 0,
         {{{0, 2, 4, 6}, 1000, 1255}, {{1, 3, 5}, 1256, 1511}}, nullptr},
    };
    for (const AssignCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CONFIG.num_cores = c.cores;
        CONFIG.hw_queue_num = c.queues;
        CONFIG.port_min = c.port_min;
        CONFIG.port_max = c.port_max;
        CONFIG.s_hash = c.s_hash;
        CONFIG.qelpo_hash = c.qelpo_hash;
        // Cleared before the call, so that a null pointer after a refused row shows that the call
        // published no layout.
        CONFIG.nic_q_tcp_layout = nullptr;
        ASSERT_EQ(utcp_hwq_and_tcp_port_assign(), c.rc);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Has(c.line)) << testing::PrintToString(log.Lines());
        }
        if (c.rc != 0) {
            EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
            continue;
        }
        const auto* layout = static_cast<const nic_q_layout*>(CONFIG.nic_q_tcp_layout);
        ASSERT_NE(layout, nullptr);
        for (int i = 0; i < c.cores; i++) {
            SCOPED_TRACE(i);
            // Copying queue_cnt elements lets one comparison check the count, the order and the
            // values together.
            std::vector<uint16_t> got(layout[i].queues, layout[i].queues + layout[i].queue_cnt);
            EXPECT_EQ(got, c.entries[i].queues);
            EXPECT_EQ(layout[i].port_min, c.entries[i].port_min);
            EXPECT_EQ(layout[i].port_max, c.entries[i].port_max);
        }
        utcp_free_layout();
        EXPECT_EQ(CONFIG.nic_q_tcp_layout, nullptr);
    }
    // CONFIG outlives this test, so the hash flags go back to 0 for whatever runs after it in the
    // same process.
    CONFIG.s_hash = 0;
    CONFIG.qelpo_hash = 0;
}

// The seven values in order; setconf keeps the fields at or below 0.
TEST(UtcpConfRecordTest, GetAndSetTheSevenValues) {
    EXPECT_EQ(utcp_getconf(nullptr), -1);
    EXPECT_EQ(utcp_setconf(nullptr), -1);
    CONFIG.num_cores = 2;
    CONFIG.max_concurrency = 64;
    CONFIG.max_num_buffers = 10;
    CONFIG.rcvbuf_size = 8192;
    CONFIG.sndbuf_size = 4096;
    CONFIG.tcp_timewait = 1000;
    CONFIG.tcp_timeout = 30000;
    utcp_conf got{};
    ASSERT_EQ(utcp_getconf(&got), 0);
    EXPECT_EQ(got.num_cores, 2);
    EXPECT_EQ(got.max_concurrency, 64);
    EXPECT_EQ(got.max_num_buffers, 10);
    EXPECT_EQ(got.rcvbuf_size, 8192);
    EXPECT_EQ(got.sndbuf_size, 4096);
    EXPECT_EQ(got.tcp_timewait, 1000);
    EXPECT_EQ(got.tcp_timeout, 30000);

    LogCapture log;
    // The values stand in the order of the record's fields: 128, 16384 and 5000 are positive and
    // replace max_concurrency, sndbuf_size and tcp_timeout, while the zeros and the -1 leave the
    // other four as they were.
    const utcp_conf set{0, 128, -1, 0, 16384, 0, 5000};
    ASSERT_EQ(utcp_setconf(&set), 0);
    EXPECT_TRUE(log.Has("2|Configuration updated by utcp_setconf().\n"));
    ASSERT_EQ(utcp_getconf(&got), 0);
    EXPECT_EQ(got.num_cores, 2);
    EXPECT_EQ(got.max_concurrency, 128);
    EXPECT_EQ(got.max_num_buffers, 10);
    EXPECT_EQ(got.rcvbuf_size, 8192);
    EXPECT_EQ(got.sndbuf_size, 16384);
    EXPECT_EQ(got.tcp_timewait, 1000);
    EXPECT_EQ(got.tcp_timeout, 5000);
}

// A plain int is enough here because raise() returns only after the handler has run on the same
// thread.
int g_usr1 = 0;
void OnUsr1(int) { g_usr1++; }
void OnInt(int) {}

// SIGINT's handler is only stored; another signal's is installed.
TEST(UtcpSignalTest, SigintStoredOthersInstalled) {
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
    EXPECT_EQ(utcp_register_signal(SIGINT, OnInt), nullptr);
    EXPECT_EQ(utcp_app_sigint_handler(), OnInt);
    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    // The process's own disposition for SIGINT must be what it was before the registration.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Registering null hands back the stored handler and leaves none behind for later tests.
    EXPECT_EQ(utcp_register_signal(SIGINT, nullptr), OnInt);

    utcp_sighandler_t prev = utcp_register_signal(SIGUSR1, OnUsr1);
    raise(SIGUSR1);
    EXPECT_EQ(g_usr1, 1);
    EXPECT_EQ(utcp_register_signal(SIGUSR1, prev), OnUsr1);
}

// Pinning to a core of this process's set, and the refusals.
TEST(UtcpAffinityTest, PinsToOneCoreAndRefusesOthers) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    // Looks for the first core this process may use, as core 0 need not be in its set, for example
    // under a restricted CPU mask.
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine)) cpu++;
    // With cores numbered from 0, the online count is the first number past the end: 8 cores are 0
    // to 7, so 8 is refused.
    for (int bad : {-1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))}) {
        // Cleared in each round so that EINVAL must come from this call and not from the one
        // before.
        errno = 0;
        EXPECT_EQ(utcp_core_affinitize(bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(utcp_core_affinitize(cpu), 0);
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &now));
    // Puts the full mask back; otherwise the rest of the process's tests would stay on one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof(mine), &mine), 0);
}

// A context's port pool takes the range of its own entry, as copied into the
// thread record, not a search of the shared table that other cores write
// while this one starts.
TEST(UtcpPortPoolTest, RangeComesFromTheContextRecord) {
    utcp_test::CoreFixture core(3, {0}, 30720, 31000, false);
    ASSERT_TRUE(core.ok);
    ASSERT_NE(core.mgr.lport, nullptr);
    EXPECT_EQ(core.mgr.lport->port_min, 30720u);  // no thread record: the table
    // The pool built from the table is given up first, so that the init below builds a new one
    // from the thread record.
    ephemeral_port_fini(&core.mgr);
    // This range lies wholly outside the fixture's 30720 to 31000, so a match can come only from
    // the context.
    core.ctx.port_min = 40000;
    core.ctx.port_max = 40010;
    core.mgr.ctx = &core.ctx;
    ASSERT_EQ(ephemeral_port_init(&core.mgr), 0);
    EXPECT_EQ(core.mgr.lport->port_min, 40000u);
    EXPECT_EQ(core.mgr.lport->port_max, 40010u);
}

}  // namespace
