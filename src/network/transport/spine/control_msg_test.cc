// The control messages: golden bytes of every sender, assembly of what a
// scripted peer sends (split, joined, corrupt), the load-balancer checks, the
// channel lookup and its answer, keepalives and the secondary-channel switch.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/fuzz/ctrl_msg_fuzz.h"
#include "network/transport/fixtures/ctrl_peer.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

using Strings = std::vector<std::string>;

// A load balancer that counts what the control messages ask of it.
struct LbProbe {
    // Counts since the last reset. Start clears the whole struct, and a test looping over cases
    // within one context has to clear a counter itself if it expects one call per case.
    int create = 0;
    // What ProbeCreate returns. 0 stands for success; a test sets a negative value to see the
    // endpoint go to ERROR after a load-balancer message that is otherwise good.
    int create_result = 0;
    int sec_create = 0;
    int sec_destroy = 0;
};
// A global because the load balancer's entries are plain function pointers, so the probes have no
// other way to reach a test's state.
LbProbe g_lb;
int ProbeCreate(qk_ctx_t*, qk_ep_t*) {
    ++g_lb.create;
    return g_lb.create_result;
}
int ProbeSecCreate(qk_ctx_t*, qk_ep_t*) {
    ++g_lb.sec_create;
    return 0;
}
int ProbeSecDestroy(qk_ctx_t*, qk_ep_t*) {
    ++g_lb.sec_destroy;
    return 0;
}

// The fixture starts a context whose load balancer is partly replaced by the probes. Ep then gives
// a connected endpoint with a scripted peer, and a test either hands bytes straight to the
// assembler with Feed or lets them come through the socket and epoll with Cycle. Either way it
// reads the answers off the peer. Start must come before Ep, Feed and Cycle, which all use ctx_.
class CtrlMsgTest : public TransportTest {
protected:
    // Kinds: RC and kernel TCP unless a test starts its own; a client and a
    // server domain; two workers; one address.
    void Start(uint8_t kinds = Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP), uint32_t extra_mask = 0) {
        InitOptions o = BaseOptions();
        o.transport = kinds;
        o.domain_num = 2;
        o.domains[1] = {0, 0, QK_SERVICE_SERVER, 64};
        if ((kinds & Bit(QK_TRANS_PELK_TCP)) != 0) extra_mask |= kPelkMask;
        ASSERT_EQ(QkInit(&o, kBaseMask | extra_mask), 0);
        ctx_ = get_qk_ctx();
        // The real table is copied and three entries are replaced, so every other load-balancer
        // call keeps its normal behaviour. The context then points at lb_, a member of the
        // fixture, which is why saved_lb_ has to be put back before the context outlives the test
        // body.
        lb_ = *ctx_->lb;
        lb_.lb_create_channels = ProbeCreate;
        lb_.lb_create_sec_channels = ProbeSecCreate;
        lb_.lb_destroy_sec_channels = ProbeSecDestroy;
        g_lb = LbProbe{};
        saved_lb_ = ctx_->lb;
        ctx_->lb = &lb_;
    }

    void TearDown() override {
        // ctx_ is null when the test never got through Start or has already shut its context down.
        // The comparison keeps the restore away from a context that is no longer the current one.
        if (ctx_ != nullptr && get_qk_ctx() == ctx_) {
            rpc_write_lock();
            ctx_->lb = saved_lb_;
            rpc_write_unlock();
        }
        TransportTest::TearDown();
    }

    // A connected endpoint of the given side over loopback TCP, with the
    // scripted peer at the far end. A server endpoint is registered for
    // reading, as an accepted one is; a client's load-balancer message is
    // read off the peer.
    qk_ep_t* Ep(bool server, CtrlPeer* peer, uint8_t kind = QK_TRANS_POSIX_TCP) {
        // far is the scripted peer's end and near the endpoint's end of one loopback connection.
        // The listener is needed only until both exist.
        PeerListener l;
        CtrlPeer far = CtrlPeer::Connect(l.port());
        CtrlPeer near = l.Accept();
        EXPECT_TRUE(far.ok() && near.ok());
        qk_ep_t* ep = qk_ep_alloc(ctx_, !server);
        ep->trans_kind = kind;
        // A non-null listener is what marks an endpoint as the server side. The tests here only
        // need the mark, so it points at an empty listener owned by the fixture.
        if (server) ep->listener = reinterpret_cast<qk_ep_t*>(&listener_);
        // The endpoint gets its own descriptor, which stays open when near goes out of scope at
        // the end of this function.
        ep->fd = dup(near.fd());
        ep->flags |= QK_EP_F_SOCKET;
        socklen_t len = sizeof(ep->peer_addr);
        getpeername(ep->fd, reinterpret_cast<sockaddr*>(&ep->peer_addr), &len);
        len = sizeof(ep->local_addr);
        getsockname(ep->fd, reinterpret_cast<sockaddr*>(&ep->local_addr), &len);
        // The same bookkeeping a real connection gets, under the write lock: handle table,
        // connection list and count, then epoll. The CONNECTED event comes last because on a
        // client that step already sends a message over ep->fd.
        rpc_write_lock();
        qk_ep_array_insert(ctx_->ep_array, ep->handle, ep);
        qk_list_append(&ctx_->conn_list, qk_ep_link(ep));
        ++ctx_->conn_num;
        add_ep_to_epoll(ctx_, ep, true);
        ep_transfer_state(ep, QK_EP_EVENT_CONNECTED);
        rpc_write_unlock();
        if (!server) {
            // Reading it here lets a test's first Recv start at the bytes the test itself caused.
            // The message is 24 bytes only while no setup script adds a TLV, so a test with a
            // client endpoint installs its setup script after calling Ep.
            EXPECT_EQ(far.Recv(24).size(), 24u);  // its load-balancer message
        }
        *peer = std::move(far);
        return ep;
    }

    // Skips the socket, so the test decides exactly where one read ends and the next begins. The
    // write lock is held around the call, as it is around the senders.
    void Feed(qk_ep_t* ep, const Bytes& b) {
        rpc_write_lock();
        qk_ep_recv_bytes(ctx_, ep, b.data(), b.size());
        rpc_write_unlock();
    }

    // One control cycle over what the epoll reports within `ms`.
    void Cycle(int ms = 100) {
        epoll_event ev[QK_CTRL_MAX_EVENTS];
        const int n = epoll_wait(ctx_->epoll_fd, ev, QK_CTRL_MAX_EVENTS, ms);
        // A failed wait, such as one cut short by a signal, counts as no events, and the cycle
        // still runs.
        qk_proc_connection_event(ctx_, ev, n < 0 ? 0 : n);
    }

    qk_ctx_t* ctx_ = nullptr;
    qk_lb_t lb_{};
    const qk_lb_t* saved_lb_ = nullptr;
    qk_ep_listen_t listener_{};
};

