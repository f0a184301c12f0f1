// ARP on the wire: requests for next hops the stack cannot resolve (with the
// list of those still unanswered), answers to requests for the interfaces'
// addresses, and learning of the senders.
#pragma once

#include <rte_arp.h>
#include <rte_mbuf.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "utcp/base/core.h"

constexpr int UTCP_ARP_FRAME_LEN = 42;  // Ethernet header and the ARP message
constexpr int32_t UTCP_ARP_TIMEOUT_MS = 1000;
// Requests kept pending at most; beyond, a request goes out unrecorded.
constexpr int32_t UTCP_ARP_MAX_PENDING = 1024;

// Sends a broadcast request for ip (network order) on (port, queue) unless
// one is pending; on an mlx interface the first request also has the kernel
// resolve the address by a ping.
void RequestARP(utcp_manager* mtcp, uint32_t ip, int port, int queue, uint32_t cur_ts);
// One received ARP frame of the interface at index ifidx; 1.
int ProcessARPPacket(utcp_manager* mtcp, uint32_t cur_ts, int ifidx, rte_mbuf* m);
// Expires the pending requests older than 1 s of stack time and reaps the
// ping children; run by one core each time the millisecond stamp changes.
void ARPTimer(utcp_manager* mtcp, uint32_t cur_ts);
void DumpARPPacket(utcp_manager* mtcp, const rte_arp_hdr* arph);

// The pending requests.
int utcp_arp_pending_count();
bool utcp_arp_is_pending(uint32_t ip);
// Frees every pending record (the stack's end, tests).
void utcp_arp_pending_clear();

// Ends and reaps the ping children not yet reaped (the stack's teardown:
// a child must not outlive the process that started it).
void utcp_arp_stop_ping_children();

// Seams for tests; null restores the default.
// Where pending records come from (malloc).
void utcp_arp_set_alloc(void* (*alloc)(size_t));
// The program run for the kernel's resolution ("/usr/bin/ping"); the text is
// kept, not copied.
void utcp_arp_set_ping_path(const char* path);
// The ping child started for the interface at index i and not yet reaped,
// or 0.
pid_t utcp_arp_ping_child(int i);
