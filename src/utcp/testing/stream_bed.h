// The stream bed: one core (core 0 unless asked) as the TCP stream code needs it, on the
// port bed (port_bed.h: jxbuf area, EAL; the program runs through
// test/netns-run under RESOURCE_LOCK jxbuf_mem). The core fixture with its
// flow tables and the port range 4000-4001, the manager's stream,
// receive-variable and send-variable pools, the core's segment, data and
// payload pools (cache-less unless asked, so that their use counts are
// exact), and a
// receive pool in jxbuf memory whose mbufs stand for received packets.
// CONFIG gets sndbuf and rcvbuf sizes; the destructor undoes it all.
#pragma once

#include <cstdint>
#include <string>

#include "utcp/testing/core_fixture.h"

struct rte_mbuf;
struct rte_mempool;

namespace utcp_test {

struct StreamBedSizes {
    int cpu = 0;
    unsigned flows = 64;      // stream, receive- and send-variable records
    unsigned segs = 4096;     // each segment pool
    unsigned data = 512;      // data and payload mbufs
    unsigned rx = 1024;       // received mbufs
    int32_t sndbuf = 65536;
    int32_t rcvbuf = 65536;
    // Per-core caches of the segment, data and payload pools: 0 keeps the
    // use counts exact (tests); the production pools have them.
    unsigned cache = 0;
};

struct StreamBed {
    explicit StreamBed(const StreamBedSizes& sizes = StreamBedSizes());
    ~StreamBed();
    StreamBed(const StreamBed&) = delete;
    StreamBed& operator=(const StreamBed&) = delete;

    // A received packet of len payload bytes (the byte at offset i is
    // fill + i): an mbuf of the receive pool, the payload at its data start.
    rte_mbuf* Received(uint32_t len, uint8_t fill);
    // Mbufs of a pool in use.
    static unsigned InUse(rte_mempool* pool);

    int cpu_;
    std::string error;  // empty once it stands (the port bed starts first)
    CoreFixture core;
    utcp_manager* mgr;
    rte_mempool* rx_pool = nullptr;
};

}  // namespace utcp_test
