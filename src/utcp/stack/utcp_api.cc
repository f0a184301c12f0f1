// Implements the socket calls on a core's table of socket slots. A call turns the handle into the
// core's manager, checks the slot and its type, then works on the stream or listener behind it;
// failures return -1, mostly with errno set. Reads and writes act directly on the stream's
// buffers, while connecting, sending, window updates and closing are handed on through the
// manager's stream queues together with wakeup_flag. Slots and streams are touched without a lock,
// so calls belong on the core's own thread; the one lock used here is a listener's accept_lock.
#define UTCP_LOG_UNIT "utcp_api.c"
#include "utcp/stack/utcp_api.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/queue.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/stack/epoll.h"
#include "utcp/port/flow.h"
#include "utcp/net/ip_out.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/stack/socket_table.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"

// Callers depend on these sizes: utcp_setsockopt accepts a callback record of exactly this length
// and copies it as raw bytes, and CopyAddr reports the address size to the caller.
static_assert(sizeof(tcp_stream_cb) == 32);
static_assert(sizeof(sockaddr_in) == 16);

// Every line here can repeat once per call, and the calls run once per poll:
// each call site is rate-limited.
#define API_LOG(level, ...) UTCP_LIMITED_LOG(level, __VA_ARGS__)
#define API_ERR(...) UTCP_LIMITED_LOG(UTCP_LOG_ERROR, __VA_ARGS__)
// Expands to two arguments for a "%u:%u" format and evaluates its parameter twice, so pass a plain
// variable. An id of 0x01000007 prints as 1:7.
#define SID(s) ((s)->id >> 24), ((s)->id & 0xffffff)

namespace {

// Null selects DefaultSleep. It is atomic because it can be set on one thread while a blocking
// connect reads it on another.
std::atomic<void (*)(unsigned)> g_connect_sleep{nullptr};

void DefaultSleep(unsigned us) { usleep(us); }

// Lets a caller fail in a single return statement. Where a message is logged too, that comes
// first, so nothing the logging does to errno reaches the application.
int Fail(int err) {
    errno = err;
    return -1;
}

// Asked by the two calls that wait, accept and connect, which then give up with EINTR. A core
// without a thread record counts as running.
bool Stopped(const mctx* handle) {
    const thread_context* ctx = g_pctx[handle->cpu];
    return ctx != nullptr && (ctx->flags & (UTCP_CTX_DONE | UTCP_CTX_EXITING)) != 0;
}

// The four common checks in their order; the slot or null with errno set.
sock_slot* CheckedSlot(mctx* handle, int sockid, utcp_manager** mgr_out) {
    // When there is no manager, errno stays as GetUTCPManager left it; nothing is set here.
    utcp_manager* mgr = GetUTCPManager(handle);
    if (mgr == nullptr) return nullptr;
    // Valid ids run from 0 to smap_size - 1, and the range is tested before the table is indexed.
    if (sockid < 0 || sockid >= mgr->smap_size || mgr->smap == nullptr) {
        API_ERR("Socket id %d out of range.\n", sockid);
        errno = EBADF;
        return nullptr;
    }
    sock_slot* s = &mgr->smap[sockid];
    // The manager is handed out after this last test, so a caller has it exactly when it gets a
    // non-null slot.
    if (s->type == UTCP_SOCK_FREE) {
        API_ERR("Invalid socket id: %d\n", sockid);
        errno = EBADF;
        return nullptr;
    }
    *mgr_out = mgr;
    return s;
}

// The common checks and a stream slot, else ENOTSOCK.
sock_slot* EndSlot(mctx* handle, int sockid, utcp_manager** mgr_out) {
    sock_slot* s = CheckedSlot(handle, sockid, mgr_out);
    // A null slot passes straight through, which keeps the errno of the check that refused it.
    if (s != nullptr && s->type != UTCP_SOCK_STREAM) {
        API_ERR("Not an end socket. id: %d\n", sockid);
        errno = ENOTSOCK;
        return nullptr;
    }
    return s;
}

// The common checks and a stream or listener slot, else the error given.
sock_slot* StreamOrListenerSlot(mctx* handle, int sockid, utcp_manager** mgr_out, int err) {
    sock_slot* s = CheckedSlot(handle, sockid, mgr_out);
    // An epoll slot ends here. The two option calls ask for ENOTSOCK in that case, the ioctl call
    // for EBADF.
    if (s != nullptr && s->type != UTCP_SOCK_STREAM && s->type != UTCP_SOCK_LISTENER) {
        API_ERR("Invalid socket id: %d\n", sockid);
        errno = err;
        return nullptr;
    }
    return s;
}

// A range test, so it depends on the numeric order of the states. CLOSE_WAIT is included because
// data received before the peer closed can still be read.
bool Readable(const tcp_stream* st) {
    return st != nullptr && st->state >= TCP_ST_ESTABLISHED && st->state <= TCP_ST_CLOSE_WAIT;
}

// The slot's stream when it may be read, else null with ENOTCONN.
tcp_stream* ReadableStream(sock_slot* s) {
    tcp_stream* st = s->stream;
    if (Readable(st)) return st;
    API_ERR("socket's<%p> stream<%p> state<%u> is error.\n", static_cast<void*>(s),
            static_cast<void*>(st), st == nullptr ? 0u : st->state);
    errno = ENOTCONN;
    return nullptr;
}

// epoll_id is an index into ep_map, which is bounded by the size of the socket table; a socket
// outside that range belongs to no epoll object and gives null.
epoll_obj* EpollOf(utcp_manager* mgr, const sock_slot* s) {
    if (mgr->ep_map == nullptr || s->epoll_id < 0 || s->epoll_id >= mgr->smap_size) return nullptr;
    return mgr->ep_map[s->epoll_id];
}

// Registered for the event without edge triggering.
bool LevelFor(const sock_slot* s, uint32_t ev) {
    // The edge-trigger flag is the top bit, which makes the mask negative when read as a signed
    // number: 0x80000001 fails the first test, 0x00000001 passes it. A mask of 0 means not
    // registered and fails too.
    return static_cast<int32_t>(s->epoll) > 0 && (s->epoll & ev) != 0;
}

void Raise(utcp_manager* mgr, sock_slot* s, uint32_t ev) {
    AddEpollEvent(EpollOf(mgr, s), UTCP_EPOLL_SHADOW_QUEUE, s, ev);
}

// Writes at most *len bytes of the address and then sets *len to 16.
void CopyAddr(const sockaddr_in& a, sockaddr* out, socklen_t* len) {
    // With *len at 8 the caller gets family, port and address but none of the padding, and the 16
    // stored afterwards tells it that the result was cut short.
    memcpy(out, &a, std::min<size_t>(*len, sizeof(a)));
    *len = sizeof(a);
}

// Both values must already be in network byte order; they are stored unchanged.
sockaddr_in Inet(uint32_t addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    return a;
}

// CLOSE_WAIT counts as writable because the peer has closed just its own direction and can still
// receive.
bool Writable(const tcp_stream* st) {
    return st->state == TCP_ST_ESTABLISHED || st->state == TCP_ST_CLOSE_WAIT;
}

// The bytes a read could take at this moment; a missing queue counts as none. The stream must have
// its recv_vars.
uint64_t Buffered(const tcp_stream* st) {
    const zsock_rcv_queue* q = st->recv_vars->recv_queue;
    return q == nullptr ? 0 : q->merged_len;
}

// After a copying read: the new window, told to the peer when a zero window
// was advertised and the new one exceeds a segment.
void AdvertiseWindow(utcp_manager* mgr, tcp_stream* st) {
    zsock_rcv_queue* q = st->recv_vars->recv_queue;
    // The comparison keeps the subtraction from wrapping: size 8192 with 5000 buffered gives 3192,
    // and a queue filled beyond its size gives 0.
    st->recv_vars->rcv_wnd =
        static_cast<uint32_t>(q->size > q->merged_len ? q->size - q->merged_len : 0);
    tcp_send_vars* sv = st->send_vars;
    // The window has to exceed one segment: with an eff_mss of 1460, 1460 free bytes are not
    // announced and 1461 are. A stream already waiting in ackq is not queued a second time.
    if (!st->need_wnd_adv || st->recv_vars->rcv_wnd <= sv->eff_mss || sv->on_ackq) return;
    sv->on_ackq = 1;
    if (StreamEnqueue(mgr->ackq, st) < 0) {
        // The mark must match the stream's real place in the queue, or no later update could be
        // queued. need_wnd_adv stays set, so the next read tries again.
        sv->on_ackq = 0;
        return;
    }
    st->need_wnd_adv = 0;
    mgr->wakeup_flag = 1;
}

// Renews events after a read. Data left over raises EPOLLIN again for a level-triggered socket. If
// this read took the last bytes of a stream the peer has closed, one event reports the end, also
// to an edge-triggered socket; got_data keeps a read that returned nothing from repeating it.
void ReadEvents(utcp_manager* mgr, sock_slot* s, tcp_stream* st, bool got_data) {
    const uint64_t left = Buffered(st);
    if (LevelFor(s, UTCP_EPOLLIN) && left > 0) {
        Raise(mgr, s, UTCP_EPOLLIN);
    } else if (st->state == TCP_ST_CLOSE_WAIT && left == 0 && got_data && s->epoll != 0) {
        // One event is raised, the first that the socket asked for in the order HUP, RDHUP; a
        // socket that asked for neither gets EPOLLIN and learns of the end from its next read.
        if ((s->epoll & UTCP_EPOLLHUP) != 0) {
            Raise(mgr, s, UTCP_EPOLLHUP);
        } else if ((s->epoll & UTCP_EPOLLRDHUP) != 0) {
            Raise(mgr, s, UTCP_EPOLLRDHUP);
        } else {
            Raise(mgr, s, UTCP_EPOLLIN);
        }
    }
}

// With segmentation offload the send queue may build segments larger than the wire allows, since
// the hardware splits them; without it each must fit the effective MSS.
uint32_t SegSize(const tcp_stream* st) {
    return st->send_vars->tso_on ? st->send_vars->tso_seg_size : st->send_vars->eff_mss;
}

void QueueSend(utcp_manager* mgr, tcp_stream* st) {
    tcp_send_vars* sv = st->send_vars;
    // Either mark means that the stream is already due to be sent and new data will go along with
    // it, so a second queue entry is not needed.
    if (sv->on_send_list || sv->on_sendq) return;
    sv->on_sendq = 1;
    if (StreamEnqueue(mgr->sendq, st) < 0) {
        // The bytes stay in the send buffer when the queue is full. With the mark cleared, the
        // next write can queue the stream again.
        sv->on_sendq = 0;
        return;
    }
    mgr->wakeup_flag = 1;
}

void LogIfFull(const tcp_stream* st) {
    const zsock_snd_queue* q = st->send_vars->send_queue;
    // Unsent and unacknowledged bytes share one buffer: with a size of 16384, 10000 and 6384 make
    // it full. The sum is taken in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(q->sndq_len) + q->rtxq_len >= q->size) {
        UTCP_LIMITED_LOG(UTCP_LOG_WARN, "stream: %u:%u Sending buffer became full!! snd_wnd: %u\n",
                         SID(st), st->send_vars->snd_wnd);
    }
}

