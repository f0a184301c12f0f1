/*
 * Checks the socket layer from its callers' side, first against small in-memory implementation
 * tables, then over kernel TCP on loopback. The tables record calls and return preset answers,
 * which shows what the layer decides by itself: name lookup, null handles, missing operations and
 * a group's linked list. The second half opens a listener on a kernel-chosen port for each test,
 * makes connections through the layer and closes them in the fixture's teardown. The recorders are
 * globals shared between tests, so a test that counts calls has to start from a reset one.
 */
#include "utcp/sock/sock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utcp/testing/log_capture_util.h"
#include "utcp/base/utcp_ctor.h"

namespace {

using utcp_test::LogCapture;

// errno before a call that must leave it alone.
constexpr int kUntouched = 12345;

// A recording implementation: groups, polls and a failing group close.
struct Recorder {
    // Counts the calls that reach the implementation, so a test can tell a refusal by the layer
    // from one by the implementation.
    int polls = 0;
    int adds = 0;
    int removes = 0;
    // The answer rec_add gives; a test sets it to -1 to have the implementation refuse a socket.
    int add_rc = 0;
    int close_rc = 0;
} g_rec;

// A zeroed heap record, as the real implementations return; the layer fills in impl and the list
// links.
sock_group* rec_group_create(mctx*) { return static_cast<sock_group*>(calloc(1, sizeof(sock_group))); }
// Counts the call before answering, so a refused add is counted too.
int rec_add(sock_group*, sock*) { return ++g_rec.adds, g_rec.add_rc; }
int rec_remove(sock_group*, sock*) { return ++g_rec.removes, 0; }
// Reports the first member as readable, whatever maximum was asked. It writes ev[0] without a
// check, so the caller has to give room for one event at least.
int rec_poll(sock_group* g, int, sock_event* ev) {
    ++g_rec.polls;
    ev[0].events = EPOLLIN;
    ev[0].data = reinterpret_cast<uintptr_t>(g->first);
    return 1;
}
int rec_group_close(sock_group*) { return g_rec.close_rc; }

// impl{} nulls the operations, and the ones a group needs are then set. Others, such as close or
// recv, stay missing.
net_impl g_rec_impl = [] {
    net_impl impl{};
    impl.name = "rec";
    impl.group_impl_create = rec_group_create;
    impl.group_impl_add_sock = rec_add;
    impl.group_impl_remove_sock = rec_remove;
    impl.group_impl_poll = rec_poll;
    impl.group_impl_close = rec_group_close;
    return impl;
}();

// An implementation with no operation at all.
net_impl g_bare_impl = [] {
    // Only the name is set, so whatever a call on this table answers was decided by the layer.
    net_impl impl{};
    impl.name = "bare";
    return impl;
}();

// An implementation registered by the test program after the library's
// own: its init refuses a null argument.
struct InitRecorder {
    int inits = 0;
    int finis = 0;
    // The pointer last given to rec_init, kept to show that the layer passes it on unchanged.
    void* arg = nullptr;
} g_init;

// Records the call before judging it, so a refused init still raises the count.
int rec_init(void* arg) {
    ++g_init.inits;
    g_init.arg = arg;
    return arg != nullptr ? 0 : -22;
}
void rec_fini() { ++g_init.finis; }

net_impl g_init_impl = [] {
    net_impl impl{};
    impl.name = "rec-init";
    impl.init = rec_init;
    impl.fini = rec_fini;
    return impl;
}();

// Constructors with a higher priority number run later, so this registration follows the library's
// own and "rec-init" comes after "posix" in the registry.
__attribute__((constructor(UTCP_CTOR_SOCK_IMPLS + 1))) void register_rec_init() { net_impl_register(&g_init_impl); }

// One call of a table: its answer, and errno afterwards (kUntouched: left
// alone).
struct CallCase {
    const char* call;
    std::function<long()> run;
    // Held as long so that integer answers and pointers reduced by Ptr fit the same table.
    long want;
    int want_errno;
};

// Reduces a pointer to 1 or 0, as these rows ask only whether an object came back.
long Ptr(const void* p) { return p == nullptr ? 0L : 1L; }

class SockLayerTest : public ::testing::Test {
protected:
    // Clears the counts and preset answers left by the test before. g_init is not touched here, so
    // the test that uses it resets it itself.
    void SetUp() override { g_rec = Recorder{}; }
};

TEST_F(SockLayerTest, LibraryInitFindsExactNamesOnly) {
    struct Case {
        const char* name;
        net_impl* want;
        std::vector<std::string> log;
    };
    // Names have to match in full: different case or a trailing space finds nothing and logs the
    // name as it was given. A null name also gives null, but without a log line.
    const Case cases[] = {
        {"posix", &g_posix_net_impl, {}},
        {nullptr, nullptr, {}},
        {"nosuch", nullptr, {"0|sock impl nosuch not found\n"}},
        {"", nullptr, {"0|sock impl  not found\n"}},
        {"Posix", nullptr, {"0|sock impl Posix not found\n"}},
        {"POSIX", nullptr, {"0|sock impl POSIX not found\n"}},
        {"posix ", nullptr, {"0|sock impl posix  not found\n"}},
        // This program has no stack: the layer registers "jxtcp" only where
        // its unit is linked (tevo_utcp_jxtcp).
        {"jxtcp", nullptr, {"0|sock impl jxtcp not found\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Created for each row, so one row's line cannot show up in the next row's comparison.
        LogCapture log;
        EXPECT_EQ(sock_library_init(c.name, nullptr), c.want);
        EXPECT_EQ(log.Lines(), c.log);
    }
    // Walks the registry through next, which checks both the set of names and the order of
    // registration.
    std::vector<std::string> names;
    for (net_impl* i = net_impl_first(); i != nullptr; i = i->next) names.push_back(i->name);
    EXPECT_EQ(names, (std::vector<std::string>{"posix", "rec-init"}));
}

TEST_F(SockLayerTest, LibraryInitRunsInitAndRefusesItsFailure) {
    // Earlier tests may have left counts behind, and SetUp resets only g_rec.
    g_init = InitRecorder{};
    int arg = 0;
    EXPECT_EQ(sock_library_init("rec-init", &arg), &g_init_impl);
    EXPECT_EQ(g_init.inits, 1);
    EXPECT_EQ(g_init.arg, &arg);
    EXPECT_EQ(sock_library_fini(&g_init_impl), 0);
    EXPECT_EQ(g_init.finis, 1);

    LogCapture log;
    // rec_init answers -22 for the null argument, and the layer turns that into a null result
    // without logging. The count reaches 2, so init was really called and the lookup did not fail
    // first.
    EXPECT_EQ(sock_library_init("rec-init", nullptr), nullptr);
    EXPECT_EQ(g_init.inits, 2);
    EXPECT_EQ(log.Lines().size(), 0u);
}

// Every call given a null handle: its answer, and errno (kUntouched: left
// alone).
TEST_F(SockLayerTest, NullHandlesAnswerByTheirRules) {
    char buf[16];
    uint16_t port = 0;
    iovec iov{buf, sizeof buf};
    sock_event ev{};
    // A wrapper that exists but names no implementation, for the last rows of the table.
    sock_epoll no_impl{};
    // A usable socket for calls whose group or wrapper is the null part, so that the socket cannot
    // be what gets refused.
    sock bare_sock{};
    bare_sock.impl = &g_bare_impl;
    // Calls that take an implementation leave errno alone, while calls on a null socket set EBADF.
    // The three socket predicates answer 1 for null, so errno tells that case from a yes. A null
    // group gives EINVAL for add, remove and poll, but EBADF for close. A wrapper without an
    // implementation gives -1 with errno untouched, except in sock_epoll_ctl, which sets EBADF.
    const CallCase cases[] = {
        {"sock_library_fini", [] { return long{sock_library_fini(nullptr)}; }, -1, kUntouched},
        {"create_sock_context", [&] { return Ptr(create_sock_context(nullptr, 0)); }, 0, kUntouched},
        {"destroy_sock_context", [] { return destroy_sock_context(nullptr, nullptr), 0L; }, 0, kUntouched},
        {"sock_run_stack", [] { return long{sock_run_stack(nullptr, nullptr)}; }, -1, kUntouched},
        {"check_sock_res_leak", [] { return long{check_sock_res_leak(nullptr, nullptr)}; }, -1, kUntouched},
        {"sock_check_and_get_tport", [&] { return long{sock_check_and_get_tport(nullptr, nullptr, &port)}; }, -1,
         kUntouched},
        {"sock_release_tcp_port", [] { return long{sock_release_tcp_port(nullptr, nullptr, 1)}; }, -1, kUntouched},
        {"sock_get_tport_range", [&] { return long{sock_get_tport_range(nullptr, nullptr, &port, &port)}; }, -1,
         kUntouched},
        {"sock_get_route_outif", [] { return long{sock_get_route_outif(nullptr, 1, 0, nullptr, nullptr)}; }, -1,
         kUntouched},
        {"sock_check_port_link_status", [] { return long{sock_check_port_link_status(nullptr, 1)}; }, 1, kUntouched},
        {"sock_connect", [&] { return Ptr(sock_connect(nullptr, "127.0.0.1", 1, nullptr, nullptr)); }, 0, kUntouched},
        {"sock_listen", [&] { return Ptr(sock_listen(nullptr, "127.0.0.1", 1, nullptr)); }, 0, kUntouched},
        {"sock_group_create", [&] { return Ptr(sock_group_create(nullptr, nullptr)); }, 0, kUntouched},
        {"sock_accept", [&] { return Ptr(sock_accept(nullptr)); }, 0, EBADF},
        {"sock_is_connected", [] { return long{sock_is_connected(nullptr)}; }, 1, EBADF},
        {"sock_is_ipv4", [] { return long{sock_is_ipv4(nullptr)}; }, 1, EBADF},
        {"sock_is_ipv6", [] { return long{sock_is_ipv6(nullptr)}; }, 1, EBADF},
        {"sock_close", [] { return long{sock_close(nullptr)}; }, -1, EBADF},
        {"sock_recv", [&] { return long{sock_recv(nullptr, buf, sizeof buf, 0)}; }, -1, EBADF},
        {"sock_send", [&] { return long{sock_send(nullptr, buf, sizeof buf)}; }, -1, EBADF},
        {"sock_readv", [&] { return long{sock_readv(nullptr, &iov, 1)}; }, -1, EBADF},
        {"sock_writev", [&] { return long{sock_writev(nullptr, &iov, 1)}; }, -1, EBADF},
        {"sock_set_recvlowat", [] { return long{sock_set_recvlowat(nullptr, 1)}; }, -1, EBADF},
        {"sock_set_recvbuf", [] { return long{sock_set_recvbuf(nullptr, 1)}; }, -1, EBADF},
        {"sock_set_sendbuf", [] { return long{sock_set_sendbuf(nullptr, 1)}; }, -1, EBADF},
        {"sock_set_zerocopy", [] { return long{sock_set_zerocopy(nullptr)}; }, -1, EBADF},
        {"sock_set_cb", [] { return long{sock_set_cb(nullptr, 0, 0, nullptr, nullptr)}; }, -1, EBADF},
        {"sock_get_app_argaddr", [&] { return Ptr(sock_get_app_argaddr(nullptr)); }, 0, EBADF},
        {"sock_getaddr",
         [&] { return long{sock_getaddr(nullptr, buf, sizeof buf, &port, buf, sizeof buf, &port)}; }, -1, EBADF},
        {"sock_get_fd", [] { return long{sock_get_fd(nullptr)}; }, -1, EBADF},
        {"sock_group_add_sock", [&] { return long{sock_group_add_sock(nullptr, &bare_sock)}; }, -1, EINVAL},
        {"sock_group_remove_sock", [&] { return long{sock_group_remove_sock(nullptr, &bare_sock)}; }, -1, EINVAL},
        {"sock_group_impl_poll", [&] { return long{sock_group_impl_poll(nullptr, 1, &ev)}; }, -1, EINVAL},
        {"sock_group_close", [] { return long{sock_group_close(nullptr)}; }, -1, EBADF},
        {"sock_epoll_create", [] { return long{sock_epoll_create(nullptr, 1)}; }, -1, EBADF},
        {"sock_epoll_create1", [] { return long{sock_epoll_create1(nullptr, 0)}; }, -1, EBADF},
        {"sock_epoll_ctl", [&] { return long{sock_epoll_ctl(nullptr, EPOLL_CTL_ADD, &bare_sock, &ev)}; }, -1, EBADF},
        {"sock_epoll_wait", [&] { return long{sock_epoll_wait(nullptr, &ev, 1, 0)}; }, -1, EBADF},
        {"sock_epoll_create, no impl", [&] { return long{sock_epoll_create(&no_impl, 1)}; }, -1, kUntouched},
        {"sock_epoll_create1, no impl", [&] { return long{sock_epoll_create1(&no_impl, 0)}; }, -1, kUntouched},
        {"sock_epoll_wait, no impl", [&] { return long{sock_epoll_wait(&no_impl, &ev, 1, 0)}; }, -1, kUntouched},
        {"sock_epoll_ctl, no impl", [&] { return long{sock_epoll_ctl(&no_impl, EPOLL_CTL_ADD, &bare_sock, &ev)}; },
         -1, EBADF},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.call);
        // Set before each row, as a value left by the row before could otherwise pass for this
        // row's answer.
        errno = kUntouched;
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(errno, c.want_errno);
    }
    // A null socket with a valid wrapper.
    sock_epoll ep{&g_posix_net_impl, nullptr, -1};
    errno = kUntouched;
    EXPECT_EQ(sock_epoll_ctl(&ep, EPOLL_CTL_ADD, nullptr, &ev), -1);
    EXPECT_EQ(errno, EBADF);
}

// An implementation that lacks every operation: the calls that take it
// answer 0 (or -1, or null, by their rows), a per-socket call fails with
// EOPNOTSUPP instead of calling through a null pointer.
TEST_F(SockLayerTest, MissingOperationsAnswerWithoutCalling) {
    net_impl* impl = &g_bare_impl;
    sock s{};
    s.impl = impl;
    char buf[16];
    // A marker value: the port calls below get its address, and it must still be 7 at the end.
    uint16_t port = 7;
    iovec iov{buf, sizeof buf};
    sock_event ev{};
    // The descriptor is just a number here; with no epoll operations in the table, nothing can use
    // it.
    sock_epoll ep{impl, nullptr, 3};
    // Calls on the implementation itself keep errno, and most answer 0 or null; running the stack
    // and the leak check answer -1. Calls on a socket or an epoll wrapper give -1, or null for
    // accept, with EOPNOTSUPP. sock_get_fd is the exception among the socket calls: 0 with errno
    // untouched.
    const CallCase cases[] = {
        {"sock_library_init", [&] { return Ptr(sock_library_init("nosuch", nullptr)); }, 0, kUntouched},
        {"sock_library_fini", [&] { return long{sock_library_fini(impl)}; }, 0, kUntouched},
        {"create_sock_context", [&] { return Ptr(create_sock_context(impl, 0)); }, 0, kUntouched},
        {"sock_run_stack", [&] { return long{sock_run_stack(impl, nullptr)}; }, -1, kUntouched},
        {"check_sock_res_leak", [&] { return long{check_sock_res_leak(impl, nullptr)}; }, -1, kUntouched},
        {"sock_check_and_get_tport", [&] { return long{sock_check_and_get_tport(impl, nullptr, &port)}; }, 0,
         kUntouched},
        {"sock_release_tcp_port", [&] { return long{sock_release_tcp_port(impl, nullptr, 1)}; }, 0, kUntouched},
        {"sock_get_tport_range", [&] { return long{sock_get_tport_range(impl, nullptr, &port, &port)}; }, 0,
         kUntouched},
        {"sock_get_route_outif", [&] { return long{sock_get_route_outif(impl, 1, 0, nullptr, nullptr)}; }, 0,
         kUntouched},
        {"sock_check_port_link_status", [&] { return long{sock_check_port_link_status(impl, 1)}; }, 0, kUntouched},
        {"sock_connect", [&] { return Ptr(sock_connect(impl, "127.0.0.1", 1, nullptr, nullptr)); }, 0, kUntouched},
        {"sock_listen", [&] { return Ptr(sock_listen(impl, "127.0.0.1", 1, nullptr)); }, 0, kUntouched},
        {"sock_group_create", [&] { return Ptr(sock_group_create(impl, nullptr)); }, 0, kUntouched},
        {"sock_get_fd", [&] { return long{sock_get_fd(&s)}; }, 0, kUntouched},
        {"sock_accept", [&] { return Ptr(sock_accept(&s)); }, 0, EOPNOTSUPP},
        {"sock_is_connected", [&] { return long{sock_is_connected(&s)}; }, -1, EOPNOTSUPP},
        {"sock_is_ipv4", [&] { return long{sock_is_ipv4(&s)}; }, -1, EOPNOTSUPP},
        {"sock_is_ipv6", [&] { return long{sock_is_ipv6(&s)}; }, -1, EOPNOTSUPP},
        {"sock_close", [&] { return long{sock_close(&s)}; }, -1, EOPNOTSUPP},
        {"sock_recv", [&] { return long{sock_recv(&s, buf, sizeof buf, 0)}; }, -1, EOPNOTSUPP},
        {"sock_send", [&] { return long{sock_send(&s, buf, sizeof buf)}; }, -1, EOPNOTSUPP},
        {"sock_readv", [&] { return long{sock_readv(&s, &iov, 1)}; }, -1, EOPNOTSUPP},
        {"sock_writev", [&] { return long{sock_writev(&s, &iov, 1)}; }, -1, EOPNOTSUPP},
        {"sock_set_recvlowat", [&] { return long{sock_set_recvlowat(&s, 1)}; }, -1, EOPNOTSUPP},
        {"sock_set_recvbuf", [&] { return long{sock_set_recvbuf(&s, 1)}; }, -1, EOPNOTSUPP},
        {"sock_set_sendbuf", [&] { return long{sock_set_sendbuf(&s, 1)}; }, -1, EOPNOTSUPP},
        {"sock_set_zerocopy", [&] { return long{sock_set_zerocopy(&s)}; }, -1, EOPNOTSUPP},
        {"sock_set_cb", [&] { return long{sock_set_cb(&s, 0, 0, nullptr, nullptr)}; }, -1, EOPNOTSUPP},
        {"sock_getaddr", [&] { return long{sock_getaddr(&s, buf, sizeof buf, &port, buf, sizeof buf, &port)}; }, -1,
         EOPNOTSUPP},
        {"sock_epoll_create", [&] { return long{sock_epoll_create(&ep, 1)}; }, -1, EOPNOTSUPP},
        {"sock_epoll_create1", [&] { return long{sock_epoll_create1(&ep, 0)}; }, -1, EOPNOTSUPP},
        {"sock_epoll_ctl", [&] { return long{sock_epoll_ctl(&ep, EPOLL_CTL_ADD, &s, &ev)}; }, -1, EOPNOTSUPP},
        {"sock_epoll_wait", [&] { return long{sock_epoll_wait(&ep, &ev, 1, 0)}; }, -1, EOPNOTSUPP},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.call);
        LogCapture log;
        errno = kUntouched;
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(errno, c.want_errno);
        // The first row looks up an unknown name, which is meant to log, so it is left out of the
        // silence check.
        if (strcmp(c.call, "sock_library_init") != 0) {
            EXPECT_EQ(log.Lines().size(), 0u);
        }
    }
    EXPECT_EQ(port, 7) << "no operation wrote the port";
}

TEST_F(SockLayerTest, EmptyGroupPollDoesNotCallTheImplementation) {
    sock_group* g = sock_group_create(&g_rec_impl, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->impl, &g_rec_impl);
    sock_event ev[2]{};
    // With no member the layer answers 0 by itself. rec_poll would have returned 1 and raised the
    // count, so both checks would notice a call.
    EXPECT_EQ(sock_group_impl_poll(g, 2, ev), 0);
    EXPECT_EQ(g_rec.polls, 0);

    sock s{};
    s.impl = &g_rec_impl;
    ASSERT_EQ(sock_group_add_sock(g, &s), 0);
    EXPECT_EQ(sock_group_impl_poll(g, 2, ev), 1);
    EXPECT_EQ(g_rec.polls, 1);
    // The event's data is the sock's address, which callers cast back to reach the socket.
    EXPECT_EQ(ev[0].data, reinterpret_cast<uintptr_t>(&s));

    // Removing the only member makes the group empty again, so the next poll stays inside the
    // layer and the count remains 1.
    ASSERT_EQ(sock_group_remove_sock(g, &s), 0);
    EXPECT_EQ(sock_group_impl_poll(g, 2, ev), 0);
    EXPECT_EQ(g_rec.polls, 1);
    EXPECT_EQ(sock_group_close(g), 0);
}

// Lists the members while checking the links. group_prev holds the address of the pointer that
// leads to the element, not of the element before it. With a then b in the group, a.group_prev is
// &g->first, b.group_prev is &a.group_next, and last_link is &b.group_next.
std::vector<sock*> Members(const sock_group* g) {
    std::vector<sock*> out;
    sock* const* link = &g->first;
    for (sock* s = g->first; s != nullptr; s = s->group_next) {
        EXPECT_EQ(s->group_prev, link);
        link = &s->group_next;
        out.push_back(s);
    }
    // After the walk link is the address of the final null pointer, where the next add goes. For
    // an empty group that is &g->first.
    EXPECT_EQ(g->last_link, link);
    return out;
}

TEST_F(SockLayerTest, GroupListAfterRemovingAndAddingAgain) {
    sock_group* g = sock_group_create(&g_rec_impl, nullptr);
    ASSERT_NE(g, nullptr);
    // Zeroed records on the stack stand in for sockets; the list uses only their links, and
    // nothing here closes them.
    sock a{}, b{}, c{};
    a.impl = b.impl = c.impl = &g_rec_impl;

    // The only socket out, then in again.
    ASSERT_EQ(sock_group_add_sock(g, &a), 0);
    ASSERT_EQ(sock_group_remove_sock(g, &a), 0);
    EXPECT_EQ(g->first, nullptr);
    // last_link has to go back to the head. If it still pointed into a, the next add would hang
    // the socket on a record outside the list.
    EXPECT_EQ(g->last_link, &g->first);
    ASSERT_EQ(sock_group_add_sock(g, &a), 0);
    EXPECT_EQ(g->first, &a);
    EXPECT_EQ(g->last_link, &a.group_next);

    // The last, a middle and the first of three.
    ASSERT_EQ(sock_group_add_sock(g, &b), 0);
    ASSERT_EQ(sock_group_add_sock(g, &c), 0);
    EXPECT_EQ(Members(g), (std::vector<sock*>{&a, &b, &c}));
    // The three positions differ in what has to be mended: removing the last moves last_link back,
    // a middle one joins its neighbours, and the first changes the group's head.
    ASSERT_EQ(sock_group_remove_sock(g, &c), 0);
    EXPECT_EQ(Members(g), (std::vector<sock*>{&a, &b}));
    ASSERT_EQ(sock_group_add_sock(g, &c), 0);
    ASSERT_EQ(sock_group_remove_sock(g, &b), 0);
    EXPECT_EQ(Members(g), (std::vector<sock*>{&a, &c}));
    ASSERT_EQ(sock_group_remove_sock(g, &a), 0);
    EXPECT_EQ(Members(g), (std::vector<sock*>{&c}));

    // A refusal by the implementation leaves the list alone.
    g_rec.add_rc = -1;
    EXPECT_EQ(sock_group_add_sock(g, &a), -1);
    EXPECT_EQ(Members(g), (std::vector<sock*>{&c}));
    g_rec.add_rc = 0;
    EXPECT_EQ(sock_group_close(g), 0);
}

// A socket's list link serves one group: a second group is refused before
// the implementation hears of it, and a closed group lets its sockets go.
TEST_F(SockLayerTest, SocketIsInOneGroupAtATime) {
    sock_group* g1 = sock_group_create(&g_rec_impl, nullptr);
    sock_group* g2 = sock_group_create(&g_rec_impl, nullptr);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    sock a{}, b{};
    a.impl = b.impl = &g_rec_impl;
    ASSERT_EQ(sock_group_add_sock(g1, &a), 0);
    ASSERT_EQ(sock_group_add_sock(g1, &b), 0);

    errno = 0;
    // b is still linked into g1. Linking it into g2 would overwrite its links and break g1's list.
    EXPECT_EQ(sock_group_add_sock(g2, &b), -1);
    EXPECT_EQ(errno, EEXIST);
    // Two adds reached the implementation, both for g1, so the third was stopped by the layer.
    EXPECT_EQ(g_rec.adds, 2);
    EXPECT_EQ(Members(g1), (std::vector<sock*>{&a, &b}));
    EXPECT_EQ(Members(g2), std::vector<sock*>{});

    EXPECT_EQ(sock_group_close(g1), 0);
    // A null group_prev marks a socket as being in no group. Closing g1 has to restore it for its
    // members, or the adds to g2 below would be refused with EEXIST.
    EXPECT_EQ(a.group_prev, nullptr);
    EXPECT_EQ(b.group_prev, nullptr);
    ASSERT_EQ(sock_group_add_sock(g2, &b), 0);
    ASSERT_EQ(sock_group_add_sock(g2, &a), 0);
    // Added in the opposite order this time, so the list shows the order of adding and not a
    // remnant of g1.
    EXPECT_EQ(Members(g2), (std::vector<sock*>{&b, &a}));
    EXPECT_EQ(sock_group_close(g2), 0);
}

TEST_F(SockLayerTest, GroupCloseFailureIsLoggedAndTheGroupFreed) {
    sock_group* g = sock_group_create(&g_rec_impl, nullptr);
    ASSERT_NE(g, nullptr);
    g_rec.close_rc = -1;
    LogCapture log;
    // The failure shows in the log alone. The result is still 0, and the handle must not be used
    // again.
    EXPECT_EQ(sock_group_close(g), 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"0|group_impl_close for net(rec) failed.\n"});
}

