// The kernel TCP data-frame reader fed through its socket-call seam: the
// peer's byte stream comes from the input, and so does the size of every
// read (0: would block), so frames split at every byte. A model parses the
// same stream by itself and checks each call the reader makes: a header read
// lands at the next byte of the channel's header buffer, a body read only in
// the meta block and data buffer of the frame being received (the meta block
// one of the registered ones, the data buffer a raw buffer of its own or one
// from the allocator) and never beyond that frame's body, but for the header
// buffer as its last entry, which takes the next frame's header from its
// first byte. Every delivered
// message carries its frame's meta and data; after the close every work
// request is back in its pool and every allocator buffer free.
//
// An accepted channel (flags bit 1) has no endpoint until its first sound
// header binds it: the binder here takes headers naming the endpoint's port
// and closes the channel on any other; a sender worker of 32 or more is
// refused before it.
//
// Input: u8 flags (bit 0: the peer closes at the end; otherwise the channel
// is closed; bit 1: an accepted channel), u8 count and that many read sizes
// (used in turn, 0 = would block; 0xFF reads as much as asked), then the
// stream.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"
#include "network/transport/tcp/tcp_path.h"

namespace {

constexpr uint32_t kRawLen = 1024;
constexpr uint32_t kBlocks = 256;
constexpr uint32_t kChunk = 65536;
constexpr uint32_t kBufChunks = 4;
constexpr uint16_t kEpId = 0x1234;

int DiscardSink(const char*, const char*, int, int, const char* format, va_list args) {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), format, args);
    return 0;
}
int StartKind(qk_ctx_t*) { return 0; }
qk_transport_t MakeFuzzKind() {
    qk_transport_t t{};
    t.kind = QK_TRANS_POSIX_TCP;
    t.init_ctx = StartKind;
    return t;
}
const qk_transport_t g_fuzz_kind = MakeFuzzKind();

// One frame of the model's parse: where it starts in the stream, and what.
struct ModelFrame {
    size_t pos;
    bool magic_ok;
    uint16_t meta_len;
    uint32_t data_len;
    bool refusable;  // the reader may close the channel at its header
    size_t end() const { return pos + sizeof(qk_io_hdr_t) + (magic_ok ? meta_len + uint64_t{data_len} : 0); }
};

struct Delivered {
    qk_wr_t* wr;
    std::string meta, data;
};

struct State {
    qk_ctx_t* ctx = nullptr;
    qk_worker_t* w = nullptr;
    TcpWrkPriv_t* priv = nullptr;
    qk_ep_t* ep = nullptr;
    char* meta = nullptr;
    char* raw = nullptr;
    char* buf = nullptr;
    uint32_t pool_start = 0;
    // Of the input being run.
    std::string stream;
    size_t consumed = 0;
    std::vector<uint8_t> sizes;
    size_t next_size = 0;
    bool eof = false;
    std::vector<ModelFrame> frames;
    std::vector<Delivered> got;
    qk_tcp_channel_t* ch = nullptr;
};
State g;

uint32_t PoolCount() { return qk_ring_count(g.ctx->wr_pools[0]->ring); }

bool Inside(const void* p, size_t len, const void* base, size_t base_len) {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
    return a >= b && a - b <= base_len && len <= base_len - (a - b);
}

// The model frame whose header or body holds stream position pos.
const ModelFrame* FrameAt(size_t pos) {
    // The frames follow each other: the last one starting at or before pos.
    auto it = std::upper_bound(g.frames.begin(), g.frames.end(), pos,
                               [](size_t p, const ModelFrame& f) { return p < f.pos; });
    if (it == g.frames.begin()) return nullptr;
    --it;
    return pos < it->end() ? &*it : nullptr;
}

// How much the next call may take, of want: 0 would block, SIZE_MAX end of stream.
size_t Grant(size_t want) {
    const size_t left = g.stream.size() - g.consumed;
    if (left == 0) return g.eof ? SIZE_MAX : 0;
    const uint8_t s = g.sizes.empty() ? 0xFF : g.sizes[g.next_size++ % g.sizes.size()];
    size_t n = s == 0xFF ? want : s;
    if (n > want) n = want;
    return n > left ? left : n;
}

