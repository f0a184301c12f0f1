// The stack's management methods beside the log methods, and the deprecated
// aliases of both. Registration runs before main (ctl_thread.cc).
#pragma once

#include <cstdint>

#include "utcp/base/core.h"

struct utcp_json_writer;

// The packet counters summed over the cores, in the order the packet paths
// name them (tcp_stats of core.h is the TCP record).
struct utcp_ipv4_stats {
    uint64_t ipv4_out;
    uint64_t ipv4_in;
    uint64_t no_dmac;
    uint64_t invalid_ipv4_cksum;
    uint64_t invalid_ipv4_hdr;
    uint64_t unknown_l4_pkts;
    uint64_t ipv4_frag;  // no method reports it
    uint64_t arp_in;
    uint64_t arp_out;
};
struct utcp_eth_stats {
    uint64_t eth_in;
    uint64_t eth_out;
    uint64_t no_mbuf;
    uint64_t unknown_l3_pkts;
};
// Adds the counters of every core of the stack's set that has a manager to
// the three records (zeroed by the caller). The cores keep writing them:
// each is read once, relaxed.
void utcp_get_tcpip_stats(tcp_stats* tcp, utcp_ipv4_stats* ipv4, utcp_eth_stats* eth);

// The methods, in the order of the method list after the seven log methods.
void utcp_stack_rpc_register_methods();
// The nine aliases, after every method.
void utcp_stack_rpc_register_aliases();

// Named members of the answers: an IPv4 address (network order) as four
// dotted numbers of its bytes, a MAC address as "%02x:...".
void utcp_rpc_write_ip(utcp_json_writer* w, const char* name, uint32_t ip);
void utcp_rpc_write_mac(utcp_json_writer* w, const char* name, const uint8_t* mac);
