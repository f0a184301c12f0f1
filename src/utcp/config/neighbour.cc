// Turns an IPv4 address into a destination MAC and an outgoing route. A static array holds
// configured and learned ARP entries, and a bucket array of linked nodes holds hosts and routes,
// read mostly from the kernel's proc files. Writers take g_write_mutex, while lookups follow
// release-published links and counts without it, so a stale node is marked gone and not freed.
// Static entries are asked first, then the synced hosts, then the gateway; a route miss triggers
// one sync and a second scan. init_neighbour must come before the host and route calls, and no
// lookup may be running while the tables are destroyed.
#define UTCP_LOG_UNIT "neighbour.c"
#include "utcp/config/neighbour.h"

#include <arpa/inet.h>
#include <rte_debug.h>
#include <rte_hash_crc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "utcp/base/log.h"

namespace {

// Serialises every writer of the static ARP table and the neighbour tables:
// the ARP timer's core, the control thread and a core that misses a route
// may all sync at once, and every core appends learned senders.
std::mutex g_write_mutex;
// Set when a full table refused an append, so that it is logged once.
bool g_arp_full_logged = false;
// Which entries of the static table came from ARP messages on the wire
// (under the writer lock), and how many.
bool g_wire_learned[UTCP_MAX_ARP_ENTRY];
// Answers to our own requests are counted here too, though the quota refuses only unsolicited
// senders.
int g_wire_learned_cnt = 0;
bool g_wire_quota_logged = false;

// The part shared by both node types, so that one insertion routine and one bucket array serve
// hosts and routes alike.
struct neigh_link {
    std::atomic<neigh_link*> next;
    std::atomic<neigh_link*>* pprev;  // the link that points at this node; writers only
};

// A node the kernel no longer lists is marked gone at the sync that sees
// so: the lookups pass over it. It stays linked (readers take no lock, and
// streams may still hold its MAC) until destory_neighbour, and is taken
// again when the kernel lists its entry once more.
struct arp_neigh {
    // Must stay the first member: the chain walks cast a neigh_link pointer to the node, and
    // destory_neighbour frees the node through it.
    neigh_link link;
    uint32_t ip;
    uint8_t mac[6];
    std::atomic<bool> gone;
    uint32_t seen;  // the sync that last listed it; writers only
};

struct route_neigh {
    // First member for the same reason as in arp_neigh.
    neigh_link link;
    route_table rt;
    std::atomic<bool> gone;
    bool synced;    // from the kernel's table (the syncs drop it)
    uint32_t seen;  // writers only
};

// The syncs' rounds; writers only.
uint32_t g_arp_round = 0;
// Advanced only once the file is open, so a sync that cannot read its file makes no route look
// unlisted.
uint32_t g_route_round = 0;

// The acquire load pairs with the release store that clears the mark when a sync takes the node
// again.
bool Gone(const arp_neigh* n) { return n->gone.load(std::memory_order_acquire); }
bool Gone(const route_neigh* n) { return n->gone.load(std::memory_order_acquire); }

// One array serves both kinds: the first UTCP_NEIGH_BUCKETS heads are host chains, the rest are
// route chains. The index alone tells which node type a link may be cast to.
constexpr int kBuckets = 2 * UTCP_NEIGH_BUCKETS;
// Null until init_neighbour and again after destory_neighbour; the entry points test it before
// they touch a bucket.
std::atomic<neigh_link*>* g_neigh_ctx = nullptr;

const char* const kProcArp = "/proc/net/arp";
const char* const kProcRoute = "/proc/net/route";
std::atomic<const char*> g_arp_path{kProcArp};
std::atomic<const char*> g_route_path{kProcRoute};

// Neither bucket helper checks g_neigh_ctx, so the caller must have done so.
std::atomic<neigh_link*>& ArpBucket(uint32_t ip) { return g_neigh_ctx[utcp_neigh_bucket(ip)]; }
std::atomic<neigh_link*>& RouteBucket(uint32_t ip) {
    return g_neigh_ctx[UTCP_NEIGH_BUCKETS + utcp_neigh_bucket(ip)];
}

// Puts the node into the link at, which is a bucket head or the next field of the node before it.
// With a chain A, B and at = &A.next, N lands between them: N.next is B, N.pprev is &A.next and
// B.pprev becomes &N.next. The caller holds the writer lock.
void LinkBefore(std::atomic<neigh_link*>* at, neigh_link* node) {
    neigh_link* after = at->load(std::memory_order_relaxed);
    node->next.store(after, std::memory_order_relaxed);
    node->pprev = at;
    if (after != nullptr) after->pprev = &node->next;
    // Readers follow the link without a lock: the node's fields first.
    at->store(node, std::memory_order_release);
}

// The node of the address; a gone one only when asked (the sync takes it
// again).
arp_neigh* FindArp(uint32_t ip, bool with_gone = false) {
    if (g_neigh_ctx == nullptr) return nullptr;
    for (neigh_link* l = ArpBucket(ip).load(std::memory_order_acquire); l != nullptr;
         l = l->next.load(std::memory_order_acquire)) {
        // The cast holds because this bucket is in the host half and link is the first member.
        auto* n = reinterpret_cast<arp_neigh*>(l);
        if (n->ip == ip && (with_gone || !Gone(n))) return n;
    }
    return nullptr;
}

// The flags are indexed by slot of the static table, so they must be cleared whenever that table
// starts again from zero; otherwise a configured entry in a reused slot would count as learned.
// The caller holds the lock.
void ResetWireLearned() {
    memset(g_wire_learned, 0, sizeof g_wire_learned);
    g_wire_learned_cnt = 0;
    g_wire_quota_logged = false;
}

int MaskBits(uint32_t mask) { return __builtin_popcount(mask); }

// Adds at the end without looking for a duplicate; returns -1 when there is no table or it is
// full. Entries never move or leave singly, so the gateway pointer and the MAC pointers handed out
// stay good until the table itself is freed. The caller holds the lock.
int AppendLocked(uint32_t ip, int prefix, uint32_t mask, const uint8_t mac[6], bool make_gateway) {
    if (CONFIG.arp_table == nullptr) return -1;
    int n = utcp_arp_count().load(std::memory_order_relaxed);
    if (n >= UTCP_MAX_ARP_ENTRY) {
        if (!g_arp_full_logged) {
            g_arp_full_logged = true;
            // Addresses are kept in network byte order, so the lowest byte prints first:
            // 0x0100A8C0 is shown as 192.168.0.1.
            UTCP_ERRLOG("static arp table full (%d entries), entry for %u.%u.%u.%u refused\n",
                        UTCP_MAX_ARP_ENTRY, ip & 0xff, (ip >> 8) & 0xff, (ip >> 16) & 0xff, ip >> 24);
        }
        return -1;
    }
    arp_entry* e = &CONFIG.arp_table[n];
    e->ip = ip;
    e->prefix = static_cast<int8_t>(prefix);
    e->mask = mask;
    e->masked = ip & mask;
    memcpy(e->mac, mac, 6);
    // Readers scan up to the count: the entry's fields first.
    utcp_arp_count().store(n + 1, std::memory_order_release);
    if (make_gateway) utcp_arp_gateway().store(e, std::memory_order_release);
    return 0;
}

// The first argument may be a live table MAC, hence the atomic byte loads; the second must be the
// caller's own copy, as it is read plainly.
bool MacEqual(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 6; i++) {
        if (std::atomic_ref<const uint8_t>(a[i]).load(std::memory_order_relaxed) != b[i]) return false;
    }
    return true;
}