ssize_t Blocked() {
    errno = EAGAIN;
    return -1;
}

ssize_t FuzzRecv(qk_tcp_channel_t* ch, void* buf, size_t len) {
    DATAPATH_REQUIRE(ch == g.ch);
    // The next header byte goes to the next byte of the header buffer.
    const ModelFrame* f = FrameAt(g.consumed);
    if (g.consumed < g.stream.size()) {
        DATAPATH_REQUIRE(f != nullptr);
        const size_t off = g.consumed - f->pos;
        DATAPATH_REQUIRE(off < sizeof(qk_io_hdr_t));
        DATAPATH_REQUIRE(buf == ch->hdr_buf + off);
        DATAPATH_REQUIRE(len == sizeof(qk_io_hdr_t) - off);
    }
    DATAPATH_REQUIRE(len > 0 && Inside(buf, len, ch->hdr_buf, sizeof(ch->hdr_buf)));
    const size_t n = Grant(len);
    if (n == SIZE_MAX) return 0;
    if (n == 0) return Blocked();
    std::memcpy(buf, g.stream.data() + g.consumed, n);
    g.consumed += n;
    return static_cast<ssize_t>(n);
}

ssize_t FuzzReadv(qk_tcp_channel_t* ch, const struct iovec* iov, int n) {
    DATAPATH_REQUIRE(ch == g.ch);
    const ModelFrame* f = FrameAt(g.consumed);
    // Only inside a body: a frame whose header is all in and sound.
    DATAPATH_REQUIRE(f != nullptr || g.consumed == g.stream.size());
    if (f == nullptr) {
        // The stream ended inside a body: the model frame is the last one.
        DATAPATH_REQUIRE(!g.frames.empty());
        f = &g.frames.back();
    }
    DATAPATH_REQUIRE(f->magic_ok && g.consumed >= f->pos + sizeof(qk_io_hdr_t));
    const size_t body_done = g.consumed - f->pos - sizeof(qk_io_hdr_t);
    const size_t body_left = f->meta_len + size_t{f->data_len} - body_done;
    // The frame's own buffers: a registered meta block of room for its meta,
    // a raw buffer or one from the allocator for its data.
    const struct iovec m = ch->rx_bufs[0], d = ch->rx_bufs[1];
    const uintptr_t mo = reinterpret_cast<uintptr_t>(m.iov_base) - reinterpret_cast<uintptr_t>(g.meta);
    DATAPATH_REQUIRE(Inside(m.iov_base, g.ctx->meta_block, g.meta, size_t{kBlocks} * g.ctx->meta_block));
    DATAPATH_REQUIRE(mo % g.ctx->meta_block == 0);
    DATAPATH_REQUIRE(m.iov_len == f->meta_len && f->meta_len <= g.ctx->hdr_len);
    DATAPATH_REQUIRE(d.iov_len == f->data_len);
    if (f->data_len <= kRawLen) {
        const uintptr_t ro = reinterpret_cast<uintptr_t>(d.iov_base) - reinterpret_cast<uintptr_t>(g.raw);
        DATAPATH_REQUIRE(Inside(d.iov_base, kRawLen, g.raw, size_t{kBlocks} * kRawLen) && ro % kRawLen == 0);
    } else {
        DATAPATH_REQUIRE(Inside(d.iov_base, d.iov_len, g.buf, size_t{kBufChunks} * kChunk));
    }
    size_t total = 0;
    // The last entry may be the whole header buffer: the next frame's header
    // read with the body's last bytes, from its first byte.
    const bool ahead = n > 0 && iov[n - 1].iov_base == ch->hdr_buf && iov[n - 1].iov_len == sizeof(qk_io_hdr_t);
    for (int i = 0; i < (ahead ? n - 1 : n); ++i) {
        if (iov[i].iov_len == 0) continue;
        DATAPATH_REQUIRE(Inside(iov[i].iov_base, iov[i].iov_len, m.iov_base, m.iov_len) ||
                         Inside(iov[i].iov_base, iov[i].iov_len, d.iov_base, d.iov_len));
        total += iov[i].iov_len;
    }
    DATAPATH_REQUIRE(total == body_left);
    size_t want = Grant(ahead ? total + sizeof(qk_io_hdr_t) : total);
    if (want == SIZE_MAX) return 0;
    if (want == 0) return Blocked();
    const size_t took = want;
    for (int i = 0; i < n && want > 0; ++i) {
        const size_t k = iov[i].iov_len < want ? iov[i].iov_len : want;
        std::memcpy(iov[i].iov_base, g.stream.data() + g.consumed, k);
        g.consumed += k;
        want -= k;
    }
    return static_cast<ssize_t>(took);
}