// Needs both the condition and the lock to be initialised; the accept queue may be missing, as
// after a failed utcp_listen. Half-open connections are detached first, while the record they
// refer to still exists.
void FreeListener(listen_ctx* l) {
    DetachHalfOpen(l);
    if (l->acceptq != nullptr) DestroyStreamQueue(l->acceptq);
    pthread_cond_destroy(&l->accept_cond);
    pthread_mutex_destroy(&l->accept_lock);
    free(l);
}

int CloseListener(utcp_manager* mgr, sock_slot* s) {
    listen_ctx* l = s->listener;
    if (l == nullptr) return Fail(EINVAL);
    // Wake every blocked acceptor and let it leave before the record goes.
    pthread_mutex_lock(&l->accept_lock);
    // Set under the lock that acceptors hold when they test it, so none can check the flag, miss
    // the broadcast and then sleep on.
    l->closing = 1;
    // The same condition works in both directions: acceptors wait on it for connections, and the
    // closer waits on it until the last acceptor has lowered waiters to 0 and broadcast in turn.
    pthread_cond_broadcast(&l->accept_cond);
    while (l->waiters > 0) pthread_cond_wait(&l->accept_cond, &l->accept_lock);
    pthread_mutex_unlock(&l->accept_lock);
    utcp_listener_key k = utcp_listener_key_of(l);
    // The entry is removed only if it is this very record; a different listener found under the
    // same key stays in the table.
    if (mgr->listener_table != nullptr && jxtcp_flow_lookup_listener(mgr, &k) == l) {
        jxtcp_flow_remove_listener(mgr, l);
    }
    FreeListener(l);
    s->obj = nullptr;
    return 0;
}

