// The loop bed: what the core's run loop (jxtcp_run_stack) needs of a core
// a test assembled by hand (core_fixture.h) beyond its tables and pools:
// the manager's link to the thread record, the port module, the eight
// request queues (those the test has not made already), the RTO wheel and
// the senders (one per interface configured when the bed is made). The port
// module must be loaded and the core's handle made (dpdk_init_handle) before
// a turn receives or transmits. The destructor frees what the bed made.
#pragma once

#include <cstdint>
#include <vector>

#include "utcp/port/context.h"

struct stream_ring;
struct internal_stream_ring;

namespace utcp_test {

struct LoopBed {
    LoopBed(utcp_manager* mgr, thread_context* ctx, mctx* handle);
    ~LoopBed();
    LoopBed(const LoopBed&) = delete;
    LoopBed& operator=(const LoopBed&) = delete;

    // One call of the run loop with the wall clock held at cur_ts for it
    // (the clock is the default one again afterwards); its answer.
    int Turn(uint32_t cur_ts);
    // One call at the wall clock as it is.
    int Turn();

    utcp_manager* mgr;
    mctx* handle;
    // False when a part could not be made.
    bool ok = false;

private:
    std::vector<stream_ring**> made_;
    std::vector<internal_stream_ring**> made_int_;
};

}  // namespace utcp_test
