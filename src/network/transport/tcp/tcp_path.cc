// The TCP data path of both TCP kinds: the TLV of the load-balancer message,
// channel groups, posting and writing frames, the frame reader, delivery and
// the return of receive work requests, and the per-worker statistics. All of
// it except the TLV runs on the thread of the worker that owns the channel.
#include "network/transport/tcp/tcp_path.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"

namespace {

// Sends and receives framed messages over TCP for one worker at a time, using the lists and
// counters in TcpWrkPriv_t and the flags in each channel. A send becomes a record on tx_pending;
// tcp_flush_tx writes it and moves it to tx_finished, and tcp_complete_tx reports and frees it. In
// the other direction tcp_read_sock_data fills a work request, frame_complete puts it on rx_ready,
// tcp_poll_deliver hands it to the endpoint's callback, and tcp_return_rx_wr brings it back to a
// pool. Channel groups tell a sender which channel to use for a worker pair.
constexpr uint8_t kClassPelk = 9;
// The class sits in the low four bits of rx.cls and the domain in the high four: domain 2 on a
// posix channel is stored as 0x2A. A class must therefore stay below 16, and so must a domain
// index.
constexpr uint8_t kClassPosix = 10;
constexpr uint8_t kRxBusy = 0xFF;  // receiving worker byte from frame start until delivery
// The allocator's descriptor and chunk header share the chunk with the data.
constexpr uint32_t kBufChunkOverhead = QK_BUF_CHUNK_HDR_SIZE + QK_BUF_DESC_SIZE;
constexpr uint64_t kDropLogWindowUs = 1000000;

const char* kind_name(const qk_tcp_channel_t* ch) { return ch->head.ch_type == QK_CH_TYPE_PELK_TCP ? "pelk" : "posix"; }

bool latency_on(const qk_ctx_t* ctx) { return (ctx->opt_flags & 0x1) != 0; }
uint64_t now_ns() { return qk_perf_now(); }

void close_channel(qk_ctx_t* ctx, qk_tcp_channel_t* ch) {
    if (ch->head.ch_type == QK_CH_TYPE_PELK_TCP)
        PelkCloseChannel(ctx, &ch->head);
    else
        PosixCloseChannel(ctx, &ch->head);
}

// domain_data[domain] points to an array with one element per worker, hence the step by worker. A
// missing endpoint, an index out of range or a domain without data gives null, and the callers
// then skip the endpoint's count.
qk_ep_dstat_t* ep_dstat_of(const qk_ctx_t* ctx, const qk_ep_t* ep, uint32_t domain, uint16_t worker) {
    if (ep == nullptr || domain >= QK_MAX_DOMAIN_NUM || worker >= ctx->worker_num || ep->domain_data[domain] == nullptr)
        return nullptr;
    return static_cast<qk_ep_dstat_t*>(ep->domain_data[domain]) + worker;
}

// The last two words of a receive area: while a large buffer is attached the
// own data address and the buffer; otherwise the frame's start and
// completion times. Copied bytewise: the area's fields there are narrower.
constexpr size_t kWordOff = offsetof(qk_wr_t, rx) + offsetof(qk_wr_rx_t, imm);
// Word 1 ends exactly where qk_wr_t ends. If a changed layout moved the words, set_word could
// write past the record or over other fields, so the build stops instead.
static_assert(kWordOff + 16 == sizeof(qk_wr_t), "the last two words of the area");
uint64_t get_word(const qk_wr_t* wr, int i) {
    uint64_t v;
    memcpy(&v, reinterpret_cast<const char*>(wr) + kWordOff + 8 * i, 8);
    return v;
}
void set_word(qk_wr_t* wr, int i, uint64_t v) { memcpy(reinterpret_cast<char*>(wr) + kWordOff + 8 * i, &v, 8); }

// The length is the sole mark of an attached buffer. With a raw_len of 4096, a data_len of 4096
// means the own buffer and 4097 a large one. So data_len must be set before any time is stored,
// and must go back to raw_len whenever no buffer is attached, or the two words would be read as
// pointers.
bool has_large_buf(const qk_ctx_t* ctx, const qk_wr_t* wr) { return wr->rx.data_len > ctx->raw_len; }

// Where a frame's two times are kept: the words, or with a large buffer the
// start of the unused own data buffer.
void set_time(const qk_ctx_t* ctx, qk_wr_t* wr, int i, uint64_t ns) {
    if (has_large_buf(ctx, wr))
        memcpy(reinterpret_cast<char*>(get_word(wr, 0)) + 8 * i, &ns, 8);
    else
        set_word(wr, i, ns);
}
uint64_t get_time(const qk_ctx_t* ctx, const qk_wr_t* wr, int i) {
    if (!has_large_buf(ctx, wr)) return get_word(wr, i);
    uint64_t v;
    memcpy(&v, reinterpret_cast<const char*>(get_word(wr, 0)) + 8 * i, 8);
    return v;
}

// Lists join the link members, so this cast is right only while link is the first member of the
// record. The same holds for req_of.
qk_wr_t* wr_of(qk_list_t* l) { return reinterpret_cast<qk_wr_t*>(l); }
qk_tcp_send_req_t* req_of(qk_list_t* l) { return reinterpret_cast<qk_tcp_send_req_t*>(l); }

// ---------------------------------------------------------------------------
// Socket calls.

ssize_t posix_writev(qk_tcp_channel_t* ch, const struct iovec* iov, int n) {
    struct msghdr mh{};
    mh.msg_iov = const_cast<struct iovec*>(iov);
    mh.msg_iovlen = static_cast<size_t>(n);
    // A peer that went away must give a failed write, not a SIGPIPE that ends
    // the process.
    return sendmsg(ch->fd, &mh, MSG_NOSIGNAL);
}
ssize_t posix_recv(qk_tcp_channel_t* ch, void* buf, size_t len) { return recv(ch->fd, buf, len, 0); }
ssize_t posix_readv(qk_tcp_channel_t* ch, const struct iovec* iov, int n) { return readv(ch->fd, iov, n); }

const qk_tcp_sock_ops_t g_posix_ops = {posix_writev, posix_recv, posix_readv};
const qk_tcp_sock_ops_t* g_ops_seam[2] = {nullptr, nullptr};  // types 3 and 4; atomic access
qk_tcp_bind_fn_t g_bind_hook = nullptr;                       // atomic access

// ---------------------------------------------------------------------------
// TLV.

int setup_msg(qk_ctx_t* ctx, uint32_t part, void* buf, void* obj, uint8_t kind) {
    // Returns the number of bytes written to buf, 0 when this part adds nothing, or an error. An
    // endpoint with a listener writes the table of devices and workers; one without a listener
    // writes nothing here and can at most have its trans_kind changed.
    auto* ep = static_cast<qk_ep_t*>(obj);
    if (ctx == nullptr || buf == nullptr || ep == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", buf, obj);
        return QK_ERR_INVALID;
    }
    if (part != 0) return 0;
    if (ep->listener == nullptr) {
        // Same-host data goes over kernel TCP; the message sent next says so.
        if (kind == QK_TRANS_PELK_TCP && (ep->flags & QK_EP_F_SAME_HOST) != 0) ep->trans_kind = QK_TRANS_POSIX_TCP;
        return 0;
    }
    auto* p = static_cast<uint8_t*>(buf);
    memset(p, 0, QK_TCP_TLV_LEN);
    // Byte 0 is the kind, byte 1 stays zero, bytes 2 and 3 hold the length of the whole TLV and
    // the peer table starts at byte 4. The pelk entry sends the endpoint's current trans_kind,
    // which need not be pelk; process_msg files any other value under posix.
    p[0] = kind == QK_TRANS_POSIX_TCP ? QK_TRANS_POSIX_TCP : ep->trans_kind;
    const uint16_t len = QK_TCP_TLV_LEN;
    memcpy(p + 2, &len, 2);
    qk_tcp_peer_t peer{};
    for (uint32_t i = 0; i < ctx->dev_num && i < QK_TCP_MAX_DEVS; ++i)
        memcpy(peer.dev_addr[i], ctx->dev_slots[i].ip_addr, 16);
    for (uint32_t i = 0; i < ctx->worker_num && i < QK_TCP_MAX_WORKERS; ++i) {
        const qk_worker_t& w = ctx->workers[i];
        // A worker without state for this kind still takes its place in the table, with port 0, so
        // that index i names the same worker on both ends. Entries beyond worker_num stay zero.
        const TcpWrkPriv_t* wp = tcp_wrk_priv(&w, kind);
        peer.wrk[i] = {wp != nullptr ? wp->listen_port : uint16_t{0}, w.id, w.service_type};
    }
    memcpy(p + 4, &peer, sizeof(peer));
    return QK_TCP_TLV_LEN;
}

int process_msg(qk_ctx_t*, uint32_t part, void* msg, void* obj) {
    // The reading side of setup_msg: an endpoint without a listener stores the table it was sent,
    // and part numbers other than 0 are ignored.
    auto* ep = static_cast<qk_ep_t*>(obj);
    if (msg == nullptr || ep == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", msg, obj);
        return QK_ERR_INVALID;
    }
    if (part != 0 || ep->listener != nullptr) return 0;
    const auto* p = static_cast<const uint8_t*>(msg);
    uint16_t len;
    memcpy(&len, p + 2, 2);
    // The length must equal the local TLV length exactly. Another value means a table of a
    // different layout, and nothing of it is stored.
    if (len != QK_TCP_TLV_LEN) {
        QK_LOG(QK_LOG_ERROR, "Pelk tcp receive wrong lb msg, expected msg len %d, actually msg len %d.",
               static_cast<int>(QK_TCP_TLV_LEN), static_cast<int>(len));
        return -1;
    }
    // Slot 0 keeps the pelk table and slot 1 the posix one. An endpoint with no memory for that
    // slot ignores the table and the call still succeeds.
    void* dst = ep->tcp_peer[p[0] == QK_TRANS_PELK_TCP ? 0 : 1];
    if (dst != nullptr) memcpy(dst, p + 4, sizeof(qk_tcp_peer_t));
    return 0;
}

// ---------------------------------------------------------------------------
// Channel groups.

void rebuild_dev_list(qk_tcp_ch_group_t* g) {
    // Packs the set bits of dev_mask to the front: a mask of 0b1101 gives devices 0, 2, 3. The
    // rest is filled with 0, so a sender that reads an entry past the current count still gets an
    // index inside the table.
    uint16_t n = 0;
    for (uint16_t d = 0; d < QK_TCP_MAX_DEVS; ++d)
        if ((g->dev_mask & (1u << d)) != 0) g->dev_list[n++] = d;
    for (uint16_t i = n; i < QK_TCP_MAX_DEVS; ++i) g->dev_list[i] = 0;
}

// The counts are read once each: a sender may see the group while it changes,
// and a count it reads as 0 must not divide.
qk_channel_t* pick_rr(qk_tcp_ch_group_t* g, uint32_t d, uint16_t* rr) {
    // With three channels and *rr at 0 the picks are slots 1, 2, 0 and so on; the wrap of the
    // 16-bit counter only shifts the turn. The caller must reduce d below QK_TCP_MAX_DEVS. A
    // removal clears the last slot before it lowers the count, so the result can be null even when
    // n is not 0.
    const uint16_t n = __atomic_load_n(&g->ch_num[d], __ATOMIC_RELAXED);
    if (n == 0) return nullptr;
    return __atomic_load_n(&g->slots[d][++*rr % n], __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Send path.

void finish_req(qk_ctx_t* ctx, TcpWrkPriv_t* priv, qk_tcp_send_req_t* r, int status) {
    // Takes back the two counts that post_send added for this request, so it must run once per
    // request. The record stays allocated on tx_finished until tcp_complete_tx frees it, which is
    // why callers may still read it after this call.
    qk_list_unlink(&r->link);
    r->status = status;
    qk_list_append(&priv->tx_finished, &r->link);
    --r->ch->tx_queued;
    --priv->tx_io_queued_cnt;
    if (latency_on(ctx)) r->t_sent = now_ns();
}

// Trims the list in place after a partial write. For lengths 24, 8 and 100 with 40 bytes done, the
// first two become 0 and the third starts 8 bytes later with 92 left. Used-up entries stay with
// length 0, so iov_num need not change.
void advance_iov(struct iovec* iov, uint32_t n, size_t done) {
    for (uint32_t i = 0; i < n && done > 0; ++i) {
        if (iov[i].iov_len <= done) {
            done -= iov[i].iov_len;
            iov[i].iov_len = 0;
        } else {
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
            iov[i].iov_len -= done;
            done = 0;
        }
    }
}

// Reads the header through iov_copy, because advance_iov may have moved the base in the working
// list past the header's start. The sum is made in 64 bits so that a large data_len cannot wrap
// it.
uint64_t frame_len(const qk_tcp_send_req_t* r) {
    const auto* h = static_cast<const qk_io_hdr_t*>(r->iov_copy[0].iov_base);
    return sizeof(qk_io_hdr_t) + uint64_t{h->meta_len} + h->data_len;
}

// Checks the arguments, builds one record and queues it; 0 means queued, not written. The iovecs
// are copied but the bytes they point to are not, so the caller's buffers must stay unchanged
// until the request has completed. Iovec 0 is the meta part and the others are the data.
int post_send(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* c, qk_wr_t* tx_wr, BufVectorT* msg, Mode* mode,
              uint8_t kind) {
    if (ctx == nullptr || c == nullptr || msg == nullptr || worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p,%p>\n", static_cast<void*>(ctx),
               static_cast<void*>(worker), static_cast<void*>(c), static_cast<void*>(msg));
        return QK_ERR_INVALID;
    }
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    // The pending list and the counters are changed without a lock, which holds only while the
    // channel is used by the worker that owns it. A post through another worker is refused before
    // it touches them.
    if (ch->worker != worker) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<sock->worker %p, wrk %p>\n", static_cast<void*>(ch->worker),
               static_cast<void*>(worker));
        return QK_ERR_INVALID;
    }
    TcpWrkPriv_t* priv = tcp_wrk_priv(worker, kind);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.wrk->priv[QK_PRIV_KERNEL_TCP] is null.\n");
        return QK_ERR_INVALID;
    }
    if (msg->iov == nullptr || msg->iov_num < 1) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p,%p>\n", static_cast<void*>(ctx),
               static_cast<void*>(worker), static_cast<void*>(c), static_cast<void*>(msg));
        return QK_ERR_INVALID;
    }
    if ((ch->tcp_flags & QK_TCP_F_CLOSED) != 0) return QK_TCP_ERR_CONN_ERROR;
    // A post that would make more than 32 queued on the channel is refused.
    if (ch->tx_queued >= QK_TCP_CH_QUEUE_MAX) {
        // The flush may make room for a later try, but this post is refused even if the queue has
        // just been emptied. The caller has to post the message again.
        tcp_flush_tx(ctx, priv);
        return kind == QK_TRANS_PELK_TCP ? QK_TCP_ERR_SEND : QK_TCP_ERR_SQ_FULL;
    }
    if (mode == nullptr) {
        QK_LOG(QK_LOG_ERROR, kind == QK_TRANS_PELK_TCP ? "pelk build send msg failed.\n"
                                                       : "posix sock build send msg failed.\n");
        return QK_TCP_ERR_SEND;
    }
    // One allocation per message: the record, the copy of the frame's
    // iovecs, the working iovecs and the header, freed together.
    const uint32_t n = static_cast<uint32_t>(msg->iov_num) + 1;
    auto* r = static_cast<qk_tcp_send_req_t*>(
        malloc(sizeof(qk_tcp_send_req_t) + 2 * n * sizeof(struct iovec) + sizeof(qk_io_hdr_t)));
    if (r == nullptr) {
        if (kind == QK_TRANS_PELK_TCP)
            QK_LOG(QK_LOG_ERROR, "pelk failed to alloc memory for new iovec.<wrk%u,ch:%p>\n", worker->id,
                   static_cast<void*>(ch));
        return QK_ERR_NOMEM;
    }
    *r = {};
    // A message of 2 iovecs has n = 3: the record is followed by 3 entries of iov_copy, 3 of iov
    // and then the header. These offsets must agree with the size asked of malloc above.
    r->iov_copy = reinterpret_cast<struct iovec*>(r + 1);
    r->iov_copy_num = n;
    r->iov = r->iov_copy + n;
    r->iov_num = n;
    auto* hdr = reinterpret_cast<qk_io_hdr_t*>(r->iov + n);
    uint32_t data_len = 0;
    // Counting starts at 1 because iovec 0 is the meta part, whose length has its own header
    // field. A message of one iovec thus has a data_len of 0.
    for (int i = 1; i < msg->iov_num; ++i) data_len += static_cast<uint32_t>(msg->iov[i].iov_len);
    *hdr = {static_cast<uint8_t>(worker->id),
            static_cast<uint8_t>(mode->remote_sub_queue),
            static_cast<uint8_t>(ch->head.is_main != 0 ? 1 : 0),
            0,
            ch->head.owner != nullptr ? ch->head.owner->ctrl_port : uint16_t{0},
            static_cast<uint16_t>(msg->iov[0].iov_len),
            data_len,
            QK_IO_HDR_MAGIC};
    r->iov_copy[0] = {hdr, sizeof(qk_io_hdr_t)};
    memcpy(r->iov_copy + 1, msg->iov, static_cast<size_t>(msg->iov_num) * sizeof(struct iovec));
    // Two lists are kept because a partial write changes iov, while frame_len still needs the
    // header's original address from iov_copy.
    memcpy(r->iov, r->iov_copy, n * sizeof(struct iovec));
    r->ch = ch;
    r->tx_wr = tx_wr;
    r->domain = ch->head.domain_idx;
    if (latency_on(ctx)) r->t_queued = now_ns();
    qk_list_append(&priv->tx_pending, &r->link);
    ++priv->tx_io_queued_cnt;
    ++ch->tx_queued;
    // The new request is already in the list, so this flush can send it too and order is kept. The
    // result stays 0 whatever the flush does: a failed write is reported later through the send
    // callback in tcp_complete_tx.
    if (priv->tx_io_queued_cnt > QK_TCP_WRK_QUEUE_MAX) tcp_flush_tx(ctx, priv);
    return 0;
}

