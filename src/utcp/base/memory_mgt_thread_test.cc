#include <gtest/gtest.h>
#include <rte_lcore.h>
#include <rte_pause.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "utcp/base/memory_mgt.h"
#include "utcp/base/utcp_clock.h"

namespace {

uint64_t FixedTsc() { return 1000; }
// Never reached by a real wait in these cases.
uint64_t HugeHz() { return UINT64_MAX / 2; }

// Threads that take a DPDK core id, as the transport's workers do, and turn a
// run loop: the command slot, then the quiescent state.
class CoreThreads {
public:
    explicit CoreThreads(std::vector<int> cores) : cores_(std::move(cores)) {
        for (size_t i = 0; i < cores_.size(); i++) {
            auto mgr = std::make_unique<utcp_manager>();
            mgr->running.store(1);
            mgrs_.push_back(std::move(mgr));
        }
    }
    ~CoreThreads() { Stop(); }

    utcp_manager& Manager(size_t i) { return *mgrs_[i]; }

    // extra runs each turn before the quiescent state.
    void Start(std::function<void(int)> extra = nullptr) {
        for (size_t i = 0; i < cores_.size(); i++) {
            g_utcp[cores_[i]].store(mgrs_[i].get(), std::memory_order_release);
            pal_rcu_register(cores_[i]);
        }
        for (size_t i = 0; i < cores_.size(); i++) {
            threads_.emplace_back([this, i, extra] {
                int core = cores_[i];
                RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(core);
                utcp_manager* mgr = mgrs_[i].get();
                while (!stop_.load(std::memory_order_acquire)) {
                    uint8_t cmd = mgr->dpcmd.load(std::memory_order_acquire);
                    if (cmd != UTCP_DPCMD_NONE) {
                        pal_dpcmd_process(cmd, mgr->dpcmd_arg.load(std::memory_order_relaxed));
                    }
                    if (extra) extra(core);
                    pal_rcu_quiescent(core);
                    rte_pause();
                }
            });
        }
    }

    void Stop() {
        stop_.store(true, std::memory_order_release);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (int core : cores_) g_utcp[core].store(nullptr);
    }

private:
    std::vector<int> cores_;
    std::vector<std::unique_ptr<utcp_manager>> mgrs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

}  // namespace

TEST(UtcpCoreThreadTest, CpuUsageOfEveryRunningCore) {
    ASSERT_EQ(sys_dpcmd_register(0, sys_dpcmd_get_cpu_usage), 0);
    utcp_set_tsc_source(FixedTsc, HugeHz);
    const std::vector<int> cores = {1, 3, 7};
    const uint32_t want[] = {2500, 5000, 7500};
    CoreThreads threads(cores);
    for (size_t i = 0; i < cores.size(); i++) {
        utcp_manager& m = threads.Manager(i);
        m.cpu_busy_cycles = want[i] / 100;
        m.cpu_idle_cycles = 100 - want[i] / 100;
        m.cpu_last_tsc = FixedTsc();
    }
    // A published core that is not running is not asked.
    utcp_manager stopped;
    g_utcp[5].store(&stopped);
    threads.Start();

    std::vector<uint32_t> usage(UTCP_MAX_CPUS, 0xdeadbeef);
    pal_get_cpu_usage(usage.data());
    for (int c = 0; c < UTCP_MAX_CPUS; c++) {
        uint32_t expected = 0xdeadbeef;
        for (size_t i = 0; i < cores.size(); i++) {
            if (cores[i] == c) expected = want[i];
        }
        EXPECT_EQ(usage[c], expected) << "core " << c;
    }
    EXPECT_EQ(stopped.dpcmd.load(), UTCP_DPCMD_NONE);

    // The sample restarted each core's accounting: nothing elapsed since.
    pal_get_cpu_usage(usage.data());
    for (int c : cores) EXPECT_EQ(usage[c], 0u) << "core " << c;
    threads.Stop();
    g_utcp[5].store(nullptr);
    utcp_set_tsc_source(nullptr, nullptr);
}

TEST(UtcpCoreThreadTest, RcuWaitReturnsOnceEveryCoreHasPassedAQuiescentState) {
    pal_rcu_init();
    utcp_set_tsc_source(nullptr, HugeHz);
    // The cores read the current object each turn; the writer swaps it, waits,
    // then frees the old one: a core still reading it would be a use after free
    // (AddressSanitizer) or a race (ThreadSanitizer).
    std::atomic<int*> current{new int(0)};
    std::atomic<long> reads{0};
    CoreThreads threads({2, 4, 6});
    threads.Start([&](int) {
        int* p = current.load(std::memory_order_acquire);
        reads.fetch_add(*p >= 0 ? 1 : 0, std::memory_order_relaxed);
    });
    for (int round = 1; round <= 50; round++) {
        int* old = current.exchange(new int(round), std::memory_order_acq_rel);
        ASSERT_EQ(__rcu_wait(&g_worker_rcu_lock), 0);
        for (int c : {2, 4, 6}) EXPECT_EQ(g_worker_rcu_lock.reader[c].load(), 0);
        EXPECT_EQ(g_worker_rcu_lock.waiting.load(), 0);
        delete old;
    }
    threads.Stop();
    delete current.load();
    EXPECT_GT(reads.load(), 0);
    utcp_set_tsc_source(nullptr, nullptr);
}
