// The control messages. Senders build each message in a zeroed buffer of the
// largest size, so unused bytes are 0 on the wire. The receiver assembles in
// the endpoint's ctrl_buf and trusts no length from the peer: every length is
// checked before it is used, and a bad one puts the endpoint in ERROR like a
// bad magic does.
#include "network/transport/spine/control_msg.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/datapath.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/server.h"
#include "network/transport/tcp/tcp_path.h"

// Frames and parses the control messages two endpoints exchange over a stream socket. Outgoing
// messages get their fixed fields here and their payload from a transport kind's setup_msg, then
// leave through qk_ep_send, which fails the endpoint on a short write. Incoming bytes go from
// qk_ep_read_ctrl to qk_ep_recv_bytes, which collects one whole message in ctrl_buf, with ctrl_len
// as the progress kept between reads, before qk_proc_ctrl_msg dispatches it by type. The
// load-balancing message settles kind, domains and peer counts and creates the channels; the
// server answers it with its own. Handlers read ctrl_buf in place, so it must stay untouched until
// they return.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the control wire is little-endian, as is the host");

// Seven letters and a terminating 0 make eight bytes, and all eight are compared on receipt.
const char QK_CTRL_MAGIC[8] = {'V', 'X', 'S', 'T', 'A', 'C', 'K', 0};

namespace {

constexpr size_t kTypeOff = 8;
constexpr size_t kTotalOff = 12;
// The extension starts at its own length field, and that length counts the field too. A length of
// 8 therefore covers bytes 16..23 and the payload starts at 24.
constexpr size_t kExtLenOff = 16;
// From here on the offsets overlap: each message type lays its own fields over the same extension
// bytes, so an offset means something only once the type is known.
constexpr size_t kLbMaskOff = 18;
constexpr size_t kLbKindOff = 20;
constexpr size_t kLbDomainOff = 21;
constexpr size_t kLbDevOff = 22;
constexpr size_t kLbWorkerOff = 23;
constexpr size_t kSecOpOff = 18;
constexpr size_t kChIdOff = 19;
constexpr size_t kChTypeOff = 20;
constexpr uint16_t kLbExtLen = 8;
constexpr uint16_t kSecExtLen = 4;
constexpr uint16_t kChExtLen = 8;

// memcpy instead of a cast, because a TLV may start at any offset and the field may be unaligned.
// The bytes are copied in host order, which is why the little-endian assertion above must hold.
uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof(v)); }
void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

// Total counts the whole message from the first magic byte; qk_ep_send takes its send length from
// it. With ext_len 0, as for the keepalive, nothing is written at offset 16, since a base-length
// message carries no extension.
void put_header(uint8_t* buf, uint32_t type, uint32_t total, uint16_t ext_len) {
    memcpy(buf, QK_CTRL_MAGIC, sizeof(QK_CTRL_MAGIC));
    wr32(buf + kTypeOff, type);
    wr32(buf + kTotalOff, total);
    if (ext_len != 0) wr16(buf + kExtLenOff, ext_len);
}

uint8_t* alloc_msg() { return static_cast<uint8_t*>(calloc(1, QK_CTRL_MSG_MAX_LEN)); }

// The endpoint's domains among the context's.
uint8_t ep_domain_num(const qk_ctx_t* ctx, const qk_ep_t* ep) {
    // Keeps only the bits below domain_num. With 2 domains valid is 0b11, so a domain_mask of
    // 0b110 counts as 1 domain. Both peers must arrive at the same count, or qk_proc_lb_msg fails
    // the endpoint.
    const uint32_t valid = (1u << ctx->domain_num) - 1u;
    return static_cast<uint8_t>(__builtin_popcount(ep->domain_mask & valid));
}

// The bound matters because callers pass kind bytes straight from the peer's message. NULL stands
// for both a number out of range and a kind this context does not have.
const qk_transport_t* enabled_kind(const qk_ctx_t* ctx, uint32_t kind) {
    return kind < QK_TRANS_NUM ? ctx->transports[kind] : nullptr;
}

// A fault of the peer's framing: the endpoint goes to ERROR and what was
// assembled is dropped.
void frame_fault(qk_ep_t* ep) {
    ep_transfer_state(ep, QK_EP_EVENT_ERROR);
    ep->ctrl_len = 0;
}