// ---------------------------------------------------------------------------
// Receive path.

void log_buf_shortage(qk_ctx_t* ctx, qk_tcp_channel_t* ch, TcpWrkPriv_t* priv, int ret) {
    // Leaves the frame waiting rather than dropping it. The header stays in hdr_buf with hdr_got
    // full, so the next turn skips the header read and asks for a work request again. The log bit
    // keeps one shortage to one line; read_round clears it once a request is attached.
    ch->tcp_flags |= QK_TCP_F_BODY;
    if ((ch->tcp_flags & QK_TCP_F_LOG_BUF) != 0) return;
    ch->tcp_flags |= QK_TCP_F_LOG_BUF;
    const uint32_t d = ch->head.domain_idx;
    const qk_wr_pool_t* pool = ctx->wr_pools[d];
    QK_LOG(QK_LOG_INFO,
           ch->head.ch_type == QK_CH_TYPE_PELK_TCP
               ? "pelk sock ch %p about local work %u remote work %u failed to alloc data buf.<ret:%d,local pool:%u, "
                 "global pool:%u,borrow_wr_cnt:%u, inflight rx wr:%u>\n"
               : "posix sock ch %p about local work %u remote work %u failed to alloc data buf.<ret:%d, local pool:%u, "
                 "global pool:%u,borrow_wr_cnt:%u, inflight rx wr:%u>\n",
           static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, ret, static_cast<unsigned>(priv->local_pool[d].count),
           pool != nullptr ? qk_ring_count(pool->ring) : 0u, priv->borrow_wr_cnt,
           static_cast<unsigned>(priv->inflight_rx_wr));
}

