#define UTCP_LOG_UNIT "pcap.c"
#include "utcp/mgmt/pcap.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mbuf_dyn.h>
#include <rte_mempool.h>
#include <rte_pdump.h>
#include <rte_ring.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utcp/mgmt/jsonrpc.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/base/utcp_clock.h"

// DPDK is built without instrumentation: its rings and pools hand the copies
// between the capturing cores and the dumper through atomics that
// ThreadSanitizer cannot see, so the hand-overs are told to it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define PCAP_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#define PCAP_HANDOVER_RELEASE(p) __tsan_release(p)
#else
#define PCAP_HANDOVER_ACQUIRE(p) ((void)(p))
#define PCAP_HANDOVER_RELEASE(p) ((void)(p))
#endif

const pcap_capture_point g_pcap_points[UTCP_PCAP_POINTS] = {
    {UTCP_CAPTURE_TX, "PKT_CAPTURE_DRIVER_TX", "capture pkts at dpdk driver tx side"},
    {UTCP_CAPTURE_RX, "PKT_CAPTURE_DRIVER_RX", "capture pkts at dpdk driver rx side"},
};

namespace {

constexpr unsigned kPoolCache = 512;
constexpr unsigned kDrainBurst = 32;
// Copies gathered before they go onto a session's ring together.
constexpr unsigned kCopyBurst = 64;

struct pcap_session {
    std::atomic<pcap_session*> next;  // in its point's list
    rte_mempool* pool;
    rte_ring* ring;
    pcap_t* handle;
    pcap_dumper_t* dumper;
    uint32_t id;
    std::atomic<uint32_t> destroy;
    pcap_flow_spec filter;
    const char* point_name;
    uint8_t compiled;
    bpf_program program;
    // Written by every capturing core and the dumper, read by the listing.
    std::atomic<uint64_t> captured;
    std::atomic<uint64_t> dropped;
    std::atomic<uint64_t> dropped_ring;
    std::atomic<uint64_t> skipped;
};
// The pool and ring names carry the session's address cut to 25
// characters, which drops its lowest 8 bits: blocks of 256 bytes or more
// never share the rest, so live sessions never share a name.
constexpr size_t kSessionBytes = sizeof(pcap_session) < 256 ? 256 : sizeof(pcap_session);

struct TimeBase {
    uint64_t sec;
    uint64_t usec;
    uint64_t tsc;
    uint64_t hz;
};

// Packet paths read the heads without a lock. Links change under g_mutex:
// the control thread inserts at the head, the dumper removes.
std::atomic<pcap_session*> g_heads[UTCP_PCAP_POINT_SLOTS];
// One mutex for a session's creation and the dumper's decision to end, so
// that a new session never counts on a dumper that is leaving.
std::mutex g_mutex;
std::condition_variable g_dumper_gone;
std::atomic<uint32_t> g_session_count{0};
uint32_t g_next_id = 0;
bool g_dumper_alive = false;
bool g_dumper_joinable = false;
pthread_t g_dumper;
TimeBase g_base{};
int g_stamp_offset = -1;
std::atomic<rte_pdump_ext_filter_fn> g_ext_filter{nullptr};
std::atomic<unsigned> g_session_buffers{UTCP_PCAP_SESSION_BUFFERS};
std::atomic<void (*)()> g_dumper_end_hook{nullptr};

uint64_t& stamp_of(rte_mbuf* m) { return *RTE_MBUF_DYNFIELD(m, g_stamp_offset, uint64_t*); }

int register_stamp_field() {
    if (g_stamp_offset >= 0) return 0;
    static const rte_mbuf_dynfield desc = {"utcp_dynfield_pcap_tsc", sizeof(uint64_t), alignof(uint64_t), 0};
    g_stamp_offset = rte_mbuf_dynfield_register(&desc);
    return g_stamp_offset >= 0 ? 0 : -1;
}

uint32_t ext_filter(const void* program, const rte_mbuf* m) {
    pcap_pkthdr h{};
    h.caplen = h.len = m->data_len;
    return static_cast<uint32_t>(pcap_offline_filter(static_cast<const bpf_program*>(program), &h,
                                                     rte_pktmbuf_mtod(m, const u_char*)));
}

void release_session(pcap_session* s) {
    if (s->compiled) pcap_freecode(&s->program);
    rte_ring_free(s->ring);
    rte_mempool_free(s->pool);
    if (s->dumper != nullptr) pcap_dump_close(s->dumper);
    if (s->handle != nullptr) pcap_close(s->handle);
    free(s);
}

// A copy that fits the ring: written; one that does not: counted.
void write_copy(pcap_session* s, rte_mbuf* m, uint8_t* staging) {
    if (m->pkt_len > UTCP_PCAP_SNAPLEN) {
        UTCP_LIMITED_ERRLOG("mbuf %u len exceeds the maximum len\n", m->pkt_len);
        PCAP_HANDOVER_RELEASE(s->pool);
        rte_pktmbuf_free(m);
        s->dropped_ring.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const u_char* data = static_cast<const u_char*>(rte_pktmbuf_read(m, 0, m->pkt_len, staging));
    const uint64_t stamp = stamp_of(m);
    const uint64_t delta = (g_base.hz != 0 && stamp > g_base.tsc) ? stamp - g_base.tsc : 0;
    uint64_t sec = g_base.sec;
    uint64_t usec = g_base.usec;
    if (g_base.hz != 0) {
        sec += delta / g_base.hz;
        usec += (delta % g_base.hz) * 1000000 / g_base.hz;
    }
    if (usec > 999999) {
        sec += usec / 1000000;
        usec %= 1000000;
    }
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(sec);
    h.ts.tv_usec = static_cast<suseconds_t>(usec);
    h.caplen = h.len = m->pkt_len;
    if (data != nullptr) pcap_dump(reinterpret_cast<u_char*>(s->dumper), &h, data);
    PCAP_HANDOVER_RELEASE(s->pool);
    rte_pktmbuf_free(m);
}

// staging: room for one record of several segments (the dumper's own).
void finish_pcap(pcap_session* s, uint8_t* staging) {
    if (staging == nullptr) return;
    rte_mbuf* batch[kDrainBurst];
    for (;;) {
        const unsigned n = rte_ring_sc_dequeue_burst(s->ring, reinterpret_cast<void**>(batch), kDrainBurst, nullptr);
        if (n == 0) break;
        PCAP_HANDOVER_ACQUIRE(s->ring);
        for (unsigned i = 0; i < n; i++) write_copy(s, batch[i], staging);
        pcap_dump_flush(s->dumper);
    }
}

// The dumper's end of a destroyed session: no packet path may still hold it
// once the workers have passed a quiescent state.
void retire_session(std::atomic<pcap_session*>* link, pcap_session* s, uint8_t* staging) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        link->store(s->next.load(std::memory_order_relaxed), std::memory_order_release);
    }
    __rcu_wait(&g_worker_rcu_lock);
    // What the cores queued before the unlink.
    finish_pcap(s, staging);
    UTCP_NOTICELOG("pcap: captured:%lu dropped:%lu for session:%d\n",
                   static_cast<unsigned long>(s->captured.load(std::memory_order_relaxed)),
                   static_cast<unsigned long>(s->dropped.load(std::memory_order_relaxed) +
                                              s->dropped_ring.load(std::memory_order_relaxed)),
                   static_cast<int>(s->id));
    UTCP_NOTICELOG("destory session ps:%p\n", static_cast<void*>(s));
    release_session(s);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_session_count.fetch_sub(1, std::memory_order_relaxed);
}

