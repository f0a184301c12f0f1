/*
 * Equips a manager with the queues, store and senders that jxtcp_run_stack works with, then runs
 * the stack one turn at a time on the test's thread. The bed remembers which queues it made, so
 * its destructor leaves the others in place.
 */
#include "utcp/testing/loop_bed.h"

#include "utcp/config/config.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/stack/stack.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/base/utcp_clock.h"

namespace utcp_test {

namespace {
uint64_t g_turn_ms = 0;
uint64_t TurnClock() { return g_turn_ms; }
}  // namespace

LoopBed::LoopBed(utcp_manager* m, thread_context* ctx, mctx* h) : mgr(m), handle(h) {
    mgr->ctx = ctx;
    mgr->iom = &dpdk_module_func;
    // A max_concurrency of 0 or less still gives queues of size 1; connectq does not use it and
    // gets 10240.
    const int n = CONFIG.max_concurrency > 0 ? CONFIG.max_concurrency : 1;
    ok = true;
    for (stream_ring** q : {&mgr->connectq, &mgr->sendq, &mgr->ackq, &mgr->closeq, &mgr->resetq, &mgr->destroyq}) {
        // A queue the manager already has is kept and not listed in made_, so its owner remains
        // the one to free it.
        if (*q != nullptr) continue;
        *q = CreateStreamQueue(q == &mgr->connectq ? 10240 : n);
        if (*q == nullptr) ok = false;
        made_.push_back(q);
    }
    for (internal_stream_ring** q : {&mgr->closeq_int, &mgr->resetq_int}) {
        if (*q != nullptr) continue;
        *q = CreateInternalStreamQueue(n);
        if (*q == nullptr) ok = false;
        made_int_.push_back(q);
    }
    mgr->rto_store = InitRTOHashstore();
    ok = ok && mgr->rto_store != nullptr && InitTCPSenders(mgr) == 0;
}

LoopBed::~LoopBed() {
    FreeTCPSenders(mgr);
    DestroyRTOHashstore(mgr->rto_store);
    mgr->rto_store = nullptr;
    for (stream_ring** q : made_) {
        if (*q != nullptr) DestroyStreamQueue(*q);
        *q = nullptr;
    }
    for (internal_stream_ring** q : made_int_) {
        if (*q != nullptr) DestroyInternalStreamQueue(*q);
        *q = nullptr;
    }
    mgr->iom = nullptr;
}

int LoopBed::Turn(uint32_t cur_ts) {
    // The clock is a function without arguments, so the time reaches it through this global:
    // during Turn(5000) each reading of TurnClock gives 5000, however long the turn takes.
    g_turn_ms = cur_ts;
    utcp_set_wall_clock(TurnClock);
    const int rc = jxtcp_run_stack(handle);
    utcp_set_wall_clock(nullptr);
    return rc;
}

int LoopBed::Turn() { return jxtcp_run_stack(handle); }

}  // namespace utcp_test