// Requests leave at the head and come back at the tail. borrow_wr_cnt is not touched here, because
// a request in the local pool still counts as borrowed from the shared ring.
qk_wr_t* local_take(TcpWrkPriv_t* priv, uint32_t d) {
    qk_tcp_local_pool_t* lp = &priv->local_pool[d];
    if (qk_list_empty(&lp->list)) return nullptr;
    qk_list_t* l = lp->list.next;
    qk_list_unlink(l);
    --lp->count;
    return wr_of(l);
}

void local_put(TcpWrkPriv_t* priv, uint32_t d, qk_wr_t* wr) {
    qk_list_append(&priv->local_pool[d].list, &wr->link);
    ++priv->local_pool[d].count;
}

// A receive work request for the channel's domain, with a large buffer when
// the frame's data exceeds raw_len: 0 or the failure's code.
int get_rx_wr(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch, uint32_t data_len,
              qk_wr_t** out) {
    const uint32_t d = ch->head.domain_idx;
    qk_wr_t* wr = local_take(priv, d);
    if (wr == nullptr) {
        // The limit is tested before a burst is taken: with an io_depth of 128 a worker may still
        // borrow at 256 and is refused from 257, so the count can pass the limit by up to one
        // burst. This keeps one worker from draining the shared ring.
        if (priv->borrow_wr_cnt > 2 * uint64_t{ctx->domains[d].io_depth}) return QK_TCP_ERR_BORROW;
        qk_wr_pool_t* pool = ctx->wr_pools[d];
        void* burst[QK_TCP_BORROW_BURST];
        const uint32_t got = pool != nullptr ? qk_ring_dequeue_bulk(pool->ring, burst, QK_TCP_BORROW_BURST) : 0;
        if (got == 0) return QK_TCP_ERR_NO_WR;
        // Of a burst of 4, three go to the local pool and the last serves this frame. All 4 are
        // added to borrow_wr_cnt, since all 4 have left the ring.
        for (uint32_t i = 0; i + 1 < got; ++i) local_put(priv, d, static_cast<qk_wr_t*>(burst[i]));
        priv->borrow_wr_cnt = static_cast<uint16_t>(priv->borrow_wr_cnt + got);
        wr = static_cast<qk_wr_t*>(burst[got - 1]);
        qk_list_init(&wr->link);
    }
    // The length decides, when the request goes back, whether a buffer is attached.
    wr->rx.data_len = data_len;
    if (data_len > ctx->raw_len) {
        qk_buf_t* b = worker->buf_domain >= 0 ? qk_buf_get(static_cast<uint32_t>(worker->buf_domain), data_len, 0)
                                              : nullptr;
        if (b == nullptr) {
            // The length must be reset before the request goes back to the pool. Left above
            // raw_len, it would claim a buffer that was not obtained, and the two words would be
            // taken for its pointers. Kept in the local pool, the request is there for the next
            // try without another borrow.
            wr->rx.data_len = ctx->raw_len;
            local_put(priv, d, wr);
            return QK_TCP_ERR_NO_BUF;
        }
        // The own data address has to be saved before rx.data is replaced below. tcp_return_rx_wr
        // reads both words to restore that address and to give the buffer back.
        set_word(wr, 0, reinterpret_cast<uint64_t>(wr->rx.data));
        set_word(wr, 1, reinterpret_cast<uint64_t>(b));
        wr->rx.data = reinterpret_cast<void*>(b->addr);
    }
    // The two arrays are made for the channel's first frame and kept for the later ones. Entry 0
    // is for the meta part and entry 1 for the data.
    if (ch->rx_iov == nullptr || ch->rx_bufs == nullptr) {
        free(ch->rx_iov);
        free(ch->rx_bufs);
        ch->rx_iov = static_cast<struct iovec*>(calloc(2, sizeof(struct iovec)));
        ch->rx_bufs = static_cast<struct iovec*>(calloc(2, sizeof(struct iovec)));
        if (ch->rx_iov == nullptr || ch->rx_bufs == nullptr) {
            free(ch->rx_iov);
            free(ch->rx_bufs);
            // Null in both makes the next frame allocate them afresh instead of using or freeing
            // the old addresses.
            ch->rx_iov = ch->rx_bufs = nullptr;
            // Undoes the attachment in the same way as tcp_return_rx_wr: own address back first,
            // then the buffer released. data_len is reset after this, because the test needs the
            // frame's length.
            if (data_len > ctx->raw_len) {
                wr->rx.data = reinterpret_cast<void*>(get_word(wr, 0));
                qk_buf_put(reinterpret_cast<qk_buf_t*>(get_word(wr, 1)));
            }
            wr->rx.data_len = ctx->raw_len;
            local_put(priv, d, wr);
            return QK_ERR_NOMEM;
        }
    }
    *out = wr;
    return 0;
}

// A frame the receiver can never place: the meta part beyond the caller's
// room in the meta block (it would overwrite the work-request areas there),
// or data larger than any buffer the allocator can give. 0 when it fits.
int refuse_frame_size(const qk_ctx_t* ctx, const qk_io_hdr_t* h) {
    // The result tells read_round which limit to log: 1 for the meta part, 2 for the data. Both
    // limits are inclusive, so a meta part of exactly hdr_len bytes is accepted.
    if (h->meta_len > ctx->hdr_len) return 1;
    if (h->data_len <= ctx->raw_len) return 0;
    const uint32_t chunk = g_qk_buf_mr.chunk_size;
    // Without a running allocator the frame waits for one, as a full one.
    if (chunk == 0) return 0;
    // Rounds up to the allocator's alignment: with an alignment of 64, 5000 bytes need 5056. The
    // 64-bit sum keeps a data_len near 4 GiB from wrapping to a small value that would seem to
    // fit. The mask form needs an alignment that is a power of two.
    const uint64_t space = (uint64_t{h->data_len} + QK_BUF_ALIGN - 1) & ~uint64_t{QK_BUF_ALIGN - 1};
    return space > chunk - kBufChunkOverhead ? 2 : 0;
}

void drop_and_close(qk_ctx_t* ctx, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch, const char* why, uint32_t a, uint32_t b) {
    ++priv->rx_drop_io_cnt;
    QK_LOG_LIMITED(kDropLogWindowUs, get_current_time(ctx), QK_LOG_ERROR,
                   "%s sock ch %p io hdr %s %u is beyond %u, close it.\n", kind_name(ch), static_cast<void*>(ch),
                   why, a, b);
    close_channel(ctx, ch);
}

// Once per channel, and per call site 8 a second: a peer can open and close
// connections as fast as it likes.
void log_read_error(const qk_ctx_t* ctx, qk_tcp_channel_t* ch, bool header, ssize_t rd, int err) {
    if ((ch->tcp_flags & QK_TCP_F_LOG_READ) != 0) return;
    ch->tcp_flags |= QK_TCP_F_LOG_READ;
    const bool pelk = ch->head.ch_type == QK_CH_TYPE_PELK_TCP;
    const uint64_t now = get_current_time(ctx);
    if (header && pelk)
        QK_LOG_RATE(now, QK_LOG_ERROR,
               "pelk io sock %p:%p ch for local wrk %u remote wrk %u is passive closed, now close it.<rd_cnt:%d,errno:%d>\n",
               ch->stack_sock, static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, static_cast<int>(rd), err);
    else if (header)
        QK_LOG_RATE(now, QK_LOG_ERROR,
               "posix io sock %p:%d local wrk %u remote wrk %u read data error, close it.<errno:%s,errno:%u, rd_cnt:%d>\n",
               static_cast<void*>(ch), ch->fd, ch->local_wrk, ch->remote_wrk, strerror(err), static_cast<unsigned>(err),
               static_cast<int>(rd));
    else if (pelk)
        QK_LOG_RATE(now, QK_LOG_ERROR, "pelk io sock %p:%p detect read data error, close it.<errno:%u, rd_cnt:%d>\n", ch->stack_sock,
               static_cast<void*>(ch), static_cast<unsigned>(err), static_cast<int>(rd));
    else
        QK_LOG_RATE(now, QK_LOG_ERROR, "posix io sock %p:%d detect read data error, close it.<rd_cnt:%u,errno:%s,errno:%u>\n",
               static_cast<void*>(ch), ch->fd, static_cast<unsigned>(rd), strerror(err), static_cast<unsigned>(err));
}