int CloseStream(utcp_manager* mgr, sock_slot* s) {
    tcp_stream* st = s->stream;
    if (st == nullptr) {
        utcp_log(UTCP_LOG_ERROR, UTCP_LOG_UNIT, __LINE__, "CloseStreamSocket",
                 "Socket %d: stream does not exist.\n", s->id);
        return Fail(ENOTCONN);
    }
    if (st->closed) {
        API_ERR("Socket %d (Stream %u:%u): already closed stream\n", s->id, SID(st));
        return 0;
    }
    // From here the stream and the slot no longer refer to each other. utcp_close frees the slot
    // whatever this function returns, so the stream must not keep a pointer to it.
    st->closed = 1;
    st->socket = nullptr;
    s->stream = nullptr;
    switch (st->state) {
        case TCP_ST_CLOSED:
            // A finished stream needs no more traffic and goes to destroyq; if that queue is full
            // it is destroyed on the spot, so it is not lost.
            if (StreamEnqueue(mgr->destroyq, st) < 0) {
                DestroyTCPStream(mgr, st);
                return 0;
            }
            mgr->wakeup_flag = 1;
            return 0;
        case TCP_ST_SYN_SENT:
            // The stack ends it; errno stays as the caller had it.
            return -1;
        case TCP_ST_ESTABLISHED:
        case TCP_ST_CLOSE_WAIT:
            // The flag goes up before the stream enters closeq and comes down again if the queue
            // refuses it, so it tells whether the stream is queued.
            st->send_vars->on_closeq = 1;
            if (StreamEnqueue(mgr->closeq, st) < 0) {
                st->send_vars->on_closeq = 0;
                API_ERR("(NEVER HAPPEN) Failed to enqueue the stream to close.\n");
                return Fail(EAGAIN);
            }
            mgr->wakeup_flag = 1;
            return 0;
        // In the remaining states nothing is queued: the caller gets EBADF, and the slot is still
        // released.
        default:
            API_ERR("stream: %u:%u at state %s\n", SID(st), TCPStateToString(st));
            return Fail(EBADF);
    }
}

// The source address for a destination: the address of the interface the
// route goes out of, 0 when no configured interface has that port.
int SourceFor(uint32_t daddr, uint32_t* saddr) {
    uint8_t gw = 0;
    uint32_t gateway = 0;
    int nif = GetOutputInterface(daddr, 0, &gw, &gateway);
    // A negative interface means that no route was found, and *saddr is left untouched.
    if (nif < 0) return -1;
    *saddr = 0;
    // The configured count is limited to the size of the eths array, so a wrong value cannot take
    // the loop past its end.
    const int n = std::clamp(CONFIG.eths_num, 0, UTCP_MAX_ETHPORTS);
    for (int i = 0; i < n; i++) {
        if (CONFIG.eths[i].ifidx == nif) {
            *saddr = CONFIG.eths[i].ip;
            break;
        }
    }
    return 0;
}

}  // namespace

// Replaces the pause between two checks of a blocking connect; null brings back the default. A
// connect already waiting keeps the function it loaded when its wait began.
void utcp_set_connect_sleep(void (*sleep_us)(unsigned us)) { g_connect_sleep.store(sleep_us); }

// The protocol argument is ignored. The zero-copy type yields an ordinary stream slot with an
// option set, so later checks look at that option and not at another slot type.
int utcp_socket(mctx* handle, int domain, int type, int) {
    utcp_manager* mgr = GetUTCPManager(handle);
    if (mgr == nullptr) return -1;
    if (domain != AF_INET) return Fail(EAFNOSUPPORT);
    if (type != SOCK_STREAM && type != UTCP_SOCK_STREAM_ZC) return Fail(EINVAL);
    sock_slot* s = AllocateSocket(handle, UTCP_SOCK_STREAM, 0);
    if (s == nullptr) return Fail(ENFILE);
    if (type == UTCP_SOCK_STREAM_ZC) s->opts |= UTCP_SOCK_OPT_ZEROCOPY;
    return s->id;
}

int utcp_bind(mctx* handle, int sockid, const sockaddr* addr, socklen_t addrlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (s->type != UTCP_SOCK_STREAM && s->type != UTCP_SOCK_LISTENER) {
        API_ERR("Not a stream socket id: %d\n", sockid);
        return Fail(ENOTSOCK);
    }
    if (addr == nullptr) {
        API_ERR("Socket %d: empty address!\n", sockid);
        return Fail(EINVAL);
    }
    // A socket can be bound once. utcp_connect sets the same flag when it picks a source itself,
    // so binding after that is refused too.
    if ((s->opts & UTCP_SOCK_OPT_BOUND) != 0) {
        API_ERR("Socket %d: adress already bind for this socket.\n", sockid);
        return Fail(EINVAL);
    }
    if (addrlen < sizeof(sockaddr_in) || addr->sa_family != AF_INET) {
        API_ERR("Socket %d: invalid argument!\n", sockid);
        return Fail(EINVAL);
    }
    sockaddr_in a;
    memcpy(&a, addr, sizeof(a));
    utcp_listener_key k{a.sin_addr.s_addr, a.sin_port};
    // Only listeners are looked up. Two sockets can therefore be bound to the same address, and
    // the second one to call utcp_listen fails with EADDRINUSE.
    if (mgr->listener_table != nullptr && jxtcp_flow_lookup_listener(mgr, &k) != nullptr)
        return Fail(EADDRINUSE);
    s->saddr = a;
    s->opts |= UTCP_SOCK_OPT_BOUND;
    return 0;
}