// The extension a type needs; the keepalive has none.
uint16_t min_ext_len(uint32_t type) {
    if (type == QK_CTRL_MSG_KEEPALIVE) return 0;
    if (type == QK_CTRL_MSG_LB) return kLbExtLen;
    if (type == QK_CTRL_MSG_LB_SEC_CHANNEL) return kSecExtLen;
    // Every type not named above counts as a channel message, matching the default case of
    // qk_proc_ctrl_msg. A new endpoint-level type has to be added in both places, or it is
    // measured by one rule and handled by another.
    return kChExtLen;
}

// A whole message's extension fits both the total and its type.
bool ext_fits(const uint8_t* msg, uint32_t total) {
    const uint32_t type = rd32(msg + kTypeOff);
    const uint16_t need = min_ext_len(type);
    if (need == 0) return true;
    // A total may be as small as the base length, which ends before the extension length field.
    // Reading the field then would pick up bytes left in ctrl_buf by an earlier message, as the
    // buffer is not cleared between messages.
    if (total < kExtLenOff + sizeof(uint16_t)) return false;
    const uint16_t ext = rd16(msg + kExtLenOff);
    // An extension longer than needed is accepted, and payloads are found through its stated
    // length. With a total of 24, a length of 8 ends exactly at the message end and passes; 9
    // would end at 25 and is refused.
    return ext >= need && kExtLenOff + ext <= total;
}

// Every TLV lies whole inside the message and is at least its own header.
bool tlvs_fit(const uint8_t* msg, uint32_t total) {
    // Relies on ext_fits having passed, so the first offset is at most total. When the extension
    // ends the message there are no TLVs and the answer is true.
    for (uint32_t off = kExtLenOff + rd16(msg + kExtLenOff); off < total;) {
        if (total - off < QK_CTRL_TLV_HDR_LEN) return false;
        const uint16_t len = rd16(msg + off + 2);
        // The length includes the TLV's header, so the lower bound also keeps a length of 0 from
        // looping here for ever. The upper bound is what remains: at offset 24 of a 40-byte
        // message, 17 is refused because only 16 bytes are left.
        if (len < QK_CTRL_TLV_HDR_LEN || len > total - off) return false;
        off += len;
    }
    return true;
}

// The kind whose process_msg reads a TLV of kind `t`, or NULL to skip it.
const qk_transport_t* tlv_kind(const qk_ctx_t* ctx, const qk_ep_t* ep, uint8_t t) {
    // Up to QK_TRANS_XRC a TLV goes to exactly the kind it names. Above that, a TCP kind missing
    // here falls back to the endpoint's own kind if that is one of the two TCP kinds, so peers
    // running different TCP kinds can still read each other's TLVs.
    if (t <= QK_TRANS_XRC) return enabled_kind(ctx, t);
    if (t > QK_TRANS_POSIX_TCP) return nullptr;  // names no kind
    if (const qk_transport_t* k = enabled_kind(ctx, t)) return k;
    if (ep->trans_kind == QK_TRANS_PELK_TCP || ep->trans_kind == QK_TRANS_POSIX_TCP)
        return enabled_kind(ctx, ep->trans_kind);
    return nullptr;
}

// The echo sends the received message back unchanged. A client stops at the echo; if it answered
// as well, one keepalive would travel back and forth for ever.
void proc_keepalive(qk_ep_t* ep, const uint8_t* msg, uint32_t total) {
    print_ep_ip(ep, "ep 0x%lx recv keepalive msg<fd:%d len:%d>.\n", static_cast<unsigned long>(ep->handle), ep->fd,
                static_cast<int>(total));
    // Only the server answers; a lost echo is found by the next keepalive.
    if (ep->listener != nullptr) (void)send(ep->fd, msg, total, MSG_NOSIGNAL);
}

// The first channel with the message's id and type.
qk_channel_t* lookup_channnel(qk_ep_t* ep, uint8_t ch_id, uint8_t ch_type) {
    for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list; l = l->next) {
        qk_channel_t* ch = qk_channel_of(l);
        if (ch->ch_id == ch_id && ch->ch_type == ch_type) return ch;
    }
    return nullptr;
}