bool would_block(const qk_tcp_channel_t* ch, int err) {
    // The user-space stack reports only EAGAIN for "nothing now".
    return err == EAGAIN || err == EWOULDBLOCK || (err == EINTR && ch->head.ch_type != QK_CH_TYPE_PELK_TCP);
}

// Ends a frame: the request passes to rx_ready, and the channel is set back to expect a header.
// Clearing QK_TCP_F_WR makes the next frame take a request of its own. Because hdr_got becomes 0
// here, read_round may store header bytes it read ahead only after this call.
void frame_complete(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch, qk_wr_t* wr) {
    const uint32_t d = ch->head.domain_idx;
    if (latency_on(ctx)) set_time(ctx, wr, 1, now_ns());
    qk_list_append(&priv->rx_ready[d], &wr->link);
    ++priv->rx_io_queued_cnt;
    ++worker->stat_rx;
    ++worker->dstat[d].received;
    ch->tcp_flags &= static_cast<uint16_t>(~(QK_TCP_F_WR | QK_TCP_F_BODY));
    ch->hdr_got = 0;
    ch->hdr_cursor = ch->hdr_buf;
    ++ch->recvIO;
    if (qk_ep_dstat_t* s = ep_dstat_of(ctx, ch->head.owner, d, worker->id)) ++s->received;
}

// The work request being filled: rx_bufs[0] is its meta block start.
qk_wr_t* attached_wr(const qk_ctx_t* ctx, const qk_tcp_channel_t* ch) {
    // rx_bufs must be used here and not rx_iov, whose base moves forward with each partial read.
    // The request's record lies rx_wr_off bytes after the start of its meta block.
    return reinterpret_cast<qk_wr_t*>(static_cast<char*>(ch->rx_bufs[0].iov_base) + ctx->rx_wr_off);
}

// One round of the reader; false ends the channel's turn.
bool read_round(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch,
                const qk_tcp_sock_ops_t* ops) {
    // Makes at most one header read and one body read. Progress is kept in the channel, so a frame
    // may spread over many calls: hdr_got for the header, QK_TCP_F_WR for an attached request and
    // rx_got for the body. True means that more may be waiting; false means there is nothing to do
    // now or the channel was given up.
    ssize_t rd = 0;
    if ((ch->tcp_flags & QK_TCP_F_BODY) == 0 && ch->hdr_got < sizeof(qk_io_hdr_t)) {
        // Asks only for the bytes still missing: if 6 came earlier, hdr_cursor points at byte 6
        // and the read continues there.
        rd = ops->recv(ch, ch->hdr_cursor, sizeof(qk_io_hdr_t) - ch->hdr_got);
        if (rd < 0 && would_block(ch, errno)) return false;
        if (rd <= 0) {
            // A result of 0 means that the peer ended the stream; errno says nothing in that case,
            // so 0 is logged.
            log_read_error(ctx, ch, true, rd, rd < 0 ? errno : 0);
            close_channel(ctx, ch);
            return false;
        }
        ch->hdr_cursor += rd;
        ch->hdr_got = static_cast<uint16_t>(ch->hdr_got + rd);
    }
    if (ch->hdr_got < sizeof(qk_io_hdr_t)) return false;
    qk_io_hdr_t h;
    memcpy(&h, ch->hdr_buf, sizeof(h));
    // A header without the magic is thrown away and the channel stays open; the next turn starts a
    // header with the bytes that follow. The flag makes a run of such headers count and log once,
    // until a good header clears it.
    if (h.uiMagic != QK_IO_HDR_MAGIC) {
        if ((ch->tcp_flags & QK_TCP_F_LOG_HDR) == 0) {
            ch->tcp_flags |= QK_TCP_F_LOG_HDR;
            ++priv->rx_drop_io_cnt;
            if (ch->head.ch_type == QK_CH_TYPE_PELK_TCP)
                QK_LOG(QK_LOG_ERROR,
                       "sock %p falied to analyze io hdr data, drop it.<hdr total len:%d,uiMagic:0x%x,rd_cnt:%u; priv "
                       "recv data:%u>\n",
                       static_cast<void*>(ch), ch->hdr_got, h.uiMagic, static_cast<unsigned>(rd), ch->rx_got);
            else
                QK_LOG(QK_LOG_ERROR,
                       "posix sock %p<fd:%d> falied to analyze io hdr data, drop it.<hdr total len:%d,uiMagic:0x%x,"
                       "rd_cnt:%u;priv recv data:%u>\n",
                       static_cast<void*>(ch), ch->fd, ch->hdr_got, h.uiMagic, static_cast<unsigned>(rd), ch->rx_got);
        }
        ch->hdr_got = 0;
        ch->hdr_cursor = ch->hdr_buf;
        return false;
    }
    ch->tcp_flags &= static_cast<uint16_t>(~QK_TCP_F_LOG_HDR);
    if ((ch->tcp_flags & QK_TCP_F_WR) == 0) {
        if (const int why = refuse_frame_size(ctx, &h)) {
            if (why == 1)
                drop_and_close(ctx, priv, ch, "meta len", h.meta_len, ctx->hdr_len);
            else
                drop_and_close(ctx, priv, ch, "data len", h.data_len, g_qk_buf_mr.chunk_size - kBufChunkOverhead);
            return false;
        }
    }
    // An accepted channel has no endpoint until its first header tells who sent it. The binding
    // comes before a work request is taken, so a connection that cannot be bound uses none, and
    // delivery can rely on an owner being set at this point.
    if (ch->head.owner == nullptr) {
        // The channel-group tables hold 32 remote workers per local one.
        if (h.src_worker >= QK_TCP_MAX_WORKERS) {
            drop_and_close(ctx, priv, ch, "src worker", h.src_worker, QK_TCP_MAX_WORKERS - 1);
            return false;
        }
        // The acquire load pairs with the release store in qk_tcp_set_bind_hook, so whatever was
        // set up before the hook was installed is visible when it runs.
        const qk_tcp_bind_fn_t bind = __atomic_load_n(&g_bind_hook, __ATOMIC_ACQUIRE);
        if (bind == nullptr) {
            ++priv->rx_drop_io_cnt;
            close_channel(ctx, ch);
            return false;
        }
        if (bind(ctx, ch, &h) != 0 || ch->head.owner == nullptr) return false;
    }
    qk_wr_t* wr;
    if ((ch->tcp_flags & QK_TCP_F_WR) == 0) {
        ch->rx_prev = ch->rx_got = 0;
        const int ret = get_rx_wr(ctx, worker, priv, ch, h.data_len, &wr);
        if (ret != 0) {
            log_buf_shortage(ctx, ch, priv, ret);
            return false;
        }
        // Both lists start out equal. rx_iov then moves forward with the bytes received, while
        // rx_bufs keeps the start addresses that attached_wr needs on later turns.
        ch->rx_iov[0] = ch->rx_bufs[0] = {wr->rx.meta, h.meta_len};
        ch->rx_iov[1] = ch->rx_bufs[1] = {wr->rx.data, h.data_len};
        ch->rx_iov_num = 2;
        wr->ch = &ch->head;
        wr->rx.meta_len = h.meta_len;
        wr->rx.cls = static_cast<uint8_t>((ch->head.domain_idx << 4) |
                                          (ch->head.ch_type == QK_CH_TYPE_PELK_TCP ? kClassPelk : kClassPosix));
        // Marks the request as not yet delivered. tcp_return_rx_wr then knows that it is not on
        // the inflight list and must not be taken off it or counted there.
        wr->rx.worker_id = kRxBusy;
        ch->tcp_flags = static_cast<uint16_t>((ch->tcp_flags | QK_TCP_F_WR) & ~QK_TCP_F_LOG_BUF);
        if (latency_on(ctx)) set_time(ctx, wr, 0, now_ns());
    } else {
        wr = attached_wr(ctx, ch);
    }
    const uint32_t body = uint32_t{h.meta_len} + h.data_len;
    // Header bytes of the next frame that the body read took as well.
    ssize_t next_hdr = 0;
    bool drained = false;
    // An empty body has nothing to read: a read of it would look like a close.
    if (body > ch->rx_got) {
        // A kernel channel reads the next frame's header with the body's
        // last bytes: back-to-back frames then take one read each.
        struct iovec v[3];
        const int vn = static_cast<int>(ch->rx_iov_num);
        const bool ahead = ch->head.ch_type == QK_CH_TYPE_POSIX_TCP && vn == 2;
        if (ahead) {
            v[0] = ch->rx_iov[0];
            v[1] = ch->rx_iov[1];
            // hdr_buf still holds this frame's header, but readv fills its areas in order, so it
            // is overwritten only once the body is complete. The fields needed until then come
            // from the copy h.
            v[2] = {ch->hdr_buf, sizeof(qk_io_hdr_t)};
        }
        rd = ahead ? ops->readv(ch, v, 3) : ops->readv(ch, ch->rx_iov, vn);
        if (rd < 0 && would_block(ch, errno)) return false;
        if (rd <= 0) {
            log_read_error(ctx, ch, false, rd, rd < 0 ? errno : 0);
            if (rd < 0) ++priv->rx_drop_io_cnt;
            close_channel(ctx, ch);
            return false;
        }
        const uint32_t want = body - ch->rx_got;
        // Splits the read at the end of the body: with 40 body bytes missing, a read of 50 gives
        // next_hdr 10 and rd 40. Without the split rx_got would pass the end of the frame.
        if (static_cast<uint64_t>(rd) > want) {
            next_hdr = rd - static_cast<ssize_t>(want);
            rd = static_cast<ssize_t>(want);
        }
        // A read the socket could not fill emptied it: no further read is
        // tried before the next readiness report.
        drained = ahead && next_hdr < static_cast<ssize_t>(sizeof(qk_io_hdr_t));
        ch->rx_prev = ch->rx_got;
        ch->rx_got += static_cast<uint32_t>(rd);
    }
    if (ch->rx_got >= body) {
        frame_complete(ctx, worker, priv, ch, wr);
        if (next_hdr > 0) {
            // The bytes already lie in hdr_buf, so only the count and the cursor move. If the
            // whole header came along, the next round goes straight to its body without a header
            // read.
            ch->hdr_got = static_cast<uint16_t>(next_hdr);
            ch->hdr_cursor = ch->hdr_buf + next_hdr;
        }
        return !drained;
    }
    ch->tcp_flags |= QK_TCP_F_BODY;
    if (ch->rx_got > h.meta_len) {
        // Take a meta part of 8 and data of 100. A first read of 5 leaves 3 meta bytes; a second
        // of 20 crosses the boundary, so rx_got is 25 and the data advances by 25 - 8 = 17. A
        // third of 10 lies wholly in the data and advances it by 10.
        const uint32_t step = ch->rx_prev < h.meta_len ? ch->rx_got - h.meta_len : static_cast<uint32_t>(rd);
        ch->rx_iov[0].iov_len = 0;
        ch->rx_iov[1].iov_base = static_cast<char*>(ch->rx_iov[1].iov_base) + step;
        ch->rx_iov[1].iov_len -= step;
    } else {
        ch->rx_iov[0].iov_base = static_cast<char*>(ch->rx_iov[0].iov_base) + rd;
        ch->rx_iov[0].iov_len -= static_cast<size_t>(rd);
    }
    return !drained;
}