int utcp_listen(mctx* handle, int sockid, int backlog) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (s->type == UTCP_SOCK_STREAM) {
        // A connected socket's object is its stream: it cannot become a
        // listener's record.
        if (s->stream != nullptr) return Fail(EINVAL);
        // The type changes before the checks below. If one of them fails, the slot stays a
        // listener without a record: another utcp_listen may still succeed, and utcp_accept
        // answers EINVAL until then.
        s->type = UTCP_SOCK_LISTENER;
    }
    if (s->type != UTCP_SOCK_LISTENER) {
        API_ERR("Not a listening socket. id: %d\n", sockid);
        return Fail(ENOTSOCK);
    }
    // The backlog also becomes the size of the accept queue, so it has to be at least 1 and no
    // more than the configured number of connections.
    if (backlog < 1 || backlog > CONFIG.max_concurrency) return Fail(EINVAL);
    utcp_listener_key k{s->saddr.sin_addr.s_addr, s->saddr.sin_port};
    // The first part catches a second listen on the same socket, the second another listener on
    // the same address and port.
    if (s->listener != nullptr ||
        (mgr->listener_table != nullptr && jxtcp_flow_lookup_listener(mgr, &k) != nullptr)) {
        return Fail(EADDRINUSE);
    }
    // Zeroed memory matters here: closing and waiters start at 0 and acceptq at null, which
    // FreeListener relies on if a later step fails.
    auto* l = static_cast<listen_ctx*>(calloc(1, sizeof(listen_ctx)));
    if (l == nullptr) return -1;
    l->socket_id = sockid;
    l->socket = s;
    l->backlog = backlog;
    if (pthread_cond_init(&l->accept_cond, nullptr) != 0) {
        perror("pthread_cond_init of ctx->accept_cond\n");
        free(l);
        return -1;
    }
    if (pthread_mutex_init(&l->accept_lock, nullptr) != 0) {
        perror("pthread_mutex_init of ctx->accept_lock\n");
        // Up to this point each failure undoes by hand what was already made; FreeListener can be
        // used only when both the lock and the condition exist.
        pthread_cond_destroy(&l->accept_cond);
        free(l);
        return -1;
    }
    l->acceptq = CreateStreamQueue(backlog);
    // Insertion into the table comes last, because from then on a lookup can find the record, and
    // its queue and lock must be ready by then.
    if (l->acceptq == nullptr || mgr->listener_table == nullptr ||
        jxtcp_flow_insert_listener(mgr, l) < 0) {
        FreeListener(l);
        return Fail(ENOMEM);
    }
    s->listener = l;
    API_LOG(UTCP_LOG_NOTICE, "cpu:%u; socket %d listen ok(socket:%p).\n",
            static_cast<unsigned>(mgr->cpu), sockid, static_cast<void*>(s));
    return 0;
}

