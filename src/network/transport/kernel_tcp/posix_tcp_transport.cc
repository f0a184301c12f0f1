// The kernel TCP kind and the TCP channel lifecycle: the kind's context, the
// per-worker listening socket and epoll sets, the link and route checks,
// connect and accept, the two pollers, and creation, binding, close,
// re-creation, destruction and deferred freeing of channels.
#include "network/transport/kernel_tcp/posix_tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/internal.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/spine/sched.h"
#include "network/transport/tcp/tcp_path.h"

// Carries messages over kernel TCP sockets that workers poll through one epoll set per domain. A
// client connects its workers to the peer's server workers; a server accepts first and binds a
// connection to an endpoint later, from a frame header. A close takes the channel out of its
// group, settles its reads and sends, may start a replacement, and leaves the record to the
// control thread, which normally defers the free until lent receive areas and queued closes are
// done. Other threads reach a worker through its message ring. PosixInitCtx must run before
// PosixCreateSockCtx, which needs the state it allocates.
const qk_tcp_peer_t* tcp_peer_block(const qk_ep_t* ep, uint8_t is_main) {
    return static_cast<const qk_tcp_peer_t*>(ep->tcp_peer[is_main == 1 && ep->peer_trans_kind == QK_TRANS_PELK_TCP ? 0 : 1]);
}

