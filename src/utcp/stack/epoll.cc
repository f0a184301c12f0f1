// Offers an epoll-like interface on the stack's own sockets. An epoll object holds three rings:
// events raised on the stack ring are moved to the user ring by FlushEpollEvents, while events
// already true at registration go straight to the shadow ring, and utcp_epoll_wait collects from
// the user ring first, then the shadow ring. A bit in the socket's events field marks an event as
// queued, so it is not queued twice before it is collected or dropped. A timed wait sleeps on a
// kernel epoll descriptor that watches one eventfd, which FlushEpollEvents writes to.
// utcp_epoll_map_init has to run before an object can be created.
#define UTCP_LOG_UNIT "utcp_epoll.c"
#include "utcp/stack/epoll.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utcp/port/flow.h"
#include "utcp/base/log.h"
#include "utcp/stack/socket_table.h"
#include "utcp/stack/stack.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

// Shared by the whole process. A null member means the kernel's own call is used.
utcp_epoll_sys_ops g_sys{};

// This and the next two wrappers cover the calls that set an object up; the wait, read, write and
// close calls go directly to the kernel.
int SysEventfd(unsigned int initval, int flags) {
    return g_sys.eventfd != nullptr ? g_sys.eventfd(initval, flags) : eventfd(initval, flags);
}
int SysEpollCreate1(int flags) {
    return g_sys.epoll_create1 != nullptr ? g_sys.epoll_create1(flags) : epoll_create1(flags);
}
int SysEpollCtl(int epfd, int op, int fd, struct epoll_event* event) {
    return g_sys.epoll_ctl != nullptr ? g_sys.epoll_ctl(epfd, op, fd, event) : epoll_ctl(epfd, op, fd, event);
}

// The size must be above 0, which utcp_epoll_create checks. The zeroed memory is already a valid
// empty ring, with start, end and count at 0. On failure nothing stays allocated.
event_queue* CreateQueue(int size) {
    auto* q = static_cast<event_queue*>(calloc(1, sizeof(event_queue)));
    if (q == nullptr) return nullptr;
    q->events = static_cast<utcp_epoll_event_int*>(calloc(static_cast<size_t>(size), sizeof(utcp_epoll_event_int)));
    if (q->events == nullptr) {
        free(q);
        return nullptr;
    }
    q->size = size;
    return q;
}

// Takes null, because an object that failed half-way through creation may lack some rings.
void DestroyQueue(event_queue* q) {
    if (q == nullptr) return;
    free(q->events);
    free(q);
}

// Frees the object, its rings and its descriptors (each may be missing).
void DestroyObject(epoll_obj* ep) {
    DestroyQueue(ep->usr_queue);
    DestroyQueue(ep->usr_shadow_queue);
    DestroyQueue(ep->utcp_queue);
    // A descriptor of -1 was never opened. Zero counts as open, which is why creation sets both to
    // -1 after the zeroing calloc.
    if (ep->evt_fd >= 0) close(ep->evt_fd);
    if (ep->ep_fd >= 0) close(ep->ep_fd);
    free(ep);
}

// Valid ids run from 0 to smap_size - 1; a negative id is refused too, so the result can guard an
// index into smap or ep_map.
bool IdInTable(const utcp_manager* mgr, int id) { return id >= 0 && id < mgr->smap_size; }