// Builds the node first, then either frees it because the same route is already linked, or links
// it into the chain of its destination. An unknown interface or one with a negative ifidx adds
// nothing. The caller holds the lock and has checked g_neigh_ctx.
void UpdateRouteLocked(const char* ifname, uint32_t daddr, uint32_t gateway, uint32_t mask,
                       bool synced = false) {
    int i = utcp_find_eth(ifname);
    if (i < 0) return;
    utcp_eth_flags(i).fetch_or(UTCP_ETH_IN_USE, std::memory_order_relaxed);
    const eth_table& eth = CONFIG.eths[i];
    if (eth.ifidx < 0) return;
    auto* node = static_cast<route_neigh*>(calloc(1, sizeof(route_neigh)));
    if (node == nullptr) {
        UTCP_ERRLOG("neigh route entry oom.\n");
        return;
    }
    // calloc gives zeroed bytes but no live atomic objects, so both are constructed in place
    // before use.
    new (&node->link.next) std::atomic<neigh_link*>(nullptr);
    new (&node->gone) std::atomic<bool>(false);
    node->synced = synced;
    node->seen = g_route_round;
    // The interface's own address is kept with the route, so that ScanRoutes can choose a route by
    // source address.
    node->rt.saddr = eth.ip;
    node->rt.daddr = daddr;
    node->rt.gateway = gateway;
    node->rt.mask = mask;
    node->rt.masked = daddr & mask;
    node->rt.prefix = MaskBits(mask);
    node->rt.nif = eth.ifidx;

    std::atomic<neigh_link*>* at = &RouteBucket(daddr);
    neigh_link* same = nullptr;
    for (neigh_link* l = at->load(std::memory_order_relaxed); l != nullptr;
         l = l->next.load(std::memory_order_relaxed)) {
        auto* r = reinterpret_cast<route_neigh*>(l);
        // The route as it is already here (gone or not): taken again, so
        // that no sync adds it twice.
        if (r->rt.daddr == daddr && r->rt.mask == mask && r->rt.nif == eth.ifidx && r->rt.gateway == gateway) {
            r->seen = g_route_round;
            r->synced = r->synced || synced;
            r->gone.store(false, std::memory_order_release);
            free(node);
            // The default slot is filled only when empty: the first default stays until its node
            // is dropped or the table destroyed.
            if (mask == 0 && utcp_default_route().load(std::memory_order_relaxed) == nullptr) {
                utcp_default_route().store(&r->rt, std::memory_order_release);
            }
            UTCP_NOTICELOG("update route entry for ip:%u.%u.%u.%u, outif:%s<%d>\n", daddr & 0xff,
                           (daddr >> 8) & 0xff, (daddr >> 16) & 0xff, daddr >> 24, ifname, eth.ifidx);
            return;
        }
    }
    // Looks for the first node with this destination, whatever its mask; other destinations that
    // hash to the same bucket are passed over.
    for (neigh_link* l = at->load(std::memory_order_relaxed); l != nullptr;
         l = l->next.load(std::memory_order_relaxed)) {
        if (reinterpret_cast<route_neigh*>(l)->rt.daddr == daddr) {
            same = l;
            break;
        }
    }
    bool kept = true;
    if (same == nullptr) {
        LinkBefore(at, &node->link);
    } else {
        const route_table& old = reinterpret_cast<route_neigh*>(same)->rt;
        if (old.prefix <= node->rt.prefix) {
            // A route of the same length that differs goes first: it is the
            // newer word.
            LinkBefore(same->pprev, &node->link);
        } else {
            LinkBefore(&same->next, &node->link);
        }
    }
    if (kept && mask == 0 && utcp_default_route().load(std::memory_order_relaxed) == nullptr) {
        // The slot points into the node itself, which is why destory_neighbour has to clear it
        // before freeing that node.
        utcp_default_route().store(&node->rt, std::memory_order_release);
    }
    UTCP_NOTICELOG("update route entry for ip:%u.%u.%u.%u, outif:%s<%d>\n", daddr & 0xff,
                   (daddr >> 8) & 0xff, (daddr >> 16) & 0xff, daddr >> 24, ifname, eth.ifidx);
}