namespace {

// EPOLLOUT is asked for at first because a non-blocking connect reports its completion as the
// socket becoming writable.
constexpr uint32_t kPosixEvents = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLRDHUP;
// The set for an established socket leaves EPOLLOUT out: epoll is level-triggered here, so an idle
// socket with free send space would be reported on each poll.
constexpr uint32_t kPosixConnectedEvents = EPOLLIN | EPOLLERR | EPOLLRDHUP;
// Size that posix_ip_is_up assumes for the buffer behind its name argument, terminator included. A
// caller passing a smaller buffer would be overrun, as strncpy pads up to this length less one.
constexpr size_t kIfNameLen = 128;

TcpWrkPriv_t* posix_priv(const qk_worker_t* w) { return tcp_wrk_priv(w, QK_TRANS_POSIX_TCP); }

// Reads the same clock that the reconnect checks and waited_us compare against, so a connect_time
// must come from here and not from the wall clock.
struct timespec mono_now() {
    struct timespec ts{};
    qk_mono_gettime(&ts);
    return ts;
}

bool ep_closing(const qk_ep_t* ep) { return (qk_ep_flags(ep) & QK_EP_F_CLOSING) != 0; }

// Copies the four address bytes unchanged, so the result is in network byte order and compares
// directly with sin_addr.s_addr. The memcpy also avoids relying on the alignment of ip_addr.
uint32_t dev_ipv4(const qk_dev_slot_t* dev) {
    uint32_t a;
    memcpy(&a, dev->ip_addr, 4);
    return a;
}

// The worker's epoll set of a domain, created on first use. Connects on the
// API or control thread and the worker's own accepts may race for it.
int epfd_of(TcpWrkPriv_t* priv, uint32_t d) {
    // Both 0 (not created yet) and -1 (closed by close_epfds) mean that there is no set, so the
    // test is for 1 and above.
    int fd = __atomic_load_n(&priv->epfd[d], __ATOMIC_ACQUIRE);
    if (fd >= 1) return fd;
    const int made = epoll_create(QK_POSIX_EPOLL_EVENTS);
    if (made < 0) return -1;
    // The exchange succeeds only if the slot still holds the value loaded above. When another
    // thread was first, its descriptor is written into fd, the set made here is closed and the
    // winner's is returned, so both threads register their sockets in the same set.
    if (__atomic_compare_exchange_n(&priv->epfd[d], &fd, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return made;
    close(made);
    return fd;
}

// Shared by connected and accepted sockets. TCP_NODELAY turns off Nagle's delay, so a small frame
// does not wait for the acknowledgement of earlier data. The results are not checked: a refused
// option does not stop the channel.
void set_data_sock_opts(int fd) {
    const struct timeval tv{QK_POSIX_SOCK_TIMEOUT_S, 0};
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Counts the worker's open data sockets: up in connect and accept, down in sock_teardown. The
// value of d matters just by its sign; the step is one in either direction.
void flow_add(TcpWrkPriv_t* priv, int d) {
    if (d > 0) {
        __atomic_fetch_add(&priv->tcp_flow, 1, __ATOMIC_RELAXED);
        return;
    }
    // The count goes down by compare-and-exchange and not by a plain subtraction, which would wrap
    // a 16-bit 0 to 65535. A failed exchange reloads v, and the loop ends without a change once v
    // is 0.
    uint16_t v = __atomic_load_n(&priv->tcp_flow, __ATOMIC_RELAXED);
    while (v > 0 && !__atomic_compare_exchange_n(&priv->tcp_flow, &v, static_cast<uint16_t>(v - 1), false,
                                                 __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The peer description a channel of this role connects to: the user-space
// ports for main channels to a user-space peer, else the kernel ports.
const qk_tcp_peer_t* peer_block(const qk_ep_t* ep, uint8_t is_main) { return tcp_peer_block(ep, is_main); }

// A link can be off its list in two forms: null, as calloc leaves it, or pointing at itself. Both
// must be tested before an unlink, or a channel that was never added would be taken off a list and
// counted down.
bool on_list(const qk_channel_t* ch) { return ch->ch_link.next != nullptr && ch->ch_link.next != &ch->ch_link; }

// The load balancer and its counting callback are optional. The calls come in pairs: up is 1 when
// the control thread puts the channel on the endpoint's list and 0 when free_channel takes it off.
void lb_count(qk_ctx_t* ctx, qk_channel_t* ch, int up) {
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->lb_count_channel != nullptr) ctx->lb->lb_count_channel(ctx, ch, up);
}

// Same two-form test as on_list, for the link on the worker's list of accepted channels that still
// wait for their first frame.
bool on_accepted(const qk_tcp_channel_t* ch) {
    return ch->wrk_link.next != nullptr && ch->wrk_link.next != &ch->wrk_link;
}

// May be called repeatedly for one channel: binding, closing and close_unbound each call it, and
// the test on the first line keeps accepted_num from going down twice for the same channel.
void unlink_accepted(TcpWrkPriv_t* priv, qk_tcp_channel_t* ch) {
    if (!on_accepted(ch)) return;
    qk_list_unlink(&ch->wrk_link);
    if (priv != nullptr && priv->accepted_num > 0) --priv->accepted_num;
}

// Steps back from the embedded link to the start of its channel, since wrk_link is not taken to be
// the first member. The list head itself must not be passed: no channel surrounds it.
qk_tcp_channel_t* accepted_of(qk_list_t* l) {
    return reinterpret_cast<qk_tcp_channel_t*>(reinterpret_cast<char*>(l) - offsetof(qk_tcp_channel_t, wrk_link));
}


// The worker's waiting channels from the host that are expected.
uint32_t expected_from(const TcpWrkPriv_t* priv, uint32_t ip) {
    uint32_t n = 0;
    for (const qk_list_t* l = priv->accepted.next; l != &priv->accepted; l = l->next) {
        const qk_tcp_channel_t* ch = accepted_of(const_cast<qk_list_t*>(l));
        if ((ch->tcp_flags & QK_TCP_F_EXPECTED) != 0 && ch->peer_ip == ip) ++n;
    }
    return n;
}

// Transport-clock microseconds an accepted channel has waited for its first frame.
uint64_t waited_us(const qk_tcp_channel_t* ch, uint64_t now) {
    const uint64_t since = static_cast<uint64_t>(ch->connect_time.tv_sec) * 1000000u +
                           static_cast<uint64_t>(ch->connect_time.tv_nsec) / 1000u;
    return now > since ? now - since : 0;
}

constexpr uint64_t kUnboundTimeoutUs = uint64_t{QK_POSIX_UNBOUND_TIMEOUT_MS} * 1000u;

// A waiting channel not expected, or one that waited past the time-out: the
// first to go when room is short.
bool may_evict(const qk_tcp_channel_t* ch, uint64_t now) {
    return (ch->tcp_flags & QK_TCP_F_EXPECTED) == 0 || waited_us(ch, now) >= kUnboundTimeoutUs;
}

// Room for one more waiting channel: below the bound, or the oldest one that
// may go was closed for it.
bool accept_room(qk_ctx_t* ctx, TcpWrkPriv_t* priv, uint64_t now) {
    if (priv->accepted_num < QK_POSIX_UNBOUND_MAX) return true;
    for (qk_list_t* l = priv->accepted.next; l != &priv->accepted; l = l->next) {
        qk_tcp_channel_t* old = accepted_of(l);
        // Expected channels still within their time are passed over, so a younger unexpected one
        // further down the list can be chosen.
        if (!may_evict(old, now)) continue;
        ++priv->unbound_refused;
        QK_LOG_RATE(now, QK_LOG_WARNING,
                    "posix wrk %u closed a channel waiting %llu us for its first frame to make room.<refused:%llu>\n",
                    priv->listen_ch != nullptr ? priv->listen_ch->local_wrk : 0u,
                    static_cast<unsigned long long>(waited_us(old, now)),
                    static_cast<unsigned long long>(priv->unbound_refused));
        PosixCloseChannel(ctx, &old->head);
        return true;
    }
    return false;
}

// Waiting channels not expected go after the time-out; the list is in
// accept order.
void sweep_unbound(qk_ctx_t* ctx, qk_worker_t* worker, TcpWrkPriv_t* priv) {
    const uint64_t now = get_current_time(ctx);
    if (now < priv->next_sweep_us) return;
    priv->next_sweep_us = now + QK_POSIX_SWEEP_US;
    uint32_t closed = 0;
    for (qk_list_t* l = priv->accepted.next; l != &priv->accepted;) {
        qk_tcp_channel_t* ch = accepted_of(l);
        // The next link is read before the close, since PosixCloseChannel takes this channel off
        // the list.
        l = l->next;
        // Channels are appended as they are accepted, so the first one that is still within the
        // time-out ends the walk: those behind it are younger.
        if (waited_us(ch, now) < kUnboundTimeoutUs) break;
        // Expected channels outlive the sweep. Only the need for room in accept_room removes them
        // by age.
        if ((ch->tcp_flags & QK_TCP_F_EXPECTED) != 0) continue;
        PosixCloseChannel(ctx, &ch->head);
        ++closed;
    }
    if (closed == 0) return;
    priv->unbound_timeouts += closed;
    QK_LOG_LIMITED_N(1, 1000000u, now, QK_LOG_WARNING,
                     "posix wrk %u closed %u accepted channels that sent no frame within %u ms.<total:%llu, "
                     "waiting:%u>\n",
                     worker->id, closed, QK_POSIX_UNBOUND_TIMEOUT_MS,
                     static_cast<unsigned long long>(priv->unbound_timeouts), priv->accepted_num);
}

// Out of descriptors or memory the listener stays readable: it leaves its
// poll set for a while instead of failing on every poll.
void pause_listen(TcpWrkPriv_t* priv, qk_tcp_channel_t* lch, uint64_t now) {
    if (lch->epoll > 0) epoll_ctl(lch->epoll, EPOLL_CTL_DEL, lch->fd, nullptr);
    priv->listen_paused = 1;
    priv->listen_paused_us = now;
}

// Runs on each poll while the pause lasts and returns early until QK_ACCEPT_BACKOFF_US have passed
// since listen_paused_us.
void resume_listen(qk_ctx_t* ctx, TcpWrkPriv_t* priv) {
    const uint64_t now = get_current_time(ctx);
    if (now < priv->listen_paused_us + QK_ACCEPT_BACKOFF_US) return;
    qk_tcp_channel_t* lch = priv->listen_ch;
    // Cleared before the listener is looked at, so a worker whose listener is gone leaves the
    // paused state for good. A failed rejoin below sets it again.
    priv->listen_paused = 0;
    if (lch == nullptr || lch->fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = lch;
    // EEXIST means that the socket is already in the set, which is the wanted result, so it does
    // not count as a failure.
    if (epoll_ctl(lch->epoll, EPOLL_CTL_ADD, lch->fd, &ev) != 0 && errno != EEXIST) {
        // Try again after the next interval.
        priv->listen_paused = 1;
        priv->listen_paused_us = now;
        QK_LOG_RATE(now, QK_LOG_ERROR, "posix listen fd %d failed to rejoin epoll %d.<errno:%d>\n", lch->fd,
                    lch->epoll, errno);
    }
}

// The wr pools take receive areas back for good.
void to_shared_pool(qk_ctx_t* ctx, TcpWrkPriv_t* priv, uint32_t d, qk_wr_t* wr) {
    wr->ch = nullptr;
    qk_wr_pool_t* pool = d < QK_MAX_DOMAIN_NUM ? ctx->wr_pools[d] : nullptr;
    if (pool == nullptr || qk_ring_enqueue(pool->ring, wr) != 0)
        QK_LOG(QK_LOG_ERROR, "shared wr poll is full(%d).\n", pool != nullptr ? static_cast<int>(qk_ring_count(pool->ring)) : 0);
    if (priv->borrow_wr_cnt > 0) --priv->borrow_wr_cnt;
}

}  // namespace

// Gives the spare receive areas that a worker keeps for one domain back to the shared pool. The
// cast of a list node to qk_wr_t works because the link is the first member of that type.
void tcp_empty_local_pool(qk_ctx_t* ctx, TcpWrkPriv_t* priv, uint32_t d) {
    qk_tcp_local_pool_t* lp = &priv->local_pool[d];
    while (!qk_list_empty(&lp->list)) {
        qk_list_t* l = lp->list.next;
        qk_list_unlink(l);
        to_shared_pool(ctx, priv, d, reinterpret_cast<qk_wr_t*>(l));
    }
    lp->count = 0;
}

namespace {

void empty_local_pool(qk_ctx_t* ctx, TcpWrkPriv_t* priv, uint32_t d) { tcp_empty_local_pool(ctx, priv, d); }

// Used for log lines only: adds up the spare areas that the worker holds over the configured
// domains.
uint64_t local_pool_total(const qk_ctx_t* ctx, const TcpWrkPriv_t* priv) {
    uint64_t n = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) n += priv->local_pool[d].count;
    return n;
}

}  // namespace

// Takes back areas that were handed out for delivery and are still listed as in flight. Meant for
// the end of a worker's socket context, after its last poll: an area still in use elsewhere would
// otherwise be put into the shared pool under its user.
void tcp_drop_inflight(qk_ctx_t* ctx, qk_worker_t* w, TcpWrkPriv_t* priv, const char* kind_name) {
    QK_LOG(QK_LOG_INFO, "%s wrk %u inflight %d wrs,drop them.\n", kind_name, w->id, static_cast<int>(priv->inflight_rx_wr));
    while (!qk_list_empty(&priv->inflight)) {
        qk_list_t* l = priv->inflight.next;
        qk_list_unlink(l);
        auto* wr = reinterpret_cast<qk_wr_t*>(l);
        // The bits of cls above the low four hold the domain. A cls of 0x21, for instance, gives
        // 0x21 >> 4 = 2, so the area goes back to the pool of domain 2.
        to_shared_pool(ctx, priv, wr->rx.cls >> 4, wr);
    }
    priv->inflight_rx_wr = 0;
}

namespace {

void drop_inflight(qk_ctx_t* ctx, qk_worker_t* w, TcpWrkPriv_t* priv) { tcp_drop_inflight(ctx, w, priv, "posix"); }

// Does nothing for a worker without a listener, so both the worker's own teardown and PosixExitCtx
// may call it. The record is freed at once: unlike a data channel it is not on an endpoint's list
// and lends no receive areas.
void close_listen(TcpWrkPriv_t* priv) {
    qk_tcp_channel_t* l = priv->listen_ch;
    if (l == nullptr) return;
    if (l->fd >= 0) {
        // Leaves the epoll set before the descriptor is closed, since the number may be given to
        // another socket right after. A listener that is paused has already left; the failed
        // removal is then harmless.
        if (l->epoll > 0) epoll_ctl(l->epoll, EPOLL_CTL_DEL, l->fd, nullptr);
        close(l->fd);
    }
    free(l);
    priv->listen_ch = nullptr;
    priv->listen_port = 0;
    priv->listen_paused = 0;
}

// Accepted channels that never got their first frame belong to no endpoint:
// the worker closes them (their deferred free follows).
void close_unbound(qk_ctx_t* ctx, TcpWrkPriv_t* priv) {
    // A null head means that the list was never set up, and an emptiness test on it would follow
    // that null pointer.
    if (priv->accepted.next == nullptr) return;
    while (!qk_list_empty(&priv->accepted)) {
        qk_tcp_channel_t* ch = accepted_of(priv->accepted.next);
        // Unlinked here and not left to the close, so that the loop moves on even if
        // PosixCloseChannel returns early for a channel that is already closed.
        unlink_accepted(priv, ch);
        PosixCloseChannel(ctx, &ch->head);
    }
}

// A closed slot becomes -1, while 0 stays as the mark of a set that was never made. The other
// users test for a positive number, so after this sock_teardown skips the removal from epoll and
// the poller returns at once. Sockets should be closed before their set, or their removal is
// skipped.
void close_epfds(qk_ctx_t* ctx, TcpWrkPriv_t* priv) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const int fd = __atomic_load_n(&priv->epfd[d], __ATOMIC_ACQUIRE);
        if (fd > 0) close(fd);
        if (fd != 0) __atomic_store_n(&priv->epfd[d], -1, __ATOMIC_RELEASE);
    }
}

// A delayed re-creation on the worker's reconnect_list.
struct reconnect_rec_t {
    qk_list_t link;
    qk_ctx_t* ctx;
    qk_ep_t* ep;
    qk_dev_slot_t* dev;
    uint16_t local_wrk;
    uint16_t remote_wrk;
    uint8_t domain;
    uint8_t is_main;
    uint16_t count;
    // The connect time of the old channel: the delay runs from its start, not from its close.
    struct timespec connect_time;
    // Passes of the poller since the clock was last read for this record, to save a clock read on
    // each pass.
    uint16_t runs;
    tcp_connect_fn connect;  // the kind's connect
};

// A deferred full connection of a worker not yet active.
struct delay_create_rec_t {
    qk_ctx_t* ctx;
    qk_ep_t* ep;
    uint16_t worker;
    uint8_t domain;
    uint8_t is_main;
    tcp_each_create_fn each;  // the kind's creation for one local worker
};

// One entry of a worker's message ring. The entry is allocated by the poster and freed by the
// worker after fn ran; arg belongs to whatever fn makes of it.
struct wrk_msg_t {
    void (*fn)(void*);
    void* arg;
};

// A client endpoint may take a new channel: still in the array, connected
// and not closing. Checked before the endpoint is touched, since a record
// may outlive it.
bool ep_wants_channels(qk_ctx_t* ctx, qk_ep_t* ep) {
    return qk_ep_is_live(ctx, reinterpret_cast<uint64_t>(ep)) && !ep_closing(ep) &&
           __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) == QK_EP_STATE_CONNECTED;
}

}  // namespace

// Retries delayed connects on the worker's own poll pass. A record leaves the list and is freed
// once its time has come, whether or not the endpoint still wants a channel. The kind's own
// connect function is called from the record, so both TCP kinds can share this loop.
void tcp_run_reconnects(qk_ctx_t* ctx, TcpWrkPriv_t* priv) {
    for (qk_list_t* l = priv->reconnect_list.next; l != &priv->reconnect_list;) {
        auto* r = reinterpret_cast<reconnect_rec_t*>(l);
        l = l->next;
        // The clock is read only after enough passes. If QK_TCP_RECONNECT_RUNS were 3, the passes
        // that find runs at 0, 1, 2 and 3 would skip the record and the fifth would check the
        // time, then start over from 0 if it is still too early.
        if (r->runs++ <= QK_TCP_RECONNECT_RUNS) continue;
        if (!is_state_timeout(&r->connect_time, QK_TCP_RECONNECT_MS)) {
            r->runs = 0;
            continue;
        }
        qk_list_unlink(&r->link);
        // The endpoint pointer in the record may be stale by now. This check comes before the
        // connect, which would read the endpoint at once.
        if (ep_wants_channels(ctx, r->ep))
            r->connect(ctx, r->dev, r->ep, r->remote_wrk, r->local_wrk, r->count, r->domain, r->is_main);
        free(r);
    }
}

// Drops the delayed connects without trying them. Freeing the list node frees the whole record, as
// the link is its first member.
void tcp_free_reconnects(TcpWrkPriv_t* priv) {
    while (!qk_list_empty(&priv->reconnect_list)) {
        qk_list_t* l = priv->reconnect_list.next;
        qk_list_unlink(l);
        free(l);
    }
}

// Sets the fields that a connecting channel has in common for both TCP kinds. The record must come
// zeroed from calloc, as the rest is left untouched; the socket, its epoll set and connect_time
// remain the caller's work.
void tcp_connect_ch_fill(qk_tcp_channel_t* ch, const qk_transport_t* kind, uint8_t ch_type, qk_ep_t* ep,
                         qk_dev_slot_t* dev, qk_worker_t* w, uint16_t local_wrk, uint16_t remote_wrk,
                         uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main) {
    ch->head.ch_type = ch_type;
    ch->head.state = QK_CH_STATE_INIT;
    ch->head.owner = ep;
    ch->head.domain_idx = domain;
    ch->head.kind = kind;
    ch->head.is_main = is_main;
    ch->dev = dev;
    ch->worker = w;
    ch->local_wrk = local_wrk;
    ch->remote_wrk = remote_wrk;
    ch->reconnect_cnt = reconnect_cnt;
    ch->tcp_flags = QK_TCP_F_DATA;
    // The header of the first frame is collected from the start of the buffer, possibly over
    // several reads, so the cursor must point there before the first one.
    ch->hdr_cursor = ch->hdr_buf;
}

// Replaces a client channel that was lost. The new channel inherits the count plus one: a channel
// with count 0 is followed by one with count 1, and so on until QK_TCP_RECONNECT_MAX, where no
// further channel is made. The replacement is a new record; the old one goes on to its own
// teardown.
void tcp_recreate(qk_ctx_t* ctx, qk_tcp_channel_t* ch, TcpWrkPriv_t* priv, tcp_connect_fn connect) {
    qk_ep_t* ep = ch->head.owner;
    const uint16_t c = ch->reconnect_cnt;
    ch->reconnect_cnt = static_cast<uint16_t>(c + 1);
    if (c >= QK_TCP_RECONNECT_MAX) {
        // Retries are used up, so the control thread is asked to mark the endpoint for a keepalive
        // check, which decides on the connection as a whole and not on this one channel.
        tcp_ctrl_call(ctx, ep, PosixEnableEpCheckKeepalive, 0);
        return;
    }
    // A channel whose connect began long enough ago is replaced at once. One that failed soon
    // after its start is delayed, so a peer that keeps refusing is not called in a tight loop.
    if (is_state_timeout(&ch->connect_time, QK_TCP_RECONNECT_MS)) {
        connect(ctx, ch->dev, ep, ch->remote_wrk, ch->local_wrk, static_cast<uint16_t>(c + 1), ch->head.domain_idx,
                ch->head.is_main);
        return;
    }
    auto* r = static_cast<reconnect_rec_t*>(calloc(1, sizeof(reconnect_rec_t)));
    if (r == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to alloc msg memory.\n");
        return;
    }
    *r = {{nullptr, nullptr}, ctx, ep, ch->dev, ch->local_wrk, ch->remote_wrk, ch->head.domain_idx, ch->head.is_main,
          static_cast<uint16_t>(c + 1), ch->connect_time, 0, connect};
    qk_list_append(&priv->reconnect_list, &r->link);
}

namespace {

void run_reconnects(qk_ctx_t* ctx, TcpWrkPriv_t* priv) { tcp_run_reconnects(ctx, priv); }
void free_reconnects(TcpWrkPriv_t* priv) { tcp_free_reconnects(priv); }
void recreate(qk_ctx_t* ctx, qk_tcp_channel_t* ch, TcpWrkPriv_t* priv) { tcp_recreate(ctx, ch, priv, PosixConnectChannel); }

// Hands over the complete frames of a closing channel that were received but not delivered yet, so
// that they are not lost with it. Only areas of this channel are taken; those of others in the
// same domain keep their place and order.
void deliver_ready_of(qk_ctx_t* ctx, qk_worker_t* w, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch) {
    const uint32_t d = ch->head.domain_idx;
    if (d >= QK_MAX_DOMAIN_NUM) return;
    for (qk_list_t* l = priv->rx_ready[d].next; l != &priv->rx_ready[d];) {
        auto* wr = reinterpret_cast<qk_wr_t*>(l);
        // Read ahead, because the area moves to the in-flight list below and its link then leads
        // through that list instead.
        l = l->next;
        if (wr->ch != &ch->head) continue;
        qk_list_unlink(&wr->link);
        qk_list_append(&priv->inflight, &wr->link);
        wr->rx.worker_id = static_cast<uint8_t>(w->id);
        // Counted before the delivery, as the area is on the in-flight list from here until it is
        // returned.
        ++priv->inflight_rx_wr;
        tcp_deliver_rx(ctx, w, priv, &wr, 1, d);
    }
}

// Gives up the socket and its buffers once. A negative fd marks a channel that was already torn
// down, which keeps a second call from lowering the flow count or queueing a second free.
void sock_teardown(qk_ctx_t* ctx, qk_tcp_channel_t* ch, TcpWrkPriv_t* priv) {
    if (ch->fd < 0) return;
    // Must come before rx_bufs is freed below, since the half-read area is found through its first
    // entry.
    tcp_return_half_read(ctx, ch);
    flow_add(priv, -1);
    const uint32_t d = ch->head.domain_idx;
    // A set that was already closed needs no removal, and its old number may belong to another
    // descriptor by now, so both the slot and the channel's copy are checked.
    if (d < QK_MAX_DOMAIN_NUM && __atomic_load_n(&priv->epfd[d], __ATOMIC_ACQUIRE) > 0 && ch->epoll > 0)
        epoll_ctl(ch->epoll, EPOLL_CTL_DEL, ch->fd, nullptr);
    close(ch->fd);
    ch->fd = -1;
    free(ch->rx_iov);
    free(ch->rx_bufs);
    ch->rx_iov = ch->rx_bufs = nullptr;
    // Comes last, since it hands the record over: the control thread marks the channel closed and
    // starts the deferred free.
    tcp_ctrl_call(ctx, ch, PosixSockChAddOrDelList, 0);
}

// Waits for a worker to become active by queueing itself again through rcu_postpone with the same
// record. It ends in one of three ways: the endpoint is gone or closing, the worker is active and
// its channels get created, or waiting is no longer possible. In each of them the record is freed
// here.
void delay_create_full_conn(void* arg) {
    auto* r = static_cast<delay_create_rec_t*>(arg);
    qk_ctx_t* ctx = r->ctx;
    if (!qk_ep_is_live(ctx, reinterpret_cast<uint64_t>(r->ep)) || ep_closing(r->ep)) {
        free(r);
        return;
    }
    if ((ctx->workers[r->worker].flags & QK_WORKER_ACTIVE) != 0) {
        r->each(ctx, r->ep, r->worker, r->domain, r->is_main);
        free(r);
        return;
    }
    // At the teardown nothing waits any more: requeueing would never end.
    if ((__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_FORCE_EXIT) != 0 ||
        rcu_postpone(ctx, r->domain, delay_create_full_conn, r) != 0)
        free(r);
}

// Opens a non-blocking listening socket on the first port of the range that can be bound. Each
// worker calls this for itself, so a port on which another worker already listens makes bind fail
// and the next one is tried. Both outputs are written only on success; on failure the socket is
// closed and they keep the caller's values.
int listen_socket(uint16_t* port_out, int* fd_out) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        QK_LOG(QK_LOG_ERROR, "posix sock create failed.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
               static_cast<unsigned>(errno));
        return QK_ERR_LISTEN;
    }
    // The listener must not block: a connection may be gone between the epoll event and accept4,
    // which would then stop the worker.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        QK_LOG(QK_LOG_ERROR, "failed to set sock O_NONBLOCK mode.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
               static_cast<unsigned>(errno));
        close(fd);
        return QK_ERR_LISTEN;
    }
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to set sock reuse mode.<%d, errno:%s, errno:%u>\n", fd, strerror(errno),
               static_cast<unsigned>(errno));
        close(fd);
        return QK_ERR_LISTEN;
    }
    // Wider than a port number, so that the step past the last port cannot wrap back to 0, even
    // for a range that ends at 65535.
    uint32_t port = QK_POSIX_PORT_FIRST;
    for (; port <= QK_POSIX_PORT_LAST; ++port) {
        struct sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) break;
    }
    // The loop got past the last port without a break, so no port of the range could be bound.
    if (port > QK_POSIX_PORT_LAST) {
        QK_LOG(QK_LOG_ERROR,
               "failed to bind sock because of the listen port exceed range.<port:%d, errno:%s, errno:%u>\n",
               static_cast<int>(port), strerror(errno), static_cast<unsigned>(errno));
        close(fd);
        return QK_ERR_BIND;
    }
    if (listen(fd, QK_POSIX_BACKLOG) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to listen sock on port %d.<fd:%d,errno:%s, errno:%u>\n", static_cast<int>(port), fd,
               strerror(errno), static_cast<unsigned>(errno));
        close(fd);
        return QK_ERR_LISTEN;
    }
    *port_out = static_cast<uint16_t>(port);
    *fd_out = fd;
    return 0;
}