// n bytes counting up from first and wrapping after 255: Fill(8, 0x10) is 0x10 to 0x17. Distinct
// values make a shifted or shortened payload show up in a comparison.
Bytes Fill(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// ---------------------------------------------------------------------------
// Senders.

TEST_F(CtrlMsgTest, LoadBalancerMessageCarriesTheKindsTlvThenTheKernelTcpTlv) {
    Start(Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP));
    // A setup script writes its bytes at buf and returns how many it wrote. Returning -1 for other
    // types ties this TLV to the load-balancer message, type 0.
    Script(QK_TRANS_PELK_TCP).setup = [](uint32_t type, uint8_t* buf, void*) {
        const Bytes t = Tlv(QK_TRANS_PELK_TCP, {0xa1, 0xa2, 0xa3, 0xa4});
        memcpy(buf, t.data(), t.size());
        return type == 0 ? static_cast<int>(t.size()) : -1;
    };
    Script(QK_TRANS_POSIX_TCP).setup = [](uint32_t, uint8_t* buf, void*) {
        const Bytes t = Tlv(QK_TRANS_POSIX_TCP, {0xb1, 0xb2});
        memcpy(buf, t.data(), t.size());
        return static_cast<int>(t.size());
    };
    PeerListener l;
    // Built by hand rather than with Ep, which would start at CONNECTED and read away 24 bytes of
    // the message under test. This endpoint starts from the OPEN event and connects to the
    // listener by itself.
    qk_ep_t* ep = qk_ep_alloc(ctx_, true);
    ep->trans_kind = QK_TRANS_PELK_TCP;
    ep->peer_addr.sin_family = AF_INET;
    ep->peer_addr.sin_port = htons(l.port());
    ep->peer_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rpc_write_lock();
    qk_ep_array_insert(ctx_->ep_array, ep->handle, ep);
    qk_list_append(&ctx_->conn_list, qk_ep_link(ep));
    ++ctx_->conn_num;
    ep_transfer_state(ep, QK_EP_EVENT_OPEN);
    rpc_write_unlock();
    CtrlPeer peer = l.Accept();
    // The connect completes through epoll, so the cycles are repeated until the state changes.
    // Twenty waits of 100 ms bound this at about two seconds.
    for (int i = 0; i < 20 && ep->state != QK_EP_STATE_CONNECTED; ++i) Cycle();
    ASSERT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    // The connected step sent it: header, extension, then both TLVs.
    const Bytes golden = {
        'V', 'X', 'S', 'T', 'A', 'C', 'K', 0,  // magic
        0, 0, 0, 0,                            // type 0
        38, 0, 0, 0,                           // total length
        8, 0,                                  // extension length
        12, 0,                                 // mask: user-space and kernel TCP
        2,                                     // the endpoint's kind
        1,                                     // its domains
        1,                                     // devices
        2,                                     // workers
        2, 0, 8, 0, 0xa1, 0xa2, 0xa3, 0xa4,    // the kind's TLV
        3, 0, 6, 0, 0xb1, 0xb2,                // the kernel TCP TLV
    };
    // The total of 38 is the 24-byte header plus TLVs of 8 and 6 bytes; a TLV's length counts its
    // own 4-byte header. Mask 12 is 4 for kind 2 plus 8 for kind 3. The domain count is 1 although
    // Start configures two, one for each side.
    EXPECT_EQ(peer.Recv(golden.size()), golden);
    EXPECT_EQ(LogCapture::Count("send lb msg, local dev num 1, local work num 2, local transport_type 2, domain num "
                                "1, local transport_mask 12.\n"),
              1);
}