void bind_dumper(int cpu) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpu < 0 || cpu >= online) {
        UTCP_ERRLOG("cpu number %d exceeds %zu\n", cpu, static_cast<size_t>(online));
        UTCP_WARNLOG("failed to bind dumper to cpu %d, performance may be degraded\n", cpu);
        return;
    }
    cpu_set_t* set = CPU_ALLOC(1024);
    const size_t size = CPU_ALLOC_SIZE(1024);
    int rc = -1;
    if (set != nullptr) {
        CPU_ZERO_S(size, set);
        CPU_SET_S(static_cast<size_t>(cpu), size, set);
        rc = pthread_setaffinity_np(pthread_self(), size, set);
        CPU_FREE(set);
    }
    if (rc != 0) UTCP_WARNLOG("failed to bind dumper to cpu %d, performance may be degraded\n", cpu);
}

// True when the dumper ends: decided under the creation mutex.
bool dumper_should_end() {
    if (g_session_count.load(std::memory_order_relaxed) != 0) return false;
    if (void (*hook)() = g_dumper_end_hook.load(); hook != nullptr) hook();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_session_count.load(std::memory_order_relaxed) != 0) return false;
    UTCP_NOTICELOG("no pcap sessions, exit...\n");
    g_dumper_alive = false;
    g_dumper_gone.notify_all();
    return true;
}

