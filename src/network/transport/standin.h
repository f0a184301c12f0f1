// Stand-ins for the modules that plug into the transport's spine later: the
// four transport kinds and their pollers (the records of the health checks,
// the load balancer, flow control and the scheduler are in their own
// headers, and the data path's entry points in datapath.h, included here for
// the spine). Each section is replaced by the kind's own files. Until then the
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


// The kinds' pollers (the RDMA pollers and the TCP kinds' pollers, declared
// in sched.h): until the kinds land they do nothing and return 0.
// Test seam: while set, every one of them reports its call here first, with
// its own name ("qk_poller_poll_rx_cq", "PelkRunStack", ...).
typedef void (*qk_poller_observer_t)(const char* name, qk_worker_t* worker, uint32_t domain, void* arg);
void qk_set_poller_observer(qk_poller_observer_t fn);


