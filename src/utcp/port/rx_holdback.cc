/*
 * Delays a seeded random share of a receive batch. The filter numbers each packet by arrival and
 * appends the chosen ones at the ring's tail; the release takes due ones from the head. Both
 * advance newest_passed, which shows the release whether a held packet was overtaken.
 */
#include "utcp/port/rx_holdback.h"

#include <algorithm>

namespace {

// splitmix64: a seed gives one fixed sequence.
uint64_t NextRandom(uint64_t* state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

uint16_t utcp_rx_holdback_release(utcp_rx_holdback* hb, uint64_t now_ms, rte_mbuf** out, uint16_t room) {
    uint16_t n = 0;
    while (hb->count > 0 && n < room) {
        const utcp_rx_holdback::held_pkt& h = hb->ring[hb->head];
        // The first test catches a clock behind held_at, where the unsigned subtraction would
        // wrap. With delay_ms 5, a packet held at 50 stays at 54 and goes at 55.
        const bool due = now_ms < h.held_at || now_ms - h.held_at >= hb->delay_ms;
        if (!due) break;
        if (hb->newest_passed > h.seq + 1) hb->reordered++;
        hb->newest_passed = std::max(hb->newest_passed, h.seq + 1);
        out[n++] = h.m;
        hb->passed++;
        hb->released_total++;
        hb->head = (hb->head + 1) % UTCP_RX_HOLDBACK_CAP;
        hb->count--;
    }
    return n;
}

uint16_t utcp_rx_holdback_filter(utcp_rx_holdback* hb, uint64_t now_ms, rte_mbuf** pkts, uint16_t n) {
    uint16_t kept = 0;
    for (uint16_t i = 0; i < n; i++) {
        const uint64_t seq = hb->received++;
        // A full store skips the draw, so the generator does not advance for that packet.
        if (hb->count < UTCP_RX_HOLDBACK_CAP && NextRandom(&hb->rng) % 1000 < hb->hold_per_mille) {
            hb->ring[(hb->head + hb->count) % UTCP_RX_HOLDBACK_CAP] = {pkts[i], now_ms, seq};
            hb->count++;
            hb->held_total++;
            continue;
        }
        pkts[kept++] = pkts[i];
        hb->newest_passed = seq + 1;
        hb->passed++;
    }
    return kept;
}
