// Wraps DPDK mempools and core queries, and lets a control thread run registered functions on
// data-plane cores. Each core's record has one command slot: the poster waits for UTCP_DPCMD_NONE,
// stores the argument, then the command, and waits until pal_dpcmd_process on that core resets the
// slot. The CPU accounting books cycles as busy or idle from a moving time mark, which the sampler
// turns into a share and restarts. The grace-period wait raises a byte for each registered core
// and spins until the cores have cleared them.
#define UTCP_LOG_UNIT "memory_mgt.c"
#include "utcp/base/memory_mgt.h"

#include <rte_common.h>
#include <rte_debug.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_mempool.h>
#include <rte_pause.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "utcp/base/log.h"
#include "utcp/base/utcp_clock.h"

// Indexed by core id. A null entry means the core has no context, and the command functions below
// skip or refuse it.
std::atomic<utcp_manager*> g_utcp[UTCP_MAX_CPUS];
utcp_rcu_table g_worker_rcu_lock;

// --- Object pools ---

struct rte_mempool* MPCreate(const char* name, size_t obj_size, size_t total_size) {
    // The division rounds down: 1000 bytes of 100-byte objects give 10, while 99 bytes give 0 and
    // are refused below.
    size_t count = obj_size != 0 ? total_size / obj_size : 0;
    // 100 becomes 128 with 64-byte lines. A size close to the top of size_t wraps to a small value
    // here, which the elt_size >= obj_size test catches.
    size_t elt_size = RTE_ALIGN_CEIL(obj_size, static_cast<size_t>(RTE_CACHE_LINE_SIZE));
    struct rte_mempool* mp = nullptr;
    // An empty pool, or one DPDK cannot count, is a caller's mistake, not a pool.
    if (count != 0 && count <= UINT_MAX && elt_size >= obj_size && elt_size <= UINT_MAX) {
        // The first two zeros are the per-core cache and the private data size. Without a cache, a
        // chunk freed on one core is at once available to the others, and the free count has no
        // cached objects to add.
        mp = rte_mempool_create(name, static_cast<unsigned>(count), static_cast<unsigned>(elt_size),
                                0, 0, nullptr, nullptr, nullptr, nullptr, rte_socket_id(),
                                RTE_MEMPOOL_F_NO_SPREAD);
    }
    if (mp == nullptr) UTCP_ERRLOG("Can't allocate memory for mempool!\n");
    return mp;
}

void* MPAllocateChunk(struct rte_mempool* mp) {
    void* obj = nullptr;
    if (rte_mempool_get(mp, &obj) != 0) return nullptr;
    return obj;
}

// obj must come from this same pool and be returned once; the put has no result that could report
// a mistake.
void MPFreeChunk(struct rte_mempool* mp, void* obj) { rte_mempool_put(mp, obj); }

void MPDestroy(struct rte_mempool* mp) { rte_mempool_free(mp); }

unsigned MPGetFreeChunks(struct rte_mempool* mp) { return rte_mempool_avail_count(mp); }

// --- Cores ---

int utcp_get_system_core_count() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int utcp_get_core_count() { return static_cast<int>(rte_lcore_count()); }

// A thread without a core id passes for the main core, so current_manager gives it the main core's
// record.
int utcp_get_current_core() {
    unsigned id = rte_lcore_id();
    if (id == LCORE_ID_ANY) return static_cast<int>(rte_get_main_lcore());
    return static_cast<int>(id);
}

int utcp_get_next_core(int core) {
    // DPDK's table is smaller than the stack's 256 entries: anything past it
    // has no next core.
    if (core >= RTE_MAX_LCORE) return -1;
    // DPDK increments the value before looking, so -1 cast to unsigned wraps to 0 and the search
    // starts at core 0. Any other negative number would become a huge index instead.
    if (core < -1) core = -1;
    // The zero flags keep the main core in the walk and stop it from wrapping. With cores 0, 2 and
    // 5 enabled, 2 leads to 5, and 5 leads to RTE_MAX_LCORE, reported as -1.
    unsigned next = rte_get_next_lcore(static_cast<unsigned>(core), 0, 0);
    return next < RTE_MAX_LCORE ? static_cast<int>(next) : -1;
}

int utcp_get_first_core() { return utcp_get_next_core(-1); }

int utcp_get_last_core() {
    int last = -1;
    for (int c = utcp_get_first_core(); c != -1; c = utcp_get_next_core(c)) last = c;
    return last;
}

int utcp_get_socket_id(int core) {
    if (core < 0 || core >= RTE_MAX_LCORE) return -1;
    return static_cast<int>(rte_lcore_to_socket_id(static_cast<unsigned>(core)));
}

