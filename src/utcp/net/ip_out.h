// IPv4 output: the route lookup that chooses a packet's port and next hop,
// and the IPv4 header built behind the Ethernet header.
#pragma once

#include <rte_mbuf.h>

#include <cstdint>

#include "utcp/base/core.h"

struct tcp_stream;

// The port that reaches daddr (network order), or -1 (logged). With a source
// address (saddr not 0) only routes of that source are taken. *is_gateway is
// set to 1 when the next hop is a gateway, whose address goes to *gateway.
int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* gateway);

// A transmit buffer with the Ethernet and IPv4 headers of a packet that
// belongs to no stream (addresses in network order), its payload of
// payload_len bytes to be written at byte 34; or null.
rte_mbuf* IPOutputStandalone(utcp_manager* mtcp, uint8_t protocol, uint16_t ip_id, uint32_t saddr,
                             uint32_t daddr, int payload_len, int queue);

// The same, but the buffer holds only in_buf_len bytes of the payload: the
// rest is chained behind it by the caller (the IPv4 total length counts it).
rte_mbuf* utcp_ip_output_standalone_chained(utcp_manager* mtcp, uint8_t protocol, uint16_t ip_id,
                                            uint32_t saddr, uint32_t daddr, int payload_len,
                                            int in_buf_len, int queue);

// A transmit buffer with the Ethernet and IPv4 headers of a TCP segment of
// tcp_len bytes of the stream, or null. The stream's port, next hop and MAC
// are looked up on its first output and kept in it; without a MAC an ARP
// request goes out (and null is returned). The TCP header and payload go at
// byte 34.
rte_mbuf* IPOutput(utcp_manager* mtcp, tcp_stream* stream, int tcp_len, uint32_t cur_ts);

// The same, but the buffer holds only in_buf_len bytes of the segment (its
// header): the payload is chained behind it by the caller, and the IPv4
// total length counts it. The transmit header buffers are small (the port
// module refuses lengths above their room).
rte_mbuf* utcp_ip_output_chained(utcp_manager* mtcp, tcp_stream* stream, int tcp_len,
                                 int in_buf_len, uint32_t cur_ts);