// The row must hold at least fourteen counters, in the bucket order of tcp_lat_bucket and of the
// heading that dump_worker_stat prints.
void dump_row(char* buf, int size, int* len, const char* name, const uint64_t* r) {
    qk_dump_append(buf, size, len,
                   "%s:%8llu,%10llu,%11llu,%11llu,%12llu,%13llu,%13llu,%13llu,%13llu,%13llu,%14llu,%15llu,%15llu,%10llu\n",
                   name, static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]),
                   static_cast<unsigned long long>(r[2]), static_cast<unsigned long long>(r[3]),
                   static_cast<unsigned long long>(r[4]), static_cast<unsigned long long>(r[5]),
                   static_cast<unsigned long long>(r[6]), static_cast<unsigned long long>(r[7]),
                   static_cast<unsigned long long>(r[8]), static_cast<unsigned long long>(r[9]),
                   static_cast<unsigned long long>(r[10]), static_cast<unsigned long long>(r[11]),
                   static_cast<unsigned long long>(r[12]), static_cast<unsigned long long>(r[13]));
}

// Appends to buf from *len on. Every path returns QK_HOOK_CONTINUE, also when an argument is
// missing, the buffer is full or the worker has no state for this kind. A null size counts as a
// buffer of 0 bytes.
int dump_worker_stat(uint8_t kind, void* worker, void* buf, void* size, void* len) {
    auto* w = static_cast<qk_worker_t*>(worker);
    auto* b = static_cast<char*>(buf);
    const int sz = size != nullptr ? *static_cast<int*>(size) : 0;
    auto* l = static_cast<int*>(len);
    if (w == nullptr || b == nullptr || l == nullptr || *l >= sz) return QK_HOOK_CONTINUE;
    const TcpWrkPriv_t* p = tcp_wrk_priv(w, kind);
    if (p == nullptr) return QK_HOOK_CONTINUE;
    qk_dump_append(b, sz, l,
                   kind == QK_TRANS_PELK_TCP
                       ? "work[%u] pelk tcp_flow:%u,borrow_wr_cnt:%u,tx_io_queued_cnt:%u,tx_io_done_cnt:%u,tx_drop_io_cnt:"
                         "%u;rx_io_queued_cnt:%u,rx_io_done_cnt:%u,rx_drop_io_cnt:%u,inflight_rx_wr:%u.\n"
                       : "\nwork[%u] posix tcp_flow:%u,borrow_wr_cnt:%u,tx_io_queued_cnt:%u,tx_io_done_cnt:%u,"
                         "tx_drop_io_cnt:%u;rx_io_queued_cnt:%u,rx_io_done_cnt:%u,rx_drop_io_cnt:%u,inflight_rx_wr:%u.\n",
                   w->id, p->tcp_flow, p->borrow_wr_cnt, static_cast<unsigned>(p->tx_io_queued_cnt),
                   static_cast<unsigned>(p->tx_io_done_cnt), static_cast<unsigned>(p->tx_drop_io_cnt),
                   static_cast<unsigned>(p->rx_io_queued_cnt), static_cast<unsigned>(p->rx_io_done_cnt),
                   static_cast<unsigned>(p->rx_drop_io_cnt), static_cast<unsigned>(p->inflight_rx_wr));
    qk_dump_append(b, sz, l, "%s",
                   "latency: <=5us  |  6-10us  |  11-20us  |  21-50us  |  51-100us  |  101-200us  |  201-300us  |  "
                   "301-400us  |  401-500us  |  501-700us  |  701-1000us  |  1001-1500us  |  1501-2000us  |  >2ms\n");
    dump_row(b, sz, l, "tx_send", p->tx_send);
    dump_row(b, sz, l, "tx_done", p->tx_done);
    dump_row(b, sz, l, "rx_recv", p->rx_recv);
    dump_row(b, sz, l, "rx_done", p->rx_done);
    return QK_HOOK_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------

void tcp_wrk_priv_init(TcpWrkPriv_t* p) {
    // The lists are circular with the head as their end mark, so zeroed memory is not an empty
    // list and this must run before the first post or read. Only the lists, the pool counts and
    // inflight_rx_wr are set; other counters keep what the memory held.
    qk_list_init(&p->tx_pending);
    qk_list_init(&p->tx_finished);
    qk_list_init(&p->reconnect_list);
    for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d) {
        qk_list_init(&p->rx_ready[d]);
        qk_list_init(&p->local_pool[d].list);
        p->local_pool[d].count = 0;
    }
    qk_list_init(&p->inflight);
    p->inflight_rx_wr = 0;
}

// The kind is used directly as an index into priv, so other kinds are refused first. Null also
// means that the worker has no state for the kind, and callers have to test for it.
TcpWrkPriv_t* tcp_wrk_priv(const qk_worker_t* worker, uint8_t kind) {
    if (worker == nullptr || (kind != QK_TRANS_PELK_TCP && kind != QK_TRANS_POSIX_TCP)) return nullptr;
    return static_cast<TcpWrkPriv_t*>(worker->priv[kind]);
}

// A table installed with qk_tcp_set_sock_ops takes precedence over the built-in one of that type.
// It is looked up again for each write and each reading turn, so a change takes effect without
// reopening channels.
const qk_tcp_sock_ops_t* tcp_sock_ops(uint8_t ch_type) {
    if (ch_type != QK_CH_TYPE_PELK_TCP && ch_type != QK_CH_TYPE_POSIX_TCP) return nullptr;
    if (const qk_tcp_sock_ops_t* s = __atomic_load_n(&g_ops_seam[ch_type - QK_CH_TYPE_PELK_TCP], __ATOMIC_ACQUIRE))
        return s;
    return ch_type == QK_CH_TYPE_POSIX_TCP ? &g_posix_ops : pelk_sock_ops();
}

// Keeps the pointer, not a copy, so the table must live as long as it is installed. Null brings
// back the built-in calls, and other channel types are ignored.
void qk_tcp_set_sock_ops(uint8_t ch_type, const qk_tcp_sock_ops_t* ops) {
    if (ch_type == QK_CH_TYPE_PELK_TCP || ch_type == QK_CH_TYPE_POSIX_TCP)
        __atomic_store_n(&g_ops_seam[ch_type - QK_CH_TYPE_PELK_TCP], ops, __ATOMIC_RELEASE);
}

void qk_tcp_set_bind_hook(qk_tcp_bind_fn_t fn) { __atomic_store_n(&g_bind_hook, fn, __ATOMIC_RELEASE); }

