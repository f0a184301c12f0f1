// The stack's socket calls on one core of the stream bed (stream_bed.h: EAL,
// pools, flow and listener tables) with its socket table, request queues and
// epoll map. No peer: streams are made with CreateTCPStream and put in the
// state a row needs, as TCP input would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/stack/epoll.h"
#include "utcp/port/flow.h"
#include "utcp/testing/log_capture_util.h"
#include "utcp/testing/loop_bed.h"
#include "utcp/port/lport.h"
#include "utcp/stack/socket_table.h"
#include "utcp/testing/stream_bed.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/stack/utcp_api.h"

namespace {

using utcp_test::LogCapture;
using utcp_test::StreamBed;
using utcp_test::StreamBedSizes;

// On a little-endian machine this word lies in memory as 0a 00 00 01, so it goes into
// sin_addr.s_addr as it stands. Ports in these tests are written in host order and pass through
// htons.
constexpr uint32_t kLocal = 0x0100000a;  // 10.0.0.1, network order
constexpr uint32_t kPeer = 0x0200000a;   // 10.0.0.2

// Takes the two parts in different byte orders: ip already in network order, port in host order.
// The value initialisation leaves the padding of the structure zero.
sockaddr_in Addr(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    return a;
}
const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// The stream bed completed with what the socket calls use.
struct ApiBed {
    // A constructor cannot return a failure, so it is left as text in bed.error, which REQUIRE_BED
    // looks at before a test touches mgr or h. When the stream bed itself failed, mgr stays null
    // and the destructor has nothing to undo.
    explicit ApiBed(const StreamBedSizes& z = StreamBedSizes()) : bed(z) {
        if (!bed.error.empty()) return;
        mgr = bed.mgr;
        if (utcp_socket_table_init(mgr) != 0 || utcp_epoll_map_init(mgr) != 0) {
            bed.error = "socket table";
            return;
        }
        mgr->connectq = CreateStreamQueue(10240);
        mgr->sendq = CreateStreamQueue(CONFIG.max_concurrency);
        mgr->ackq = CreateStreamQueue(CONFIG.max_concurrency);
        mgr->closeq = CreateStreamQueue(CONFIG.max_concurrency);
        mgr->destroyq = CreateStreamQueue(CONFIG.max_concurrency);
        h = &bed.core.handle;
    }
    // The body runs before the member bed is destroyed, so the manager is still there while its
    // queues, epoll map and socket table are released. A queue may be null when set-up stopped
    // early or a creation failed, hence the test before each release.
    ~ApiBed() {
        if (mgr == nullptr) return;
        for (stream_ring* q : {mgr->connectq, mgr->sendq, mgr->ackq, mgr->closeq, mgr->destroyq}) {
            if (q != nullptr) DestroyStreamQueue(q);
        }
        utcp_epoll_map_free(mgr);
        utcp_socket_table_free(mgr);
    }
    // A stream socket linked to a new stream in the given state.
    int Connected(uint8_t state, uint16_t sport = 4000, uint32_t opts = UTCP_SOCK_OPT_NONBLOCK) {
        // Builds the connection without a handshake: a socket slot, its options, a stream tied to
        // the slot, then the wanted state written straight into the stream. Non-blocking is the
        // default because no peer exists here, so a call that had to wait for one would hang the
        // test.
        int id = utcp_socket(h, AF_INET, SOCK_STREAM, 0);
        if (id < 0) return id;
        sock_slot* s = &mgr->smap[id];
        s->opts |= opts;
        tcp_stream* st =
            CreateTCPStream(mgr, s, SOCK_STREAM, kLocal, htons(sport), kPeer, htons(80));
        if (st == nullptr) return -1;
        st->state = state;
        st->send_vars->eff_mss =
            static_cast<uint16_t>(st->send_vars->mss - 12);  // as the handshake leaves it
        return id;
    }
    // A listener bound to the local address and port; -1 on any failure.
    int Listener(uint16_t port, int type = SOCK_STREAM, int backlog = 2) {
        // The checks short-circuit from left to right, so a failed utcp_socket keeps its negative
        // id away from bind and listen. The listener is blocking unless the test changes it
        // afterwards.
        int id = utcp_socket(h, AF_INET, type, 0);
        sockaddr_in a = Addr(kLocal, port);
        if (id < 0 || utcp_bind(h, id, Sa(a), 16) != 0 || utcp_listen(h, id, backlog) != 0)
            return -1;
        return id;
    }
    tcp_stream* Stream(int id) { return mgr->smap[id].stream; }
    // Payload arriving in order, as TCP input queues it.
    void Arrive(tcp_stream* st, uint32_t len, uint8_t fill) {
        // The sequence number given to the segment is the head of the queue plus what is already
        // merged, that is, the next byte expected. After two arrivals of 60 bytes merged_len is
        // 120 and a third would start at head_seq + 120, so no gap arises.
        tcp_recv_vars* rv = st->recv_vars;
        // The receive queue is made with the first arrival. Whether one exists matters to the
        // reads: in CLOSE_WAIT a stream that has had no data and one whose queue was emptied give
        // different errno values.
        if (rv->recv_queue == nullptr)
            rv->recv_queue = zsock_rcv_queue_init(mgr, 1000, CONFIG.rcvbuf_size);
        zsock_rcv_queue* q = rv->recv_queue;
        rte_mbuf* m = bed.Received(len, fill);
        ASSERT_EQ(
            queue_tcp_seg(q, rte_pktmbuf_mtod(m, uint8_t*), len, q->head_seq + q->merged_len, st),
            static_cast<int>(len));
        rte_pktmbuf_free(m);
    }
    // Makes an epoll socket, registers the id for the mask and gives back the epoll id, or -1 on
    // failure. The id also indexes mgr->ep_map, which is how tests reach the shadow queue.
    int Epoll(int id, uint32_t mask) {
        int ep = utcp_epoll_create(h, 16);
        utcp_epoll_event ev{mask, 7};
        if (ep < 0 || utcp_epoll_ctl(h, ep, UTCP_EPOLL_CTL_ADD, id, &ev) != 0) return -1;
        // What the registration itself raised is collected first.
        utcp_epoll_event got[4];
        // Timeout 0 makes each wait return at once, and the loop stops at the first one that
        // yields nothing. Tests can then count num_events from an empty queue.
        while (utcp_epoll_wait(h, ep, got, 4, 0) > 0) {
        }
        return ep;
    }
    // Declared first, so it is built before the other members and destroyed after them; mgr and h
    // only point at things the stream bed holds.
    StreamBed bed;
    utcp_manager* mgr = nullptr;
    mctx* h = nullptr;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// therefore expand inside the test body. A machine on which the bed cannot be set up skips the
// test with the reason instead of failing it.
#define REQUIRE_BED(b)                                             \
    do {                                                           \
        if (!(b).bed.error.empty()) GTEST_SKIP() << (b).bed.error; \
    } while (0)

// Each call that makes the common checks, on the id it is given.
std::vector<std::pair<const char*, std::function<int(mctx*, int)>>> Calls() {
    // The arguments are static so that lambdas without a capture can name them and they outlive
    // this function. They are well formed, which leaves the handle, the stop bits and the id as
    // the things that can be refused. utcp_socket is missing from the table because it takes no
    // id.
    static char buf[8];
    static iovec iov{buf, sizeof(buf)};
    static sockaddr_in a = Addr(kLocal, 5000);
    static socklen_t len = 16;
    static int v = 0;
    static socklen_t vlen = 4;
    return {
        {"bind", [](mctx* m, int id) { return utcp_bind(m, id, Sa(a), 16); }},
        {"listen", [](mctx* m, int id) { return utcp_listen(m, id, 1); }},
        {"accept", [](mctx* m, int id) { return utcp_accept(m, id, nullptr, nullptr); }},
        {"connect", [](mctx* m, int id) { return utcp_connect(m, id, Sa(a), 16); }},
        {"is_connected", [](mctx* m, int id) { return utcp_sock_is_connected(m, id); }},
        {"close", [](mctx* m, int id) { return utcp_close(m, id); }},
        {"recv",
         [](mctx* m, int id) { return static_cast<int>(utcp_recv(m, id, buf, sizeof(buf), 0)); }},
        {"readv", [](mctx* m, int id) { return utcp_readv(m, id, &iov, 1); }},
        {"write",
         [](mctx* m, int id) { return static_cast<int>(utcp_write(m, id, buf, sizeof(buf))); }},
        {"writev", [](mctx* m, int id) { return utcp_writev(m, id, &iov, 1); }},
        {"getsockname",
         [](mctx* m, int id) {
             return utcp_getsockname(m, id, reinterpret_cast<sockaddr*>(&a), &len);
         }},
        {"getpeername",
         [](mctx* m, int id) {
             return utcp_getpeername(m, id, reinterpret_cast<sockaddr*>(&a), &len);
         }},
        {"getsockopt",
         [](mctx* m, int id) { return utcp_getsockopt(m, id, SOL_SOCKET, SO_ERROR, &v, &vlen); }},
        {"setsockopt",
         [](mctx* m, int id) { return utcp_setsockopt(m, id, SOL_SOCKET, SO_REUSEADDR, &v, 4); }},
        {"nonblock", [](mctx* m, int id) { return utcp_setsock_nonblock(m, id); }},
        {"zerocopy", [](mctx* m, int id) { return utcp_setsock_zerocopy(m, id); }},
        {"ioctl", [](mctx* m, int id) { return utcp_socket_ioctl(m, id, FIONREAD, &v); }},
    };
}

// Each call of the table runs through the same ladder of bad inputs, one step further at a time.
// Where two faults are present at once, the errno tells which check came first.
TEST(UtcpApiEal, CommonChecksInTheirOrder) {
    ApiBed b;
    REQUIRE_BED(b);
    mctx far = *b.h;
    // The copy differs from the valid handle in the core number alone, so the EINVAL below can
    // come from nothing else.
    far.cpu = 256;
    const int max = CONFIG.max_concurrency;
    bool first = true;
    for (auto& [name, call] : Calls()) {
        SCOPED_TRACE(name);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(call(nullptr, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(call(&far, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        // The stop bits come before the id, even a bad one.
        for (uint32_t bit : {UTCP_CTX_DONE, UTCP_CTX_EXITING}) {
            // The stop bit is combined with id -1, which alone would give EBADF. Getting EPERM
            // therefore proves the order of the two checks, not just that both exist.
            b.bed.core.ctx.flags = bit;
            errno = 0;
            EXPECT_EQ(call(b.h, -1), -1);
            EXPECT_EQ(errno, EPERM);
        }
        b.bed.core.ctx.flags = 0;
        // The two values next to the valid range 0 to max - 1, one on each side.
        for (int id : {-1, max}) {
            errno = 0;
            EXPECT_EQ(call(b.h, id), -1);
            EXPECT_EQ(errno, EBADF);
            // One rate-limited site for every call: the first call's lines.
            if (first) {
                EXPECT_TRUE(log.Has("0|Socket id " + std::to_string(id) + " out of range.\n"));
            }
        }
        errno = 0;
        // No socket has been made in this bed, so slot 3 is in range but free.
        EXPECT_EQ(call(b.h, 3), -1);  // a free slot
        EXPECT_EQ(errno, EBADF);
        if (first) {
            EXPECT_TRUE(log.Has("0|Invalid socket id: 3\n"));
        }
        first = false;
    }
    // utcp_socket makes only the first two.
    errno = 0;
    EXPECT_EQ(utcp_socket(nullptr, AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    b.bed.core.ctx.flags = UTCP_CTX_EXITING;
    EXPECT_EQ(utcp_socket(b.h, AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EPERM);
    b.bed.core.ctx.flags = 0;
}

// Follows one socket from creation through bind, listen and close, with the refusals at each
// stage, and ends by using up the socket table.
TEST(UtcpApiEal, SocketBindAndListen) {
    ApiBed b;
    REQUIRE_BED(b);
    LogCapture log;
    struct Row {
        int domain, type, rc, err;
    };
    // The domain and the type have separate errors: a domain other than AF_INET gives
    // EAFNOSUPPORT, while an unsupported type with the right domain gives EINVAL.
    for (const Row& r : {Row{AF_INET6, SOCK_STREAM, -1, EAFNOSUPPORT},
                         Row{AF_INET, SOCK_DGRAM, -1, EINVAL}, Row{AF_INET, 3, -1, EINVAL}}) {
        errno = 0;
        EXPECT_EQ(utcp_socket(b.h, r.domain, r.type, 0), r.rc);
        EXPECT_EQ(errno, r.err);
    }
    int zc = utcp_socket(b.h, AF_INET, UTCP_SOCK_STREAM_ZC, 0);
    ASSERT_GE(zc, 0);
    // Compared as a whole and not bit by bit: a new zero-copy socket is neither non-blocking nor
    // bound.
    EXPECT_EQ(b.mgr->smap[zc].opts, UTCP_SOCK_OPT_ZEROCOPY);

    int s = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a = Addr(kLocal, 5000);
    errno = 0;
    EXPECT_EQ(utcp_bind(b.h, s, nullptr, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Has("0|Socket " + std::to_string(s) + ": empty address!\n"));
    // One byte short of a sockaddr_in, which has 16.
    EXPECT_EQ(utcp_bind(b.h, s, Sa(a), 15), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Has("0|Socket " + std::to_string(s) + ": invalid argument!\n"));
    EXPECT_EQ(utcp_bind(b.h, s, Sa(a), 16), 0);
    EXPECT_EQ(utcp_bind(b.h, s, Sa(a), 16), -1);
    EXPECT_EQ(errno, EINVAL);
    // The expected text has to equal what utcp_bind logs, so a change of wording there must be
    // made here too.
    EXPECT_TRUE(
        log.Has("0|Socket " + std::to_string(s) + ": adress already bind for this socket.\n"));

    // Backlog 0 and above max_concurrency: refused, a listener all the same.
    for (int backlog : {0, CONFIG.max_concurrency + 1}) {
        errno = 0;
        EXPECT_EQ(utcp_listen(b.h, s, backlog), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(b.mgr->smap[s].type, UTCP_SOCK_LISTENER);
    }
    // The two refusals above leave the socket usable: a valid backlog now succeeds, and the
    // listener can be looked up by its address and port, both in network order.
    EXPECT_EQ(utcp_listen(b.h, s, 4), 0);
    EXPECT_NE(utcp_find_listener(b.mgr, kLocal, htons(5000)), nullptr);
    EXPECT_EQ(utcp_listen(b.h, s, 4), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    // A second socket on the listener's address and port.
    int t = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(utcp_bind(b.h, t, Sa(a), 16), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    // A connected socket's stream is no listener record.
    int c = b.Connected(TCP_ST_ESTABLISHED);
    ASSERT_GE(c, 0);
    EXPECT_EQ(utcp_listen(b.h, c, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    // Unlike a refused backlog, which has already turned the slot into a listener, this refusal
    // must leave the type as it was, because the slot still belongs to a live stream.
    EXPECT_EQ(b.mgr->smap[c].type, UTCP_SOCK_STREAM);

    EXPECT_EQ(utcp_close(b.h, s), 0);
    EXPECT_EQ(utcp_find_listener(b.mgr, kLocal, htons(5000)), nullptr);
    EXPECT_EQ(b.mgr->smap[s].type, UTCP_SOCK_FREE);
    // The table fills: ENFILE.
    int n = 0;
    while (utcp_socket(b.h, AF_INET, SOCK_STREAM, 0) >= 0) n++;
    EXPECT_EQ(errno, ENFILE);
    EXPECT_GT(n, 0);
}

// Accept, getsockname and getpeername write at most the caller's length and
// then set it to 16.
TEST(UtcpApiEal, AddressesCopyAtMostTheCallersLength) {
    ApiBed b;
    REQUIRE_BED(b);
    int l = b.Listener(5001, UTCP_SOCK_STREAM_ZC, 4);
    ASSERT_GE(l, 0);
    // With a blocking listener the accept on the empty queue below would wait for good instead of
    // giving EAGAIN.
    ASSERT_EQ(utcp_setsock_nonblock(b.h, l), 0);
    errno = 0;
    EXPECT_EQ(utcp_accept(b.h, l, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The streams are made without a socket, as accept is what gives them one. One of the two is
    // accepted; the other is still queued when the listener is closed at the end.
    for (uint16_t port : {6000, 6001}) {
        tcp_stream* st =
            CreateTCPStream(b.mgr, nullptr, SOCK_STREAM, kLocal, htons(5001), kPeer, htons(port));
        ASSERT_NE(st, nullptr);
        st->state = TCP_ST_ESTABLISHED;
        ASSERT_EQ(StreamEnqueue(b.mgr->smap[l].listener->acceptq, st), 0);
    }
    // The guard follows the 16 address bytes directly and makes the structure 24 bytes long, so a
    // write past the address shows up as a changed 0xee.
    struct Out {
        sockaddr_in a;
        uint8_t guard[8];
    };
    Out out;
    memset(&out, 0xee, sizeof(out));
    // Six bytes hold the family (2), the port (2) and the first half of the IPv4 address. Family
    // and port can thus be checked, while bytes 6 to 23 must keep their 0xee fill.
    socklen_t len = 6;
    int c = utcp_accept(b.h, l, reinterpret_cast<sockaddr*>(&out.a), &len);
    ASSERT_GE(c, 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(out.a.sin_family, AF_INET);
    EXPECT_EQ(out.a.sin_port, htons(6000));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    for (size_t i = 6; i < sizeof(out); i++) EXPECT_EQ(bytes[i], 0xee) << i;
    // The new socket: non-blocking, zero-copy like its listener, the peer
    // as its address.
    EXPECT_EQ(b.mgr->smap[c].opts, UTCP_SOCK_OPT_NONBLOCK | UTCP_SOCK_OPT_ZEROCOPY);
    EXPECT_EQ(b.mgr->smap[c].saddr.sin_addr.s_addr, kPeer);

    using Fn = int (*)(mctx*, int, sockaddr*, socklen_t*);
    for (Fn fn : {static_cast<Fn>(utcp_getsockname), static_cast<Fn>(utcp_getpeername)}) {
        // One length below the address size, one equal to it and one above. With 2 just the family
        // is written; with 32 the copy still stops at 16, so the 8 guard bytes stay untouched.
        for (socklen_t want : {2u, 16u, 32u}) {
            memset(&out, 0xee, sizeof(out));
            len = want;
            EXPECT_EQ(fn(b.h, c, reinterpret_cast<sockaddr*>(&out.a), &len), 0);
            EXPECT_EQ(len, 16u);
            for (size_t i = std::min<size_t>(want, 16); i < sizeof(out); i++)
                EXPECT_EQ(bytes[i], 0xee) << i;
        }
    }
    // A length of zero is an error here and not a copy of nothing.
    len = 0;
    EXPECT_EQ(utcp_getsockname(b.h, c, reinterpret_cast<sockaddr*>(&out.a), &len), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(utcp_close(b.h, l), 0);
}

// A stream slot without a stream and a listener answer without reading a
// stream.
TEST(UtcpApiEal, NamesAndIoctlsWithoutAStream) {
    ApiBed b;
    REQUIRE_BED(b);
    sockaddr_in out{};
    socklen_t len = 16;
    int s = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(utcp_getsockname(b.h, s, reinterpret_cast<sockaddr*>(&out), &len), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(utcp_getpeername(b.h, s, reinterpret_cast<sockaddr*>(&out), &len), -1);
    EXPECT_EQ(errno, ENOTCONN);
    // 99 is a marker: the failed FIONREAD calls on the slot without a stream and on the listener
    // must not write to it, which is checked after the table.
    uint32_t n = 99;
    EXPECT_EQ(utcp_socket_ioctl(b.h, s, FIONREAD, &n), -1);
    EXPECT_EQ(errno, EBADF);

    int l = b.Listener(5002);
    ASSERT_GE(l, 0);
    struct Row {
        int request;
        void* arg;
        int rc, err;
    };
    int on = 1, off = 0;
    // FIONREAD on a listener gives EINVAL with a good pointer but EFAULT with a null one, so the
    // pointer is checked first. The row that turns non-blocking on stands last because the option
    // bit is checked after the loop, and the successful rows also show that errno is left at 0.
    for (const Row& r :
         {Row{FIONREAD, &n, -1, EINVAL}, Row{FIONREAD, nullptr, -1, EFAULT},
          Row{FIONBIO, &off, 0, 0}, Row{0x1234, &n, -1, EINVAL}, Row{FIONBIO, &on, 0, 0}}) {
        errno = 0;
        EXPECT_EQ(utcp_socket_ioctl(b.h, l, r.request, r.arg), r.rc) << r.request;
        EXPECT_EQ(errno, r.err) << r.request;
    }
    EXPECT_EQ(n, 99u);
    EXPECT_NE(b.mgr->smap[l].opts & UTCP_SOCK_OPT_NONBLOCK, 0u);
    // A listener has no stream, so its name comes from the address it was bound to; having no
    // peer, it refuses getpeername.
    EXPECT_EQ(utcp_getsockname(b.h, l, reinterpret_cast<sockaddr*>(&out), &len), 0);
    EXPECT_EQ(out.sin_port, htons(5002));
    EXPECT_EQ(utcp_getpeername(b.h, l, reinterpret_cast<sockaddr*>(&out), &len), -1);
    EXPECT_EQ(errno, ENOTCONN);

    int c = b.Connected(TCP_ST_ESTABLISHED);
    b.Arrive(b.Stream(c), 70, 1);
    EXPECT_EQ(utcp_socket_ioctl(b.h, c, FIONREAD, &n), 0);
    EXPECT_EQ(n, 70u);
    EXPECT_EQ(utcp_close(b.h, l), 0);
}

// Covers the argument errors of connect, the state a non-blocking connect leaves behind, and the
// way successive connects are spread over the hardware queues of the handle.
TEST(UtcpApiEal, ConnectRowsAndTheQueueRotation) {
    ApiBed b;
    REQUIRE_BED(b);
    b.h->queue_cnt = 3;
    // The queue numbers 4, 5 and 6 differ from their positions 0, 1 and 2, so storing the index in
    // the stream instead of the entry would be noticed.
    b.h->queues[0] = 4;
    b.h->queues[1] = 5;
    b.h->queues[2] = 6;
    b.h->used_idx = 0;
    sockaddr_in peer = Addr(kPeer, 80);
    int s = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(utcp_connect(b.h, s, nullptr, 16), -1);
    EXPECT_EQ(errno, EFAULT);
    sockaddr_in bad = peer;
    bad.sin_family = AF_INET6;
    EXPECT_EQ(utcp_connect(b.h, s, Sa(bad), 16), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // A short address gets the same errno as a wrong family here, whereas utcp_bind answers EINVAL
    // to a short one.
    EXPECT_EQ(utcp_connect(b.h, s, Sa(peer), 8), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);

    std::vector<int> queues;
    // A separate local port for each connection keeps the four-tuples apart, since the peer's
    // address and port are the same throughout.
    for (uint16_t port = 7000; port < 7004; port++) {
        int id = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(utcp_setsock_nonblock(b.h, id), 0);
        sockaddr_in me = Addr(kLocal, port);
        ASSERT_EQ(utcp_bind(b.h, id, Sa(me), 16), 0);
        errno = 0;
        EXPECT_EQ(utcp_connect(b.h, id, Sa(peer), 16), -1);
        EXPECT_EQ(errno, EINPROGRESS);
        tcp_stream* st = b.Stream(id);
        ASSERT_NE(st, nullptr);
        queues.push_back(st->hw_queue);
        EXPECT_EQ(st->state, TCP_ST_SYN_SENT);
        EXPECT_EQ(st->send_vars->on_connectq, 1);
        // Zero because the application chose the address with utcp_bind. When connect picks the
        // source itself the flag is 1, as the test of the chosen source shows.
        EXPECT_EQ(st->is_bound_addr, 0);
        EXPECT_EQ(b.mgr->wakeup_flag, 1u);
        // Connect again: EALREADY while opening, EISCONN once established.
        EXPECT_EQ(utcp_connect(b.h, id, Sa(peer), 16), -1);
        EXPECT_EQ(errno, EALREADY);
        st->state = TCP_ST_ESTABLISHED;
        EXPECT_EQ(utcp_connect(b.h, id, Sa(peer), 16), -1);
        EXPECT_EQ(errno, EISCONN);
        EXPECT_EQ(utcp_sock_is_connected(b.h, id), 1);
    }
    // Four connects over three entries: indices 0, 1, 2 and then 0 again give queues 4, 5, 6, 4,
    // and used_idx is left at 1 for the next connect.
    EXPECT_EQ(queues, (std::vector<int>{4, 5, 6, 4}));
    EXPECT_EQ(b.h->used_idx, 1);
    // One queue: always its entry 0.
    b.h->queue_cnt = 1;
    b.h->used_idx = 0;
    for (uint16_t port = 7010; port < 7012; port++) {
        int id = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
        utcp_setsock_nonblock(b.h, id);
        sockaddr_in me = Addr(kLocal, port);
        utcp_bind(b.h, id, Sa(me), 16);
        utcp_connect(b.h, id, Sa(peer), 16);
        EXPECT_EQ(b.Stream(id)->hw_queue, 4);
        EXPECT_EQ(b.h->used_idx, 0);
    }
}

// A blocking connect's wait, with the stack's part played between two looks:
// it ends when the stream falls back to CLOSED. Without an end the test
// stops the core after a few looks (EINTR).
TEST(UtcpApiEal, BlockingConnectEndsWhenTheStreamCloses) {
    ApiBed b;
    REQUIRE_BED(b);
    struct Row {
        uint8_t state, reason;
        int rc, err;
    };
    // utcp_set_connect_sleep takes a plain function pointer, so the lambda cannot capture. What it
    // needs from the test reaches it through these statics, which are set again before each
    // connect.
    static Row g_row;
    static int g_looks;
    static thread_context* g_ctx;
    static sock_slot* g_slot;
    g_ctx = &b.bed.core.ctx;
    // Runs in place of the sleep between two looks. The first call changes nothing, so connect
    // must go round at least once more; the second writes the row's state and reason into the
    // stream; from the sixth on the core is marked done, which keeps a connect that misses the
    // change from looping for ever.
    utcp_set_connect_sleep([](unsigned us) {
        EXPECT_EQ(us, 1000u);
        if (++g_looks == 2) {
            g_slot->stream->state = g_row.state;
            g_slot->stream->close_reason = g_row.reason;
        }
        if (g_looks > 5) g_ctx->flags = UTCP_CTX_DONE;
    });
    sockaddr_in peer = Addr(kPeer, 80);
    uint16_t port = 7100;
    // The close reason decides between ECONNREFUSED and ETIMEDOUT. A stream that becomes
    // established ends the wait with 0 and leaves errno alone, and a state that connect does not
    // expect, such as FIN_WAIT_1, gives ENOSYS.
    for (const Row& r : {Row{TCP_ST_CLOSED, TCP_CR_RESET, -1, ECONNREFUSED},
                         Row{TCP_ST_CLOSE_WAIT, TCP_CR_RESET, -1, ECONNREFUSED},  // an RST to the SYN
                         Row{TCP_ST_CLOSED, TCP_CR_CONN_FAIL, -1, ETIMEDOUT},
                         Row{TCP_ST_CLOSED, TCP_CR_TIMEDOUT, -1, ETIMEDOUT},
                         Row{TCP_ST_ESTABLISHED, TCP_CR_NOT_CLOSED, 0, 0},
                         Row{TCP_ST_FIN_WAIT_1, TCP_CR_NOT_CLOSED, -1, ENOSYS}}) {
        SCOPED_TRACE(std::to_string(r.state) + "/" + std::to_string(r.reason));
        int id = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
        // The sockets of earlier rows are not closed and stay bound, so each row needs a port of
        // its own.
        sockaddr_in me = Addr(kLocal, port++);
        ASSERT_EQ(utcp_bind(b.h, id, Sa(me), 16), 0);
        g_looks = 0;
        g_row = r;
        // The hook gets the slot and not the stream, because the stream does not exist until
        // utcp_connect makes it.
        g_slot = &b.mgr->smap[id];
        errno = 0;
        EXPECT_EQ(utcp_connect(b.h, id, Sa(peer), 16), r.rc);
        EXPECT_EQ(errno, r.err);
        // Still zero means that the hang guard did not fire and the wait ended through the stream.
        // The reset after it lets the remaining rows run even if this check fails.
        EXPECT_EQ(g_ctx->flags, 0u);
        g_ctx->flags = 0;
    }
    // The hook is shared by the whole process and its statics point into this bed, so it must be
    // gone before the bed is destroyed and another test connects.
    utcp_set_connect_sleep(nullptr);
}

// Reads on a stream the peer has closed, then peeking, plain and scatter reads on an established
// one with two segments queued.
TEST(UtcpApiEal, ReadsInCloseWaitAndPeeks) {
    ApiBed b;
    REQUIRE_BED(b);
    int c = b.Connected(TCP_ST_CLOSE_WAIT);
    char buf[256];
    iovec iov{buf, sizeof(buf)};
    errno = 0;
    // In CLOSE_WAIT the read returns 0 as an end of stream, and errno tells the two cases apart:
    // ECONNRESET while no data has ever been queued, ENOTCONN once a receive queue exists and has
    // been emptied.
    EXPECT_EQ(utcp_recv(b.h, c, buf, sizeof(buf), 0), 0);
    EXPECT_EQ(errno, ECONNRESET);
    b.Arrive(b.Stream(c), 1, 9);  // a receive queue, then emptied
    ASSERT_EQ(utcp_recv(b.h, c, buf, 1, 0), 1);
    errno = 0;
    EXPECT_EQ(utcp_readv(b.h, c, &iov, 1), 0);
    EXPECT_EQ(errno, ENOTCONN);

    // Another local port, as the first stream already uses 4000 towards the same peer.
    int e = b.Connected(TCP_ST_ESTABLISHED, 4001);
    tcp_stream* st = b.Stream(e);
    errno = 0;
    EXPECT_EQ(utcp_recv(b.h, e, buf, 10, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The second fill continues where the first segment ends, so byte i of the stream has the
    // value i from 0 to 119. The content checks below rely on this.
    b.Arrive(st, 60, 0);
    b.Arrive(st, 60, 60);
    EXPECT_EQ(utcp_recv(b.h, e, buf, 10, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    memset(buf, 0, sizeof(buf));
    // The 100 bytes span the boundary between the segments at 60. Since a peek takes nothing out,
    // 120 bytes must still be merged afterwards.
    EXPECT_EQ(utcp_recv(b.h, e, buf, 100, MSG_PEEK), 100);
    for (int i = 0; i < 100; i++) ASSERT_EQ(static_cast<uint8_t>(buf[i]), i) << i;
    EXPECT_EQ(st->recv_vars->recv_queue->merged_len, 120u);
    errno = 0;
    // Asking for 200 with 120 queued fails with EAGAIN: a peek does not return a shorter count,
    // while the scatter read below does.
    EXPECT_EQ(utcp_recv(b.h, e, buf, 200, MSG_PEEK), -1);
    EXPECT_EQ(errno, EAGAIN);
    // A scatter read over 50 + 100: the second entry filled in part.
    char x[50], y[100];
    iovec v[2] = {{x, sizeof(x)}, {y, sizeof(y)}};
    // Bytes 0 to 49 fill the first entry and bytes 50 to 119 the first 70 places of the second, so
    // y[69] holds 119. The queue is then empty, and the receive window is back at the full buffer
    // size.
    EXPECT_EQ(utcp_readv(b.h, e, v, 2), 120);
    EXPECT_EQ(static_cast<uint8_t>(y[69]), 119);
    EXPECT_EQ(st->recv_vars->rcv_wnd, static_cast<uint32_t>(CONFIG.rcvbuf_size));
}

// A zero window was advertised: a read that opens it past a segment puts
// the stream on the ACK queue once.
TEST(UtcpApiEal, ReadAdvertisesTheWindowAndRaisesEvents) {
    ApiBed b;
    REQUIRE_BED(b);
    int c = b.Connected(TCP_ST_ESTABLISHED);
    tcp_stream* st = b.Stream(c);
    int ep = b.Epoll(c, UTCP_EPOLLIN);
    ASSERT_GE(ep, 0);
    // 3000 bytes queued against a read of 1000 leave 2000 behind, which is what makes the
    // level-triggered event come up again after the read.
    for (int i = 0; i < 3; i++) b.Arrive(st, 1000, 0);
    // Set by hand, as no TCP output runs here to advertise the zero window. The read must clear
    // it, and the wake-up flag is zeroed next so that its later value can be put down to the read.
    st->need_wnd_adv = 1;
    b.mgr->wakeup_flag = 0;
    char buf[1000];
    EXPECT_EQ(utcp_recv(b.h, c, buf, sizeof(buf), 0), 1000);
    EXPECT_EQ(st->send_vars->on_ackq, 1);
    EXPECT_EQ(st->need_wnd_adv, 0);
    EXPECT_EQ(b.mgr->wakeup_flag, 1u);
    // Taking the stream off the queue confirms that the flag and the queue agree: on_ackq says it
    // is queued, and it really is.
    EXPECT_EQ(StreamDequeue(b.mgr->ackq), st);
    // Data left, IN level-triggered: IN again on the shadow queue.
    EXPECT_NE(b.mgr->smap[c].events & UTCP_EPOLLIN, 0u);
    EXPECT_EQ(b.mgr->ep_map[ep]->usr_shadow_queue->num_events, 1);
}

// Fills the send buffer of one stream to the last byte and checks what each kind of write does
// without room, then uses a second stream for a gather write that fits.
TEST(UtcpApiEal, WritesWithinTheSendWindow) {
    ApiBed b;
    REQUIRE_BED(b);
    int c = b.Connected(TCP_ST_ESTABLISHED);
    tcp_stream* st = b.Stream(c);
    int ep = b.Epoll(c, UTCP_EPOLLOUT);
    ASSERT_GE(ep, 0);
    const uint32_t wnd = st->send_vars->snd_wnd;
    ASSERT_EQ(wnd, static_cast<uint32_t>(CONFIG.sndbuf_size));
    // 5000 bytes more than the window, so the write has to be cut short: it returns the window
    // size and not an error, and the caller keeps the rest.
    std::vector<char> data(wnd + 5000, 'x');
    LogCapture log;
    EXPECT_EQ(utcp_write(b.h, c, data.data(), data.size()), static_cast<ssize_t>(wnd));
    EXPECT_EQ(st->send_vars->snd_wnd, 0u);
    EXPECT_EQ(st->send_vars->on_sendq, 1);
    EXPECT_EQ(StreamDequeue(b.mgr->sendq), st);
    // The log shows just the low 24 bits of the stream id, so the expected text masks it in the
    // same way.
    EXPECT_TRUE(log.Has("1|stream: 0:" + std::to_string(st->id & 0xffffff) +
                        " Sending buffer became full!! snd_wnd: 0\n"));
    errno = 0;
    EXPECT_EQ(utcp_write(b.h, c, data.data(), 10), -1);
    EXPECT_EQ(errno, EAGAIN);
    iovec v{data.data(), 10};
    EXPECT_EQ(utcp_writev(b.h, c, &v, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // With no room left the socket must not be reported as writable, otherwise a level-triggered
    // user would be woken for writes that end in EAGAIN.
    EXPECT_EQ(b.mgr->smap[c].events & UTCP_EPOLLOUT, 0u);
    EXPECT_EQ(b.mgr->ep_map[ep]->usr_shadow_queue->num_events, 0);
    // Length 0: EAGAIN non-blocking, 0 blocking.
    EXPECT_EQ(utcp_write(b.h, c, data.data(), 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The window is still zero, yet a blocking write of nothing has to return at once instead of
    // waiting for room.
    b.mgr->smap[c].opts &= ~UTCP_SOCK_OPT_NONBLOCK;
    EXPECT_EQ(utcp_write(b.h, c, data.data(), 0), 0);

    // A gather write with room: OUT level-triggered is raised again.
    int d = b.Connected(TCP_ST_ESTABLISHED, 4001);
    int ep2 = b.Epoll(d, UTCP_EPOLLOUT);
    ASSERT_GE(ep2, 0);
    // The empty entry in the middle is passed over and does not end the gather: 100 + 0 + 200
    // gives the 300 bytes found in the send queue.
    iovec w[3] = {{data.data(), 100}, {data.data(), 0}, {data.data(), 200}};
    EXPECT_EQ(utcp_writev(b.h, d, w, 3), 300);
    EXPECT_EQ(b.Stream(d)->send_vars->send_queue->sndq_len, 300u);
    EXPECT_NE(b.mgr->smap[d].events & UTCP_EPOLLOUT, 0u);
}

// In zero-copy mode the result counts iovec entries and not bytes, so an entry that fits only in
// part still has to be counted as taken, or the caller would send it again.
TEST(UtcpApiEal, ZeroCopyWritevQueuedInPartCountsTheEntry) {
    ApiBed b;
    REQUIRE_BED(b);
    int c = b.Connected(TCP_ST_ESTABLISHED, 4000, UTCP_SOCK_OPT_NONBLOCK | UTCP_SOCK_OPT_ZEROCOPY);
    tcp_stream* st = b.Stream(c);
    char buf[8];
    // The byte-stream calls are refused as soon as the socket is in zero-copy mode, even though
    // the stream itself is established.
    EXPECT_EQ(utcp_write(b.h, c, buf, 8), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(utcp_recv(b.h, c, buf, 8, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // The first entry exceeds the send buffer by 4096 bytes and so cannot be queued whole. The
    // result of 1 below also shows that the second entry was not taken.
    std::vector<uint8_t> big(CONFIG.sndbuf_size + 4096, 1), more(100, 2);
    iovec v[2] = {{big.data(), big.size()}, {more.data(), more.size()}};
    EXPECT_EQ(utcp_writev(b.h, c, v, 2), 1);
    EXPECT_EQ(st->send_vars->on_sendq, 1);
    // The backlog still holds the rest: the next gather write is refused.
    const uint64_t busy = st->send_vars->send_queue->backlog_busy_cnt;
    EXPECT_EQ(utcp_writev(b.h, c, &v[1], 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(st->send_vars->send_queue->backlog_busy_cnt, busy + 1);
}

// Runs SO_ERROR over pairs of state and close reason on a single stream, whose fields are
// overwritten for each row.
TEST(UtcpApiEal, SoErrorRows) {
    ApiBed b;
    REQUIRE_BED(b);
    struct Row {
        uint8_t state, reason;
        int errno_in, rc, value, err;
    };
    // The answer needs both fields: a reset gives ECONNRESET in CLOSED but ECONNREFUSED in
    // CLOSE_WAIT. In SYN_SENT it also depends on the errno the caller comes in with: EINPROGRESS
    // is handed back with -1, while 0 gives a value of 0. A value of -7 marks rows in which the
    // call must write nothing.
    const Row rows[] = {
        {TCP_ST_CLOSED, TCP_CR_CONN_FAIL, 0, 0, ETIMEDOUT, 0},
        {TCP_ST_CLOSED, TCP_CR_CONN_LOST, 0, 0, ETIMEDOUT, 0},
        {TCP_ST_CLOSED, TCP_CR_TIMEDOUT, 0, 0, ETIMEDOUT, 0},
        {TCP_ST_CLOSED, TCP_CR_RESET, 0, 0, ECONNRESET, 0},
        {TCP_ST_CLOSE_WAIT, TCP_CR_RESET, 0, 0, ECONNREFUSED, 0},  // an RST to the SYN
        {TCP_ST_SYN_SENT, TCP_CR_NOT_CLOSED, EINPROGRESS, -1, EINPROGRESS, EINPROGRESS},
        {TCP_ST_SYN_SENT, TCP_CR_NOT_CLOSED, 0, 0, 0, 0},
        {TCP_ST_ESTABLISHED, TCP_CR_NOT_CLOSED, 0, 0, 0, 0},
        {TCP_ST_CLOSED, TCP_CR_CLOSE, 0, -1, -7, ENOSYS},
        {TCP_ST_CLOSE_WAIT, TCP_CR_CONN_FAIL, 0, -1, -7, ENOSYS},
    };
    int c = b.Connected(TCP_ST_ESTABLISHED);
    tcp_stream* st = b.Stream(c);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.state) + "/" + std::to_string(r.reason));
        st->state = r.state;
        st->close_reason = r.reason;
        int value = -7;
        // Larger than needed on purpose: where a value is written, the length must come back as 4,
        // the size of the int.
        socklen_t len = 8;
        errno = r.errno_in;
        EXPECT_EQ(utcp_getsockopt(b.h, c, SOL_SOCKET, SO_ERROR, &value, &len), r.rc);
        EXPECT_EQ(value, r.value);
        // The second half covers the row that fails and still stores a value, where the length
        // must have been set as well.
        if (r.rc == 0 || r.value != -7) {
            EXPECT_EQ(len, 4u);
        }
        if (r.rc != 0) {
            EXPECT_EQ(errno, r.err);
        }
    }
    int value = 0;
    socklen_t len = 4;
    EXPECT_EQ(utcp_getsockopt(b.h, c, SOL_SOCKET, SO_RCVBUF, &value, &len), -1);
    EXPECT_EQ(errno, ENOSYS);
    int s = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(utcp_getsockopt(b.h, s, SOL_SOCKET, SO_ERROR, &value, &len), -1);
    EXPECT_EQ(errno, EBADF);
}

// Most options are accepted without effect. The zero-copy callback is the one that is checked and
// stored, and for that it needs the right length, zero-copy mode and a stream.
TEST(UtcpApiEal, OptionsOtherThanTheCallbackChangeNothing) {
    ApiBed b;
    REQUIRE_BED(b);
    LogCapture log;
    int c = b.Connected(TCP_ST_ESTABLISHED);
    tcp_stream* st = b.Stream(c);
    int v = 1;
    // The last pair uses the number of the callback option at a level other than SOL_SOCKET, so
    // level and name must match together. It is accepted like the others, although this socket is
    // not in zero-copy mode.
    for (auto [level, name] :
         {std::pair{SOL_SOCKET, SO_REUSEADDR}, std::pair{static_cast<int>(IPPROTO_TCP), 1},
          std::pair{SOL_SOCKET, SO_SNDBUF}, std::pair{SOL_SOCKET, SO_RCVBUF},
          std::pair{SOL_SOCKET, SO_RCVLOWAT}, std::pair{2, 0x4000}}) {
        EXPECT_EQ(utcp_setsockopt(b.h, c, level, name, &v, sizeof(v)), 0);
    }
    tcp_stream_cb cb{1, 2, nullptr, &v};
    b.mgr->wakeup_flag = 0;
    // The length is checked before the mode: 16 bytes give EINVAL on this copy-mode socket, and
    // the full 32 get as far as EOPNOTSUPP. Neither attempt may store anything, hence the look at
    // cb_arg afterwards.
    EXPECT_EQ(utcp_setsockopt(b.h, c, SOL_SOCKET, UTCP_SO_ZC_CALLBACK, &cb, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.Has("0|Invalid socket optlen for optname: 16384\n"));
    EXPECT_EQ(utcp_setsockopt(b.h, c, SOL_SOCKET, UTCP_SO_ZC_CALLBACK, &cb, 32), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(st->cb.cb_arg, nullptr);
    ASSERT_EQ(utcp_setsock_zerocopy(b.h, c), 0);
    EXPECT_EQ(utcp_setsockopt(b.h, c, SOL_SOCKET, UTCP_SO_ZC_CALLBACK, &cb, 32), 0);
    EXPECT_EQ(st->cb.word0, 1u);
    EXPECT_EQ(st->cb.cb_arg, &v);
    EXPECT_EQ(b.mgr->wakeup_flag, 1u);
    // This socket is in zero-copy mode but has no stream, and the callback is kept in the stream,
    // so there is nowhere to put it.
    int s = utcp_socket(b.h, AF_INET, UTCP_SOCK_STREAM_ZC, 0);
    EXPECT_EQ(utcp_setsockopt(b.h, s, SOL_SOCKET, UTCP_SO_ZC_CALLBACK, &cb, 32), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Closing hands the stream to a request queue chosen by its state. The rows name that queue, or
// null where the stream is not queued; afterwards come a socket without a stream and an epoll
// socket.
TEST(UtcpApiEal, CloseByTypeAndState) {
    ApiBed b;
    REQUIRE_BED(b);
    LogCapture log;
    struct Row {
        uint8_t state;
        int rc, err;
        stream_ring* stream_ring_of;
    };
    const Row rows[] = {
        {TCP_ST_CLOSED, 0, 0, b.mgr->destroyq},   {TCP_ST_ESTABLISHED, 0, 0, b.mgr->closeq},
        {TCP_ST_CLOSE_WAIT, 0, 0, b.mgr->closeq}, {TCP_ST_SYN_SENT, -1, 1234, nullptr},
        {TCP_ST_FIN_WAIT_1, -1, EBADF, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        int c = b.Connected(r.state);
        tcp_stream* st = b.Stream(c);
        b.mgr->wakeup_flag = 0;
        // 1234 is a marker: a row that expects it shows that the call left errno untouched.
        errno = 1234;
        EXPECT_EQ(utcp_close(b.h, c), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(errno, r.err);
        }
        // Checked for the failing rows too: whatever the call returns, the slot is free and the
        // stream is cut off from it, so the id must not be used again after a close.
        EXPECT_EQ(b.mgr->smap[c].type, UTCP_SOCK_FREE);
        EXPECT_EQ(st->closed, 1);
        EXPECT_EQ(st->socket, nullptr);
        if (r.stream_ring_of != nullptr) {
            EXPECT_EQ(StreamDequeue(r.stream_ring_of), st);
            EXPECT_EQ(b.mgr->wakeup_flag, 1u);
        }
        if (r.stream_ring_of == b.mgr->closeq) {
            EXPECT_EQ(st->send_vars->on_closeq, 1);
        }
    }
    int s = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    // The call reports ENOTCONN and frees the slot all the same. The test of accept without a free
    // slot depends on this to make room.
    EXPECT_EQ(utcp_close(b.h, s), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_TRUE(log.Has("0|Socket " + std::to_string(s) + ": stream does not exist.\n"));
    EXPECT_EQ(b.mgr->smap[s].type, UTCP_SOCK_FREE);
    int ep = utcp_epoll_create(b.h, 4);
    // Epoll sockets share the id space of the socket table, so utcp_close also takes their ids and
    // removes the map entry.
    EXPECT_EQ(utcp_close(b.h, ep), 0);
    EXPECT_EQ(b.mgr->ep_map[ep], nullptr);
}

// Returns once one acceptor sleeps on the listener's condition (it holds
// the lock until then).
void WaitUntilTheAcceptorSleeps(listen_ctx* lc) {
    // pthread_cond_wait gives up the lock as it goes to sleep, so seeing the waiter counted while
    // holding the lock means that it is already waiting and a wake-up sent from now on cannot be
    // missed. The test is for exactly one, so it suits a single acceptor.
    for (;;) {
        pthread_mutex_lock(&lc->accept_lock);
        const int w = lc->waiters;
        pthread_mutex_unlock(&lc->accept_lock);
        if (w == 1) return;
        std::this_thread::yield();
    }
}

// Closing a listener wakes an accept blocked on it; a later SYN to its
// port finds no listener.
TEST(UtcpApiEal, ClosingAListenerWakesABlockedAccept) {
    ApiBed b;
    REQUIRE_BED(b);
    int l = b.Listener(5003);
    ASSERT_GE(l, 0);
    listen_ctx* lc = b.mgr->smap[l].listener;
    std::atomic<int> rc{0}, err{0};
    std::thread acceptor([&] {
        rc = utcp_accept(b.h, l, nullptr, nullptr);
        // errno belongs to the thread, so it has to be copied here; the test's own thread would
        // read a different one.
        err = errno;
    });
    WaitUntilTheAcceptorSleeps(lc);
    EXPECT_EQ(utcp_close(b.h, l), 0);
    acceptor.join();
    EXPECT_EQ(rc.load(), -1);
    EXPECT_EQ(err.load(), EINVAL);
    EXPECT_EQ(utcp_find_listener(b.mgr, kLocal, htons(5003)), nullptr);
}

// A turn with the core's interrupt bit set wakes every accept blocked on a
// listener: one finds the connection queued meanwhile (as TCP input queues
// it), one on a core that is exiting fails with EINTR. Should a wake-up not
// come, closing the listener ends the accept (a hang guard only).
TEST(UtcpApiEal, TheInterruptBitWakesBlockedAccepts) {
    ApiBed b;
    REQUIRE_BED(b);
    utcp_test::LoopBed loop(b.mgr, &b.bed.core.ctx, b.h);
    ASSERT_TRUE(loop.ok);
    struct Row {
        const char* name;
        uint16_t port;
        bool queued;
        uint32_t flags;
        int err;  // 0: the accept gives the queued connection
    };
    const Row rows[] = {
        {"a connection queued meanwhile", 5005, true, UTCP_CTX_INTERRUPT, 0},
        {"the core exiting", 5006, false, UTCP_CTX_INTERRUPT | UTCP_CTX_EXITING, EINTR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int l = b.Listener(row.port);
        ASSERT_GE(l, 0);
        listen_ctx* lc = b.mgr->smap[l].listener;
        std::atomic<int> rc{0}, err{0};
        // A thread's join has no time limit, whereas the future can be waited on for 30 seconds.
        // That is what lets the test notice a missing wake-up and go on to its guard.
        std::promise<void> done;
        std::thread acceptor([&] {
            rc = utcp_accept(b.h, l, nullptr, nullptr);
            err = errno;
            done.set_value();
        });
        WaitUntilTheAcceptorSleeps(lc);
        tcp_stream* st = nullptr;
        if (row.queued) {
            // No fatal check while the acceptor runs: the guard below ends it.
            st = CreateTCPStream(b.mgr, nullptr, SOCK_STREAM, kLocal, htons(row.port), kPeer, htons(4100));
            // An ASSERT would return here with the thread still joinable, and the destructor of
            // std::thread would then end the whole process.
            EXPECT_NE(st, nullptr);
            if (st != nullptr) {
                st->state = TCP_ST_ESTABLISHED;
                EXPECT_EQ(StreamEnqueue(lc->acceptq, st), 0);
            }
        }
        // Set after the connection is queued, so the acceptor finds it on waking. The turn then
        // sees the interrupt bit and does the waking.
        b.bed.core.ctx.flags = row.flags;
        loop.Turn();
        const bool woken = done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // Must come before the closes below: while the exiting bit is set, utcp_close stops at the
        // common checks with EPERM, and the guard could not free a stuck acceptor.
        b.bed.core.ctx.flags = 0;
        EXPECT_TRUE(woken);
        if (!woken) utcp_close(b.h, l);
        acceptor.join();
        if (row.err == 0) {
            ASSERT_GE(rc.load(), 0);
            EXPECT_EQ(b.Stream(rc.load()), st);
            EXPECT_EQ(st->socket, &b.mgr->smap[rc.load()]);
        } else {
            EXPECT_EQ(rc.load(), -1);
            EXPECT_EQ(err.load(), row.err);
        }
        // Without a wake-up the guard has already closed the listener, so a second close would
        // meet a free slot.
        if (woken) {
            EXPECT_EQ(utcp_close(b.h, l), 0);
        }
        if (st != nullptr) DestroyTCPStream(b.mgr, st);
    }
}

}  // namespace

namespace {

// Adds up the reference counts over the core's port range, both ends included. For ports 4000 to
// 4001 that is entries 0 and 1. Comparing two sums shows whether a port was taken and not given
// back.
uint32_t PortUses(const utcp_manager* mgr) {
    uint32_t n = 0;
    for (uint32_t i = 0; i <= mgr->lport->port_max - mgr->lport->port_min; i++)
        n += mgr->lport->ref_cnt[i];
    return n;
}

// Without a bound address the route's interface gives the source and the
// core's range a port; a connect whose stream cannot be made gives the port
// back and leaves the socket unbound.
TEST(UtcpApiEal, ConnectChoosesTheSourceAndGivesThePortBack) {
    StreamBedSizes z;
    // A small flow count, so that the stream pool can be emptied with a few creations further
    // down.
    z.flows = 4;
    ApiBed b(z);
    REQUIRE_BED(b);
    // Static because the global CONFIG keeps a pointer to it.
    static route_table rt{};
    rt.daddr = kPeer & 0x00ffffff;
    rt.mask = utcp_prefix_to_mask(24);
    rt.masked = rt.daddr & rt.mask;
    rt.prefix = 24;
    rt.nif = 0;
    CONFIG.rtable = &rt;
    CONFIG.route_cnt = 1;
    CONFIG.eths_num = 1;
    CONFIG.eths[0].ifidx = 0;
    CONFIG.eths[0].ip = kLocal;

    sockaddr_in far = Addr(0x0101a8c0, 80);  // 192.168.1.1: no route
    int s = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    utcp_setsock_nonblock(b.h, s);
    errno = 0;
    EXPECT_EQ(utcp_connect(b.h, s, Sa(far), 16), -1);
    EXPECT_EQ(errno, EINVAL);

    sockaddr_in peer = Addr(kPeer, 80);
    // The same socket as in the failed attempt: a missing route must leave it unconnected and
    // unbound, so that it can try again.
    EXPECT_EQ(utcp_connect(b.h, s, Sa(peer), 16), -1);
    EXPECT_EQ(errno, EINPROGRESS);
    tcp_stream* st = b.Stream(s);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->saddr, kLocal);
    EXPECT_GE(ntohs(st->sport), 4000);
    EXPECT_LE(ntohs(st->sport), 4001);
    EXPECT_EQ(st->is_bound_addr, 1);
    EXPECT_NE(b.mgr->smap[s].opts & UTCP_SOCK_OPT_BOUND, 0u);
    // The chosen port is also written to the slot, so the socket looks as if the application had
    // bound it.
    EXPECT_EQ(b.mgr->smap[s].saddr.sin_port, st->sport);

    // The stream pool runs dry.
    while (CreateTCPStream(b.mgr, nullptr, SOCK_STREAM, kLocal, htons(4000), kPeer, htons(81)) !=
           nullptr) {
    }
    // Counted after the pool is empty and before the connect that must fail, so that equal sums
    // mean the failed connect returned the port it took.
    const uint32_t uses = PortUses(b.mgr);
    int t = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0);
    utcp_setsock_nonblock(b.h, t);
    EXPECT_EQ(utcp_connect(b.h, t, Sa(peer), 16), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(PortUses(b.mgr), uses);
    EXPECT_EQ(b.mgr->smap[t].opts & UTCP_SOCK_OPT_BOUND, 0u);
    EXPECT_EQ(b.mgr->smap[t].stream, nullptr);

    // CONFIG is shared by the tests of the process, so the route and the interface are taken out
    // again.
    CONFIG.rtable = nullptr;
    CONFIG.route_cnt = 0;
    CONFIG.eths_num = 0;
}

// An accept that finds no free slot leaves the connection for a later one.
TEST(UtcpApiEal, AcceptWithoutAFreeSlotKeepsTheConnection) {
    ApiBed b;
    REQUIRE_BED(b);
    int l = b.Listener(5004);
    ASSERT_GE(l, 0);
    ASSERT_EQ(utcp_setsock_nonblock(b.h, l), 0);  // a lost connection fails, never waits
    tcp_stream* st =
        CreateTCPStream(b.mgr, nullptr, SOCK_STREAM, kLocal, htons(5004), kPeer, htons(6000));
    ASSERT_NE(st, nullptr);
    st->state = TCP_ST_ESTABLISHED;
    stream_ring* q = b.mgr->smap[l].listener->acceptq;
    ASSERT_EQ(StreamEnqueue(q, st), 0);
    std::vector<int> taken;
    // Takes slots until utcp_socket fails, so the table is full while a connection waits in the
    // accept queue.
    for (int id; (id = utcp_socket(b.h, AF_INET, SOCK_STREAM, 0)) >= 0;) taken.push_back(id);
    LogCapture log;
    errno = 0;
    EXPECT_EQ(utcp_accept(b.h, l, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENFILE);
    EXPECT_TRUE(log.Has("0|Failed to create new socket!\n"));
    // The connection must still be in the queue after the ENFILE; otherwise the peer would hold an
    // established connection that no later accept could return.
    EXPECT_EQ(StreamQueueIsEmpty(q), 0);
    EXPECT_EQ(utcp_close(b.h, taken.back()), -1);  // no stream: ENOTCONN, the slot freed
    int c = utcp_accept(b.h, l, nullptr, nullptr);
    // The slot just freed is the single free one, so the accept has to come back with that id, now
    // tied to the stream that was waiting.
    EXPECT_EQ(c, taken.back());
    EXPECT_EQ(b.Stream(c), st);
    EXPECT_EQ(utcp_close(b.h, l), 0);
}

}  // namespace
