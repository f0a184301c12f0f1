// Until TCP input exists: ProcessTCPPacket only counts the segments it is
// handed, per core (tcp_in_standin.cc).
#pragma once

#include <cstdint>

uint64_t utcp_tcp_standin_segments(int cpu);