// Whether a route is one the syncs made.
bool IsSyncedNode(const route_table* rt) {
    if (rt == nullptr) return false;
    // Compares addresses of nodes, not their contents, so a default route held outside this table
    // is reported as not synced and is treated as configured.
    for (int b = UTCP_NEIGH_BUCKETS; b < kBuckets; b++) {
        for (neigh_link* l = g_neigh_ctx[b].load(std::memory_order_relaxed); l != nullptr;
             l = l->next.load(std::memory_order_relaxed)) {
            auto* r = reinterpret_cast<route_neigh*>(l);
            if (&r->rt == rt) return r->synced;
        }
    }
    return false;
}

// After a sync read its file: what it did not list is gone.
void DropUnlistedRoutesLocked() {
    // Nodes are only marked, since readers may be standing on them. Configured routes are passed
    // over, and the default slot is emptied if its node goes, which lets SyncRouteLocked fill it
    // anew.
    route_table* def = utcp_default_route().load(std::memory_order_relaxed);
    for (int b = UTCP_NEIGH_BUCKETS; b < kBuckets; b++) {
        for (neigh_link* l = g_neigh_ctx[b].load(std::memory_order_relaxed); l != nullptr;
             l = l->next.load(std::memory_order_relaxed)) {
            auto* r = reinterpret_cast<route_neigh*>(l);
            if (!r->synced || r->seen == g_route_round || Gone(r)) continue;
            r->gone.store(true, std::memory_order_release);
            if (&r->rt == def) utcp_default_route().store(nullptr, std::memory_order_release);
        }
    }
}