constexpr tcp_kind_fns_t g_posix_fns{QK_TRANS_POSIX_TCP, PosixSendMessage, PosixCreateChannel, PosixDestroyChannel, PosixSetupMsg,
                                   PosixProcessMsg, PosixInitCtx, PosixExitCtx, PosixTtransferChState, PosixCreateSockCtx,
                                   PosixDestroySockCtx};
// There is one record for the whole process, and each channel of this kind points to it through
// head.kind.
const qk_transport_t g_posix_kind = tcp_kind_record<g_posix_fns>();

const qk_hook_t g_posix_hooks[] = {{PosixDumpWorkerStat, QK_HOOK_TYPE_DUMP_WORKER_STAT, 3}};

}  // namespace

const qk_transport_t* get_posix_tcp_transport() { return &g_posix_kind; }

// ---------------------------------------------------------------------------
// Kind context and worker socket contexts.

int PosixInitCtx(qk_ctx_t* ctx) {
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ctx));
        return QK_ERR_INVALID;
    }
    ctx->posix_ctx = static_cast<qk_posix_ctx_t*>(calloc(1, sizeof(qk_posix_ctx_t)));
    if (ctx->posix_ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "posix failed to calloc ctx_priv.\n");
        return QK_ERR_NOMEM;
    }
    auto* privs = static_cast<TcpWrkPriv_t*>(calloc(ctx->worker_num, sizeof(TcpWrkPriv_t)));
    if (privs == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to calloc TcpWrkPriv_t array.\n");
        free(ctx->posix_ctx);
        ctx->posix_ctx = nullptr;
        return QK_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        TcpWrkPriv_t* p = &privs[i];
        ctx->workers[i].priv[QK_TRANS_POSIX_TCP] = p;
        tcp_wrk_priv_init(p);
        // Set up before the ring is created, because a failure there runs PosixExitCtx, which
        // walks this list.
        qk_list_init(&p->accepted);
        p->msg_ring = qk_ring_create(QK_TCP_MSG_RING_SLOTS);
        if (p->msg_ring == nullptr) {
            QK_LOG(QK_LOG_ERROR, "failed to create msg queue for each work%u.\n", ctx->workers[i].id);
            // Undoes the partial setup through the normal exit path, which copes with a state
            // without a ring and skips workers that have no state yet.
            PosixExitCtx(ctx);
            return QK_ERR_RING;
        }
    }
    qk_hooks_register(g_posix_hooks, 1);
    qk_tcp_set_bind_hook(posix_bind_channel);
    QK_LOG(QK_LOG_INFO, "posix context init successfully.<posix_wrk_priv:%p>\n", static_cast<void*>(privs));
    return 0;
}

// Reverses PosixInitCtx, including whatever sockets the workers left open. The rings run a first
// time for all workers before any state is taken apart, since a message of one worker may name
// records that the later steps release. No worker may still be polling, as the states are freed at
// the end.
int PosixExitCtx(qk_ctx_t* ctx) {
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ctx));
        return QK_ERR_INVALID;
    }
    // Start of the array that PosixInitCtx allocated. It is kept here because the workers'
    // pointers are cleared before the free.
    auto* privs = ctx->worker_num > 0 ? posix_priv(&ctx->workers[0]) : nullptr;
    // Closes queued by the teardown run first, while every record still exists.
    for (uint32_t i = 0; i < ctx->worker_num; ++i)
        if (TcpWrkPriv_t* p = posix_priv(&ctx->workers[i]); p != nullptr && p->msg_ring != nullptr)
            tcp_wrk_msg_run(&ctx->workers[i]);
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        TcpWrkPriv_t* p = posix_priv(w);
        if (p == nullptr) continue;
        // A worker still running at the teardown never destroyed its socket
        // context: its sockets and sets go here.
        close_unbound(ctx, p);
        close_listen(p);
        close_epfds(ctx, p);
        free_reconnects(p);
        if (p->msg_ring != nullptr) {
            // The closes above may have queued more, and a message still in the ring would be lost
            // with its memory, so the ring is emptied once more before it is freed.
            tcp_wrk_msg_run(w);
            qk_ring_free(p->msg_ring);
            p->msg_ring = nullptr;
        }
        qk_list_init(&p->inflight);
    }
    // Cleared before the array is freed, so a later posix_priv gives null, which its callers test
    // for, and not a dangling pointer.
    for (uint32_t i = 0; i < ctx->worker_num; ++i) ctx->workers[i].priv[QK_TRANS_POSIX_TCP] = nullptr;
    free(privs);
    qk_hooks_deregister(g_posix_hooks, 1);
    // The user-space kind binds its accepted channels through it too.
    if (ctx->pelk_ctx == nullptr) qk_tcp_set_bind_hook(nullptr);
    free(ctx->posix_ctx);
    ctx->posix_ctx = nullptr;
    QK_LOG(QK_LOG_INFO, "posix context exit successfully.\n");
    return 0;
}

