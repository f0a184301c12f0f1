// The turn fixture: one turn of a core's stack for the programs that keep
// the recording event stand-in (epoll_standin.h), which cannot be linked
// beside the run loop's own event polling; the others turn with the run
// loop itself (loop_bed.h). It sits on the core fixture (core_fixture.h),
// whose manager it gives the RTO wheel and the senders (one per interface
// configured when it is made); the port module must be loaded and the
// core's handle made (dpdk_init_handle). A turn, at a stack time the test
// gives (or the stack clock, utcp_wall_ms, which utcp_set_wall_clock
// replaces):
// 1. receives on every interface in use and every queue of the core, each
//    packet into packet input (ProcessPacket with the interface's position);
// 2. when the core has flows, checks retransmission timeouts and time-wait
//    expiry, and idle timeouts when tcp_timeout is set and the time moved;
// 3. writes the senders' lists (the global sender, then each interface's:
//    control list when not empty, ACK list, data list), max_concurrency each;
// 4. transmits what is queued on every interface in use and queue.
#pragma once

#include <cstdint>

#include "utcp/core_fixture.h"

namespace utcp_test {

struct TurnFixture {
    explicit TurnFixture(CoreFixture* core);
    ~TurnFixture();
    TurnFixture(const TurnFixture&) = delete;
    TurnFixture& operator=(const TurnFixture&) = delete;

    void Turn(uint32_t cur_ts);
    void Turn();

    CoreFixture* core;
    // False when the wheel or the senders could not be made.
    bool ok = false;
    uint64_t turns = 0;
    uint32_t prev_ts = 0;
};

}  // namespace utcp_test
