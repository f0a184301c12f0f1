// The port tests' and benchmark's start: the jxbuf bed (jxbuf_bed.h) with
// one 1 GiB area for the packet buffers, EAL with room for a core's batch
// tables (-m 512: they alone take 33 MB), the areas registered for DPDK.
// Virtual ports made afterwards need no DMA maps. The program runs through
// test/netns-run, under RESOURCE_LOCK jxbuf_mem.
#pragma once

#include <string>

namespace utcp_test {

// "" once it stands, else why not. Once per process.
std::string StartPortBed();

// CONFIG zeroed, then the small pools and tables the port tests load with:
// core 0, hw_queue_num queues, MTU 1500.
void ResetPortBedConfig(int hw_queue_num);

}  // namespace utcp_test
