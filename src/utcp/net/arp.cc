#define UTCP_LOG_UNIT "arp.c"
#include "utcp/net/arp.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/port/context.h"
#include "utcp/net/eth.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/config/neighbour.h"

namespace {

constexpr int kArpPayloadLen = 46;  // a 60-byte frame
constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kZeroMac[6] = {0, 0, 0, 0, 0, 0};

// An unanswered request.
struct arp_queue_entry {
    uint32_t ip;
    int nif;
    uint32_t ts;
    arp_queue_entry* next;
    arp_queue_entry** pprev;
};

// The pending requests, in order of creation, under a spin lock taken on
// any core. The count is also read without the lock by the timer's check.
struct arp_manager {
    arp_manager() { pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE); }
    arp_queue_entry* head = nullptr;
    arp_queue_entry** tail = &head;
    std::atomic<int32_t> cnt{0};
    pthread_spinlock_t lock;
};
arp_manager g_arpm;

struct SpinGuard {
    SpinGuard() { pthread_spin_lock(&g_arpm.lock); }
    ~SpinGuard() { pthread_spin_unlock(&g_arpm.lock); }
};

std::atomic<void* (*)(size_t)> g_alloc{malloc};
constexpr const char* kPingPath = "/usr/bin/ping";
std::atomic<const char*> g_ping_path{kPingPath};
// The ping child of each interface until the timer reaps it.
std::atomic<pid_t> g_ping_child[UTCP_MAX_ETHPORTS];

arp_queue_entry* FindLocked(uint32_t ip) {
    for (arp_queue_entry* e = g_arpm.head; e != nullptr; e = e->next) {
        if (e->ip == ip) return e;
    }
    return nullptr;
}

void UnlinkLocked(arp_queue_entry* e) {
    *e->pprev = e->next;
    if (e->next != nullptr) {
        e->next->pprev = e->pprev;
    } else {
        g_arpm.tail = e->pprev;
    }
    free(e);
    g_arpm.cnt.fetch_sub(1, std::memory_order_relaxed);
}

// The index of the interface with that port among the filled entries, or -1.
int EthOfPort(int port) {
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        if (CONFIG.eths[i].ifidx == port) return i;
    }
    return -1;
}

bool IsOurAddress(uint32_t ip) {
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        if (CONFIG.eths[i].ip == ip) return true;
    }
    return false;
}

// Has the kernel resolve the address: ping started without forking the
// stack's large process, with an empty environment and only the standard
// descriptors. The timer reaps it.
void StartPing(int eth, uint32_t ip) {
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &ip, addr, sizeof addr);
    const char* path = g_ping_path.load(std::memory_order_relaxed);
    char arg0[] = "ping";
    char arg1[] = "-c 1";
    char* argv[] = {arg0, arg1, addr, nullptr};
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path, &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        UTCP_ERRLOG("Err on execve to ping -c 1 %s\n", addr);
        return;
    }
    g_ping_child[eth].store(pid, std::memory_order_release);
}

void ReapPingChildren() {
    for (auto& slot : g_ping_child) {
        pid_t pid = slot.load(std::memory_order_acquire);
        if (pid <= 0) continue;
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) slot.store(0, std::memory_order_relaxed);
    }
}

// The ARP message of a frame (after the Ethernet header).
rte_arp_hdr* ArpOf(rte_mbuf* m) {
    return rte_pktmbuf_mtod_offset(m, rte_arp_hdr*, UTCP_ETHER_HDR_LEN);
}

// Writes an ARP message of 46 bytes (the tail zero).
void WriteArp(rte_mbuf* m, uint16_t opcode, const uint8_t* sha, uint32_t sip, const uint8_t* tha,
              uint32_t tip) {
    rte_arp_hdr* a = ArpOf(m);
    memset(a, 0, kArpPayloadLen);
    a->arp_hardware = rte_cpu_to_be_16(RTE_ARP_HRD_ETHER);
    a->arp_protocol = rte_cpu_to_be_16(UTCP_ETHER_TYPE_IPV4);
    a->arp_hlen = RTE_ETHER_ADDR_LEN;
    a->arp_plen = 4;
    a->arp_opcode = rte_cpu_to_be_16(opcode);
    memcpy(a->arp_data.arp_sha.addr_bytes, sha, RTE_ETHER_ADDR_LEN);
    a->arp_data.arp_sip = sip;
    memcpy(a->arp_data.arp_tha.addr_bytes, tha, RTE_ETHER_ADDR_LEN);
    a->arp_data.arp_tip = tip;
}

