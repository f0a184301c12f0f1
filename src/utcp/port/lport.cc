// Hands out local TCP ports from one core's range so that the connection's packets hash to the
// queue asked for. A software Toeplitz hash over the flow rules' RSS key predicts the queue, and a
// pool with one bit and one reference count per port records what is taken. ephemeral_port_init
// must build the pool before ports are drawn from it; the calls that take a handle look up the
// core's manager and then use the same pool. No lock is taken, so a pool must be used by one
// thread at a time.
#define UTCP_LOG_UNIT "lport.c"

#include "utcp/port/lport.h"

#include <arpa/inet.h>
#include <rte_cycles.h>
#include <rte_random.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "utcp/port/flow.h"
#include "utcp/base/log.h"

namespace {

// Window i is key bits i .. i + 31, for the 96 input bits; built on first use.
const std::array<uint32_t, 96>& KeyWindows() {
    static const std::array<uint32_t, 96> windows = [] {
        std::array<uint32_t, 96> w{};
        for (int i = 0; i < 96; i++) {
            uint32_t v = 0;
            for (int b = 0; b < 32; b++) {
                // Key bits count from the top of byte 0, so window 0 is 0x6d5a6d5a. The last
                // window ends at bit 126, inside the 40-byte key.
                int bit = i + b;
                v = (v << 1) | ((utcp_sym_rss_key[bit / 8] >> (7 - bit % 8)) & 1u);
            }
            w[i] = v;
        }
        return w;
    }();
    return windows;
}

// The Toeplitz step: XORs one key window for each set bit, highest bit first. With first 64 and 16
// bits, 0x8001 yields w[64] ^ w[79].
uint32_t HashWord(const std::array<uint32_t, 96>& w, int first, uint32_t value, int bits) {
    uint32_t h = 0;
    for (int b = 0; b < bits; b++) {
        if (value & (1u << (bits - 1 - b))) h ^= w[first + b];
    }
    return h;
}

// check turns on the modulo prediction; qelpo_hash adds its own whatever check says. With both on
// a port must satisfy both, with neither it passes.
bool QueueMatches(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, int queue, int check) {
    if (check && GetRSSQueue(saddr, daddr, sport, dport, CONFIG.hw_queue_num) != queue) return false;
    if (CONFIG.qelpo_hash && GetRSSQueueJXDPU(saddr, daddr, sport, dport, CONFIG.hw_queue_num) != queue) {
        return false;
    }
    return true;
}

// The ends swap places because the key names the remote side first; the order must stay that of
// utcp_flow_key_of.
bool HasFlow(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
    utcp_flow_key k{daddr, saddr, dport, sport, 0};
    return jxtcp_flow_lookup_establish(mtcp, &k) != nullptr;
}

bool HasListener(utcp_manager* mtcp, uint32_t saddr, uint16_t sport) {
    utcp_listener_key k{saddr, sport};
    return jxtcp_flow_lookup_listener(mtcp, &k) != nullptr;
}

// Keeps a bit set exactly while its count is above zero. num_ephemeral_used counts ports, not
// references: a port reserved twice has count 2 but adds 1.
void Reserve(lport_pool* lp, uint32_t port) {
    uint32_t i = port - lp->port_min;
    if (lp->ref_cnt[i] == 0) {
        jxtcp_bit_array_set(lp->in_use, i);
        lp->num_ephemeral_used++;
    }
    lp->ref_cnt[i]++;
}

// One pass over the range, from a random candidate downwards with wrap-around.
// reuse: take ports in use that no flow or listener of these ends holds.
int Choose(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t dport, int queue, int check,
           bool reuse) {
    lport_pool* lp = mtcp->lport;
    uint32_t n = get_local_ephemeral_port_num(lp);
    uint32_t port = lp->port_min + static_cast<uint32_t>(rte_rand() % n);
    for (uint32_t tries = 0; tries < n; tries++) {
        uint32_t i = port - lp->port_min;
        bool used = jxtcp_bit_array_get(lp->in_use, i) != 0;
        // The pool works in host order, the hash and the table keys in network order.
        uint16_t nport = htons(static_cast<uint16_t>(port));
        if (used == reuse && QueueMatches(saddr, daddr, nport, dport, queue, check) &&
            (!reuse || (!HasFlow(mtcp, saddr, daddr, nport, dport) && !HasListener(mtcp, saddr, nport)))) {
            Reserve(lp, port);
            return static_cast<int>(port);
        }
        // In a range 1000-1003 a start at 1001 goes on with 1000, 1003, 1002, so n tries see each
        // port once.
        port = port == lp->port_min ? lp->port_max : port - 1;
    }
    return -1;
}

}  // namespace

