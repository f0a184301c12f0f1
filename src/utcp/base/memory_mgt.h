// Object pools over DPDK mempools, core queries, the data-plane command slot,
// the per-core CPU accounting and the RCU-style grace-period wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "utcp/base/core.h"

struct rte_mempool;

// --- Object pools ---
// total_size / obj_size objects of obj_size rounded up to 64 bytes, no
// per-core cache, on the calling core's NUMA node; null on failure.
struct rte_mempool* MPCreate(const char* name, size_t obj_size, size_t total_size);
void* MPAllocateChunk(struct rte_mempool* mp);
void MPFreeChunk(struct rte_mempool* mp, void* obj);
void MPDestroy(struct rte_mempool* mp);
unsigned MPGetFreeChunks(struct rte_mempool* mp);

// --- Cores (DPDK core ids) ---
int utcp_get_system_core_count();
int utcp_get_core_count();
// The calling thread's DPDK core id, or the main core when it has none.
int utcp_get_current_core();
int utcp_get_first_core();
// The next enabled core after core; -1 after the last one.
int utcp_get_next_core(int core);
int utcp_get_last_core();
// The core's NUMA node; -1 for a core outside DPDK's core table.
int utcp_get_socket_id(int core);
// Runs fn(arg) on an enabled worker core's thread: 0, or a negative error
// (-EINVAL for a core that is not an enabled worker).
int utcp_thread_launch_pinned(int core, int (*fn)(void*), void* arg);

// --- Data-plane commands ---
typedef void (*utcp_dpcmd_fn)(void* arg);
constexpr int UTCP_DPCMD_TABLE_SIZE = 64;
constexpr int UTCP_DPCMD_MAX_REGISTERED = 15;
// 0, or -1 for an index outside 0..15, a null function or an occupied entry.
int sys_dpcmd_register(int index, utcp_dpcmd_fn fn);
// On a core's thread: runs a registered command below 64, then sets the
// core's slot back to UTCP_DPCMD_NONE.
void pal_dpcmd_process(uint8_t command, void* arg);
// Samples every running core's CPU usage (hundredths of a percent) into
// usage[core] through command 0. Called by the control thread.
void pal_get_cpu_usage(uint32_t usage[UTCP_MAX_CPUS]);
// Posts a command to every running core with &out[core] as its argument
// and waits until each has run it. Called by the control thread.
void pal_dpcmd_run_on_cores(uint8_t command, uint32_t out[UTCP_MAX_CPUS]);
// Posts a command to one core with arg and waits until the core has run it:
// 0, or -1 (nothing posted) when the core has no running context. Called by
// the control thread.
int pal_dpcmd_run_on_core(int core, uint8_t command, void* arg);
// Command 0: the busy share of the calling core since its last sample into
// *(uint32_t *)arg; restarts the accounting.
void sys_dpcmd_get_cpu_usage(void* arg);
// The same on a given record at the time-stamp counter value now.
uint32_t utcp_cpu_usage_sample(utcp_manager* mgr, uint64_t now);

// --- CPU accounting ---
// Opening and closing a busy period; each is a no-op when already there.
void utcp_cpu_busy_begin(utcp_manager* mgr);
void utcp_cpu_busy_end(utcp_manager* mgr);

// --- RCU ---
struct utcp_rcu_table {
    std::atomic<uint8_t> waiting;
    // Set: the core has not passed a quiescent state since the wait began.
    std::atomic<uint8_t> reader[UTCP_MAX_CPUS];
    // Set: the core takes part.
    std::atomic<uint8_t> registered[UTCP_MAX_CPUS];
};
extern utcp_rcu_table g_worker_rcu_lock;

void pal_rcu_init();
// Marks a core as taking part (at context creation).
void pal_rcu_register(int core);
// Clears a core's registration and reader bytes (its context is gone), so a
// grace-period wait no longer waits for it.
void pal_rcu_unregister(int core);
// A core's quiescent state, at the end of each turn of its run loop.
inline void pal_rcu_quiescent(int core) {
    std::atomic<uint8_t>& r = g_worker_rcu_lock.reader[core];
    if (r.load(std::memory_order_acquire) != 0) r.store(0, std::memory_order_release);
}
// Returns 0 once every registered core has passed a quiescent state; stops
// the process when that takes more than one second.
int __rcu_wait(utcp_rcu_table* table);