TEST_F(CtrlMsgTest, KindByteIsReadAfterTheKindsTlv) {
    Start(Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP));
    // A same-host user-space endpoint moves to kernel TCP inside setup_msg:
    // byte 20 says so and no second kernel TCP TLV follows.
    Script(QK_TRANS_PELK_TCP).setup = [](uint32_t, uint8_t* buf, void* obj) {
        // For a load-balancer message the object passed to setup is the endpoint. Changing its
        // kind here shows that the sender reads the kind after this call, not before.
        static_cast<qk_ep_t*>(obj)->trans_kind = QK_TRANS_POSIX_TCP;
        const Bytes t = Tlv(QK_TRANS_PELK_TCP, {1});
        memcpy(buf, t.data(), t.size());
        return static_cast<int>(t.size());
    };
    Script(QK_TRANS_POSIX_TCP).setup = [](uint32_t, uint8_t* buf, void*) {
        buf[0] = 0xee;
        return 1;
    };
    // Created as a server so that connecting sends nothing and the peer's stream starts with the
    // message sent below.
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer, QK_TRANS_PELK_TCP);
    ep->listener = nullptr;  // a client sends it; the server only replies
    rpc_write_lock();
    ASSERT_EQ(qk_send_lb_msg(ctx_, ep), 0);
    rpc_write_unlock();
    const Bytes got = peer.Recv(29);
    ASSERT_EQ(got.size(), 29u);
    // 29 is the 24-byte header plus a 5-byte TLV. Had the kernel TCP setup been called as well,
    // its single byte 0xee would have made it 30.
    EXPECT_EQ(GetU32(got, 12), 29u);
    EXPECT_EQ(got[20], QK_TRANS_POSIX_TCP);
    EXPECT_TRUE(peer.RecvSome(50).empty());
}

TEST_F(CtrlMsgTest, ChannelKeepaliveAndSecondaryChannelMessages) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(false, &peer);
    Script(QK_TRANS_POSIX_TCP).setup = [](uint32_t type, uint8_t* buf, void*) {
        // The first payload byte depends on the message type: for type 2 it is 0x42, which shows
        // that the sender passes the type on to setup.
        buf[0] = static_cast<uint8_t>(0x40 + type);
        buf[1] = 0x41;
        buf[2] = 0x42;
        buf[3] = 0x43;
        return 4;
    };
    // The next channel created takes this id, so the golden bytes can hold a value that is not
    // zero.
    ep->next_ch_id = 5;
    qk_channel_t* ch = TestKind(QK_TRANS_POSIX_TCP)->create_channel(ctx_, 0, ep, 0, 1);
    rpc_write_lock();
    EXPECT_EQ(qk_send_channel_msg(ctx_, ch, QK_CTRL_MSG_CH_INIT), 0);
    EXPECT_EQ(qk_send_ep_keepalive_msg(ep), 0);
    EXPECT_EQ(qk_send_lb_sec_channel_msg(ctx_, ep, QK_CTRL_SEC_DESTROY), 0);
    rpc_write_unlock();
    // The extension length counts from offset 16 and includes its own two bytes. With 8 the
    // payload starts at 24, and four payload bytes give a total of 28. The channel id is byte 19
    // and the channel type byte 20.
    const Bytes channel = {'V', 'X', 'S', 'T', 'A', 'C', 'K', 0, 2, 0, 0, 0, 28, 0, 0, 0,
                           8,   0,   0,   5,   4,   0,   0,   0, 0x42, 0x41, 0x42, 0x43};
    const Bytes keepalive = {'V', 'X', 'S', 'T', 'A', 'C', 'K', 0, 7, 0, 0, 0, 16, 0, 0, 0};
    // Extension length 4 ends the message at 16 + 4 = 20, with the operation in bytes 18 and 19. A
    // keepalive has no extension at all and is just the 16-byte base.
    const Bytes sec = {'V', 'X', 'S', 'T', 'A', 'C', 'K', 0, 1, 0, 0, 0, 20, 0, 0, 0, 4, 0, 1, 0};
    EXPECT_EQ(peer.Recv(channel.size()), channel);
    EXPECT_EQ(peer.Recv(keepalive.size()), keepalive);
    EXPECT_EQ(peer.Recv(sec.size()), sec);
    EXPECT_EQ(LogCapture::Count("send lb secondary channel message, inform peer destroy secondary channel.\n"), 1);
    TestKind(QK_TRANS_POSIX_TCP)->destroy_channel(ctx_, ch);
}

