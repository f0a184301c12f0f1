// Contexts created and destroyed on four core threads at once: each takes
// its own layout entry and its own port range, exactly one becomes the
// master, and the master hands over only to a core still running.
#include <gtest/gtest.h>
#include <rte_lcore.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/port/lport.h"
#include "utcp/testing/port_bed.h"
#include "utcp/stack/stack.h"
#include "utcp/testing/stack_test_util.h"

namespace {

TEST(UtcpStackThreads, ConcurrentContextsTakeDistinctEntriesAndOneMaster) {
    ASSERT_EQ(utcp_test::StartPortBed(), "");
    const std::vector<int> cores = {2, 3, 4, 5};
    ASSERT_TRUE(utcp_test::ConfigureCores(cores));
    // The start's module load registers the packet field before any core.
    ASSERT_EQ(utcp_queue_idx_register(), 0);

    std::atomic<int> ready{0};
    std::vector<mctx*> handles(cores.size(), nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cores.size(); i++) {
        threads.emplace_back([&, i] {
            RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(cores[i]);
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(cores.size())) {
            }
            handles[i] = utcp_create_context(cores[i]);
            jxtcp_run_stack(handles[i]);
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();

    const auto* layout = static_cast<const nic_q_layout*>(CONFIG.nic_q_tcp_layout);
    std::vector<int> taken;
    for (size_t i = 0; i < cores.size(); i++) {
        ASSERT_NE(handles[i], nullptr);
        taken.push_back(layout[i].cpu);
    }
    for (size_t i = 0; i < cores.size(); i++) {
        // Each core's port pool is its own entry's range.
        const nic_q_layout* e = nullptr;
        for (size_t j = 0; j < cores.size(); j++) {
            if (layout[j].cpu == cores[i]) e = &layout[j];
        }
        ASSERT_NE(e, nullptr);
        uint16_t lo = 0, hi = 0;
        ASSERT_EQ(utcp_get_tport_cfg_range(handles[i], &lo, &hi), 0);
        EXPECT_EQ(lo, e->port_min);
        EXPECT_EQ(hi, e->port_max);
        EXPECT_EQ(g_utcp[cores[i]].load()->lport->port_min, e->port_min);
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, cores);
    const int master = utcp_master_core();
    EXPECT_NE(std::find(cores.begin(), cores.end(), master), cores.end());

    // All go at once; the master ends on one of them (the last to go may
    // hand over to none).
    ready.store(0);
    for (size_t i = 0; i < cores.size(); i++) {
        threads.emplace_back([&, i] {
            RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(cores[i]);
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(cores.size())) {
            }
            utcp_destroy_context(handles[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_NE(std::find(cores.begin(), cores.end(), utcp_master_core()), cores.end());
    for (int c : cores) {
        EXPECT_FALSE(utcp_core_running(c));
        EXPECT_EQ(g_utcp[c].load(), nullptr);
    }
    utcp_free_layout();
    UnloadConfiguration();
}

}  // namespace
