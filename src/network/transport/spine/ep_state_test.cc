// The endpoint state machine over real loopback sockets, event by event: the
// connect, connected, drop, error and free steps, the reconnect timer, the
// control cycle's connect events, the availability an endpoint takes from
// its channels, the epoll registration rules and the teardown of endpoints
// left open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/test_kinds.h"
#include "fixtures/free_port.h"

namespace qk_test {
namespace {

using moruk::tevo::test::PortHolder;

// F_GETFD fails with EBADF on a closed descriptor and changes nothing on an open one. A number
// that was closed and then reused reads as open, so use this where nothing else opens descriptors
// in between.
bool FdOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Whether the far end of a control connection sees it end, after whatever
// the endpoint sent before (its load-balancer message).
bool SeesEof(int fd) {
    // The size does not limit the message: the loop reads and discards until read returns 0, so a
    // longer message takes more rounds.
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The second applies to each wait, not to the whole loop. False means that the peer stayed
        // silent for a second without ending the connection.
        if (poll(&p, 1, 1000) != 1) return false;
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) return true;
        // A connection that ends with a reset gives an error here instead of 0, so just an orderly
        // close counts as the end.
        if (n < 0) return false;
    }
}

// Failure gives -1, which differs from every value the tests expect, so a bad descriptor fails the
// comparison just as a wrong setting does.
int IntOpt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
    return v;
}

// Accepts one pending connection (waiting for it at most a second).
int AcceptOne(int listen_fd) {
    // The poll keeps accept4 from blocking the test for good when no connection arrives. The
    // caller owns the returned descriptor, which is blocking because SOCK_NONBLOCK is not passed.
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Status callback of the endpoints under test. `arg` is the fixture's vector, so the test checks
// both how many calls came and in which order.
int RecordStatus(void* arg, uint64_t, int status) {
    static_cast<std::vector<int>*>(arg)->push_back(status);
    return 0;
}

// Starts a context with a client and a server domain for each test and drives endpoints by hand:
// Step feeds one event, Cycle runs the control cycle, and the results are read back from the
// endpoint's fields, from `statuses_` and from the captured log. A test destroys its channels
// before CloseAndFree, because a waiting endpoint with channels left is not freed.
class EpStateTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        InitOptions o = ClientServerOptions();
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        ctx_ = get_qk_ctx();
        ASSERT_NE(ctx_, nullptr);
    }

    // An endpoint as the open or the accept would put it in place: on the
    // connection list and in the endpoint array, status calls recorded.
    qk_ep_t* NewEp(bool client, uint16_t port) {
        // The endpoint gets the addresses of `statuses_` and `listener_`, so both must outlive it.
        return ListedEp(client, port, RecordStatus, &statuses_, &listener_);
    }

    // Runs one event through the machine on the test's own thread and under the write lock. The
    // new state, the flags and the status calls are therefore in place when it returns.
    void Step(qk_ep_t* ep, uint32_t event) {
        rpc_write_lock();
        ep_transfer_state(ep, event);
        rpc_write_unlock();
    }

    // Besides handling epoll events, a cycle gives the endpoints their timer step. Tests pass 0
    // when they want those steps without waiting for an event.
    int Cycle(int ms) { return RunCycle(ms); }

    // A client endpoint connected to `server` (a listening descriptor), with
    // the server's end of the control connection in `*accepted`.
    qk_ep_t* Connected(uint16_t port, int server, int* accepted) {
        // The kernel finishes the loopback handshake without help from the server side, so
        // accepting before the first cycle works. The endpoint itself notices the connection in a
        // later cycle, when the epoll event arrives.
        qk_ep_t* ep = NewEp(true, port);
        Step(ep, QK_EP_EVENT_OPEN);
        *accepted = AcceptOne(server);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot
        // stand in a function that returns one. On failure the caller still gets the endpoint, in
        // whatever state it reached.
        EXPECT_TRUE(CycleUntil([&] { return ep->state == QK_EP_STATE_CONNECTED; }));
        return ep;
    }

    // Closes as the application would and frees the endpoint at once (no
    // worker holds it).
    void CloseAndFree(qk_ep_t* ep) {
        // The order matters: CLOSE brings the endpoint to WAITING, the timer step takes it off the
        // lists once it has no channels, and the grace-period pass then frees it. `ep` must not be
        // used afterwards.
        ep->flags |= QK_EP_F_CLOSING;
        // In WAITING this event does nothing, so the helper also fits tests that have already
        // closed the endpoint.
        Step(ep, QK_EP_EVENT_CLOSE);
        Step(ep, QK_EP_EVENT_TIMER);
        // One pass per domain, because each domain keeps its own grace period.
        for (uint32_t d = 0; d < ctx_->domain_num; ++d) rcu_try_free(ctx_, d, 0);
    }

    // Reads the changes back from the captured log, as "old>new" strings. LogCapture::Clear
    // therefore starts a new list, and a test that wants just the later steps clears first.
    static std::vector<std::string> Changes(const qk_ep_t* ep) { return StateChanges(ep->handle); }

    qk_ctx_t* ctx_ = nullptr;
    qk_ep_listen_t listener_{};
    std::vector<int> statuses_;
};

using Strings = std::vector<std::string>;