// Ordinary routes are taken while the file is read, but a default with a gateway waits until the
// end, because what to do with it depends on who owns the default slot by then.
void SyncRouteLocked() {
    FILE* f = fopen(g_route_path.load(std::memory_order_relaxed), "r");
    if (f == nullptr) {
        UTCP_ERRLOG("failed to open the proc/net/route file.\n");
        return;
    }
    g_route_round++;
    char line[256];
    bool first = true;
    bool have_default = false;
    char def_name[128] = {0};
    uint32_t def_gw = 0, def_mask = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (first) {
            // The file's first line holds column titles.
            first = false;
            continue;
        }
        char name[128];
        unsigned dest = 0, gw = 0, flags = 0, mask = 0;
        int refcnt, use, metric;
        // The name's width stays inside its buffer.
        int got = sscanf(line, " %127s%x%x%x%d%d%d%x", name, &dest, &gw, &flags, &refcnt, &use,
                         &metric, &mask);
        // All eight fields are needed, the mask being the last; a short line is skipped.
        if (got < 8) continue;
        // A row without this bit counts as not listed, so a synced route it describes is marked
        // gone below.
        if ((flags & 0x1) == 0) continue;
        if (dest == 0 && gw != 0) {
            // If several such rows appear, the last one read is kept.
            have_default = true;
            memcpy(def_name, name, sizeof def_name);
            def_gw = gw;
            def_mask = mask;
            continue;
        }
        UpdateRouteLocked(name, dest, gw, mask, true);
    }
    fclose(f);
    // A default route of the kernel's own is listed again (a configured
    // one keeps the kernel's out).
    if (have_default && IsSyncedNode(utcp_default_route().load(std::memory_order_relaxed))) {
        UpdateRouteLocked(def_name, 0, def_gw, def_mask, true);
    }
    DropUnlistedRoutesLocked();
    if (have_default && utcp_default_route().load(std::memory_order_relaxed) == nullptr) {
        UpdateRouteLocked(def_name, 0, def_gw, def_mask, true);
    }
}

// The pointer returned leads into a linked node. It can be used without the lock because nodes are
// not freed before destory_neighbour.
const route_table* ScanRoutes(uint32_t daddr, uint32_t saddr) {
    int best_prefix = 0;
    for (int b = UTCP_NEIGH_BUCKETS; b < kBuckets; b++) {
        for (neigh_link* l = g_neigh_ctx[b].load(std::memory_order_acquire); l != nullptr;
             l = l->next.load(std::memory_order_acquire)) {
            if (Gone(reinterpret_cast<route_neigh*>(l))) continue;
            const route_table& rt = reinterpret_cast<route_neigh*>(l)->rt;
            if ((rt.mask & daddr) != rt.masked) continue;
            // A given source address restricts the match to routes whose interface had that
            // address when the route was added.
            if (saddr != 0) {
                if (rt.saddr == saddr) return &rt;
            } else if (rt.prefix > best_prefix) {
                return &rt;
            }
        }
    }
    return nullptr;
}

}  // namespace

