// The per-core stack record and the table that reaches it by core number.
// Only the fields of the processor utilities are here yet; the start-up and
// run loop add theirs.
#pragma once

#include <atomic>
#include <cstdint>

struct rte_hash;
struct rte_mempool;
struct lport_pool;
struct thread_context;
struct io_module_func;

constexpr int UTCP_MAX_CPUS = 256;
// The data-plane command slot's "no command".
constexpr uint8_t UTCP_DPCMD_NONE = 64;

struct utcp_manager {
    // Set once the core's stack is initialised; the control thread reads it.
    std::atomic<uint8_t> running{0};

    // The data-plane command slot: another thread writes the argument, then the
    // number (release); the core reads the number (acquire), runs the command
    // and writes UTCP_DPCMD_NONE back (release).
    std::atomic<uint8_t> dpcmd{UTCP_DPCMD_NONE};
    std::atomic<void*> dpcmd_arg{nullptr};

    // CPU accounting in time-stamp-counter cycles, touched by the core only.
    uint8_t cpu_busy = 0;
    uint64_t cpu_busy_cycles = 0;
    uint64_t cpu_idle_cycles = 0;
    uint64_t cpu_last_tsc = 0;

    // The core's number, its established and listener flow tables and its
    // local port pool (flow.h, lport.h); each used by the core only.
    int32_t cpu = 0;
    rte_hash* tcp_flow_table = nullptr;
    rte_hash* listener_table = nullptr;
    lport_pool* lport = nullptr;

    // --- start-up and run loop (stack.cc) ---
    // The core's thread record, its packet I/O module and its stream pool.
    thread_context* ctx = nullptr;
    const io_module_func* iom = nullptr;
    rte_mempool* flow_pool = nullptr;
    // Counters of the run loop: turns, receive tries, completed receive
    // passes, epoll broadcasts.
    uint64_t turns = 0;
    uint64_t rx_tries = 0;
    uint64_t rx_passes = 0;
    uint64_t epoll_broadcasts = 0;
    // The turn's time (ms), the core's live flows, the last broadcast's time.
    uint32_t cur_ts = 0;
    int32_t flow_cnt = 0;
    uint32_t ts_last_event = 0;
    // --- end of start-up and run loop ---
};

// One record per core, published by the core's thread with release and read
// by the control thread with acquire.
extern std::atomic<utcp_manager*> g_utcp[UTCP_MAX_CPUS];