// The epoll socket's slot after the checks the ctl and wait calls share:
// null with errno.
sock_slot* EpollSlot(utcp_manager* mgr, int epid) {
    if (!IdInTable(mgr, epid)) {
        UTCP_ERRLOG("Epoll id %d out of range.\n", epid);
        errno = EBADF;
        return nullptr;
    }
    sock_slot* s = &mgr->smap[epid];
    if (s->type == UTCP_SOCK_FREE) {
        errno = EBADF;
        return nullptr;
    }
    // The slot has its epoll type from AllocateSocket on, but gets its object as the last step of
    // creation and loses it in CloseEpollSocket; in between it is refused like a socket of another
    // type.
    if (s->type != UTCP_SOCK_EPOLL || s->ep == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return s;
}

// Moves one event off the front of the ring.
void Pop(event_queue* q) {
    // The caller must know the ring is not empty. In a ring of 4, a start of 3 wraps to 0.
    if (++q->start >= q->size) q->start = 0;
    q->num_events--;
}

// Collects from one ring into events[*n, maxevents).
void Collect(utcp_manager* mgr, epoll_obj* ep, event_queue* q, utcp_epoll_event* events, int maxevents, int* n) {
    // Stops when the caller's array is full and leaves the rest in the ring for the next wait. The
    // count in n carries on from one ring to the next.
    while (q->num_events > 0 && *n < maxevents) {
        const utcp_epoll_event_int& e = q->events[q->start];
        sock_slot* s = IdInTable(mgr, e.sockid) ? &mgr->smap[e.sockid] : nullptr;
        // An event is handed over if its slot is in use, the socket still asks for it and its
        // pending bit is still set. For example, a queued IN is dropped when the socket has since
        // been changed to ask for OUT alone.
        if (s != nullptr && s->type != UTCP_SOCK_FREE && (e.events & s->epoll) != 0 && (e.events & s->events) != 0) {
            events[*n].events = e.events;
            events[*n].data = e.data;
            (*n)++;
            ep->stat_delivered++;
        } else {
            ep->stat_invalidated++;
            const char* name = EventToString(e.events);
            UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "Socket %d: event %s invalidated.\n", e.sockid, name != nullptr ? name : "");
        }
        // Cleared for dropped events as well as delivered ones: while the bit stands,
        // AddEpollEvent takes the event as queued and adds nothing.
        if (s != nullptr) s->events &= ~e.events;
        Pop(q);
    }
}

// The events still queued on an object that goes are never collected: their
// sockets' pending bits are cleared, so those sockets can queue again and
// freed slots can be handed out.
void ForgetQueued(utcp_manager* mgr, const event_queue* q) {
    if (q == nullptr) return;
    // Walks the ring without popping, as it is about to be freed. With size 4, start 3 and two
    // events it visits places 3 and 0.
    for (int i = 0, at = q->start; i < q->num_events; i++, at = at + 1 >= q->size ? 0 : at + 1) {
        const utcp_epoll_event_int& e = q->events[at];
        if (IdInTable(mgr, e.sockid)) mgr->smap[e.sockid].events &= ~e.events;
    }
}

// A blocking accept sleeps on its listener's condition: the interrupt bit
// wakes every such acceptor to look at its queue and the core's stop bits
// again. The listeners come from the listener table, which only the core's
// thread changes: a woken acceptor takes a socket slot at once, and the
// socket table is no place to walk meanwhile.
void WakeBlockedAcceptor(void* value, void*) {
    auto* l = static_cast<listen_ctx*>(value);
    const sock_slot* s = l->socket;
    // Nobody sleeps on a non-blocking listener, so it needs no wake-up.
    if (s == nullptr || (s->opts & UTCP_SOCK_OPT_NONBLOCK) != 0) return;
    // The broadcast is made under the lock so that it cannot fall between an acceptor's look at
    // its queue and its going to sleep.
    pthread_mutex_lock(&l->accept_lock);
    pthread_cond_broadcast(&l->accept_cond);
    pthread_mutex_unlock(&l->accept_lock);
}

void WakeBlockedAcceptors(utcp_manager* mgr) {
    if (mgr->listener_table != nullptr) jxtcp_flow_for_each_listener(mgr->listener_table, WakeBlockedAcceptor, nullptr);
}

}  // namespace

// Copies the table, so the caller's need not outlive the call; null brings the kernel's calls
// back.
void utcp_epoll_set_sys_ops(const utcp_epoll_sys_ops* ops) { g_sys = ops != nullptr ? *ops : utcp_epoll_sys_ops{}; }

int utcp_epoll_map_init(utcp_manager* mgr) {
    const int n = mgr->smap_size;
    // One pointer for each socket slot, indexed by socket id. An empty socket table gives null and
    // is reported as a failure.
    mgr->ep_map = n > 0 ? static_cast<epoll_obj**>(calloc(static_cast<size_t>(n), sizeof(epoll_obj*))) : nullptr;
    if (mgr->ep_map == nullptr) {
        UTCP_ERRLOG("Failed to allocate memory for epoll map per core.\n");
        return -1;
    }
    // An empty range, lowest above highest, so FlushEpollEvents has nothing to visit. The first
    // object sets both ends: with 100 slots, id 7 turns 100 and 0 into 7 and 7.
    mgr->ep_min = n;
    mgr->ep_max = 0;
    // The streams below raise their events through this module from now on.
    utcp_set_event_sink(AddEpollEvent);
    return 0;
}

