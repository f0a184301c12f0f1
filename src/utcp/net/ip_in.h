// IPv4 input of one core: header checks, then ICMP and TCP.
#pragma once

#include <rte_ip.h>
#include <rte_mbuf.h>

#include <cstdint>

#include "utcp/base/core.h"

// The IPv4 packet of a received frame; len is the frame's length after the
// Ethernet header.
void ProcessIPv4Packet(utcp_manager* mtcp, uint32_t cur_ts, int ifidx, rte_mbuf* m, int len);

// TCP input of one segment (ip_len: the IP payload length).
void ProcessTCPPacket(utcp_manager* mtcp, uint32_t cur_ts, int ifidx, rte_mbuf* m,
                      const rte_ipv4_hdr* iph, int ip_len);