void proc_channel_msg(qk_ctx_t* ctx, qk_ep_t* ep, uint8_t* msg, uint32_t type) {
    const uint8_t ch_id = msg[kChIdOff];
    const uint8_t ch_type = msg[kChTypeOff];
    qk_channel_t* ch = lookup_channnel(ep, ch_id, ch_type);
    // The kind gets a pointer just past the extension but no length; qk_ctrl_payload_len can work
    // that out from the pointer while the message is still in ctrl_buf.
    if (ch != nullptr) {
        if (ch->kind != nullptr && ch->kind->process_msg != nullptr)
            ch->kind->process_msg(ctx, type, msg + kExtLenOff + rd16(msg + kExtLenOff), ch);
        return;
    }
    QK_LOG(QK_LOG_WARNING, "ep 0x%lx, could not find channel channel type %d, channel_id %d.\n",
           static_cast<unsigned long>(ep->handle), ch_type, ch_id);
    // Answering an unknown-channel answer would let two peers bounce them
    // for ever.
    if (type == QK_CTRL_MSG_CH_ERROR) return;
    // The answer keeps bytes 16..23, so it names the same channel.
    wr32(msg + kTypeOff, QK_CTRL_MSG_CH_ERROR);
    // The received message is turned into the answer in place. Cutting the total to the header
    // length drops the payload, since qk_ep_send sends as many bytes as the total says.
    wr32(msg + kTotalOff, QK_CTRL_MSG_HDR_LEN);
    qk_ep_send(ep, msg);
}

}  // namespace

// The message must already have its header, because the length sent is read from it. Outside
// CONNECTED nothing is sent and the state is left alone.
int qk_ep_send(qk_ep_t* ep, const void* msg) {
    if (ep == nullptr || ep->state != QK_EP_STATE_CONNECTED) return -1;
    const auto* m = static_cast<const uint8_t*>(msg);
    const uint32_t total = rd32(m + kTotalOff);
    // A peer that went away must not end the process with SIGPIPE.
    const ssize_t n = send(ep->fd, m, total, MSG_NOSIGNAL);
    // A short write counts as a failure just like -1. Part of the message is already in the
    // stream, so anything sent later would be read by the peer as the rest of it; the connection
    // is given up rather than retried.
    if (n != static_cast<ssize_t>(total)) {
        QK_LOG(QK_LOG_WARNING, "ep 0x%lx failed to send message to peer, msg type %d, errno %d, ret %d, len %d\n",
               static_cast<unsigned long>(ep->handle), static_cast<int>(rd32(m + kTypeOff)), errno,
               static_cast<int>(n), static_cast<int>(total));
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        return -1;
    }
    return 0;
}

int qk_send_lb_msg(qk_ctx_t* ctx, qk_ep_t* ep) {
    uint8_t* buf = alloc_msg();
    if (buf == nullptr) {
        QK_LOG(QK_LOG_ERROR, "no memory, send lb msg failed\n");
        return -1;
    }
    const uint8_t domains = ep_domain_num(ctx, ep);
    wr16(buf + kLbMaskOff, ctx->transport);
    buf[kLbDomainOff] = domains;
    buf[kLbDevOff] = ctx->dev_num;
    buf[kLbWorkerOff] = ctx->worker_num;
    // A kind may write at most up to the end of the buffer; a negative answer
    // counts as nothing written.
    uint32_t size = 0;
    // Places each kind's TLVs directly behind those written before. If the first kind writes 20
    // bytes, the second starts at QK_CTRL_MSG_HDR_LEN + 20.
    auto append = [&](const qk_transport_t* k) {
        if (k == nullptr || k->setup_msg == nullptr) return;
        const int n = k->setup_msg(ctx, QK_CTRL_MSG_LB, buf + QK_CTRL_MSG_HDR_LEN + size, ep);
        if (n > 0) size += static_cast<uint32_t>(n);
    };
    append(enabled_kind(ctx, ep->trans_kind));
    // The kind may have changed the endpoint's kind (same-host user-space TCP
    // goes to kernel TCP): read it again.
    if (ep->trans_kind != QK_TRANS_POSIX_TCP) append(enabled_kind(ctx, QK_TRANS_POSIX_TCP));
    // Written only after both appends, so the peer is told the kind the endpoint ended up with.
    // The header waits as well, since the total is not known until size is final.
    buf[kLbKindOff] = ep->trans_kind;
    put_header(buf, QK_CTRL_MSG_LB, QK_CTRL_MSG_HDR_LEN + size, kLbExtLen);
    print_ep_ip(ep,
                "send lb msg, local dev num %d, local work num %d, local transport_type %d, domain num %d, "
                "local transport_mask %d.\n",
                ctx->dev_num, ctx->worker_num, ep->trans_kind, domains, ctx->transport);
    const int ret = qk_ep_send(ep, buf);
    free(buf);
    return ret;
}