void* pcap_dumper_thread(void* arg) {
    const int cpu = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    UTCP_NOTICELOG("pkt capture thread running, number sessions:%u\n",
                   g_session_count.load(std::memory_order_relaxed));
    bind_dumper(cpu);
    // One staging buffer for the thread's life: the dumper polls without
    // sleeping, and a buffer per drain would cost an allocation each pass.
    // Without it, sessions are skipped (and kept) until it can be had.
    uint8_t* staging = nullptr;
    for (;;) {
        if (staging == nullptr) staging = static_cast<uint8_t*>(malloc(UTCP_PCAP_SNAPLEN));
        for (int i = 0; i < UTCP_PCAP_POINT_SLOTS; i++) {
            std::atomic<pcap_session*>* link = &g_heads[i];
            for (pcap_session* s = link->load(std::memory_order_acquire); s != nullptr;) {
                finish_pcap(s, staging);
                pcap_session* next = s->next.load(std::memory_order_acquire);
                if (staging != nullptr && s->destroy.load(std::memory_order_acquire) != 0) {
                    retire_session(link, s, staging);
                } else {
                    link = &s->next;
                }
                s = next;
            }
            if (dumper_should_end()) {
                free(staging);
                return nullptr;
            }
        }
    }
}

// Null (logged) when the session's pool is empty or a segment does not fit.
rte_mbuf* copy_packet(pcap_session* s, const rte_mbuf* m) {
    rte_mbuf* head = nullptr;
    rte_mbuf* tail = nullptr;
    for (const rte_mbuf* seg = m; seg != nullptr; seg = seg->next) {
        rte_mbuf* d = rte_pktmbuf_alloc(s->pool);
        if (d == nullptr) {
            PCAP_HANDOVER_RELEASE(s->pool);
            rte_pktmbuf_free(head);
            return nullptr;
        }
        PCAP_HANDOVER_ACQUIRE(s->pool);
        const uint32_t room = static_cast<uint32_t>(d->buf_len - d->data_off);
        if (seg->data_len > room) {
            UTCP_LIMITED_ERRLOG("User mempool: insufficient data_len of mbuf: %u, %u\n", room, seg->data_len);
            PCAP_HANDOVER_RELEASE(s->pool);
            rte_pktmbuf_free(d);
            rte_pktmbuf_free(head);
            return nullptr;
        }
        memcpy(rte_pktmbuf_mtod(d, void*), rte_pktmbuf_mtod(seg, const void*), seg->data_len);
        d->data_len = seg->data_len;
        d->port = seg->port;
        // The copy owns its data: a source's attached-buffer bits would make
        // its free release a buffer that is not its own.
        d->ol_flags = seg->ol_flags & ~(RTE_MBUF_F_INDIRECT | RTE_MBUF_F_EXTERNAL);
        d->packet_type = seg->packet_type;
        d->vlan_tci = seg->vlan_tci;
        d->vlan_tci_outer = seg->vlan_tci_outer;
        d->hash = seg->hash;
        d->tx_offload = seg->tx_offload;
        if (head == nullptr) {
            head = d;
        } else {
            tail->next = d;
        }
        tail = d;
    }
    if (head == nullptr) return nullptr;
    head->pkt_len = m->pkt_len;
    head->nb_segs = m->nb_segs;
    stamp_of(head) = utcp_tsc();
    return head;
}