// Prepares one worker for sockets: picks its domains, clears its spare areas and, for a worker
// with the server service, opens a listener and joins it to the server domain's epoll set. A
// client-only worker returns early with listen_port 0; its epoll sets appear with its first
// connects. Any failure after that runs through ret to one common exit, and listen_ch is set only
// when everything worked.
int PosixCreateSockCtx(qk_worker_t* worker, WorkerInitOptions* opts) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (worker == nullptr || opts == nullptr || ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p>\n", static_cast<void*>(worker),
               static_cast<void*>(opts), static_cast<void*>(ctx));
        return QK_ERR_INVALID;
    }
    TcpWrkPriv_t* priv = posix_priv(worker);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_KERNEL_TCP] is null. \n");
        return QK_ERR_INVALID;
    }
    for (uint32_t i = 0; i < ctx->domain_num; ++i) {
        const qk_domain_attr_t& d = ctx->domains[i];
        // Only domains of priority 0 count, and the last match wins. With domain 0 as server and
        // domain 1 as client, both of priority 0, server_domain becomes 0 and client_domain 1.
        if (d.priority == 0 && d.service_type == QK_SERVICE_SERVER) priv->server_domain = static_cast<uint8_t>(i);
        if (d.priority == 0 && d.service_type == QK_SERVICE_CLIENT) priv->client_domain = static_cast<uint8_t>(i);
        empty_local_pool(ctx, priv, i);
    }
    priv->listen_port = 0;
    if ((opts->service_type & QK_SERVICE_SERVER) == 0) {
        QK_LOG(QK_LOG_INFO, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id,
               static_cast<int>(local_pool_total(ctx, priv)));
        return 0;
    }
    uint16_t port = 0;
    int fd = -1;
    int ret = listen_socket(&port, &fd);
    qk_tcp_channel_t* lch = nullptr;
    if (ret == 0) {
        lch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
        if (lch == nullptr) {
            QK_LOG(QK_LOG_ERROR, "failed to calloc memory for pelk listen sock.<,errno:%s, errno:%u>\n", strerror(errno),
                   static_cast<unsigned>(errno));
            close(fd);
            ret = QK_ERR_NOMEM;
        }
    }
    if (ret == 0) {
        const int ep = epfd_of(priv, priv->server_domain);
        lch->fd = fd;
        lch->epoll = ep;
        lch->head.domain_idx = priv->server_domain;
        lch->head.ch_type = QK_CH_TYPE_POSIX_TCP;
        lch->head.kind = &g_posix_kind;
        lch->worker = worker;
        lch->local_wrk = worker->id;
        // This flag is how the poller tells the listener from a data channel: both are stored as
        // event pointers in the same set.
        lch->tcp_flags = QK_TCP_F_LISTEN;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = lch;
        // epfd_of gives -1 when no set could be made, so the descriptor is tested before it is
        // used.
        if (ep < 1 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            QK_LOG(QK_LOG_ERROR, "failed to listen sock on port %d.<fd:%d,errno:%s, errno:%u>\n", port, fd,
                   strerror(errno), static_cast<unsigned>(errno));
            close(fd);
            free(lch);
            ret = QK_ERR_LISTEN;
        }
    }
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "posix wrk %u context create failed, reserve %d wrs.\n", worker->id,
               static_cast<int>(local_pool_total(ctx, priv)));
        for (uint32_t i = 0; i < ctx->domain_num; ++i) empty_local_pool(ctx, priv, i);
        return ret;
    }
    priv->listen_port = port;
    priv->listen_ch = lch;
    QK_LOG(QK_LOG_INFO, "posix sock fd %d<%p> epoll[%d]:%d,successful listening on wrk%u, 0.0.0.0:%u<posix_wrk_priv:%p>.\n",
           fd, static_cast<void*>(lch), priv->server_domain, lch->epoll, worker->id, port, static_cast<void*>(priv));
    QK_LOG(QK_LOG_INFO, "posix wrk %u context create ok, reserve %d wrs.\n", worker->id,
           static_cast<int>(local_pool_total(ctx, priv)));
    return 0;
}

// Ends a worker's socket work in a fixed order. Queued messages run first, then the listener
// closes so that the final polls accept nothing new. One poll per domain sends and delivers what
// is ready, and only then do the epoll sets close and the areas still in flight go back to the
// pool.
int PosixDestroySockCtx(qk_worker_t* worker) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (worker == nullptr || ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(worker), static_cast<void*>(ctx));
        return QK_ERR_INVALID;
    }
    TcpWrkPriv_t* priv = posix_priv(worker);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter. worker->priv[QK_PRIV_KERNEL_TCP] is null.\n");
        return QK_ERR_INVALID;
    }
    tcp_wrk_msg_run(worker);
    close_listen(priv);
    close_unbound(ctx, priv);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // The last chance for waiting sends and finished frames. It must come before close_epfds,
        // as the poller does nothing for a domain without a set.
        PosixPollSockGroup(ctx, worker, d, nullptr, QK_POSIX_EPOLL_EVENTS);
        empty_local_pool(ctx, priv, d);
    }
    close_epfds(ctx, priv);
    drop_inflight(ctx, worker, priv);
    return 0;
}

// ---------------------------------------------------------------------------
// Link and route checks.

int posix_ip_is_up(uint32_t addr, char* name) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int up = 0;
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Entries without an address do occur in this list, so the pointer is tested before its
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != addr) continue;
        if (name != nullptr) {
            strncpy(name, i->ifa_name, kIfNameLen - 1);
            name[kIfNameLen - 1] = '\0';
        }
        up = (i->ifa_flags & IFF_UP) != 0 ? 1 : 0;
        break;
    }
    freeifaddrs(list);
    return up;
}

// Whether a route line's interface is the device's interface: the whole
// name (a route on eth1 is no route on eth10 or on the VLAN eth1.100), or the
// device named by an address label such as eth1:0, whose routes the kernel
// lists under eth1.
static bool route_names_if(const char* route_if, const char* ifname) {
    const size_t n = strlen(route_if);
    // When the first n characters agree, ifname has at least n of them, so reading ifname[n] stays
    // within the string. For "eth1" against "eth10" that character is '0', which gives no match;
    // against "eth1:0" it is ':', which does.
    return strncmp(route_if, ifname, n) == 0 && (ifname[n] == '\0' || ifname[n] == ':');
}

// Reads a table in the format of /proc/net/route from an open stream, so it can also be given
// other input of that form. Returns 1 at the first active route of the interface that covers the
// address, and 0 for none, an empty stream or a null argument. The stream stays open for the
// caller.
int posix_route_out_if_stream(FILE* f, const char* ifname, uint32_t addr) {
    if (f == nullptr || ifname == nullptr) return 0;
    char line[256];
    // The first line holds the column titles and is dropped.
    if (fgets(line, sizeof(line), f) == nullptr) return 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        char name[64];
        unsigned dst = 0, gw = 0, flags = 0, mask = 0;
        int refcnt = 0, use = 0, metric = 0;
        // Lines that do not give all eight fields are skipped. The width in %63s leaves room for
        // the terminator in name.
        if (sscanf(p, "%63s%x%x%x%d%d%d%x", name, &dst, &gw, &flags, &refcnt, &use, &metric, &mask) != 8) continue;
        // Bit 0 of the flags column is RTF_UP: a route without it is not in use.
        if ((flags & 0x1) == 0) continue;
        if ((addr & mask) == dst && route_names_if(name, ifname)) return 1;
    }
    return 0;
}

// Reads the table afresh on each call, so a route change is seen by the next connect. If the file
// cannot be opened the answer is 0, and the caller treats the address as unreachable.
int PosixGetRouteOutIf(const char* ifname, uint32_t addr) {
    FILE* f = fopen("/proc/net/route", "r");
    if (f == nullptr) {
        QK_LOG(QK_LOG_ERROR, "posix failed to open the proc/net/route file.\n");
        return 0;
    }
    const int r = posix_route_out_if_stream(f, ifname, addr);
    fclose(f);
    return r;
}

// ---------------------------------------------------------------------------
// Creation.

int tcp_create_channel_common(qk_ctx_t* ctx, qk_ep_t* ep) {
    if (ctx == nullptr || ep == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ep));
        return 0;
    }
    struct sockaddr_in a{};
    socklen_t len = sizeof(a);
    const bool server = ep->listener != nullptr;
    // Both sides store the client's port of the control connection. If the client's end is port
    // 40000, the client reads 40000 as its own port and the server reads 40000 as its peer's.
    // posix_bind_channel later matches this number with the ep_id of a frame header.
    const int ret = server ? getpeername(ep->fd, reinterpret_cast<sockaddr*>(&a), &len)
                           : getsockname(ep->fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to get the ep %p ctrl conn source port.<ret=%d,errno=%d>\n", static_cast<void*>(ep),
               ret, errno);
        return 0;
    }
    __atomic_store_n(&ep->ctrl_port, ntohs(a.sin_port), __ATOMIC_RELEASE);
    // A server's channels come in through its listening sockets.
    if (server) return 1;
    // 0xFFFF stands for an endpoint that has no worker yet, so there is none to connect from.
    if (ep->worker_idx == 0xFFFF) {
        QK_LOG(QK_LOG_ERROR, "ep current work id<%u> isn't assign.\n", 65535u);
        return 0;
    }
    return 2;
}

// Puts off the creation for one worker until it is active. Once queued, the record belongs to
// delay_create_full_conn, which frees it. Returns 0 when the record could not be allocated.
int tcp_delay_create(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t w, uint8_t d, uint8_t is_main, tcp_each_create_fn each) {
    auto* r = static_cast<delay_create_rec_t*>(malloc(sizeof(delay_create_rec_t)));
    if (r == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to alloc msg memory.\n");
        return 0;
    }
    *r = {ctx, ep, w, d, is_main, each};
    if (rcu_postpone(ctx, d, delay_create_full_conn, r) != 0) free(r);
    return 1;
}

// Decides which local workers connect and calls the kind's function for each. With 4 active local
// workers and 4 server workers at the peer, 4 calls of 4 connects give 16 channels; a dedicated
// endpoint uses its own worker only and gets 4. Returning 1 means that the creations were started,
// not that the channels are up.
int tcp_create_channel(qk_ctx_t* ctx, qk_ep_t* ep, uint32_t domain, uint8_t is_main, tcp_each_create_fn each) {
    const int common = tcp_create_channel_common(ctx, ep);
    if (common != 2) return common;
    const uint8_t d = static_cast<uint8_t>(domain);
    if ((qk_ep_flags(ep) & QK_EP_F_DEDICATED) != 0) {
        each(ctx, ep, ep->worker_idx, d, is_main);
        return 1;
    }
    for (uint16_t w = 0; w < ctx->worker_num; ++w) {
        if ((ctx->workers[w].flags & QK_WORKER_ACTIVE) != 0) {
            each(ctx, ep, w, d, is_main);
            continue;
        }
        if (tcp_delay_create(ctx, ep, w, d, is_main, each) == 0) return 0;
    }
    return 1;
}

int PosixCreateChannel(qk_ctx_t* ctx, uint32_t, qk_ep_t* ep, uint32_t domain, uint8_t is_main) {
    return tcp_create_channel(ctx, ep, domain, is_main, PosixEachWrkCreateFullConnCh);
}