ssize_t NoWrite(qk_tcp_channel_t*, const struct iovec*, int) {
    DATAPATH_REQUIRE(!"the reader writes nothing");
    return -1;
}

const qk_tcp_sock_ops_t kFuzzOps = {NoWrite, FuzzRecv, FuzzReadv};

void OnRecv(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    for (int i = 0; i < count; ++i) {
        BufVectorT& m = msgs[i];
        Delivered d{};
        d.wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(m.iov[0].iov_base) + g.ctx->rx_wr_off);
        d.meta.assign(static_cast<char*>(m.iov[0].iov_base), m.iov[0].iov_len);
        for (int k = 1; k < m.iov_num; ++k) d.data.append(static_cast<char*>(m.iov[k].iov_base), m.iov[k].iov_len);
        g.got.push_back(d);
    }
}
void OnSent(uint64_t, void*, uint32_t) {}

int g_binds = 0;
int Bind(qk_ctx_t* ctx, qk_tcp_channel_t* ch, const qk_io_hdr_t* h) {
    ++g_binds;
    DATAPATH_REQUIRE(ch == g.ch && h->src_worker < QK_TCP_MAX_WORKERS);
    if (h->ep_id != kEpId) {
        PosixCloseChannel(ctx, &ch->head);
        return -1;
    }
    ch->remote_wrk = h->src_worker;
    ch->head.owner = g.ep;
    return 0;
}

bool Setup() {
    SetNetLogHandler(DiscardSink);
    setenv("QK_CHUNK_SIZE", "64K", 1);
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
    o.raw_len = kRawLen;
    const uint32_t mask = QK_OPT_WORKER_NUM | QK_OPT_DOMAIN | QK_OPT_TRANSPORT | QK_OPT_IP_ADDR_NUM | QK_OPT_IP_ADDR |
                          QK_OPT_RAW_LEN;
    if (QkInit(&o, mask) != 0) return false;
    g.ctx = get_qk_ctx();
    g.meta = static_cast<char*>(aligned_alloc(4096, size_t{kBlocks} * g.ctx->meta_block));
    g.raw = static_cast<char*>(aligned_alloc(4096, size_t{kBlocks} * kRawLen));
    g.buf = static_cast<char*>(aligned_alloc(4096, size_t{kBufChunks} * kChunk));
    if (RegisterMem(g.meta, size_t{kBlocks} * g.ctx->meta_block, QK_MR_META_RX) < 0 ||
        RegisterMem(g.raw, size_t{kBlocks} * kRawLen, QK_MR_RAW_RX) < 0 ||
        RegisterMem(g.buf, size_t{kBufChunks} * kChunk, QK_MR_BUF) < 0) {
        return false;
    }
    g.pool_start = PoolCount();
    g.w = &g.ctx->workers[0];
    g.w->flags |= QK_WORKER_ACTIVE;
    // This thread is the worker: a closed channel is freed only after its
    // next quiescent point, at the end of an input.
    start_rcu_thread(&g.w->rcu_node[0]);
    g.w->buf_domain = qk_domain_id_alloc();
    g.priv = static_cast<TcpWrkPriv_t*>(calloc(1, sizeof(TcpWrkPriv_t)));
    tcp_wrk_priv_init(g.priv);
    g.priv->tcp_flow = 1;
    g.w->priv[QK_TRANS_POSIX_TCP] = g.priv;
    g.ep = qk_ep_alloc(g.ctx, true);
    if (g.ep == nullptr) return false;
    g.ep->ctrl_port = kEpId;
    g.ep->rx_cb[0] = {OnRecv, &g};
    g.ep->send_cb = OnSent;
    rpc_write_lock();
    qk_ep_array_insert(g.ctx->ep_array, g.ep->handle, g.ep);
    qk_list_append(&g.ctx->conn_list, qk_ep_link(g.ep));
    ++g.ctx->conn_num;
    rpc_write_unlock();
    qk_tcp_set_sock_ops(QK_CH_TYPE_POSIX_TCP, &kFuzzOps);
    qk_tcp_set_bind_hook(Bind);
    return true;
}

