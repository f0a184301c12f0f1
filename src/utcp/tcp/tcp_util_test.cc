/*
 * Checks the TCP option walk and the checksum code against fixed tables, known sums and random
 * data. A table of option areas goes through both option readers on a fresh stream per row, with
 * the wall clock pinned so that the stored time is predictable. A separate run feeds mutated seeds
 * to the fuzz entry point. The checksum tests compare the wide-word sums with a plain 16-bit
 * reference, then use the contiguous checksum as the yardstick for the split header and payload
 * form. Random generators have constant seeds.
 */
#include "utcp/tcp/tcp_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utcp/testing/seed_mutation_test_util.h"
#include "utcp/tcp/tcp_opt_fuzz.h"
#include "utcp/base/utcp_clock.h"

namespace {

// The value lies above 32 bits on purpose: ParseTCPOptions narrows the wall time to uint32_t, so
// 2^32 + 777 must come out as 777 in ts_recent_wall_ms.
uint64_t FixedWallMs() { return 0x100000000ULL + 777; }

// One row: the raw option bytes, whether the stream has TSO on, and the state expected after
// parsing.
struct OptionCase {
    const char* name;
    std::vector<uint8_t> area;
    bool tso;
    // eff_mss is mss less the 12 bytes of timestamp room, so 1460 gives 1448 and the default 536
    // gives 524. Without TSO, tso_seg_size equals eff_mss; with TSO the parser leaves it as the
    // stream had it.
    uint16_t mss, eff_mss, tso_seg_size;
    uint8_t wscale_peer;
    bool sack, timestamp;
    uint32_t ts_recent;
};

// Each area is read from a heap copy of exactly its length, so a read past
// it is an ASan report.
TEST(UtcpTcpOptions, TableOfOptionAreas) {
    // Must come before the first parse, since a timestamp option reads the wall clock.
    utcp_set_wall_clock(FixedWallMs);
    // Rows with a malformed option put a good one after it, which shows whether the walk stopped
    // or skipped. In "mss length 3" the walk steps from byte 0 to byte 3 and finds 4, 2, so SACK
    // is set while the MSS falls back to 536. In "length 0" it stops at once and the valid MSS
    // behind it has no effect.
    const std::vector<OptionCase> cases = {
        {"nop nop timestamp", {1, 1, 8, 10, 1, 2, 3, 4, 9, 9, 9, 9}, false, 536, 524, 524, 0, false, true, 0x01020304},
        {"mss 1460", {2, 4, 0x05, 0xb4}, false, 1460, 1448, 1448, 0, false, false, 0},
        {"mss 1460 with tso", {2, 4, 0x05, 0xb4}, true, 1460, 1448, 65407, 0, false, false, 0},
        {"window scale", {3, 3, 9}, false, 536, 524, 524, 9, false, false, 0},
        {"window scale 14", {3, 3, 14}, false, 536, 524, 524, 14, false, false, 0},
        {"window scale above 14", {3, 3, 15}, false, 536, 524, 524, 14, false, false, 0},
        {"window scale 255", {3, 3, 255}, false, 536, 524, 524, 14, false, false, 0},
        {"sack permitted", {4, 2}, false, 536, 524, 524, 0, true, false, 0},
        {"typical syn", {2, 4, 0x05, 0x78, 4, 2, 8, 10, 0, 0, 1, 0, 0, 0, 0, 0, 1, 3, 3, 7}, false, 1400, 1388, 1388, 7,
         true, true, 256},
        // The peer's MSS is capped by our own (1460 from the MTU).
        {"mss above our own", {2, 4, 0x23, 0x28}, false, 1460, 1448, 1448, 0, false, false, 0},
        // A length byte of 0 or 1 ends the walk: what follows is not read.
        {"length 0", {3, 0, 2, 4, 0x05, 0xb4}, false, 536, 524, 524, 0, false, false, 0},
        {"length 1", {30, 1, 4, 2}, false, 536, 524, 524, 0, false, false, 0},
        // An option running past the area ends the walk unread.
        {"mss past the end", {2, 4, 0x05}, false, 536, 524, 524, 0, false, false, 0},
        {"timestamp past the end", {1, 8, 10, 1, 2, 3, 4, 5, 6, 7}, false, 536, 524, 524, 0, false, false, 0},
        {"kind without length byte", {1, 3}, false, 536, 524, 524, 0, false, false, 0},
        // Known kinds of another length are skipped by their length.
        {"mss length 5", {2, 5, 0x05, 0xb4, 0, 3, 3, 4}, false, 536, 524, 524, 4, false, false, 0},
        {"mss length 3", {2, 3, 0x05, 4, 2}, false, 536, 524, 524, 0, true, false, 0},
        {"wscale length 4", {3, 4, 9, 9, 4, 2}, false, 536, 524, 524, 0, true, false, 0},
        {"wscale length 2", {3, 2, 2, 4, 0x05, 0xb4}, false, 1460, 1448, 1448, 0, false, false, 0},
        {"sack length 3", {4, 3, 0, 3, 3, 5}, false, 536, 524, 524, 5, false, false, 0},
        {"timestamp length 9", {8, 9, 1, 2, 3, 4, 5, 6, 7, 3, 3, 6}, false, 536, 524, 524, 6, false, false, 0},
        {"timestamp length 11", {8, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 536, 524, 524, 0, false, false, 0},
        {"unknown kind skipped", {30, 6, 1, 2, 3, 4, 2, 4, 0x05, 0xb4}, false, 1460, 1448, 1448, 0, false, false, 0},
        {"end of list", {0, 2, 4, 0x05, 0xb4}, false, 536, 524, 524, 0, false, false, 0},
        // A tiny MSS is raised to 88; none at all means 536.
        {"mss 12", {2, 4, 0, 12}, false, 88, 76, 76, 0, false, false, 0},
        {"mss 0", {2, 4, 0, 0}, false, 88, 76, 76, 0, false, false, 0},
        {"no mss", {}, false, 536, 524, 524, 0, false, false, 0},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for every row, because parsing leaves state behind: the flags are only ever
        // set, and sv.mss caps the next parse. After a row ending at 536, an offer of 1460 would
        // be cut to 536.
        utcp_test::OptionStream st(c.tso);
        tcp_stream& s = st.s;
        tcp_send_vars& sv = st.sv;
        tcp_recv_vars& rv = st.rv;
        std::unique_ptr<uint8_t[]> area(new uint8_t[c.area.size() + (c.area.empty() ? 1 : 0)]);
        // The guard keeps memcpy away from an empty vector, whose data() may be null.
        if (!c.area.empty()) memcpy(area.get(), c.area.data(), c.area.size());
        ParseTCPOptions(&s, 4242, area.get(), static_cast<int>(c.area.size()));
        EXPECT_EQ(sv.mss, c.mss);
        EXPECT_EQ(sv.eff_mss, c.eff_mss);
        EXPECT_EQ(sv.tso_seg_size, c.tso_seg_size);
        EXPECT_EQ(sv.wscale_peer, c.wscale_peer);
        EXPECT_EQ(s.sack_permit, c.sack);
        EXPECT_EQ(s.saw_timestamp, c.timestamp);
        EXPECT_EQ(rv.ts_recent, c.ts_recent);
        // 4242 is the cur_ts passed above; without a valid timestamp option neither time field is
        // written.
        EXPECT_EQ(rv.ts_last_ts_upd, c.timestamp ? 4242u : 0u);
        EXPECT_EQ(rv.ts_recent_wall_ms, c.timestamp ? 777u : 0u);

        // Zeroed because ParseTCPTimestamp leaves it untouched when it returns 0, which lets the
        // ts_val check below hold for rows without a timestamp too.
        tcp_timestamp ts{};
        EXPECT_EQ(ParseTCPTimestamp(&s, &ts, area.get(), static_cast<int>(c.area.size())), c.timestamp ? 1 : 0);
        EXPECT_EQ(ts.ts_val, c.ts_recent);
    }
    // Reached even when a row fails, as the loop uses EXPECT and not ASSERT, so the fixed clock
    // does not stay installed for later tests.
    utcp_set_wall_clock(nullptr);
}

// ParseTCPTimestamp returns at the first match, so the second option's 1s and 2s must not show up.
// It ignores its stream argument, which is why null will do here. The bytes 0x30 0x39 are 12345.
TEST(UtcpTcpOptions, TimestampValuesInHostOrderAndTheFirstOneWins) {
    const std::vector<uint8_t> area = {1, 1, 8, 10, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0x30, 0x39,
                                       8, 10, 1, 1, 1, 1, 2, 2, 2, 2};
    tcp_timestamp ts{};
    ASSERT_EQ(ParseTCPTimestamp(nullptr, &ts, area.data(), static_cast<int>(area.size())), 1);
    EXPECT_EQ(ts.ts_val, 0xdeadbeefu);
    EXPECT_EQ(ts.ts_ref, 12345u);
}

TEST(UtcpTcpOptions, PrintListsEachOption) {
    // The options start at offsets 0, 4, 6 and 9, so the timestamp values sit at 11 and 15. The
    // closing 3, 0 has a length byte below 2: it appears in the byte dump but ends the walk
    // without a line of its own.
    const std::vector<uint8_t> area = {2, 4, 5, 180, 4, 2, 3, 3, 7, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 3, 0};
    testing::internal::CaptureStdout();
    PrintTCPOptions(area.data(), static_cast<int>(area.size()));
    std::string out = testing::internal::GetCapturedStdout();
    uint32_t val = 0, ref = 0;
    // The printer copies the two values out in memory order, so the expected numbers are read the
    // same way and match on any host byte order.
    memcpy(&val, &area[11], 4);
    memcpy(&ref, &area[15], 4);
    EXPECT_EQ(out, "2 4 5 180 4 2 3 3 7 8 10 0 0 0 1 0 0 0 2 3 0 \n"
                   "Option: 2, length: 4, MSS: 1460\n"
                   "Option: 4, length: 2, SACK permit\n"
                   "Option: 3, length: 3, Wscale: 7\n"
                   "Option: 8, length: 10, TSval: " +
                       std::to_string(val) + ", TSref: " + std::to_string(ref) + "\n");
}

// The GCC build runs the fuzz entry point over mutated seeds (the
// libFuzzer program needs clang); it aborts when the MSS rules break.
TEST(UtcpTcpOptions, FuzzEntryOverMutatedSeeds) {
    std::mt19937 rng(96);
    const std::vector<std::string> seeds = utcp_test::TcpOptionSeeds();
    utcp_test::SeedEdits how;
    how.insert_below = 12;  // option kinds
    how.max_repeat = 8;
    for (int iter = 0; iter < 20000; ++iter) {
        // A copy, so that each round mutates an unchanged seed, taken in turn.
        std::string s = seeds[static_cast<size_t>(iter) % seeds.size()];
        utcp_test::MutateSeed(s, rng, how);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
}

// RFC 1071 word by word, the reference the fast sums are held to.
uint16_t ReferenceChecksum(const std::vector<uint8_t>& seg, uint32_t saddr, uint32_t daddr) {
    // The 12-byte pseudo-header: both addresses as stored, a zero byte, protocol 6 and the
    // big-endian segment length.
    std::vector<uint8_t> b(12);
    memcpy(&b[0], &saddr, 4);
    memcpy(&b[4], &daddr, 4);
    b[8] = 0;
    b[9] = 6;
    b[10] = static_cast<uint8_t>(seg.size() >> 8);
    b[11] = static_cast<uint8_t>(seg.size());
    b.insert(b.end(), seg.begin(), seg.end());
    // Padding comes after the length was written, so the pad byte is summed as zero but not
    // counted.
    if (b.size() % 2) b.push_back(0);
    uint32_t sum = 0;
    // 32 bits are enough: a 65535-byte segment makes 32774 words, whose sum stays below 2^31 +
    // 2^20.
    for (size_t i = 0; i < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The words above were read big-endian, while TCPCalcChecksum returns a value ready to store,
    // so this one is put in network order to compare equal.
    return htons(static_cast<uint16_t>(~sum));
}

uint16_t Sum(const std::vector<uint8_t>& seg, uint32_t saddr, uint32_t daddr) {
    // A heap copy of exactly the segment's length.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[seg.size() + 1]);
    if (!seg.empty()) memcpy(copy.get(), seg.data(), seg.size());
    return TCPCalcChecksum(reinterpret_cast<const uint16_t*>(copy.get()), static_cast<uint16_t>(seg.size()), saddr,
                           daddr);
}

TEST(UtcpTcpChecksum, KnownVectorsAndOddLengths) {
    const uint32_t src = inet_addr("192.168.0.1"), dst = inet_addr("192.168.0.199");
    // A SYN, and a segment of 5 payload bytes, checked with an independent
    // implementation.
    std::vector<uint8_t> syn = {0x30, 0x39, 0x00, 0x50, 1, 2, 3, 4, 0, 0, 0, 0, 0x50, 0x02, 0x72, 0x10, 0, 0, 0, 0};
    // Worked through: the pseudo-header words add to 0x18232 and the segment's to 0xf6a1, together
    // 0x278d3. Folding gives 0x78d5, and its complement is 0x872a.
    EXPECT_EQ(ntohs(Sum(syn, src, dst)), 0x872a);
    std::vector<uint8_t> data = {0x30, 0x39, 0x00, 0x50, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0x50, 0x18,
                                 0x72, 0x10, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(ntohs(Sum(data, src, dst)), 0x2d25);

    // Every length up to 300 (odd ones end in a padded byte) and the long
    // ones, against the word-by-word sum.
    std::mt19937 rng(7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
    // 65535 is the largest length the uint16_t parameter can carry.
    for (size_t n : {1447, 1448, 1480, 8999, 9000, 65535}) lengths.push_back(n);
    for (size_t n : lengths) {
        std::vector<uint8_t> seg(n);
        for (auto& b : seg) b = static_cast<uint8_t>(rng());
        const uint32_t s = static_cast<uint32_t>(rng()), d = static_cast<uint32_t>(rng());
        ASSERT_EQ(Sum(seg, s, d), ReferenceChecksum(seg, s, d)) << n;
    }
    // All ones: the carries of the wide accumulators are folded back.
    std::vector<uint8_t> ones(9000, 0xff);
    // The 32-bit words add up to more than 2^32 here, leaving about 2252 in the upper half of the
    // sum for Fold to bring back.
    EXPECT_EQ(Sum(ones, 0xffffffff, 0xffffffff), ReferenceChecksum(ones, 0xffffffff, 0xffffffff));
}

TEST(UtcpTcpChecksum, HeaderAndPayloadEqualTheContiguousSegment) {
    std::mt19937 rng(11);
    std::vector<std::pair<size_t, size_t>> splits = {{32, 1448}, {20, 0}, {20, 1}, {60, 1447}, {32, 9000}};
    // Header lengths run from 20 to 60 in steps of 4, as TCPCalcChecksumNew requires: an odd
    // header would be padded in the middle of the segment and shift the payload's words.
    for (int i = 0; i < 200; i++) splits.push_back({20 + 4 * (rng() % 11), rng() % 1449});
    for (auto [h, p] : splits) {
        std::vector<uint8_t> seg(h + p);
        for (auto& b : seg) b = static_cast<uint8_t>(rng());
        const uint32_t s = static_cast<uint32_t>(rng()), d = static_cast<uint32_t>(rng());
        std::unique_ptr<uint8_t[]> hdr(new uint8_t[h]), pay(new uint8_t[p + 1]);
        memcpy(hdr.get(), seg.data(), h);
        if (p > 0) memcpy(pay.get(), seg.data() + h, p);
        const uint16_t split =
            TCPCalcChecksumNew(reinterpret_cast<const uint16_t*>(hdr.get()), static_cast<uint16_t>(h),
                               reinterpret_cast<const uint16_t*>(pay.get()), static_cast<uint16_t>(p), s, d);
        ASSERT_EQ(split, Sum(seg, s, d)) << h << "+" << p;
    }
}

TEST(UtcpTcpChecksum, AReceivedSegmentWithItsChecksumSumsToZero) {
    std::mt19937 rng(5);
    for (size_t n : {20, 21, 32, 33, 1480, 1481, 9000}) {
        std::vector<uint8_t> seg(n);
        for (auto& b : seg) b = static_cast<uint8_t>(rng());
        // The checksum field is bytes 16 and 17 and must be zero while the sum is taken.
        seg[16] = seg[17] = 0;
        const uint32_t s = inet_addr("10.0.0.1"), d = inet_addr("10.0.0.2");
        const uint16_t c = Sum(seg, s, d);
        // Stored without a byte swap, since the result is already in memory order. The segment
        // then folds to 0xffff, whose complement is 0.
        memcpy(&seg[16], &c, 2);
        EXPECT_EQ(Sum(seg, s, d), 0) << n;
        // One flipped bit changes a single word by a power of two, which is never a multiple of
        // 0xffff, so the sum cannot come back to zero. At n = 20 this is byte 19, outside the
        // checksum field.
        seg[n - 1] ^= 1;
        EXPECT_NE(Sum(seg, s, d), 0) << n;
    }
}

}  // namespace
