// The stack's two clocks, each replaceable so that tests move time by hand.
//  - wall-clock milliseconds (gettimeofday by default): the run loop's cur_ts
//    and the wall time of log lines and time stamps;
//  - the time-stamp counter and its frequency (rte_rdtsc and rte_get_tsc_hz by
//    default; tevo_utcp_util): CPU accounting, the RCU wait's limit, capture
//    time stamps.
#pragma once

#include <cstdint>

typedef uint64_t (*utcp_clock_fn)();

// Milliseconds since the epoch.
uint64_t utcp_wall_ms();
// Replaces the wall clock; null restores gettimeofday.
void utcp_set_wall_clock(utcp_clock_fn fn);

// The time-stamp counter and its cycles per second.
uint64_t utcp_tsc();
uint64_t utcp_tsc_hz();
// Replaces the counter and its frequency; a null one restores DPDK's.
void utcp_set_tsc_source(utcp_clock_fn counter, utcp_clock_fn hz);
