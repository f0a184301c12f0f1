// Event polling on a core fixture's manager (no EAL): creation, registration,
// queueing, the flush step and collection.
#include "utcp/stack/epoll.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "utcp/testing/core_fixture.h"
#include "utcp/base/log.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/stack/socket_table.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace {

using utcp_test::CoreFixture;
using utcp_test::LogCapture;

// The count includes the "." and ".." entries and the descriptor opendir itself holds, a constant
// surplus. Only a comparison of two calls means anything, not the number itself.
int OpenFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

// Each test gets a fresh core of 8 slots. Slots are handed out from id 0 upwards, so tests can
// predict ids as long as they count every allocation, epoll objects included.
class UtcpEpoll : public testing::Test {
protected:
    void SetUp() override {
        // Set before the two init calls, because the socket table and the epoll map are sized from
        // it.
        CONFIG.max_concurrency = 8;
        ASSERT_TRUE(core_.ok);
        // Makes the test thread the core's own thread. Without it the timed waits below would be
        // refused with EPERM.
        core_.ctx.thread = pthread_self();
        core_.mgr.ctx = &core_.ctx;
        ASSERT_EQ(utcp_socket_table_init(&core_.mgr), 0);
        ASSERT_EQ(utcp_epoll_map_init(&core_.mgr), 0);
    }
    void TearDown() override {
        // The system calls are put back first, so a test that stopped early leaves no refusing
        // stub to the next one. The epoll map goes before the socket table, since events left in
        // its rings name slots by id.
        utcp_epoll_set_sys_ops(nullptr);
        utcp_epoll_map_free(&core_.mgr);
        utcp_socket_table_free(&core_.mgr);
    }

    mctx* h() { return &core_.handle; }
    epoll_obj* Ep(int id) { return core_.mgr.ep_map[id]; }

    // A stream socket in the state, with data to read and room to write as
    // asked.
    sock_slot* Stream(uint8_t state, uint64_t readable = 0, bool send_full = false) {
        // The fixture owns the stream, not the slot, so FreeSocket in a test leaves this memory
        // alone and the pointers between its parts stay valid until the fixture dies.
        auto* n = new Owned;
        n->stream.state = state;
        n->stream.recv_vars = &n->rv;
        n->stream.send_vars = &n->sv;
        n->rq.merged_len = readable;
        // No queue at all stands for nothing to read. On the send side it is the other way round:
        // a null queue counts as room to write, while an empty queue against a window of 0 counts
        // as full.
        n->rv.recv_queue = readable > 0 ? &n->rq : nullptr;
        n->sv.send_queue = send_full ? &n->sq : nullptr;
        n->sv.snd_wnd = 0;
        owned_.emplace_back(n);
        // Takes the first free slot without the map lock. The caller must leave a slot free, as
        // the result is used at once.
        sock_slot* s = AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
        s->stream = &n->stream;
        n->stream.socket = s;
        return s;
    }
    int Register(int epid, sock_slot* s, uint32_t bits, uint64_t data) {
        utcp_epoll_event ev{bits, data};
        return utcp_epoll_ctl(h(), epid, UTCP_EPOLL_CTL_ADD, s->id, &ev);
    }
    // Collects with time-out 0, so it never sleeps. A refused wait gives -1, the loop then runs
    // zero times, and the result is as empty as that of a wait with nothing to collect.
    std::vector<std::pair<uint32_t, uint64_t>> Wait(int epid, int max) {
        std::vector<utcp_epoll_event> evs(static_cast<size_t>(max));
        int n = utcp_epoll_wait(h(), epid, evs.data(), max, 0);
        std::vector<std::pair<uint32_t, uint64_t>> out;
        // The event struct is packed, and emplace_back takes references, which cannot bind to
        // packed fields. The braces make plain copies first.
        for (int i = 0; i < n; i++) out.emplace_back(uint32_t{evs[i].events}, uint64_t{evs[i].data});
        return out;
    }

    // All parts of one stream in a single heap block. The vector holds pointers to these blocks,
    // so its growth does not move a stream a slot already points to.
    struct Owned {
        tcp_stream stream{};
        tcp_recv_vars rv{};
        tcp_send_vars sv{};
        zsock_rcv_queue rq{};
        zsock_snd_queue sq{};
    };
    std::vector<std::unique_ptr<Owned>> owned_;
    // Declared after owned_, so it is destroyed first and the streams outlive the core whose slots
    // point to them. The 3 is the CPU number seen in the log lines.
    CoreFixture core_{3, {0}, 30720, 32767, false};
};