// The flow filter over the first segment, which is read and never changed.
bool flow_matches(const pcap_flow_spec& f, const rte_mbuf* m) {
    const uint32_t len = m->data_len;
    if (len <= 33) return false;
    const uint8_t* p = rte_pktmbuf_mtod(m, const uint8_t*);
    if (p[12] != 0x08 || p[13] != 0x00) return false;  // IPv4, no VLAN tag
    const uint8_t* ip = p + 14;
    const uint32_t ihl = (ip[0] & 0x0fu) * 4;
    if (ihl < 20 || 14 + ihl + 4 > len) return false;  // the ports must be there too
    if (ip[9] != 6) return false;
    if (((ip[6] << 8 | ip[7]) & 0x3fff) != 0) return false;  // a fragment
    uint32_t saddr, daddr;
    uint16_t sport, dport;
    memcpy(&saddr, ip + 12, 4);
    memcpy(&daddr, ip + 16, 4);
    memcpy(&sport, ip + ihl, 2);
    memcpy(&dport, ip + ihl + 2, 2);
    return (f.saddr == 0 || f.saddr == saddr) && (f.daddr == 0 || f.daddr == daddr) &&
           (f.sport == 0 || f.sport == sport) && (f.dport == 0 || f.dport == dport);
}

void enqueue_copies(pcap_session* s, rte_mbuf** copies, unsigned n) {
    if (n == 0) return;
    PCAP_HANDOVER_RELEASE(s->ring);
    const unsigned done = rte_ring_mp_enqueue_burst(s->ring, reinterpret_cast<void**>(copies), n, nullptr);
    s->captured.fetch_add(done, std::memory_order_relaxed);
    if (done < n) PCAP_HANDOVER_RELEASE(s->pool);
    for (unsigned i = done; i < n; i++) rte_pktmbuf_free(copies[i]);
    if (done < n) s->dropped.fetch_add(n - done, std::memory_order_relaxed);
}

void capture_session(pcap_session* s, rte_mbuf** pkts, uint16_t n) {
    rte_mbuf* copies[kCopyBurst];
    unsigned count = 0;
    pcap_flow_spec& f = s->filter;
    for (uint16_t i = 0; i < n; i++) {
        const rte_mbuf* m = pkts[i];
        if (f.limit_on != 0 && f.matched.load(std::memory_order_relaxed) >= f.limit) continue;
        if (f.filter_on != 0 && !flow_matches(f, m)) continue;
        if (s->compiled != 0) {
            pcap_pkthdr h{};
            h.caplen = h.len = m->data_len;
            if (pcap_offline_filter(&s->program, &h, rte_pktmbuf_mtod(m, const u_char*)) == 0) continue;
        }
        rte_mbuf* c = copy_packet(s, m);
        if (c == nullptr) {
            s->dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        f.matched.fetch_add(1, std::memory_order_relaxed);
        copies[count++] = c;
        if (count == kCopyBurst) {
            enqueue_copies(s, copies, count);
            count = 0;
        }
    }
    enqueue_copies(s, copies, count);
}

// The dump file is always made new: a request may name any path, and the
// stack runs as root, so it must neither overwrite a file nor follow a link.
pcap_dumper_t* open_dump_file(pcap_t* handle, const char* file) {
    const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        return nullptr;
    }
    pcap_dumper_t* d = pcap_dump_fopen(handle, fp);
    if (d == nullptr) fclose(fp);
    return d;
}

int fail_creation(pcap_session* s, const char* msg) {
    UTCP_ERRLOG("%s", msg);
    release_session(s);
    return -1;
}

