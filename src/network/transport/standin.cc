// Stand-ins for the modules that plug into the spine later (see standin.h).
#include "network/transport/standin.h"

#include <cstdlib>

namespace {

// Health checks.
// Keeps the callback: the control thread reports through it too.
int standin_health_init(qk_ctx_t* ctx, qk_health_cb_t cb) {
    ctx->health_cb = cb;
    return 0;
}
void standin_health_clean(qk_ctx_t* ctx) { ctx->health_cb = nullptr; }
int standin_checkpoint_register(qk_ctx_t*, int, qk_hc_value_fn_t) { return 0; }
void standin_checkpoint_unregister(qk_ctx_t*, int, qk_hc_value_fn_t) {}
const qk_health_t g_standin_health = {0,
                                      nullptr,
                                      standin_checkpoint_register,
                                      standin_checkpoint_unregister,
                                      standin_health_init,
                                      standin_health_clean,
                                      nullptr};

// Load balancer.
int standin_lb_update(qk_ctx_t*, qk_ep_t*, qk_channel_t*) { return 0; }
void standin_lb_destroy_channels(qk_ctx_t*, qk_ep_t*) {}
int standin_lb_reg_checkpoints(qk_ctx_t*) { return 0; }
void standin_lb_unreg_checkpoints(qk_ctx_t*) {}
const qk_lb_t g_standin_lb = {0,       nullptr, standin_lb_update, nullptr, standin_lb_destroy_channels,
                              nullptr, nullptr, nullptr,           standin_lb_reg_checkpoints,
                              standin_lb_unreg_checkpoints};

// The kinds' pollers.
qk_poller_observer_t g_poller_observer = nullptr;

void observe(const char* name, qk_worker_t* w, uint32_t d, void* arg) {
    const qk_poller_observer_t fn = __atomic_load_n(&g_poller_observer, __ATOMIC_ACQUIRE);
    if (fn != nullptr) fn(name, w, d, arg);
}

// Flow control.
int standin_fc_init(qk_ctx_t*) { return 0; }
void standin_fc_clean(qk_ctx_t*) {}
const qk_fc_t g_standin_fc = {0,       nullptr, nullptr,         nullptr,         nullptr,
                              nullptr, nullptr, standin_fc_init, standin_fc_clean};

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

const qk_health_t* get_health_policy(uint32_t type) { return type == 0 ? &g_standin_health : nullptr; }

const qk_lb_t* get_load_balancer(uint32_t type) {
    if (type != 0) {
        QK_LOG(QK_LOG_ERROR, "LB type %d is invaild.\n", static_cast<int>(type));
        return nullptr;
    }
    return &g_standin_lb;
}

const qk_fc_t* get_flow_control(uint32_t type) { return type == 0 ? &g_standin_fc : nullptr; }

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
