// The RDMA kinds' send-completion dispatch (the pollers are declared in sched.h).
#pragma once

#include "network/transport/spine/internal.h"

// Polls the send queue in rounds of 64 completions while a round fills:
// each send's status (0, or 1747 with a channel reset queued for flush and
// retry errors) and completion count; rendezvous reads (wr_id bit 0) are
// skipped. The last round's count. The dispatch_tx_done slot of both kinds.
int qk_rdma_dispatch_tx_done(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq);