// The first steps of a creation, under g_mutex: the session's parts.
int make_session(int point, const char* file, const pcap_flow_spec* filter, const char* expr, pcap_session** out) {
    auto* s = static_cast<pcap_session*>(calloc(1, kSessionBytes));
    if (s == nullptr) {
        UTCP_ERRLOG("failed to allocate session\n");
        return -1;
    }
    s->handle = pcap_open_dead(DLT_EN10MB, static_cast<int>(UTCP_PCAP_SNAPLEN));
    if (s->handle == nullptr) return fail_creation(s, "failed to create pcap context\n");
    s->dumper = open_dump_file(s->handle, file);
    if (s->dumper == nullptr) return fail_creation(s, "failed to create pcap dumper\n");
    char name[RTE_MEMPOOL_NAMESIZE];
    snprintf(name, sizeof name, "pcap-session-%p", static_cast<void*>(s));
    const unsigned buffers = g_session_buffers.load(std::memory_order_relaxed);
    // A mempool's cache may hold at most two thirds of it.
    const unsigned cache = buffers >= kPoolCache * 3 / 2 ? kPoolCache : buffers / 2;
    s->pool = rte_pktmbuf_pool_create(name, buffers, cache, 0, static_cast<uint16_t>(UTCP_PCAP_SNAPLEN), rte_socket_id());
    if (s->pool == nullptr) return fail_creation(s, "failed to create pcap mbuf pool\n");
    s->ring = rte_ring_create(name, buffers, rte_socket_id(), RING_F_SC_DEQ | RING_F_EXACT_SZ);
    if (s->ring == nullptr) return fail_creation(s, "failed to create pcap ring buffer\n");
    s->filter.saddr = filter->saddr;
    s->filter.daddr = filter->daddr;
    s->filter.sport = filter->sport;
    s->filter.dport = filter->dport;
    s->filter.proto = filter->proto;
    s->filter.filter_on = filter->filter_on;
    s->filter.limit_on = filter->limit_on;
    s->filter.limit = filter->limit;
    s->filter.matched.store(0, std::memory_order_relaxed);
    s->id = g_next_id++;
    s->destroy.store(0, std::memory_order_relaxed);
    s->point_name = g_pcap_points[point].name;
    if (expr != nullptr) {
        if (pcap_compile(s->handle, &s->program, expr, 1, 0) != 0) {
            return fail_creation(s, "failed to compile tcpdump str\n");
        }
        s->compiled = 1;
    }
    *out = s;
    return 0;
}

// The array of a listing; null (logged) when the answer cannot start.
utcp_json_writer* begin_listing(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = utcp_jsonrpc_begin_result(request);
    if (w == nullptr) {
        UTCP_ERRLOG("failed to get json object\n");
        return nullptr;
    }
    utcp_json_write_array_begin(w);
    return w;
}

}  // namespace

int rte_pdump_register_ext_filter(rte_pdump_ext_filter_fn hook) {
    if (hook == nullptr) {
        rte_errno = EINVAL;
        return -1;
    }
    rte_pdump_ext_filter_fn none = nullptr;
    if (!g_ext_filter.compare_exchange_strong(none, hook)) {
        rte_errno = EEXIST;
        return -1;
    }
    return 0;
}

rte_pdump_ext_filter_fn rte_pdump_get_ext_filter() { return g_ext_filter.load(); }

int init_pcap() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& h : g_heads) h.store(nullptr, std::memory_order_relaxed);
        g_session_count.store(0, std::memory_order_relaxed);
        const uint64_t ms = utcp_wall_ms();
        g_base.sec = ms / 1000;
        g_base.usec = (ms % 1000) * 1000;
        g_base.tsc = utcp_tsc();
        g_base.hz = utcp_tsc_hz();
    }
    if (rte_pdump_init() != 0) {
        UTCP_ERRLOG("failed to init pdump\n");
        return -1;
    }
    if (rte_pdump_register_ext_filter(ext_filter) != 0) {
        UTCP_ERRLOG("failed to register pacp filter\n");
        rte_pdump_uninit();
        return -1;
    }
    return 0;
}

void uninit_pcap() {
    g_ext_filter.store(nullptr);
    rte_pdump_uninit();
}

