/*
 * Tests the core queries, the pinned launch and the object pools against a real DPDK EAL started
 * on cores 0, 2 and 5. Expected values come from independent sources: sysfs for NUMA nodes, the
 * scheduler's affinity mask for pinning, and the mempool's own fields for its layout. Both tests
 * ask for the same cores, since EAL can be initialised only once in a process.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_mempool.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utcp/testing/eal_fixture.h"
#include "utcp/base/log.h"
#include "utcp/base/memory_mgt.h"

namespace {

// The NUMA node the kernel gives a CPU (0 without NUMA information).
int NodeOfCpu(int cpu) {
    std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int node = 0;
    while (dirent* e = readdir(d)) {
        // The CPU's sysfs directory holds an entry such as node1, whose digits start at offset 4.
        // Requiring a digit there skips other names with the same prefix.
        if (strncmp(e->d_name, "node", 4) == 0 &&
            isdigit(static_cast<unsigned char>(e->d_name[4]))) {
            node = atoi(e->d_name + 4);
        }
    }
    closedir(d);
    return node;
}

// The -1 defaults match no real core or CPU, so a function that never ran can be told from one
// that ran on core 0.
struct LaunchSeen {
    int core = -1;
    int cpu_count = 0;
    int cpu = -1;
};

int RecordCore(void* arg) {
    auto* seen = static_cast<LaunchSeen*>(arg);
    seen->core = utcp_get_current_core();
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    seen->cpu_count = CPU_COUNT(&set);
    // Keeps the highest CPU in the mask, which identifies the pinned CPU only because the test
    // also expects a count of 1.
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &set)) seen->cpu = c;
    }
    // The offset makes the result differ per core and from a plain 0, proving that the value comes
    // from this function.
    return 40 + seen->core;
}

std::vector<std::string> g_syslog;
void CaptureSyslog(int, const char* line) { g_syslog.emplace_back(line); }
void DropStderr(const char*) {}

}  // namespace

TEST(UtcpEalTest, CoreQueriesAndPinnedLaunch) {
    ASSERT_EQ(utcp_test::StartEal({0, 2, 5}), "");
    EXPECT_EQ(utcp_get_system_core_count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(utcp_get_core_count(), 3);
    EXPECT_EQ(utcp_get_current_core(), 0);
    int on_plain_thread = -1;
    std::thread([&] { on_plain_thread = utcp_get_current_core(); }).join();
    EXPECT_EQ(on_plain_thread, 0) << "a thread without a core id gets the main core";

    struct Case {
        int core;
        int next;
    };
    // Covers negative starts, a disabled core (1 leads to 2), the last enabled core, and ids at
    // and beyond the end of DPDK's table.
    for (const Case& c : {Case{-1, 0}, Case{-7, 0}, Case{0, 2}, Case{1, 2}, Case{2, 5}, Case{5, -1},
                          Case{127, -1}, Case{128, -1}, Case{255, -1}, Case{256, -1}}) {
        EXPECT_EQ(utcp_get_next_core(c.core), c.next) << "after " << c.core;
    }
    EXPECT_EQ(utcp_get_first_core(), 0);
    EXPECT_EQ(utcp_get_last_core(), 5);
    for (int core : {0, 2, 5}) {
        EXPECT_EQ(utcp_get_socket_id(core), NodeOfCpu(utcp_test::EalCpuOf(core)))
            << "core " << core;
    }
    for (int core : {-1, 128, 255, 256}) EXPECT_EQ(utcp_get_socket_id(core), -1) << "core " << core;

    for (int core : {2, 5}) {
        LaunchSeen seen;
        ASSERT_EQ(utcp_thread_launch_pinned(core, RecordCore, &seen), 0);
        // Waiting comes before reading seen: it guarantees that the worker has finished writing,
        // and that the local outlives the launch.
        EXPECT_EQ(rte_eal_wait_lcore(static_cast<unsigned>(core)), 40 + core);
        EXPECT_EQ(seen.core, core);
        EXPECT_EQ(seen.cpu_count, 1);
        EXPECT_EQ(seen.cpu, utcp_test::EalCpuOf(core));
    }
    // Not an enabled worker: the main core, a core EAL never started, none.
    LaunchSeen unused;
    for (int core : {0, 3, -1, 128, 256}) {
        EXPECT_EQ(utcp_thread_launch_pinned(core, RecordCore, &unused), -EINVAL) << "core " << core;
    }
    // Still the default, so none of the refused launches ran the function.
    EXPECT_EQ(unused.core, -1);
}

TEST(UtcpEalTest, PoolsAndNoRunFilesOnTheHost) {
    ASSERT_EQ(utcp_test::StartEal({0, 2, 5}), "");
    // EAL's run directory is in this namespace's tmpfs, not on the host.
    const std::string run_dir = "/run/dpdk/" + utcp_test::EalPrefix();
    struct stat st;
    ASSERT_EQ(stat(run_dir.c_str(), &st), 0) << run_dir;
    struct statfs fs;
    ASSERT_EQ(statfs(run_dir.c_str(), &fs), 0);
    EXPECT_EQ(fs.f_type, 0x01021994) << "not on a tmpfs";
    EXPECT_FALSE(utcp_test::ExistsOnHost(run_dir));

    // 1000 / 100 gives 10 objects, and 100 bytes round up to 128.
    struct rte_mempool* mp = MPCreate("utcp_test_pool", 100, 1000);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->size, 10u);
    EXPECT_EQ(mp->elt_size, 128u);
    EXPECT_EQ(mp->cache_size, 0u);
    EXPECT_EQ(mp->private_data_size, 0u);
    EXPECT_NE(mp->flags & RTE_MEMPOOL_F_NO_SPREAD, 0u);
    EXPECT_EQ(mp->socket_id, static_cast<int>(rte_socket_id()));
    EXPECT_EQ(MPGetFreeChunks(mp), 10u);
    std::set<void*> objs;
    for (int i = 0; i < 10; i++) {
        void* o = MPAllocateChunk(mp);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u);
        objs.insert(o);
        // Runs from 9 down to 0; the count is exact at each step because the pool has no per-core
        // cache.
        EXPECT_EQ(MPGetFreeChunks(mp), 9u - i);
    }
    // Ten distinct addresses: no chunk was handed out twice.
    EXPECT_EQ(objs.size(), 10u);
    EXPECT_EQ(MPAllocateChunk(mp), nullptr);
    int freed = 0;
    for (void* o : objs) {
        MPFreeChunk(mp, o);
        EXPECT_EQ(MPGetFreeChunks(mp), static_cast<unsigned>(++freed));
    }

    // Refused pools: a name in use, no object, an object size of 0.
    utcp_log_set_sinks(CaptureSyslog, DropStderr);
    // The first pool still exists, so its name is taken. The second request yields 99 / 100 = 0
    // objects, and the third would divide by zero without the guard.
    EXPECT_EQ(MPCreate("utcp_test_pool", 100, 1000), nullptr);
    EXPECT_EQ(MPCreate("utcp_small", 100, 99), nullptr);
    EXPECT_EQ(MPCreate("utcp_zero", 0, 1000), nullptr);
    utcp_log_set_sinks(nullptr, nullptr);
    // One error line for each refused pool.
    ASSERT_EQ(g_syslog.size(), 3u);
    for (const std::string& line : g_syslog) {
        // The prefix comes from UTCP_LOG_UNIT, which says memory_mgt.c although the source file
        // ends in .cc.
        EXPECT_EQ(line.rfind("UTCP ERROR memory_mgt.c:", 0), 0u) << line;
        EXPECT_NE(line.find(":MPCreate: Can't allocate memory for mempool!\n"), std::string::npos)
            << line;
    }
    MPDestroy(mp);
}
