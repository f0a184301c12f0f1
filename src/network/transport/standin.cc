// Stand-ins for the modules that plug into the spine later (see standin.h).
#include "network/transport/standin.h"

#include <cstdlib>

namespace {


// Scheduler policies: no pollers, no queues.
int standin_sched_init(qk_ctx_t*) { return 0; }
void standin_sched_destroy(qk_ctx_t*) {}
int standin_query_poller_stats(qk_ctx_t*, qk_worker_t*, char*, int) { return 0; }
#define QK_STANDIN_POLICY(id) {id, nullptr, nullptr, standin_query_poller_stats, nullptr, nullptr, standin_sched_init, standin_sched_destroy}
const qk_sched_policy_t g_standin_policies[QK_SCHED_POLICY_NUM] = {
    QK_STANDIN_POLICY(0), QK_STANDIN_POLICY(1), QK_STANDIN_POLICY(2), QK_STANDIN_POLICY(3),
    QK_STANDIN_POLICY(4), QK_STANDIN_POLICY(5), QK_STANDIN_POLICY(6),
};
#undef QK_STANDIN_POLICY

// The data path.
qk_send_message_fn_t g_send_message = nullptr;
qk_return_mem_fn_t g_return_mem = nullptr;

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


const qk_sched_policy_t* get_sched_policy(uint8_t id) {
    if (id >= QK_SCHED_POLICY_NUM) {
        QK_LOG(QK_LOG_ERROR, "Schedule type %d is invaild.\n", id);
        return nullptr;
    }
    return &g_standin_policies[id];
}

int send_message_internal(qk_ctx_t* ctx, qk_ep_t* ep, qk_worker_t* worker, BufVectorT* msg, Mode* mode,
                          uint8_t* cls, void* send_ctx) {
    const qk_send_message_fn_t fn = __atomic_load_n(&g_send_message, __ATOMIC_ACQUIRE);
    return fn != nullptr ? fn(ctx, ep, worker, msg, mode, cls, send_ctx) : QK_ERR_NOT_SUPPORTED;
}

void ReturnMem(BufVectorT* msg) {
    const qk_return_mem_fn_t fn = __atomic_load_n(&g_return_mem, __ATOMIC_ACQUIRE);
    if (fn != nullptr) fn(msg);
}

void qk_standin_set_send_message(qk_send_message_fn_t fn) { __atomic_store_n(&g_send_message, fn, __ATOMIC_RELEASE); }
void qk_standin_set_return_mem(qk_return_mem_fn_t fn) { __atomic_store_n(&g_return_mem, fn, __ATOMIC_RELEASE); }

const qk_transport_t* get_rdma_rc_transport() { return &g_standin_rc; }
const qk_transport_t* get_rdma_xrc_transport() { return &g_standin_xrc; }
const qk_transport_t* get_pelk_tcp_transport() { return &g_standin_pelk; }
const qk_transport_t* get_posix_tcp_transport() { return &g_standin_posix; }
