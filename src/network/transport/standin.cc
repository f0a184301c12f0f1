// Stand-ins for the modules that plug into the spine later (see standin.h).
#include "network/transport/standin.h"


#include <cerrno>
#include <cstdlib>

#include "network/transport/connection.h"

namespace {

// The kinds not built yet: records without operations until each kind lands.
int standin_kind_init_ctx(qk_ctx_t*) { return QK_ERR_NO_TRANSPORT; }
// Only the kind number and init_ctx are set, so the other operations of the record stay null. A
// start with this kind ends at init_ctx with QK_ERR_NO_TRANSPORT.
constexpr qk_transport_t StandinKind(uint8_t kind) {
    qk_transport_t t{};
    t.kind = kind;
    t.init_ctx = standin_kind_init_ctx;
    return t;
}
const qk_transport_t g_standin_pelk = StandinKind(QK_TRANS_PELK_TCP);

}  // namespace



const qk_transport_t* get_pelk_tcp_transport() { return &g_standin_pelk; }

// Makes one poller per name. The stringised name tells qk_poller_observe which poller ran, and the
// result is 0 whatever it is given.
#define QK_STANDIN_POLLER(name)                                                        \
    int name(qk_ctx_t*, qk_worker_t* worker, uint32_t domain, void* arg, int) {        \
        qk_poller_observe(#name, worker, domain, arg);                                           \
        return 0;                                                                      \
    }
QK_STANDIN_POLLER(PelkRunStack)
QK_STANDIN_POLLER(PelkPollSockGroup)
QK_STANDIN_POLLER(PelkThreadMsgRunBatch)
#undef QK_STANDIN_POLLER

// TCP kinds.
namespace {

ssize_t pelk_standin_io(qk_tcp_channel_t*, const struct iovec*, int) {
    // Follows the socket convention of -1 plus errno, so callers see an unconnected socket.
    errno = ENOTCONN;
    return -1;
}
ssize_t pelk_standin_recv(qk_tcp_channel_t*, void*, size_t) {
    errno = ENOTCONN;
    return -1;
}
const qk_tcp_sock_ops_t g_pelk_standin_ops = {pelk_standin_io, pelk_standin_recv, pelk_standin_io};

void pelk_standin_close(qk_ctx_t* ctx, qk_channel_t* c) {
    // The rest of the teardown runs only when this call returns true.
    if (!tcp_close_begin(c)) return;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    if ((ch->tcp_flags & QK_TCP_F_DATA) != 0 && c->owner != nullptr) tcp_update_lb_cache(c, false);
    TcpWrkPriv_t* priv = tcp_wrk_priv(ch->worker, QK_TRANS_PELK_TCP);
    if (priv == nullptr) return;
    // Queued sends and the half-read message are dealt with while the channel's receive arrays
    // still exist; they are freed afterwards.
    tcp_fail_queued_sends(ctx, ch->worker, priv, ch);
    tcp_return_half_read(ctx, ch);
    if (priv->tcp_flow > 0) --priv->tcp_flow;
    free(ch->rx_iov);
    free(ch->rx_bufs);
    // Cleared so that a later free of these fields does nothing.
    ch->rx_iov = ch->rx_bufs = nullptr;
}

}  // namespace

void PelkCloseChannel(qk_ctx_t* ctx, qk_channel_t* ch) { pelk_standin_close(ctx, ch); }
const qk_tcp_sock_ops_t* pelk_sock_ops() { return &g_pelk_standin_ops; }
