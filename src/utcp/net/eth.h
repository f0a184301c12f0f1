// Ethernet II input and output of one core: received frames are sorted by
// their type (IPv4, ARP), frames to send are built in the port module's
// transmit buffers.
#pragma once

#include <rte_mbuf.h>

#include <cstdint>

#include "utcp/base/core.h"

constexpr uint16_t UTCP_ETHER_TYPE_IPV4 = 0x0800;
constexpr uint16_t UTCP_ETHER_TYPE_ARP = 0x0806;
constexpr int UTCP_ETHER_HDR_LEN = 14;

// One received frame of the interface at index ifidx of the interface table
// (read from its first segment only).
void ProcessPacket(utcp_manager* mtcp, int ifidx, uint32_t cur_ts, rte_mbuf* m);

// A transmit buffer of payload_len + 14 bytes on (port, queue) with the
// Ethernet header written (ether_type in host order), or null (counted).
// The caller writes the payload from byte 14 of the buffer's data.
rte_mbuf* EthernetOutput(utcp_manager* mtcp, uint16_t ether_type, int port, int queue,
                         const uint8_t* dst_haddr, int payload_len);