int create_pcap_session(int point, const char* file, const pcap_flow_spec* filter, int cpu, const char* expr) {
    if (file == nullptr || filter == nullptr || point < 0 || point >= UTCP_PCAP_POINTS) {
        UTCP_ERRLOG("invalid argument\n");
        return -1;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    if (g_heads[point].load(std::memory_order_relaxed) != nullptr) {
        UTCP_ERRLOG("capture point %d already active\n", point);
        return -1;
    }
    if (register_stamp_field() != 0) {
        UTCP_ERRLOG("failed to create pcap mbuf pool\n");
        return -1;
    }
    pcap_session* s = nullptr;
    if (make_session(point, file, filter, expr, &s) != 0) return -1;
    // Every field is written before the store that makes it visible.
    s->next.store(g_heads[point].load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_heads[point].store(s, std::memory_order_release);
    if (!g_dumper_alive) {
        // A dumper that decided to end has left the lists; wait for its end.
        if (g_dumper_joinable) {
            pthread_join(g_dumper, nullptr);
            g_dumper_joinable = false;
        }
        // Counted first, so that the new dumper's first line shows it.
        g_session_count.fetch_add(1, std::memory_order_relaxed);
        const int err = pthread_create(&g_dumper, nullptr, pcap_dumper_thread,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(cpu)));
        if (err != 0) {
            g_session_count.fetch_sub(1, std::memory_order_relaxed);
            g_heads[point].store(s->next.load(std::memory_order_relaxed), std::memory_order_release);
            UTCP_ERRLOG("failed to create dumper thread\n");
            // No packet path may still hold it.
            __rcu_wait(&g_worker_rcu_lock);
            release_session(s);
            return -1;
        }
        g_dumper_alive = true;
        g_dumper_joinable = true;
        return static_cast<int>(s->id);
    }
    g_session_count.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(s->id);
}

int destroy_pcap_session(int id) {
    if (id < 0) {
        UTCP_ERRLOG("invalid session id:%d\n", id);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& h : g_heads) {
        for (pcap_session* s = h.load(std::memory_order_acquire); s != nullptr;
             s = s->next.load(std::memory_order_acquire)) {
            if (s->id == static_cast<uint32_t>(id)) {
                s->destroy.store(1, std::memory_order_release);
                return 0;
            }
        }
    }
    UTCP_ERRLOG("session %d not found\n", id);
    return -1;
}

void capture_pkt(int point, rte_mbuf** pkts, uint16_t n) {
    if (point < 0 || point >= UTCP_PCAP_POINT_SLOTS) return;
    for (pcap_session* s = g_heads[point].load(std::memory_order_acquire); s != nullptr;
         s = s->next.load(std::memory_order_acquire)) {
        capture_session(s, pkts, n);
    }
}

void list_all_caps(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = begin_listing(request);
    if (w == nullptr) return;
    for (const pcap_capture_point& p : g_pcap_points) {
        utcp_json_write_object_begin(w);
        utcp_json_write_named_int32(w, "id", p.id);
        utcp_json_write_named_string(w, "name", p.name);
        utcp_json_write_named_string(w, "help", p.help);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(request, w);
}

void list_all_sessions(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = begin_listing(request);
    if (w == nullptr) return;
    {
        // The dumper unlinks under the mutex and frees only afterwards.
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& h : g_heads) {
            for (pcap_session* s = h.load(std::memory_order_acquire); s != nullptr;
                 s = s->next.load(std::memory_order_acquire)) {
                utcp_json_write_object_begin(w);
                utcp_json_write_named_uint32(w, "id", s->id);
                utcp_json_write_named_string(w, "capture point", s->point_name);
                utcp_json_write_named_uint64(w, "captured", s->captured.load(std::memory_order_relaxed));
                utcp_json_write_named_uint64(w, "dropped", s->dropped.load(std::memory_order_relaxed));
                utcp_json_write_named_uint64(w, "dropped ring", s->dropped_ring.load(std::memory_order_relaxed));
                utcp_json_write_named_uint64(w, "skipped", s->skipped.load(std::memory_order_relaxed));
                utcp_json_write_object_end(w);
            }
        }
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(request, w);
}

void pcap_set_session_buffers(unsigned n) {
    g_session_buffers.store(n != 0 ? n : UTCP_PCAP_SESSION_BUFFERS, std::memory_order_relaxed);
}

void pcap_set_dumper_end_hook(void (*fn)()) { g_dumper_end_hook.store(fn); }

void pcap_join_dumper() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_dumper_gone.wait(lock, [] { return !g_dumper_alive; });
    if (g_dumper_joinable) {
        pthread_join(g_dumper, nullptr);
        g_dumper_joinable = false;
    }
}