int PosixSetupMsg(qk_ctx_t* ctx, uint32_t part, void* buf, void* obj) {
    return setup_msg(ctx, part, buf, obj, QK_TRANS_POSIX_TCP);
}
int PelkSetupMsg(qk_ctx_t* ctx, uint32_t part, void* buf, void* obj) {
    return setup_msg(ctx, part, buf, obj, QK_TRANS_PELK_TCP);
}
int PosixProcessMsg(qk_ctx_t* ctx, uint32_t part, void* msg, void* obj) { return process_msg(ctx, part, msg, obj); }
int PelkProcessMsg(qk_ctx_t* ctx, uint32_t part, void* msg, void* obj) { return process_msg(ctx, part, msg, obj); }

namespace {

// The group slot of the channel's worker pair in its owner's current table
// of the channel's role; NULL with -2 (no lb_data) or -3 (no table, or a pair
// outside the table) in *err.
qk_lb_group_slot_t* lb_cache_slot(const qk_channel_t* c, int* err) {
    const qk_tcp_channel_t* ch = reinterpret_cast<const qk_tcp_channel_t*>(c);
    qk_ep_t* ep = c->owner;
    auto* lb = ep != nullptr ? static_cast<qk_lb_ep_t*>(__atomic_load_n(&ep->lb_data, __ATOMIC_ACQUIRE)) : nullptr;
    *err = -2;
    if (lb == nullptr) return nullptr;
    auto* table = c->is_main == 1 ? static_cast<qk_lb_group_slot_t*>(__atomic_load_n(&lb->main, __ATOMIC_ACQUIRE))
                                  : __atomic_load_n(&lb->secondary, __ATOMIC_ACQUIRE);
    *err = -3;
    // A worker id of 32 or more would index past the table's 1024 entries.
    if (table == nullptr || ch->local_wrk >= QK_TCP_MAX_WORKERS || ch->remote_wrk >= QK_TCP_MAX_WORKERS) return nullptr;
    // The table is laid out by local worker and then by remote worker: with 32 workers a row,
    // local 2 and remote 5 give entry 69.
    return &table[ch->local_wrk * QK_LB_MAX_WORKERS + ch->remote_wrk];
}

// A channel without a device counts under device 0. Adding and removing must arrive at the same
// index, so the device must not change while the channel is in a group.
uint32_t lb_cache_dev(const qk_tcp_channel_t* ch) { return ch->dev != nullptr ? ch->dev->dev_id % QK_TCP_MAX_DEVS : 0; }

}  // namespace

// Adds a channel to its worker pair's group or takes it out. 0 also covers a removal that finds
// nothing to remove; -2 and -3 mean there is no table to change, and -4 that the device's 128
// slots are full. Senders may read the group meanwhile, but no lock is taken, so two updates of
// one group must not overlap.
int tcp_update_lb_cache(qk_channel_t* c, bool add) {
    if (c == nullptr) return QK_ERR_INVALID;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    int err = 0;
    qk_lb_group_slot_t* slot = lb_cache_slot(c, &err);
    if (slot == nullptr) return err;
    const uint32_t d = lb_cache_dev(ch);
    qk_tcp_ch_group_t* g = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (add && g == nullptr) {
        g = static_cast<qk_tcp_ch_group_t*>(calloc(1, sizeof(qk_tcp_ch_group_t)));
        if (g == nullptr) return 0;
        g->slots[d][0] = c;
        g->ch_num[d] = 1;
        g->dev_num = 1;
        g->dev_mask = 1u << d;
        g->policy = QK_TCP_POLICY_FIRST;
        rebuild_dev_list(g);
        // The group is filled in completely before the release store makes it visible, so a sender
        // that loads the slot with acquire finds a usable channel, device list and policy.
        __atomic_store_n(slot, g, __ATOMIC_RELEASE);
        return 0;
    }
    if (add) {
        const uint16_t n = g->ch_num[d];
        if (n >= 128) return -4;
        // The slot is written before the count is raised. A reader that loads the count with
        // acquire, as tcp_in_lb_cache does, then finds a channel in every slot below it.
        __atomic_store_n(&g->slots[d][n], c, __ATOMIC_RELAXED);
        __atomic_store_n(&g->ch_num[d], static_cast<uint16_t>(n + 1), __ATOMIC_RELEASE);
        if ((g->dev_mask & (1u << d)) == 0) {
            g->dev_mask |= 1u << d;
            ++g->dev_num;
        }
        rebuild_dev_list(g);
        // A group starts with the FIRST policy, which uses a single slot. From the second channel
        // on it has to rotate: over all devices if there are several, otherwise over the channels
        // of the one device.
        g->policy = g->dev_num > 1 ? QK_TCP_POLICY_ALL_RR : QK_TCP_POLICY_ONE_DEV;
        return 0;
    }
    if (g == nullptr) return 0;
    const uint16_t n = g->ch_num[d];
    uint16_t i = 0;
    while (i < n && g->slots[d][i] != c) ++i;
    // A channel that is not in the group changes nothing.
    if (i == n) return 0;
    // Closes the gap and keeps the order: removing B from A, B, C, D gives A, C, D, D, then the
    // last slot is cleared and the count drops to 3. A sender that still uses the old count can
    // meet D twice or a null.
    for (; i + 1 < n; ++i) __atomic_store_n(&g->slots[d][i], g->slots[d][i + 1], __ATOMIC_RELAXED);
    __atomic_store_n(&g->slots[d][n - 1], static_cast<qk_channel_t*>(nullptr), __ATOMIC_RELAXED);
    __atomic_store_n(&g->ch_num[d], static_cast<uint16_t>(n - 1), __ATOMIC_RELEASE);
    // The policy changes only when a device loses its last channel. An emptied group stays in its
    // slot with the NONE policy and is not freed here, since a sender may still hold its address;
    // a later add uses it again.
    if (n - 1 == 0) {
        g->dev_mask &= ~(1u << d);
        --g->dev_num;
        // One device left still carries the pair's traffic.
        g->policy = g->dev_num >= 2   ? QK_TCP_POLICY_FIRST_LEFT
                    : g->dev_num == 1 ? QK_TCP_POLICY_ONE_DEV
                                      : QK_TCP_POLICY_NONE;
    }
    rebuild_dev_list(g);
    return 0;
}

// Looks only under the channel's present device and role, the place tcp_update_lb_cache would use.
// The group is read without a lock, so the answer can be outdated as soon as it is given.
bool tcp_in_lb_cache(const qk_channel_t* c) {
    if (c == nullptr) return false;
    int err = 0;
    qk_lb_group_slot_t* slot = lb_cache_slot(c, &err);
    const qk_tcp_ch_group_t* g = slot != nullptr ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : nullptr;
    if (g == nullptr) return false;
    const uint32_t d = lb_cache_dev(reinterpret_cast<const qk_tcp_channel_t*>(c));
    const uint16_t n = __atomic_load_n(&g->ch_num[d], __ATOMIC_ACQUIRE);
    for (uint16_t i = 0; i < n && i < 128; ++i)
        if (__atomic_load_n(&g->slots[d][i], __ATOMIC_RELAXED) == c) return true;
    return false;
}

// Returns null for a missing or empty group, and possibly while a removal is going on, so the
// caller must be ready for that. Device numbers are reduced to the table's size because dev_list
// may be read in the middle of a rebuild.
qk_channel_t* tcp_select_channel(void* group) {
    auto* g = static_cast<qk_tcp_ch_group_t*>(group);
    if (g == nullptr) return nullptr;
    const uint16_t dev_num = __atomic_load_n(&g->dev_num, __ATOMIC_RELAXED);
    switch (__atomic_load_n(&g->policy, __ATOMIC_ACQUIRE)) {
        case QK_TCP_POLICY_FIRST:
            return __atomic_load_n(&g->slots[g->dev_list[0] % QK_TCP_MAX_DEVS][0], __ATOMIC_RELAXED);
        case QK_TCP_POLICY_DEV_RR:
            if (dev_num == 0) return nullptr;
            return __atomic_load_n(&g->slots[g->dev_list[++g->dev_rr % dev_num] % QK_TCP_MAX_DEVS][0],
                                   __ATOMIC_RELAXED);
        case QK_TCP_POLICY_ONE_DEV:
            return pick_rr(g, g->dev_list[0] % QK_TCP_MAX_DEVS, &g->ch_rr[0]);
        case QK_TCP_POLICY_ALL_RR: {
            if (dev_num == 0) return nullptr;
            // With three devices and dev_rr at 3, the next value 4 picks list position 1. ch_rr is
            // indexed by list position here and by device number under FIRST_LEFT; mixing the two
            // only changes where a rotation resumes.
            const uint32_t i = ++g->dev_rr % dev_num % QK_TCP_MAX_DEVS;
            return pick_rr(g, g->dev_list[i] % QK_TCP_MAX_DEVS, &g->ch_rr[i]);
        }
        case QK_TCP_POLICY_FIRST_LEFT:
            // The devices that keep channels, not the indexes below their
            // count: after losing device 1 the others are 2 and 3.
            for (uint32_t i = 0; i < dev_num && i < QK_TCP_MAX_DEVS; ++i) {
                const uint32_t d = g->dev_list[i] % QK_TCP_MAX_DEVS;
                const uint16_t n = __atomic_load_n(&g->ch_num[d], __ATOMIC_RELAXED);
                if (n == 0) continue;
                if (n == 1) return __atomic_load_n(&g->slots[d][0], __ATOMIC_RELAXED);
                return pick_rr(g, d, &g->ch_rr[d]);
            }
            return nullptr;
        default:
            return nullptr;
    }
}

