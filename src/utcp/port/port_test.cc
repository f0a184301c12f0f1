// The queue hash, the local port pool without flow tables, and the rules as
// the recording seam sees them. No EAL.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "utcp/config/config.h"
#include "utcp/testing/core_fixture.h"
#include "utcp/port/flow.h"
#include "utcp/testing/flow_record_util.h"
#include "utcp/port/lport.h"

namespace {

using utcp_test::CoreFixture;
using utcp_test::FlowRecorder;

// inet_addr returns the address in network byte order, so its bytes in memory already stand in the
// order the hash reads them.
uint32_t Ip(const char* s) { return inet_addr(s); }

// The textbook Toeplitz computation: slide a 32-bit window over the key one
// bit per input bit (input in wire order).
uint32_t ToeplitzBitByBit(const uint8_t* input, int len) {
    const uint8_t* key = utcp_sym_rss_key;
    uint32_t window = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
    uint32_t result = 0;
    for (int i = 0; i < len; i++) {
        for (int b = 7; b >= 0; b--) {
            // The XOR comes before the shift, so the first input bit meets the first 32 key bits
            // unshifted.
            if (input[i] & (1 << b)) result ^= window;
            window <<= 1;
            // Once the top bit has left, the next key bit enters at the bottom. While input byte i
            // is consumed, those bits come from key[i + 4], since the first four bytes were loaded
            // at the start.
            if (key[i + 4] & (1 << b)) window |= 1;
        }
    }
    return result;
}

TEST(UtcpRssHash, SymmetricAndEqualToBitByBitToeplitz) {
    struct Case {
        const char* a;
        const char* b;
        uint16_t pa, pb;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.2", 1024, 80},
        {"192.168.1.7", "172.16.0.9", 65535, 1},
        {"0.0.0.0", "255.255.255.255", 0, 0xFFFF},
        {"1.2.3.4", "4.3.2.1", 0x1234, 0x4321},
    };
    for (const Case& c : cases) {
        uint32_t a = Ip(c.a), b = Ip(c.b);
        // Ports are swapped to network order before use, so that the memcpy calls below lay out
        // address, address, port, port exactly as on the wire.
        uint16_t pa = htons(c.pa), pb = htons(c.pb);
        uint8_t wire[12];
        memcpy(wire, &a, 4);
        memcpy(wire + 4, &b, 4);
        memcpy(wire + 8, &pa, 2);
        memcpy(wire + 10, &pb, 2);
        uint32_t h = utcp_rss_hash(a, b, pa, pb);
        EXPECT_EQ(h, ToeplitzBitByBit(wire, 12)) << c.a << " " << c.b;
        // Swapping both ends must not change the hash, so the two directions of a connection land
        // on the same queue.
        EXPECT_EQ(h, utcp_rss_hash(b, a, pb, pa)) << c.a << " " << c.b;
        for (int n : {1, 3, 4, 7}) {
            EXPECT_EQ(GetRSSQueue(a, b, pa, pb, n), GetRSSQueue(b, a, pb, pa, n));
            EXPECT_EQ(GetRSSQueue(a, b, pa, pb, n), static_cast<int>((h & 0x7f) % n));
            // This variant scales instead of masking: n * h / 2^32 is already below n, so for
            // these counts the final modulo changes nothing. With n = 4 and h = 0x80000000 the
            // result is 2.
            EXPECT_EQ(GetRSSQueueJXDPU(a, b, pa, pb, n),
                      static_cast<int>(static_cast<uint8_t>((uint64_t{static_cast<uint32_t>(n)} * h) >> 32) % n));
        }
    }
}

TEST(UtcpRssHash, HardwareQueueOfAHash) {
    // 0x1234 & 0x7f is 0x34, which is 52, and 52 % 3 = 1.
    EXPECT_EQ(GetHwRSSQueue(0x1234, 0x7f, 3), 1);
    EXPECT_EQ(GetHwRSSQueue(0xFFFFFFFF, 511, 7), static_cast<int>(511 % 7));
    // No division by zero for a queue count of 0.
    EXPECT_EQ(GetHwRSSQueue(0x1234, 0x7f, 0), 0);
    EXPECT_EQ(GetRSSQueue(1, 2, 3, 4, 0), 0);
}

class UtcpLport : public ::testing::Test {
protected:
    void SetUp() override {
        // CONFIG is global and outlives a test, so it is cleared before each one. The queue count
        // of 4 set next must match the 4 that the tests pass to GetRSSQueue when they predict a
        // port's queue.
        memset(&CONFIG, 0, sizeof(CONFIG));
        CONFIG.hw_queue_num = 4;
    }
};

// A core's queue of a hash: the low 7 bits pick among a power-of-two count
// of queues, the low 9 bits among any other count (256 is queue 0 under the
// first mask, 256 % 3 = 1 under the second).
TEST_F(UtcpLport, TheQueueOfAHashMasksBy511ForACountNotAPowerOfTwo) {
    CoreFixture three(0, {2, 5, 7}, 1024, 1279, false);
    ASSERT_TRUE(three.ok);
    // 256 % 3 = 1 picks the second entry of {2, 5, 7}; under the 7-bit mask the index would be 0
    // and the queue 2.
    EXPECT_EQ(utcp_rss_hash_queue(&three.ctx, 0x100), 5);
    EXPECT_EQ(utcp_rss_hash_queue(&three.ctx, 0x1ff), 5);  // 511 % 3 = 1
    // 0x202 is 514, masked to 2. Without the mask 514 % 3 = 1 would give queue 5, so this value
    // shows that higher bits are dropped.
    EXPECT_EQ(utcp_rss_hash_queue(&three.ctx, 0x202), 7);  // above bit 8: 2 % 3
}

TEST_F(UtcpLport, OnlyPortsOfTheWantedQueueAreChosen) {
    CoreFixture core(0, {2}, 1024, 1279, false);
    ASSERT_TRUE(core.ok);
    uint32_t s = Ip("10.0.0.1"), d = Ip("10.0.0.2");
    uint16_t dport = htons(80);
    std::set<int> expected;
    // Brute force over the whole inclusive range gives the expected set without relying on the
    // pool. The counter is an int in host order and is swapped only for the hash.
    for (int p = 1024; p <= 1279; p++) {
        if (GetRSSQueue(s, d, htons(static_cast<uint16_t>(p)), dport, 4) == 2) expected.insert(p);
    }
    ASSERT_FALSE(expected.empty());
    std::set<int> got;
    // Asking exactly as many times as there are matching ports drains the queue's share, so a port
    // handed out twice would leave got smaller than expected.
    for (size_t i = 0; i < expected.size(); i++) {
        int p = get_ephemeral_port(&core.mgr, s, d, dport, 2, 1);
        ASSERT_GE(p, 0);
        EXPECT_TRUE(expected.count(p)) << p;
        // get_ephemeral_port returns host order, but check_ephemeral_port takes network order. The
        // same port passes for queue 2 and fails for queue 3.
        EXPECT_EQ(check_ephemeral_port(&core.mgr, s, d, htons(static_cast<uint16_t>(p)), dport, 2, 1), 1);
        EXPECT_EQ(check_ephemeral_port(&core.mgr, s, d, htons(static_cast<uint16_t>(p)), dport, 3, 1), 0);
        got.insert(p);
    }
    EXPECT_EQ(got, expected);  // each free matching port once
    EXPECT_EQ(core.mgr.lport->num_ephemeral_used, expected.size());
    // A port still reserved counts as a leak, so the answer is 1 until every port has been put
    // back.
    EXPECT_EQ(is_stream_leak(&core.mgr), 1);
    for (int p : got) put_ephemeral_port(&core.mgr, static_cast<uint16_t>(p));
    EXPECT_EQ(core.mgr.lport->num_ephemeral_used, 0u);
    EXPECT_EQ(is_stream_leak(&core.mgr), 0);
}

TEST_F(UtcpLport, NoMatchingPortGivesMinusOne) {
    uint32_t s = Ip("10.0.0.1"), d = Ip("10.0.0.2");
    uint16_t dport = htons(80);
    int port = 2000;
    // The pool holds this single port, so its queue is worked out first and any other queue must
    // find nothing.
    int q = GetRSSQueue(s, d, htons(static_cast<uint16_t>(port)), dport, 4);
    CoreFixture core(0, {0}, static_cast<uint16_t>(port), static_cast<uint16_t>(port), false);
    ASSERT_TRUE(core.ok);
    // (q + 1) % 4 stays within 0 to 3 yet always differs from q. The failed search must not
    // reserve anything, or the last call could not get the port.
    EXPECT_EQ(get_ephemeral_port(&core.mgr, s, d, dport, (q + 1) % 4, 1), -1);
    EXPECT_EQ(core.mgr.lport->num_ephemeral_used, 0u);
    EXPECT_EQ(get_ephemeral_port(&core.mgr, s, d, dport, q, 1), port);
}

TEST_F(UtcpLport, ListenPortsByContextHandle) {
    CoreFixture core(0, {0}, 3000, 3003, false);
    ASSERT_TRUE(core.ok);
    uint16_t lo = 0, hi = 0;
    ASSERT_EQ(utcp_get_tport_cfg_range(&core.handle, &lo, &hi), 0);
    EXPECT_EQ(lo, 3000);
    EXPECT_EQ(hi, 3003);
    // Both bounds belong to the range: 3000 to 3003 is 4 ports.
    EXPECT_EQ(get_local_ephemeral_port_num(core.mgr.lport), 4u);
    // Inside the range: kept, nothing reserved; a put of it changes nothing.
    uint16_t port = 3002;
    EXPECT_EQ(utcp_check_and_get_tport(&core.handle, &port), 0);
    EXPECT_EQ(port, 3002);
    EXPECT_EQ(core.mgr.lport->num_ephemeral_used, 0u);
    EXPECT_EQ(utcp_put_tport(&core.handle, 3002), 0);
    EXPECT_EQ(core.mgr.lport->num_ephemeral_used, 0u);
    EXPECT_EQ(utcp_check_res_leak(&core.handle), 0);
    // Outside: a free port of the range is reserved and written back.
    std::set<uint16_t> taken;
    for (int i = 0; i < 4; i++) {
        // The call overwrites port with the one it reserved, so it is set outside the range again
        // each round; otherwise the next call would merely keep it.
        port = 80;
        ASSERT_EQ(utcp_check_and_get_tport(&core.handle, &port), 0);
        EXPECT_GE(port, 3000);
        EXPECT_LE(port, 3003);
        taken.insert(port);
    }
    EXPECT_EQ(taken.size(), 4u);
    port = 80;
    EXPECT_EQ(utcp_check_and_get_tport(&core.handle, &port), -1);
    // On failure the caller's value is left as it was.
    EXPECT_EQ(port, 80);
    EXPECT_EQ(utcp_check_res_leak(&core.handle), 1);
    // A handle of a core without a stack.
    mctx other{};
    other.cpu = 7;
    EXPECT_EQ(utcp_check_and_get_tport(&other, &port), -1);
}

TEST_F(UtcpLport, ACoreWithoutLayoutEntryOwnsPortZeroOnly) {
    CoreFixture core(0, {0}, 5000, 5001, false);
    utcp_manager other;
    other.cpu = 9;
    // This manager is set up by hand, outside the fixture, so the ephemeral_port_fini at the end
    // has to pair with this call.
    ASSERT_EQ(ephemeral_port_init(&other), 0);
    EXPECT_EQ(other.lport->port_min, 0u);
    EXPECT_EQ(other.lport->port_max, 0u);
    // Port 0 is no listening port: refused, and left unreserved.
    uint16_t port = 80;
    EXPECT_EQ(get_ephemeral_dport(&other, &port), -1);
    EXPECT_EQ(other.lport->num_ephemeral_used, 0u);
    ephemeral_port_fini(&other);
}

TEST(UtcpFlowRule, PortRangeRuleFieldByField) {
    FlowRecorder rec;
    // Port 9 is no DPDK port: the RSS query fails and the preset stays.
    ASSERT_EQ(port_flow_tcp_add_dst(9, 3, 1024, 2047), 0);
    ASSERT_EQ(rec.rules.size(), 1u);
    const utcp_test::FlowRule& r = rec.rules[0];
    EXPECT_EQ(r.port, 9);
    EXPECT_EQ(r.group, 0u);
    EXPECT_EQ(r.priority, 0u);
    EXPECT_EQ(r.ingress, 1u);
    EXPECT_EQ(r.items, (std::vector<int>{RTE_FLOW_ITEM_TYPE_ETH, RTE_FLOW_ITEM_TYPE_IPV4, RTE_FLOW_ITEM_TYPE_TCP,
                                          RTE_FLOW_ITEM_TYPE_END}));
    EXPECT_EQ(r.ip_proto_spec, 6);
    EXPECT_EQ(r.ip_proto_mask, 0xFF);
    EXPECT_TRUE(r.tcp_has_last);
    EXPECT_EQ(r.dst_spec, 1024);
    EXPECT_EQ(r.dst_last, 2047);
    // 1024 to 2047 is 0x0400 to 0x07FF: the low 10 bits vary and the upper 6 are fixed, giving
    // 0xFC00.
    EXPECT_EQ(r.dst_mask, 0xFC00);
    // A zero mask leaves the source port out of the match.
    EXPECT_EQ(r.src_mask, 0);
    EXPECT_EQ(r.actions, (std::vector<int>{RTE_FLOW_ACTION_TYPE_RSS, RTE_FLOW_ACTION_TYPE_END}));
    EXPECT_EQ(r.rss_types, 0x3Cu);
    EXPECT_EQ(r.rss_level, 0u);
    EXPECT_EQ(r.rss_func, RTE_ETH_HASH_FUNCTION_DEFAULT);
    // The rule carries the same key as the software hash tested above; with another key, queues
    // predicted in software would not match those the rule spreads to.
    EXPECT_EQ(r.rss_key, std::vector<uint8_t>(utcp_sym_rss_key, utcp_sym_rss_key + 40));
    EXPECT_EQ(r.queues, (std::vector<uint16_t>{0, 1, 2}));

    const uint16_t queues[] = {5, 7};
    // Here the caller lists the queues, instead of a count that expands to 0, 1, 2. The 256 ports
    // from 0x1000 to 0x10FF leave the low 8 bits free, hence the mask 0xFF00.
    ASSERT_EQ(per_cpu_port_flow_tcp_add_dst(9, queues, 2, 4096, 4351), 0);
    EXPECT_EQ(rec.rules[1].queues, (std::vector<uint16_t>{5, 7}));
    EXPECT_EQ(rec.rules[1].dst_mask, 0xFF00);

    // A single port needs no range: the full mask matches 8080 exactly, on the source side this
    // time.
    ASSERT_EQ(port_flow_tcp_add_src(9, 2, 8080), 0);
    EXPECT_FALSE(rec.rules[2].tcp_has_last);
    EXPECT_EQ(rec.rules[2].src_spec, 8080);
    EXPECT_EQ(rec.rules[2].src_mask, 0xFFFF);
    EXPECT_EQ(rec.rules[2].dst_mask, 0);

    // Refusal stays on for the rest of the test: creating a rule now gives -1, while a flush still
    // succeeds.
    rec.refuse_create = true;
    EXPECT_EQ(port_flow_tcp_add_dst(9, 1, 1, 1), -1);
    EXPECT_EQ(port_flow_flush(9), 0);
    rec.isolate_rc = -95;
    // The error code comes back unchanged, not folded into -1.
    EXPECT_EQ(port_flow_isolate(9), -95);
}

TEST(UtcpFlowTable, ListenerKeysCompare) {
    utcp_listener_key any{0, htons(80)};
    utcp_listener_key one{Ip("10.0.0.1"), htons(80)};
    utcp_listener_key two{Ip("10.0.0.2"), htons(80)};
    utcp_listener_key other_port{Ip("10.0.0.1"), htons(81)};
    // Address 0 acts as a wildcard on either side, so the comparison is symmetric here. The result
    // means equal (0) or different (1), not an ordering.
    EXPECT_EQ(jxtcp_listerner_cmp(&any, &one, 6), 0);
    EXPECT_EQ(jxtcp_listerner_cmp(&one, &any, 6), 0);
    EXPECT_EQ(jxtcp_listerner_cmp(&one, &one, 6), 0);
    EXPECT_EQ(jxtcp_listerner_cmp(&one, &two, 6), 1);
    // The port has to match even when the addresses are the same.
    EXPECT_EQ(jxtcp_listerner_cmp(&one, &other_port, 6), 1);
    EXPECT_EQ(jxtcp_flow_for_each(nullptr, [](void*, void*) {}, nullptr), -1);
}

}  // namespace