int utcp_thread_launch_pinned(int core, int (*fn)(void*), void* arg) {
    // DPDK would write to the launch pipe of a core it never started.
    if (core < 0 || core >= RTE_MAX_LCORE || !rte_lcore_is_enabled(static_cast<unsigned>(core)) ||
        static_cast<unsigned>(core) == rte_get_main_lcore()) {
        return -EINVAL;
    }
    // Returns without waiting for fn, so arg must outlive its run. DPDK answers -EBUSY while the
    // core still has an earlier function running; fn's own result is fetched with
    // rte_eal_wait_lcore.
    return rte_eal_remote_launch(fn, arg, static_cast<unsigned>(core));
}

// --- Data-plane commands ---

namespace {

// Static storage starts out null. Registration stops at index 15, so entries 16 to 63 stay null
// and such commands do nothing.
std::atomic<utcp_dpcmd_fn> g_dpcmd_table[UTCP_DPCMD_TABLE_SIZE];

utcp_manager* current_manager() {
    int core = utcp_get_current_core();
    if (core < 0 || core >= UTCP_MAX_CPUS) return nullptr;
    return g_utcp[core].load(std::memory_order_acquire);
}

}  // namespace

int sys_dpcmd_register(int index, utcp_dpcmd_fn fn) {
    if (index < 0 || index > UTCP_DPCMD_MAX_REGISTERED || fn == nullptr) return -1;
    utcp_dpcmd_fn empty = nullptr;
    // The exchange succeeds only on a null entry, so the first registration wins even when two
    // threads race. Release pairs with the acquire load in pal_dpcmd_process.
    if (!g_dpcmd_table[index].compare_exchange_strong(empty, fn, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
        return -1;
    }
    return 0;
}

void pal_dpcmd_process(uint8_t command, void* arg) {
    // An unknown or unregistered command runs nothing but still falls through to the slot reset;
    // otherwise its poster would wait forever.
    if (command < UTCP_DPCMD_TABLE_SIZE) {
        utcp_dpcmd_fn fn = g_dpcmd_table[command].load(std::memory_order_acquire);
        if (fn != nullptr) fn(arg);
    }
    // The release store orders the command's stores before the slot's reset,
    // which the waiting thread reads with acquire.
    utcp_manager* mgr = current_manager();
    if (mgr != nullptr) mgr->dpcmd.store(UTCP_DPCMD_NONE, std::memory_order_release);
}

// Entries of cores without a running context keep whatever the caller put there.
void pal_get_cpu_usage(uint32_t usage[UTCP_MAX_CPUS]) { pal_dpcmd_run_on_cores(0, usage); }

void pal_dpcmd_run_on_cores(uint8_t command, uint32_t out[UTCP_MAX_CPUS]) {
    // Posting to all cores before waiting for any lets them work in parallel. This array limits
    // the second pass to cores that were really given a command.
    bool asked[UTCP_MAX_CPUS] = {};
    for (int i = 0; i < UTCP_MAX_CPUS; i++) {
        utcp_manager* mgr = g_utcp[i].load(std::memory_order_acquire);
        if (mgr == nullptr || mgr->running.load(std::memory_order_acquire) == 0) continue;
        while (mgr->dpcmd.load(std::memory_order_acquire) != UTCP_DPCMD_NONE) rte_pause();
        // Argument first, command second: the release store of the command makes the relaxed
        // argument visible to a core that reads the command with acquire. Testing the slot and
        // filling it are separate steps, so there must be only one posting thread.
        mgr->dpcmd_arg.store(&out[i], std::memory_order_relaxed);
        mgr->dpcmd.store(command, std::memory_order_release);
        asked[i] = true;
    }
    for (int i = 0; i < UTCP_MAX_CPUS; i++) {
        if (!asked[i]) continue;
        utcp_manager* mgr = g_utcp[i].load(std::memory_order_acquire);
        while (mgr->dpcmd.load(std::memory_order_acquire) != UTCP_DPCMD_NONE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int pal_dpcmd_run_on_core(int core, uint8_t command, void* arg) {
    if (core < 0 || core >= UTCP_MAX_CPUS) return -1;
    utcp_manager* mgr = g_utcp[core].load(std::memory_order_acquire);
    if (mgr == nullptr || mgr->running.load(std::memory_order_acquire) == 0) return -1;
    while (mgr->dpcmd.load(std::memory_order_acquire) != UTCP_DPCMD_NONE) rte_pause();
    mgr->dpcmd_arg.store(arg, std::memory_order_relaxed);
    mgr->dpcmd.store(command, std::memory_order_release);
    // arg must stay valid until this loop ends, because the core may use it right up to the slot
    // reset.
    while (mgr->dpcmd.load(std::memory_order_acquire) != UTCP_DPCMD_NONE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

uint32_t utcp_cpu_usage_sample(utcp_manager* mgr, uint64_t now) {
    uint64_t since_mark = now - mgr->cpu_last_tsc;
    // Time since the mark always counts as elapsed, but as busy only while a period is open. With
    // 1000 busy, 2000 idle, mark 9000 and now 10000 in an open period, busy is 2000 of 4000,
    // giving 5000.
    uint64_t open = mgr->cpu_busy != 0 ? since_mark : 0;
    // 128 bits: cycles times 10000 leave 64 bits after some days unsampled.
    unsigned __int128 elapsed =
        static_cast<unsigned __int128>(mgr->cpu_busy_cycles) + mgr->cpu_idle_cycles + since_mark;
    unsigned __int128 busy = static_cast<unsigned __int128>(mgr->cpu_busy_cycles) + open;
    // Busy never exceeds elapsed, so the share is at most 10000 and fits 32 bits. The division
    // truncates: 200 of 600 gives 3333.
    uint32_t share = elapsed == 0 ? 0 : static_cast<uint32_t>(busy * 10000 / elapsed);
    mgr->cpu_busy_cycles = 0;
    mgr->cpu_idle_cycles = 0;
    // cpu_busy is left alone, so an open period carries on into the next sample from this mark.
    mgr->cpu_last_tsc = now;
    return share;
}

void sys_dpcmd_get_cpu_usage(void* arg) {
    utcp_manager* mgr = current_manager();
    if (mgr == nullptr || arg == nullptr) return;
    *static_cast<uint32_t*>(arg) = utcp_cpu_usage_sample(mgr, utcp_tsc());
}

// --- CPU accounting ---

void utcp_cpu_busy_begin(utcp_manager* mgr) {
    // Returning before the mark moves matters: a repeated call would otherwise book busy time as
    // idle.
    if (mgr->cpu_busy != 0) return;
    uint64_t now = utcp_tsc();
    mgr->cpu_busy = 1;
    mgr->cpu_idle_cycles += now - mgr->cpu_last_tsc;
    mgr->cpu_last_tsc = now;
}

void utcp_cpu_busy_end(utcp_manager* mgr) {
    if (mgr->cpu_busy == 0) return;
    uint64_t now = utcp_tsc();
    mgr->cpu_busy = 0;
    mgr->cpu_busy_cycles += now - mgr->cpu_last_tsc;
    mgr->cpu_last_tsc = now;
}

// --- RCU ---

void pal_rcu_init() {
    // Relaxed stores publish nothing to other threads, so this belongs before any core uses the
    // table.
    g_worker_rcu_lock.waiting.store(0, std::memory_order_relaxed);
    for (int i = 0; i < UTCP_MAX_CPUS; i++) {
        g_worker_rcu_lock.reader[i].store(0, std::memory_order_relaxed);
        g_worker_rcu_lock.registered[i].store(0, std::memory_order_relaxed);
    }
}

void pal_rcu_register(int core) {
    if (core < 0 || core >= UTCP_MAX_CPUS) return;
    g_worker_rcu_lock.registered[core].store(1, std::memory_order_release);
}

void pal_rcu_unregister(int core) {
    if (core < 0 || core >= UTCP_MAX_CPUS) return;
    g_worker_rcu_lock.registered[core].store(0, std::memory_order_release);
    // Releases a wait that is already spinning on this core's byte.
    g_worker_rcu_lock.reader[core].store(0, std::memory_order_release);
}

int __rcu_wait(utcp_rcu_table* table) {
    // Release: a core that sees its byte set also sees what the writer
    // unpublished before waiting.
    for (int i = 0; i < UTCP_MAX_CPUS; i++) {
        // Copying the registration leaves unregistered cores at 0, which the scan takes as clear.
        // A registered core must not wait from its own run loop: it would never reach the
        // quiescent state that clears its byte.
        table->reader[i].store(table->registered[i].load(std::memory_order_acquire),
                               std::memory_order_release);
    }
    // Sequentially consistent: the full fence between the bytes set and the scan.
    table->waiting.store(1, std::memory_order_seq_cst);
    uint64_t start = utcp_tsc();
    uint64_t limit = utcp_tsc_hz();
    for (;;) {
        bool all_clear = true;
        for (int i = 0; i < UTCP_MAX_CPUS; i++) {
            if (table->reader[i].load(std::memory_order_acquire) != 0) {
                all_clear = false;
                break;
            }
        }
        if (all_clear) break;
        // Checked after a failed scan and with a strict comparison, so exactly one second of
        // cycles is still accepted. rte_panic does not return.
        if (utcp_tsc() - start > limit) rte_panic("rcu_wait bug long time release \n");
        rte_pause();
    }
    table->waiting.store(0, std::memory_order_relaxed);
    return 0;
}