// A sender on the receiving interface's subnet that the stack cannot
// resolve yet joins the static table (off-subnet and our own addresses
// never do: nothing is sent to them directly).
void LearnSender(const rte_arp_hdr* a, const eth_table& eth, bool is_reply, bool solicited) {
    const uint32_t sip = a->arp_data.arp_sip;
    if (sip == 0 || ((sip ^ eth.ip) & eth.netmask) != 0 || IsOurAddress(sip)) return;
    utcp_arp_learn_sender(sip, a->arp_data.arp_sha.addr_bytes, is_reply, solicited);
}

}  // namespace

void RequestARP(utcp_manager* mtcp, uint32_t ip, int port, int queue, uint32_t cur_ts) {
    {
        SpinGuard guard;
        if (FindLocked(ip) != nullptr) return;
        // Peers choose the addresses asked for (every SYN of an unknown
        // source): the list, scanned under the lock, stays bounded.
        auto* e = g_arpm.cnt.load(std::memory_order_relaxed) < UTCP_ARP_MAX_PENDING
                      ? static_cast<arp_queue_entry*>(
                            g_alloc.load(std::memory_order_relaxed)(sizeof(arp_queue_entry)))
                      : nullptr;
        if (e != nullptr) {
            *e = arp_queue_entry{ip, port, cur_ts, nullptr, g_arpm.tail};
            *g_arpm.tail = e;
            g_arpm.tail = &e->next;
            g_arpm.cnt.fetch_add(1, std::memory_order_relaxed);
        }
        // Else the request goes out unrecorded; the next output asks again.
    }
    const int eth = EthOfPort(port);
    if (eth < 0) return;
    const uint16_t flags = utcp_eth_flags(eth).load(std::memory_order_relaxed);
    // One ping per interface for the process's life, whichever core asks.
    if ((flags & UTCP_ETH_MLX) &&
        !(utcp_eth_flags(eth).fetch_or(UTCP_ETH_PING_SENT, std::memory_order_relaxed) &
          UTCP_ETH_PING_SENT)) {
        StartPing(eth, ip);
    }
    rte_mbuf* m =
        EthernetOutput(mtcp, UTCP_ETHER_TYPE_ARP, port, queue, kBroadcast, kArpPayloadLen);
    if (m == nullptr) return;
    WriteArp(m, RTE_ARP_OP_REQUEST, CONFIG.eths[eth].mac, CONFIG.eths[eth].ip, kZeroMac, ip);
}

int ProcessARPPacket(utcp_manager* mtcp, uint32_t, int ifidx, rte_mbuf* m) {
    // Nothing of a short frame is read.
    if (m->data_len < UTCP_ARP_FRAME_LEN) return 1;
    if (ifidx < 0 || ifidx >= CONFIG.eths_num || ifidx >= UTCP_MAX_ETHPORTS) return 1;
    const rte_arp_hdr* a = ArpOf(m);
    if (!IsOurAddress(a->arp_data.arp_tip)) return 1;
    switch (rte_be_to_cpu_16(a->arp_opcode)) {
        case RTE_ARP_OP_REQUEST: {
            thread_context* ctx =
                mtcp->cpu >= 0 && mtcp->cpu < UTCP_MAX_CPUS ? g_pctx[mtcp->cpu] : nullptr;
            if (ctx == nullptr) return 1;
            const int queue = utcp_rss_hash_queue(ctx, m->hash.rss);
            const eth_table& e = CONFIG.eths[ifidx];
            LearnSender(a, e, false, false);
            rte_mbuf* r = EthernetOutput(mtcp, UTCP_ETHER_TYPE_ARP, e.ifidx, queue,
                                         a->arp_data.arp_sha.addr_bytes, kArpPayloadLen);
            if (r == nullptr) return 1;
            WriteArp(r, RTE_ARP_OP_REPLY, e.mac, e.ip, a->arp_data.arp_sha.addr_bytes,
                     a->arp_data.arp_sip);
            break;
        }
        case RTE_ARP_OP_REPLY: {
            bool asked = false;
            {
                SpinGuard guard;
                if (arp_queue_entry* p = FindLocked(a->arp_data.arp_sip)) {
                    asked = true;
                    UnlinkLocked(p);
                }
            }
            LearnSender(a, CONFIG.eths[ifidx], true, asked);
            break;
        }
        default:
            break;
    }
    return 1;
}