int utcp_accept(mctx* handle, int sockid, sockaddr* addr, socklen_t* addrlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (s->type != UTCP_SOCK_LISTENER || s->listener == nullptr) return Fail(EINVAL);
    listen_ctx* l = s->listener;
    // The first attempt takes no lock, so the usual case of a connection already waiting stays
    // cheap.
    tcp_stream* st = StreamDequeue(l->acceptq);
    if (st == nullptr) {
        if ((s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0) return Fail(EAGAIN);
        pthread_mutex_lock(&l->accept_lock);
        // Counted under the lock, so that CloseListener sees this thread and keeps the record
        // until it has left.
        l->waiters++;
        int err = 0;
        // The queue is tried again under the lock before each wait, as a connection may have
        // arrived since the last try. It is also tried before the closing flag is read, so a
        // connection still queued is delivered even during a close.
        while (err == 0 && (st = StreamDequeue(l->acceptq)) == nullptr) {
            if (l->closing) {
                err = EINVAL;
                break;
            }
            pthread_cond_wait(&l->accept_cond, &l->accept_lock);
            // A stop ends the wait without another look at the queue; a connection that arrived
            // together with it stays queued.
            if (Stopped(handle)) err = EINTR;
        }
        l->waiters--;
        // A closing listener waits for its last acceptor to leave.
        if (l->closing) pthread_cond_broadcast(&l->accept_cond);
        pthread_mutex_unlock(&l->accept_lock);
        if (err != 0) return Fail(err);
    }
    sock_slot* ns = st->socket;
    // A stream that already has a slot keeps it; otherwise one is created and the two are linked
    // in both directions.
    if (ns == nullptr) {
        ns = AllocateSocket(handle, UTCP_SOCK_STREAM, 0);
        if (ns == nullptr) {
            API_ERR("Failed to create new socket!\n");
            // The connection waits for a later accept.
            StreamEnqueue(l->acceptq, st);
            return Fail(ENFILE);
        }
        // An accepted socket starts out non-blocking whatever the listener's own mode; zero-copy
        // is taken over from the listener.
        ns->opts = UTCP_SOCK_OPT_NONBLOCK | (s->opts & UTCP_SOCK_OPT_ZEROCOPY);
        ns->stream = st;
        st->socket = ns;
        // For an accepted socket the slot's saddr holds the peer's address. utcp_getsockname reads
        // the local one from the stream instead.
        ns->saddr = Inet(st->daddr, st->dport);
    }
    // One call takes one connection, so while others wait the event is raised again for a
    // level-triggered listener, which would otherwise not hear of them.
    if (static_cast<int32_t>(s->epoll) > 0 && !StreamQueueIsEmpty(l->acceptq))
        Raise(mgr, s, UTCP_EPOLLIN);
    char ip[INET_ADDRSTRLEN] = "";
    // The address is turned into text only when the message can be logged, which saves the work on
    // each accept.
    if (utcp_log_wanted(UTCP_LOG_NOTICE)) inet_ntop(AF_INET, &st->daddr, ip, sizeof(ip));
    API_LOG(UTCP_LOG_NOTICE,
            "[cpu:%u,q:%u]stream: %u:%u accepted client socket id %d<%p> sock type:%d, accepted "
            "client info: "
            "addr:%s, port:%d, stream state:%u.\n",
            static_cast<unsigned>(mgr->cpu), static_cast<unsigned>(st->hw_queue), SID(st), ns->id,
            static_cast<void*>(ns), ns->type, ip, ntohs(st->dport), st->state);
    if (addr != nullptr && addrlen != nullptr) CopyAddr(Inet(st->daddr, st->dport), addr, addrlen);
    return ns->id;
}

int utcp_connect(mctx* handle, int sockid, const sockaddr* addr, socklen_t addrlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (addr == nullptr) {
        API_ERR("Socket %d: empty address!\n", sockid);
        return Fail(EFAULT);
    }
    if (addrlen < sizeof(sockaddr_in) || addr->sa_family != AF_INET) {
        API_ERR("Socket %d: invalid argument!\n", sockid);
        return Fail(EAFNOSUPPORT);
    }
    if (s->stream != nullptr) {
        API_ERR("Socket %d: stream already exist!\n", sockid);
        // States below ESTABLISHED mean that an earlier connect is still under way; the others
        // mean that it has already been made.
        return Fail(s->stream->state < TCP_ST_ESTABLISHED ? EALREADY : EISCONN);
    }
    sockaddr_in dst;
    memcpy(&dst, addr, sizeof(dst));
    const uint32_t daddr = dst.sin_addr.s_addr;
    const uint16_t dport = dst.sin_port;
    // Connections are spread over the handle's queues in turn: with queues {1, 3, 5} and used_idx
    // 1 this one gets queue 3. A handle without queues uses 0, which also avoids a division by
    // zero.
    const int q = handle->queue_cnt > 0 ? handle->queues[handle->used_idx % handle->queue_cnt] : 0;
    uint32_t saddr = 0;
    uint16_t sport = 0;
    bool picked = false;
    // The bound source is used only if both its address and its port are set; with either one at 0
    // the route chooses the address and the pool chooses the port.
    if ((s->opts & UTCP_SOCK_OPT_BOUND) != 0 && s->saddr.sin_port != 0 &&
        s->saddr.sin_addr.s_addr != 0) {
        saddr = s->saddr.sin_addr.s_addr;
        sport = s->saddr.sin_port;
        if (!check_ephemeral_port(mgr, saddr, daddr, sport, dport, q, CONFIG.s_hash))
            return Fail(EADDRINUSE);
    } else {
        if (SourceFor(daddr, &saddr) < 0) return Fail(EINVAL);
        int p = get_ephemeral_port(mgr, saddr, daddr, dport, q, CONFIG.s_hash);
        if (p < 0) {
            API_ERR("failed to get saddr for daddr:0x%x\n", daddr);
            return Fail(EBUSY);
        }
        // The pool deals in host order while the stream and slot store network order, hence this
        // conversion and the reverse one when the port is given back.
        sport = htons(static_cast<uint16_t>(p));
        picked = true;
    }
    tcp_stream* st = CreateTCPStream(mgr, s, SOCK_STREAM, saddr, sport, daddr, dport);
    if (st == nullptr) {
        // A port taken for this connect goes back to the range.
        if (picked) put_ephemeral_port(mgr, ntohs(sport));
        API_ERR("Socket %d: failed to create tcp_stream!\n", sockid);
        return Fail(ENOMEM);
    }
    // Only a source chosen here is recorded in the slot; a bound one is there already. The bound
    // flag then keeps utcp_bind from changing it.
    if (picked) {
        s->saddr = Inet(saddr, sport);
        s->opts |= UTCP_SOCK_OPT_BOUND;
        st->is_bound_addr = 1;
    }
    tcp_send_vars* sv = st->send_vars;
    st->hw_queue = q;
    sv->cwnd = 1;
    // Slow start begins at a window of 1 and has its threshold at ten segments, 14600 bytes for an
    // MSS of 1460.
    sv->ssthresh = 10u * sv->mss;
    st->state = TCP_ST_SYN_SENT;
    API_LOG(UTCP_LOG_NOTICE,
            "stream: %u:%u: (STATE: TCP_ST_SYN_SENT),(CURR QUEUE: %d, mctx->used_idx:%d, total q "
            "cnt:%d),cpu %u\n",
            SID(st), q, handle->used_idx, handle->queue_cnt, static_cast<unsigned>(mgr->cpu));
    // The queue number, windows and state are all set by now, because the stream can be processed
    // as soon as it is in connectq.
    sv->on_connectq = 1;
    if (StreamEnqueue(mgr->connectq, st) < 0) {
        API_ERR("Socket %d: failed to enqueue to conenct queue!\n", sockid);
        sv->on_connectq = 0;
        // The socket keeps no link to a stream that goes.
        st->socket = nullptr;
        s->stream = nullptr;
        // Should destroyq be full as well, the stream is destroyed directly, so a failed connect
        // leaves none behind.
        if (StreamEnqueue(mgr->destroyq, st) < 0) DestroyTCPStream(mgr, st);
        mgr->wakeup_flag = 1;
        return Fail(EBUSY);
    }
    mgr->wakeup_flag = 1;
    // The index moves on only after the stream was queued, so a failed connect does not use up a
    // turn. With three queues it runs 0, 1, 2, 0; with fewer than two it stays 0.
    handle->used_idx = handle->queue_cnt < 2
                           ? 0
                           : static_cast<uint16_t>((handle->used_idx + 1) % handle->queue_cnt);
    // The connect goes on without the caller, who can follow it with utcp_sock_is_connected or
    // SO_ERROR.
    if ((s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0) return Fail(EINPROGRESS);
    void (*sleep_us)(unsigned) = g_connect_sleep.load();
    if (sleep_us == nullptr) sleep_us = DefaultSleep;
    // Waits by looking at the state about once per millisecond. The order of the tests counts:
    // CLOSED and the reset in CLOSE_WAIT are sorted out before the general test for unexpected
    // states, and a connection that is up wins over a stop request.
    for (;;) {
        // The stream stays linked while the socket is open: close is the
        // caller's, on this same thread, after we return.
        if (st->state == TCP_ST_ESTABLISHED) return 0;
        if (st->state == TCP_ST_CLOSED)
            return Fail(st->close_reason == TCP_CR_RESET ? ECONNREFUSED : ETIMEDOUT);
        // An RST to the SYN leaves the stream in CLOSE_WAIT: refused.
        if (st->state == TCP_ST_CLOSE_WAIT && st->close_reason == TCP_CR_RESET) return Fail(ECONNREFUSED);
        if (st->state > TCP_ST_ESTABLISHED) {
            API_ERR("Socket %d: weird state %s\n", sockid, TCPStateToString(st));
            return Fail(ENOSYS);
        }
        if (Stopped(handle)) return Fail(EINTR);
        sleep_us(1000);
    }
}

// Returns 1 only in ESTABLISHED. A missing stream, a connect in progress and a peer that has
// closed all give 0, and -1 is kept for a bad socket.
int utcp_sock_is_connected(mctx* handle, int sockid) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (s->stream == nullptr) {
        API_ERR("Stream does not exist\n");
        return 0;
    }
    return s->stream->state == TCP_ST_ESTABLISHED ? 1 : 0;
}

int utcp_close(mctx* handle, int sockid) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    int r;
    switch (s->type) {
        case UTCP_SOCK_LISTENER:
            r = CloseListener(mgr, s);
            break;
        case UTCP_SOCK_EPOLL:
            r = CloseEpollSocket(handle, sockid);
            break;
        case UTCP_SOCK_STREAM:
            r = CloseStream(mgr, s);
            break;
        default:
            r = Fail(EINVAL);
            break;
    }
    // The slot is released even when closing failed, so the id must not be used again after a -1.
    // errno is saved around the release so that the caller sees the reason from the close.
    const int err = errno;
    FreeSocket(handle, sockid, 0);
    errno = err;
    return r;
}

