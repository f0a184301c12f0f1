// Endpoint and channel records: state changes and their log lines, refused
// and unknown states, the endpoint log prefix, and state timeouts against the
// test clock.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// Drives the endpoint and channel state functions on hand-built records and checks what they
// store, log and return. No connection is opened: MakeEp lays out an endpoint, and a channel is a
// local record that points to it as owner. A test sets the shared test clock and clears the log
// capture before the call it checks, since the stamp comes from that clock and captured lines
// would otherwise pile up. The stamp written by entering a state is the start time that the
// timeout check reads, and the closing tests follow that path and the head shared with listeners.
struct EpFree {
    void operator()(qk_ep_t* ep) const { free(ep); }
};
using Ep = std::unique_ptr<qk_ep_t, EpFree>;

constexpr uint32_t kWorkers = 2;

// Takes the port in host order and stores it in network order, so tests can compare against the
// plain number in the log text. The address has to be a dotted IPv4 literal.
void SetAddr(struct sockaddr_in* a, const char* ip, uint16_t port) {
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
}

// A client endpoint as an open would lay it out: one zeroed allocation with
// the per-worker receive callbacks at its end.
Ep MakeEp() {
    // The calloc pairs with the free in EpFree; plain delete would not match it. Zeroed memory
    // also means the record starts in state 0, which is named init.
    auto* ep = static_cast<qk_ep_t*>(calloc(1, sizeof(qk_ep_t) + kWorkers * sizeof(qk_ep_rx_cb_t)));
    // The handle is the record's own address. Prefix reads it back from here to build the expected
    // hexadecimal number.
    ep->handle = reinterpret_cast<uint64_t>(ep);
    SetAddr(&ep->local_addr, "10.0.0.1", 40001);
    SetAddr(&ep->peer_addr, "10.0.0.2", 9000);
    return Ep(ep);
}

// Builds the expected line head. The addresses come in as text instead of being formatted from the
// record, so a byte-order mistake in the logged address cannot cancel itself out. With a 16-digit
// handle and two 21-character addresses the text is 83 characters, well inside the buffer.
std::string Prefix(const qk_ep_t* ep, const char* local, const char* peer) {
    char buf[128];
    snprintf(buf, sizeof(buf), "ep 0x%lx local: %s, remote: %s. ", static_cast<unsigned long>(ep->handle),
             local, peer);
    return buf;
}

// Matches only the addresses that MakeEp sets. A test that changes them must call Prefix or put
// them back first.
std::string EpPrefix(const qk_ep_t* ep) { return Prefix(ep, "10.0.0.1:40001", "10.0.0.2:9000"); }

// Flattens a time to one number for comparison, widening before the multiplication: {100, 500}
// becomes 100000000500.
uint64_t TsNs(const struct timespec& ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class TransportEndpointTest : public TransportTest {};

TEST_F(TransportEndpointTest, EndpointStateChangesAreLoggedStoredAndStamped) {
    struct Case {
        uint32_t from;
        uint32_t to;
        const char* text;
    };
    const Case cases[] = {
        {QK_EP_STATE_INIT, QK_EP_STATE_INIT, "ep change state from init to init\n"},
        {QK_EP_STATE_INIT, QK_EP_STATE_CONNECTED, "ep change state from init to connected\n"},
        {QK_EP_STATE_CONNECTED, QK_EP_STATE_ERROR, "ep change state from connected to error\n"},
        {QK_EP_STATE_CONNECTED, QK_EP_STATE_DISCONNECTED, "ep change state from connected to disconnected\n"},
        {QK_EP_STATE_DISCONNECTED, QK_EP_STATE_WAITING, "ep change state from disconnected to waiting\n"},
        {QK_EP_STATE_ERROR, QK_EP_STATE_DISCONNECTED, "ep change state from error to disconnected\n"},
        {QK_EP_STATE_WAITING, QK_EP_STATE_INIT, "ep change state from waiting to init\n"},
        // A stored state out of range is named, not trusted.
        {5, QK_EP_STATE_INIT, "ep change state from invalid to init\n"},
        {UINT32_MAX, QK_EP_STATE_WAITING, "ep change state from invalid to waiting\n"},
    };
    Ep ep = MakeEp();
    uint64_t t = TestClock::StartNs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Written directly, not through ep_enter_state, so each row stands alone, logs nothing
        // extra and can start from an out-of-range state.
        ep->state = c.from;
        // Every row gets its own time, so a stamp left over from the previous row cannot pass. The
        // uneven step also shows that nanoseconds are kept.
        t += 1234567;
        TestClock::SetNs(t);
        LogCapture::Clear();
        EXPECT_EQ(ep_enter_state(ep.get(), c.to), 0);
        EXPECT_EQ(ep->state, c.to);
        EXPECT_EQ(TsNs(ep->state_time), t);
        const auto lines = LogCapture::Lines();
        // Has to be an ASSERT: with no captured line, the accesses to lines[0] below would be out
        // of bounds.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, QK_LOG_INFO);
        EXPECT_EQ(lines[0].text, EpPrefix(ep.get()) + c.text);
    }
}

