#include "utcp/tcp/tcp_stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "utcp/base/utcp_clock.h"

namespace {

// The names are what log readers and the management interface match on,
// the misspelt established state included.
TEST(UtcpTcpStream, StateAndCloseReasonNames) {
    const char* states[] = {"TCP_ST_CLOSED",     "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",   "TCP_ST_SYN_RCVD",
                            "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
                            "TCP_ST_CLOSING",    "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT"};
    tcp_stream s{};
    for (int i = 0; i < TCP_ST_COUNT; i++) {
        s.state = static_cast<uint8_t>(i);
        EXPECT_STREQ(TCPStateToString(&s), states[i]) << i;
    }
    s.state = TCP_ST_COUNT;
    EXPECT_STREQ(TCPStateToString(&s), "UNKNOWN");
    EXPECT_EQ(TCP_ST_ESTABLISHED, 4);
    const char* reasons[] = {"NOT_CLOSED", "CLOSE",  "CLOSED", "CONN_FAIL", "CONN_LOST",
                             "RESET",      "NO_MEM", "DENIED", "TIMEDOUT"};
    for (int i = 0; i < TCP_CLOSE_REASON_COUNT; i++) EXPECT_STREQ(close_reason_str[i], reasons[i]) << i;
    EXPECT_EQ(TCP_CR_DENIED, 7);
}

uint64_t SameSecond() { return 1700000000000ULL; }

// Two cores started in the same second draw different initial sequence
// numbers, and none repeats.
TEST(UtcpTcpStream, InitialSequenceNumbersDifferAcrossThreads) {
    utcp_set_wall_clock(SameSecond);
    std::vector<uint32_t> a, b;
    auto draw = [](std::vector<uint32_t>* out) {
        InitializeTCPStreamManager();
        for (int i = 0; i < 200; i++) out->push_back(TCPInitialSequence());
    };
    std::thread ta(draw, &a), tb(draw, &b);
    ta.join();
    tb.join();
    utcp_set_wall_clock(nullptr);
    std::set<uint32_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 400u);
}

std::atomic<uint64_t> g_hand_tsc{0};
uint64_t HandTsc() { return g_hand_tsc.load(); }
uint64_t OneGigahertz() { return 1000000000ULL; }

struct FourTuple {
    uint32_t saddr, daddr;
    uint16_t sport, dport;
};

FourTuple TupleNo(int i) {
    return {htonl(0x0a650901), htonl(0x0a650902 + static_cast<uint32_t>(i % 7)),
            htons(static_cast<uint16_t>(30720 + i)), htons(static_cast<uint16_t>(9501 + i % 3))};
}

uint32_t IssOf(const FourTuple& t) { return TCPInitialSequenceFor(t.saddr, t.sport, t.daddr, t.dport); }

// A peer keeps a closed connection's four-tuple in TIME_WAIT and takes a new
// SYN on it only when the SYN's sequence number is after the old
// connection's (or its timestamp is newer, which it is not within the same
// millisecond). A connection that reuses the tuple soon after starts after
// the sequence space the one before used, whatever the tuple.
TEST(UtcpTcpStream, ReusedFourTupleStartsAfterTheOldSequenceSpace) {
    utcp_set_tsc_source(HandTsc, OneGigahertz);
    struct Row {
        uint32_t used;     // sequence numbers the first connection took (SYN, data, FIN)
        uint64_t later_ns;  // from its start to the second connection's
    } rows[] = {{2, 400000}, {1002, 200000}, {65538, 5000000}};
    for (const Row& r : rows) {
        for (int i = 0; i < 32; i++) {
            const FourTuple t = TupleNo(i);
            g_hand_tsc = 1700000000ULL * 1000000000ULL + static_cast<uint64_t>(i) * 7777777ULL;
            const uint32_t first = IssOf(t);
            g_hand_tsc += r.later_ns;
            const uint32_t second = IssOf(t);
            EXPECT_GT(static_cast<int32_t>(second - (first + r.used)), 0)
                << "used " << r.used << ", " << r.later_ns << " ns later, tuple " << i;
        }
    }
    utcp_set_tsc_source(nullptr, nullptr);
}

// At one instant the numbers of different four-tuples are unrelated: no two
// alike, and no fixed step from one port to the next.
TEST(UtcpTcpStream, InitialSequenceNumbersDifferAcrossFourTuples) {
    utcp_set_tsc_source(HandTsc, OneGigahertz);
    g_hand_tsc = 1700000000ULL * 1000000000ULL;
    std::set<uint32_t> all, steps;
    uint32_t prev = 0;
    for (int i = 0; i < 400; i++) {
        const uint32_t iss = IssOf(TupleNo(i));
        all.insert(iss);
        if (i > 0) steps.insert(iss - prev);
        prev = iss;
    }
    utcp_set_tsc_source(nullptr, nullptr);
    EXPECT_EQ(all.size(), 400u);
    EXPECT_GT(steps.size(), 390u);
}

}  // namespace
