/*
 * Keeps the counter and its frequency behind two atomic function pointers that start at the DPDK
 * calls.
 */
#include <rte_cycles.h>

#include <atomic>

#include "utcp/base/utcp_clock.h"

namespace {

uint64_t dpdk_tsc() { return rte_rdtsc(); }
uint64_t dpdk_tsc_hz() { return rte_get_tsc_hz(); }

std::atomic<utcp_clock_fn> g_tsc{dpdk_tsc};
std::atomic<utcp_clock_fn> g_tsc_hz{dpdk_tsc_hz};

}  // namespace

uint64_t utcp_tsc() { return g_tsc.load(std::memory_order_relaxed)(); }
uint64_t utcp_tsc_hz() { return g_tsc_hz.load(std::memory_order_relaxed)(); }

// The two stores are separate, so switch sources before threads that use both are running.
void utcp_set_tsc_source(utcp_clock_fn counter, utcp_clock_fn hz) {
    g_tsc.store(counter != nullptr ? counter : dpdk_tsc, std::memory_order_relaxed);
    g_tsc_hz.store(hz != nullptr ? hz : dpdk_tsc_hz, std::memory_order_relaxed);
}
