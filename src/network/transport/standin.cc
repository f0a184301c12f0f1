// Stand-ins for the modules that plug into the spine later (see standin.h).
#include "network/transport/standin.h"

#include <cstdlib>

namespace {

// The kinds' pollers.
qk_poller_observer_t g_poller_observer = nullptr;

void observe(const char* name, qk_worker_t* w, uint32_t d, void* arg) {
    const qk_poller_observer_t fn = __atomic_load_n(&g_poller_observer, __ATOMIC_ACQUIRE);
    if (fn != nullptr) fn(name, w, d, arg);
}

// The kinds: records without operations until each kind lands.
int standin_kind_init_ctx(qk_ctx_t*) { return QK_ERR_NO_TRANSPORT; }
constexpr qk_transport_t StandinKind(uint8_t kind) {
    qk_transport_t t{};
    t.kind = kind;
    t.init_ctx = standin_kind_init_ctx;
    return t;
}
const qk_transport_t g_standin_rc = StandinKind(QK_TRANS_RC);
const qk_transport_t g_standin_xrc = StandinKind(QK_TRANS_XRC);
const qk_transport_t g_standin_pelk = StandinKind(QK_TRANS_PELK_TCP);
const qk_transport_t g_standin_posix = StandinKind(QK_TRANS_POSIX_TCP);

}  // namespace



const qk_transport_t* get_rdma_rc_transport() { return &g_standin_rc; }
const qk_transport_t* get_rdma_xrc_transport() { return &g_standin_xrc; }
const qk_transport_t* get_pelk_tcp_transport() { return &g_standin_pelk; }
const qk_transport_t* get_posix_tcp_transport() { return &g_standin_posix; }

void qk_set_poller_observer(qk_poller_observer_t fn) { __atomic_store_n(&g_poller_observer, fn, __ATOMIC_RELEASE); }

#define QK_STANDIN_POLLER(name)                                                        \
    int name(qk_ctx_t*, qk_worker_t* worker, uint32_t domain, void* arg, int) {        \
        observe(#name, worker, domain, arg);                                           \
        return 0;                                                                      \
    }
QK_STANDIN_POLLER(qk_poller_refill_rx_buffer)
QK_STANDIN_POLLER(qk_poller_poll_tx_cq)
QK_STANDIN_POLLER(qk_poller_process_tx_done)
QK_STANDIN_POLLER(qk_poller_poll_rx_cq)
QK_STANDIN_POLLER(qk_poller_process_rx_done)
QK_STANDIN_POLLER(PelkRunStack)
QK_STANDIN_POLLER(PelkPollSockGroup)
QK_STANDIN_POLLER(PelkThreadMsgRunBatch)
QK_STANDIN_POLLER(PosixPollSockGroup)
QK_STANDIN_POLLER(PosixThreadMsgRunBatch)
#undef QK_STANDIN_POLLER

void qk_poller_refill_rx_buffer_slowpath(qk_ctx_t*, qk_worker_t*, qk_sched_refill_t*) {}
