// ICMP: echo requests are answered, other messages logged.
#pragma once

#include <rte_icmp.h>
#include <rte_ip.h>
#include <rte_mbuf.h>

#include <cstdint>

#include "utcp/base/core.h"

// An ICMP message of icmp_len bytes behind iph.
void ProcessICMPPacket(utcp_manager* mtcp, rte_mbuf* m, const rte_ipv4_hdr* iph, int icmp_len);
// Sends an echo request (addresses in network order, id and seq stored as
// given); its checksum, or 0 when no buffer could be had.
uint16_t RequestICMP(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t icmp_id,
                     uint16_t icmp_seq, const uint8_t* icmpd, uint16_t len);
void DumpICMPPacket(utcp_manager* mtcp, const rte_icmp_hdr* icmph, uint32_t saddr, uint32_t daddr);