int qk_send_channel_msg(qk_ctx_t* ctx, qk_channel_t* ch, uint32_t type) {
    uint8_t* buf = alloc_msg();
    if (buf == nullptr) {
        QK_LOG(QK_LOG_ERROR, "no memory, send channel msg failed\n");
        return -1;
    }
    qk_ep_t* ep = ch->owner;
    // Tested before setup_msg, so no kind prepares a payload for an endpoint that cannot send it.
    // A channel without an owner ends here too.
    if (ep == nullptr || ep->state != QK_EP_STATE_CONNECTED) {
        QK_LOG(QK_LOG_INFO, "ep 0x%lx state is disconnected, Failed to send init nego message to peer\n",
               static_cast<unsigned long>(ep != nullptr ? ep->handle : 0));
        free(buf);
        return -1;
    }
    buf[kChIdOff] = ch->ch_id;
    buf[kChTypeOff] = ch->ch_type;
    int size = 0;
    if (ch->kind != nullptr && ch->kind->setup_msg != nullptr)
        size = ch->kind->setup_msg(ctx, type, buf + QK_CTRL_MSG_HDR_LEN, ch);
    // A negative answer from the kind does not cancel the message: it goes out with the header and
    // extension alone.
    if (size < 0) size = 0;
    put_header(buf, type, QK_CTRL_MSG_HDR_LEN + static_cast<uint32_t>(size), kChExtLen);
    const int ret = qk_ep_send(ep, buf);
    free(buf);
    return ret;
}

int qk_send_ep_keepalive_msg(qk_ep_t* ep) {
    uint8_t msg[QK_CTRL_MSG_BASE_LEN] = {};
    put_header(msg, QK_CTRL_MSG_KEEPALIVE, QK_CTRL_MSG_BASE_LEN, 0);
    return qk_ep_send(ep, msg);
}

int qk_send_lb_sec_channel_msg(qk_ctx_t*, qk_ep_t* ep, uint16_t op) {
    uint8_t* buf = alloc_msg();
    if (buf == nullptr) {
        QK_LOG(QK_LOG_ERROR, "no memory, send lb msg failed\n");
        return -1;
    }
    put_header(buf, QK_CTRL_MSG_LB_SEC_CHANNEL, QK_CTRL_SEC_MSG_LEN, kSecExtLen);
    wr16(buf + kSecOpOff, op);
    const int ret = qk_ep_send(ep, buf);
    free(buf);
    QK_LOG(QK_LOG_INFO, "ep 0x%lx send lb secondary channel message, inform peer %s secondary channel.\n",
           static_cast<unsigned long>(ep->handle), op == QK_CTRL_SEC_CREATE ? "create" : "destroy");
    return ret;
}

// Runs when epoll reports input on a connected socket. EAGAIN and EINTR leave n negative without
// counting as a close, so neither branch below runs and the next event tries again.
void qk_ep_read_ctrl(qk_ctx_t* ctx, qk_ep_t* ep) {
    auto* buf = static_cast<uint8_t*>(calloc(1, QK_CTRL_MSG_MAX_LEN));
    if (buf == nullptr) {
        print_ep_ip(ep, "failed to calloc buf.\n");
        return;
    }
    // One read per event: level-triggered epoll brings the rest next cycle.
    const ssize_t n = read(ep->fd, buf, QK_CTRL_MSG_MAX_LEN);
    bool peer_closed = n == 0;
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        print_ep_ip(ep, "read failed errno %d\n", errno);
        peer_closed = true;
    }
    // End of stream and a hard read error are handled alike. The accepted side closes its
    // endpoint, while the connecting side resets its own.
    if (peer_closed) {
        if (ep->listener != nullptr) {
            print_ep_ip(ep, "peer close, server ep close connection\n");
            close_connection_internal(ep->handle);
        } else {
            print_ep_ip(ep, "peer close, client ep reset connection\n");
            reset_connection_internal(ep->handle);
        }
    } else if (n > 0) {
        print_ep_ip(ep, "recv msg len %d\n", static_cast<int>(n));
        qk_ep_recv_bytes(ctx, ep, buf, static_cast<size_t>(n));
    }
    free(buf);
}