// The model's parse of the stream: a header with a wrong magic is 16 bytes
// dropped; a sound one is its frame; a frame the receiver can never place
// (meta beyond the room, data beyond an allocator chunk) may end it.
void Parse(bool accepted) {
    g.frames.clear();
    bool unbound = accepted;
    const uint32_t chunk_room = g_qk_buf_mr.chunk_size - QK_BUF_CHUNK_HDR_SIZE - QK_BUF_DESC_SIZE;
    for (size_t pos = 0; pos < g.stream.size();) {
        qk_io_hdr_t h{};
        std::memcpy(&h, g.stream.data() + pos,
                    g.stream.size() - pos < sizeof(h) ? g.stream.size() - pos : sizeof(h));
        ModelFrame f{pos, h.uiMagic == QK_IO_HDR_MAGIC, h.meta_len, h.data_len, false};
        if (!f.magic_ok) {
            f.meta_len = 0;
            f.data_len = 0;
        }
        const uint64_t space = (uint64_t{h.data_len} + QK_BUF_ALIGN - 1) & ~uint64_t{QK_BUF_ALIGN - 1};
        f.refusable = f.magic_ok && (h.meta_len > g.ctx->hdr_len || (h.data_len > kRawLen && space > chunk_room));
        // The first sound header of an accepted channel binds it, or ends it.
        if (unbound && f.magic_ok) {
            f.refusable = f.refusable || h.src_worker >= QK_TCP_MAX_WORKERS || h.ep_id != kEpId;
            unbound = false;
        }
        g.frames.push_back(f);
        if (f.refusable) break;
        pos = f.end();
    }
}