TEST_F(CtrlMsgTest, SendsNeedAConnectedEndpointAndAFailedWriteIsAnError) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(false, &peer);
    qk_channel_t* ch = TestKind(QK_TRANS_POSIX_TCP)->create_channel(ctx_, 0, ep, 0, 1);
    // Set directly rather than through an event, so the socket stays open and usable. The senders
    // must refuse because of the state alone, and the silent peer below confirms that nothing was
    // written.
    ep->state = QK_EP_STATE_INIT;
    rpc_write_lock();
    EXPECT_EQ(qk_send_ep_keepalive_msg(ep), -1);
    EXPECT_EQ(qk_send_lb_msg(ctx_, ep), -1);
    EXPECT_EQ(qk_send_channel_msg(ctx_, ch, QK_CTRL_MSG_CH_INIT), -1);
    rpc_write_unlock();
    EXPECT_EQ(LogCapture::Count("state is disconnected, Failed to send init nego message to peer\n"), 1);
    EXPECT_TRUE(peer.RecvSome(50).empty());
    // The peer is gone: the write fails (and must not raise SIGPIPE).
    ep->state = QK_EP_STATE_CONNECTED;
    peer.Close();
    rpc_write_lock();
    // The first write after the peer closes can still succeed, because the kernel accepts the
    // bytes before the peer's reset arrives.
    int ret = qk_send_ep_keepalive_msg(ep);  // answered by a reset
    if (ret == 0) {
        // With no events requested, poll reports just errors and hang-ups. The wait therefore ends
        // once the reset has arrived, and the second write is certain to meet a dead connection.
        pollfd p{ep->fd, 0, 0};  // only a hang-up or an error ends the wait
        EXPECT_EQ(poll(&p, 1, 2000), 1);
        ret = qk_send_ep_keepalive_msg(ep);
    }
    rpc_write_unlock();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
    EXPECT_EQ(LogCapture::Count("failed to send message to peer, msg type 7, errno"), 1);
    TestKind(QK_TRANS_POSIX_TCP)->destroy_channel(ctx_, ch);
}

// ---------------------------------------------------------------------------
// Assembly.

TEST_F(CtrlMsgTest, MessagesSplitDownToSingleBytesAreAssembledWhole) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    ep->next_ch_id = 3;
    qk_channel_t* ch = TestKind(QK_TRANS_POSIX_TCP)->create_channel(ctx_, 0, ep, 0, 1);
    const Bytes msg = ChannelMsg(QK_CTRL_MSG_CH_INIT, 3, QK_CH_TYPE_POSIX_TCP, Fill(8, 0x10));
    // The message is 24 + 8 = 32 bytes, so there are 32 calls. The first 31 may only store their
    // byte; the last completes the message and dispatches it once.
    for (uint8_t b : msg) Feed(ep, {b});
    // The recorded call reads as kind 3, message type 2, channel 3.
    EXPECT_EQ(Calls().back(), "process 3 t2 c3");
    ASSERT_EQ(Script(QK_TRANS_POSIX_TCP).processed.size(), 1u);
    EXPECT_EQ(Script(QK_TRANS_POSIX_TCP).processed[0], Fill(8, 0x10));
    EXPECT_EQ(ep->ctrl_len, 0);
    TestKind(QK_TRANS_POSIX_TCP)->destroy_channel(ctx_, ch);
}

TEST_F(CtrlMsgTest, TwoAndAHalfMessagesInOneReadDispatchTwoAndKeepTheHalf) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    const Bytes k = Keepalive();
    Bytes third = Keepalive();
    third[15] = 0;  // the same message
    // 16 + 16 + 8 = 40 bytes in one read. The 8 left over are exactly the magic, so the type and
    // length of the third message are not known yet and have to wait in ctrl_buf.
    Feed(ep, Concat({k, k, Bytes(third.begin(), third.begin() + 8)}));
    EXPECT_EQ(peer.Recv(32), Concat({k, k}));  // a server echoes each
    EXPECT_EQ(ep->ctrl_len, 8);
    Feed(ep, Bytes(third.begin() + 8, third.end()));
    EXPECT_EQ(peer.Recv(16), k);
    EXPECT_EQ(ep->ctrl_len, 0);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
}