TEST_F(UtcpEpoll, CreateRefusals) {
    LogCapture log;
    struct Row {
        const char* name;
        int rc;
    };
    // Cleared before each call, so that an error left by the previous one cannot satisfy the next
    // check.
    errno = 0;
    EXPECT_EQ(utcp_epoll_create(h(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(utcp_epoll_create(nullptr, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(utcp_epoll_create1(h(), 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Has("0|[CPU 3] Invalid flags for utcp_epoll_create1 set!\n"));
    errno = 0;
    EXPECT_EQ(utcp_epoll_create1(nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // EPOLL_CLOEXEC is accepted: rings of 3 x max_concurrency.
    int id = utcp_epoll_create1(h(), EPOLL_CLOEXEC);
    // Id 0 also shows that the refusals above took no slot: one taken and given back would have
    // gone to the tail of the free list, and this id would be higher.
    ASSERT_EQ(id, 0);
    // 3 x 8 = 24 for each of the three rings.
    EXPECT_EQ(Ep(id)->usr_queue->size, 24);
    EXPECT_EQ(Ep(id)->usr_shadow_queue->size, 24);
    EXPECT_EQ(Ep(id)->utcp_queue->size, 24);
    EXPECT_EQ(core_.mgr.smap[id].type, UTCP_SOCK_EPOLL);
}

// A refused registration of the event descriptor leaves nothing behind:
// the object, both descriptors and the slot go back.
int RefuseCtl(int, int, int, struct epoll_event*) {
    errno = ENOMEM;
    return -1;
}

// Fails as the system call does, with -1 and errno. EMFILE differs from the ENFILE of the next
// stub, so the test can tell which call's error came back.
int RefuseEventfd(unsigned int, int) {
    errno = EMFILE;
    return -1;
}
int RefuseEpollCreate(int) {
    errno = ENFILE;
    return -1;
}

// Goes through the three kernel calls of a creation, failing one at a time. The first two give the
// negated errno, the registration gives -1, and after each the descriptors and slots are counted
// again.
TEST_F(UtcpEpoll, FailedEventfdRegistrationFreesEverything) {
    // A descriptor that cannot be made: the negated error, nothing kept.
    for (const utcp_epoll_sys_ops& ops : {utcp_epoll_sys_ops{RefuseEventfd, nullptr, nullptr},
                                          utcp_epoll_sys_ops{nullptr, RefuseEpollCreate, nullptr}}) {
        utcp_epoll_set_sys_ops(&ops);
        const int fds = OpenFds();
        // The member that is set tells which call fails: eventfd gives -EMFILE, otherwise
        // epoll_create1 gives -ENFILE.
        const int want = ops.eventfd != nullptr ? -EMFILE : -ENFILE;
        EXPECT_EQ(utcp_epoll_create(h(), 4), want);
        EXPECT_EQ(OpenFds(), fds);
        // All 8 slots are free again, but in a new order: the one just tried now stands at the
        // tail.
        EXPECT_EQ(core_.mgr.free_smap_cnt, 8);
    }

    utcp_epoll_sys_ops ops{};
    // The other two members stay null, so real descriptors are made before the registration fails.
    // That gives the count below something to catch if one is left open.
    ops.epoll_ctl = RefuseCtl;
    utcp_epoll_set_sys_ops(&ops);
    const int fds = OpenFds();
    LogCapture log;
    EXPECT_EQ(utcp_epoll_create(h(), 4), -1);
    // Slots 0 and 1 went to the tail above.
    EXPECT_EQ(log.CountPrefix("0|[cpu:3]epoll notify event_fd add failed.<epsocket->id:2,"), 1);
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(core_.mgr.free_smap_cnt, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(core_.mgr.smap[i].type, UTCP_SOCK_FREE);
        EXPECT_EQ(core_.mgr.ep_map[i], nullptr);
    }
    // A minimum above the maximum is how the manager marks an empty id range.
    EXPECT_GT(core_.mgr.ep_min, core_.mgr.ep_max);
    utcp_epoll_set_sys_ops(nullptr);
    // With the system's calls back, creation works on the same table. Slots 0, 1 and 2 are at the
    // tail by now, so this one takes slot 3.
    EXPECT_GE(utcp_epoll_create(h(), 4), 0);
}

// The rows run in order on one socket and build on each other: ADD makes the registration that the
// second ADD and MOD meet, and the last DEL takes it away. Moving a row changes the answers of
// those after it.
TEST_F(UtcpEpoll, ControlTable) {
    int epid = utcp_epoll_create(h(), 4);
    ASSERT_GE(epid, 0);
    // In this state registration finds nothing to raise, so the rings play no part in the table.
    sock_slot* s = Stream(TCP_ST_SYN_SENT);
    sock_slot* other = AllocateSocket(h(), UTCP_SOCK_LISTENER, 0);
    // The object, the stream and the listener hold slots 0, 1 and 2, so 7, the last id of the
    // table, is still free. Id 8 in the rows is the first one outside it.
    const int free_id = 7;
    utcp_epoll_event ev{UTCP_EPOLLIN, 5};
    struct Row {
        const char* name;
        int epid;
        int op;
        int sockid;
        const utcp_epoll_event* ev;
        int rc;
        int err;
        const char* line;
    };
    // A free slot answers EBADF like an id out of range, while a slot in use by another type
    // answers EINVAL.
    const std::vector<Row> rows = {
        {"MOD unregistered", epid, UTCP_EPOLL_CTL_MOD, s->id, &ev, -1, ENOENT, nullptr},
        {"DEL unregistered", epid, UTCP_EPOLL_CTL_DEL, s->id, nullptr, -1, ENOENT, nullptr},
        {"ADD", epid, UTCP_EPOLL_CTL_ADD, s->id, &ev, 0, 0, nullptr},
        {"ADD twice", epid, UTCP_EPOLL_CTL_ADD, s->id, &ev, -1, EEXIST, nullptr},
        {"MOD", epid, UTCP_EPOLL_CTL_MOD, s->id, &ev, 0, 0, nullptr},
        {"unknown operation", epid, 9, s->id, &ev, 0, 0, nullptr},
        {"no event for ADD", epid, UTCP_EPOLL_CTL_ADD, other->id, nullptr, -1, EINVAL, nullptr},
        {"epoll id out of range", 8, UTCP_EPOLL_CTL_ADD, s->id, &ev, -1, EBADF, "0|Epoll id 8 out of range.\n"},
        {"socket id out of range", epid, UTCP_EPOLL_CTL_ADD, -1, &ev, -1, EBADF, "0|Socket id -1 out of range.\n"},
        {"epoll slot free", free_id, UTCP_EPOLL_CTL_ADD, s->id, &ev, -1, EBADF, nullptr},
        {"epoll slot not epoll", other->id, UTCP_EPOLL_CTL_ADD, s->id, &ev, -1, EINVAL, nullptr},
        {"DEL", epid, UTCP_EPOLL_CTL_DEL, s->id, nullptr, 0, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(utcp_epoll_ctl(h(), r.epid, r.op, r.sockid, r.ev), r.rc);
        EXPECT_EQ(errno, r.err);
        if (r.line != nullptr) {
            EXPECT_TRUE(log.Has(r.line)) << testing::PrintToString(log.Lines());
        }
        if (std::string(r.name) == "ADD") {
            // The mask asked for was IN alone. ERR and HUP are added by the registration itself.
            EXPECT_EQ(s->epoll, UTCP_EPOLLIN | UTCP_EPOLLERR | UTCP_EPOLLHUP);
            EXPECT_EQ(s->epoll_id, epid);
            EXPECT_EQ(s->ep_data, 5u);
        }
    }
    EXPECT_EQ(s->epoll, 0u);
    // An exiting context refuses the call with EPERM, the answer GetUTCPManager gives, although
    // the arguments are the same ones that worked in the ADD row.
    core_.ctx.flags = UTCP_CTX_EXITING;
    errno = 0;
    EXPECT_EQ(utcp_epoll_ctl(h(), epid, UTCP_EPOLL_CTL_ADD, s->id, &ev), -1);
    EXPECT_EQ(errno, EPERM);
    core_.ctx.flags = 0;
}

// What a stream already has is queued at registration on the shadow ring.
TEST_F(UtcpEpoll, RegistrationRaisesPendingStreamEvents) {
    int epid = utcp_epoll_create(h(), 4);
    struct Row {
        const char* name;
        uint8_t state;
        uint64_t readable;
        bool send_full;
        uint32_t mask;
        std::vector<uint32_t> queued;
    };
    // CLOSE_WAIT raises IN with no data, so that a reader learns of the peer's close. SYN_RCVD
    // raises nothing even with 10 bytes readable.
    const std::vector<Row> rows = {
        {"established with data, IN", TCP_ST_ESTABLISHED, 100, false, UTCP_EPOLLIN, {UTCP_EPOLLIN}},
        {"established without data, IN", TCP_ST_ESTABLISHED, 0, false, UTCP_EPOLLIN, {}},
        {"close-wait without data, IN", TCP_ST_CLOSE_WAIT, 0, false, UTCP_EPOLLIN, {UTCP_EPOLLIN}},
        {"full send buffer, OUT", TCP_ST_ESTABLISHED, 0, true, UTCP_EPOLLOUT, {}},
        {"room to write, IN and OUT", TCP_ST_ESTABLISHED, 10, false, UTCP_EPOLLIN | UTCP_EPOLLOUT,
         {UTCP_EPOLLIN, UTCP_EPOLLOUT}},
        {"not yet established", TCP_ST_SYN_RCVD, 10, false, UTCP_EPOLLIN | UTCP_EPOLLOUT, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sock_slot* s = Stream(r.state, r.readable, r.send_full);
        ASSERT_EQ(Register(epid, s, r.mask, 42), 0);
        std::vector<uint32_t> got;
        event_queue* q = Ep(epid)->usr_shadow_queue;
        while (q->num_events > 0) {
            EXPECT_EQ(q->events[q->start].sockid, s->id);
            EXPECT_EQ(q->events[q->start].data, 42u);
            got.push_back(q->events[q->start].events);
            // Collected by hand, with the index wrapping as the ring does. The rows queue 1, 1 and
            // 2 events, four in all, so on this ring of 4 the start ends at 0 again.
            q->start = (q->start + 1) % q->size;
            q->num_events--;
        }
        EXPECT_EQ(got, r.queued);
        EXPECT_EQ(Ep(epid)->usr_queue->num_events, 0);
        // Taking events off by hand skips the step of utcp_epoll_wait that clears the pending
        // bits. Left set, they would keep AllocateSocket from handing out this slot again.
        s->events = 0;
        utcp_epoll_ctl(h(), epid, UTCP_EPOLL_CTL_DEL, s->id, nullptr);
        FreeSocket(h(), s->id, 0);
    }
}

// The stream module lies below event polling: a stream's events reach the
// object's stack queue once the core's epoll table is made, from nothing.
TEST_F(UtcpEpoll, StreamEventsReachTheObjectOnceTheTableIsMade) {
    // SetUp has already made a table, so the sink is cleared and the table remade. The event below
    // can then arrive only if utcp_epoll_map_init sets the sink itself.
    utcp_set_event_sink(nullptr);
    utcp_epoll_map_free(&core_.mgr);
    ASSERT_EQ(utcp_epoll_map_init(&core_.mgr), 0);
    int epid = utcp_epoll_create(h(), 4);
    ASSERT_GE(epid, 0);
    sock_slot* s = Stream(TCP_ST_ESTABLISHED);
    ASSERT_EQ(Register(epid, s, UTCP_EPOLLIN, 7), 0);
    RaiseReadEvent(&core_.mgr, s->stream);
    const event_queue* q = Ep(epid)->utcp_queue;
    // The event waits on the stack ring; it takes a flush to bring it to the ring the application
    // reads.
    ASSERT_EQ(q->num_events, 1);
    EXPECT_EQ(q->events[q->start].events, UTCP_EPOLLIN);
    EXPECT_EQ(q->events[q->start].sockid, s->id);
    EXPECT_EQ(q->events[q->start].data, 7u);
}

// Follows events through all three rings of one object of size 4. The parts share the sockets,
// rings and counters, so each part must leave the rings as the next expects them.
TEST_F(UtcpEpoll, QueueingFlushAndCollection) {
    int epid = utcp_epoll_create(h(), 4);
    epoll_obj* ep = Ep(epid);
    sock_slot* a = Stream(TCP_ST_SYN_SENT);
    sock_slot* b = Stream(TCP_ST_SYN_SENT);
    sock_slot* c = Stream(TCP_ST_SYN_SENT);
    ASSERT_EQ(Register(epid, a, UTCP_EPOLLIN | UTCP_EPOLLOUT, 1), 0);
    ASSERT_EQ(Register(epid, b, UTCP_EPOLLIN, 2), 0);
    ASSERT_EQ(Register(epid, c, UTCP_EPOLLIN, 3), 0);

    // Two raises of one kind before a wait queue one event, returned once.
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, a, UTCP_EPOLLIN), 0);
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, a, UTCP_EPOLLIN), 0);
    // Both raises are counted, but the second finds IN already pending on the socket and adds no
    // ring entry.
    EXPECT_EQ(ep->stat_raise, 2u);
    EXPECT_EQ(ep->stat_queued, 1u);
    EXPECT_EQ(a->events, UTCP_EPOLLIN);
    EXPECT_TRUE(Wait(epid, 4).empty());  // still on the stack ring
    FlushEpollEvents(&core_.mgr, 10, 9);
    EXPECT_EQ(Wait(epid, 4), (std::vector<std::pair<uint32_t, uint64_t>>{{UTCP_EPOLLIN, 1}}));
    // Collection clears the pending bit, which lets the socket queue the same kind again.
    EXPECT_EQ(a->events, 0u);
    EXPECT_TRUE(Wait(epid, 4).empty());

    // A socket removed before the wait: its event is dropped and counted.
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_USER_QUEUE, b, UTCP_EPOLLIN), 0);
    // DEL does not search the rings. The event stays queued, and the wait drops it because the
    // socket's mask no longer holds the bit.
    ASSERT_EQ(utcp_epoll_ctl(h(), epid, UTCP_EPOLL_CTL_DEL, b->id, nullptr), 0);
    EXPECT_TRUE(Wait(epid, 4).empty());
    EXPECT_EQ(ep->stat_invalidated, 1u);
    // A dropped event gives its pending bit back too; otherwise b could not raise IN after it
    // registers again.
    EXPECT_EQ(b->events, 0u);

    // A maximum of 2 over 3 user events leaves the third; the shadow ring
    // is not read in that call.
    ASSERT_EQ(Register(epid, b, UTCP_EPOLLIN, 2), 0);
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_USER_QUEUE, a, UTCP_EPOLLIN), 0);
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_USER_QUEUE, b, UTCP_EPOLLIN), 0);
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_USER_QUEUE, c, UTCP_EPOLLIN), 0);
    // A second kind for the same socket: a now has IN pending on the user ring and OUT on the
    // shadow ring, as the bits are kept per kind.
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_SHADOW_QUEUE, a, UTCP_EPOLLOUT), 0);
    EXPECT_EQ(Wait(epid, 2), (std::vector<std::pair<uint32_t, uint64_t>>{{UTCP_EPOLLIN, 1}, {UTCP_EPOLLIN, 2}}));
    EXPECT_EQ(ep->usr_queue->num_events, 1);
    EXPECT_EQ(ep->usr_shadow_queue->num_events, 1);
    // The user ring is emptied before the shadow ring, so c's IN comes ahead of a's OUT although
    // it was left over from the earlier call.
    EXPECT_EQ(Wait(epid, 4), (std::vector<std::pair<uint32_t, uint64_t>>{{UTCP_EPOLLIN, 3}, {UTCP_EPOLLOUT, 1}}));
    // One event after the first flush, then 2 and 2, make 5. The dropped event of b counts as
    // invalidated, not as delivered.
    EXPECT_EQ(ep->stat_delivered, 5u);

    // A ring of 4 refuses a fifth event; its pending bit stays clear.
    std::vector<sock_slot*> more = {a, b, c, Stream(TCP_ST_SYN_SENT), Stream(TCP_ST_SYN_SENT)};
    ASSERT_EQ(Register(epid, more[3], UTCP_EPOLLIN, 4), 0);
    ASSERT_EQ(Register(epid, more[4], UTCP_EPOLLIN, 5), 0);
    for (int i = 0; i < 4; i++) EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, more[i], UTCP_EPOLLIN), 0);
    LogCapture log;
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, more[4], UTCP_EPOLLIN), -1);
    EXPECT_TRUE(log.Has("0|Exceeded epoll event queue! num_events: 4, size: 4\n"));
    // Had the refused event left its bit set, each later raise would be taken for a duplicate and
    // the socket would stay silent.
    EXPECT_EQ(more[4]->events, 0u);
    // The ring types are 0, 1 and 2. OUT is used since a's IN is still pending and could be
    // answered as a duplicate.
    EXPECT_EQ(AddEpollEvent(ep, 3, a, UTCP_EPOLLOUT), -1);
    EXPECT_TRUE(log.Has("0|Non-existing event queue type!\n"));
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, a, 0), -1);
    EXPECT_EQ(AddEpollEvent(nullptr, UTCP_EPOLL_STACK_QUEUE, a, UTCP_EPOLLIN), -1);
    EXPECT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, nullptr, UTCP_EPOLLIN), -1);

    // The flush moves while the user ring has room: wrapping rings.
    ASSERT_EQ(AddEpollEvent(ep, UTCP_EPOLL_USER_QUEUE, more[4], UTCP_EPOLLOUT), 0);  // registered for IN only
    FlushEpollEvents(&core_.mgr, 11, 10);
    // The user ring already holds one entry, so three of the four stack events fit and the fourth
    // waits for the next flush.
    EXPECT_EQ(ep->usr_queue->num_events, 4);
    EXPECT_EQ(ep->utcp_queue->num_events, 1);
    EXPECT_EQ(Wait(epid, 8).size(), 3u);  // more[4]'s OUT is dropped
    FlushEpollEvents(&core_.mgr, 12, 11);
    EXPECT_EQ(Wait(epid, 8).size(), 1u);
    EXPECT_EQ(ep->usr_queue->num_events + ep->utcp_queue->num_events, 0);
}

