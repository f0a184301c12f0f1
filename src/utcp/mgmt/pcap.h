// Packet capture at the driver boundary: sessions bound to a capture point
// copy matching packets into their own pool and ring on the cores' packet
// paths; one dumper thread drains the rings into classic pcap files.
#pragma once

#include <atomic>
#include <cstdint>

struct rte_mbuf;
struct utcp_jsonrpc_request;

enum {
    UTCP_CAPTURE_TX = 0,  // driver transmit, before the burst is sent
    UTCP_CAPTURE_RX = 1,  // driver receive, after the burst arrived
};
constexpr int UTCP_PCAP_POINT_SLOTS = 64;
constexpr int UTCP_PCAP_POINTS = 2;  // the points defined
constexpr uint32_t UTCP_PCAP_SNAPLEN = 65535;
constexpr unsigned UTCP_PCAP_SESSION_BUFFERS = 32768;

struct pcap_capture_point {
    int id;
    const char* name;
    const char* help;
};
extern const pcap_capture_point g_pcap_points[UTCP_PCAP_POINTS];

// The flow filter; addresses and ports in network order, 0 = any.
struct pcap_flow_spec {
    uint32_t saddr;
    uint32_t daddr;
    uint16_t sport;
    uint16_t dport;
    uint8_t proto;  // 6
    uint8_t filter_on;  // 0: addresses and ports are not checked
    uint8_t limit_on;
    uint8_t reserved;
    uint64_t limit;
    // Copies made so far; counted by every capturing core.
    std::atomic<uint64_t> matched;
};
static_assert(sizeof(pcap_flow_spec) == 32, "the flow filter is 32 bytes");

// 0 or -1: empties the lists, takes the time base (the wall clock and the
// time-stamp counter of utcp_clock.h), starts DPDK's packet-dump service and
// registers the capture filter hook with it.
int init_pcap();
// Stops the packet-dump service again (the stack's end).
void uninit_pcap();

// A session id (>= 0) or -1 (logged). file: created new, mode 0600; an
// existing file or a link is refused. expr may be null.
int create_pcap_session(int point, const char* file, const pcap_flow_spec* filter, int cpu,
                        const char* expr);
// 0: the dumper thread drains and releases it. -1: no such session.
int destroy_pcap_session(int id);
// Offers a burst to the point's sessions; the packets are not changed.
void capture_pkt(int point, rte_mbuf** pkts, uint16_t n);

// The JSON-RPC results of the listing methods.
void list_all_caps(utcp_jsonrpc_request* request);
void list_all_sessions(utcp_jsonrpc_request* request);

// The filter hook kept by the packet-dump service: given a compiled program
// and a packet buffer, the program's verdict over the first segment.
typedef uint32_t (*rte_pdump_ext_filter_fn)(const void* program, const rte_mbuf* m);
// 0, or -1 with rte_errno EINVAL (null hook) or EEXIST (one is kept already).
int rte_pdump_register_ext_filter(rte_pdump_ext_filter_fn hook);
rte_pdump_ext_filter_fn rte_pdump_get_ext_filter();

// Tests: the buffers (and ring entries) of a session made from now on; 0
// restores UTCP_PCAP_SESSION_BUFFERS (about 2 GiB of DPDK memory a session).
void pcap_set_session_buffers(unsigned n);
// Tests: runs on the dumper thread each time it found no session left,
// before it decides (under the creation mutex) whether to end; null: none.
void pcap_set_dumper_end_hook(void (*fn)());
// Tests: waits until no dumper thread runs (joins the last one).
void pcap_join_dumper();