// Connects one local worker to the peer's server workers. Here r is an index into the peer's
// table, while the remote worker's real number is the worker_id of that entry, which
// PosixConnectChannel reads. A failed connect is logged and the loop goes on, so an endpoint may
// get just some of its channels.
void PosixEachWrkCreateFullConnCh(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t w, uint8_t domain, uint8_t is_main) {
    if (ctx == nullptr || ep == nullptr || ep_closing(ep)) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ep));
        return;
    }
    const qk_tcp_peer_t* peer = peer_block(ep, is_main);
    // The peer's table holds 32 workers, and so do the channel-group tables.
    const uint32_t n = ep->peer_worker_num < QK_TCP_MAX_WORKERS ? ep->peer_worker_num : QK_TCP_MAX_WORKERS;
    for (uint16_t r = 0; r < n; ++r) {
        // Entries with a number outside the channel-group tables, or of workers without the server
        // service, have no listener to connect to.
        if (peer != nullptr &&
            (peer->wrk[r].worker_id >= QK_TCP_MAX_WORKERS || (peer->wrk[r].service_mask & QK_SERVICE_SERVER) == 0))
            continue;
        if (PosixConnectChannel(ctx, nullptr, ep, r, w, 0, domain, is_main) == nullptr)
            print_ep_ip(ep, "posix lwrk%u rwrk%d domain %u failed to create channel.\n", w, r, domain);
    }
}

// Starts one client connection and returns before it is established; the poller sees its
// completion. A given dev is kept while its link is up, as for a re-creation; with null the next
// device in turn is taken. Returns null if no route, socket or group place is found, and then
// nothing remains of the channel. Callable from a thread other than the worker: the group entry
// and the list request are therefore made before the socket joins the worker's epoll set.
qk_channel_t* PosixConnectChannel(qk_ctx_t* ctx, qk_dev_slot_t* dev, qk_ep_t* ep, uint16_t r, uint16_t local_wrk,
                                  uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main) {
    if (ctx == nullptr || ep == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(ep));
        return nullptr;
    }
    if (local_wrk >= ctx->worker_num) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.ctx->workers[local_wrk_id] is null.\n");
        return nullptr;
    }
    qk_worker_t* w = &ctx->workers[local_wrk];
    TcpWrkPriv_t* priv = posix_priv(w);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_KERNEL_TCP] is null.\n");
        return nullptr;
    }
    const qk_tcp_peer_t* peer = peer_block(ep, is_main);
    if (peer == nullptr || ep_closing(ep) || r >= QK_TCP_MAX_WORKERS || domain >= QK_MAX_DOMAIN_NUM) return nullptr;
    qk_posix_ctx_t* pctx = ctx->posix_ctx;
    if (pctx == nullptr) QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.ctx->priv[QK_PRIV_KERNEL_TCP] is null.\n");
    if (pctx == nullptr || ctx->dev_num == 0) {
        QK_LOG(QK_LOG_ERROR, "posix, no link eth port to find.\n");
        return nullptr;
    }
    char ifname[kIfNameLen] = "";
    if (dev == nullptr || posix_ip_is_up(dev_ipv4(dev), ifname) == 0) {
        for (uint32_t i = 0; i < ctx->dev_num; ++i) {
            // Devices take turns by a counter shared by the whole context. With 3 devices and
            // dev_rr at 7, 7 % 3 picks device 1 and leaves 8, so the next connect starts at device
            // 2. A single device needs no counter.
            dev = &ctx->dev_slots[ctx->dev_num == 1 ? 0 : pctx->dev_rr++ % ctx->dev_num];
            // A device that was down has already left its name in the buffer, so it is cleared
            // before the next try.
            ifname[0] = '\0';
            if (posix_ip_is_up(dev_ipv4(dev), ifname) != 0) break;
        }
    }
    uint32_t raddr = 0;
    bool found = false;
    const uint32_t pdevs = ep->peer_dev_num < QK_TCP_MAX_DEVS ? ep->peer_dev_num : QK_TCP_MAX_DEVS;
    // Stops at the first peer address that is routed through the chosen interface; raddr then
    // still holds it and becomes the destination.
    for (uint32_t i = 0; i < pdevs && !found; ++i) {
        memcpy(&raddr, peer->dev_addr[i], 4);
        found = PosixGetRouteOutIf(ifname, raddr) != 0;
    }
    if (!found) {
        QK_LOG(QK_LOG_ERROR, "posix, no vaild server ip to find.\n");
        return nullptr;
    }
    const qk_tcp_peer_wrk_t& e = peer->wrk[r];
    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    if (ch == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to calloc memory for pelk sock.\n");
        return nullptr;
    }
    tcp_connect_ch_fill(ch, &g_posix_kind, QK_CH_TYPE_POSIX_TCP, ep, dev, w, local_wrk, e.worker_id, reconnect_cnt,
                        domain, is_main);
    ch->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (ch->fd < 0) {
        QK_LOG(QK_LOG_ERROR, "posix connect sock create failed.<%d, errno:%s, errno:%u>\n", ch->fd, strerror(errno),
               static_cast<unsigned>(errno));
        free(ch);
        return nullptr;
    }
    const int fl = fcntl(ch->fd, F_GETFL);
    if (fl < 0 || fcntl(ch->fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        QK_LOG(QK_LOG_ERROR, "failed to set sock O_NONBLOCK mode.<%d, errno:%s, errno:%u>\n", ch->fd, strerror(errno),
               static_cast<unsigned>(errno));
        close(ch->fd);
        free(ch);
        return nullptr;
    }
    set_data_sock_opts(ch->fd);
    struct sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = dev_ipv4(dev);
    // The port is left 0, so the kernel chooses one; the call only fixes the source address. If it
    // fails, the connect still goes ahead with the address that the kernel picks.
    if (bind(ch->fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0)
        QK_LOG(QK_LOG_INFO, "client failed to bond sorce ip.\n");
    struct sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = raddr;
    dst.sin_port = htons(e.listen_port);
    // EINPROGRESS is the normal answer of a non-blocking connect. The result arrives later as an
    // epoll event, EPOLLOUT for success or EPOLLERR for failure.
    if (connect(ch->fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0 && errno != EINPROGRESS) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &dst.sin_addr, text, sizeof(text));
        QK_LOG(QK_LOG_ERROR, "posix sock connect %s:%u failed.<fd%d, errno:%s, errno:%u>\n", text, e.listen_port, ch->fd,
               strerror(errno), static_cast<unsigned>(errno));
        close(ch->fd);
        free(ch);
        return nullptr;
    }
    // Into the group before the worker's epoll set can report the socket:
    // a refused channel is then freed before any other thread saw it.
    const int lb = tcp_update_lb_cache(&ch->head, true);
    if (lb != 0) {
        QK_LOG(QK_LOG_ERROR, "posix io channel can't update lb cache, ret:%d.\n", lb);
        // Nothing else knows the record at this point, so it is freed directly, without the
        // deferred path that a published channel needs.
        close(ch->fd);
        free(ch);
        return nullptr;
    }
    // Start of the delay that tcp_recreate measures if this channel is lost.
    ch->connect_time = mono_now();
    flow_add(priv, 1);
    // The list add goes out before the worker can close the channel, so its
    // delete always follows the add.
    tcp_ctrl_call(ctx, ch, PosixSockChAddOrDelList, 1);
    ch->epoll = epfd_of(priv, domain);
    epoll_event ev{};
    ev.events = kPosixEvents;
    ev.data.ptr = ch;
    if (ch->epoll < 1 || epoll_ctl(ch->epoll, EPOLL_CTL_ADD, ch->fd, &ev) != 0)
        QK_LOG(QK_LOG_ERROR, "posix ch %p failed to join epoll %d.<errno:%d>\n", static_cast<void*>(ch), ch->epoll, errno);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &dst.sin_addr, text, sizeof(text));
    print_ep_ip(ep,
                "[PosixConnectChannel]posix lwrk%d rwrk%d io ch<%p,conn fd:%d,epoll[%u]:%d> connecting remote node "
                "%s:%u successfully.\n",
                local_wrk, ch->remote_wrk, static_cast<void*>(ch), ch->fd, domain, ch->epoll, text, e.listen_port);
    return &ch->head;
}