// Cuts a byte stream into messages, whatever the read boundaries. For a 40-byte message arriving
// as 10 and then 35 bytes, the first call stores 10 and returns; the second completes the message
// with 30, handles it, and keeps the last 5 as the start of the next one.
void qk_ep_recv_bytes(qk_ctx_t* ctx, qk_ep_t* ep, const uint8_t* data, size_t len) {
    auto* buf = reinterpret_cast<uint8_t*>(ep->ctrl_buf);
    while (len > 0) {
        // Skipped when an earlier call already completed the base part; its magic and total have
        // been checked by then.
        if (ep->ctrl_len < QK_CTRL_MSG_BASE_LEN) {
            const size_t need = QK_CTRL_MSG_BASE_LEN - ep->ctrl_len;
            if (len < need) {
                memcpy(buf + ep->ctrl_len, data, len);
                ep->ctrl_len = static_cast<uint16_t>(ep->ctrl_len + len);
                return;
            }
            memcpy(buf + ep->ctrl_len, data, need);
            ep->ctrl_len = QK_CTRL_MSG_BASE_LEN;
            data += need;
            len -= need;
            if (memcmp(buf, QK_CTRL_MAGIC, sizeof(QK_CTRL_MAGIC)) != 0) {
                // One byte longer than the magic, because the peer's eight bytes may hold no
                // terminator and are printed with %s.
                char got[sizeof(QK_CTRL_MAGIC) + 1] = {};
                memcpy(got, buf, sizeof(QK_CTRL_MAGIC));
                QK_LOG(QK_LOG_ERROR, "ep 0x%lx received wrong check data msg %s, expected check data %s.\n",
                       static_cast<unsigned long>(ep->handle), got, "VXSTACK");
                frame_fault(ep);
                return;
            }
            const uint32_t total = rd32(buf + kTotalOff);
            // The lower bound keeps total - ctrl_len below from wrapping around; the upper one
            // keeps the copies within the largest message size. Both must hold before the total is
            // used.
            if (total < QK_CTRL_MSG_BASE_LEN || total > QK_CTRL_MSG_MAX_LEN) {
                QK_LOG(QK_LOG_ERROR, "ep 0x%lx received control message with invalid total length %u, type %u.\n",
                       static_cast<unsigned long>(ep->handle), total, rd32(buf + kTypeOff));
                frame_fault(ep);
                return;
            }
        }
        const uint32_t total = rd32(buf + kTotalOff);
        // Need is 0 for a message of just the base length, which is then handled at once even if
        // no input is left. That is why this step follows in the same pass instead of waiting for
        // the loop condition.
        const size_t need = total - ep->ctrl_len;
        if (len < need) {
            memcpy(buf + ep->ctrl_len, data, len);
            ep->ctrl_len = static_cast<uint16_t>(ep->ctrl_len + len);
            return;
        }
        memcpy(buf + ep->ctrl_len, data, need);
        ep->ctrl_len = static_cast<uint16_t>(total);
        data += need;
        len -= need;
        if (!ext_fits(buf, total)) {
            QK_LOG(QK_LOG_ERROR, "ep 0x%lx received control message with invalid extension length, type %u, total "
                   "length %u.\n", static_cast<unsigned long>(ep->handle), rd32(buf + kTypeOff), total);
            frame_fault(ep);
            return;
        }
        qk_proc_ctrl_msg(ctx, ep);
        // Reset only after the handler returned, so the next message starts at the front of the
        // buffer. Bytes still in data are then taken up by the loop.
        ep->ctrl_len = 0;
    }
}