uint32_t utcp_neigh_bucket(uint32_t ip) {
    // The AND keeps the result below UTCP_NEIGH_BUCKETS and spreads over all buckets only if that
    // is a power of two. Route lookups add the offset of their half themselves.
    return rte_hash_crc_4byte(ip, 0xEAAD8405) & (UTCP_NEIGH_BUCKETS - 1);
}

// Null restores the kernel's path. Only the pointer is kept, so a string passed here must outlive
// the syncs that read it.
void utcp_neigh_set_proc_paths(const char* arp_path, const char* route_path) {
    g_arp_path.store(arp_path != nullptr ? arp_path : kProcArp, std::memory_order_relaxed);
    g_route_path.store(route_path != nullptr ? route_path : kProcRoute, std::memory_order_relaxed);
}

// Calling it again discards the old entries and frees their array, so MAC pointers taken from it
// must no longer be in use. On failure the table is null with a count of zero, which lookups treat
// as empty.
int InitARPTable() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    utcp_arp_count().store(0, std::memory_order_relaxed);
    utcp_arp_gateway().store(nullptr, std::memory_order_relaxed);
    free(CONFIG.arp_table);
    CONFIG.arp_table = static_cast<arp_entry*>(calloc(UTCP_MAX_ARP_ENTRY, sizeof(arp_entry)));
    g_arp_full_logged = false;
    ResetWireLearned();
    if (CONFIG.arp_table == nullptr) {
        perror("calloc");
        return -1;
    }
    return 0;
}

// Afterwards appends return -1 and lookups go on to the synced neighbours, until InitARPTable is
// called again.
void DestoryARPTable() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    ResetWireLearned();
    free(CONFIG.arp_table);
    CONFIG.arp_table = nullptr;
    utcp_arp_count().store(0, std::memory_order_relaxed);
    utcp_arp_gateway().store(nullptr, std::memory_order_relaxed);
}

int utcp_arp_append(uint32_t ip, int prefix, uint32_t mask, const uint8_t mac[6], bool make_gateway) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    return AppendLocked(ip, prefix, mask, mac, make_gateway);
}

// Adds an exact host entry without checking for one already there. The slot is not marked as
// learned from the wire, so utcp_arp_learn_sender will not change its MAC later.
int utcp_arp_learn(uint32_t ip, const uint8_t mac[6]) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    // The default route's next hop becomes the gateway entry, as when arp.conf
    // is loaded or the kernel's table read.
    const route_table* def = utcp_default_route().load(std::memory_order_relaxed);
    const bool gateway = def != nullptr && def->gateway == ip &&
                         utcp_arp_gateway().load(std::memory_order_relaxed) == nullptr;
    return AppendLocked(ip, 32, 0xFFFFFFFFu, mac, gateway);
}