TEST_F(CtrlMsgTest, WrongMagicIsAnErrorAndDropsTheRestOfTheRead) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    Bytes bad = Keepalive();
    bad[7] = 'X';  // the terminating zero is part of the magic
    // The good keepalive behind the bad one is the probe: a server echoes keepalives, so any byte
    // at the peer would mean that assembly went on after the error.
    Feed(ep, Concat({bad, Keepalive()}));
    EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
    EXPECT_EQ(LogCapture::Count("received wrong check data msg VXSTACKX, expected check data VXSTACK.\n"), 1);
    EXPECT_EQ(ep->ctrl_len, 0);
    EXPECT_TRUE(peer.RecvSome(50).empty());  // the keepalive after it was dropped
}

// Lengths from the peer are checked before they are used: each of these
// puts the endpoint in ERROR and nothing is read past the message.
TEST_F(CtrlMsgTest, LengthFaultsPutTheEndpointInError) {
    Start();
    auto with_total = [](Bytes b, uint32_t total) {
        PutU32(b, 12, total);
        return b;
    };
    auto with_ext = [](Bytes b, uint16_t ext) {
        PutU16(b, 16, ext);
        return b;
    };
    // A message that passes every check: kind 3 with its mask bit 8, one domain, one device, two
    // workers. The cases below spoil one length at a time.
    const Bytes lb = LbMsg(8, 3, 1, 1, 2);
    struct Case {
        const char* what;
        Bytes msg;
    };
    // The limits are hit from just outside: 15 is below the 16-byte base and 8193 above the
    // 8192-byte maximum. A total of 17 cuts the two-byte extension length at offset 16 in half.
    // Extension 300 would end at 316 in a 32-byte message, and extension 2 holds nothing but its
    // own length. In the TLVs, length 9 overruns the 8 bytes present, and bytes 0, 1 make a length
    // of 256 with 4 bytes left.
    const Case cases[] = {
        {"total below the base header", with_total(Keepalive(), 15)},
        {"total above the buffer", with_total(ChannelMsg(2, 0, 4), 8193)},
        {"total too short for the extension length", MsgHeader(2, 17)},
        {"lb extension too short for its fields", with_ext(lb, 4)},
        {"extension past the total", with_ext(ChannelMsg(2, 0, 4, Fill(8, 0)), 300)},
        {"channel extension too short", with_ext(ChannelMsg(2, 0, 4), 2)},
        {"secondary message without its operation", with_total(with_ext(MsgHeader24(1, 18, 4), 4), 18)},
        {"tlv shorter than its header", LbMsg(8, 3, 1, 1, 2, {3, 0})},
        {"tlv length below 4", LbMsg(8, 3, 1, 1, 2, {3, 0, 3, 0})},
        {"tlv running past the total", LbMsg(8, 3, 1, 1, 2, {3, 0, 9, 0, 1, 2, 3, 4})},
        {"second tlv running past the total", LbMsg(8, 3, 1, 1, 2, Concat({Tlv(3, {1}), Bytes{3, 0, 0, 1}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CtrlPeer peer;
        qk_ep_t* ep = Ep(true, &peer);
        ClearCalls();
        // Bytes up to the stated total, so that the message is whole.
        Bytes m = c.msg;
        const uint32_t total = GetU32(m, 12);
        // Without the padding, a message shorter than its stated total would just wait for more
        // bytes and never reach the check. Totals outside 16 to 8192 are left alone, since they
        // are refused from the base header.
        if (total >= 16 && total <= 8192 && m.size() < total) m.resize(total);
        Feed(ep, m);
        EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
        EXPECT_EQ(ep->ctrl_len, 0);
        EXPECT_EQ(g_lb.create, 0);
        // rfind with position 0 matches only at the start of the string. In the last case the
        // first TLV is valid, so finding no process call there shows that all TLV lengths are
        // checked before the first TLV is handed to a kind.
        for (const std::string& call : Calls()) EXPECT_EQ(call.rfind("process", 0), std::string::npos) << call;
        EXPECT_TRUE(peer.RecvSome(20).empty());
    }
}

// ---------------------------------------------------------------------------
// Load-balancer messages.

TEST_F(CtrlMsgTest, LoadBalancerChecksInOrder) {
    Start();
    struct Case {
        const char* what;
        uint16_t mask;
        uint8_t kind, domains, devs, workers;
        const char* refusal;  // nullptr: accepted
    };
    // Each count is tried at its limit and one past it: 1 to 16 devices and 1 to 32 workers are
    // accepted. An unknown kind shares the device count's log line, which is why the kind 4 row
    // expects "dev num 1". Kind 2 exists but Start did not enable it, so it fails a later check
    // with a message of its own.
    const Case cases[] = {
        {"device count 0", 8, 3, 1, 0, 2, "recv wrong lb message, dev num 0\n"},
        {"device count 16", 8, 3, 1, 16, 2, nullptr},
        {"device count 17", 8, 3, 1, 17, 2, "recv wrong lb message, dev num 17\n"},
        {"kind 4", 8, 4, 1, 1, 2, "recv wrong lb message, dev num 1\n"},
        {"worker count 0", 8, 3, 1, 1, 0, "recv wrong lb message, worker num 0\n"},
        {"worker count 32", 8, 3, 1, 1, 32, nullptr},
        {"worker count 33", 8, 3, 1, 1, 33, "recv wrong lb message, worker num 33\n"},
        {"kind not enabled", 4, 2, 1, 1, 2, "unsupport transport type 2\n"},
        {"domain count differs", 8, 3, 2, 1, 2, "unsupport domain num 2, local domain num 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CtrlPeer peer;
        qk_ep_t* ep = Ep(true, &peer);
        // Both are cleared for each case because the expectations below are exact counts, and the
        // worker and device rows log similar lines.
        LogCapture::Clear();
        g_lb.create = 0;
        Feed(ep, LbMsg(c.mask, c.kind, c.domains, c.devs, c.workers));
        if (c.refusal != nullptr) {
            EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
            EXPECT_EQ(LogCapture::Count(c.refusal), 1) << LogCapture::All();
            EXPECT_EQ(g_lb.create, 0);
            // Still 0, so a refused message leaves none of the peer's counts behind in the
            // endpoint.
            EXPECT_EQ(ep->peer_dev_num, 0);
        } else {
            EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
            EXPECT_EQ(ep->peer_dev_num, c.devs);
            EXPECT_EQ(ep->peer_worker_num, c.workers);
            EXPECT_EQ(ep->peer_trans_kind, c.kind);
            EXPECT_EQ(ep->peer_trans_mask, c.mask);
            EXPECT_EQ(g_lb.create, 1);
            // The server answers with its own.
            const Bytes reply = peer.Recv(24);
            ASSERT_EQ(reply.size(), 24u);
            EXPECT_EQ(GetU32(reply, 8), 0u);
            EXPECT_EQ(reply[20], QK_TRANS_POSIX_TCP);
        }
    }
}

TEST_F(CtrlMsgTest, ServerKindChoiceWithAndWithoutCrossCommunication) {
    struct Case {
        const char* what;
        uint8_t kinds;
        bool cross;
        uint8_t requested;
        int chosen;  // -1: refused
    };
    // The cross option lets one TCP kind stand in for the other. A request for 2 is then met by 3
    // when only 3 is enabled, and a request for 3 becomes 2 when both are, even though 3 itself
    // would do. It does not reach across to RDMA: a request for 0 is refused where kind 0 is not
    // enabled.
    const Case cases[] = {
        {"same tcp kind", Bit(QK_TRANS_POSIX_TCP), false, 3, 3},
        {"user-space asked, kernel only", Bit(QK_TRANS_POSIX_TCP), false, 2, -1},
        {"user-space asked, kernel only, cross", Bit(QK_TRANS_POSIX_TCP), true, 2, 3},
        {"kernel asked, both, cross prefers user-space", Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP), true, 3,
         2},
        {"rdma asked, kernel only, cross", Bit(QK_TRANS_POSIX_TCP), true, 0, -1},
        {"rdma asked and enabled", Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The enabled kinds and the option are fixed when the context starts, so each case needs a
        // context of its own, which is shut down at the end of the loop body.
        Start(c.kinds, c.cross ? QK_OPT_TCP_CROSS_COMM : 0);
        CtrlPeer peer;
        qk_ep_t* ep = Ep(true, &peer, 0);
        Feed(ep, LbMsg(c.kinds, c.requested, 1, 1, 2));
        if (c.chosen < 0) {
            EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
            EXPECT_EQ(LogCapture::Count("unsupport transport type " + std::to_string(c.requested) + "\n"), 1);
        } else {
            EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
            EXPECT_EQ(ep->trans_kind, c.chosen);
        }
        rpc_write_lock();
        // The context gets its own load balancer back before it shuts down. Clearing ctx_
        // afterwards tells TearDown that there is nothing left to restore.
        ctx_->lb = saved_lb_;
        rpc_write_unlock();
        QkExit();
        ctx_ = nullptr;
        LogCapture::Clear();
    }
}

TEST_F(CtrlMsgTest, ClientKeepsItsKindAndDoesNotReply) {
    Start(Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP));
    CtrlPeer peer;
    // Kind 0 here against kind 3 in the message: the client records what the peer uses but does
    // not adopt it. It still creates its channels. It sends no reply, since its own message went
    // out on connecting and an answer to each answer would never end.
    qk_ep_t* ep = Ep(false, &peer, QK_TRANS_RC);
    Feed(ep, LbMsg(8, 3, 1, 1, 2));
    EXPECT_EQ(ep->trans_kind, QK_TRANS_RC);
    EXPECT_EQ(ep->peer_trans_kind, QK_TRANS_POSIX_TCP);
    EXPECT_EQ(g_lb.create, 1);
    EXPECT_TRUE(peer.RecvSome(50).empty());
}

TEST_F(CtrlMsgTest, SecondaryChannelsAllowedOnlyWhenBothHaveKernelTcpAndNotBothUseIt) {
    Start(Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP));
    struct Case {
        uint8_t own_kind;
        uint16_t peer_mask;
        uint8_t peer_kind;
        uint8_t allowed;
    };
    // Start enables kinds 0 and 3, so the local mask always has bit 8 and the peer's mask decides.
    // Mask 1 lacks the bit and gives 0. In the third row both masks have it, but both ends already
    // run on kernel TCP, which also gives 0. One end on RDMA is enough to allow it again.
    const Case cases[] = {
        {QK_TRANS_RC, 1 | 8, QK_TRANS_RC, 1},
        {QK_TRANS_RC, 1, QK_TRANS_RC, 0},
        {QK_TRANS_POSIX_TCP, 8, QK_TRANS_POSIX_TCP, 0},
        {QK_TRANS_POSIX_TCP, 1 | 8, QK_TRANS_RC, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.own_kind) + " " + std::to_string(c.peer_mask));
        CtrlPeer peer;
        qk_ep_t* ep = Ep(false, &peer, c.own_kind);
        Feed(ep, LbMsg(c.peer_mask, c.peer_kind, 1, 1, 2));
        EXPECT_EQ(ep->sec_ch_allowed, c.allowed);
    }
}

TEST_F(CtrlMsgTest, TlvsGoToTheirKindsAndAFailedChannelCreationIsAnError) {
    Start(Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP));
    CtrlPeer peer;
    qk_ep_t* ep = Ep(false, &peer, QK_TRANS_POSIX_TCP);
    const Bytes rc = Tlv(QK_TRANS_RC, {1, 2});
    const Bytes xrc = Tlv(QK_TRANS_XRC, {3});        // not enabled: skipped
    const Bytes pelk = Tlv(QK_TRANS_PELK_TCP, {4});  // not enabled: the endpoint's TCP kind takes it
    const Bytes odd = Tlv(9, {5});                   // names no kind: skipped
    const Bytes posix = Tlv(QK_TRANS_POSIX_TCP, {6, 7, 8});
    ClearCalls();
    // The TLVs are 6, 5, 5, 5 and 7 bytes, for a total of 24 + 28 = 52. They follow one another
    // without padding, so a skipped one must still advance by its own length or the next would be
    // misread.
    Feed(ep, LbMsg(9, 3, 1, 1, 2, Concat({rc, xrc, pelk, odd, posix})));
    EXPECT_EQ(Calls(), (Strings{"process 0 t0", "process 3 t0", "process 3 t0"}));
    // A kind receives the whole TLV, including its 4-byte header, in the order of arrival.
    EXPECT_EQ(Script(QK_TRANS_RC).processed, (std::vector<Bytes>{rc}));
    EXPECT_EQ(Script(QK_TRANS_POSIX_TCP).processed, (std::vector<Bytes>{pelk, posix}));
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    g_lb.create_result = -1757;
    Feed(ep, LbMsg(9, 3, 1, 1, 2));
    EXPECT_EQ(ep->state, QK_EP_STATE_ERROR);
}

// ---------------------------------------------------------------------------
// Channel messages, keepalives, the secondary-channel switch.

TEST_F(CtrlMsgTest, UnknownChannelIsAnsweredOnceWithType4) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    Bytes msg = ChannelMsg(QK_CTRL_MSG_CH_INIT, 9, QK_CH_TYPE_RC, Fill(48, 1));
    msg[18] = 0x77;  // bytes 16..23 come back as they were
    msg[21] = 0x78;
    msg[23] = 0x79;
    Feed(ep, msg);
    // The answer is the request's own header with the type changed to 4 and the total cut to 24;
    // the 48 payload bytes are not sent back.
    Bytes want(msg.begin(), msg.begin() + 24);
    PutU32(want, 8, QK_CTRL_MSG_CH_ERROR);
    PutU32(want, 12, 24);
    EXPECT_EQ(peer.Recv(24), want);
    EXPECT_TRUE(peer.RecvSome(50).empty());
    EXPECT_EQ(LogCapture::Count("could not find channel channel type 2, channel_id 9.\n"), 1);
    // An answer about a channel we do not have is not answered again.
    Feed(ep, want);
    EXPECT_EQ(LogCapture::Count("could not find channel channel type 2, channel_id 9.\n"), 2);
    EXPECT_TRUE(peer.RecvSome(50).empty());
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
}