void ARPTimer(utcp_manager* mtcp, uint32_t cur_ts) {
    ReapPingChildren();
    if (g_arpm.cnt.load(std::memory_order_relaxed) == 0) return;
    {
        SpinGuard guard;
        for (arp_queue_entry* e = g_arpm.head; e != nullptr;) {
            arp_queue_entry* next = e->next;
            if (static_cast<int32_t>(cur_ts - e->ts) > UTCP_ARP_TIMEOUT_MS) {
                char addr[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &e->ip, addr, sizeof addr);
                // As many as peers made the stack ask for: limited.
                UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "[CPU%2d] ARP request for %s timed out.\n",
                                 mtcp->cpu, addr);
                UnlinkLocked(e);
            }
            e = next;
        }
    }
    sync_arp_neighbour();
}

void DumpARPPacket(utcp_manager*, const rte_arp_hdr* arph) {
    const rte_arp_ipv4& d = arph->arp_data;
    const auto* s = reinterpret_cast<const uint8_t*>(&d.arp_sip);
    const auto* t = reinterpret_cast<const uint8_t*>(&d.arp_tip);
    const uint8_t* sm = d.arp_sha.addr_bytes;
    const uint8_t* tm = d.arp_tha.addr_bytes;
    UTCP_NOTICELOG("ARP header: \n");
    UTCP_NOTICELOG("Hardware type: %d (len: %d), protocol type: %d (len: %d), opcode: %d\n",
                   rte_be_to_cpu_16(arph->arp_hardware), arph->arp_hlen,
                   rte_be_to_cpu_16(arph->arp_protocol), arph->arp_plen,
                   rte_be_to_cpu_16(arph->arp_opcode));
    UTCP_NOTICELOG("Sender IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", s[0], s[1],
                   s[2], s[3], sm[0], sm[1], sm[2], sm[3], sm[4], sm[5]);
    UTCP_NOTICELOG("Target IP: %u.%u.%u.%u, haddr: %02X:%02X:%02X:%02X:%02X:%02X\n", t[0], t[1],
                   t[2], t[3], tm[0], tm[1], tm[2], tm[3], tm[4], tm[5]);
}

int utcp_arp_pending_count() { return g_arpm.cnt.load(std::memory_order_relaxed); }

bool utcp_arp_is_pending(uint32_t ip) {
    SpinGuard guard;
    return FindLocked(ip) != nullptr;
}

void utcp_arp_pending_clear() {
    SpinGuard guard;
    while (g_arpm.head != nullptr) UnlinkLocked(g_arpm.head);
}

void utcp_arp_set_alloc(void* (*alloc)(size_t)) {
    g_alloc.store(alloc != nullptr ? alloc : malloc);
}

void utcp_arp_set_ping_path(const char* path) {
    g_ping_path.store(path != nullptr ? path : kPingPath);
}

void utcp_arp_stop_ping_children() {
    for (auto& slot : g_ping_child) {
        const pid_t pid = slot.exchange(0, std::memory_order_acq_rel);
        if (pid <= 0) continue;
        // ping ends on SIGTERM; the wait is for our own child only.
        kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

pid_t utcp_arp_ping_child(int i) {
    return i >= 0 && i < UTCP_MAX_ETHPORTS ? g_ping_child[i].load(std::memory_order_acquire) : 0;
}