// Returns 0 when the address is already resolvable or has been added, and -1 when the quota or the
// table refuses it. A request never changes the MAC of a known host; only a reply does.
int utcp_arp_learn_sender(uint32_t ip, const uint8_t mac[6], bool is_reply, bool solicited) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    // With the lock held, this count is also the slot that AppendLocked will fill, and is used as
    // such for the learned flag below.
    const int n = CONFIG.arp_table == nullptr ? 0 : utcp_arp_count().load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++) {
        arp_entry& e = CONFIG.arp_table[i];
        if (e.ip != ip || e.prefix != 32) continue;
        // A host that moved (or whose card was changed) answers with its new
        // MAC: a learned entry follows it in place, so every stream that
        // holds the entry sends there. Configured entries stay as they are.
        if (g_wire_learned[i] && is_reply && !MacEqual(e.mac, mac)) {
            for (int b = 0; b < 6; b++) std::atomic_ref<uint8_t>(e.mac[b]).store(mac[b], std::memory_order_relaxed);
        }
        return 0;
    }
    const uint8_t* known = nullptr;
    // Spends no slot on an address that a network entry or a synced neighbour already covers. The
    // gateway is left out of the question, as it would make every address look known. The call
    // takes no lock, so it may be made with the mutex held.
    if (GetDestinationHWaddr(ip, false, &known) == 0) return 0;
    // Any host of the segment can send requests: unsolicited senders take
    // at most a quota of the table, the rest stays for configured entries
    // and the answers to our own requests.
    if (!solicited && g_wire_learned_cnt >= UTCP_ARP_LEARNED_QUOTA) {
        if (!g_wire_quota_logged) {
            g_wire_quota_logged = true;
            UTCP_ERRLOG("arp senders learned at their quota (%d entries), %u.%u.%u.%u not learned\n",
                        UTCP_ARP_LEARNED_QUOTA, ip & 0xff, (ip >> 8) & 0xff, (ip >> 16) & 0xff, ip >> 24);
        }
        return -1;
    }
    const route_table* def = utcp_default_route().load(std::memory_order_relaxed);
    const bool gateway = def != nullptr && def->gateway == ip &&
                         utcp_arp_gateway().load(std::memory_order_relaxed) == nullptr;
    // A missing or full table fails here, before the flag is indexed with n.
    if (AppendLocked(ip, 32, 0xFFFFFFFFu, mac, gateway) != 0) return -1;
    g_wire_learned[n] = true;
    g_wire_learned_cnt++;
    return 0;
}

// Answers only for this machine's own interface addresses; anything else gives null.
const uint8_t* GetHWaddr(uint32_t ip) {
    for (int i = 0; i < UTCP_MAX_ETHPORTS; i++) {
        if (CONFIG.eths[i].ip == ip) return CONFIG.eths[i].mac;
    }
    return nullptr;
}

// Hands out a pointer into the tables, not a copy, so a holder sees later in-place MAC changes. On
// -1 the output is left untouched.
int GetDestinationHWaddr(uint32_t ip, bool is_gateway, const uint8_t** mac) {
    const arp_entry* table = CONFIG.arp_table;
    // Pairs with the release store of the count in AppendLocked: each entry below n is seen with
    // its fields filled in.
    int n = table == nullptr ? 0 : utcp_arp_count().load(std::memory_order_acquire);
    const arp_entry* best = nullptr;
    int best_prefix = 0;
    for (int i = 0; i < n; i++) {
        const arp_entry& e = table[i];
        // Entries with prefix 1 are matched on the whole address instead of by mask, and win at
        // once over any longer prefix further on.
        if (e.prefix == 1) {
            if (e.ip == ip) {
                *mac = e.mac;
                return 0;
            }
            continue;
        }
        if ((e.mask & ip) == e.masked && e.prefix > best_prefix) {
            best = &e;
            best_prefix = e.prefix;
        }
    }
    if (best != nullptr) {
        *mac = best->mac;
        return 0;
    }
    if (find_mac_from_ip(ip, mac) == 0) return 0;
    const arp_entry* gw = utcp_arp_gateway().load(std::memory_order_acquire);
    if (is_gateway && gw != nullptr) {
        *mac = gw->mac;
        return 0;
    }
    return -1;
}

int init_neighbour() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    // A second call keeps the existing table and its nodes.
    if (g_neigh_ctx != nullptr) return 0;
    g_neigh_ctx = new (std::nothrow) std::atomic<neigh_link*>[kBuckets]();
    if (g_neigh_ctx == nullptr) rte_panic("init_neighbour failed case no memory\n");
    return 0;
}