TEST_F(CtrlMsgTest, ChannelMessageReachesTheFirstChannelWithItsIdAndType) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    const qk_transport_t* k = TestKind(QK_TRANS_POSIX_TCP);
    qk_channel_t* a = k->create_channel(ctx_, 0, ep, 0, 1);  // id 0
    qk_channel_t* b = k->create_channel(ctx_, 0, ep, 0, 1);  // id 1
    ClearCalls();
    Feed(ep, ChannelMsg(QK_CTRL_MSG_CH_RESET, 1, QK_CH_TYPE_POSIX_TCP, Fill(8, 0x30)));
    EXPECT_EQ(Calls(), (Strings{"process 3 t3 c1"}));
    // The same id with another type is another channel.
    Feed(ep, ChannelMsg(QK_CTRL_MSG_CH_RESET, 1, QK_CH_TYPE_RC));
    EXPECT_EQ(peer.Recv(24).size(), 24u);
    k->destroy_channel(ctx_, a);
    k->destroy_channel(ctx_, b);
}

TEST_F(CtrlMsgTest, KeepaliveIsEchoedByAServerAndOnlyLoggedByAClient) {
    Start();
    CtrlPeer server_peer;
    qk_ep_t* server = Ep(true, &server_peer);
    CtrlPeer client_peer;
    qk_ep_t* client = Ep(false, &client_peer);
    Bytes k = Keepalive();
    Feed(server, k);
    EXPECT_EQ(server_peer.Recv(16), k);
    Feed(client, k);
    EXPECT_TRUE(client_peer.RecvSome(50).empty());
    char line[96];
    // The handle and descriptor in the line tell the client's entry from one for the server
    // endpoint, which received the same message.
    snprintf(line, sizeof(line), "ep 0x%lx recv keepalive msg<fd:%d len:16>.\n",
             static_cast<unsigned long>(client->handle), client->fd);
    EXPECT_EQ(LogCapture::Count(line), 1);
}