void DeliverAndReturn() {
    tcp_poll_deliver(g.ctx, g.w, g.priv, 0, -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready) std::abort();
    datapath_fuzz::Reader in(data, size);
    const uint8_t flags = in.U8();
    g.sizes.clear();
    for (uint8_t i = 0, n = in.U8(); i < n; ++i) g.sizes.push_back(in.U8());
    bool any = false;
    for (uint8_t s : g.sizes) any = any || s != 0;
    if (!any) g.sizes.clear();  // never a read: nothing to fuzz
    g.stream = in.Rest();
    g.consumed = 0;
    g.next_size = 0;
    g.eof = (flags & 1) != 0;
    g.got.clear();
    const bool accepted = (flags & 2) != 0;
    Parse(accepted);
    g_binds = 0;

    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    ch->head.owner = accepted ? nullptr : g.ep;
    ch->head.ch_type = QK_CH_TYPE_POSIX_TCP;
    ch->head.is_main = 1;
    ch->head.state = QK_CH_STATE_CONNECTED;
    ch->dev = &g.ctx->dev_slots[0];
    ch->worker = g.w;
    // A pipe's read end stands for the socket: the close closes it, which
    // the write end then shows without a look at the record it may have freed.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    ch->fd = pipe_fds[0];
    ch->remote_wrk = accepted ? QK_TCP_NO_WORKER : 0;
    ch->hdr_cursor = ch->hdr_buf;
    ch->tcp_flags = QK_TCP_F_DATA | QK_TCP_F_CONNECTED;
    g.ch = ch;
    g.priv->tcp_flow = 1;
    auto is_closed = [&] {
        pollfd p{pipe_fds[1], POLLOUT, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
    };

    // Reads until the stream is taken or the reader closed the channel; every
    // turn is followed by delivery and the return of what was delivered.
    size_t returned = 0;
    auto drain = [&] {
        DeliverAndReturn();
        for (; returned < g.got.size(); ++returned) {
            Delivered& d = g.got[returned];
            struct iovec iov{d.wr->rx.meta, d.wr->rx.meta_len};
            BufVectorT m{&iov, 1};
            DATAPATH_REQUIRE(tcp_return_rx_wr(g.ctx, g.w, d.wr, &m) == 0);
        }
    };
    const size_t period = g.sizes.empty() ? 1 : g.sizes.size();
    size_t idle = 0;
    bool closed = false;
    while (!closed) {
        const size_t before = g.consumed;
        tcp_read_sock_data(g.ctx, g.w, g.priv, ch);
        closed = is_closed();
        drain();
        if (g.consumed == g.stream.size() && !g.eof) break;
        idle = g.consumed == before ? idle + 1 : 0;
        // Every read size came round twice with nothing taken: stuck.
        if (idle > 2 * period + 2) break;
        if (closed) break;
    }
    closed = is_closed();
    const bool stalled = !closed && g.consumed < g.stream.size();

    // What was delivered: the model's sound frames in order, each whole.
    std::vector<const ModelFrame*> whole;
    for (const ModelFrame& f : g.frames) {
        if (f.magic_ok && !f.refusable && f.end() <= g.consumed) whole.push_back(&f);
    }
    DATAPATH_REQUIRE(g.got.size() == whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        const ModelFrame& f = *whole[i];
        const size_t body = f.pos + sizeof(qk_io_hdr_t);
        DATAPATH_REQUIRE(g.got[i].meta == g.stream.substr(body, f.meta_len));
        DATAPATH_REQUIRE(g.got[i].data == g.stream.substr(body + f.meta_len, f.data_len));
    }
    // The reader stops early only where the model allows: a frame it can never
    // place, or a peer that closed.
    if (closed && g.consumed < g.stream.size()) {
        const ModelFrame* f = FrameAt(g.consumed == 0 ? 0 : g.consumed - 1);
        DATAPATH_REQUIRE(f != nullptr && f->refusable);
    }
    DATAPATH_REQUIRE(!stalled);
    // An accepted channel asks the binder once, at its first sound header
    // that passed the size and worker checks.
    if (!accepted) DATAPATH_REQUIRE(g_binds == 0);
    if (accepted) DATAPATH_REQUIRE(g_binds <= 1);
    if (accepted && !whole.empty()) DATAPATH_REQUIRE(g_binds == 1);
    // A peer that closed is seen.
    DATAPATH_REQUIRE(closed || !g.eof);

    if (!closed) PosixCloseChannel(g.ctx, &ch->head);
    DATAPATH_REQUIRE(is_closed());
    close(pipe_fds[1]);
    drain();
    // Every work request back in its pool, every allocator buffer free.
    DATAPATH_REQUIRE(g.priv->inflight_rx_wr == 0);
    DATAPATH_REQUIRE(qk_list_empty(&g.priv->inflight));
    while (g.priv->local_pool[0].count > 0) {
        qk_list_t* l = g.priv->local_pool[0].list.next;
        qk_list_unlink(l);
        --g.priv->local_pool[0].count;
        qk_ring_enqueue(g.ctx->wr_pools[0]->ring, l);
    }
    g.priv->borrow_wr_cnt = 0;
    DATAPATH_REQUIRE(PoolCount() == g.pool_start);
    DATAPATH_REQUIRE(g_qk_buf_mr.used == 0);
    g.ch = nullptr;
    rcu_record_quiescent(g.ctx, 0, &g.w->rcu_node[0]);
    return 0;
}
