// A test-only hold-back in the port module's receive batch: with a seeded
// random choice it keeps some received packets of one (port, queue) away from
// the stack and hands each back a fixed time of the stack clock later, in a
// later batch, so packets received after it reach the stack first. Nothing is
// dropped: when the store is full a packet passes. Off unless a test sets one
// with utcp_port_set_rx_holdback (dpdk_module.h); owned by that test and used
// only on the core that receives the queue.
#pragma once

#include <cstdint>

struct rte_mbuf;

constexpr uint32_t UTCP_RX_HOLDBACK_CAP = 256;

struct utcp_rx_holdback {
    // Settings, before use.
    int port = 0;
    int queue = 0;
    uint32_t hold_per_mille = 0;  // share of packets held
    uint32_t delay_ms = 5;        // of the stack clock
    uint64_t rng = 1;             // the seed, then the generator's state

    // Held packets, oldest first (a ring).
    struct held_pkt {
        rte_mbuf* m;
        uint64_t held_at;
        uint64_t seq;  // its place among the packets received
    };
    held_pkt ring[UTCP_RX_HOLDBACK_CAP];
    uint32_t head = 0;
    uint32_t count = 0;

    // Packets received, the place after the newest one handed to the stack,
    // packets handed over (passed at once or released), held, released, and
    // released after a packet received later had been handed over.
    uint64_t received = 0;
    uint64_t newest_passed = 0;
    uint64_t passed = 0;
    uint64_t held_total = 0;
    uint64_t released_total = 0;
    uint64_t reordered = 0;
};

// Moves the held packets that are due at now_ms (held delay_ms ago, or the
// clock went back past their hold) into out, oldest first, up to room; returns
// how many.
uint16_t utcp_rx_holdback_release(utcp_rx_holdback* hb, uint64_t now_ms, rte_mbuf** out, uint16_t room);

// Takes the packets it holds out of pkts[0..n), keeping the order of the rest
// at the front; returns how many are left.
uint16_t utcp_rx_holdback_filter(utcp_rx_holdback* hb, uint64_t now_ms, rte_mbuf** pkts, uint16_t n);