TEST_F(TransportEndpointTest, ChannelStateChangesAreLoggedThroughTheOwner) {
    struct Case {
        uint32_t from;
        uint32_t to;
        const char* names;
    };
    const Case cases[] = {
        {QK_CH_STATE_INIT, QK_CH_STATE_CONNECTED, "init to connected"},
        {QK_CH_STATE_CONNECTED, QK_CH_STATE_DISCONNECTED, "connected to disconnected"},
        {QK_CH_STATE_DISCONNECTED, QK_CH_STATE_INIT, "disconnected to init"},
        {QK_CH_STATE_DISCONNECTED, QK_CH_STATE_CLOSED, "disconnected to closed"},
        {QK_CH_STATE_CLOSED, QK_CH_STATE_CLOSED, "closed to closed"},
        {4, QK_CH_STATE_INIT, "invalid to init"},
        {1000, QK_CH_STATE_CLOSED, "invalid to closed"},
    };
    Ep ep = MakeEp();
    qk_channel_t ch{};
    ch.owner = ep.get();
    char chan[64];
    // A channel is named by its address, after the prefix of its owner. The text stops after "from
    // " so that each row can append its pair of names.
    snprintf(chan, sizeof(chan), "channel 0x%lx change state from ", reinterpret_cast<unsigned long>(&ch));
    uint64_t t = TestClock::StartNs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        ch.state = c.from;
        t += 7000001;
        TestClock::SetNs(t);
        LogCapture::Clear();
        EXPECT_EQ(channel_enter_state(&ch, c.to), 0);
        EXPECT_EQ(ch.state, c.to);
        EXPECT_EQ(TsNs(ch.state_time), t);
        const auto lines = LogCapture::Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, QK_LOG_INFO);
        EXPECT_EQ(lines[0].text, EpPrefix(ep.get()) + chan + c.names + "\n");
    }
    // An orphan channel changes state silently: there is no prefix to log.
    ch.owner = nullptr;
    LogCapture::Clear();
    EXPECT_EQ(channel_enter_state(&ch, QK_CH_STATE_INIT), 0);
    EXPECT_EQ(ch.state, QK_CH_STATE_INIT);
    EXPECT_EQ(LogCapture::Lines().size(), 0u);
}

TEST_F(TransportEndpointTest, OutOfRangeStatesAreRefusedAndChangeNothing) {
    Ep ep = MakeEp();
    qk_channel_t ch{};
    ch.owner = ep.get();
    // Both records get a stamp and a non-zero state first, so a refused call that reset either of
    // them would show.
    TestClock::SetNs(TestClock::StartNs() + 5000000000ull);
    ASSERT_EQ(ep_enter_state(ep.get(), QK_EP_STATE_CONNECTED), 0);
    ASSERT_EQ(channel_enter_state(&ch, QK_CH_STATE_CONNECTED), 0);
    const struct timespec ep_time = ep->state_time;
    const struct timespec ch_time = ch.state_time;
    // Moves the clock on by 2 s; without this, a refused call that stamped the record again would
    // write the same time and go unnoticed.
    TestClock::AdvanceUs(2000000);
    LogCapture::Clear();
    for (uint32_t s : {5u, 6u, 255u, UINT32_MAX}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(ep_enter_state(ep.get(), s), -1);
    }
    // Channels have one state fewer than endpoints, so 4 is already out of range here while it is
    // a valid endpoint state.
    for (uint32_t s : {4u, 5u, UINT32_MAX}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(channel_enter_state(&ch, s), -1);
    }
    EXPECT_EQ(ep_enter_state(nullptr, QK_EP_STATE_INIT), -1);
    EXPECT_EQ(channel_enter_state(nullptr, QK_CH_STATE_INIT), -1);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    EXPECT_EQ(ch.state, QK_CH_STATE_CONNECTED);
    EXPECT_EQ(TsNs(ep->state_time), TsNs(ep_time));
    EXPECT_EQ(TsNs(ch.state_time), TsNs(ch_time));
    EXPECT_EQ(LogCapture::Lines().size(), 0u);
}