// Follows one client from OPEN to CONNECTED and checks what each of the two steps leaves behind:
// first a pending connect waiting for EPOLLOUT, then keepalive options and a registration for
// reading.
TEST_F(EpStateTest, OpenConnectsAndTheConnectedStepSetsKeepalive) {
    PortHolder server(true);
    qk_ep_t* ep = NewEp(true, static_cast<uint16_t>(server.port));
    Step(ep, QK_EP_EVENT_OPEN);
    // A non-blocking connect on loopback is under way: wait for EPOLLOUT.
    EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), 1);
    EXPECT_EQ(ep->flags & (QK_EP_F_SOCKET | QK_EP_F_EPOLL | QK_EP_F_CONNECTING),
              QK_EP_F_SOCKET | QK_EP_F_EPOLL | QK_EP_F_CONNECTING);
    // The server is on loopback, which marks the peer as being on the same host. The local port is
    // not zero because the kernel chose one at connect and the endpoint recorded it.
    EXPECT_NE(ep->flags & QK_EP_F_SAME_HOST, 0);
    EXPECT_NE(ep->local_addr.sin_port, 0);
    const int accepted = AcceptOne(server.fd);
    ASSERT_TRUE(CycleUntil([&] { return ep->state == QK_EP_STATE_CONNECTED; }));
    EXPECT_EQ(LogCapture::Count("[epoll] client ep connect to server success\n"), 1);
    // "init>init" is the OPEN step: a connect under way enters INIT again instead of a state of
    // its own, and the CONNECTING flag tells the two apart.
    EXPECT_EQ(Changes(ep), (Strings{"init>init", "init>connected"}));
    EXPECT_EQ(ep->flags & QK_EP_F_CONNECTING, 0);
    EXPECT_EQ(IntOpt(ep->fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these values a silent peer is given up after about 60 + 6 * 10 = 120 seconds: a minute
    // of idling, then six probes ten seconds apart.
    EXPECT_EQ(IntOpt(ep->fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(IntOpt(ep->fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(IntOpt(ep->fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
    // Availability comes from channels, not from the control connection.
    EXPECT_EQ(ep->flags & (QK_EP_F_READY | QK_EP_F_AVAILABLE), 0);
    EXPECT_TRUE(statuses_.empty());
    // Now registered for reading: a byte from the peer is reported as EPOLLIN.
    ASSERT_EQ(write(accepted, "x", 1), 1);
    epoll_event ev[QK_CTRL_MAX_EVENTS];
    int n = epoll_wait(ctx_->epoll_fd, ev, QK_CTRL_MAX_EVENTS, 1000);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].data.ptr, ep);
    // An idle socket is writable, so EPOLLOUT would show up here if the registration still asked
    // for it. Its absence proves the switch to reading.
    EXPECT_EQ(ev[0].events & (EPOLLIN | EPOLLOUT), EPOLLIN);
    close(accepted);
    CloseAndFree(ep);
}

// Hands the endpoint a socket prepared so that its connect call returns 0, which loopback does not
// give for a fresh non-blocking connect.
TEST_F(EpStateTest, ConnectThatSucceedsAtOnceTakesTheImmediatePath) {
    PortHolder server(true);
    // A socket whose connect has already completed: connect on it again
    // succeeds at once, the way a fast connect does.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first call must report that the connect is still in progress. Had it returned 0, the
    // endpoint's own connect would fail with EISCONN instead of succeeding.
    ASSERT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    pollfd p{fd, POLLOUT, 0};
    // Writable means that the handshake is complete. On Linux the next connect call then returns 0
    // once, and that call has to be left to the endpoint.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    const int accepted = AcceptOne(server.fd);
    qk_ep_t* ep = NewEp(true, static_cast<uint16_t>(server.port));
    // Descriptor and flag go together: with QK_EP_F_SOCKET set, the OPEN step connects on this
    // socket instead of making one.
    ep->fd = fd;
    ep->flags |= QK_EP_F_SOCKET;
    Step(ep, QK_EP_EVENT_OPEN);
    EXPECT_EQ(LogCapture::Count("[connect] client ep connect to server successfully\n"), 1);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    EXPECT_EQ(Changes(ep), (Strings{"init>init", "init>connected"}));
    // CONNECTING is in the mask but not in the expected value: on this path the endpoint is
    // registered without having waited for a reply.
    EXPECT_EQ(ep->flags & (QK_EP_F_EPOLL | QK_EP_F_CONNECTING | QK_EP_F_SAME_HOST),
              QK_EP_F_EPOLL | QK_EP_F_SAME_HOST);
    EXPECT_EQ(IntOpt(ep->fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
    close(accepted);
    CloseAndFree(ep);
}

// A refused connect leaves the endpoint in INIT with its socket, off epoll, and the timer tries
// again once a full second has passed on the test clock.
TEST_F(EpStateTest, RefusedConnectKeepsItsSocketAndRetriesAfterASecond) {
    RefusingPort port;
    qk_ep_t* ep = NewEp(true, port.port());
    Step(ep, QK_EP_EVENT_OPEN);
    // Kept so that the later checks can show that the same descriptor survives both the refusal
    // and the retry.
    const int fd = ep->fd;
    ASSERT_TRUE(CycleUntil([&] { return LogCapture::Count("[epoll] client ep connect to server failed\n") == 1; }));
    EXPECT_EQ(ep->state, QK_EP_STATE_INIT);
    EXPECT_EQ(ep->fd, fd);
    EXPECT_TRUE(FdOpen(fd));
    // The registration and the CONNECTING flag are dropped while the socket stays. With CONNECTING
    // still set, the timer step would just report that it is waiting for a reply.
    EXPECT_EQ(ep->flags & (QK_EP_F_SOCKET | QK_EP_F_EPOLL | QK_EP_F_CONNECTING), QK_EP_F_SOCKET);
    port.Listen();
    // The timer steps of the cycles before a second has passed do nothing.
    TestClock::AdvanceUs(999000);
    Cycle(0);
    EXPECT_EQ(Changes(ep), (Strings{"init>init"}));
    EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), 1);
    // A second after it last entered INIT: a real new connect, on the same
    // socket, that now reaches the listening port.
    TestClock::AdvanceUs(1000);
    Cycle(0);
    // The retry shows as a second "init>init", the same step that OPEN takes, so it also starts a
    // new second from this moment.
    EXPECT_EQ(Changes(ep), (Strings{"init>init", "init>init"}));
    EXPECT_EQ(ep->fd, fd);
    // On Linux the first connect after a refused non-blocking one can return the old failure
    // without starting a handshake. No failure line here and a second connecting line show that
    // the retry got past that.
    EXPECT_EQ(LogCapture::Count("[connect] client ep connect to server failed\n"), 0);
    EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), 2);
    const int accepted = AcceptOne(port.fd());
    ASSERT_TRUE(CycleUntil([&] { return ep->state == QK_EP_STATE_CONNECTED; }));
    EXPECT_NE(ep->flags & QK_EP_F_SAME_HOST, 0);
    EXPECT_TRUE(statuses_.empty());  // nothing before it first becomes available
    close(accepted);
    CloseAndFree(ep);
}

// No cycle runs between the two steps, so CONNECTING stays set even if the kernel has finished the
// handshake. The flag decides, not the socket: the timer step logs that it is waiting and does not
// connect again.
TEST_F(EpStateTest, ConnectingEndpointDoesNotConnectTwice) {
    PortHolder server(true);
    qk_ep_t* ep = NewEp(true, static_cast<uint16_t>(server.port));
    Step(ep, QK_EP_EVENT_OPEN);
    ASSERT_NE(ep->flags & QK_EP_F_CONNECTING, 0);
    TestClock::AdvanceUs(1000000);
    Step(ep, QK_EP_EVENT_TIMER);
    EXPECT_EQ(LogCapture::Count("client ep is already connecting to server, waiting reply\n"), 1);
    EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), 1);
    CloseAndFree(ep);
}

TEST_F(EpStateTest, CloseOfAConnectedClientGivesNoStatusAndEndsWaiting) {
    PortHolder server(true);
    int accepted = -1;
    qk_ep_t* ep = Connected(static_cast<uint16_t>(server.port), server.fd, &accepted);
    // Set by hand, since a control connection alone does not make an endpoint available. Without
    // AVAILABLE, the missing status below would prove nothing about closing.
    ep->flags |= QK_EP_F_AVAILABLE | QK_EP_F_READY;
    // This and the next two lines plant values that the drop has to clear, so that the zeros
    // checked later cannot be left over from allocation.
    ep->ctrl_len = 9;
    ep->fail_time[1] = 5;
    ep->sec_ch_time[0] = 6;
    LogCapture::Clear();
    // Moves the clock away from the time of creation, so that the stamp checked below can come
    // from the drop and nothing else.
    TestClock::AdvanceUs(1234);
    ep->flags |= QK_EP_F_CLOSING;
    Step(ep, QK_EP_EVENT_CLOSE);
    EXPECT_EQ(Changes(ep), (Strings{"connected>disconnected", "disconnected>waiting"}));
    // The reset test takes the same drop with AVAILABLE set and gets a status call. What silences
    // it here is the CLOSING flag.
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(ep->state, QK_EP_STATE_WAITING);
    EXPECT_EQ(ep->fd, -1);
    EXPECT_EQ(ep->flags & (QK_EP_F_SOCKET | QK_EP_F_EPOLL | QK_EP_F_AVAILABLE), 0);
    // READY survives the drop: it records that the endpoint was available at some time, while
    // AVAILABLE tells whether it is now.
    EXPECT_NE(ep->flags & QK_EP_F_READY, 0);
    // The test clock counts microseconds and the field nanoseconds, so the 1234 us above appear as
    // 1234000 ns.
    EXPECT_EQ(ep->unavail_ns, TestClock::Us() * 1000);
    EXPECT_EQ(ep->ctrl_len, 0);
    EXPECT_EQ(ep->fail_time[1], 0u);
    EXPECT_EQ(ep->sec_ch_time[0], 0u);
    // The peer sees the control connection end.
    EXPECT_TRUE(SeesEof(accepted));
    close(accepted);
    CloseAndFree(ep);
}

// A reset passes through DISCONNECTED to INIT within one step and starts a new connect there,
// without waiting for the timer's second.
TEST_F(EpStateTest, ResetOfAConnectedClientGivesStatusOneAndReconnectsAtOnce) {
    PortHolder server(true);
    int accepted = -1;
    qk_ep_t* ep = Connected(static_cast<uint16_t>(server.port), server.fd, &accepted);
    ep->flags |= QK_EP_F_AVAILABLE;
    LogCapture::Clear();
    Step(ep, QK_EP_EVENT_RESET);
    // A single call: the drop reports the loss because AVAILABLE was set and CLOSING was not.
    EXPECT_EQ(statuses_, (std::vector<int>{QK_CONN_STATUS_UNAVAILABLE}));
    EXPECT_EQ(Changes(ep), (Strings{"connected>disconnected", "disconnected>init"}));
    EXPECT_EQ(LogCapture::Count("[connect] client ep is connecting to server\n"), 1);
    EXPECT_NE(ep->flags & QK_EP_F_CONNECTING, 0);
    EXPECT_TRUE(SeesEof(accepted));  // the old connection is gone
    close(accepted);
    // The closed descriptor's variable is reused for the second connection, which is already
    // pending because the reset step itself began the connect.
    accepted = AcceptOne(server.fd);  // and a new one arrives
    EXPECT_GE(accepted, 0);
    ASSERT_TRUE(CycleUntil([&] { return ep->state == QK_EP_STATE_CONNECTED; }));
    // Reaching CONNECTED again adds no status call, since availability has to come back through a
    // channel.
    EXPECT_EQ(statuses_.size(), 1u);
    close(accepted);
    CloseAndFree(ep);
}

// An error is not a drop: the endpoint stops being available but keeps its descriptor open until a
// close or a reset. Compare the fields checked here with those of the close test.
TEST_F(EpStateTest, ErrorKeepsTheSocketUntilClosedOrReset) {
    PortHolder server(true);
    int accepted = -1;
    qk_ep_t* ep = Connected(static_cast<uint16_t>(server.port), server.fd, &accepted);
    ep->flags |= QK_EP_F_AVAILABLE | QK_EP_F_CLOSING;  // an error reports even while closing
    ep->ctrl_len = 7;
    const uint64_t unavail = ep->unavail_ns;
    const int fd = ep->fd;
    TestClock::AdvanceUs(500);
    Step(ep, QK_EP_EVENT_ERROR);
    EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
    EXPECT_EQ(statuses_, (std::vector<int>{QK_CONN_STATUS_ERROR}));
    EXPECT_EQ(ep->flags & QK_EP_F_AVAILABLE, 0);
    EXPECT_EQ(ep->ctrl_len, 0);
    // Unlike a drop, an error leaves the time of unavailability as it was, although AVAILABLE is
    // cleared and the clock has moved by 500 us.
    EXPECT_EQ(ep->unavail_ns, unavail);
    EXPECT_EQ(ep->fd, fd);
    EXPECT_TRUE(FdOpen(fd));
    // A further error only drops what was assembled.
    ep->ctrl_len = 3;
    Step(ep, QK_EP_EVENT_ERROR);
    EXPECT_EQ(ep->ctrl_len, 0);
    EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
    // A reset from ERROR drops without a status and reconnects.
    ep->flags &= static_cast<uint16_t>(~QK_EP_F_CLOSING);
    LogCapture::Clear();
    Step(ep, QK_EP_EVENT_RESET);
    EXPECT_EQ(Changes(ep), (Strings{"error>disconnected", "disconnected>init"}));
    EXPECT_EQ(statuses_.size(), 1u);
    EXPECT_NE(ep->flags & QK_EP_F_CONNECTING, 0);
    close(accepted);
    CloseAndFree(ep);
}

// Both starting states take the same path through DISCONNECTED to WAITING, and neither reports a
// status.
TEST_F(EpStateTest, CloseFromInitAndFromErrorEndWaiting) {
    PortHolder server(true);
    int accepted = -1;
    qk_ep_t* err = Connected(static_cast<uint16_t>(server.port), server.fd, &accepted);
    Step(err, QK_EP_EVENT_ERROR);
    RefusingPort port;
    qk_ep_t* init = NewEp(true, port.port());
    Step(init, QK_EP_EVENT_OPEN);
    statuses_.clear();
    for (qk_ep_t* ep : {err, init}) {
        // Read before the step, because the expected text of the first change needs the old name:
        // "error>disconnected" for the first endpoint, "init>disconnected" for the second.
        const uint32_t old = ep->state;
        LogCapture::Clear();
        ep->flags |= QK_EP_F_CLOSING;
        Step(ep, QK_EP_EVENT_CLOSE);
        EXPECT_EQ(Changes(ep), (Strings{std::string(qk_ep_state_name(old)) + ">disconnected",
                                        "disconnected>waiting"}));
        EXPECT_EQ(ep->fd, -1);
    }
    EXPECT_TRUE(statuses_.empty());
    close(accepted);
    CloseAndFree(err);
    CloseAndFree(init);
}

// The server side enters CONNECTED straight from INIT by the CONNECTED event, with no OPEN and no
// connect of its own, and gets the same keepalive settings as a client.
TEST_F(EpStateTest, AcceptedEndpointConnectsWithKeepaliveAndSendsNothing) {
    PortHolder server(true);
    qk_ep_t* client = NewEp(true, static_cast<uint16_t>(server.port));
    Step(client, QK_EP_EVENT_OPEN);
    const int accepted = AcceptOne(server.fd);
    ASSERT_GE(accepted, 0);
    qk_ep_t* ep = NewEp(false, 0);
    // The per-worker peer blocks and the failure times are absent on an accepted endpoint. Code
    // that uses them has to check for null or for the client role first.
    EXPECT_EQ(ep->tcp_peer[0], nullptr);
    EXPECT_EQ(ep->fail_time, nullptr);
    EXPECT_EQ(ep->domain_mask, 0x2);  // the server domain only
    // The endpoint now owns the accepted descriptor and closes it when it is dropped, which is why
    // the test does not.
    ep->fd = accepted;
    ep->flags |= QK_EP_F_SOCKET;
    Step(ep, QK_EP_EVENT_CONNECTED);
    EXPECT_EQ(Changes(ep), (Strings{"init>connected"}));
    EXPECT_EQ(IntOpt(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOpt(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    CloseAndFree(ep);
    CloseAndFree(client);
}

// A pipe is not a socket, so setsockopt fails on it with ENOTSOCK. This makes the first keepalive
// option fail while the CONNECTED step goes on.
TEST_F(EpStateTest, KeepaliveFailureIsLoggedAndTheEndpointStaysConnected) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    qk_ep_t* ep = NewEp(false, 0);
    ep->fd = pipefd[0];
    // With the flag set the endpoint treats the pipe's read end as its socket, so the test closes
    // just the write end itself.
    ep->flags |= QK_EP_F_SOCKET;
    Step(ep, QK_EP_EVENT_CONNECTED);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    char line[64];
    snprintf(line, sizeof(line), "sockfd %d setsockopt SO_KEEPALIVE failed.\n", pipefd[0]);
    EXPECT_EQ(LogCapture::Count(line), 1);
    EXPECT_EQ(LogCapture::Count("TCP_KEEPIDLE"), 0);  // the rest are skipped
    snprintf(line, sizeof(line), "failed to enable the keepalive for fd %d\n", pipefd[0]);
    EXPECT_EQ(LogCapture::Count(line), 1);
    close(pipefd[1]);
    CloseAndFree(ep);  // closes the read end
}

// In CONNECTED these three events have the same effect: the state stays and every channel of the
// endpoint gets its tick.
TEST_F(EpStateTest, ConnectedEndpointTicksItsChannelsOnOpenConnectedAndTimer) {
    PortHolder server(true);
    int accepted = -1;
    qk_ep_t* ep = Connected(static_cast<uint16_t>(server.port), server.fd, &accepted);
    const qk_transport_t* k = TestKind(QK_TRANS_POSIX_TCP);
    qk_channel_t* a = k->create_channel(ctx_, 0, ep, 0, 1);
    qk_channel_t* b = k->create_channel(ctx_, 0, ep, 0, 1);
    for (uint32_t event : {QK_EP_EVENT_OPEN, QK_EP_EVENT_CONNECTED, QK_EP_EVENT_TIMER}) {
        ClearCalls();
        Step(ep, event);
        // Two equal lines, one for each channel. Calls are cleared before each step, so a channel
        // ticked twice or skipped would change the list.
        EXPECT_EQ(Calls(), (Strings{"state 3 e4 a0", "state 3 e4 a0"})) << event;
        EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    }
    // A control cycle gives every connected endpoint its tick too.
    ClearCalls();
    Cycle(0);
    EXPECT_EQ(Calls(), (Strings{"state 3 e4 a0", "state 3 e4 a0"}));
    // Channels go first. The timer step in CloseAndFree would otherwise leave the endpoint
    // waiting.
    k->destroy_channel(ctx_, a);
    k->destroy_channel(ctx_, b);
    close(accepted);
    CloseAndFree(ep);
}

// Every (state, event) pair the machine does not list leaves the endpoint
// as it was.
TEST_F(EpStateTest, UnlistedEventsChangeNothing) {
    struct Case {
        uint32_t state;
        std::vector<uint32_t> events;
    };
    // The pairs left out are those that act. CONNECTED has no row because it answers all six
    // events, and WAITING lacks the timer because that step frees the endpoint. DISCONNECTED is
    // listed although the machine just passes through it within a step.
    const Case cases[] = {
        {QK_EP_STATE_INIT, {QK_EP_EVENT_RESET, QK_EP_EVENT_ERROR}},
        {QK_EP_STATE_ERROR, {QK_EP_EVENT_OPEN, QK_EP_EVENT_CONNECTED, QK_EP_EVENT_TIMER}},
        {QK_EP_STATE_DISCONNECTED,
         {QK_EP_EVENT_OPEN, QK_EP_EVENT_CLOSE, QK_EP_EVENT_RESET, QK_EP_EVENT_CONNECTED, QK_EP_EVENT_TIMER,
          QK_EP_EVENT_ERROR}},
        {QK_EP_STATE_WAITING,
         {QK_EP_EVENT_OPEN, QK_EP_EVENT_CLOSE, QK_EP_EVENT_RESET, QK_EP_EVENT_CONNECTED, QK_EP_EVENT_ERROR}},
        {QK_EP_STATE_INIT, {QK_EP_EVENT_TIMER}},  // before its second is up
    };
    qk_ep_t* ep = NewEp(true, 9);
    ep->ctrl_len = 4;
    for (const Case& c : cases) {
        for (uint32_t event : c.events) {
            SCOPED_TRACE(std::string(qk_ep_state_name(c.state)) + " event " + std::to_string(event));
            // The state is written directly, without the entry work of a real transition, so
            // whatever changes afterwards comes from the event under test.
            ep->state = c.state;
            // Stamps the state as entered in the current second. The last row depends on this:
            // with an older stamp the timer step in INIT would start a connect.
            ep->state_time = {static_cast<time_t>(TestClock::Us() / 1000000), 0};
            LogCapture::Clear();
            Step(ep, event);
            EXPECT_EQ(ep->state, c.state);
            EXPECT_EQ(ep->flags & QK_EP_F_SOCKET, 0);
            // The planted 4 would be 0 if the event had run a drop or an error step by mistake.
            EXPECT_EQ(ep->ctrl_len, 4);
            EXPECT_EQ(LogCapture::Lines().size(), 0u) << LogCapture::All();
        }
    }
    EXPECT_TRUE(statuses_.empty());
    // CloseAndFree needs a state that answers CLOSE. From DISCONNECTED the event is ignored, and
    // the endpoint would never reach WAITING.
    ep->state = QK_EP_STATE_INIT;
    CloseAndFree(ep);
}

// Separates the two conditions for freeing: no channels left, which takes the endpoint off the
// lists, and the end of the grace period, which releases its memory.
TEST_F(EpStateTest, WaitingEndpointIsFreedAfterItsLastChannelAndTheGracePeriod) {
    qk_ep_t* ep = NewEp(true, 9);
    const qk_transport_t* k = TestKind(QK_TRANS_POSIX_TCP);
    qk_channel_t* ch = k->create_channel(ctx_, 0, ep, 0, 1);
    ep->flags |= QK_EP_F_CLOSING;
    Step(ep, QK_EP_EVENT_CLOSE);
    ASSERT_EQ(ep->state, QK_EP_STATE_WAITING);
    const uint64_t conns = ctx_->conn_num;
    // A worker of the endpoint's domain is polling: its grace period holds.
    qk_rcu_node_t* reader = &ctx_->workers[0].rcu_node[0];
    // An active reader that has not reported a quiescent state holds back everything retired in
    // domain 0, so the test decides when the memory goes.
    start_rcu_thread(reader);
    Cycle(0);  // a timer step while a channel remains
    EXPECT_EQ(ctx_->conn_num, conns);
    EXPECT_EQ(qk_ep_array_find(ctx_->ep_array, ep->handle), ep);
    k->destroy_channel(ctx_, ch);
    Cycle(0);  // the first timer step without channels frees it
    EXPECT_EQ(ctx_->conn_num, conns - 1);
    EXPECT_TRUE(qk_list_empty(&ctx_->conn_list));
    // Reading `ep->handle` is still valid here because the reader delays the free, although the
    // lookup no longer finds the endpoint.
    EXPECT_EQ(qk_ep_array_find(ctx_->ep_array, ep->handle), nullptr);
    EXPECT_EQ(LogCapture::Count("totally free ep\n"), 0);  // not while the worker may hold it
    // The reader reports that it holds nothing any more. The next rcu_try_free can then run the
    // waiting free, and it takes both calls to get there.
    OnThread([&] { rcu_record_quiescent(ctx_, 0, reader); });
    rcu_try_free(ctx_, 0, 0);
    EXPECT_EQ(LogCapture::Count("totally free ep\n"), 1);
    stop_rcu_thread(reader);
}

// -1 means that the hook has not run, which a count of 0 could not tell from a run before any
// free.
int g_freed_before_exit_hooks = -1;
int CountFreesHook(void*, void*, void*, void*, void*) {
    g_freed_before_exit_hooks = LogCapture::Count("totally free ep\n");
    return QK_HOOK_CONTINUE;
}

// QkExit has to find endpoints that nobody closed: one connected, and one not yet opened that
// still has two references.
TEST_F(EpStateTest, EndpointsLeftOpenAreClosedAndFreedByTheTeardown) {
    PortHolder server(true);
    int accepted = -1;
    // The returned pointer is dropped on purpose: the teardown reaches the endpoint through the
    // context's own lists.
    Connected(static_cast<uint16_t>(server.port), server.fd, &accepted);
    qk_ep_t* shared = NewEp(true, 9);
    // Shows that the teardown does not wait for the references to be given back. A count above one
    // does not keep the endpoint alive.
    shared->refcount = 2;  // opened twice and never closed
    // The endpoints are gone before the modules whose records they hold
    // (flow control's) are cleaned, which happens after the pre-exit hooks.
    const qk_hook_t hook[1] = {{CountFreesHook, QK_HOOK_TYPE_PRE_EXIT, 1}};
    ASSERT_EQ(qk_hooks_register(hook, 1), 0);
    g_freed_before_exit_hooks = -1;
    QkExit();
    EXPECT_EQ(g_freed_before_exit_hooks, 2);
    EXPECT_TRUE(SeesEof(accepted));
    EXPECT_EQ(LogCapture::Count("totally free ep\n"), 2);
    close(accepted);
}

TEST_F(EpStateTest, ChannelsGiveTheEndpointItsAvailability) {
    qk_ep_t* ep = NewEp(true, 9);
    const qk_transport_t* k = TestKind(QK_TRANS_POSIX_TCP);
    qk_channel_t* a = k->create_channel(ctx_, 0, ep, 0, 1);
    qk_channel_t* b = k->create_channel(ctx_, 0, ep, 0, 1);
    // Performs a channel transition as two calls under one lock. The old state has to be read
    // first, because channel_enter_state overwrites it and the notification needs both.
    auto move = [&](qk_channel_t* ch, uint32_t to) {
        const uint32_t from = ch->state;
        rpc_write_lock();
        channel_enter_state(ch, to);
        channel_notify_state_change(ch, from, to);
        rpc_write_unlock();
    };
    TestClock::AdvanceUs(2500);  // since creation
    // A planted mark: becoming connected must clear it, and a fresh channel's zero would hide a
    // missing clear.
    a->abnormal_since = 77;
    move(a, QK_CH_STATE_CONNECTED);
    EXPECT_EQ(ep->flags & (QK_EP_F_READY | QK_EP_F_AVAILABLE), QK_EP_F_READY | QK_EP_F_AVAILABLE);
    EXPECT_EQ(statuses_, (std::vector<int>{QK_CONN_STATUS_AVAILABLE}));
    // The cost counts from the endpoint's creation, because that is what the unavailable time
    // starts with: 2500 us on the test clock.
    EXPECT_EQ(LogCapture::Count("conn enter available status, total cost 2500 us.\n"), 1);
    EXPECT_EQ(a->abnormal_since, 0u);
    move(b, QK_CH_STATE_CONNECTED);
    // The second channel finds the endpoint already available, so neither a status nor a log line
    // is added.
    EXPECT_EQ(statuses_.size(), 1u);
    EXPECT_EQ(LogCapture::Count("conn enter available status"), 1);
    // One channel down while the other is up: still available.
    update_clock(ctx_);
    move(a, QK_CH_STATE_DISCONNECTED);
    EXPECT_NE(ep->flags & QK_EP_F_AVAILABLE, 0);
    EXPECT_EQ(statuses_.size(), 1u);
    EXPECT_EQ(a->abnormal_since, get_current_time(ctx_));
    EXPECT_NE(a->abnormal_since, 0u);
    TestClock::AdvanceUs(100);
    // The last connected channel goes down, and with it the endpoint: this step clears AVAILABLE,
    // reports the status and stamps the time.
    move(b, QK_CH_STATE_DISCONNECTED);
    EXPECT_EQ(ep->flags & (QK_EP_F_READY | QK_EP_F_AVAILABLE), QK_EP_F_READY);
    EXPECT_EQ(statuses_, (std::vector<int>{QK_CONN_STATUS_AVAILABLE, QK_CONN_STATUS_UNAVAILABLE}));
    EXPECT_EQ(ep->unavail_ns, TestClock::Us() * 1000);
    // Other pairs change nothing.
    move(a, QK_CH_STATE_CLOSED);
    a->state = QK_CH_STATE_DISCONNECTED;
    // Going from DISCONNECTED to CONNECTED is not a pair that brings availability; coming from
    // INIT is. The state is set by hand to produce exactly this pair.
    move(a, QK_CH_STATE_CONNECTED);
    EXPECT_EQ(statuses_.size(), 2u);
    EXPECT_EQ(ep->flags & QK_EP_F_AVAILABLE, 0);
    // The next first channel up counts from when the endpoint went down.
    TestClock::AdvanceUs(4000);
    b->state = QK_CH_STATE_INIT;
    move(b, QK_CH_STATE_CONNECTED);
    // Counted from the stamp taken when `b` went down, with 4000 us added since. The earlier 2500
    // us from creation play no part.
    EXPECT_EQ(LogCapture::Count("conn enter available status, total cost 4000 us.\n"), 1);
    EXPECT_EQ(statuses_.size(), 3u);
    k->destroy_channel(ctx_, a);
    k->destroy_channel(ctx_, b);
    CloseAndFree(ep);
}

// Walks add, modify and delete through their allowed and refused orders. Each needs
// QK_EP_F_SOCKET, and QK_EP_F_EPOLL tells whether the endpoint is registered.
TEST_F(EpStateTest, EpollRegistrationFollowsTheFlags) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    qk_ep_t* ep = NewEp(true, 9);
    // The descriptor is valid from here on, yet the three calls below refuse it: they go by the
    // flag, not by the number.
    ep->fd = sv[0];
    EXPECT_EQ(add_ep_to_epoll(ctx_, ep, true), -1);  // no socket yet
    EXPECT_EQ(modify_ep_in_epoll(ctx_, ep), -1);
    EXPECT_EQ(del_ep_from_epoll(ctx_, ep), -1);
    ep->flags |= QK_EP_F_SOCKET;
    EXPECT_EQ(modify_ep_in_epoll(ctx_, ep), -1);  // not registered
    // `false` registers for writing, as the wait below shows. A new socket pair is writable at
    // once, so the event comes without any delay.
    ASSERT_EQ(add_ep_to_epoll(ctx_, ep, false), 0);
    EXPECT_NE(ep->flags & QK_EP_F_EPOLL, 0);
    EXPECT_EQ(add_ep_to_epoll(ctx_, ep, true), -1);  // already registered
    epoll_event ev[QK_CTRL_MAX_EVENTS];
    ASSERT_EQ(epoll_wait(ctx_->epoll_fd, ev, QK_CTRL_MAX_EVENTS, 0), 1);  // writable
    EXPECT_EQ(ev[0].events, static_cast<uint32_t>(EPOLLOUT));
    ASSERT_EQ(modify_ep_in_epoll(ctx_, ep), 0);
    // The pair is still writable, so silence proves that modify replaced the write interest with a
    // read interest.
    EXPECT_EQ(epoll_wait(ctx_->epoll_fd, ev, QK_CTRL_MAX_EVENTS, 0), 0);  // nothing to read
    ASSERT_EQ(del_ep_from_epoll(ctx_, ep), 0);
    EXPECT_EQ(ep->flags & QK_EP_F_EPOLL, 0);
    EXPECT_EQ(del_ep_from_epoll(ctx_, ep), -1);
    // Takes the descriptor back from the endpoint. Otherwise CloseAndFree would close a number
    // that the test has already closed itself.
    ep->flags &= static_cast<uint16_t>(~QK_EP_F_SOCKET);
    ep->fd = -1;
    close(sv[0]);
    close(sv[1]);
    CloseAndFree(ep);
}

TEST_F(EpStateTest, AsyncDescriptorIsTaggedWithItsDevice) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Just its address matters: the variable stands in for a device and its value is not read.
    int dev = 0;
    ASSERT_EQ(add_asyncfd_to_epoll(p[0], &dev), 0);
    // The function switches the descriptor to non-blocking itself; pipe2 was called without
    // O_NONBLOCK.
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    epoll_event ev[QK_CTRL_MAX_EVENTS];
    ASSERT_EQ(epoll_wait(ctx_->epoll_fd, ev, QK_CTRL_MAX_EVENTS, 1000), 1);
    // The 64-bit epoll value holds the tag above QK_EPOLL_TAG_SHIFT and the pointer below it. This
    // requires the pointer's upper bits to be zero, and the next check recovers the address by
    // masking.
    EXPECT_EQ(ev[0].data.u64 >> QK_EPOLL_TAG_SHIFT, QK_EPOLL_TAG_ASYNC);
    EXPECT_EQ(ev[0].data.u64 & ((uint64_t{1} << QK_EPOLL_TAG_SHIFT) - 1), reinterpret_cast<uint64_t>(&dev));
    EXPECT_EQ(del_asyncfd_from_epoll(p[0]), 0);
    // The byte written above is still unread, so the missing event comes from the removal and not
    // from an empty pipe.
    EXPECT_EQ(epoll_wait(ctx_->epoll_fd, ev, QK_CTRL_MAX_EVENTS, 0), 0);
    // A descriptor that is not open is refused before epoll sees it.
    EXPECT_LT(add_asyncfd_to_epoll(p[0] + 1000, &dev), 0);
    EXPECT_EQ(LogCapture::Count("Failed to set async fd to non-blocking"), 1);
    close(p[0]);
    close(p[1]);
}

// Looks at the raw result of the allocation: a client joins domain 0 and has no counters in domain
// 1, and its handle is its own address.
TEST_F(EpStateTest, AllocationJoinsTheDomainsOfItsRole) {
    qk_ep_t* client = qk_ep_alloc(ctx_, true);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->domain_mask, 0x1);
    EXPECT_NE(client->domain_data[0], nullptr);
    EXPECT_EQ(client->domain_data[1], nullptr);
    EXPECT_EQ(client->handle, reinterpret_cast<uint64_t>(client));
    EXPECT_EQ(client->refcount, 1);
    EXPECT_EQ(client->fd, -1);
    EXPECT_EQ(client->unavail_ns, TestClock::Us() * 1000);
    // The peer blocks lie back to back in the endpoint's allocation, one fixed length apart, and
    // the next check places the first right behind the last worker's receive control block.
    EXPECT_EQ(static_cast<char*>(client->tcp_peer[1]) - static_cast<char*>(client->tcp_peer[0]),
              static_cast<ptrdiff_t>(QK_EP_TCP_PEER_LEN));
    EXPECT_EQ(static_cast<char*>(client->tcp_peer[0]),
              reinterpret_cast<char*>(&client->rx_cb[ctx_->worker_num]));
    // The endpoint was never put on a list or in the array, so it is freed directly and not
    // through CloseAndFree.
    ep_totally_free(client);
}

// Has no SetUp of its own, so the test itself starts the context, with options that lack a server
// domain.
class EpStateOneDomainTest : public TransportTest {};

TEST_F(EpStateOneDomainTest, NoDomainOfTheRoleRefusesTheEndpoint) {
    InitOptions o = BaseOptions();  // a client domain only
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    EXPECT_EQ(qk_ep_alloc(get_qk_ctx(), false), nullptr);
    EXPECT_EQ(LogCapture::Count("Failed to get valid domain for ep.\n"), 1);
}

}  // namespace
}  // namespace qk_test
