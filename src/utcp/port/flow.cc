// Spreads TCP packets over a port's receive queues with flow rules, and runs the hash tables that
// map addresses and ports to streams and listeners. The rule calls reach the driver through one
// process-wide table of function pointers. The table calls build a packed key from the stream or
// listener, copy it into a word-padded buffer and pass that to rte_hash, which stores the object's
// pointer beside the key.
#define UTCP_LOG_UNIT "flow.c"

#include "utcp/port/flow.h"

#include <rte_byteorder.h>
#include <rte_ethdev.h>
#include <rte_hash_crc.h>
#include <rte_jhash.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "utcp/base/log.h"

const uint8_t utcp_sym_rss_key[40] = {
    0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a,
    0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a,
    0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a, 0x6d, 0x5a,
};

namespace {

int DpdkFlush(uint16_t port, rte_flow_error* error) { return rte_flow_flush(port, error); }
int DpdkIsolate(uint16_t port, int set, rte_flow_error* error) {
    return rte_flow_isolate(port, set, error);
}
rte_flow* DpdkCreate(uint16_t port, const rte_flow_attr* attr, const rte_flow_item pattern[],
                     const rte_flow_action actions[], rte_flow_error* error) {
    return rte_flow_create(port, attr, pattern, actions, error);
}

constexpr utcp_flow_ops kDpdkOps = {DpdkFlush, DpdkIsolate, DpdkCreate};
// Set before the ports are set up; read on the starting thread.
std::atomic<const utcp_flow_ops*> g_flow_ops{&kDpdkOps};

const char* ErrorText(const rte_flow_error& e) { return e.message != nullptr ? e.message : "(no stated reason)"; }

// RSS query preset used when the port's configuration cannot be read.
constexpr uint64_t kPresetRssTypes = 0x3C;

// One TCP rule steering to queues: a destination-port range (last set) or
// one source port (no last). queues null means 0 .. queue_cnt - 1.
int AddTcpRule(uint16_t port, const uint16_t* queues, uint16_t queue_cnt, bool dst, uint16_t low,
               uint16_t high, bool log_failure) {
    // The queue list sits directly behind the action in one allocation, with room for at least one
    // entry, so freeing rss releases both.
    auto* rss = static_cast<rte_flow_action_rss*>(
        calloc(1, sizeof(rte_flow_action_rss) + sizeof(uint16_t) * (queue_cnt ? queue_cnt : 1)));
    auto* rss_conf = static_cast<rte_eth_rss_conf*>(calloc(1, sizeof(rte_eth_rss_conf)));
    if (rss == nullptr || rss_conf == nullptr) {
        free(rss);
        free(rss_conf);
        return -1;
    }
    rss_conf->rss_hf = kPresetRssTypes;
    auto* queue = reinterpret_cast<uint16_t*>(rss + 1);
    for (uint16_t i = 0; i < queue_cnt; i++) queue[i] = queues != nullptr ? queues[i] : i;
    // A failed query keeps the preset.
    rte_eth_rss_conf query = *rss_conf;
    if (rte_eth_dev_rss_hash_conf_get(port, &query) == 0) rss_conf->rss_hf = query.rss_hf;

    rss->func = RTE_ETH_HASH_FUNCTION_DEFAULT;
    rss->level = 0;
    rss->types = rss_conf->rss_hf;
    // GetRSSQueue in lport.cc predicts queues from this same key; with another key here, chosen
    // ports would land on other queues than predicted.
    rss->key_len = sizeof(utcp_sym_rss_key);
    rss->key = utcp_sym_rss_key;
    rss->queue_num = queue_cnt;
    rss->queue = queue;

    rte_flow_attr attr{};
    attr.group = 0;
    attr.priority = 0;
    attr.ingress = 1;

    rte_flow_item_ipv4 ip_spec{};
    rte_flow_item_ipv4 ip_mask{};
    ip_spec.hdr.next_proto_id = IPPROTO_TCP;
    ip_mask.hdr.next_proto_id = 0xFF;

    rte_flow_item_tcp tcp_spec{};
    rte_flow_item_tcp tcp_last{};
    rte_flow_item_tcp tcp_mask{};
    if (dst) {
        tcp_spec.hdr.dst_port = rte_cpu_to_be_16(low);
        tcp_last.hdr.dst_port = rte_cpu_to_be_16(high);
        // Keeps the high bits that a size-aligned power-of-two block of ports shares: for
        // 16384-20479 the difference is 0x0FFF, so the mask is 0xF000 and spec and last agree
        // under it.
        tcp_mask.hdr.dst_port = rte_cpu_to_be_16(static_cast<uint16_t>(~(high - low)));
    } else {
        tcp_spec.hdr.src_port = rte_cpu_to_be_16(low);
        tcp_mask.hdr.src_port = RTE_BE16(0xFFFF);
    }

    rte_flow_item pattern[4] = {};
    pattern[0].type = RTE_FLOW_ITEM_TYPE_ETH;
    pattern[1].type = RTE_FLOW_ITEM_TYPE_IPV4;
    pattern[1].spec = &ip_spec;
    pattern[1].mask = &ip_mask;
    pattern[2].type = RTE_FLOW_ITEM_TYPE_TCP;
    pattern[2].spec = &tcp_spec;
    pattern[2].last = dst ? &tcp_last : nullptr;
    pattern[2].mask = &tcp_mask;
    pattern[3].type = RTE_FLOW_ITEM_TYPE_END;

    rte_flow_action actions[2] = {};
    actions[0].type = RTE_FLOW_ACTION_TYPE_RSS;
    actions[0].conf = rss;
    actions[1].type = RTE_FLOW_ACTION_TYPE_END;

    rte_flow_error error{};
    rte_flow* flow = g_flow_ops.load(std::memory_order_relaxed)->create(port, &attr, pattern, actions, &error);
    int rc = 0;
    if (flow == nullptr) {
        if (log_failure) UTCP_ERRLOG("failed to create flow: %d %s\n", error.type, ErrorText(error));
        rc = -1;
    }
    // Freed on both outcomes. The flow handle is dropped too, so this code can take a rule down
    // only by flushing the whole port.
    free(rss);
    free(rss_conf);
    return rc;
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive the rule calls that follow. The relaxed
// store does not publish the table's contents to other threads.
void utcp_flow_set_ops(const utcp_flow_ops* ops) {
    g_flow_ops.store(ops != nullptr ? ops : &kDpdkOps, std::memory_order_relaxed);
}
const utcp_flow_ops* utcp_flow_get_ops() { return g_flow_ops.load(std::memory_order_relaxed); }

int port_flow_flush(uint16_t port) {
    rte_flow_error error{};
    g_flow_ops.load(std::memory_order_relaxed)->flush(port, &error);
    return 0;
}

// In isolated mode a port receives just the traffic its flow rules match. A refusal is logged and
// returned as the negative code.
int port_flow_isolate(uint16_t port) {
    rte_flow_error error{};
    int rc = g_flow_ops.load(std::memory_order_relaxed)->isolate(port, 1, &error);
    if (rc < 0) UTCP_ERRLOG("failed to isolated flow, err type: %d, msg: %s\n", error.type, ErrorText(error));
    return rc;
}

int port_flow_tcp_add_dst(uint16_t port, uint16_t queue_cnt, uint16_t port_low, uint16_t port_high) {
    UTCP_NOTICELOG("setup flow for port range %u-%u\n", port_low, port_high);
    return AddTcpRule(port, nullptr, queue_cnt, true, port_low, port_high, true);
}

// Spreads over the listed queues instead of 0 to queue_cnt - 1. The list is copied into the
// action; the port bounds are inclusive, in host order.
int per_cpu_port_flow_tcp_add_dst(uint16_t port, const uint16_t* queues, uint16_t queue_cnt,
                                  uint16_t port_low, uint16_t port_high) {
    return AddTcpRule(port, queues, queue_cnt, true, port_low, port_high, true);
}

// Matches one source port exactly. A refusal is not logged, so the -1 is the caller's sole sign of
// it.
int port_flow_tcp_add_src(uint16_t port, uint16_t queue_cnt, uint16_t tcp_port) {
    return AddTcpRule(port, nullptr, queue_cnt, false, tcp_port, tcp_port, false);
}

// ---- Tables ----

utcp_flow_key utcp_flow_key_of(const tcp_stream* s) {
    // The key is seen from an arriving segment: the stream's destination is the remote end. Fields
    // are copied unconverted, so the stream must hold them in network order. All 13 bytes are
    // hashed, so pad must have one fixed value.
    utcp_flow_key k{};
    k.raddr = s->daddr;
    k.laddr = s->saddr;
    k.rport = s->dport;
    k.lport = s->sport;
    k.pad = 0;
    return k;
}

utcp_listener_key utcp_listener_key_of(const listen_ctx* l) {
    // The listening socket's bound address; a record without one keys as
    // nothing (address and port 0).
    utcp_listener_key k{};
    if (l->socket == nullptr) return k;
    k.addr = l->socket->saddr.sin_addr.s_addr;
    k.port = l->socket->saddr.sin_port;
    return k;
}

// Returns null when rte_hash refuses, for example because the name is taken, so tables that exist
// together need different names. With no extra flags the table does no locking of its own.
rte_hash* jxtcp_flow_hash_create(const char* name, uint32_t entries, uint32_t key_len,
                                 rte_hash_cmp_eq_t cmp) {
    rte_hash_parameters params{};
    params.name = name;
    params.entries = entries;
    params.key_len = key_len;
    params.hash_func = rte_jhash;
    params.hash_func_init_val = 0;
    params.socket_id = SOCKET_ID_ANY;
    params.extra_flag = 0;
    rte_hash* table = rte_hash_create(&params);
    if (table != nullptr && cmp != nullptr) rte_hash_set_cmp_func(table, cmp);
    return table;
}

// Frees the table alone; the streams or listeners it points to stay with their owners.
void jxtcp_flow_hash_destroy(rte_hash* table) { rte_hash_free(table); }

// Zero means equal, as with memcmp. Address 0 on either side matches any address, but rte_hash
// compares just entries whose hash already agrees, so this cannot replace the second probe in
// utcp_find_listener.
int jxtcp_listerner_cmp(const void* a, const void* b, size_t) {
    utcp_listener_key ka;
    utcp_listener_key kb;
    memcpy(&ka, a, sizeof(ka));
    memcpy(&kb, b, sizeof(kb));
    if (ka.port != kb.port) return 1;
    return (ka.addr == 0 || kb.addr == 0 || ka.addr == kb.addr) ? 0 : 1;
}

namespace {
// rte_jhash reads whole 32-bit words: a 13- or 6-byte key is hashed from a
// copy with room to the next word.
struct alignas(4) KeyRoom {
    uint8_t bytes[16] = {};
    KeyRoom(const void* key, size_t len) { memcpy(bytes, key, len); }
};
static_assert(sizeof(KeyRoom::bytes) >= UTCP_FLOW_KEY_LEN + 3);

// A missing table holds nothing.
void* LookupData(const rte_hash* table, const void* key, size_t len) {
    void* data = nullptr;
    if (table == nullptr) return nullptr;
    KeyRoom room(key, len);
    if (rte_hash_lookup_data(table, room.bytes, &data) < 0) return nullptr;
    return data;
}
}  // namespace

// Stores the stream's pointer, so remove the entry before freeing the stream. A key already
// present gets its pointer replaced. A negative result means nothing was stored.
int jxtcp_flow_insert(utcp_manager* mtcp, tcp_stream* stream) {
    utcp_flow_key k = utcp_flow_key_of(stream);
    KeyRoom room(&k, sizeof(k));
    return rte_hash_add_key_data(mtcp->tcp_flow_table, room.bytes, stream);
}

// Rebuilds the key from the stream, whose addresses and ports must be unchanged since the insert.
// Success is the key's position, zero or above, so test for a negative result.
int jxtcp_flow_remove(utcp_manager* mtcp, tcp_stream* stream) {
    utcp_flow_key k = utcp_flow_key_of(stream);
    KeyRoom room(&k, sizeof(k));
    return rte_hash_del_key(mtcp->tcp_flow_table, room.bytes);
}

tcp_stream* jxtcp_flow_lookup_establish(utcp_manager* mtcp, const void* key) {
    return static_cast<tcp_stream*>(LookupData(mtcp->tcp_flow_table, key, UTCP_FLOW_KEY_LEN));
}

// The key comes from the listener's socket, which must be attached and bound before this call and
// stay so until the removal.
int jxtcp_flow_insert_listener(utcp_manager* mtcp, listen_ctx* listener) {
    utcp_listener_key k = utcp_listener_key_of(listener);
    KeyRoom room(&k, sizeof(k));
    return rte_hash_add_key_data(mtcp->listener_table, room.bytes, listener);
}

int jxtcp_flow_remove_listener(utcp_manager* mtcp, listen_ctx* listener) {
    utcp_listener_key k = utcp_listener_key_of(listener);
    KeyRoom room(&k, sizeof(k));
    return rte_hash_del_key(mtcp->listener_table, room.bytes);
}

listen_ctx* jxtcp_flow_lookup_listener(utcp_manager* mtcp, const void* key) {
    return static_cast<listen_ctx*>(LookupData(mtcp->listener_table, key, UTCP_LISTENER_KEY_LEN));
}

listen_ctx* utcp_find_listener(utcp_manager* mtcp, uint32_t addr, uint16_t port) {
    utcp_listener_key k{addr, port};
    listen_ctx* l = jxtcp_flow_lookup_listener(mtcp, &k);
    // With address 0 the first probe already used the wildcard key. Otherwise a miss for port 80
    // at a given address goes on to address 0, port 80.
    if (l != nullptr || addr == 0) return l;
    k.addr = 0;
    return jxtcp_flow_lookup_listener(mtcp, &k);
}

int jxtcp_flow_for_each(rte_hash* table, utcp_flow_fn fn, void* arg) {
    if (table == nullptr || fn == nullptr) return -1;
    const void* key = nullptr;
    void* data = nullptr;
    // rte_hash keeps its place here and answers negative past the last entry. fn gets the stored
    // pointer without its key, in table order.
    uint32_t next = 0;
    while (rte_hash_iterate(table, &key, &data, &next) >= 0) fn(data, arg);
    return 0;
}

int jxtcp_flow_for_each_listener(rte_hash* table, utcp_flow_fn fn, void* arg) {
    return jxtcp_flow_for_each(table, fn, arg);
}
