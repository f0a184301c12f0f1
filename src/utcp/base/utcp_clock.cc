/*
 * Holds the wall clock behind an atomic function pointer, which starts as gettimeofday in
 * milliseconds and can be swapped while other threads read the time.
 */
#include "utcp/base/utcp_clock.h"

#include <sys/time.h>

#include <atomic>

namespace {

uint64_t system_wall_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

std::atomic<utcp_clock_fn> g_wall_clock{system_wall_ms};

}  // namespace

uint64_t utcp_wall_ms() { return g_wall_clock.load(std::memory_order_relaxed)(); }

void utcp_set_wall_clock(utcp_clock_fn fn) {
    g_wall_clock.store(fn != nullptr ? fn : system_wall_ms, std::memory_order_relaxed);
}