// The key repeats after 16 bits, so windows 16 or 32 apart are equal and swapping the two ends
// leaves the hash unchanged. The conversions make the first bit on the wire meet window 0.
uint32_t utcp_rss_hash(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2) {
    const auto& w = KeyWindows();
    return HashWord(w, 0, ntohl(addr1), 32) ^ HashWord(w, 32, ntohl(addr2), 32) ^
           HashWord(w, 64, ntohs(port1), 16) ^ HashWord(w, 80, ntohs(port2), 16);
}

int GetRSSQueue(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2, int queue_cnt) {
    if (queue_cnt <= 0) return 0;
    // The low seven bits pick one of 128 buckets, dealt to the queues in turn: hash 0x85 is bucket
    // 5, which with 4 queues is queue 1.
    return static_cast<int>((utcp_rss_hash(addr1, addr2, port1, port2) & 0x7f) % queue_cnt);
}

int GetRSSQueueJXDPU(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2, int queue_cnt) {
    if (queue_cnt <= 0) return 0;
    // Scales the hash instead of taking a remainder: 0xC0000000 with 8 queues gives 6. Up to 256
    // queues the cast and the modulo below change nothing.
    uint64_t scaled = (static_cast<uint64_t>(queue_cnt) * utcp_rss_hash(addr1, addr2, port1, port2)) >> 32;
    return static_cast<int>(static_cast<uint8_t>(scaled) % queue_cnt);
}

int GetHwRSSQueue(uint32_t hash, uint32_t mask, int queue_cnt) {
    if (queue_cnt <= 0) return 0;
    return static_cast<int>((hash & mask) % static_cast<uint32_t>(queue_cnt));
}

int utcp_rss_hash_queue(const thread_context* ctx, uint32_t hash) {
    if (CONFIG.s_hash || CONFIG.qelpo_hash) return GetHwRSSQueue(hash, 127, CONFIG.hw_queue_num);
    int qcnt = std::max<int>(ctx->queue_cnt, 1);
    // Power-of-two queue counts use 128 buckets, others 512: 8 & 7 is 0, but 6 & 5 is 4. The
    // resulting k indexes this core's queue list and is no queue number itself; a core without
    // queues gets -1.
    uint32_t mask = (qcnt & (qcnt - 1)) == 0 ? 127 : 511;
    int k = GetHwRSSQueue(hash, mask, ctx->queue_cnt);
    return k < ctx->queue_cnt && k < UTCP_MAX_HW_QUEUES ? ctx->queues[k] : -1;
}

int ephemeral_port_init(utcp_manager* mtcp) {
    uint32_t lo = 0;
    uint32_t hi = 0;
    const auto* layout = static_cast<const nic_q_layout*>(CONFIG.nic_q_tcp_layout);
    if (mtcp->ctx != nullptr) {
        // The context's own copy of its entry: other cores take entries of
        // the table while this one starts.
        lo = mtcp->ctx->port_min;
        hi = mtcp->ctx->port_max;
        layout = nullptr;
    }
    for (int i = 0; layout != nullptr && i < CONFIG.num_cores; i++) {
        if (layout[i].cpu == mtcp->cpu) {
            lo = layout[i].port_min;
            hi = layout[i].port_max;
            break;
        }
    }
    // Equal bounds make a pool of one port; without a context, a core found in no layout entry
    // keeps 0-0.
    if (hi < lo) return -1;
    auto* lp = static_cast<lport_pool*>(calloc(1, sizeof(lport_pool)));
    if (lp == nullptr) {
        UTCP_ERRLOG("failed to create ephemeral ports\n");
        return -1;
    }
    lp->port_min = lo;
    lp->port_max = hi;
    lp->in_use = jxtcp_bit_array_create(hi - lo + 1);
    lp->ref_cnt = static_cast<uint32_t*>(calloc(hi - lo + 1, sizeof(uint32_t)));
    if (lp->in_use == nullptr || lp->ref_cnt == nullptr) {
        jxtcp_bit_array_free(&lp->in_use);
        free(lp->ref_cnt);
        free(lp);
        return -1;
    }
    // Set once everything is allocated, because ManagerOf takes a non-null lport for a usable
    // pool.
    mtcp->lport = lp;
    rte_srand(rte_rdtsc());
    return 0;
}

void ephemeral_port_fini(utcp_manager* mtcp) {
    lport_pool* lp = mtcp->lport;
    if (lp == nullptr) return;
    // p is 32 bits wide, so the loop ends even when port_max is 65535. Leaks are logged and the
    // pool is freed regardless.
    for (uint32_t p = lp->port_min; p <= lp->port_max; p++) {
        if (jxtcp_bit_array_get(lp->in_use, p - lp->port_min)) {
            UTCP_NOTICELOG("sport %u still in used, maybe stream leak?\n", p);
        }
    }
    if (lp->num_ephemeral_used != 0) {
        UTCP_NOTICELOG("cpu %u: lp->num_ephemeral_used is %d", mtcp->cpu, lp->num_ephemeral_used);
    }
    jxtcp_bit_array_free(&lp->in_use);
    free(lp->ref_cnt);
    free(lp);
    mtcp->lport = nullptr;
}