TEST_F(TransportEndpointTest, StateNames) {
    // The position in each list is the numeric state, and the last entry is the first value out of
    // range. The two numberings differ: 1 is error for an endpoint but connected for a channel.
    const char* const ep_names[] = {"init", "error", "connected", "disconnected", "waiting", "invalid"};
    for (uint32_t s = 0; s < 6; ++s) EXPECT_STREQ(qk_ep_state_name(s), ep_names[s]);
    const char* const ch_names[] = {"init", "connected", "disconnected", "closed", "invalid"};
    for (uint32_t s = 0; s < 5; ++s) EXPECT_STREQ(qk_ch_state_name(s), ch_names[s]);
}

TEST_F(TransportEndpointTest, PrintEpIpFormats) {
    Ep ep = MakeEp();
    struct Case {
        const char* local;
        uint16_t local_port;
        const char* peer;
        uint16_t peer_port;
        const char* want_local;
        const char* want_peer;
    };
    const Case cases[] = {
        {"10.0.0.1", 40001, "10.0.0.2", 9000, "10.0.0.1:40001", "10.0.0.2:9000"},
        {"0.0.0.0", 0, "0.0.0.0", 0, "0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255", 65535, "192.168.100.200", 1, "255.255.255.255:65535", "192.168.100.200:1"},
        {"127.0.0.1", 80, "127.0.0.1", 443, "127.0.0.1:80", "127.0.0.1:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want_local);
        SetAddr(&ep->local_addr, c.local, c.local_port);
        SetAddr(&ep->peer_addr, c.peer, c.peer_port);
        LogCapture::Clear();
        print_ep_ip(ep.get(), "fd %d, %s\n", 17, "hello");
        const auto lines = LogCapture::Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, QK_LOG_INFO);
        EXPECT_EQ(lines[0].text, Prefix(ep.get(), c.want_local, c.want_peer) + "fd 17, hello\n");
    }

    // Nothing for no endpoint.
    LogCapture::Clear();
    print_ep_ip(nullptr, "nothing\n");
    EXPECT_EQ(LogCapture::Lines().size(), 0u);

    // The message is cut to the 1024-byte buffer (1023 characters).
    SetAddr(&ep->local_addr, "10.0.0.1", 40001);
    // The loop left the addresses of its last row in the record, and EpPrefix expects the ones
    // from MakeEp.
    SetAddr(&ep->peer_addr, "10.0.0.2", 9000);
    const std::string long_text(1500, 'x');
    LogCapture::Clear();
    print_ep_ip(ep.get(), "%s", long_text.c_str());
    ASSERT_EQ(LogCapture::Lines().size(), 1u);
    // The limit applies to the message alone: the whole prefix is still there, followed by 1023 of
    // the 1500 characters.
    EXPECT_EQ(LogCapture::Lines()[0].text, EpPrefix(ep.get()) + std::string(1023, 'x'));

    // Filtered below info like every other line.
    SetNetLogLevels(QK_LOG_WARNING);
    LogCapture::Clear();
    // Comes last because the raised level would also silence the checks above.
    print_ep_ip(ep.get(), "filtered\n");
    EXPECT_EQ(LogCapture::Lines().size(), 0u);
}