int PosixSendMessage(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                     Mode* mode) {
    return post_send(ctx, worker, ch, tx_wr, msg, mode, QK_TRANS_POSIX_TCP);
}
int PelkSendMessage(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                    Mode* mode) {
    return post_send(ctx, worker, ch, tx_wr, msg, mode, QK_TRANS_PELK_TCP);
}

namespace {

// The requests written by one call, all of one channel, in posting order.
constexpr uint32_t kGatherIov = 1024;  // IOV_MAX
constexpr uint32_t kGatherReqs = 64;

// A whole frame accepted shows that the socket takes data again, so the blocked flag is cleared.
// Reading r->ch after finish_req works because the record is freed only in tcp_complete_tx.
void req_written(qk_ctx_t* ctx, TcpWrkPriv_t* priv, qk_tcp_send_req_t* r) {
    finish_req(ctx, priv, r, 0);
    r->ch->tcp_flags &= static_cast<uint16_t>(~QK_TCP_F_BLOCKED);
    ++r->ch->sndIO;
    ++priv->tx_io_done_cnt;
}

// A channel the socket refused (wholly or in part): a kernel channel waits
// for EPOLLOUT, so that no write is tried while the socket stays full.
void mark_blocked(qk_tcp_channel_t* ch) {
    ch->tcp_flags |= QK_TCP_F_BLOCKED;
    if (ch->head.ch_type == QK_CH_TYPE_POSIX_TCP) posix_wait_writable(ch);
}

}  // namespace

// The first walk clears the visited mark on the channels of up to QK_TCP_FLUSH_WALK requests and
// the second writes them. A channel that refuses a write during the walk is both visited and
// blocked, so its later requests are skipped and cannot overtake the one left waiting.
void tcp_flush_tx(qk_ctx_t* ctx, TcpWrkPriv_t* priv) {
    if (priv == nullptr || qk_list_empty(&priv->tx_pending)) return;
    uint32_t n = 0;
    for (qk_list_t* l = priv->tx_pending.next; l != &priv->tx_pending && n < QK_TCP_FLUSH_WALK; l = l->next, ++n)
        req_of(l)->ch->tcp_flags &= static_cast<uint16_t>(~QK_TCP_F_VISITED);
    n = 0;
    struct iovec iov[kGatherIov];
    qk_tcp_send_req_t* reqs[kGatherReqs];
    for (qk_list_t* l = priv->tx_pending.next; l != &priv->tx_pending && n < QK_TCP_FLUSH_WALK; ++n) {
        qk_tcp_send_req_t* r = req_of(l);
        // The next link is read before the write, because finish_req moves r to another list and
        // following it afterwards would lead into tx_finished.
        l = l->next;
        qk_tcp_channel_t* ch = r->ch;
        const uint16_t f = ch->tcp_flags;
        // Skipped requests stay in the list in their order and wait for a later flush. A blocked
        // channel without QK_TCP_F_WAIT_OUT gets one new attempt per flush, when it has not been
        // visited yet.
        if ((f & QK_TCP_F_CONNECTED) == 0 || (f & (QK_TCP_F_CLOSED | QK_TCP_F_WAIT_OUT)) != 0 ||
            ((f & QK_TCP_F_BLOCKED) != 0 && (f & QK_TCP_F_VISITED) != 0))
            continue;
        ch->tcp_flags |= QK_TCP_F_VISITED;
        // Whole requests of the channel that follow go out in the same write:
        // one system call for a run of small messages.
        uint32_t k = 1, iov_n = r->iov_num;
        reqs[0] = r;
        const struct iovec* wiov = r->iov;
        // A request that was sent in part goes alone, from its trimmed iovecs. Only one that
        // starts at its first byte may lead a run.
        if (r->sent == 0) {
            while (l != &priv->tx_pending && k < kGatherReqs && n + 1 < QK_TCP_FLUSH_WALK) {
                qk_tcp_send_req_t* next = req_of(l);
                // Only neighbours in the list are joined: pending requests for channels A, A, B, A
                // make three writes. The iovec test comes before the copy, so the array cannot
                // overflow.
                if (next->ch != ch || iov_n + next->iov_num > kGatherIov) break;
                // The first request's iovecs are copied only once a second one joins. A lone
                // request is written straight from its own list.
                if (k == 1) memcpy(iov, r->iov, r->iov_num * sizeof(struct iovec));
                memcpy(iov + iov_n, next->iov, next->iov_num * sizeof(struct iovec));
                iov_n += next->iov_num;
                reqs[k++] = next;
                l = l->next;
                ++n;
            }
            if (k > 1) wiov = iov;
        }
        const qk_tcp_sock_ops_t* ops = tcp_sock_ops(ch->head.ch_type);
        ssize_t wr = -1;
        // Without a write function the two defaults stand, and the request fails below as it would
        // on a real write error.
        int err = ENOTSUP;
        if (ops != nullptr && ops->writev != nullptr) {
            wr = ops->writev(ch, wiov, static_cast<int>(iov_n));
            err = errno;
        }
        if (wr < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
            // Nothing was taken, so the whole run stays pending with its iovecs unchanged, and the
            // walk goes on with other channels.
            mark_blocked(ch);
            continue;
        }
        if (wr < 0) {
            // Only the first request of the run is finished, with an error; the others stay
            // pending. tcp_complete_tx then reports it and closes the channel. The flush ends
            // here, so requests further down the list wait for the next one.
            finish_req(ctx, priv, r, QK_TCP_ERR_WRITE);
            ++ch->snd_error_cnt;
            ++priv->tx_drop_io_cnt;
            return;
        }
        size_t left = static_cast<size_t>(wr);
        for (uint32_t i = 0; i < k; ++i) {
            qk_tcp_send_req_t* q = reqs[i];
            // Shares out the bytes written: for three frames of 100 bytes and a write of 150, the
            // first is finished, the second keeps sent = 50 and the third is untouched. Earlier
            // partial writes are subtracted, so the rest of a frame is counted once.
            const uint64_t need = frame_len(q) - q->sent;
            if (left >= need) {
                left -= need;
                req_written(ctx, priv, q);
                continue;
            }
            // The socket took part of the run: the rest waits, in order.
            q->sent += static_cast<uint32_t>(left);
            advance_iov(q->iov, q->iov_num, left);
            mark_blocked(ch);
            break;
        }
    }
}

// Reports each finished request to its endpoint and frees it. The record is taken off the list
// before the callback and the close run, so neither finds it there.
void tcp_complete_tx(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv) {
    if (ctx == nullptr || worker == nullptr || priv == nullptr) return;
    // The head is taken each time: a close below may complete further requests.
    while (!qk_list_empty(&priv->tx_finished)) {
        qk_tcp_send_req_t* r = req_of(priv->tx_finished.next);
        qk_list_unlink(&r->link);
        qk_tcp_channel_t* ch = r->ch;
        qk_ep_t* ep = ch->head.owner;
        if (r->status == 0) {
            ++worker->stat_tx_done;
            if (r->domain < QK_MAX_DOMAIN_NUM) ++worker->dstat[r->domain].stat_tx_done;
            if (qk_ep_dstat_t* s = ep_dstat_of(ctx, ep, r->domain, worker->id)) ++s->tx_done;
        }
        if (latency_on(ctx)) {
            r->t_done = now_ns();
            tcp_lat_add(priv->tx_send, r->t_sent, r->t_queued);
            tcp_lat_add(priv->tx_done, r->t_done, r->t_queued);
        }
        // The status is negated for the callback: success gives 0 and a code of -5 arrives as 5. A
        // post without a tx_wr reports a null context.
        if (ep != nullptr && ep->send_cb != nullptr)
            ep->send_cb(ep->handle, r->tx_wr != nullptr ? r->tx_wr->tx.send_ctx : nullptr,
                        static_cast<uint32_t>(-r->status));
        // The close follows the callback, so the sender hears of the failed message before the
        // channel goes down.
        if (r->status != 0) close_channel(ctx, ch);
        free(r);  // with its iovecs and header
    }
}

// The bound on rounds keeps one busy channel from holding the worker; what is left is read on a
// later call. The closed flag is tested before each round because the previous one may have ended
// the channel.
void tcp_read_sock_data(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch) {
    if (ctx == nullptr || worker == nullptr || priv == nullptr || ch == nullptr) return;
    const qk_tcp_sock_ops_t* ops = tcp_sock_ops(ch->head.ch_type);
    if (ops == nullptr || ops->recv == nullptr || ops->readv == nullptr) return;
    for (uint32_t round = 0; round < QK_TCP_READ_ROUNDS; ++round) {
        if ((ch->tcp_flags & QK_TCP_F_CLOSED) != 0 || !read_round(ctx, worker, priv, ch, ops)) return;
    }
}

