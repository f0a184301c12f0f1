// The receive hold-back on its own: fake packets (never dereferenced) and a
// clock passed by hand, batch by batch as the port module's receive does.
#include "utcp/port/rx_holdback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

rte_mbuf* Fake(int id) { return reinterpret_cast<rte_mbuf*>(static_cast<uintptr_t>(id + 1) * 64); }
int IdOf(rte_mbuf* m) { return static_cast<int>(reinterpret_cast<uintptr_t>(m) / 64) - 1; }

struct Delivery {
    int id;
    uint64_t at;
};

// One receive: the due held packets first, then the new ones not held.
void Receive(utcp_rx_holdback* hb, uint64_t now, int* next_id, int arrivals, std::vector<Delivery>* out) {
    rte_mbuf* batch[512];
    uint16_t n = utcp_rx_holdback_release(hb, now, batch, 512);
    for (int i = 0; i < arrivals; i++) batch[n + i] = Fake((*next_id)++);
    n = static_cast<uint16_t>(n + utcp_rx_holdback_filter(hb, now, batch + n, static_cast<uint16_t>(arrivals)));
    for (uint16_t i = 0; i < n; i++) out->push_back({IdOf(batch[i]), now});
}

// Batches of 8 packets a millisecond from 1000 ms for 20 ms, then 10 empty
// receives: packet id arrives at 1000 + id / 8.
std::vector<Delivery> RunBatches(utcp_rx_holdback* hb) {
    std::vector<Delivery> got;
    int next = 0;
    uint64_t now = 1000;
    for (int b = 0; b < 20; b++, now++) Receive(hb, now, &next, 8, &got);
    for (int i = 0; i < 10; i++, now++) Receive(hb, now, &next, 0, &got);
    return got;
}

std::vector<int> Order(const std::vector<Delivery>& got) {
    std::vector<int> order;
    for (const Delivery& d : got) order.push_back(d.id);
    return order;
}

std::unique_ptr<utcp_rx_holdback> Make(uint32_t per_mille, uint64_t seed) {
    auto hb = std::make_unique<utcp_rx_holdback>();
    hb->hold_per_mille = per_mille;
    hb->rng = seed;
    return hb;
}

// Every packet comes out once; a held one exactly 5 ms after its
// arrival (the first receive that late), after packets that arrived later;
// the rest at once and in arrival order.
TEST(UtcpRxHoldback, ReleasesEachHeldPacketFiveMillisecondsLaterOutOfOrder) {
    struct Case {
        uint32_t per_mille;
        uint64_t seed;
    };
    const Case cases[] = {{0, 1}, {250, 7}, {250, 8}, {1000, 3}};
    std::vector<std::vector<int>> orders;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "per_mille " << c.per_mille << " seed " << c.seed);
        auto hb = Make(c.per_mille, c.seed);
        const std::vector<Delivery> got = RunBatches(hb.get());
        ASSERT_EQ(hb->count, 0u);
        ASSERT_EQ(got.size(), 160u);
        std::vector<bool> seen(160, false);
        int last_passed = -1;
        for (const Delivery& d : got) {
            ASSERT_FALSE(seen[d.id]) << d.id;
            seen[d.id] = true;
            const uint64_t delay = d.at - (1000 + d.id / 8);
            EXPECT_TRUE(delay == 0 || delay == 5) << d.id << " after " << delay;
            if (delay == 0) {
                EXPECT_GT(d.id, last_passed);
                last_passed = d.id;
            }
        }
        EXPECT_EQ(hb->held_total, hb->released_total);
        EXPECT_EQ(hb->passed, 160u);
        if (c.per_mille == 0) {
            EXPECT_EQ(hb->held_total, 0u);
            EXPECT_EQ(hb->reordered, 0u);
        } else if (c.per_mille == 1000) {
            EXPECT_EQ(hb->held_total, 160u);
            EXPECT_EQ(hb->reordered, 0u);  // all held alike: the order stays
        } else {
            EXPECT_GT(hb->held_total, 10u);
            EXPECT_LT(hb->held_total, 80u);
            EXPECT_GT(hb->reordered, 0u);
            // A held packet came out after one that arrived later.
            bool out_of_order = false;
            for (size_t i = 1; i < got.size(); i++) out_of_order |= got[i].id < got[i - 1].id;
            EXPECT_TRUE(out_of_order);
        }
        orders.push_back(Order(got));
    }
    // The seed fixes the choice: the same seed again gives the same order,
    // another seed another.
    EXPECT_EQ(Order(RunBatches(Make(250, 7).get())), orders[1]);
    EXPECT_NE(orders[1], orders[2]);
}

// The edges: a full store lets packets pass, a release fills no more than its
// room, and a clock that went back frees what it holds.
TEST(UtcpRxHoldback, FullStoreRoomAndClockGoingBack) {
    {
        auto hb = Make(1000, 1);
        std::vector<rte_mbuf*> pkts;
        for (uint32_t i = 0; i < UTCP_RX_HOLDBACK_CAP + 10; i++) pkts.push_back(Fake(static_cast<int>(i)));
        const uint16_t left = utcp_rx_holdback_filter(hb.get(), 50, pkts.data(), static_cast<uint16_t>(pkts.size()));
        EXPECT_EQ(left, 10);
        EXPECT_EQ(IdOf(pkts[0]), static_cast<int>(UTCP_RX_HOLDBACK_CAP));
        EXPECT_EQ(hb->count, UTCP_RX_HOLDBACK_CAP);
        rte_mbuf* out[512];
        EXPECT_EQ(utcp_rx_holdback_release(hb.get(), 54, out, 512), 0);
        EXPECT_EQ(utcp_rx_holdback_release(hb.get(), 55, out, 100), 100);
        EXPECT_EQ(IdOf(out[0]), 0);
        EXPECT_EQ(IdOf(out[99]), 99);
        EXPECT_EQ(utcp_rx_holdback_release(hb.get(), 55, out, 512), UTCP_RX_HOLDBACK_CAP - 100);
        EXPECT_EQ(IdOf(out[0]), 100);
        EXPECT_EQ(hb->count, 0u);
    }
    {
        auto hb = Make(1000, 1);
        rte_mbuf* pkts[2] = {Fake(0), Fake(1)};
        EXPECT_EQ(utcp_rx_holdback_filter(hb.get(), 50, pkts, 2), 0);
        rte_mbuf* out[4];
        EXPECT_EQ(utcp_rx_holdback_release(hb.get(), 49, out, 4), 2);
    }
}

}  // namespace
