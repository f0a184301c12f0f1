// The modules that plug into the transport's spine, for the spine's files:
// the records of the health checks, the load balancer, flow control and the
// scheduler, the data path's entry points and the kinds' headers.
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
#include "network/transport/pelk_tcp_transport.h"


