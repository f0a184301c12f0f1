// A port of DPDK's ring driver over rings the test holds: what the test puts
// into rx arrives at the port, what the port sends lands in tx. Needs a
// running EAL.
#pragma once

#include <rte_mbuf.h>
#include <rte_ring.h>

#include <string>
#include <vector>

namespace utcp_test {

struct RingPort {
    RingPort(const std::string& name, int queues, unsigned tx_size = 1024);
    // Frees what the port sent on queue q; the number freed.
    unsigned DrainTx(int q, std::vector<rte_mbuf*>* seen = nullptr);
    // What the port sent on queue q, handed to the caller (who frees it).
    std::vector<rte_mbuf*> TakeTx(int q);
    std::vector<rte_ring*> rx, tx;
    int port = -1;
};

}  // namespace utcp_test
