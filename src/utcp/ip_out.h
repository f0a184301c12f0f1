// IPv4 output: the route lookup that chooses a packet's port and next hop.
#pragma once

#include <cstdint>

// The port that reaches daddr (network order), or -1 (logged). With a source
// address (saddr not 0) only routes of that source are taken. *is_gateway is
// set to 1 when the next hop is a gateway, whose address goes to *gateway.
int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* gateway);