void qk_proc_ctrl_msg(qk_ctx_t* ctx, qk_ep_t* ep) {
    auto* msg = reinterpret_cast<uint8_t*>(ep->ctrl_buf);
    const uint32_t type = rd32(msg + kTypeOff);
    switch (type) {
        case QK_CTRL_MSG_LB:
            qk_proc_lb_msg(ctx, ep, msg);
            break;
        case QK_CTRL_MSG_LB_SEC_CHANNEL:
            qk_proc_lb_sec_channel_msg(ctx, ep, msg);
            break;
        case QK_CTRL_MSG_KEEPALIVE:
            proc_keepalive(ep, msg, rd32(msg + kTotalOff));
            break;
        default:
            proc_channel_msg(ctx, ep, msg, type);
            break;
    }
}

// Bytes from payload to the end of the message now in ctrl_buf: with a total of 40 and a payload
// at offset 24 it gives 16. For a TLV this runs to the message end, including any TLVs that
// follow. A pointer outside the message gives 0.
uint32_t qk_ctrl_payload_len(const qk_ep_t* ep, const void* payload) {
    if (ep == nullptr || ep->ctrl_buf == nullptr || payload == nullptr) return 0;
    const auto* msg = reinterpret_cast<const uint8_t*>(ep->ctrl_buf);
    const auto* p = static_cast<const uint8_t*>(payload);
    const uint32_t total = rd32(msg + kTotalOff);
    if (p < msg || total > QK_CTRL_MSG_MAX_LEN || static_cast<size_t>(p - msg) > total) return 0;
    return total - static_cast<uint32_t>(p - msg);
}

