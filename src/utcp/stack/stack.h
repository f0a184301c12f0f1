// The stack's spine: the process-wide start (utcp_init), the split of the
// hardware queues and TCP port ranges over the cores, one stack context per
// core (utcp_create_context) and its teardown, the run loop that one call of
// jxtcp_run_stack drives on the core's own thread, and the process teardown.
//
// The stack has no packet threads of its own: the caller binds one thread to
// each core and calls the run loop from that thread. utcp_init and
// utcp_destroy run once, on the initialising thread, while no core runs.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "utcp/config/config.h"
#include "utcp/port/context.h"

// 0, or -1 on any failure (logged; nothing stays loaded). Once a start has
// succeeded, every later call in the process is refused with -1.
int utcp_init(const utcp_init_arg* arg);
// Stops the control thread, closes the management server, frees the
// configuration and the layout table.
void utcp_destroy();

// Splits CONFIG.hw_queue_num queues and [port_min, port_max] over
// CONFIG.num_cores layout entries (CONFIG.nic_q_tcp_layout): 0 or -1.
int utcp_hwq_and_tcp_port_assign();
// Frees the layout table (nothing when there is none).
void utcp_free_layout();

// Starts the management server at the address: 0 or a negative value.
int utcp_rpc_initialize(const char* listen_addr);

// The core's context, or null. Contexts take layout entries in creation
// order; at most CONFIG.num_cores contexts in a process's life.
mctx* utcp_create_context(int cpu);
// Frees the core's stack and the handle; null is ignored.
void utcp_destroy_context(mctx* handle);
// Runs CONFIG.cycle_num turns on the calling (the core's) thread: 1 while the
// core has live flows after the last turn, else 0.
int jxtcp_run_stack(mctx* handle);

// The core that does the process-wide periodic work (ARP timer, management
// server), -1 until the first context.
int utcp_master_core();
// Whether the core has a live context.
bool utcp_core_running(int cpu);

// Seven configuration values, in this order.
struct utcp_conf {
    int32_t num_cores;
    int32_t max_concurrency;
    int32_t max_num_buffers;
    int32_t rcvbuf_size;
    int32_t sndbuf_size;
    int32_t tcp_timewait;  // ms
    int32_t tcp_timeout;   // ms
};
// -1 for a null record, else 0.
int utcp_getconf(utcp_conf* conf);
// Overwrites the fields above 0 only; -1 for a null record, else 0.
int utcp_setconf(const utcp_conf* conf);

typedef void (*utcp_sighandler_t)(int);
// SIGINT's handler is only stored as the application's; any other signal's
// is installed. Returns the previous handler.
utcp_sighandler_t utcp_register_signal(int signum, utcp_sighandler_t handler);
// The application's SIGINT handler as stored.
utcp_sighandler_t utcp_app_sigint_handler();
// Pins the calling thread to the core: 0, or -1 with EINVAL.
int utcp_core_affinitize(int cpu);

// What the master's turns call, replaceable by tests (a null member keeps
// the default: the management server's poll, the ARP timer).
struct utcp_loop_seams {
    void (*server_poll)();
    void (*arp_timer)(utcp_manager* mgr, uint32_t cur_ts);
};
void utcp_set_loop_seams(const utcp_loop_seams* seams);