// Counts directory entries, including the two dot entries and the descriptor opendir itself holds.
// The number is therefore too high by a fixed amount, and only the difference between two calls
// means anything.
int OpenFds() {
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// "posix" over loopback, on ports the kernel chooses.
class PosixSockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here keeps the test body from running, so the tests can use the context,
        // listener and port without checking them.
        impl_ = sock_library_init("posix", nullptr);
        ASSERT_EQ(impl_, &g_posix_net_impl);
        ctx_ = create_sock_context(impl_, 0);
        ASSERT_NE(ctx_, nullptr);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The number it
        // chose is read back below.
        listener_ = sock_listen(impl_, "127.0.0.1", 0, ctx_);
        ASSERT_NE(listener_, nullptr);
        EXPECT_EQ(listener_->impl, impl_);
        port_ = LocalPort(listener_);
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        // Closes what Keep collected. A test that closes a socket itself must first take it out of
        // open_, or it would be closed twice here.
        for (sock* s : open_) EXPECT_EQ(sock_close(s), 0);
        if (listener_ != nullptr) {
            EXPECT_EQ(sock_close(listener_), 0);
        }
        EXPECT_EQ(sock_library_fini(impl_), 0);
    }

    // Asks the kernel directly instead of going through sock_getaddr, so it can serve as an
    // independent check of that call. 0 stands for failure.
    static uint16_t LocalPort(sock* s) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (getsockname(sock_get_fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
        return ntohs(sa.sin_port);
    }
    // Waits, without a time limit, until the kernel reports the socket readable.
    static void WaitReadable(sock* s) {
        // Group polls and reads do not wait, so a test calls this first; without it the result
        // would depend on how soon loopback delivers.
        pollfd p{sock_get_fd(s), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, -1), 1);
    }
    // Hands ownership to the fixture and returns the same pointer. Null is passed through
    // unrecorded, so the teardown has no null to close.
    sock* Keep(sock* s) {
        if (s != nullptr) open_.push_back(s);
        return s;
    }
    // A connected pair: the client and the accepted end.
    std::pair<sock*, sock*> Pair() {
        // Giving a local address exercises the bind before connect as well.
        sock* c = Keep(sock_connect(impl_, "127.0.0.1", port_, "127.0.0.1", ctx_));
        EXPECT_NE(c, nullptr);
        // The connect may return while the handshake is running, and accept does not block, so the
        // listener has to be readable first.
        WaitReadable(listener_);
        sock* a = Keep(sock_accept(listener_));
        EXPECT_NE(a, nullptr);
        return {c, a};
    }

    net_impl* impl_ = nullptr;
    mctx* ctx_ = nullptr;
    sock* listener_ = nullptr;
    uint16_t port_ = 0;
    // Sockets still to be closed by TearDown, in the order they were opened.
    std::vector<sock*> open_;
};

