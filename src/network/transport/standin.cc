// Stand-ins for the modules that plug into the spine later (see standin.h).
#include "network/transport/standin.h"

#include <cstdlib>

namespace {

// Load balancer.
int standin_lb_update(qk_ctx_t*, qk_ep_t*, qk_channel_t*) { return 0; }
void standin_lb_destroy_channels(qk_ctx_t*, qk_ep_t*) {}
int standin_lb_reg_checkpoints(qk_ctx_t*) { return 0; }
void standin_lb_unreg_checkpoints(qk_ctx_t*) {}
const qk_lb_t g_standin_lb = {0,       nullptr, standin_lb_update, nullptr, standin_lb_destroy_channels,
                              nullptr, nullptr, nullptr,           standin_lb_reg_checkpoints,
                              standin_lb_unreg_checkpoints};

// Scheduler policies: no pollers, no queues.
int standin_sched_init(qk_ctx_t*) { return 0; }
void standin_sched_destroy(qk_ctx_t*) {}
int standin_query_poller_stats(qk_ctx_t*, qk_worker_t*, char*, int) { return 0; }
#define QK_STANDIN_POLICY(id) {id, nullptr, nullptr, standin_query_poller_stats, standin_sched_init, standin_sched_destroy}
const qk_sched_policy_t g_standin_policies[QK_SCHED_POLICY_NUM] = {
    QK_STANDIN_POLICY(0), QK_STANDIN_POLICY(1), QK_STANDIN_POLICY(2), QK_STANDIN_POLICY(3),
    QK_STANDIN_POLICY(4), QK_STANDIN_POLICY(5), QK_STANDIN_POLICY(6),
};
#undef QK_STANDIN_POLICY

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

const qk_lb_t* get_load_balancer(uint32_t type) {
    if (type != 0) {
        QK_LOG(QK_LOG_ERROR, "LB type %d is invaild.\n", static_cast<int>(type));
        return nullptr;
    }
    return &g_standin_lb;
}

const qk_sched_policy_t* get_sched_policy(uint8_t id) {
    if (id >= QK_SCHED_POLICY_NUM) {
        QK_LOG(QK_LOG_ERROR, "Schedule type %d is invaild.\n", id);
        return nullptr;
    }
    return &g_standin_policies[id];
}

const qk_fc_t* get_flow_control(uint32_t type) { return type == 0 ? &g_standin_fc : nullptr; }

const qk_transport_t* get_rdma_rc_transport() { return &g_standin_rc; }
const qk_transport_t* get_rdma_xrc_transport() { return &g_standin_xrc; }
const qk_transport_t* get_pelk_tcp_transport() { return &g_standin_pelk; }
const qk_transport_t* get_posix_tcp_transport() { return &g_standin_posix; }
