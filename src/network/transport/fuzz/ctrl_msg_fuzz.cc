// Fuzz entry point of the control-message receiver: assembly, the length
// checks, the dispatch by type, the load-balancer checks and the TLV walk,
// on a connected endpoint whose control socket is one end of a socket pair.
#include "network/transport/fuzz/ctrl_msg_fuzz.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"

namespace {

// Formats every line (so format mistakes show) and keeps none.
int DiscardSink(const char*, const char*, int, int, const char* format, va_list args) {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), format, args);
    return 0;
}

// A kind that reads every byte a TLV claims, so a TLV reaching past the
// message shows as an overread.
int TouchTlv(qk_ctx_t*, uint32_t type, void* msg, void*) {
    if (type != 0) return 0;
    const auto* m = static_cast<const uint8_t*>(msg);
    const size_t len = static_cast<size_t>(m[2] | (m[3] << 8));
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + m[i]);
    return 0;
}
int StartKind(qk_ctx_t*) { return 0; }

qk_transport_t MakeFuzzKind() {
    qk_transport_t t{};
    t.kind = QK_TRANS_POSIX_TCP;
    t.init_ctx = StartKind;
    t.process_msg = TouchTlv;
    return t;
}
const qk_transport_t g_fuzz_kind = MakeFuzzKind();

qk_ctx_t* Context() {
    if (qk_ctx_t* ctx = get_qk_ctx()) return ctx;
    SetNetLogHandler(DiscardSink);
    qk_transport_plug(&g_fuzz_kind);
    InitOptions o{};
    o.worker_num = 2;
    o.domain_num = 2;
    o.domains[0] = {0, 0, QK_SERVICE_CLIENT, 64};
    o.domains[1] = {0, 0, QK_SERVICE_SERVER, 64};
    o.transport = 1u << QK_TRANS_POSIX_TCP;
    o.ip_addr_num = 1;
    o.ip_addr[0][0] = 127;
    o.ip_addr[0][3] = 1;
    const uint32_t mask = QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM | QK_OPT_IP_ADDR;
    if (QkInit(&o, mask) != 0) return nullptr;
    return get_qk_ctx();
}

// A channel of the endpoint, so that channel messages find one.
qk_channel_t* AddChannel(qk_ep_t* ep) {
    static qk_channel_t ch;
    ch = qk_channel_t{};
    ch.owner = ep;
    ch.ch_type = QK_CH_TYPE_POSIX_TCP;
    qk_list_append(&ep->ch_list, &ch.ch_link);
    ep->ch_num = 1;
    return &ch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    qk_ctx_t* ctx = Context();
    if (ctx == nullptr) return 0;
    const bool server = (data[0] & 1) != 0;
    const size_t step = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    rpc_write_lock();
    qk_ep_t* ep = qk_ep_alloc(ctx, !server);
    if (ep != nullptr) {
        static qk_ep_listen_t listener;
        if (server) ep->listener = reinterpret_cast<qk_ep_t*>(&listener);
        ep->fd = sv[0];
        qk_ep_flags_set(ep, QK_EP_F_SOCKET);
        ep->state = QK_EP_STATE_CONNECTED;
        qk_channel_t* ch = AddChannel(ep);
        char sink[4096];
        for (size_t off = 0; off < size; off += step) {
            qk_ep_recv_bytes(ctx, ep, data + off, size - off < step ? size - off : step);
            while (read(sv[1], sink, sizeof(sink)) > 0) {
            }
        }
        qk_list_unlink(&ch->ch_link);
        ep->ch_num = 0;
        // A load-balancer message may have given it channel tables.
        if (ctx->lb != nullptr && ctx->lb->lb_destroy_channels != nullptr) ctx->lb->lb_destroy_channels(ctx, ep);
        ep_totally_free(ep);
    }
    rpc_write_unlock();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