// The variant for tearing a context down: it reads the manager straight from the global table,
// returns without an error when something is already gone, and touches listener slots only.
void utcp_close_listener_at_destroy(mctx* handle, int sockid) {
    utcp_manager* mgr = handle != nullptr && handle->cpu >= 0 && handle->cpu < UTCP_MAX_CPUS
                            ? g_utcp[handle->cpu].load(std::memory_order_acquire)
                            : nullptr;
    if (mgr == nullptr || mgr->smap == nullptr || sockid < 0 || sockid >= mgr->smap_size) return;
    sock_slot* s = &mgr->smap[sockid];
    if (s->type != UTCP_SOCK_LISTENER) return;
    if (s->listener != nullptr) CloseListener(mgr, s);
    FreeSocket(handle, sockid, 0);
}

ssize_t utcp_recv(mctx* handle, int sockid, char* buf, size_t len, int flags) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if ((s->opts & UTCP_SOCK_OPT_ZEROCOPY) != 0) {
        API_ERR("Please use callback model with zerocopy socket\n");
        return Fail(EOPNOTSUPP);
    }
    tcp_stream* st = ReadableStream(s);
    if (st == nullptr) return -1;
    zsock_rcv_queue* q = st->recv_vars->recv_queue;
    const uint64_t have = Buffered(st);
    if (st->state == TCP_ST_CLOSE_WAIT) {
        // Set before the length is known, so errno is ECONNRESET both beside the 0 that marks the
        // end and beside a read that still returns data; look at the return value first.
        errno = ECONNRESET;
        if (have == 0) return 0;
    } else if (have == 0 && (s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0) {
        return Fail(EAGAIN);
    }
    // Peeking is the one flag supported, and it cannot be combined with another.
    if (flags != 0 && flags != MSG_PEEK) return Fail(EINVAL);
    size_t n = 0;
    if (flags == 0) {
        n = static_cast<size_t>(std::min<uint64_t>(len, have));
        // A blocking socket does not wait here either: an empty buffer or a len of 0 gives EAGAIN.
        if (n == 0) return Fail(EAGAIN);
        int64_t got = dequeue_tcp_seg_copy(q, reinterpret_cast<uint8_t*>(buf), n);
        if (got <= 0) return Fail(EAGAIN);
        n = static_cast<size_t>(got);
        AdvertiseWindow(mgr, st);
    } else {
        // A peek is all or nothing: with 100 bytes buffered, asking for 200 gives EAGAIN, unlike a
        // plain read, which would return the 100.
        if (have < len || q == nullptr) return Fail(EAGAIN);
        rcv_seg* seg;
        // Copies from the segments without removing them, so the window stays as it is. For len
        // 1500 over two segments of 1000 bytes it takes 1000 and then 500.
        TAILQ_FOREACH(seg, &q->merged_list, link) {
            if (n >= len) break;
            const size_t take = std::min<size_t>(seg->len, len - n);
            memcpy(buf + n, seg->data, take);
            n += take;
        }
    }
    ReadEvents(mgr, s, st, n > 0);
    if (n == 0) return Fail(EAGAIN);
    return static_cast<ssize_t>(n);
}

int utcp_readv(mctx* handle, int sockid, const iovec* iov, int numiov) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    tcp_stream* st = ReadableStream(s);
    if (st == nullptr) return -1;
    if (st->close_reason != TCP_CR_NOT_CLOSED) {
        API_ERR("tcp stream<%p> is somehow closed.\n", static_cast<void*>(st));
        return Fail(ENOTCONN);
    }
    zsock_rcv_queue* q = st->recv_vars->recv_queue;
    if (q == nullptr) return Fail(EAGAIN);
    if (numiov > 0 && iov == nullptr) return Fail(EFAULT);
    if ((s->opts & UTCP_SOCK_OPT_ZEROCOPY) != 0) {
        // In zero-copy mode the result is the number of entries filled and not a byte count. The
        // entries are passed on as writable although the parameter is const, so the caller's array
        // must not be in read-only memory.
        int filled = numiov > 0 ? dequeue_tcp_seg_iov(q, const_cast<iovec*>(iov), numiov) : -1;
        if (filled <= 0) return Fail(EAGAIN);
        AdvertiseWindow(mgr, st);
        return filled;
    }
    if (st->state == TCP_ST_CLOSE_WAIT) {
        // The end of the stream is a 0 return, here with ENOTCONN where utcp_recv sets ECONNRESET.
        if (q->merged_len == 0) {
            errno = ENOTCONN;
            return 0;
        }
    } else if (q->merged_len == 0 && (s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0) {
        return Fail(EAGAIN);
    }
    int64_t total = 0;
    for (int i = 0; i < numiov; i++) {
        if (iov[i].iov_len == 0) continue;
        // merged_len is read afresh for each entry, as the copy before it has taken bytes out.
        // With 3000 buffered and two entries of 2000, the first gets 2000 and the second 1000, and
        // the short entry ends the loop.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(iov[i].iov_len, q->merged_len));
        if (n == 0) {
            // If earlier entries were filled, the call still returns their total, so errno matters
            // only beside a -1.
            errno = EAGAIN;
            break;
        }
        int64_t got = dequeue_tcp_seg_copy(q, static_cast<uint8_t*>(iov[i].iov_base), n);
        if (got <= 0) {
            errno = EAGAIN;
            break;
        }
        total += got;
        AdvertiseWindow(mgr, st);
        if (static_cast<size_t>(got) < iov[i].iov_len) break;
    }
    ReadEvents(mgr, s, st, total > 0);
    if (total == 0) return Fail(EAGAIN);
    // The total is kept in 64 bits and capped, because the return type is int.
    return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

ssize_t utcp_write(mctx* handle, int sockid, const char* buf, size_t len) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if ((s->opts & UTCP_SOCK_OPT_ZEROCOPY) != 0) {
        API_ERR("Please use callback model with zerocopy sockets\n");
        return Fail(EOPNOTSUPP);
    }
    tcp_stream* st = s->stream;
    if (st == nullptr || !Writable(st)) return Fail(ENOTCONN);
    if (len == 0) return (s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0 ? Fail(EAGAIN) : 0;
    tcp_send_vars* sv = st->send_vars;
    // Read as a signed number, so a window of 2^31 or more counts as no room, just like 0.
    const int32_t wnd = static_cast<int32_t>(sv->snd_wnd);
    if (wnd <= 0) return Fail(EAGAIN);
    if (buf == nullptr) return Fail(EFAULT);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, static_cast<uint32_t>(wnd)));
    // The 0 and 1 say that this is entry 0 of 1, the same pair utcp_writev passes for its arrays.
    const uint32_t got = queue_snd_buf_merge_copy(
        sv->send_queue, reinterpret_cast<const uint8_t*>(buf), n, 0, 1, SegSize(st));
    // snd_wnd is worked out again from the queue's free room after each copy, even one that took
    // nothing, so the next write starts from a current value.
    sv->snd_wnd = zsock_snd_room(sv->send_queue);
    if (got == 0) return Fail(EAGAIN);
    LogIfFull(st);
    QueueSend(mgr, st);
    // Room is left, so a level-triggered socket is told again that it can write.
    if (sv->snd_wnd != 0 && LevelFor(s, UTCP_EPOLLOUT)) Raise(mgr, s, UTCP_EPOLLOUT);
    return got;
}