// A socket closed with its event queued: its slot is not handed out until
// the event is collected, and then dropped; the socket that takes the slot
// next gets its own event with its own data.
TEST_F(UtcpEpoll, AClosedSocketsQueuedEventNeverReachesItsSlotsNextSocket) {
    const int epid = utcp_epoll_create(h(), 8);
    epoll_obj* ep = Ep(epid);
    sock_slot* old = AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    ASSERT_EQ(Register(epid, old, UTCP_EPOLLIN, 0xaaaa), 0);
    const int slot = old->id;
    // Uses up the remaining slots, so that the slot of old is the only one a later allocation
    // could return.
    while (AllocateSocket(h(), UTCP_SOCK_STREAM, 0) != nullptr) {
    }
    ASSERT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, old, UTCP_EPOLLIN), 0);
    FlushEpollEvents(&core_.mgr, 1, 0);
    // Frees the slot while its event sits on the user ring. The mask is cleared, but the pending
    // bit stays.
    FreeSocket(h(), slot, 0);

    // One slot is free, yet none is handed out: AllocateSocket passes over a slot whose pending
    // bits are set.
    EXPECT_EQ(AllocateSocket(h(), UTCP_SOCK_STREAM, 0), nullptr);
    // The wait finds the slot free, drops the event and clears the bit, and with that the slot can
    // be used again.
    EXPECT_TRUE(Wait(epid, 4).empty());
    EXPECT_EQ(ep->stat_invalidated, 1u);

    sock_slot* next = AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(next->id, slot);
    ASSERT_EQ(Register(epid, next, UTCP_EPOLLIN, 0xbbbb), 0);
    ASSERT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, next, UTCP_EPOLLIN), 0);
    FlushEpollEvents(&core_.mgr, 2, 1);
    // One event with the new socket's data. The old 0xaaaa must not show up, although both sockets
    // had the same id.
    EXPECT_EQ(Wait(epid, 4), (std::vector<std::pair<uint32_t, uint64_t>>{{UTCP_EPOLLIN, 0xbbbb}}));
}

