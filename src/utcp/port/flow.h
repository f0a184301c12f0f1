// Flow steering and flow tables. On the port side, rte_flow rules steer TCP
// packets by destination port range to the queues of the core that owns the
// range; on the core side, each core keeps an established table (13-byte
// 4-tuple keys) and a listener table (6-byte address and port keys), both
// rte_hash tables private to the core.
#pragma once

#include <rte_flow.h>
#include <rte_hash.h>

#include <cstdint>

#include "utcp/port/context.h"

// The published symmetric Toeplitz key (0x6d, 0x5a twenty times): both
// directions of a connection hash alike.
extern const uint8_t utcp_sym_rss_key[40];

// ---- Rules ----
// 0 always: the flush's own result is not checked.
int port_flow_flush(uint16_t port);
int port_flow_isolate(uint16_t port);
int port_flow_tcp_add_dst(uint16_t port, uint16_t queue_cnt, uint16_t port_low, uint16_t port_high);
int per_cpu_port_flow_tcp_add_dst(uint16_t port, const uint16_t* queues, uint16_t queue_cnt,
                                  uint16_t port_low, uint16_t port_high);
int port_flow_tcp_add_src(uint16_t port, uint16_t queue_cnt, uint16_t tcp_port);

// The rte_flow calls the rules go through; tests record them instead of
// reaching the driver. Null restores DPDK's own.
struct utcp_flow_ops {
    int (*flush)(uint16_t port, rte_flow_error* error);
    int (*isolate)(uint16_t port, int set, rte_flow_error* error);
    rte_flow* (*create)(uint16_t port, const rte_flow_attr* attr, const rte_flow_item pattern[],
                        const rte_flow_action actions[], rte_flow_error* error);
};
void utcp_flow_set_ops(const utcp_flow_ops* ops);
const utcp_flow_ops* utcp_flow_get_ops();

// ---- Tables ----
constexpr uint32_t UTCP_FLOW_KEY_LEN = 13;
constexpr uint32_t UTCP_LISTENER_KEY_LEN = 6;

// Packed, network byte order.
struct __attribute__((packed)) utcp_flow_key {
    uint32_t raddr;
    uint32_t laddr;
    uint16_t rport;
    uint16_t lport;
    uint8_t pad;
};
struct __attribute__((packed)) utcp_listener_key {
    uint32_t addr;
    uint16_t port;
};
static_assert(sizeof(utcp_flow_key) == UTCP_FLOW_KEY_LEN);
static_assert(sizeof(utcp_listener_key) == UTCP_LISTENER_KEY_LEN);

utcp_flow_key utcp_flow_key_of(const tcp_stream* stream);
utcp_listener_key utcp_listener_key_of(const listen_ctx* listener);

rte_hash* jxtcp_flow_hash_create(const char* name, uint32_t entries, uint32_t key_len,
                                 rte_hash_cmp_eq_t cmp);
void jxtcp_flow_hash_destroy(rte_hash* table);
int jxtcp_listerner_cmp(const void* a, const void* b, size_t len);

int jxtcp_flow_insert(utcp_manager* mtcp, tcp_stream* stream);
int jxtcp_flow_remove(utcp_manager* mtcp, tcp_stream* stream);
tcp_stream* jxtcp_flow_lookup_establish(utcp_manager* mtcp, const void* key);
int jxtcp_flow_insert_listener(utcp_manager* mtcp, listen_ctx* listener);
int jxtcp_flow_remove_listener(utcp_manager* mtcp, listen_ctx* listener);
listen_ctx* jxtcp_flow_lookup_listener(utcp_manager* mtcp, const void* key);
// The listener for a segment to (addr, port), network byte order: the one
// bound to that address, else one bound to address 0. The table hashes the
// whole key, so a wildcard listener is found only under its own key.
listen_ctx* utcp_find_listener(utcp_manager* mtcp, uint32_t addr, uint16_t port);

typedef void (*utcp_flow_fn)(void* value, void* arg);
int jxtcp_flow_for_each(rte_hash* table, utcp_flow_fn fn, void* arg);
int jxtcp_flow_for_each_listener(rte_hash* table, utcp_flow_fn fn, void* arg);
