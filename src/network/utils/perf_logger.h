// The calling thread's network latency recorder: one PerfLogger per thread,
// built on the thread's first use of it, named after the thread (its
// pthread_self() value in decimal), with points 0 to 13 and recording on for
// the thread's whole life. Each thread records only into its own instance, so
// nothing is locked.
//
// Points: 0 to 5, 12 and 13 belong to the protocol client and the polling
// step; 6 to 10 to the protocol server's dispatch, replies and completions.
#pragma once

#include <cstdint>

#include "common/perf_clock/perf_logger.h"

namespace moruk::tevo::network {

inline constexpr uint32_t kPerfFirstPoint = 0;
inline constexpr uint32_t kPerfPointCount = 14;

// About 10 MiB of histograms per thread that touches it; threads that never
// record pay nothing.
extern thread_local common::PerfLogger perf_logger;

}  // namespace moruk::tevo::network
