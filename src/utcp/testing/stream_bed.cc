/*
 * Sets up one core's stream pools on top of the port bed and takes them down again. The
 * constructor starts the port bed, then the core fixture, then writes the sizes to CONFIG and
 * creates the pools; the first failure leaves its text in error, which callers check before using
 * the bed. Segment, data and payload pools live in global per-core slots, so two beds on one core
 * can't exist at the same time.
 */
#include "utcp/testing/stream_bed.h"

#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <cstdio>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/testing/port_bed.h"
#include "utcp/tcp/tcp_zc_buffer.h"

namespace utcp_test {

namespace {

// Goes into each pool name, because DPDK refuses a name already in use and the receive pool
// outlives its bed. The first bed's is "bed1_rx".
int g_bed_count = 0;

std::string Name(const char* what) {
    char name[32];
    snprintf(name, sizeof(name), "bed%d_%s", g_bed_count, what);
    return name;
}

}  // namespace

// Members are initialised in the order they are declared, so StartPortBed runs before the core
// fixture is built. Declaring error after core would reverse that.
StreamBed::StreamBed(const StreamBedSizes& z) : cpu_(z.cpu), error(StartPortBed()), core(z.cpu, {0}, 4000, 4001, true), mgr(&core.mgr) {
    g_bed_count++;
    if (!error.empty()) return;
    if (!core.ok) {
        error = "core fixture";
        return;
    }
    CONFIG.max_concurrency = static_cast<int32_t>(z.flows);
    CONFIG.sndbuf_size = z.sndbuf;
    CONFIG.rcvbuf_size = z.rcvbuf;
    // MPCreate gets the record size and then the total bytes, so 64 flows make room for 64
    // records.
    mgr->flow_pool = MPCreate(Name("flow").c_str(), sizeof(tcp_stream), sizeof(tcp_stream) * z.flows);
    mgr->rv_pool = MPCreate(Name("rv").c_str(), sizeof(tcp_recv_vars), sizeof(tcp_recv_vars) * z.flows);
    mgr->sv_pool = MPCreate(Name("sv").c_str(), sizeof(tcp_send_vars), sizeof(tcp_send_vars) * z.flows);
    pktmbuf_tx_snd_seg_pool[cpu_] = rte_mempool_create(Name("snd_seg").c_str(), z.segs, UTCP_SEG_ELT_SIZE, z.cache, 0, nullptr,
                                                    nullptr, nullptr, nullptr, 0, 0);
    pktmbuf_rx_rcv_seg_pool[cpu_] = rte_mempool_create(Name("rcv_seg").c_str(), z.segs, UTCP_SEG_ELT_SIZE, z.cache, 0, nullptr,
                                                    nullptr, nullptr, nullptr, 0, 0);
    pktmbuf_tx_data_pool[cpu_] = rte_pktmbuf_pool_create(Name("data").c_str(), z.data, z.cache, 0, 9216, 0);
    // Payload mbufs have a private area but no data room, so the bytes they carry must lie in
    // memory attached from elsewhere.
    pktmbuf_tx_payload_pool[cpu_] =
        rte_pktmbuf_pool_create(Name("payload").c_str(), z.data, z.cache, UTCP_PAYLOAD_PRIV_SIZE, 0, 0);
    rx_pool = jxtcp_jxbuf_mempool_create(Name("rx").c_str(), z.rx, 2304, 0);
    if (mgr->flow_pool == nullptr || mgr->rv_pool == nullptr || mgr->sv_pool == nullptr ||
        pktmbuf_tx_snd_seg_pool[cpu_] == nullptr || pktmbuf_rx_rcv_seg_pool[cpu_] == nullptr ||
        pktmbuf_tx_data_pool[cpu_] == nullptr || pktmbuf_tx_payload_pool[cpu_] == nullptr || rx_pool == nullptr) {
        error = "pools";
    }
}

StreamBed::~StreamBed() {
    // Loops over the addresses of the global slots, so each can be set to null and a later bed on
    // this core finds no freed pool.
    for (rte_mempool** p : {&pktmbuf_tx_snd_seg_pool[cpu_], &pktmbuf_rx_rcv_seg_pool[cpu_], &pktmbuf_tx_data_pool[cpu_],
                            &pktmbuf_tx_payload_pool[cpu_]}) {
        if (*p != nullptr) rte_mempool_free(*p);
        *p = nullptr;
    }
    // The receive pool's block stays registered with the buffer layer.
    for (rte_mempool* p : {mgr->flow_pool, mgr->rv_pool, mgr->sv_pool}) {
        if (p != nullptr) MPDestroy(p);
    }
    // core is destroyed after this body, and must not find pointers to destroyed pools in its
    // manager.
    mgr->flow_pool = mgr->rv_pool = mgr->sv_pool = nullptr;
}

rte_mbuf* StreamBed::Received(uint32_t len, uint8_t fill) {
    rte_mbuf* m = rte_pktmbuf_alloc(rx_pool);
    if (m == nullptr) return nullptr;
    uint8_t* p = reinterpret_cast<uint8_t*>(rte_pktmbuf_append(m, static_cast<uint16_t>(len)));
    // Append gives null when len exceeds the room left in the mbuf, which must then go back to its
    // pool.
    if (p == nullptr) {
        rte_pktmbuf_free(m);
        return nullptr;
    }
    // The pattern wraps at 256: with fill 250, the byte at offset 10 is 4.
    for (uint32_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(fill + i);
    return m;
}

unsigned StreamBed::InUse(rte_mempool* pool) { return rte_mempool_in_use_count(pool); }

}  // namespace utcp_test