void utcp_epoll_map_free(utcp_manager* mgr) {
    // Makes a second call, or one after a failed init, do nothing.
    if (mgr->ep_map == nullptr) return;
    for (int i = 0; i < mgr->smap_size; i++) {
        if (mgr->ep_map[i] != nullptr) DestroyObject(mgr->ep_map[i]);
    }
    free(mgr->ep_map);
    mgr->ep_map = nullptr;
}

// Takes a socket slot, the object, its rings and its descriptors in that order, and gives back
// what it has taken when a step fails. The size is a real limit here: it is the number of events
// each of the three rings can hold. Returns the slot's id.
int utcp_epoll_create(mctx* handle, int size) {
    if (handle == nullptr || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    utcp_manager* mgr = handle->cpu >= 0 && handle->cpu < UTCP_MAX_CPUS
                            ? g_utcp[handle->cpu].load(std::memory_order_acquire)
                            : nullptr;
    if (mgr == nullptr || mgr->ep_map == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sock_slot* slot = AllocateSocket(handle, UTCP_SOCK_EPOLL, 0);
    if (slot == nullptr) {
        errno = ENFILE;
        return -1;
    }
    auto* ep = static_cast<epoll_obj*>(calloc(1, sizeof(epoll_obj)));
    if (ep == nullptr) {
        FreeSocket(handle, slot->id, 0);
        errno = ENOMEM;
        return -1;
    }
    // Zero would be a valid descriptor to DestroyObject, so both are marked as not open before
    // anything can fail.
    ep->evt_fd = -1;
    ep->ep_fd = -1;
    ep->usr_queue = CreateQueue(size);
    ep->usr_shadow_queue = CreateQueue(size);
    ep->utcp_queue = CreateQueue(size);
    if (ep->usr_queue == nullptr || ep->usr_shadow_queue == nullptr || ep->utcp_queue == nullptr) {
        DestroyObject(ep);
        FreeSocket(handle, slot->id, 0);
        errno = ENOMEM;
        return -1;
    }
    // Non-blocking, so neither the waiter's read of an empty counter nor the core's write to a
    // full one can hang.
    ep->evt_fd = SysEventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep->evt_fd >= 0) ep->ep_fd = SysEpollCreate1(EPOLL_CLOEXEC);
    if (ep->evt_fd < 0 || ep->ep_fd < 0) {
        // Kept aside because the clean-up makes calls that may change errno.
        int err = errno;
        DestroyObject(ep);
        FreeSocket(handle, slot->id, 0);
        errno = err;
        // This failure returns the negated errno, such as -EMFILE when descriptors run out, while
        // the other failures return -1.
        return -err;
    }
    struct epoll_event kev {};
    kev.events = EPOLLIN;
    kev.data.fd = ep->evt_fd;
    if (SysEpollCtl(ep->ep_fd, EPOLL_CTL_ADD, ep->evt_fd, &kev) != 0) {
        int err = errno;
        UTCP_ERRLOG("[cpu:%d]epoll notify event_fd add failed.<epsocket->id:%d,epsocket:%p,ep:%p,evt_fd:%d,ep_fd:%d>\n",
                    handle->cpu, slot->id, static_cast<void*>(slot), static_cast<void*>(ep), ep->evt_fd, ep->ep_fd);
        // Nothing of the object may outlive the refusal: its descriptors
        // and its slot go back.
        DestroyObject(ep);
        FreeSocket(handle, slot->id, 0);
        errno = err;
        return -1;
    }
    UTCP_DEBUGLOG(UTCP_LOG_EPOLL,
                  "[cpu:%d]epoll structure of size %d created.<epsocket->id:%d, epsocket:%p,ep:%p,evt_fd:%d,ep_fd:%d>\n",
                  handle->cpu, size, slot->id, static_cast<void*>(slot), static_cast<void*>(ep), ep->evt_fd, ep->ep_fd);
    // The object is entered in the map and the slot only now that it is complete. The range from
    // ep_min to ep_max is widened to cover it, as FlushEpollEvents looks nowhere else.
    mgr->ep_map[slot->id] = ep;
    if (slot->id < mgr->ep_min) mgr->ep_min = slot->id;
    if (slot->id > mgr->ep_max) mgr->ep_max = slot->id;
    slot->ep = ep;
    return slot->id;
}

// The flag is checked but changes nothing: utcp_epoll_create opens both descriptors close-on-exec
// in either case.
int utcp_epoll_create1(mctx* handle, int flags) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (flags != 0 && flags != EPOLL_CLOEXEC) {
        UTCP_ERRLOG("[CPU %d] Invalid flags for %s set!\n", handle->cpu, "utcp_epoll_create1");
        errno = EINVAL;
        return -1;
    }
    utcp_conf conf{};
    utcp_getconf(&conf);
    // A max_concurrency of 10000 gives rings of 30000 events; a value of 0 gives size 0, which
    // utcp_epoll_create refuses with EINVAL.
    return utcp_epoll_create(handle, 3 * conf.max_concurrency);
}