// An epoll object closed with events queued: their sockets may queue again
// (on another object), and a closed socket's slot is handed out again.
TEST_F(UtcpEpoll, ClosingAnObjectReleasesItsQueuedEvents) {
    const int gone = utcp_epoll_create(h(), 4);
    const int kept = utcp_epoll_create(h(), 4);
    sock_slot* live = AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    sock_slot* closed = AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    ASSERT_EQ(Register(gone, live, UTCP_EPOLLIN, 1), 0);
    ASSERT_EQ(Register(gone, closed, UTCP_EPOLLIN, 2), 0);
    // One event goes on each of the three rings, so a close that passed over a ring would leave a
    // pending bit for the checks below.
    ASSERT_EQ(AddEpollEvent(Ep(gone), UTCP_EPOLL_USER_QUEUE, live, UTCP_EPOLLIN), 0);
    ASSERT_EQ(AddEpollEvent(Ep(gone), UTCP_EPOLL_SHADOW_QUEUE, live, UTCP_EPOLLOUT), 0);
    ASSERT_EQ(AddEpollEvent(Ep(gone), UTCP_EPOLL_STACK_QUEUE, closed, UTCP_EPOLLIN), 0);
    const int closed_id = closed->id;
    FreeSocket(h(), closed_id, 0);
    ASSERT_EQ(CloseEpollSocket(h(), gone), 0);
    EXPECT_EQ(live->events, 0u);
    EXPECT_EQ(closed->events, 0u);

    // The answer 0 and not ENOENT shows that live still counts as registered after its object is
    // gone, so the registration is removed before the next ADD.
    ASSERT_EQ(utcp_epoll_ctl(h(), kept, UTCP_EPOLL_CTL_DEL, live->id, nullptr), 0);
    ASSERT_EQ(Register(kept, live, UTCP_EPOLLIN, 3), 0);
    ASSERT_EQ(AddEpollEvent(Ep(kept), UTCP_EPOLL_USER_QUEUE, live, UTCP_EPOLLIN), 0);
    EXPECT_EQ(Wait(kept, 4), (std::vector<std::pair<uint32_t, uint64_t>>{{UTCP_EPOLLIN, 3}}));
    // The closed slot, 3, went to the tail behind 4 to 7, so it is the fifth handed out. Had its
    // pending bit remained, the loop would end on null and reach the failure.
    while (sock_slot* s = AllocateSocket(h(), UTCP_SOCK_STREAM, 0)) {
        if (s->id == closed_id) return;
    }
    ADD_FAILURE() << "the closed socket's slot is never handed out";
}

