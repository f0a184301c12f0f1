// Next-hop resolution tables: the static ARP table of CONFIG, and the
// neighbour tables copied from the kernel (/proc/net/arp, /proc/net/route).
//
// Writers (appends to the static table, both syncs, route updates) hold one
// process-wide mutex; readers on the cores take no lock. The static table
// publishes an entry by storing the count with release after the entry's
// fields; a neighbour node is linked with release after its fields. Nodes are
// only freed by destory_neighbour.
#pragma once

#include <atomic>
#include <cstdint>

#include "utcp/config/config.h"

// 0, or -1 when the table cannot be allocated. Empties the table.
int InitARPTable();
void DestoryARPTable();
// The MAC of the interface with that address, or null.
const uint8_t* GetHWaddr(uint32_t ip);
// 0 with *mac pointing into the static table or a neighbour node; -1.
int GetDestinationHWaddr(uint32_t ip, bool is_gateway, const uint8_t** mac);
// Appends an entry under the writer lock; -1 when the table is full (logged
// once per table).
int utcp_arp_append(uint32_t ip, int prefix, uint32_t mask, const uint8_t mac[6],
                    bool make_gateway);

// Appends a sender learned from an ARP message (prefix 32) under the writer
// lock; it becomes the gateway entry when none exists and ip is the default
// route's gateway. -1 when the table is full (logged once per table).
int utcp_arp_learn(uint32_t ip, const uint8_t mac[6]);

// What ARP input learns of a sender (the caller has checked that it is on
// the receiving interface's subnet): an address with a learned entry of its
// own keeps it, with the new MAC when the message is a reply (configured
// entries never change); an address resolvable otherwise is left alone;
// else it is appended like utcp_arp_learn. Senders of unsolicited messages
// take at most UTCP_ARP_LEARNED_QUOTA entries (logged once per table), so
// that configured entries and the answers to our own requests (solicited)
// keep their room. 0, or -1 when not appended.
constexpr int UTCP_ARP_LEARNED_QUOTA = UTCP_MAX_ARP_ENTRY / 2;
int utcp_arp_learn_sender(uint32_t ip, const uint8_t mac[6], bool is_reply, bool solicited);

// 0; stops the process when the bucket block cannot be allocated.
int init_neighbour();
void destory_neighbour();
int find_mac_from_ip(uint32_t ip, const uint8_t** mac);
void sync_arp_neighbour();
void sync_route_neighbour();
void update_route_neighbour(const char* ifname, uint32_t daddr, uint32_t gateway, uint32_t mask);
// Leaves the outputs as they are when nothing matches.
void find_outif_from_ip(uint32_t daddr, uint32_t saddr, int* nif, uint32_t* gateway);

// The kernel files read by the syncs; null restores /proc/net/arp and
// /proc/net/route (tests read fixture files). The texts are kept, not
// copied: they must outlive their use.
void utcp_neigh_set_proc_paths(const char* arp_path, const char* route_path);

constexpr int UTCP_NEIGH_BUCKETS = 1024;
// The bucket of an address (network order).
uint32_t utcp_neigh_bucket(uint32_t ip);

// A walk of one route bucket for tests: the route entries in chain order.
int utcp_neigh_route_chain(uint32_t daddr, route_table* out, int max);

// Every neighbour entry (host buckets in order, each in chain order), then
// every route entry (route buckets in order; pos counts from 0 per bucket).
// Lock-free, like the other readers.
typedef void (*utcp_neigh_host_fn)(uint32_t ip, const uint8_t mac[6], void* arg);
typedef void (*utcp_neigh_route_fn)(int bucket, int pos, const route_table* rt, void* arg);
void utcp_neigh_walk(utcp_neigh_host_fn host, utcp_neigh_route_fn route, void* arg);

// Atomic views of the CONFIG fields that change while cores read them.
inline std::atomic_ref<int32_t> utcp_arp_count() { return std::atomic_ref<int32_t>(CONFIG.arp_cnt); }
inline std::atomic_ref<arp_entry*> utcp_arp_gateway() {
    return std::atomic_ref<arp_entry*>(CONFIG.arp_gateway);
}
inline std::atomic_ref<route_table*> utcp_default_route() {
    return std::atomic_ref<route_table*>(CONFIG.default_route);
}
inline std::atomic_ref<uint16_t> utcp_eth_flags(int i) {
    return std::atomic_ref<uint16_t>(CONFIG.eths[i].flags);
}