TEST_F(TransportEndpointTest, IsStateTimeoutAgainstTheTestClock) {
    struct Case {
        const char* name;
        struct timespec since;
        uint64_t now_ns;
        uint32_t ms;
        bool want;
    };
    // The rows fit seconds times 1000 plus the nanosecond difference divided by 1000000, kept in
    // 32 bits and compared with >=. In "borrow, short" that is 1000 - 100 = 900, below 1000. In
    // "truncation", -1000 ns divides to 0, leaving 1000. In "wraps past 2^32 ms", 4294967301
    // becomes 5, below 6. "clock behind" gives -1000, which wraps to 4294966296. The row "one ms
    // short" is really one nanosecond short and counts as 999.
    const Case cases[] = {
        {"exactly the timeout", {100, 0}, 101000000000ull, 1000, true},
        {"one ms short", {100, 0}, 100999999999ull, 1000, false},
        {"well past", {100, 0}, 160000000000ull, 1000, true},
        {"no time passed", {100, 500}, 100000000500ull, 1000, false},
        {"zero timeout", {100, 500}, 100000000500ull, 0, true},
        // A nanosecond part below the start's borrows from the seconds.
        {"borrow, short", {100, 900000000}, 101800000000ull, 1000, false},
        {"borrow, reached", {100, 900000000}, 101900000000ull, 1000, true},
        {"borrow, 200 ms", {100, 900000000}, 101100000000ull, 200, true},
        {"borrow, 201 ms", {100, 900000000}, 101100000000ull, 201, false},
        // The negative nanosecond difference is truncated toward zero, so a
        // gap just under a second counts as one.
        {"truncation", {100, 1500}, 101000000500ull, 1000, true},
        // Millisecond differences are taken modulo 2^32.
        {"wraps past 2^32 ms", {0, 0}, 4294967296000000ull + 5000000ull, 6, false},
        {"large timeout", {0, 0}, 4294967295000000ull, UINT32_MAX, true},
        // A clock behind the start (the difference wraps) counts as timed out.
        {"clock behind", {200, 0}, 199000000000ull, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock::SetNs(c.now_ns);
        EXPECT_EQ(is_state_timeout(&c.since, c.ms), c.want);
    }
    // Without a clock reading nothing has timed out.
    TestClock::SetNs(500000000000ull);
    // The clock stands 400 s past this start, so only the failed reading can explain a false
    // result; the last call confirms it once the clock works again.
    const struct timespec since = {100, 0};
    TestClock::Fail(true);
    EXPECT_FALSE(is_state_timeout(&since, 1000));
    TestClock::Fail(false);
    EXPECT_TRUE(is_state_timeout(&since, 1000));
}

TEST_F(TransportEndpointTest, StateTimeFromEnterStateFeedsTheTimeout) {
    Ep ep = MakeEp();
    TestClock::SetNs(TestClock::StartNs());
    ASSERT_EQ(ep_enter_state(ep.get(), QK_EP_STATE_INIT), 0);
    // One microsecond short of the 1000 ms limit. The start must lie within the first microsecond
    // of a second: otherwise the addition carries into the next second and truncation already
    // counts 1000 ms.
    TestClock::AdvanceUs(999999);
    EXPECT_FALSE(is_state_timeout(&ep->state_time, 1000));
    TestClock::AdvanceUs(1);
    EXPECT_TRUE(is_state_timeout(&ep->state_time, 1000));
    // Entering the same state again restarts its time.
    ASSERT_EQ(ep_enter_state(ep.get(), QK_EP_STATE_INIT), 0);
    EXPECT_FALSE(is_state_timeout(&ep->state_time, 1000));

    // A failed clock read keeps the old time, so the state changes anyway.
    const uint64_t before = TsNs(ep->state_time);
    // Moves the clock away from the old stamp, so that keeping it can be told apart from writing a
    // new one.
    TestClock::AdvanceUs(5000);
    TestClock::Fail(true);
    EXPECT_EQ(ep_enter_state(ep.get(), QK_EP_STATE_CONNECTED), 0);
    TestClock::Fail(false);
    EXPECT_EQ(ep->state, QK_EP_STATE_CONNECTED);
    EXPECT_EQ(TsNs(ep->state_time), before);
}

TEST_F(TransportEndpointTest, ListenerSharesTheEndpointHead) {
    // The control thread reads flags through either record.
    qk_ep_listen_t l{};
    l.flags = QK_EP_F_SOCKET | QK_EP_F_LISTEN;
    l.fd = 9;
    // Works only while both records keep flags and fd at the same offsets; moving either field in
    // one of them breaks this view.
    const auto* as_ep = reinterpret_cast<const qk_ep_t*>(&l);
    EXPECT_NE(as_ep->flags & QK_EP_F_LISTEN, 0);
    EXPECT_EQ(as_ep->fd, 9);
    // The listener record is the smaller one, so code holding it as an endpoint must check the
    // listen flag before reading past the shared head, or it would run off the end of the record.
    EXPECT_LT(sizeof(qk_ep_listen_t), sizeof(qk_ep_t));
}

}  // namespace
}  // namespace qk_test