TEST_F(CtrlMsgTest, SecondaryChannelSwitch) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    Feed(ep, SecChannelMsg(0));
    Feed(ep, SecChannelMsg(1));
    // Operation 2 is neither create nor destroy. It is logged and ignored, and unlike a bad length
    // it leaves the endpoint CONNECTED.
    Feed(ep, SecChannelMsg(2));
    EXPECT_EQ(g_lb.sec_create, 1);
    EXPECT_EQ(g_lb.sec_destroy, 1);
    EXPECT_EQ(LogCapture::Count("recv lb secondary channel message, create secondary channels.\n"), 1);
    EXPECT_EQ(LogCapture::Count("recv lb secondary channel message, destroy secondary channels.\n"), 1);
    EXPECT_EQ(LogCapture::Count("recv wrong lb backup message, opcode 2.\n"), 1);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
}

// ---------------------------------------------------------------------------
// Reading in the control cycle.

TEST_F(CtrlMsgTest, ControlCycleReadsAndAssemblesAcrossReads) {
    Start();
    CtrlPeer peer;
    qk_ep_t* ep = Ep(true, &peer);
    const Bytes k = Keepalive();
    ASSERT_TRUE(peer.Send(Bytes(k.begin(), k.begin() + 5)));
    Cycle();
    // Five bytes are less than the base header, so nothing can be checked for length yet. The
    // other 11 come with the next read, and the log gives the size of each read, not the sum held
    // in ctrl_buf.
    EXPECT_EQ(ep->ctrl_len, 5);
    ASSERT_TRUE(peer.Send(Bytes(k.begin() + 5, k.end())));
    Cycle();
    EXPECT_EQ(peer.Recv(16), k);
    EXPECT_EQ(LogCapture::Count("recv msg len 5\n"), 1);
    EXPECT_EQ(LogCapture::Count("recv msg len 11\n"), 1);
}

