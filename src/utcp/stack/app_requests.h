// The run loop's handling of the application's requests (the manager's eight
// request queues), on the core's thread.
#pragma once

#include <cstdint>

struct utcp_manager;

// Drains the request queues in order: connect (a stream destroyed while
// waiting is destroyed now, the others go to the control list), send (the
// send list), ACK (an aggregated ACK), close (the final sequence taken, off
// the idle-timeout list; a reset stream closed and destroyed, a stream on
// the control list waits on the internal close queue, one on the send or ACK
// list makes its state move and waits for them, any other moves and goes to
// the control list), the internal close queue (those it held at the start),
// reset and the internal reset queue likewise (closed, to the control
// list), destroy; then clears the wake-up flag.
void HandleApplicationRequests(utcp_manager* mtcp, uint32_t cur_ts);