TEST_F(PosixSockTest, ListenConnectAcceptWritevRecv) {
    sock_group* g = sock_group_create(impl_, ctx_);
    ASSERT_NE(g, nullptr);
    // A listener can be a member like another socket: a pending connection is reported as EPOLLIN
    // on it.
    ASSERT_EQ(sock_group_add_sock(g, listener_), 0);

    sock* c = Keep(sock_connect(impl_, "127.0.0.1", port_, nullptr, ctx_));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->impl, impl_);
    WaitReadable(listener_);
    sock_event ev[4]{};
    ASSERT_EQ(sock_group_impl_poll(g, 4, ev), 1);
    EXPECT_EQ(ev[0].events, uint32_t{EPOLLIN});
    ASSERT_EQ(ev[0].data, reinterpret_cast<uintptr_t>(listener_));

    sock* a = Keep(sock_accept(listener_));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->impl, impl_);
    // The core's thread must never block in a write.
    EXPECT_NE(fcntl(sock_get_fd(a), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(sock_get_fd(c), F_GETFL) & O_NONBLOCK, 0);
    errno = 0;
    // The one connection has been taken. The listener has to be non-blocking for this to return at
    // all.
    EXPECT_EQ(sock_accept(listener_), nullptr) << "none pending";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sock_is_ipv4(a), 1);
    EXPECT_EQ(sock_is_ipv6(a), 0);

    char local[64], peer[64];
    uint16_t lport = 0, pport = 0;
    ASSERT_EQ(sock_getaddr(a, local, sizeof local, &lport, peer, sizeof peer, &pport), 0);
    EXPECT_STREQ(local, "127.0.0.1");
    EXPECT_STREQ(peer, "127.0.0.1");
    // The accepted end's local port is the listener's, and its peer port is the client's own,
    // which shows that the two halves are not swapped.
    EXPECT_EQ(lport, port_);
    EXPECT_EQ(pport, LocalPort(c));

    ASSERT_EQ(sock_group_add_sock(g, a), 0);
    char buf[32];
    errno = 0;
    // Nothing has been sent yet, so an open but empty connection answers -1 with EAGAIN. That
    // differs from the 0 read after the peer's close below.
    EXPECT_EQ(sock_recv(a, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EAGAIN);

    char one[] = "hello, ";
    char two[] = "world";
    // The lengths leave out the terminators: 7 and 5 bytes, 12 in total, arriving as one run of
    // text.
    iovec iov[2] = {{one, 7}, {two, 5}};
    ASSERT_EQ(sock_writev(c, iov, 2), 12);
    WaitReadable(a);
    // Both a and the listener are members, but the listener's connection was already accepted, so
    // one event is expected and it has to be a's.
    ASSERT_EQ(sock_group_impl_poll(g, 4, ev), 1);
    EXPECT_EQ(ev[0].data, reinterpret_cast<uintptr_t>(a));
    ASSERT_EQ(sock_recv(a, buf, sizeof buf, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "hello, world");

    // The peer's close reads as 0.
    open_.erase(open_.begin());
    ASSERT_EQ(sock_close(c), 0);
    // A peer's close also makes the socket readable, so the wait ends without new data.
    WaitReadable(a);
    EXPECT_EQ(sock_recv(a, buf, sizeof buf, 0), 0);

    ASSERT_EQ(sock_group_remove_sock(g, a), 0);
    ASSERT_EQ(sock_group_remove_sock(g, listener_), 0);
    EXPECT_EQ(sock_group_remove_sock(g, listener_), -1) << "not in the group";
    EXPECT_EQ(sock_group_impl_poll(g, 4, ev), 0);
    // Counted just before the close, while the listener and a stay open, so the drop of one can
    // only be the group's own descriptor.
    const int fds = OpenFds();
    EXPECT_EQ(sock_group_close(g), 0);
    EXPECT_EQ(OpenFds(), fds - 1) << "the epoll descriptor is closed";
}

// A group's poll writes the layer's packed records, never more than asked.
// A socket closed while in a group leaves it: the group's walks never read
// the freed record.
TEST_F(PosixSockTest, AClosedSocketLeavesItsGroup) {
    sock_group* g = sock_group_create(impl_, ctx_);
    ASSERT_NE(g, nullptr);
    auto [c, a] = Pair();
    ASSERT_EQ(sock_group_add_sock(g, c), 0);
    ASSERT_EQ(sock_group_add_sock(g, a), 0);
    // Looked up by value because Pair keeps both ends. It has to go before the close, which frees
    // c.
    open_.erase(std::find(open_.begin(), open_.end(), c));
    ASSERT_EQ(sock_close(c), 0);
    // c was the head of the list, so closing it has to move the head to a and leave last_link on
    // a's link.
    ASSERT_EQ(g->first, a);
    EXPECT_EQ(g->last_link, &a->group_next);
    // An add writes through last_link, so this also shows that the list's end does not lie in the
    // freed record.
    ASSERT_EQ(sock_group_add_sock(g, listener_), 0);
    EXPECT_EQ(a->group_next, listener_);
    EXPECT_EQ(sock_group_close(g), 0);
}

TEST_F(PosixSockTest, GroupPollFillsEventRecordsUpToTheMaximum) {
    auto [c1, a1] = Pair();
    auto [c2, a2] = Pair();
    sock_group* g = sock_group_create(impl_, ctx_);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(sock_group_add_sock(g, a1), 0);
    ASSERT_EQ(sock_group_add_sock(g, a2), 0);
    char byte = 'x';
    iovec iov{&byte, 1};
    ASSERT_EQ(sock_writev(c1, &iov, 1), 1);
    ASSERT_EQ(sock_writev(c2, &iov, 1), 1);
    WaitReadable(a1);
    WaitReadable(a2);

    // Three records for at most two events, filled with a pattern so that a write past the
    // permitted number shows.
    sock_event ev[3];
    memset(ev, 0xa5, sizeof ev);
    ASSERT_EQ(sock_group_impl_poll(g, 1, ev), 1);
    // Comparing ev[2] with its own copy proves nothing, so the loop also tests the fill value in
    // both unused records.
    const sock_event guard = ev[2];
    EXPECT_EQ(ev[0].events, uint32_t{EPOLLIN});
    // Both sockets are ready, and the kernel may report either one first.
    EXPECT_TRUE(ev[0].data == reinterpret_cast<uintptr_t>(a1) || ev[0].data == reinterpret_cast<uintptr_t>(a2));
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(memcmp(&ev[i], &guard, sizeof guard), 0);
        EXPECT_EQ(ev[i].events, 0xa5a5a5a5u);
    }
    memset(ev, 0, sizeof ev);
    // No byte was read, so the socket reported before is ready still. A maximum of 3 now gives
    // both, and the third record stays unused.
    ASSERT_EQ(sock_group_impl_poll(g, 3, ev), 2);
    std::vector<uintptr_t> got{ev[0].data, ev[1].data};
    // Sorted on both sides because the order of events is not fixed.
    std::sort(got.begin(), got.end());
    std::vector<uintptr_t> want{reinterpret_cast<uintptr_t>(a1), reinterpret_cast<uintptr_t>(a2)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sock_group_close(g), 0);
    (void)c2;
}