// The registration is kept in the socket's own slot, so a socket belongs to one epoll object at a
// time, and adding it to a second one fails with EEXIST.
int utcp_epoll_ctl(mctx* handle, int epid, int op, int sockid, const utcp_epoll_event* event) {
    utcp_manager* mgr = GetUTCPManager(handle);
    if (mgr == nullptr) return -1;
    if (!IdInTable(mgr, epid)) {
        UTCP_ERRLOG("Epoll id %d out of range.\n", epid);
        errno = EBADF;
        return -1;
    }
    if (!IdInTable(mgr, sockid)) {
        UTCP_ERRLOG("Socket id %d out of range.\n", sockid);
        errno = EBADF;
        return -1;
    }
    sock_slot* eps = EpollSlot(mgr, epid);
    if (eps == nullptr) return -1;
    if (event == nullptr && op != UTCP_EPOLL_CTL_DEL) {
        errno = EINVAL;
        return -1;
    }
    sock_slot* s = &mgr->smap[sockid];
    switch (op) {
    case UTCP_EPOLL_CTL_ADD:
    case UTCP_EPOLL_CTL_MOD:
        if (op == UTCP_EPOLL_CTL_ADD && s->epoll != 0) {
            errno = EEXIST;
            return -1;
        }
        if (op == UTCP_EPOLL_CTL_MOD && s->epoll == 0) {
            errno = ENOENT;
            return -1;
        }
        s->epoll_id = epid;
        s->ep_data = event->data;
        // ERR and HUP are always asked for. This also keeps the mask of a registered socket from
        // being 0, the value the checks above and below take as not registered.
        s->epoll = event->events | UTCP_EPOLLERR | UTCP_EPOLLHUP;
        if (op == UTCP_EPOLL_CTL_ADD) {
            UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "[cpu%d]Adding socket %d(%p),type %d, ET: %u, IN: %u, OUT: %u to epoll %d(%p)\n",
                          handle->cpu, sockid, static_cast<void*>(s), s->type, (s->epoll & UTCP_EPOLLET) != 0,
                          (s->epoll & UTCP_EPOLLIN) != 0, (s->epoll & UTCP_EPOLLOUT) != 0, epid,
                          static_cast<void*>(eps->ep));
        }
        // Data that came in before the registration raises no new event, so what is already true
        // of the stream is queued now.
        if (s->type == UTCP_SOCK_STREAM) RaisePendingStreamEvents(eps->ep, s);
        return 0;
    case UTCP_EPOLL_CTL_DEL:
        if (s->epoll == 0) {
            errno = ENOENT;
            return -1;
        }
        // Events already queued are dropped at collection.
        s->epoll = 0;
        return 0;
    default:
        return 0;
    }
}

void RaisePendingStreamEvents(epoll_obj* ep, sock_slot* socket) {
    if (ep == nullptr || socket == nullptr) return;
    tcp_stream* stream = socket->stream;
    // Relies on the order of the state values: states below ESTABLISHED have nothing to report
    // yet.
    if (stream == nullptr || stream->state < TCP_ST_ESTABLISHED) return;
    UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "stream: %u:%u at state %s\n", stream->id >> 24, stream->id & 0xffffff,
                  TCPStateToString(stream));
    if ((socket->epoll & UTCP_EPOLLIN) != 0) {
        const zsock_rcv_queue* rq = stream->recv_vars != nullptr ? stream->recv_vars->recv_queue : nullptr;
        const bool data = rq != nullptr && rq->merged_len > 0;
        if (data) {
            UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "Socket %d: Has existing payloads\n", socket->id);
            AddEpollEvent(ep, UTCP_EPOLL_SHADOW_QUEUE, socket, UTCP_EPOLLIN);
        } else if (stream->state == TCP_ST_CLOSE_WAIT) {
            UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "Socket %d: Waiting for close\n", socket->id);
            AddEpollEvent(ep, UTCP_EPOLL_SHADOW_QUEUE, socket, UTCP_EPOLLIN);
        }
    }
    if ((socket->epoll & UTCP_EPOLLOUT) != 0) {
        const tcp_send_vars* sv = stream->send_vars;
        // A zero send window holds the write event back. A stream that has no send queue counts as
        // writable.
        const bool full = sv != nullptr && sv->send_queue != nullptr && sv->snd_wnd == 0;
        if (!full) {
            UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "Socket %d: Adding write event\n", socket->id);
            AddEpollEvent(ep, UTCP_EPOLL_SHADOW_QUEUE, socket, UTCP_EPOLLOUT);
        }
    }
}

