// Stand-ins for the modules that plug into the transport's spine later: the
// record of kind 2 (the RDMA kinds are in rdma_rc.cc and rdma_xrc.cc) and the user-space TCP kind's pollers (the records of
// the health checks, the load balancer, flow control and the scheduler are in
// their own headers, the RDMA pollers in rdma_poll.cc, and the data path's
// entry points in datapath.h, included here for the spine). Each section is replaced by the kind's own files. Until then the
// pollers do nothing, and the kinds' init_ctx answers -1723 ("transport not
// available").
#pragma once

#include <cstdint>

#include "network/transport/flow_control.h"
#include "network/transport/health.h"
#include "network/transport/internal.h"
#include "network/transport/load_balancer.h"
#include "network/transport/datapath.h"
#include "network/transport/sched.h"
#include "network/transport/tcp_path.h"
#include "network/transport/posix_tcp_transport.h"


// The user-space TCP kind: what it will provide to the shared TCP data path
// (tcp_path.h); the kernel kind's close is in posix_tcp_transport.h.
// Closing a channel: until the user-space kind lands, the close marks the
// channel closed and DISCONNECTED (a closed one is left alone), takes it out
// of its channel group, fails its queued sends with -1729 and completes them,
// gives back a half-read message's work request (without counting a return),
// counts the worker's flow down, closes a kernel channel's socket and frees
// the reader's vectors. Messages already complete stay on rx_ready for the
// next delivery; the channel record is not freed.
void PelkCloseChannel(qk_ctx_t* ctx, qk_channel_t* ch);
// The user-space stack's socket calls: until the stack lands every call fails
// with ENOTCONN (a test installs its own with qk_tcp_set_sock_ops).
const qk_tcp_sock_ops_t* pelk_sock_ops();