// Takes one connection per call. More that wait keep the listener readable, so the next poll comes
// back for them. The new channel has no owner yet: it waits on the worker's accepted list until
// its first frame lets posix_bind_channel find the endpoint, or until it is timed out or evicted.
void PosixAcceptChannel(qk_ctx_t* ctx, qk_worker_t* worker, qk_tcp_channel_t* lch, uint8_t domain) {
    if (ctx == nullptr || worker == nullptr || lch == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker),
               static_cast<void*>(lch));
        return;
    }
    TcpWrkPriv_t* priv = posix_priv(worker);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_KERNEL_TCP] is null\n");
        return;
    }
    struct sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    const int fd = accept4(lch->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const uint64_t now = get_current_time(ctx);
    if (fd < 0) {
        const int err = errno;
        QK_LOG_RATE(now, QK_LOG_ERROR, "posix on worker%u listen fd %d accept4 failed.<errno:%s; errno:%u>\n",
                    worker->id, lch->fd, strerror(err), static_cast<unsigned>(err));
        // With descriptors or memory used up, the connection stays in the backlog and the listener
        // would be reported on each poll without progress, hence the pause.
        if (qk_accept_exhausted(err)) pause_listen(priv, lch, now);
        return;
    }
    // Room is sought after the accept, not before. A refused connection is thus taken from the
    // backlog and closed; left there, it would keep the listener readable.
    if (!accept_room(ctx, priv, now)) {
        close(fd);
        ++priv->unbound_refused;
        QK_LOG_RATE(now, QK_LOG_WARNING,
                    "posix wrk %u closed an accepted sock: %u channels wait for their first frame.<refused:%llu>\n",
                    worker->id, priv->accepted_num, static_cast<unsigned long long>(priv->unbound_refused));
        return;
    }
    struct sockaddr_in local{};
    socklen_t len = sizeof(local);
    const int ret = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (ret != 0) {
        QK_LOG_RATE(now, QK_LOG_ERROR, "failed to get the sock fd %d addr info.<ret=%d,errno=%d>\n", fd, ret, errno);
        close(fd);
        return;
    }
    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    if (ch == nullptr) {
        QK_LOG_RATE(now, QK_LOG_ERROR, "new client sock calloc failed on worker%u.\n", worker->id);
        close(fd);
        return;
    }
    for (uint32_t i = 0; i < ctx->dev_num && ch->dev == nullptr; ++i)
        if (dev_ipv4(&ctx->dev_slots[i]) == local.sin_addr.s_addr) ch->dev = &ctx->dev_slots[i];
    if (ch->dev == nullptr) {
        QK_LOG_RATE(now, QK_LOG_ERROR, "failed to get dev for accept new sock fd %d.<ret=%d,errno=%d>\n", fd, ret,
                    errno);
        free(ch);
        close(fd);
        return;
    }
    set_data_sock_opts(fd);
    ch->head.ch_type = QK_CH_TYPE_POSIX_TCP;
    ch->head.state = QK_CH_STATE_INIT;
    ch->head.kind = &g_posix_kind;
    ch->head.domain_idx = domain;
    ch->fd = fd;
    // The peer's worker is unknown until posix_bind_channel reads it from the frame header.
    ch->remote_wrk = QK_TCP_NO_WORKER;
    ch->worker = worker;
    ch->local_wrk = worker->id;
    ch->tcp_flags = QK_TCP_F_DATA;
    ch->peer_ip = peer.sin_addr.s_addr;
    // Asked first: the connection counts for a handshake even when its host
    // has its share of expected channels.
    const bool awaited = tcp_accepted_from_host(ctx, ch->peer_ip);
    // Beyond QK_POSIX_EXPECTED_PER_HOST a channel is still accepted, but without the mark, so one
    // host cannot fill the list with channels that resist eviction.
    if (awaited && expected_from(priv, ch->peer_ip) < QK_POSIX_EXPECTED_PER_HOST) ch->tcp_flags |= QK_TCP_F_EXPECTED;
    ch->hdr_cursor = ch->hdr_buf;
    ch->epoll = lch->epoll;
    flow_add(priv, 1);
    // Start of the wait that waited_us measures for an accepted channel.
    ch->connect_time = mono_now();
    // Appending at the tail keeps the list in accept order, on which both sweep_unbound and
    // accept_room rely.
    qk_list_append(&priv->accepted, &ch->wrk_link);
    ++priv->accepted_num;
    epoll_event ev{};
    ev.events = kPosixEvents;
    ev.data.ptr = ch;
    if (epoll_ctl(ch->epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        QK_LOG(QK_LOG_ERROR, "posix ch %p failed to join epoll %d.<errno:%d>\n", static_cast<void*>(ch), ch->epoll, errno);
    __atomic_store_n(&lch->head.state, QK_CH_STATE_CONNECTED, __ATOMIC_RELEASE);
    QK_LOG_RATE(now, QK_LOG_INFO,
                "posix sock fd %d is accepted successfully, new ch<%p,epoll:%d> is created for local wrk %u.<listen_ch:%p, "
                "dev:%p>.\n",
                fd, static_cast<void*>(ch), ch->epoll, worker->id, static_cast<void*>(lch),
                static_cast<void*>(ch->dev));
}

// ---------------------------------------------------------------------------
// Binding.

namespace {

// The peer address of an accepted channel: the kernel socket's, or for the
// user-space kind the stack socket's, read through the socket layer.
bool accepted_peer(const qk_tcp_channel_t* ch, in_addr* out) {
    if (ch->head.ch_type == QK_CH_TYPE_PELK_TCP) return pelk_peer_addr(ch, out);
    struct sockaddr_in peer{};
    // getpeername may report another address family, and the address field is read only for
    // AF_INET.
    socklen_t len = sizeof(peer);
    if (getpeername(ch->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
    *out = peer.sin_addr;
    return true;
}

}  // namespace

// Answers whether the host has a connected server endpoint whose channel group exists, and so
// whether a data connection from it is awaited. It also has an effect: one endpoint of that host
// that was not yet handshaken gets marked. With two unmarked endpoints, a first connection marks
// one and a second the other. The result stays true when all of them were marked before.
bool tcp_accepted_from_host(qk_ctx_t* ctx, uint32_t ip) {
    const qk_ep_array_t* arr = ctx->ep_array;
    const uint32_t top = arr != nullptr ? __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE) : 0;
    bool live = false;
    bool vouched = false;
    for (uint32_t i = 0; i < top; ++i) {
        auto* ep = static_cast<qk_ep_t*>(qk_ep_array_value_at(arr, i));
        if (ep == nullptr || ep->listener == nullptr || ep->peer_addr.sin_addr.s_addr != ip ||
            __atomic_load_n(&ep->lb_data, __ATOMIC_ACQUIRE) == nullptr ||
            __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) != QK_EP_STATE_CONNECTED)
            continue;
        live = true;
        // Each connection finishes one endpoint's handshake, so a host's
        // endpoints that got none still expire.
        if (!vouched && !qk_ep_handshaken(ep)) vouched = qk_ep_mark_handshaken(ep);
    }
    return live;
}

// Gives an accepted channel its owner from the ep_id in a frame header. Exactly one server
// endpoint must have both the port and the host: none is an error, and so is two, since the choice
// would be a guess. On any failure the channel is closed here and a nonzero value is returned, so
// the caller must stop using it. Serves both TCP kinds.
int posix_bind_channel(qk_ctx_t* ctx, qk_tcp_channel_t* ch, const qk_io_hdr_t* hdr) {
    const bool pelk = ch->head.ch_type == QK_CH_TYPE_PELK_TCP;
    TcpWrkPriv_t* priv = tcp_wrk_priv(ch->worker, pelk ? QK_TRANS_PELK_TCP : QK_TRANS_POSIX_TCP);
    ch->remote_wrk = hdr->src_worker;
    // Only server endpoints take accepted channels: a client endpoint of this
    // process holds the same port as its peer. The port is no proof: any host
    // that reaches the listener can name it, so the data socket must come
    // from the host of the endpoint's control connection. That address also
    // tells apart clients on different hosts that use one port.
    in_addr peer{};
    const bool have_peer = accepted_peer(ch, &peer);
    qk_ep_t* found = nullptr;
    int count = 0;
    int foreign = 0;
    const qk_ep_array_t* arr = ctx->ep_array;
    // An unknown peer address sets top to 0, so the search finds nothing and the channel is
    // closed.
    const uint32_t top = arr != nullptr && have_peer ? __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE) : 0;
    for (uint32_t i = 0; i < top; ++i) {
        auto* ep = static_cast<qk_ep_t*>(qk_ep_array_value_at(arr, i));
        if (ep == nullptr || ep->listener == nullptr || __atomic_load_n(&ep->ctrl_port, __ATOMIC_ACQUIRE) != hdr->ep_id)
            continue;
        if (ep->peer_addr.sin_addr.s_addr != peer.s_addr) {
            // Right port but wrong host. It is counted only to give the log line below its reason.
            ++foreign;
            continue;
        }
        // Counts past the first match on purpose: a second one makes count 2, and the test after
        // the loop then refuses the binding.
        if (++count == 1) found = ep;
    }
    int ret = count == 1 ? 0 : -1;
    if (ret == 0) {
        // Owner and role are set before the group update, which is given just the channel and has
        // to learn both from it.
        ch->head.owner = found;
        ch->head.is_main = hdr->is_main;
        ret = tcp_update_lb_cache(&ch->head, true);
    }
    const char* kind = pelk ? "pelk" : "posix";
    if (ret != 0) {
        const uint64_t now = get_current_time(ctx);
        if (count == 0 && foreign > 0) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer, text, sizeof(text));
            if (pelk)
                QK_LOG_RATE(now, QK_LOG_ERROR,
                            "pelk io sock %p:%p from %s names ep id %u of another host's connection, close it.\n",
                            ch->stack_sock, static_cast<void*>(ch), text, static_cast<unsigned>(hdr->ep_id));
            else
                QK_LOG_RATE(now, QK_LOG_ERROR,
                            "posix io sock %p:fd%d from %s names ep id %u of another host's connection, close it.\n",
                            static_cast<void*>(ch), ch->fd, text, static_cast<unsigned>(hdr->ep_id));
        } else if (pelk) {
            QK_LOG_RATE(now, QK_LOG_ERROR, "pelk io sock %p:%p refill ch info error, close it.<ret:%d>\n", ch->stack_sock,
                        static_cast<void*>(ch), ret);
        } else {
            QK_LOG_RATE(now, QK_LOG_ERROR, "posix io sock %p:fd%d fill info error, close it.<ret:%d>\n",
                        static_cast<void*>(ch), ch->fd, ret);
        }
        if (priv != nullptr) ++priv->rx_drop_io_cnt;
        if (pelk)
            PelkCloseChannel(ctx, &ch->head);
        else
            PosixCloseChannel(ctx, &ch->head);
        return ret;
    }
    // From here the time-out for unbound channels no longer applies, and a later close will not
    // lower accepted_num for it.
    if (!pelk) unlink_accepted(priv, ch);
    tcp_ctrl_call(ctx, ch, pelk ? PelkSockChAddOrDelList : PosixSockChAddOrDelList, 1);
    QK_LOG(QK_LOG_INFO, "%s sock ch %p belong to ep %p dev %p.\n", kind, static_cast<void*>(ch), static_cast<void*>(found),
           static_cast<void*>(ch->dev));
    return 0;
}

// ---------------------------------------------------------------------------
// Calls to other threads.

void tcp_ctrl_call(qk_ctx_t* ctx, void* arg, void (*fn)(void*, uint8_t), uint8_t flag) {
    if (ctx == nullptr || fn == nullptr) return;
    // Once the library stops, the control thread runs the teardown and
    // serves no more requests: its own calls run at once.
    const bool teardown = (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_STOP) != 0 &&
                          ctx->ctrl_thread != 0 && pthread_equal(pthread_self(), ctx->ctrl_thread) != 0;
    if (ctx->ctrl_ring == nullptr || teardown) {
        fn(arg, flag);
        return;
    }
    auto* req = static_cast<qk_ctrl_req_t*>(calloc(1, sizeof(qk_ctrl_req_t)));
    if (req == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to alloc msg memory.\n");
        return;
    }
    req->kind = QK_CTRL_REQ_CHANNEL;
    req->channel.ch = static_cast<qk_channel_t*>(arg);
    req->channel.action = QK_CTRL_ACT_CALL;
    req->channel.fn = fn;
    req->channel.arg = arg;
    req->channel.arg8 = flag;
    qk_ctrl_req_post(ctx, req);
}

int tcp_wrk_msg_post(qk_worker_t* worker, void (*fn)(void*), void* arg) {
    return tcp_wrk_msg_post_kind(worker, QK_TRANS_POSIX_TCP, fn, arg);
}

// Queues fn(arg) for the worker's next message pass. Only 1 means queued; 0 is a full ring, and
// other values mean no state, no ring or no memory. In all those cases fn will not run, so arg
// still belongs to the caller, who must release it.
int tcp_wrk_msg_post_kind(qk_worker_t* worker, uint8_t kind, void (*fn)(void*), void* arg) {
    TcpWrkPriv_t* priv = tcp_wrk_priv(worker, kind);
    if (priv == nullptr) return QK_ERR_INVALID;
    if (priv->msg_ring == nullptr) return -1;
    auto* m = static_cast<wrk_msg_t*>(malloc(sizeof(wrk_msg_t)));
    if (m == nullptr) return QK_ERR_NOMEM;
    *m = {fn, arg};
    if (qk_ring_enqueue(priv->msg_ring, m) != 0) {
        free(m);
        return 0;
    }
    return 1;
}

void tcp_wrk_msg_run(qk_worker_t* worker) { tcp_wrk_msg_run_kind(worker, QK_TRANS_POSIX_TCP); }

// Runs the messages that were in the ring when the call began. Those that a handler posts
// meanwhile are left over for the next call, because n is read once, so a handler that posts again
// cannot keep the loop going. With 70 messages and a burst of 32, the rounds would take 32, 32 and
// 6.
void tcp_wrk_msg_run_kind(qk_worker_t* worker, uint8_t kind) {
    TcpWrkPriv_t* priv = tcp_wrk_priv(worker, kind);
    if (priv == nullptr || priv->msg_ring == nullptr) return;
    uint32_t n = qk_ring_count(priv->msg_ring);
    void* burst[QK_TCP_MSG_BURST];
    while (n > 0) {
        const uint32_t want = n < QK_TCP_MSG_BURST ? n : QK_TCP_MSG_BURST;
        const uint32_t got = qk_ring_dequeue_bulk(priv->msg_ring, burst, want);
        if (got == 0) return;
        for (uint32_t i = 0; i < got; ++i) {
            auto* m = static_cast<wrk_msg_t*>(burst[i]);
            if (m == nullptr) return;
            if (m->fn != nullptr) m->fn(m->arg);
            free(m);
        }
        n -= got;
    }
}

static void free_channel(qk_channel_t* c, bool force);