// Frees nodes whose MACs and routes may have been handed out, so callers must have let go of those
// pointers first.
void destory_neighbour() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    if (g_neigh_ctx == nullptr) return;
    route_table* def = utcp_default_route().load(std::memory_order_relaxed);
    for (int b = 0; b < kBuckets; b++) {
        neigh_link* l = g_neigh_ctx[b].load(std::memory_order_relaxed);
        while (l != nullptr) {
            // Read before the node that holds it is freed.
            neigh_link* next = l->next.load(std::memory_order_relaxed);
            // The default route may live in a node of this table.
            if (b >= UTCP_NEIGH_BUCKETS && &reinterpret_cast<route_neigh*>(l)->rt == def) {
                utcp_default_route().store(nullptr, std::memory_order_relaxed);
            }
            free(l);
            l = next;
        }
    }
    delete[] g_neigh_ctx;
    g_neigh_ctx = nullptr;
}

// Finds only hosts the kernel still lists; the pointer stays valid after the node is marked gone,
// until destory_neighbour.
int find_mac_from_ip(uint32_t ip, const uint8_t** mac) {
    arp_neigh* n = FindArp(ip);
    if (n == nullptr) return -1;
    *mac = n->mac;
    return 0;
}

// Each row either refreshes its node or adds one, then nodes not stamped with the current round
// are marked gone. If the file cannot be opened, the hosts stay as they were.
void sync_arp_neighbour() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    if (g_neigh_ctx == nullptr) return;
    FILE* f = fopen(g_arp_path.load(std::memory_order_relaxed), "r");
    if (f == nullptr) return;
    g_arp_round++;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        uint8_t a[4], mac[6];
        unsigned hwtype = 0, flags = 0;
        int got = sscanf(line, "%hhu.%hhu.%hhu.%hhu %x %x %2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &a[0],
                         &a[1], &a[2], &a[3], &hwtype, &flags, &mac[0], &mac[1], &mac[2], &mac[3],
                         &mac[4], &mac[5]);
        // The title line fails the count of 12, so it needs no special case. An incomplete entry
        // is treated as unlisted.
        if (got != 12 || (flags & 0x2) == 0) continue;
        uint32_t ip;
        // Copying the four octets in order gives network byte order, the form the lookups hash and
        // compare.
        memcpy(&ip, a, 4);
        // Gone nodes are included, so a host that returns gets its old node back and pointers to
        // its MAC become current again.
        arp_neigh* n = FindArp(ip, true);
        if (n != nullptr) {
            n->seen = g_arp_round;
            n->gone.store(false, std::memory_order_release);
            if (MacEqual(n->mac, mac)) continue;
            uint8_t old[6];
            memcpy(old, n->mac, 6);
            // Cores may hold a reference to this MAC: changed in place.
            for (int i = 0; i < 6; i++) {
                std::atomic_ref<uint8_t>(n->mac[i]).store(mac[i], std::memory_order_relaxed);
            }
            UTCP_NOTICELOG(
                "update entry for ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x, old: "
                "%02x:%02x:%02x:%02x:%02x:%02x\n",
                a[0], a[1], a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], old[0],
                old[1], old[2], old[3], old[4], old[5]);
        } else {
            n = static_cast<arp_neigh*>(calloc(1, sizeof(arp_neigh)));
            if (n == nullptr) {
                UTCP_ERRLOG("neigh entry oom\n");
                continue;
            }
            new (&n->link.next) std::atomic<neigh_link*>(nullptr);
            new (&n->gone) std::atomic<bool>(false);
            n->seen = g_arp_round;
            n->ip = ip;
            memcpy(n->mac, mac, 6);
            UTCP_NOTICELOG("add new arp entry, ip:%u.%u.%u.%u, mac:%02x:%02x:%02x:%02x:%02x:%02x\n",
                           a[0], a[1], a[2], a[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
            // Linked last, once ip and MAC are set, because a reader can find the node from this
            // point on.
            LinkBefore(&ArpBucket(ip), &n->link);
        }
        const route_table* def = utcp_default_route().load(std::memory_order_relaxed);
        if (def != nullptr && def->gateway == ip) {
            if (utcp_arp_gateway().load(std::memory_order_relaxed) == nullptr) {
                // Prefix 0 keeps this entry out of the address match, so the gateway's MAC is used
                // only for callers that ask for the gateway.
                AppendLocked(ip, 0, def->mask, mac, true);
            }
            UTCP_NOTICELOG("ARP Gateway SET from kernel!\n");
        }
    }
    fclose(f);
    // What the kernel dropped (or no longer has complete) is dropped here.
    for (int b = 0; b < UTCP_NEIGH_BUCKETS; b++) {
        for (neigh_link* l = g_neigh_ctx[b].load(std::memory_order_relaxed); l != nullptr;
             l = l->next.load(std::memory_order_relaxed)) {
            auto* n = reinterpret_cast<arp_neigh*>(l);
            if (n->seen != g_arp_round) n->gone.store(true, std::memory_order_release);
        }
    }
}