void qk_proc_lb_msg(qk_ctx_t* ctx, qk_ep_t* ep, const uint8_t* msg) {
    const uint8_t kind = msg[kLbKindOff];
    const uint8_t domains = msg[kLbDomainOff];
    const uint8_t devs = msg[kLbDevOff];
    const uint8_t workers = msg[kLbWorkerOff];
    const uint16_t mask = rd16(msg + kLbMaskOff);
    const uint32_t total = rd32(msg + kTotalOff);
    const unsigned long handle = static_cast<unsigned long>(ep->handle);
    // These checks come before anything is stored in the endpoint, so a message refused here
    // leaves its peer fields as they were.
    if (devs < 1 || devs > QK_CTRL_MAX_PEER_DEV || kind >= QK_TRANS_NUM) {
        QK_LOG(QK_LOG_WARNING, "ep 0x%lx recv wrong lb message, dev num %d\n", handle, devs);
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        return;
    }
    // Tables of the peer's workers have 32 entries.
    if (workers < 1 || workers > QK_CTRL_MAX_PEER_WORKER) {
        QK_LOG(QK_LOG_WARNING, "ep 0x%lx recv wrong lb message, worker num %d\n", handle, workers);
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        return;
    }
    if (ep->listener != nullptr) {
        // The server takes the client's kind, or with cross communication
        // any TCP kind it has, user-space first.
        int chosen = -1;
        // Without cross communication, or for a kind up to QK_TRANS_XRC, the server must have the
        // very kind the client named. With it, a client naming QK_TRANS_POSIX_TCP gets
        // QK_TRANS_PELK_TCP if the server has that; peer_trans_kind below still records what the
        // client sent.
        if (kind <= QK_TRANS_XRC || ctx->tcp_cross_comm == 0) {
            if (enabled_kind(ctx, kind) != nullptr) chosen = kind;
        } else if (enabled_kind(ctx, QK_TRANS_PELK_TCP) != nullptr) {
            chosen = QK_TRANS_PELK_TCP;
        } else if (enabled_kind(ctx, QK_TRANS_POSIX_TCP) != nullptr) {
            chosen = QK_TRANS_POSIX_TCP;
        }
        if (chosen < 0) {
            QK_LOG(QK_LOG_ERROR, "ep 0x%lx unsupport transport type %d\n", handle, kind);
            ep_transfer_state(ep, QK_EP_EVENT_ERROR);
            return;
        }
        // Accepted endpoints are in the array already: flow control's timer
        // reads the kind on a worker.
        __atomic_store_n(&ep->trans_kind, static_cast<uint8_t>(chosen), __ATOMIC_RELEASE);
    }
    const uint8_t local_domains = ep_domain_num(ctx, ep);
    if (domains != local_domains) {
        QK_LOG(QK_LOG_ERROR, "ep 0x%lx unsupport domain num %d, local domain num %d\n", handle, domains,
               local_domains);
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        return;
    }
    // Set before process_msg and the channel creation below, so both can rely on the peer's counts
    // and kind.
    ep->peer_dev_num = devs;
    ep->peer_trans_kind = kind;
    ep->peer_worker_num = workers;
    ep->peer_trans_mask = mask;
    print_ep_ip(ep,
                "recv lb msg, remote dev num %d, remote work num %d, remote transport_type %d, remote domain num "
                "%d, remote transport_mask %d.\n",
                devs, workers, kind, domains, mask);
    const uint16_t tcp_bit = 1u << QK_TRANS_POSIX_TCP;
    // Secondary channels need kernel TCP on both sides and a primary that is not already kernel
    // TCP at both ends. One end on QK_TRANS_PELK_TCP and the other on QK_TRANS_POSIX_TCP still
    // qualifies.
    if ((ctx->transport & tcp_bit) != 0 && (mask & tcp_bit) != 0 &&
        !(ep->trans_kind == QK_TRANS_POSIX_TCP && ep->peer_trans_kind == QK_TRANS_POSIX_TCP))
        ep->sec_ch_allowed = 1;
    // The whole chain is checked before the first TLV is handed out. A bad third TLV thus cannot
    // leave the first two applied, and the walk below can step by the stated lengths without
    // testing them again.
    if (!tlvs_fit(msg, total)) {
        QK_LOG(QK_LOG_ERROR, "ep 0x%lx recv lb message with an invalid tlv, total length %u\n", handle, total);
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        return;
    }
    for (uint32_t off = kExtLenOff + rd16(msg + kExtLenOff); off < total; off += rd16(msg + off + 2)) {
        const qk_transport_t* k = tlv_kind(ctx, ep, msg[off]);
        // A TLV the kind refuses neither stops the walk nor fails the endpoint.
        if (k != nullptr && k->process_msg != nullptr)
            k->process_msg(ctx, QK_CTRL_MSG_LB, const_cast<uint8_t*>(msg + off), ep);
    }
    // A context without a balancer, or one without this function, skips the step and carries on;
    // only a nonzero answer fails the endpoint.
    if (ctx->lb != nullptr && ctx->lb->lb_create_channels != nullptr && ctx->lb->lb_create_channels(ctx, ep) != 0) {
        ep_transfer_state(ep, QK_EP_EVENT_ERROR);
        return;
    }
    // Sent last, so the client hears back only after the server's channels were created without
    // error. The client side sends nothing here, which ends the exchange after one message each
    // way.
    if (ep->listener != nullptr) qk_send_lb_msg(ctx, ep);
}

void qk_proc_lb_sec_channel_msg(qk_ctx_t* ctx, qk_ep_t* ep, const uint8_t* msg) {
    const uint16_t op = rd16(msg + kSecOpOff);
    const unsigned long handle = static_cast<unsigned long>(ep->handle);
    const qk_lb_t* lb = ctx->lb;
    // An unknown opcode is logged and dropped with the endpoint left running, unlike a malformed
    // load-balancing message, which puts it in ERROR.
    if (op > QK_CTRL_SEC_DESTROY) {
        QK_LOG(QK_LOG_WARNING, "ep 0x%lx recv wrong lb backup message, opcode %d.\n", handle, op);
        return;
    }
    if (op == QK_CTRL_SEC_CREATE) {
        // With no balancer function for it the request is dropped without an answer, so the peer
        // cannot tell from a reply whether it was carried out.
        if (lb == nullptr || lb->lb_create_sec_channels == nullptr) return;
        QK_LOG(QK_LOG_INFO, "ep 0x%lx recv lb secondary channel message, create secondary channels.\n", handle);
        lb->lb_create_sec_channels(ctx, ep);
    } else {
        if (lb == nullptr || lb->lb_destroy_sec_channels == nullptr) return;
        QK_LOG(QK_LOG_INFO, "ep 0x%lx recv lb secondary channel message, destroy secondary channels.\n", handle);
        lb->lb_destroy_sec_channels(ctx, ep);
    }
}