// Returns 0 when the event was queued or was pending already, and -1 for a null argument, an empty
// event, an unknown queue or a full ring.
int AddEpollEvent(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event) {
    if (ep == nullptr || socket == nullptr || event == 0) return -1;
    ep->stat_raise++;
    // Two INs raised before a wait thus take one place in the ring; stat_raise counts both and
    // stat_queued one.
    if ((socket->events & event) != 0) return 0;
    event_queue* q = nullptr;
    switch (queue_type) {
    case UTCP_EPOLL_USER_QUEUE:
        q = ep->usr_queue;
        break;
    case UTCP_EPOLL_SHADOW_QUEUE:
        q = ep->usr_shadow_queue;
        break;
    case UTCP_EPOLL_STACK_QUEUE:
        q = ep->utcp_queue;
        break;
    default:
        UTCP_ERRLOG("Non-existing event queue type!\n");
        return -1;
    }
    // Nothing has been changed at this point, and the pending bit is still clear, so a later raise
    // can try again.
    if (q->num_events >= q->size) {
        UTCP_ERRLOG("Exceeded epoll event queue! num_events: %d, size: %d\n", q->num_events, q->size);
        return -1;
    }
    utcp_epoll_event_int& e = q->events[q->end];
    e.events = event;
    // The user's data is copied when the event is raised; a later change through utcp_epoll_ctl
    // does not reach entries already queued.
    e.data = socket->ep_data;
    e.sockid = socket->id;
    if (++q->end >= q->size) q->end = 0;
    q->num_events++;
    socket->events |= event;
    ep->stat_queued++;
    return 0;
}

// Returns the number of events collected, which may be 0 after a time-out or when the queued
// events were all dropped. A timeout of 0 collects what is there without sleeping. The stack ring
// is not read here: its events count once FlushEpollEvents has moved them.
int utcp_epoll_wait(mctx* handle, int epid, utcp_epoll_event* events, int maxevents, int timeout_ms) {
    utcp_manager* mgr = GetUTCPManager(handle);
    if (mgr == nullptr) return -1;
    sock_slot* eps = EpollSlot(mgr, epid);
    if (eps == nullptr) return -1;
    if (events == nullptr || maxevents <= 0) {
        errno = EINVAL;
        return -1;
    }
    epoll_obj* ep = eps->ep;
    ep->stat_wait++;
    if (timeout_ms != 0) {
        // The rings have no locks: a sleeping wait belongs to the thread that
        // runs the core, like every other call on them.
        const thread_context* ctx = mgr->ctx;
        if (ctx == nullptr || !pthread_equal(ctx->thread, pthread_self())) {
            errno = EPERM;
            return -1;
        }
        ep->stat_wait_timed++;
        // Tells FlushEpollEvents that a write to the eventfd is wanted.
        ep->waiting = 1;
        struct epoll_event kev[10];
        // A failed wait counts as a time-out.
        if (epoll_wait(ep->ep_fd, kev, 10, timeout_ms) > 0) {
            uint64_t counter = 0;
            // The read sets the counter back to 0, however many writes it holds. Left unread, it
            // would keep the descriptor ready and end the next sleep at once.
            if (read(ep->evt_fd, &counter, sizeof(counter)) < 0) {
                // Non-blocking: nothing to read is no failure.
            }
            ep->waiting = 0;
        }
    }
    int n = 0;
    Collect(mgr, ep, ep->usr_queue, events, maxevents, &n);
    Collect(mgr, ep, ep->usr_shadow_queue, events, maxevents, &n);
    return n;
}

