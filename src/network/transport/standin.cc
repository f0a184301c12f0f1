// Stand-ins for the modules that plug into the spine later (see standin.h).
#include "network/transport/standin.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "network/transport/connection.h"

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

// TCP kinds.
namespace {

ssize_t pelk_standin_io(qk_tcp_channel_t*, const struct iovec*, int) {
    errno = ENOTCONN;
    return -1;
}
ssize_t pelk_standin_recv(qk_tcp_channel_t*, void*, size_t) {
    errno = ENOTCONN;
    return -1;
}
const qk_tcp_sock_ops_t g_pelk_standin_ops = {pelk_standin_io, pelk_standin_recv, pelk_standin_io};

void tcp_standin_close(qk_ctx_t* ctx, qk_channel_t* c, uint8_t kind) {
    if (c == nullptr) return;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    const uint32_t st = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
    if (st == QK_CH_STATE_DISCONNECTED || st == QK_CH_STATE_CLOSED) return;
    ch->tcp_flags = static_cast<uint16_t>((ch->tcp_flags | QK_TCP_F_CLOSED) & ~QK_TCP_F_CONNECTED);
    __atomic_store_n(&c->state, QK_CH_STATE_DISCONNECTED, __ATOMIC_RELEASE);
    if ((ch->tcp_flags & QK_TCP_F_DATA) != 0 && c->owner != nullptr) tcp_update_lb_cache(c, false);
    TcpWrkPriv_t* priv = tcp_wrk_priv(ch->worker, kind);
    if (priv == nullptr) return;
    for (qk_list_t* l = priv->tx_pending.next; l != &priv->tx_pending && ch->tx_queued > 0;) {
        auto* r = reinterpret_cast<qk_tcp_send_req_t*>(l);
        l = l->next;
        if (r->ch != ch) continue;
        qk_list_unlink(&r->link);
        r->status = QK_TCP_ERR_CONN_CLOSED;
        qk_list_append(&priv->tx_finished, &r->link);
        --ch->tx_queued;
        --priv->tx_io_queued_cnt;
    }
    tcp_complete_tx(ctx, ch->worker, priv);
    if ((ch->tcp_flags & QK_TCP_F_WR) != 0 && ch->rx_bufs != nullptr) {
        auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(ch->rx_bufs[0].iov_base) + ctx->rx_wr_off);
        tcp_return_rx_wr(ctx, ch->worker, wr, nullptr);
        ch->tcp_flags &= static_cast<uint16_t>(~(QK_TCP_F_WR | QK_TCP_F_BODY));
    }
    if (priv->tcp_flow > 0) --priv->tcp_flow;
    if (kind == QK_TRANS_POSIX_TCP && ch->fd >= 0) {
        close(ch->fd);
        ch->fd = -1;
    }
    free(ch->rx_iov);
    free(ch->rx_bufs);
    ch->rx_iov = ch->rx_bufs = nullptr;
}

}  // namespace

void PosixCloseChannel(qk_ctx_t* ctx, qk_channel_t* ch) { tcp_standin_close(ctx, ch, QK_TRANS_POSIX_TCP); }
void PelkCloseChannel(qk_ctx_t* ctx, qk_channel_t* ch) { tcp_standin_close(ctx, ch, QK_TRANS_PELK_TCP); }
const qk_tcp_sock_ops_t* pelk_sock_ops() { return &g_pelk_standin_ops; }