int utcp_writev(mctx* handle, int sockid, const iovec* iov, int numiov) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    tcp_stream* st = s->stream;
    if (st == nullptr || !Writable(st) || st->close_reason != TCP_CR_NOT_CLOSED)
        return Fail(ENOTCONN);
    const bool nonblock = (s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0;
    tcp_send_vars* sv = st->send_vars;
    zsock_snd_queue* q = sv->send_queue;
    if (numiov > 0 && iov == nullptr) return Fail(EFAULT);
    if ((s->opts & UTCP_SOCK_OPT_ZEROCOPY) != 0) {
        const uint32_t seg = sv->tso_seg_size;
        // While earlier zero-copy data is still held back, no new entry is accepted; the caller
        // gets EAGAIN and the refusal is counted.
        if (check_backlog_queue(q, seg) != 0) {
            q->backlog_busy_cnt++;
            return Fail(EAGAIN);
        }
        if (numiov <= 0) return Fail(EAGAIN);
        int taken = 0;
        for (int i = 0; i < numiov; i++) {
            auto* base = static_cast<uint8_t*>(iov[i].iov_base);
            const uint32_t len =
                static_cast<uint32_t>(std::min<size_t>(iov[i].iov_len, UINT32_MAX));
            // The kind is decided for each entry, so one call may mix memory from the jxbuf area
            // with other memory.
            const int32_t kind = is_jxbuf_mem(reinterpret_cast<uint64_t>(base), len)
                                     ? UTCP_SEG_KIND_JXBUF
                                     : UTCP_SEG_KIND_OTHER;
            int r = queue_snd_buf(q, base, len, seg, kind);
            if (r < 0) {
                q->zc_fail_cnt++;
                // Of the negative results, -2 still counts its entry as taken, but the loop ends.
                // If the second of three entries returns -2 the call returns 2, and the caller
                // must not pass that entry again.
                if (r == -2) taken++;
                break;
            }
            taken++;
        }
        sv->snd_wnd = zsock_snd_room(q);
        // As in utcp_readv, zero-copy mode returns entries and not bytes.
        if (taken == 0) return Fail(EAGAIN);
        QueueSend(mgr, st);
        return taken;
    }
    if (numiov <= 0) return nonblock ? Fail(EAGAIN) : 0;
    const uint32_t seg = SegSize(st);
    int64_t total = 0;
    int last = -1;  // the last entry that was copied into
    for (int i = 0; i < numiov; i++) {
        if (iov[i].iov_len == 0) continue;
        const int32_t wnd = static_cast<int32_t>(sv->snd_wnd);
        if (wnd <= 0) {
            errno = EAGAIN;
            break;
        }
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(iov[i].iov_len, static_cast<uint32_t>(wnd)));
        // The entry's index and the number of entries go along, so the queue can tell whether more
        // of the same write follows and keep its last segment open for it.
        const uint32_t got = queue_snd_buf_merge_copy(
            q, static_cast<const uint8_t*>(iov[i].iov_base), n, i, numiov, seg);
        sv->snd_wnd = zsock_snd_room(q);
        if (got == 0) {
            errno = EAGAIN;
            break;
        }
        last = i;
        total += got;
        LogIfFull(st);
        // A partly copied entry has to end the loop: going on would put the next entry's bytes
        // right after the gap and break the order of the stream.
        if (got < iov[i].iov_len) break;
    }
    // A write that ended before its last entry leaves no segment open.
    if (last >= 0 && last + 1 < numiov) zsock_snd_close_open_seg(q);
    if (total == 0) return nonblock ? Fail(EAGAIN) : 0;
    QueueSend(mgr, st);
    if (sv->snd_wnd != 0 && LevelFor(s, UTCP_EPOLLOUT)) Raise(mgr, s, UTCP_EPOLLOUT);
    return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

int utcp_getsockname(mctx* handle, int sockid, sockaddr* addr, socklen_t* addrlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (s->type == UTCP_SOCK_EPOLL) {
        API_ERR("Invalid socket id: %d\n", sockid);
        return Fail(ENOTSOCK);
    }
    if (addrlen == nullptr || *addrlen == 0) {
        API_ERR("Invalid addrlen: %d\n", addrlen == nullptr ? 0 : static_cast<int>(*addrlen));
        return Fail(EINVAL);
    }
    if (addr == nullptr) return Fail(EFAULT);
    char ip[INET_ADDRSTRLEN] = "";
    // A listener has no stream, so its address comes from the slot as it was bound. A stream
    // socket reports what its connection uses, and before it has one the answer is ENOTCONN, even
    // after a bind.
    if (s->type == UTCP_SOCK_LISTENER) {
        if (utcp_log_wanted(UTCP_LOG_NOTICE))
            inet_ntop(AF_INET, &s->saddr.sin_addr, ip, sizeof(ip));
        API_LOG(UTCP_LOG_NOTICE, "saddr:%s, sport:%d.\n", ip, ntohs(s->saddr.sin_port));
        CopyAddr(s->saddr, addr, addrlen);
        return 0;
    }
    tcp_stream* st = s->stream;
    if (st == nullptr) return Fail(ENOTCONN);
    if (utcp_log_wanted(UTCP_LOG_NOTICE)) inet_ntop(AF_INET, &st->saddr, ip, sizeof(ip));
    API_LOG(UTCP_LOG_NOTICE, "stream: %u:%u saddr:%s, sport:%d.\n", SID(st), ip, ntohs(st->sport));
    CopyAddr(Inet(st->saddr, st->sport), addr, addrlen);
    return 0;
}