// The fuzz entry point over mutated seeds, in this build too: every input
// must leave the context sound (ASan and UBSan watch).
TEST_F(CtrlMsgTest, SeededMutationsOfTheFuzzEntryPoint) {
    Start();
    SetNetLogLevels(QK_LOG_FATAL);  // the fuzz harness formats; these lines need no keeping
    const std::vector<std::string> seeds = CtrlFuzzSeeds();
    ASSERT_FALSE(seeds.empty());
    // A fixed seed repeats the same inputs on every run of a build, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(20261217);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The modulo needs a non-empty string, which the size check after each edit keeps true
            // for the next one.
            const size_t pos = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[pos] = static_cast<char>(rng()); break;
                // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
                case 1: s.erase(pos, 1 + rng() % 8); break;
                case 2: s.insert(pos, 1 + rng() % 4, static_cast<char>(rng())); break;
                case 3: s.resize(pos + 1); break;
            }
            // Cutting at position 0 leaves one byte and an erase can leave none. Such an input
            // starts over from the first seed, and any remaining edits apply to that.
            if (s.size() < 2) s = seeds[0];
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        // The records would otherwise grow through all 3000 iterations.
        ClearCalls();
        Script(QK_TRANS_RC).processed.clear();
        Script(QK_TRANS_POSIX_TCP).processed.clear();
    }
    // The entry point has to work in the context Start made and leave it in place; TearDown also
    // relies on this to restore the load balancer.
    EXPECT_EQ(get_qk_ctx(), ctx_);
}

}  // namespace
}  // namespace qk_test