TEST_F(PosixSockTest, OptionsAndTheOperationsItLacks) {
    auto [c, a] = Pair();
    EXPECT_EQ(sock_set_recvlowat(a, 4), 0);
    EXPECT_EQ(sock_set_recvbuf(a, 65536), 0);
    EXPECT_EQ(sock_set_sendbuf(a, 65536), 0);
    int v = 0;
    socklen_t len = sizeof v;
    // Read back from the kernel, so the check does not rest on the setter's own answer.
    ASSERT_EQ(getsockopt(sock_get_fd(a), SOL_SOCKET, SO_RCVLOWAT, &v, &len), 0);
    EXPECT_EQ(v, 4);
    // The implementation's negative code comes through unchanged, unlike the missing operations
    // below, which give -1 and set errno.
    EXPECT_EQ(sock_set_zerocopy(a), -EOPNOTSUPP);
    EXPECT_EQ(sock_run_stack(impl_, ctx_), 0);
    // "posix" has neither this operation nor the link check after it; the layer answers -1 for the
    // first and 0 for the second.
    EXPECT_EQ(check_sock_res_leak(impl_, ctx_), -1);
    EXPECT_EQ(sock_check_port_link_status(impl_, 0x0100007f), 0);
    *sock_get_app_argaddr(a) = &v;
    // The call returns the address of the field, so storing through it is how a caller attaches
    // its own pointer to a socket.
    EXPECT_EQ(a->app_arg, &v);

    struct Lacks {
        const char* call;
        std::function<long()> run;
    };
    char buf[4] = {};
    iovec iov{buf, sizeof buf};
    // These slots are null in the "posix" table, so the layer must answer instead of jumping
    // through them.
    const Lacks lacks[] = {
        {"sock_is_connected", [&] { return long{sock_is_connected(c)}; }},
        {"sock_send", [&] { return long{sock_send(c, buf, sizeof buf)}; }},
        {"sock_readv", [&] { return long{sock_readv(a, &iov, 1)}; }},
        {"sock_set_cb", [&] { return long{sock_set_cb(a, 0, 0, nullptr, nullptr)}; }},
    };
    for (const Lacks& l : lacks) {
        SCOPED_TRACE(l.call);
        errno = 0;
        EXPECT_EQ(l.run(), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
}

// The caller's own epoll object through the wrapper calls.
TEST_F(PosixSockTest, EpollWrapperCalls) {
    auto [c, a] = Pair();
    // The descriptor starts as -1 because the create call already needs the wrapper for its
    // implementation; the result is stored in it afterwards.
    sock_epoll ep{impl_, ctx_, -1};
    ep.epid = sock_epoll_create1(&ep, EPOLL_CLOEXEC);
    ASSERT_GE(ep.epid, 0);
    // A value that uses all eight bytes, so a cut to 32 bits or a shifted data field would show
    // when it comes back.
    sock_event want{EPOLLIN, 0x1122334455667788ull};
    ASSERT_EQ(sock_epoll_ctl(&ep, EPOLL_CTL_ADD, a, &want), 0);
    char byte = 'y';
    iovec iov{&byte, 1};
    ASSERT_EQ(sock_writev(c, &iov, 1), 1);
    sock_event got[2]{};
    // Timeout -1 waits until the byte has arrived, so no separate wait is needed.
    ASSERT_EQ(sock_epoll_wait(&ep, got, 2, -1), 1);
    EXPECT_EQ(got[0].events, uint32_t{EPOLLIN});
    EXPECT_EQ(got[0].data, want.data);
    ASSERT_EQ(sock_epoll_ctl(&ep, EPOLL_CTL_DEL, a, nullptr), 0);
    // The byte is still unread, so 0 events shows that the socket was removed and not that it had
    // nothing to report.
    EXPECT_EQ(sock_epoll_wait(&ep, got, 2, 0), 0);
    // The object is a plain kernel descriptor owned by this test, so it is closed directly.
    close(ep.epid);
}

TEST_F(PosixSockTest, OpenFailuresLeaveNoSocket) {
    struct Case {
        const char* what;
        std::function<sock*()> open;
        std::string log;
    };
    // The first two rows fail before a descriptor exists; the other three fail at the bind with
    // one open, so those test the cleanup. errno 99 in the last line is EADDRNOTAVAIL on Linux.
    const Case cases[] = {
        {"null remote", [&] { return sock_connect(impl_, nullptr, port_, nullptr, ctx_); }, ""},
        {"remote not an address", [&] { return sock_connect(impl_, "localhost", port_, nullptr, ctx_); }, ""},
        {"listen on a port in use", [&] { return sock_listen(impl_, "127.0.0.1", port_, ctx_); }, ""},
        {"listen on an address not here", [&] { return sock_listen(impl_, "192.0.2.1", 0, ctx_); },
         "0|IP address 192.0.2.1 not available. Verify IP address in config file and make sure setup script "
         "is run before starting utcp app.\n"},
        {"local address not here", [&] { return sock_connect(impl_, "127.0.0.1", port_, "192.0.2.1", ctx_); },
         "0|client failed to bond ip 192.0.2.1, errno=99.<rc:-1>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Counted after the log capture is set up, so anything the capture holds open is in both
        // counts.
        const int fds = OpenFds();
        EXPECT_EQ(c.open(), nullptr);
        EXPECT_EQ(OpenFds(), fds);
        std::vector<std::string> lines = log.Lines();
        if (c.log.empty()) {
            EXPECT_EQ(lines.size(), 0u);
        } else {
            // Looks for the line instead of comparing the whole log, because a refused local
            // address logs two: the address that is not available, then the failed client bind.
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << testing::PrintToString(lines);
        }
    }
}

}  // namespace