int utcp_getpeername(mctx* handle, int sockid, sockaddr* addr, socklen_t* addrlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    if (addrlen == nullptr || *addrlen == 0) {
        API_ERR("Invalid addrlen: %d\n", addrlen == nullptr ? 0 : static_cast<int>(*addrlen));
        return Fail(EINVAL);
    }
    if (s->type == UTCP_SOCK_LISTENER) return Fail(ENOTCONN);
    if (s->type != UTCP_SOCK_STREAM) {
        API_ERR("Invalid socket id: %d\n", sockid);
        return Fail(ENOTSOCK);
    }
    tcp_stream* st = s->stream;
    if (st == nullptr) {
        API_ERR("Stream does not exist\n");
        return Fail(ENOTCONN);
    }
    // Only an established connection has a peer to report; once the peer has closed, CLOSE_WAIT
    // gives ENOTCONN although data may still be readable.
    if (st->state != TCP_ST_ESTABLISHED) return Fail(ENOTCONN);
    if (addr == nullptr) return Fail(EFAULT);
    char ip[INET_ADDRSTRLEN] = "";
    if (utcp_log_wanted(UTCP_LOG_NOTICE)) inet_ntop(AF_INET, &st->daddr, ip, sizeof(ip));
    API_LOG(UTCP_LOG_NOTICE, "stream: %u:%u addr:%s, port:%d.\n", SID(st), ip, ntohs(st->dport));
    CopyAddr(Inet(st->daddr, st->dport), addr, addrlen);
    return 0;
}

int utcp_getsockopt(mctx* handle, int sockid, int level, int optname, void* optval,
                    socklen_t* optlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = StreamOrListenerSlot(handle, sockid, &mgr, ENOTSOCK);
    if (s == nullptr) return -1;
    // SO_ERROR on a stream socket is the one option that can be read.
    if (level != SOL_SOCKET || optname != SO_ERROR || s->type != UTCP_SOCK_STREAM)
        return Fail(ENOSYS);
    tcp_stream* st = s->stream;
    if (st == nullptr) return Fail(EBADF);
    if (optval == nullptr || optlen == nullptr) return Fail(EFAULT);
    if (*optlen < sizeof(int32_t)) return Fail(EINVAL);
    int32_t value;
    int result = 0;
    const uint8_t cr = st->close_reason;
    // The error is derived from the state and close reason on each call and is not cleared by
    // reading, so repeated calls give the same answer until the stream changes.
    if (st->state == TCP_ST_CLOSED &&
        (cr == TCP_CR_CONN_FAIL || cr == TCP_CR_CONN_LOST || cr == TCP_CR_TIMEDOUT)) {
        value = ETIMEDOUT;
    } else if (st->state == TCP_ST_CLOSE_WAIT && cr == TCP_CR_RESET) {
        // Only an RST to our SYN leaves a stream reset in CLOSE_WAIT (a
        // reset after the handshake closes it): the connect was refused, as
        // a blocking connect reports it.
        value = ECONNREFUSED;
    } else if (st->state == TCP_ST_CLOSED && cr == TCP_CR_RESET) {
        value = ECONNRESET;
    } else if (st->state == TCP_ST_SYN_SENT && errno == EINPROGRESS) {
        // This case relies on the calling thread's errno still being what a non-blocking connect
        // left. The value is written and the call returns -1 as well.
        value = EINPROGRESS;
        result = -1;
    } else if (cr == TCP_CR_NOT_CLOSED) {
        value = 0;
    } else {
        // No known outcome fits, so optval and optlen stay untouched.
        return Fail(ENOSYS);
    }
    memcpy(optval, &value, sizeof(value));
    *optlen = sizeof(value);
    return result;
}

int utcp_setsockopt(mctx* handle, int sockid, int level, int optname, const void* optval,
                    socklen_t optlen) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = StreamOrListenerSlot(handle, sockid, &mgr, ENOTSOCK);
    if (s == nullptr) return -1;
    // Other options are accepted without effect, so programs that set common ones keep working; a
    // 0 does not mean that the option was applied.
    if (level != SOL_SOCKET || optname != UTCP_SO_ZC_CALLBACK) return 0;
    if (optlen != sizeof(tcp_stream_cb)) {
        API_ERR("Invalid socket optlen for optname: %d\n", optname);
        return Fail(EINVAL);
    }
    if ((s->opts & UTCP_SOCK_OPT_ZEROCOPY) == 0) return Fail(EOPNOTSUPP);
    // The callbacks live in the stream, so they can be set only once a connect or accept has given
    // the socket one.
    if (s->type != UTCP_SOCK_STREAM || s->stream == nullptr) return Fail(EINVAL);
    if (optval == nullptr) return Fail(EFAULT);
    memcpy(&s->stream->cb, optval, sizeof(tcp_stream_cb));
    mgr->wakeup_flag = 1;
    return 0;
}

int utcp_setsock_nonblock(mctx* handle, int sockid) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = CheckedSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    // With this option utcp_accept returns EAGAIN on an empty queue and utcp_connect returns
    // EINPROGRESS, where both would otherwise wait.
    s->opts |= UTCP_SOCK_OPT_NONBLOCK;
    return 0;
}

int utcp_setsock_zerocopy(mctx* handle, int sockid) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = EndSlot(handle, sockid, &mgr);
    if (s == nullptr) return -1;
    // From now on utcp_recv and utcp_write refuse the socket, and utcp_readv and utcp_writev pass
    // buffers in place of copying. A listener is turned away here; it carries the option only if
    // it was set before utcp_listen.
    s->opts |= UTCP_SOCK_OPT_ZEROCOPY;
    return 0;
}

int utcp_socket_ioctl(mctx* handle, int sockid, int request, void* argp) {
    utcp_manager* mgr = nullptr;
    sock_slot* s = StreamOrListenerSlot(handle, sockid, &mgr, EBADF);
    if (s == nullptr) return -1;
    if (argp == nullptr) return Fail(EFAULT);
    if (request == FIONREAD) {
        // A listener has no byte stream to count.
        if (s->type == UTCP_SOCK_LISTENER) return Fail(EINVAL);
        if (s->stream == nullptr) return Fail(EBADF);
        // Writes exactly four bytes, the amount that can be read now; memcpy puts no demand on the
        // alignment of argp.
        const uint32_t n = static_cast<uint32_t>(Buffered(s->stream));
        memcpy(argp, &n, sizeof(n));
        return 0;
    }
    if (request == FIONBIO) {
        int on;
        memcpy(&on, argp, sizeof(on));
        if (on != 0) s->opts |= UTCP_SOCK_OPT_NONBLOCK;
        return 0;
    }
    return Fail(EINVAL);
}

int utcp_check_port_link_status(uint32_t ip) { return dpdk_link_up_by_ip(ip); }

int utcp_get_out_if(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* gateway) {
    return GetOutputInterface(daddr, saddr, is_gateway, gateway);
}
