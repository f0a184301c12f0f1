// Event polling of the stack's own sockets. An epoll object is a socket of
// the core's table (type epoll) that gathers readiness events of stream and
// listening sockets of the same core into three bounded rings: the stack
// raises into the stack ring, the socket calls re-raise into the shadow
// ring, and the run loop's flush step moves stack events into the user ring
// the application reads first. An event kind is queued at most once per
// socket until it is collected (the slot's pending bits).
//
// Threads: the rings, counters and slot fields have no locks; every call is
// made on the thread that runs the core's stack loop. A wait with a time-out
// other than 0 is made only on that thread too (from any other thread it is
// refused with EPERM): it sleeps in the kernel on the object's descriptor,
// which the loop's flush writes, so on the core's thread it ends at its
// time-out unless the descriptor was written before the wait began.
#pragma once

#include <cstdint>

#include "utcp/port/context.h"

// Event bits (the Linux values).
constexpr uint32_t UTCP_EPOLLNONE = 0x0;
constexpr uint32_t UTCP_EPOLLIN = 0x1;
constexpr uint32_t UTCP_EPOLLPRI = 0x2;
constexpr uint32_t UTCP_EPOLLOUT = 0x4;
constexpr uint32_t UTCP_EPOLLERR = 0x8;
constexpr uint32_t UTCP_EPOLLHUP = 0x10;
constexpr uint32_t UTCP_EPOLLRDHUP = 0x2000;
constexpr uint32_t UTCP_EPOLLET = 1u << 31;

// utcp_epoll_ctl operations.
constexpr int UTCP_EPOLL_CTL_ADD = 1;
constexpr int UTCP_EPOLL_CTL_DEL = 2;
constexpr int UTCP_EPOLL_CTL_MOD = 3;

// The rings of an object, by AddEpollEvent's queue type.
enum utcp_event_queue_type {
    UTCP_EPOLL_USER_QUEUE = 0,
    UTCP_EPOLL_SHADOW_QUEUE = 1,
    UTCP_EPOLL_STACK_QUEUE = 2,
};

// An event as the application collects it: the bits, then the user data.
struct __attribute__((packed)) utcp_epoll_event {
    uint32_t events;
    uint64_t data;
};
static_assert(sizeof(utcp_epoll_event) == 12);

// A queued event: bits, the user data at queueing, the socket id.
struct __attribute__((packed)) utcp_epoll_event_int {
    uint32_t events;
    uint64_t data;
    int32_t sockid;
};

// One ring; indices wrap to 0 at size.
struct event_queue {
    utcp_epoll_event_int* events;
    int32_t start;  // next to collect
    int32_t end;    // next free place
    int32_t size;
    int32_t num_events;
};

struct epoll_obj {
    event_queue* usr_queue;
    event_queue* usr_shadow_queue;
    event_queue* utcp_queue;
    uint8_t waiting;  // a timed wait sleeps
    uint64_t stat_wait;
    uint64_t stat_wait_timed;
    uint64_t stat_wakeup;
    uint64_t stat_raise;
    uint64_t stat_queued;
    uint64_t stat_invalidated;
    uint64_t stat_delivered;
    int evt_fd;  // written by the loop's flush
    int ep_fd;   // the kernel epoll descriptor watching evt_fd
};

// A new epoll socket whose rings hold size events each: its id, or -1 with
// errno (EINVAL, ENFILE, ENOMEM or the descriptor's error).
int utcp_epoll_create(mctx* handle, int size);
// Flags 0 or EPOLL_CLOEXEC; rings of 3 x max_concurrency events.
int utcp_epoll_create1(mctx* handle, int flags);
// ADD, DEL or MOD of a socket of the same core; 0 or -1 with errno. An
// unknown operation changes nothing and answers 0. event may be null for DEL.
int utcp_epoll_ctl(mctx* handle, int epid, int op, int sockid, const utcp_epoll_event* event);
// Collects up to maxevents (user ring, then shadow ring): the number
// written, or -1 with errno. See the header comment for time-outs.
int utcp_epoll_wait(mctx* handle, int epid, utcp_epoll_event* events, int maxevents, int timeout_ms);
// Destroys the object of an epoll socket (its slot stays for the close to
// free): 0, or -1 with errno.
int CloseEpollSocket(mctx* handle, int epid);

// Queues one event of the socket on the ring: 0, or -1 when refused. An
// event whose bits are already pending on the socket queues nothing (0).
int AddEpollEvent(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event);
// Queues on the shadow ring what a registered stream socket already has
// (data to read, a peer's close, room to write).
void RaisePendingStreamEvents(epoll_obj* ep, sock_slot* socket);
// The name of a single event bit; null for anything else.
const char* EventToString(uint32_t event);

// The flush step of the core's run loop: stack events into the user rings,
// and the eventfd written for objects with a waiter and events to collect.
// When the context's interrupt bit is set, also for every waiter, and every
// blocking listener's accept condition is broadcast under its accept lock.
void FlushEpollEvents(utcp_manager* mgr, uint32_t cur_ts, uint32_t prev_ts);

// The core's epoll map (max_concurrency entries, the id range empty): 0 or
// -1 (logged); and its release with every object left in it.
int utcp_epoll_map_init(utcp_manager* mgr);
void utcp_epoll_map_free(utcp_manager* mgr);

// The kernel calls an object's creation makes, replaceable by tests (a null
// member keeps the system's).
struct utcp_epoll_sys_ops {
    int (*eventfd)(unsigned int initval, int flags);
    int (*epoll_create1)(int flags);
    int (*epoll_ctl)(int epfd, int op, int fd, struct epoll_event* event);
};
void utcp_epoll_set_sys_ops(const utcp_epoll_sys_ops* ops);
