// Test and benchmark fixture: an in-memory transport kind. Its post_send
// copies a message into a receive work request of the peer channel's domain
// pool and queues it on the receiving worker, its pollers report the sends and
// deliver what is queued, and its return_rx_wr puts the request back. Both
// ends of a link are endpoints of the running context, so one process carries
// traffic through the whole data path without sockets. No gtest here: the
// benchmark program links it too.
#pragma once

#include <cstdint>

#include "network/transport/connection.h"
#include "network/transport/internal.h"
#include "network/transport/sched.h"

namespace qk_mem {

// A channel of the kind: the common head, then the channel of the other end.
struct MemChannel {
    qk_channel_t ch;
    MemChannel* peer;  // atomic access
};

// What the kind did, per worker (each counted on that worker's thread), and
// what a test scripts.
struct MemWorkerStats {
    uint64_t posts;    // messages post_send queued, by sending worker
    uint64_t returns;  // return_rx_wr calls, by the worker given
    uint64_t tx_done;  // sends the completion poller reported
    uint64_t rx_polls;  // delivery poller runs
    uint64_t tx_polls;  // completion poller runs
};
MemWorkerStats Stats(uint16_t worker);
// Nonzero: post_send fails with this code and moves nothing.
void SetPostResult(int code);
// Called by return_rx_wr once the request is back in its pool, as another
// worker reusing it at once would find it.
void SetAfterReturn(void (*fn)(qk_wr_t* wr));
// Counts and script back to zero.
void Reset();

// The kind's record (kind number QK_TRANS_POSIX_TCP), and Plug to have the
// next QkInit take it: a kernel-TCP-only context then runs the scheduler's
// policy 3, whose group runs two pollers per call.
const qk_transport_t* Kind();
void Plug();

// The kind's pollers: send completions (status 0; returns 0) and delivery
// (up to min(budget, 64) messages in batches of one channel and at most 128
// iovecs; returns the number delivered).
int PollTxDone(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);
int PollRxDone(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget);

// Makes every worker's kernel-TCP group run `first` and `second` (the
// scheduler runs whatever its groups hold); call after QkInit. The kind's
// own pollers by default.
void SetGroupPollers(qk_ctx_t* ctx, qk_poller_fn_t first = PollTxDone, qk_poller_fn_t second = PollRxDone);

// A client endpoint (CLIENT domains) and a server endpoint (SERVER domains)
// of the running context, each CONNECTED and READY with one channel of the
// kind from the load balancer, the two channels linked to each other. The
// client is 10.0.0.1:41000 talking to 10.0.0.2:42000, the server the other
// way round. QkExit closes them. NULL members when the context has no such
// domain or memory is short.
struct Link {
    qk_ep_t* client;
    qk_ep_t* server;
    MemChannel* client_ch;
    MemChannel* server_ch;
};
Link Connect(qk_ctx_t* ctx);

}  // namespace qk_mem