// Takes the epoll object away but leaves the socket slot allocated and of its epoll type.
int CloseEpollSocket(mctx* handle, int epid) {
    utcp_manager* mgr = GetUTCPManager(handle);
    if (mgr == nullptr) return -1;
    if (!IdInTable(mgr, epid)) {
        errno = EBADF;
        return -1;
    }
    sock_slot* s = &mgr->smap[epid];
    epoll_obj* ep = s->type == UTCP_SOCK_EPOLL ? s->ep : nullptr;
    if (ep == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Has to come before DestroyObject, which frees the rings these calls walk.
    ForgetQueued(mgr, ep->usr_queue);
    ForgetQueued(mgr, ep->usr_shadow_queue);
    ForgetQueued(mgr, ep->utcp_queue);
    DestroyObject(ep);
    mgr->ep_map[epid] = nullptr;
    s->ep = nullptr;
    // The end moves by one, without a search for the next object: with objects 3 and 7, closing 7
    // leaves 3 to 6. The range may cover empty places, which FlushEpollEvents skips.
    if (epid == mgr->ep_max && epid > 0) mgr->ep_max = epid - 1;
    if (epid == mgr->ep_min && epid < mgr->ep_max) mgr->ep_min = epid + 1;
    return 0;
}

// Matches one exact value. Several bits together give null, which Collect prints as an empty name.
const char* EventToString(uint32_t event) {
    switch (event) {
    case UTCP_EPOLLNONE:
        return "NONE";
    case UTCP_EPOLLIN:
        return "IN";
    case UTCP_EPOLLPRI:
        return "PRI";
    case UTCP_EPOLLOUT:
        return "OUT";
    case UTCP_EPOLLERR:
        return "ERR";
    case UTCP_EPOLLHUP:
        return "HUP";
    case UTCP_EPOLLRDHUP:
        return "RDHUP";
    default:
        return nullptr;
    }
}

// Moves the raised events to where utcp_epoll_wait collects them and wakes the waiters. The two
// times serve the log line, and cur_ts is also kept as the time of the last event.
void FlushEpollEvents(utcp_manager* mgr, uint32_t cur_ts, uint32_t prev_ts) {
    const bool interrupt = mgr->ctx != nullptr && (mgr->ctx->flags & UTCP_CTX_INTERRUPT) != 0;
    // Done before the map is looked at, since acceptors can be blocked on a core that has no epoll
    // map.
    if (interrupt) WakeBlockedAcceptors(mgr);
    if (mgr->ep_map == nullptr) return;
    // Keeps the index inside ep_map, which has smap_size places.
    const int hi = mgr->ep_max < mgr->smap_size ? mgr->ep_max : mgr->smap_size - 1;
    for (int id = mgr->ep_min; id <= hi; id++) {
        epoll_obj* ep = mgr->ep_map[id];
        if (ep == nullptr) continue;
        event_queue* from = ep->utcp_queue;
        event_queue* to = ep->usr_queue;
        // What does not fit in the user ring stays on the stack ring for the next flush. The
        // pending bits stay set, as the events are moved and not yet collected.
        while (from->num_events > 0 && to->num_events < to->size) {
            to->events[to->end] = from->events[from->start];
            if (++to->end >= to->size) to->end = 0;
            to->num_events++;
            Pop(from);
        }
        const uint64_t one = 1;
        // The shadow ring counts too, because a wait collects from both.
        if (ep->waiting != 0 && (to->num_events > 0 || ep->usr_shadow_queue->num_events > 0)) {
            mgr->epoll_broadcasts++;
            UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "Broadcasting events. num: %d, cur_ts: %u, prev_ts: %u\n",
                          to->num_events + ep->usr_shadow_queue->num_events, cur_ts, prev_ts);
            mgr->ts_last_event = cur_ts;
            ep->stat_wakeup++;
            if (write(ep->evt_fd, &one, sizeof(one)) < 0) {
                // The counter is saturated: the waiter wakes anyway.
            }
        }
        // An interrupt wakes the waiter even with nothing to collect. If the write above was made
        // as well, the counter stands at 2 and a single read clears it.
        if (interrupt && ep->waiting != 0) {
            if (write(ep->evt_fd, &one, sizeof(one)) < 0) {
                // As above.
            }
        }
    }
}