// Ring message of post_async_close: closes the channel on its worker and gives back one count of
// ring_refs. That count is what keeps the record valid even if the control thread reaches
// PosixDelayFreeCh during the close.
void PosixAsyncCloseChannel(void* arg) {
    auto* r = static_cast<async_close_rec_t*>(arg);
    qk_tcp_channel_t* ch = qk_tcp_ch(r->ch);
    // At teardown the control thread drains the rings itself, after the
    // endpoints' deferred frees may already have run (no worker polls any
    // more): a queued close whose endpoint is gone must not reach it.
    qk_ctx_t* ctx = r->ctx;
    if (ctx != nullptr && (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_STOP) != 0) {
        qk_ep_t* ep = __atomic_load_n(&r->ch->owner, __ATOMIC_ACQUIRE);
        if (ep != nullptr && !qk_ep_is_live(ctx, reinterpret_cast<uint64_t>(ep)))
            __atomic_store_n(&r->ch->owner, static_cast<qk_ep_t*>(nullptr), __ATOMIC_RELEASE);
    }
    PosixCloseChannel(r->ctx, r->ch);
    // The last queued close of a channel whose deferred free already came
    // frees it (the close found it closed and did nothing).
    if (__atomic_sub_fetch(&ch->ring_refs, 1, __ATOMIC_ACQ_REL) == QK_TCP_RING_FREE_OWED) free_channel(r->ch, true);
    free(r);
}

// Queues a close of the channel on its worker's ring; the channel record
// stays until the close ran. 1 when queued.
static int post_async_close(qk_ctx_t* ctx, qk_channel_t* c, qk_worker_t* w) {
    auto* r = static_cast<async_close_rec_t*>(malloc(sizeof(async_close_rec_t)));
    if (r == nullptr) return 0;
    *r = {ctx, c};
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    // Taken before the message is posted, since the worker may run the close, and drop its count,
    // before tcp_wrk_msg_post even returns. A failed post gives the count back.
    __atomic_add_fetch(&ch->ring_refs, 1, __ATOMIC_ACQ_REL);
    const int ret = tcp_wrk_msg_post(w, PosixAsyncCloseChannel, r);
    if (ret != 1) {
        __atomic_sub_fetch(&ch->ring_refs, 1, __ATOMIC_ACQ_REL);
        free(r);
    }
    return ret;
}

// Runs as a control call, possibly some time after it was asked for, so the endpoint is looked up
// among the live ones before its flags are touched.
void PosixEnableEpCheckKeepalive(void* arg, uint8_t) {
    auto* ep = static_cast<qk_ep_t*>(arg);
    if (ep == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.ep is null\n");
        return;
    }
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr || !qk_ep_is_live(ctx, reinterpret_cast<uint64_t>(ep))) return;
    qk_ep_flags_set(ep, QK_EP_F_KEEPALIVE_CHECK);
}

// Adds a channel to its endpoint's list (add is 1) or starts its deferred free (add is 0). It goes
// through tcp_ctrl_call, so it can run well after the request. The two requests of a channel must
// arrive in that order: an add after the free was queued would list a record that is about to go.
void PosixSockChAddOrDelList(void* arg, uint8_t add) {
    auto* c = static_cast<qk_channel_t*>(arg);
    qk_ctx_t* ctx = get_qk_ctx();
    if (c == nullptr || ctx == nullptr) return;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    if (add == 0) {
        // CLOSED makes tcp_close_begin refuse a close that is still queued or comes later, so
        // nothing is torn down again while the free waits.
        __atomic_store_n(&c->state, QK_CH_STATE_CLOSED, __ATOMIC_RELEASE);
        if (rcu_postpone(ctx, c->domain_idx, PosixDelayFreeCh, c) != 0)
            QK_LOG(QK_LOG_ERROR, "posix ch %p can't be queued for its free.\n", static_cast<void*>(c));
        return;
    }
    qk_ep_t* ep = c->owner;
    // The owner may have gone while the request waited on the ring, or its
    // channel set been destroyed (a reset) after a worker re-created this one
    // into it: the destruction never saw the channel, which belongs to no set.
    const bool live = ep != nullptr && qk_ep_is_live(ctx, reinterpret_cast<uint64_t>(ep));
    if (!live || (qk_ep_flags(ep) & QK_EP_F_CLOSING) != 0 || !tcp_in_lb_cache(c)) {
        if (!live) __atomic_store_n(&c->owner, static_cast<qk_ep_t*>(nullptr), __ATOMIC_RELEASE);
        if (ch->worker == nullptr) return;
        // Its close must not re-create it.
        qk_ch_flags_set(c, QK_CH_FLAG_DESTROYING);
        // The channel has an open socket, which only its worker should close, so the close is
        // posted to the worker's ring and not done here.
        post_async_close(ctx, c, ch->worker);
        return;
    }
    // Guards ch_list and ch_num together; free_channel takes the same lock to undo both.
    pthread_spin_lock(&ep->ch_lock);
    qk_list_append(&ep->ch_list, &c->ch_link);
    ++ep->ch_num;
    pthread_spin_unlock(&ep->ch_lock);
    // A server's accepted channel stays INIT: its binding, by a frame of
    // the control connection's host, finishes the handshake.
    qk_ep_mark_handshaken(ep);
    lb_count(ctx, c, 1);
}

// Deferred free that queues itself again until two conditions hold: the receive areas are back and
// no close waits on the worker's ring. A forced exit, or a failed requeue, ends the waiting.
void PosixDelayFreeCh(void* arg) {
    auto* c = static_cast<qk_channel_t*>(arg);
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    qk_ctx_t* ctx = get_qk_ctx();
    const bool force = ctx == nullptr || (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_FORCE_EXIT) != 0;
    const uint64_t recv = __atomic_load_n(&ch->recvIO, __ATOMIC_ACQUIRE);
    const uint64_t ret = __atomic_load_n(&ch->returnIO, __ATOMIC_ACQUIRE);
    // recvIO counts areas lent out and returnIO those that came back. With 10 received and 8
    // returned, two areas still name this channel, so the record has to stay; at 10 and 10 it may
    // go. The flag keeps the log line to one per channel, however often this runs.
    if (recv != ret) {
        if ((ch->tcp_flags & QK_TCP_F_LOG_RECYCLE) == 0) {
            ch->tcp_flags |= QK_TCP_F_LOG_RECYCLE;
            QK_LOG(QK_LOG_INFO, "ep 0x%lx posix channel %p recycle wr is not completed, received %llu returned %llu.\n",
                   reinterpret_cast<unsigned long>(c->owner), static_cast<void*>(c), static_cast<unsigned long long>(recv),
                   static_cast<unsigned long long>(ret));
        }
        if (!force && rcu_postpone(ctx, c->domain_idx, PosixDelayFreeCh, c) == 0) return;
    }
    // A close queued on the worker's ring still names the channel: wait for
    // it, or, when nothing can wait any more, let it free the record.
    uint32_t refs = __atomic_load_n(&ch->ring_refs, __ATOMIC_ACQUIRE);
    if (refs != 0 && !force && rcu_postpone(ctx, c->domain_idx, PosixDelayFreeCh, c) == 0) return;
    // Passes the free to the last queued close by setting the owed bit. If a close finishes in
    // between, the exchange fails and reloads refs; when that gives 0 there is no close left to do
    // it, and the loop falls through to the free below.
    while (refs != 0)
        if (__atomic_compare_exchange_n(&ch->ring_refs, &refs, refs | QK_TCP_RING_FREE_OWED, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
    free_channel(c, force);
}

static void free_channel(qk_channel_t* c, bool force) {
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    qk_ctx_t* ctx = get_qk_ctx();
    const uint64_t recv = __atomic_load_n(&ch->recvIO, __ATOMIC_ACQUIRE);
    const uint64_t ret = __atomic_load_n(&ch->returnIO, __ATOMIC_ACQUIRE);
    // A channel that never reached the list, or whose owner was cleared because the endpoint is
    // gone, skips this part: there is no list to leave and no count to lower.
    if (on_list(c) && c->owner != nullptr) {
        qk_ep_t* ep = c->owner;
        pthread_spin_lock(&ep->ch_lock);
        qk_list_unlink(&c->ch_link);
        if (ep->ch_num > 0) --ep->ch_num;
        pthread_spin_unlock(&ep->ch_lock);
        // Matches the count up made when the control thread added the channel.
        lb_count(ctx, c, 0);
        QK_LOG(QK_LOG_INFO, "ep 0x%lx posix channel %p totally free.<recv:%u,return:%u,force_exit:%u>\n",
               reinterpret_cast<unsigned long>(ep), static_cast<void*>(c), static_cast<unsigned>(recv),
               static_cast<unsigned>(ret), force ? 1u : 0u);
    }
    free(ch);
}

// ---------------------------------------------------------------------------
// Close steps both TCP kinds share.

bool tcp_close_begin(qk_channel_t* c) {
    if (c == nullptr) return false;
    const uint32_t st = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
    if (st == QK_CH_STATE_DISCONNECTED || st == QK_CH_STATE_CLOSED) return false;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    ch->tcp_flags = static_cast<uint16_t>((ch->tcp_flags | QK_TCP_F_CLOSED) & ~QK_TCP_F_CONNECTED);
    __atomic_store_n(&c->state, QK_CH_STATE_DISCONNECTED, __ATOMIC_RELEASE);
    return true;
}

// Ends the waiting send requests of a closed channel with an error, so that their senders hear of
// it. The requests move from the worker's pending list to its finished list and are completed by
// tcp_complete_tx, the same way as successful ones.
void tcp_fail_queued_sends(qk_ctx_t* ctx, qk_worker_t* w, TcpWrkPriv_t* priv, qk_tcp_channel_t* ch) {
    if (ch->tx_queued == 0) return;
    // tx_queued says how many pending requests belong to this channel, so the walk stops at the
    // last of them and need not pass the requests of other channels behind it.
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
    tcp_complete_tx(ctx, w, priv);
}

// Returns the receive area of a frame that was only partly read when the channel closed.
// QK_TCP_F_WR says that the channel holds such an area; clearing it keeps the area from being
// returned twice.
void tcp_return_half_read(qk_ctx_t* ctx, qk_tcp_channel_t* ch) {
    if ((ch->tcp_flags & QK_TCP_F_WR) == 0 || ch->rx_bufs == nullptr) return;
    // The area's record lies at a fixed distance, rx_wr_off, from the start of its buffer. This
    // works only while the first entry still points at that start.
    auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(ch->rx_bufs[0].iov_base) + ctx->rx_wr_off);
    tcp_return_rx_wr(ctx, ch->worker, wr, nullptr);
    ch->tcp_flags &= static_cast<uint16_t>(~(QK_TCP_F_WR | QK_TCP_F_BODY));
}

// ---------------------------------------------------------------------------
// Close, destroy, state.

void PosixCloseChannel(qk_ctx_t* ctx, qk_channel_t* c) {
    if (!tcp_close_begin(c)) return;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    if (ch->worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.sock->worker is null\n");
        return;
    }
    TcpWrkPriv_t* priv = posix_priv(ch->worker);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_KERNEL_TCP] is null\n");
        return;
    }
    qk_ep_t* ep = c->owner;
    bool again = false;
    if (ep != nullptr && !ep_closing(ep)) {
        // A channel that is being destroyed on purpose must not come back, while one lost to an
        // error may.
        again = (qk_ch_flags(c) & QK_CH_FLAG_DESTROYING) == 0;
        if (ch->fd >= 0 && (ch->tcp_flags & QK_TCP_F_DATA) != 0) tcp_update_lb_cache(c, false);
    }
    deliver_ready_of(ctx, ch->worker, priv, ch);
    tcp_fail_queued_sends(ctx, ch->worker, priv, ch);
    // Only the client side connects again. An endpoint with a listener is the server, and waits
    // for its client to do so.
    if (again && ch->dev != nullptr && ep->listener == nullptr &&
        __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) == QK_EP_STATE_CONNECTED)
        recreate(ctx, ch, priv);
    unlink_accepted(priv, ch);
    sock_teardown(ctx, ch, priv);
    // Channels that never got an owner close in floods (silent peers timed
    // out, or evicted): their lines are rate-limited.
    static qk_log_limit_t unowned_lines = QK_LOG_LIMIT_INIT;
    if (ep == nullptr && !qk_log_limit_pass(&unowned_lines, ctx != nullptr ? get_current_time(ctx) : 0, 1000000u))
        return;
    QK_LOG(QK_LOG_INFO,
           "posix ch %p in lwrk %u rwrk %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%u,returnIO %u,sndIO:%u,"
           "tcp_flow_cnt:%u, borrow wr:%u,inflight wr:%u>\n",
           static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, static_cast<void*>(ep), ch->snd_error_cnt,
           static_cast<unsigned>(ch->recvIO), static_cast<unsigned>(ch->returnIO), static_cast<unsigned>(ch->sndIO),
           __atomic_load_n(&priv->tcp_flow, __ATOMIC_RELAXED), priv->borrow_wr_cnt,
           static_cast<unsigned>(priv->inflight_rx_wr));
}