// Hands over up to budget complete frames of one domain and returns how many. A negative budget
// means as many as QK_TCP_DELIVER_MAX, and 0 delivers nothing; a budget of 8 with 5 frames ready
// gives 5.
int tcp_poll_deliver(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, uint32_t domain, int budget) {
    if (ctx == nullptr || worker == nullptr || priv == nullptr || domain >= QK_MAX_DOMAIN_NUM || budget == 0) return 0;
    qk_wr_t* msgs[QK_TCP_DELIVER_MAX];
    uint32_t n = 0;
    while (!qk_list_empty(&priv->rx_ready[domain]) && n < QK_TCP_DELIVER_MAX &&
           (budget < 0 || n < static_cast<uint32_t>(budget))) {
        qk_wr_t* wr = wr_of(priv->rx_ready[domain].next);
        qk_list_unlink(&wr->link);
        qk_list_append(&priv->inflight, &wr->link);
        wr->rx.worker_id = static_cast<uint8_t>(worker->id);
        msgs[n++] = wr;
    }
    // The requests must be on the inflight list and counted before the callback runs: a receiver
    // may return a message from inside it, and tcp_return_rx_wr then unlinks the request and
    // lowers this count.
    priv->inflight_rx_wr += n;
    if (n > 0) tcp_deliver_rx(ctx, worker, priv, msgs, n, domain);
    return static_cast<int>(n);
}

// Works in batches of QK_TCP_DELIVER_MAX. The iovecs and the latency figures of a batch are taken
// before its first callback, because a request given back in a callback loses its contents.
void tcp_deliver_rx(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv, qk_wr_t** msgs, uint32_t count,
                    uint32_t domain) {
    if (ctx == nullptr || worker == nullptr || priv == nullptr || msgs == nullptr) return;
    const uint8_t prio = domain < ctx->domain_num ? ctx->domains[domain].priority : 0;
    struct iovec iov[QK_TCP_DELIVER_MAX][2];
    BufVectorT vec[QK_TCP_DELIVER_MAX];
    for (uint32_t base = 0; base < count; base += QK_TCP_DELIVER_MAX) {
        const uint32_t n = count - base < QK_TCP_DELIVER_MAX ? count - base : QK_TCP_DELIVER_MAX;
        const uint64_t now = latency_on(ctx) ? now_ns() : 0;
        for (uint32_t i = 0; i < n; ++i) {
            qk_wr_t* wr = msgs[base + i];
            iov[i][0] = {wr->rx.meta, wr->rx.meta_len};
            iov[i][1] = {wr->rx.data, wr->rx.data_len};
            // A frame without data is shown as one iovec, the meta part alone.
            vec[i] = {iov[i], wr->rx.data_len != 0 ? 2 : 1};
            if (latency_on(ctx)) {
                const uint64_t start = get_time(ctx, wr, 0), done = get_time(ctx, wr, 1);
                tcp_lat_add(priv->rx_recv, done, start);
                tcp_lat_add(priv->rx_done, now, done);
            }
        }
        // One callback per run of messages of the same endpoint.
        for (uint32_t i = 0; i < n;) {
            // Requests from owners A, A, B, A make three callbacks, so arrival order is kept. The
            // search looks only at requests not yet handed over, because a returned one no longer
            // has a channel to read the owner from.
            qk_ep_t* ep = msgs[base + i]->ch->owner;
            uint32_t j = i + 1;
            while (j < n && msgs[base + j]->ch->owner == ep) ++j;
            const qk_ep_rx_cb_t* rc = ep != nullptr && worker->id < ctx->worker_num ? &ep->rx_cb[worker->id] : nullptr;
            // The function and its context must both be set. A callback registered with a null
            // context counts as none, and its messages are dropped.
            if (rc != nullptr && rc->cb != nullptr && rc->ctx != nullptr) {
                rc->cb(ep->handle, worker->id, prio, &vec[i], static_cast<int>(j - i), rc->ctx);
            } else {
                // Nobody will ever give these back: they go back now, as drops.
                QK_LOG_LIMITED(kDropLogWindowUs, get_current_time(ctx), QK_LOG_ERROR,
                               "ep %p has no receive callback for worker %u, drop %u msgs.\n", static_cast<void*>(ep),
                               worker->id, j - i);
                for (uint32_t k = i; k < j; ++k) {
                    qk_wr_t* wr = msgs[base + k];
                    // The domain and the owner are read before the return, which clears wr->ch and
                    // may put the request where it can be used again.
                    const uint32_t d = wr->rx.cls >> 4;
                    qk_ep_t* owner = wr->ch->owner;
                    if (tcp_return_rx_wr(ctx, worker, wr, &vec[k]) == 0) {
                        ++priv->rx_drop_io_cnt;
                        if (qk_ep_dstat_t* s = ep_dstat_of(ctx, owner, d, worker->id)) ++s->returned;
                    }
                }
            }
            i = j;
        }
    }
}

// Undoes what get_rx_wr and delivery did to a request and puts it back in a pool. A request
// without a channel is refused, which covers one already returned. With a null msg the request
// goes back but the returned-message counters stay as they are.
int tcp_return_rx_wr(qk_ctx_t* ctx, qk_worker_t* worker, qk_wr_t* wr, BufVectorT* msg) {
    if (ctx == nullptr || worker == nullptr || wr == nullptr || wr->ch == nullptr) return QK_ERR_INVALID;
    const uint8_t cls = wr->rx.cls & 0x0f;
    if (cls != kClassPelk && cls != kClassPosix) return -1;
    TcpWrkPriv_t* priv = tcp_wrk_priv(worker, cls == kClassPelk ? QK_TRANS_PELK_TCP : QK_TRANS_POSIX_TCP);
    const uint32_t d = wr->rx.cls >> 4;
    if (priv == nullptr || d >= ctx->domain_num) return QK_ERR_INVALID;
    // Kept in a local because wr->ch is cleared below, while returnIO is still to be counted on
    // the channel.
    qk_tcp_channel_t* ch = qk_tcp_ch(wr->ch);
    if (wr->rx.data_len > ctx->raw_len) {
        qk_buf_t* b = reinterpret_cast<qk_buf_t*>(get_word(wr, 1));
        // Both words are read while the request still has its large length, and the own buffer's
        // address is put back. data_len may be reset only after this block, since its value is
        // what brings the code here.
        wr->rx.data = reinterpret_cast<void*>(get_word(wr, 0));
        qk_buf_put(b);
    }
    wr->rx.data_len = ctx->raw_len;
    wr->rx.meta_len = static_cast<uint16_t>(ctx->hdr_len);
    // A request still marked kRxBusy was not counted in flight, so it is not unlinked here. The
    // caller must already have taken it off any list, because local_put links it anew.
    if (wr->rx.worker_id != kRxBusy && priv->inflight_rx_wr > 0) {
        qk_list_unlink(&wr->link);
        --priv->inflight_rx_wr;
    } else {
        wr->rx.worker_id = static_cast<uint8_t>(worker->id);
    }
    // In a pool the request has no channel, so a second return is refused.
    wr->ch = nullptr;
    // An active worker with TCP connections keeps the request for its next frame, up to a bounded
    // number. Otherwise it goes to the shared ring, where other workers can get it, and only then
    // does it stop counting as borrowed.
    if ((worker->flags & QK_WORKER_ACTIVE) != 0 && priv->tcp_flow != 0 &&
        priv->local_pool[d].count <= QK_TCP_LOCAL_POOL_MAX) {
        local_put(priv, d, wr);
    } else {
        qk_wr_pool_t* pool = ctx->wr_pools[d];
        if (pool == nullptr || qk_ring_enqueue(pool->ring, wr) != 0)
            QK_LOG(QK_LOG_ERROR, "shared wr poll is full(%d).\n",
                   pool != nullptr ? static_cast<int>(qk_ring_count(pool->ring)) : 0);
        // The test keeps the unsigned count from wrapping at 0, after which get_rx_wr would refuse
        // to borrow any more.
        if (priv->borrow_wr_cnt > 0) --priv->borrow_wr_cnt;
    }
    if (msg != nullptr) {
        ++ch->returnIO;
        ++priv->rx_io_done_cnt;
        ++worker->dstat[d].returned;
    }
    return 0;
}

// The edges belong to the lower bucket: 5000 ns falls in bucket 0, 5001 ns in bucket 1, and
// anything above 2000000 ns in the last one. The edges must match the heading printed by
// dump_worker_stat.
uint32_t tcp_lat_bucket(uint64_t ns) {
    static const uint64_t kEdges[QK_TCP_LAT_BUCKETS - 1] = {5000,   10000,  20000,  50000,   100000,  200000, 300000,
                                                            400000, 500000, 700000, 1000000, 1500000, 2000000};
    uint32_t b = 0;
    while (b < QK_TCP_LAT_BUCKETS - 1 && ns > kEdges[b]) ++b;
    return b;
}

// The times are unsigned, so an end earlier than its start wraps to a huge difference and is
// counted in the last bucket.
void tcp_lat_add(uint64_t* row, uint64_t end_ns, uint64_t start_ns) { ++row[tcp_lat_bucket(end_ns - start_ns)]; }

int PosixDumpWorkerStat(void* worker, void* buf, void* size, void* len, void*) {
    return dump_worker_stat(QK_TRANS_POSIX_TCP, worker, buf, size, len);
}
int PelkDumpWorkerStat(void* worker, void* buf, void* size, void* len, void*) {
    return dump_worker_stat(QK_TRANS_PELK_TCP, worker, buf, size, len);
}