// Waking: only an object with a waiter and events gets its descriptor
// written; a timed wait on the core's thread then returns at once. From
// another thread a timed wait is refused.
TEST_F(UtcpEpoll, FlushWakesAWaiterAndTimedWaitsStayOnTheCore) {
    int epid = utcp_epoll_create(h(), 4);
    epoll_obj* ep = Ep(epid);
    sock_slot* a = Stream(TCP_ST_SYN_SENT);
    ASSERT_EQ(Register(epid, a, UTCP_EPOLLIN, 9), 0);
    // Set by hand in place of a sleeping thread, since the one thread allowed to wait is also the
    // one that runs the flush.
    ep->waiting = 1;
    FlushEpollEvents(&core_.mgr, 20, 19);
    EXPECT_EQ(ep->stat_wakeup, 0u);  // nothing to collect
    ASSERT_EQ(AddEpollEvent(ep, UTCP_EPOLL_STACK_QUEUE, a, UTCP_EPOLLIN), 0);
    FlushEpollEvents(&core_.mgr, 21, 20);
    EXPECT_EQ(ep->stat_wakeup, 1u);
    EXPECT_EQ(core_.mgr.epoll_broadcasts, 1u);
    // Holds the cur_ts of the flush that wrote the descriptor, 21, and not the time of the raise.
    EXPECT_EQ(core_.mgr.ts_last_event, 21u);

    utcp_epoll_event evs[4];
    // A wait that really slept would hold the test for a minute, so the long time-out makes a lost
    // wake-up plain.
    EXPECT_EQ(utcp_epoll_wait(h(), epid, evs, 4, 60000), 1);
    EXPECT_EQ(evs[0].data, 9u);
    EXPECT_EQ(ep->waiting, 0);
    EXPECT_EQ(ep->stat_wait_timed, 1u);

    // The interrupt bit writes for a waiter whatever its rings hold.
    ep->waiting = 1;
    core_.ctx.flags = UTCP_CTX_INTERRUPT;
    FlushEpollEvents(&core_.mgr, 22, 21);
    core_.ctx.flags = 0;
    // The rings are empty and the interrupt bit is cleared again, so it is the written descriptor
    // that ends this wait early, with 0 events.
    EXPECT_EQ(utcp_epoll_wait(h(), epid, evs, 4, 60000), 0);
    EXPECT_EQ(ep->waiting, 0);

    int rc = 0, err = 0;
    std::thread other([&] {
        rc = utcp_epoll_wait(h(), epid, evs, 4, 10);
        // errno belongs to the thread, so it is copied here; read after the join it would be the
        // test thread's own.
        err = errno;
    });
    other.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EPERM);
}