// Closes a channel for good, without a replacement. Returns 0 when it was closed here or was
// closed already, 1 when the close was queued for its worker, and another value on failure. After
// 1 the channel may still be open for a while.
int PosixDestroyChannel(qk_ctx_t* ctx, qk_channel_t* c) {
    if (c == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to close posix ch is null.\n");
        return QK_ERR_INVALID;
    }
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    qk_worker_t* w = ch->worker;
    if (w == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to close posix ch(%p), cur wrk:%u, sock wrk:%p.\n", static_cast<void*>(c),
               static_cast<unsigned>(get_wrk_idx()), static_cast<void*>(w));
        return QK_ERR_INVALID;
    }
    const uint32_t st = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
    if (st == QK_CH_STATE_DISCONNECTED || st == QK_CH_STATE_CLOSED) return 0;
    qk_ch_flags_set(c, QK_CH_FLAG_DESTROYING);
    // Once the library stops no worker polls any more: the teardown closes
    // what is left itself, so nothing waits on a ring nobody runs.
    const bool stopping = ctx != nullptr && (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_STOP) != 0;
    // The close runs here if nobody would serve the ring (an inactive worker or a stopping
    // library) or if the caller is the worker itself. Otherwise the worker may be using the
    // channel at this moment and must do it.
    if ((w->flags & QK_WORKER_ACTIVE) == 0 || get_wrk_idx() == static_cast<int>(w->id) || stopping) {
        PosixCloseChannel(ctx, c);
        return 0;
    }
    return post_async_close(ctx, c, w);
}

// Handles events of the channel's state machine. Only INIT looks at the event; for CONNECTED and
// DISCONNECTED any event makes it report the state reached, so a repeated call can report it
// again. The new state of a finished connect is set by the poller, not here.
int PosixTtransferChState(qk_channel_t* c, uint32_t event, uint64_t) {
    if (c == nullptr) return QK_ERR_INVALID;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    switch (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE)) {
        case QK_CH_STATE_DISCONNECTED:
            channel_notify_state_change(c, QK_CH_STATE_CONNECTED, QK_CH_STATE_DISCONNECTED);
            break;
        case QK_CH_STATE_CONNECTED:
            // Reported only while the endpoint is neither available nor closing: once it is
            // available, a further connected channel changes nothing for it.
            if (c->owner != nullptr && (qk_ep_flags(c->owner) & (QK_EP_F_AVAILABLE | QK_EP_F_CLOSING)) == 0)
                channel_notify_state_change(c, QK_CH_STATE_INIT, QK_CH_STATE_CONNECTED);
            break;
        case QK_CH_STATE_INIT:
            if (event == QK_CH_EVENT_START) {
                qk_mono_gettime(&c->state_time);
            } else if (event == QK_CH_EVENT_ERROR || event == QK_CH_EVENT_DESTROY) {
                uint32_t init = QK_CH_STATE_INIT;
                // Changes INIT only, so a state that another thread set in the meantime is not
                // overwritten.
                __atomic_compare_exchange_n(&c->state, &init, QK_CH_STATE_DISCONNECTED, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
                QK_LOG(QK_LOG_INFO, "channel %p<%p> for local work %u remote work %u is seted disconnected.\n",
                       static_cast<void*>(c), static_cast<void*>(c->owner), ch->local_wrk, ch->remote_wrk);
            } else if (event == QK_CH_EVENT_TICK && is_state_timeout(&c->state_time, QK_TCP_RECONNECT_MS)) {
                qk_mono_gettime(&c->state_time);
            }
            break;
        default:
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pollers.

int posix_wait_writable(qk_tcp_channel_t* ch) {
    if ((ch->tcp_flags & QK_TCP_F_WAIT_OUT) != 0) return 0;
    if (ch->epoll <= 0 || ch->fd < 0) return -1;
    epoll_event mod{};
    mod.events = kPosixConnectedEvents | EPOLLOUT;
    mod.data.ptr = ch;
    if (epoll_ctl(ch->epoll, EPOLL_CTL_MOD, ch->fd, &mod) != 0) return -1;
    // Set only after epoll took the change, so a failed attempt can be repeated. The flag also
    // tells the poller that the next EPOLLOUT means room and not a finished connect.
    ch->tcp_flags |= QK_TCP_F_WAIT_OUT;
    return 0;
}

namespace {

// The socket of a channel waiting for EPOLLOUT is writable again: EPOLLOUT
// is no longer asked (it stays reported while the socket has room), and the
// next flush writes the channel.
void posix_writable(qk_tcp_channel_t* ch) {
    ch->tcp_flags &= static_cast<uint16_t>(~QK_TCP_F_WAIT_OUT);
    epoll_event mod{};
    mod.events = kPosixConnectedEvents;
    mod.data.ptr = ch;
    epoll_ctl(ch->epoll, EPOLL_CTL_MOD, ch->fd, &mod);
}

}  // namespace

// One pass over a domain of a worker: listener pause and time-outs, waiting sends, socket events,
// then delivery of complete frames up to the budget. Returns the number delivered, 0 when the
// domain has no epoll set or has priority 1. It must run on the worker, or after it stopped, since
// the lists it walks have no lock.
int PosixPollSockGroup(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void* arg, int budget) {
    qk_poller_observe("PosixPollSockGroup", worker, d, arg);
    if (ctx == nullptr || worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker));
        return QK_ERR_INVALID;
    }
    if (d >= ctx->domain_num || ctx->domains[d].priority == 1) return 0;
    TcpWrkPriv_t* priv = posix_priv(worker);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_KERNEL_TCP] is null.\n");
        return QK_ERR_INVALID;
    }
    const int epfd = __atomic_load_n(&priv->epfd[d], __ATOMIC_ACQUIRE);
    if (epfd < 1) return 0;
    if (priv->listen_paused != 0) resume_listen(ctx, priv);
    if (priv->accepted.next != nullptr && !qk_list_empty(&priv->accepted)) sweep_unbound(ctx, worker, priv);
    tcp_flush_tx(ctx, priv);
    tcp_complete_tx(ctx, worker, priv);
    epoll_event events[QK_POSIX_EPOLL_EVENTS];
    // The time-out of 0 makes this a plain look that never sleeps, as the worker has other pollers
    // to run. A failure gives -1, and the loop below then does nothing.
    const int n = epoll_wait(epfd, events, QK_POSIX_EPOLL_EVENTS, 0);
    int writable = 0;
    for (int i = 0; i < n; ++i) {
        auto* ch = static_cast<qk_tcp_channel_t*>(events[i].data.ptr);
        const uint32_t ev = events[i].events;
        if (ch == nullptr) continue;
        const bool listening = (ch->tcp_flags & QK_TCP_F_LISTEN) != 0;
        // Frames that arrived before the peer's close were sent and reported
        // as sent: they are read before the close.
        if (!listening && (ev & EPOLLRDHUP) != 0 && (ev & (EPOLLIN | EPOLLERR)) == EPOLLIN)
            tcp_read_sock_data(ctx, worker, priv, ch);
        if (!listening && (ev & (EPOLLERR | EPOLLRDHUP)) != 0) {
            if ((ch->tcp_flags & QK_TCP_F_LOG_CLOSE) == 0) {
                ch->tcp_flags |= QK_TCP_F_LOG_CLOSE;
                print_ep_ip(ch->head.owner, "posix ch %p,ep: %p for lwrk %u rwrk %u need to close.<events:0x%x>\n",
                            static_cast<void*>(ch), static_cast<void*>(ch->head.owner), ch->local_wrk, ch->remote_wrk,
                            ev);
            }
            PosixCloseChannel(ctx, &ch->head);
        } else if (listening) {
            // The accept uses the domain being polled, which becomes the domain of the new
            // channel.
            PosixAcceptChannel(ctx, worker, ch, static_cast<uint8_t>(d));
        } else if ((ch->tcp_flags & QK_TCP_F_WAIT_OUT) != 0) {
            // A connected channel: EPOLLOUT here is room in its socket.
            if ((ev & EPOLLIN) != 0) tcp_read_sock_data(ctx, worker, priv, ch);
            // The read just above may have closed the channel, in which case its socket is gone
            // and must not be changed in epoll.
            if ((ev & EPOLLOUT) != 0 && (ch->tcp_flags & QK_TCP_F_CLOSED) == 0) {
                posix_writable(ch);
                ++writable;
            }
        } else if ((ev & EPOLLIN) != 0) {
            tcp_read_sock_data(ctx, worker, priv, ch);
        } else if ((ev & EPOLLOUT) != 0 && (ch->tcp_flags & QK_TCP_F_CLOSED) == 0) {
            ch->tcp_flags |= QK_TCP_F_CONNECTED;
            uint32_t init = QK_CH_STATE_INIT;
            // Only INIT may become CONNECTED here; a channel that was disconnected in between
            // keeps that state.
            __atomic_compare_exchange_n(&ch->head.state, &init, QK_CH_STATE_CONNECTED, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
            epoll_event mod{};
            // The connect is finished, so EPOLLOUT is dropped; kept, it would report this socket
            // on each poll.
            mod.events = kPosixConnectedEvents;
            mod.data.ptr = ch;
            epoll_ctl(ch->epoll, EPOLL_CTL_MOD, ch->fd, &mod);
            print_ep_ip(ch->head.owner, "posix ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n",
                        static_cast<void*>(ch), static_cast<void*>(ch->head.owner), ch->local_wrk, ch->remote_wrk);
        }
    }
    // Sockets that have room again take their waiting requests now, not a
    // poll pass later.
    if (writable > 0) tcp_flush_tx(ctx, priv);
    const int delivered = tcp_poll_deliver(ctx, worker, priv, d, budget);
    // What the receive callbacks posted (an answer, most often) goes out in
    // this pass, not after a whole turn of the worker's pollers.
    if (delivered > 0) tcp_flush_tx(ctx, priv);
    return delivered;
}

// Second poller of the worker: runs the messages of other threads and then the connects whose
// delay is over. In that order a close queued for a channel runs first, and a replacement that it
// puts off joins the reconnect list before this pass looks at it. Domain and budget do not limit
// the work.
int PosixThreadMsgRunBatch(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void* arg, int) {
    qk_poller_observe("PosixThreadMsgRunBatch", worker, d, arg);
    if (ctx == nullptr || worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(ctx), static_cast<void*>(worker));
        return QK_ERR_INVALID;
    }
    TcpWrkPriv_t* priv = posix_priv(worker);
    if (priv == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_KERNEL_TCP] is null.\n");
        return QK_ERR_INVALID;
    }
    tcp_wrk_msg_run(worker);
    run_reconnects(ctx, priv);
    return 0;
}
