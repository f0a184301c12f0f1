/*
 * Creates one receive and one transmit ring per queue and joins them into an ethdev port. Packets
 * cross as mbuf pointers, so whoever takes one from tx must free it.
 */
#include "utcp/testing/ring_port_util.h"

#include <rte_eth_ring.h>

namespace utcp_test {

RingPort::RingPort(const std::string& name, int queues, unsigned tx_size) {
    for (int q = 0; q < queues; q++) {
        // DPDK ring names are unique within a process, so each RingPort needs its own name. A ring
        // of 1024 holds 1023 entries.
        rx.push_back(rte_ring_create((name + "rx" + std::to_string(q)).c_str(), 1024, 0,
                                     RING_F_SP_ENQ | RING_F_SC_DEQ));
        tx.push_back(rte_ring_create((name + "tx" + std::to_string(q)).c_str(), tx_size, 0,
                                     RING_F_SP_ENQ | RING_F_SC_DEQ));
    }
    port = rte_eth_from_rings(name.c_str(), rx.data(), static_cast<unsigned>(queues), tx.data(),
                              static_cast<unsigned>(queues), 0);
}

unsigned RingPort::DrainTx(int q, std::vector<rte_mbuf*>* seen) {
    std::vector<rte_mbuf*> m = TakeTx(q);
    if (seen != nullptr) seen->insert(seen->end(), m.begin(), m.end());
    // The pointers copied to seen are freed here, so they serve for counting or comparing, not for
    // reading packets.
    rte_pktmbuf_free_bulk(m.data(), static_cast<unsigned>(m.size()));
    return static_cast<unsigned>(m.size());
}

std::vector<rte_mbuf*> RingPort::TakeTx(int q) {
    std::vector<rte_mbuf*> out;
    rte_mbuf* m[64];
    while (unsigned n = rte_ring_dequeue_burst(tx[q], reinterpret_cast<void**>(m), 64, nullptr)) {
        out.insert(out.end(), m, m + n);
    }
    return out;
}

}  // namespace utcp_test