TEST_F(UtcpEpoll, WaitRefusals) {
    int epid = utcp_epoll_create(h(), 4);
    sock_slot* s = Stream(TCP_ST_SYN_SENT);
    utcp_epoll_event evs[2];
    struct Row {
        const char* name;
        int epid;
        utcp_epoll_event* evs;
        int max;
        int err;
    };
    // The object has slot 0 and the stream slot 1, so 7 is free and 8 lies outside the table. The
    // last two rows use the valid object and fail on the array and the maximum alone.
    for (const Row& r : {Row{"out of range", 8, evs, 2, EBADF}, Row{"free slot", 7, evs, 2, EBADF},
                         Row{"not epoll", s->id, evs, 2, EINVAL}, Row{"no array", epid, nullptr, 2, EINVAL},
                         Row{"maximum 0", epid, evs, 0, EINVAL}}) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(utcp_epoll_wait(h(), r.epid, r.evs, r.max, 0), -1);
        EXPECT_EQ(errno, r.err);
    }
}

// The id range after a close: an id above 0 leaves it empty; id 0 leaves
// 0 to 0, and the flush skips the empty entry.
TEST_F(UtcpEpoll, IdRangeAfterClose) {
    ASSERT_EQ(utcp_epoll_create(h(), 4), 0);
    AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    // The two sockets take ids 1 and 2, which leaves a gap between the objects 0 and 3.
    ASSERT_EQ(utcp_epoll_create(h(), 4), 3);
    EXPECT_EQ(core_.mgr.ep_min, 0);
    EXPECT_EQ(core_.mgr.ep_max, 3);
    ASSERT_EQ(CloseEpollSocket(h(), 3), 0);
    EXPECT_EQ(core_.mgr.ep_min, 0);
    // The maximum moves down by one, to 2, and not to the next live object. The range may
    // therefore cover ids that have no object.
    EXPECT_EQ(core_.mgr.ep_max, 2);
    ASSERT_EQ(CloseEpollSocket(h(), 0), 0);
    EXPECT_EQ(core_.mgr.ep_min, 1);
    EXPECT_EQ(core_.mgr.ep_max, 2);
    errno = 0;
    EXPECT_EQ(CloseEpollSocket(h(), 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The range is now 1 to 2 with no object in it, so the flush must step over null map entries.
    FlushEpollEvents(&core_.mgr, 1, 0);
}

// Five sockets fill slots 0 to 4, so the only object gets id 5. Its close turns the range 5 to 5
// into one whose minimum lies above its maximum.
TEST_F(UtcpEpoll, OnlyIdAboveZeroLeavesTheRangeEmpty) {
    for (int i = 0; i < 5; i++) AllocateSocket(h(), UTCP_SOCK_STREAM, 0);
    ASSERT_EQ(utcp_epoll_create(h(), 4), 5);
    ASSERT_EQ(CloseEpollSocket(h(), 5), 0);
    EXPECT_GT(core_.mgr.ep_min, core_.mgr.ep_max);
}

// Here the range keeps one id after the close, unlike the case above. Code that walks it has to
// test the map entry, not only the bounds.
TEST_F(UtcpEpoll, OnlyIdZeroLeavesZeroToZero) {
    ASSERT_EQ(utcp_epoll_create(h(), 4), 0);
    ASSERT_EQ(CloseEpollSocket(h(), 0), 0);
    EXPECT_EQ(core_.mgr.ep_min, 0);
    EXPECT_EQ(core_.mgr.ep_max, 0);
    EXPECT_EQ(core_.mgr.ep_map[0], nullptr);
    FlushEpollEvents(&core_.mgr, 1, 0);
}

// Needs no core, hence no fixture. The value 5 is IN and OUT together and gives null, as do single
// bits without a name such as 32 and UTCP_EPOLLET.
TEST(UtcpEpollNames, EventToString) {
    struct Row {
        uint32_t bits;
        const char* name;
    };
    for (const Row& r : {Row{0, "NONE"}, Row{1, "IN"}, Row{2, "PRI"}, Row{4, "OUT"}, Row{8, "ERR"}, Row{16, "HUP"},
                         Row{8192, "RDHUP"}, Row{5, nullptr}, Row{UTCP_EPOLLET, nullptr}, Row{32, nullptr}}) {
        SCOPED_TRACE(r.bits);
        const char* got = EventToString(r.bits);
        if (r.name == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_STREQ(got, r.name);
        }
    }
}

}  // namespace