uint32_t get_local_ephemeral_port_num(const lport_pool* pool) { return pool->port_max - pool->port_min + 1; }

int get_ephemeral_port(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t dport, int queue,
                       int check) {
    // Unused ports come first; sharing one is the fallback, possible because all four address and
    // port values tell connections apart. The result is in host order and holds one reference,
    // given back through put_ephemeral_port.
    int port = Choose(mtcp, saddr, daddr, dport, queue, check, false);
    if (port < 0) port = Choose(mtcp, saddr, daddr, dport, queue, check, true);
    return port;
}

// Takes sport in network order and reserves nothing. The pool's bits are not consulted, so a port
// in use towards another peer can pass.
int check_ephemeral_port(utcp_manager* mtcp, uint32_t saddr, uint32_t daddr, uint16_t sport,
                         uint16_t dport, int queue, int check) {
    if (!QueueMatches(saddr, daddr, sport, dport, queue, check)) return 0;
    if (HasFlow(mtcp, saddr, daddr, sport, dport)) return 0;
    if (HasListener(mtcp, saddr, sport)) return 0;
    return 1;
}

int get_ephemeral_dport(utcp_manager* mtcp, uint16_t* port) {
    lport_pool* lp = mtcp->lport;
    // A port inside the range is accepted as it stands and gets no reference here; one outside is
    // replaced by an unused port that holds one.
    if (*port >= lp->port_min && *port <= lp->port_max) return 0;
    int p = Choose(mtcp, 0, 0, 0, 0, 0, false);
    if (p <= 0) {
        // Port 0 is no port to listen on: leave it unreserved.
        if (p == 0) put_ephemeral_port(mtcp, 0);
        return -1;
    }
    *port = static_cast<uint16_t>(p);
    return 0;
}

void put_ephemeral_port(utcp_manager* mtcp, uint16_t port) {
    lport_pool* lp = mtcp->lport;
    if (port < lp->port_min || port > lp->port_max) return;
    uint32_t i = port - lp->port_min;
    if (!jxtcp_bit_array_get(lp->in_use, i)) return;
    // A shared port stays taken until its last reference is returned: count 2 drops to 1 and the
    // bit remains set.
    if (--lp->ref_cnt[i] == 0) {
        jxtcp_bit_array_clear(lp->in_use, i);
        lp->num_ephemeral_used--;
    }
}

int is_stream_leak(utcp_manager* mtcp) {
    lport_pool* lp = mtcp->lport;
    int64_t i = jxtcp_bit_array_find_first_set(lp->in_use, 0);
    if (i < 0) return 0;
    UTCP_DEBUGLOG(UTCP_LOG_LPORT, "sport %u still in used, maybe stream leak\n",
                  static_cast<unsigned>(lp->port_min + i));
    return 1;
}

namespace {
// Null also covers a manager whose pool is not built or already freed, so the calls below can use
// lport without checking it.
utcp_manager* ManagerOf(const mctx* handle) {
    if (handle == nullptr || handle->cpu < 0 || handle->cpu >= UTCP_MAX_CPUS) return nullptr;
    utcp_manager* m = g_utcp[handle->cpu].load(std::memory_order_acquire);
    return (m != nullptr && m->lport != nullptr) ? m : nullptr;
}
}  // namespace

int utcp_get_tport_cfg_range(mctx* handle, uint16_t* port_min, uint16_t* port_max) {
    utcp_manager* m = ManagerOf(handle);
    if (m == nullptr) return -1;
    *port_min = static_cast<uint16_t>(m->lport->port_min);
    *port_max = static_cast<uint16_t>(m->lport->port_max);
    return 0;
}

int utcp_check_and_get_tport(mctx* handle, uint16_t* port) {
    utcp_manager* m = ManagerOf(handle);
    if (m == nullptr) return -1;
    return get_ephemeral_dport(m, port);
}

// Answers 0 even when no manager is found, so the caller cannot tell whether a port was released.
int utcp_put_tport(mctx* handle, uint16_t port) {
    utcp_manager* m = ManagerOf(handle);
    if (m != nullptr) put_ephemeral_port(m, port);
    return 0;
}

int utcp_check_res_leak(mctx* handle) {
    utcp_manager* m = ManagerOf(handle);
    if (m == nullptr) return 0;
    return is_stream_leak(m);
}