void sync_route_neighbour() {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    if (g_neigh_ctx == nullptr) return;
    SyncRouteLocked();
}

// The route is added with synced false, which the drop pass leaves alone.
void update_route_neighbour(const char* ifname, uint32_t daddr, uint32_t gateway, uint32_t mask) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    if (g_neigh_ctx == nullptr) return;
    UpdateRouteLocked(ifname, daddr, gateway, mask);
}

// Both outputs are left untouched when no route is found, so the caller must set them beforehand.
// It must not be called with g_write_mutex held: the sync on a miss locks it, and the mutex is not
// recursive.
void find_outif_from_ip(uint32_t daddr, uint32_t saddr, int* nif, uint32_t* gateway) {
    if (g_neigh_ctx == nullptr) return;
    const route_table* rt = ScanRoutes(daddr, saddr);
    if (rt == nullptr) {
        // The kernel may have gained a route since the last sync. Every miss therefore costs a
        // read of the route file.
        sync_route_neighbour();
        rt = ScanRoutes(daddr, saddr);
    }
    if (rt == nullptr) return;
    *nif = rt->nif;
    *gateway = rt->gateway;
}

// Copies live routes of the one bucket that daddr hashes to, at most max of them; other
// destinations sharing the bucket appear too.
int utcp_neigh_route_chain(uint32_t daddr, route_table* out, int max) {
    int n = 0;
    if (g_neigh_ctx == nullptr) return 0;
    for (neigh_link* l = RouteBucket(daddr).load(std::memory_order_acquire); l != nullptr && n < max;
         l = l->next.load(std::memory_order_acquire)) {
        if (!Gone(reinterpret_cast<route_neigh*>(l))) out[n++] = reinterpret_cast<route_neigh*>(l)->rt;
    }
    return n;
}

// Hosts come first, then routes. The callbacks run without the lock, so they may call functions
// that take it; nodes linked meanwhile may or may not be visited.
void utcp_neigh_walk(utcp_neigh_host_fn host, utcp_neigh_route_fn route, void* arg) {
    if (g_neigh_ctx == nullptr) return;
    for (int b = 0; b < UTCP_NEIGH_BUCKETS; b++) {
        for (neigh_link* l = g_neigh_ctx[b].load(std::memory_order_acquire); l != nullptr;
             l = l->next.load(std::memory_order_acquire)) {
            const arp_neigh* n = reinterpret_cast<const arp_neigh*>(l);
            if (!Gone(n)) host(n->ip, n->mac, arg);
        }
    }
    for (int b = 0; b < UTCP_NEIGH_BUCKETS; b++) {
        int pos = 0;
        for (neigh_link* l = g_neigh_ctx[UTCP_NEIGH_BUCKETS + b].load(std::memory_order_acquire); l != nullptr;
             l = l->next.load(std::memory_order_acquire)) {
            const auto* r = reinterpret_cast<const route_neigh*>(l);
            // Positions count live routes only: a chain of A, a gone B and C is reported as A at 0
            // and C at 1.
            if (!Gone(r)) route(b, pos++, &r->rt, arg);
        }
    }
}
