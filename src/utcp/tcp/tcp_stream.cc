// Makes and destroys the TCP streams of a core, numbers their first byte, keeps the half-open
// lists of listeners and passes stream events on to epoll. A stream is three pool records (stream,
// receive and send variables) plus its queues; creation takes them step by step and undoes the
// steps already done when one fails, while destruction unlinks the stream from whatever may still
// name it before the records go back. Flags in the records, such as on_hash_table and half_open,
// tell destruction what there is to undo. Events go through a process-wide sink that has to be set
// first; until then they are dropped.
#define UTCP_LOG_UNIT "tcp_stream.c"
#include "utcp/tcp/tcp_stream.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <rte_malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utcp/config/config.h"
#include "utcp/port/flow.h"
#include "utcp/net/ip_out.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/base/utcp_heap.h"
#include "utcp/base/utcp_clock.h"

// Kept exactly as the management interface and log readers know them,
// misspelt established state included.
const char* const state_str[TCP_ST_COUNT] = {
    "TCP_ST_CLOSED",      "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",  "TCP_ST_SYN_RCVD",
    "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
    "TCP_ST_CLOSING",     "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT",
};

const char* const close_reason_str[TCP_CLOSE_REASON_COUNT] = {
    "NOT_CLOSED", "CLOSE", "CLOSED", "CONN_FAIL", "CONN_LOST", "RESET", "NO_MEM", "DENIED", "TIMEDOUT",
};

// The range check keeps a damaged state value from indexing past the name table, so log lines can
// call this on whatever they have.
const char* TCPStateToString(const tcp_stream* stream) {
    if (stream == nullptr || stream->state >= TCP_ST_COUNT) return "UNKNOWN";
    return state_str[stream->state];
}

namespace {

// Every stack thread draws initial sequence numbers from its own supply:
// bytes of the kernel's random generator, fetched 64 numbers at a time. A
// peer that sees one connection's number learns nothing of the next (a
// rand_r sequence seeded with the time would give it away, and would be the
// same on every core started in the same second). rand_r, seeded with the
// time, is only the fallback when the kernel refuses.
constexpr int kIssBatch = 64;
thread_local unsigned g_seq_seed = 0;
thread_local uint32_t g_iss[kIssBatch];
// Numbers still unused in g_iss. They are handed out from the end, so this is also the index just
// past the next one.
thread_local int g_iss_left = 0;

// The id holds the core in its top 8 bits and a per-core counter in the lower 24: id 0x02000005 is
// logged as 2:5.
uint32_t Hi(const tcp_stream* s) { return s->id >> 24; }
uint32_t Lo(const tcp_stream* s) { return s->id & 0xffffff; }

constexpr uint32_t kInitialRcvWnd = 14600;
constexpr uint32_t kInitialRto = 1000;
constexpr uint16_t kTsoSegSize = 65407;
constexpr uint16_t kSegSize = 1448;

// Gives back whichever records exist; rv and sv may be null while a stream is half made. It
// unlinks nothing, so the caller must first have taken the stream out of the flow table and off
// its lists.
void FreeRecords(utcp_manager* mtcp, tcp_stream* s, tcp_recv_vars* rv, tcp_send_vars* sv) {
    if (sv != nullptr) MPFreeChunk(mtcp->sv_pool, sv);
    if (rv != nullptr) MPFreeChunk(mtcp->rv_pool, rv);
    MPFreeChunk(mtcp->flow_pool, s);
}

// Whether the configured interface of port nif does segmentation offload.
bool PortDoesTso(int nif) {
    // A stream without a known output interface has nif -1 and gets no offload.
    if (nif < 0) return false;
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        // nif is a port number, not a position in the table: with ports 3 and 5 configured, nif 5
        // matches the entry at index 1.
        if (CONFIG.eths[i].ifidx == nif) return (CONFIG.eths[i].flags & UTCP_ETH_TSO) != 0;
    }
    return false;
}

}  // namespace

// Works on thread-local variables, so it has to run on the thread that will draw the numbers;
// calling it elsewhere leaves that thread's seed at 0.
void InitializeTCPStreamManager() {
    g_seq_seed = static_cast<unsigned>(utcp_wall_ms() / 1000);
    g_iss_left = 0;
}

uint32_t TCPInitialSequence() {
    if (g_iss_left == 0) {
        // GRND_NONBLOCK makes the call fail at once instead of stalling the stack thread while the
        // kernel's generator is not ready. A short answer counts as a failure too, since part of
        // the batch would then be stale.
        if (getrandom(g_iss, sizeof(g_iss), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(g_iss))) {
            g_iss_left = kIssBatch;
        } else {
            // g_iss_left stays 0 here, so the next call asks the kernel again and the fallback
            // lasts no longer than the refusal.
            return static_cast<uint32_t>(rand_r(&g_seq_seed));
        }
    }
    return g_iss[--g_iss_left];
}

namespace {

// b must lie between 1 and 63: with 0 or 64 one of the shifts would be by the full width, which is
// undefined in C++. The callers use 13 to 32.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One round of SipHash over its four state words. The order of the steps and the rotation counts
// are part of the algorithm, and each step uses the results of those before it.
void SipRound(uint64_t* v) {
    v[0] += v[1];
    v[1] = Rotl(v[1], 13) ^ v[0];
    v[0] = Rotl(v[0], 32);
    v[2] += v[3];
    v[3] = Rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = Rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = Rotl(v[1], 17) ^ v[2];
    v[2] = Rotl(v[2], 32);
}

// SipHash-2-4 of the 12 bytes of a four-tuple.
uint64_t TupleHash(const uint64_t key[2], uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport) {
    uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
                     key[1] ^ 0x7465646279746573ULL};
    // The 12 bytes fill one 64-bit word and half of a second, whose top byte carries the message
    // length as SipHash demands. With sport 0x1234 and dport 0x5678 the second word is
    // 0x0C00000056781234.
    const uint64_t blocks[2] = {saddr | static_cast<uint64_t>(daddr) << 32,
                                12ULL << 56 | sport | static_cast<uint64_t>(dport) << 16};
    // Two rounds for each message word: the word is mixed into v[3] before them and into v[0]
    // after them.
    for (uint64_t m : blocks) {
        v[3] ^= m;
        SipRound(v);
        SipRound(v);
        v[0] ^= m;
    }
    // This marks the end of the message; four more rounds then spread the last word over the whole
    // state before it is folded into 64 bits.
    v[2] ^= 0xff;
    for (int i = 0; i < 4; i++) SipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The process's secret for the four-tuple offsets: from the kernel's random
// generator, once.
const uint64_t* TupleKey() {
    // A function-local static: C++ runs the constructor once, even when several cores arrive
    // together, and the others wait for it. The key must then stay the same for the life of the
    // process, because a new key would shift the offset of a four-tuple and break the order
    // between its successive connections.
    static const struct Key {
        uint64_t k[2];
        Key() {
            if (getrandom(k, sizeof(k), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(k))) {
                // Each half is put together from two 32-bit numbers. TCPInitialSequence tries the
                // kernel itself before it falls back to rand_r.
                k[0] = static_cast<uint64_t>(TCPInitialSequence()) << 32 | TCPInitialSequence();
                k[1] = static_cast<uint64_t>(TCPInitialSequence()) << 32 | TCPInitialSequence();
            }
        }
    } key;
    return key.k;
}

// 64-nanosecond ticks of the time-stamp counter.
uint64_t IssTicks() {
    const uint64_t tsc = utcp_tsc();
    const uint64_t hz = utcp_tsc_hz();
    // Without a known counter frequency the raw count is taken as if it were nanoseconds; it still
    // moves forward, only at another pace.
    if (hz == 0) return tsc >> 6;
    // The product needs 128 bits: at 3 GHz, tsc * 1000000000 would overflow 64 bits about 6
    // seconds after the counter started. The shift by 6 divides by 64, so one second is 15,625,000
    // ticks.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(tsc) * 1000000000U / hz) >> 6;
}

}  // namespace

// Both parts are cut to 32 bits and the sum wraps, as sequence numbers do. The hash is fixed for a
// four-tuple, so the same tuple one second later gets a number 15,625,000 higher; the clock part
// comes round again after about 275 seconds.
uint32_t TCPInitialSequenceFor(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport) {
    return static_cast<uint32_t>(TupleHash(TupleKey(), saddr, sport, daddr, dport)) + static_cast<uint32_t>(IssTicks());
}

// Takes the records, enters the stream in the flow table, fills in the starting values and makes
// the send queue, in that order. Each failure exit gives back just what was taken up to there, so
// a new step that can fail needs its own undoing in the exits after it. saddr and sport are the
// local end, in network byte order.
tcp_stream* CreateTCPStream(utcp_manager* mtcp, sock_slot* socket, int, uint32_t saddr, uint16_t sport,
                            uint32_t daddr, uint16_t dport) {
    auto* s = static_cast<tcp_stream*>(MPAllocateChunk(mtcp->flow_pool));
    if (s == nullptr) {
        // A flood of SYNs finds the pool empty on every one.
        UTCP_LIMITED_LOG(UTCP_LOG_ERROR,
                         "Cannot allocate memory for the stream. CONFIG.max_concurrency: %d, concurrent: %u\n",
                         CONFIG.max_concurrency, mtcp->flow_cnt);
        return nullptr;
    }
    // The fields not set below rely on starting at zero: list flags, pointers and counters. The
    // other two records are cleared for the same reason once both have been obtained.
    memset(s, 0, sizeof(*s));
    auto* rv = static_cast<tcp_recv_vars*>(MPAllocateChunk(mtcp->rv_pool));
    if (rv == nullptr) {
        FreeRecords(mtcp, s, nullptr, nullptr);
        return nullptr;
    }
    auto* sv = static_cast<tcp_send_vars*>(MPAllocateChunk(mtcp->sv_pool));
    if (sv == nullptr) {
        FreeRecords(mtcp, s, rv, nullptr);
        return nullptr;
    }
    memset(rv, 0, sizeof(*rv));
    memset(sv, 0, sizeof(*sv));
    s->recv_vars = rv;
    s->send_vars = sv;

    // The counter is cut to 24 bits, so that it cannot run into the core number. After 16,777,216
    // streams of a core the ids repeat: they serve to tell streams apart in logs, not as lasting
    // keys.
    s->id = static_cast<uint32_t>(mtcp->cpu) << 24 | (mtcp->stream_id_cnt & 0xffffff);
    mtcp->stream_id_cnt++;
    s->saddr = saddr;
    s->sport = sport;
    s->daddr = daddr;
    s->dport = dport;
    s->hw_queue = -1;

    if (jxtcp_flow_insert(mtcp, s) < 0) {
        UTCP_LIMITED_LOG(UTCP_LOG_ERROR, "stream: %u:%u, Failed to insert the stream into hash table.\n", Hi(s), Lo(s));
        FreeRecords(mtcp, s, rv, sv);
        return nullptr;
    }
    // From here on the stream counts in flow_cnt. DestroyTCPStream goes by this flag when it
    // removes the table entry and takes the count down again.
    s->on_hash_table = 1;
    mtcp->flow_cnt++;

    s->state = TCP_ST_LISTEN;
    // Set by hand because the cleared record would read as index 0.
    s->on_rto_idx = -1;
    // The MTU less 40 bytes for the IPv4 and TCP headers without options: 1500 gives 1460, 9000
    // gives 8960. An MTU of 40 or less, or one above 65535, falls back to 1460, so the result fits
    // 16 bits and never drops below 1.
    sv->mss = static_cast<uint16_t>(CONFIG.mtu > 40 && CONFIG.mtu <= 65535 ? CONFIG.mtu - 40 : 1460);
    sv->wscale_me = 7;

    uint8_t is_gateway = 0;
    // The route lookup also writes the next hop into gateway_addr, and is_gateway says whether the
    // stream goes through it.
    const int nif = GetOutputInterface(daddr, saddr, &is_gateway, &s->gateway_addr);
    // The field has only 8 bits, so the port is range-checked before it is narrowed. -1 stands for
    // no usable interface; such a stream is served by the global sender.
    sv->nif_out = static_cast<int8_t>(nif >= 0 && nif < UTCP_MAX_ETHPORTS ? nif : -1);
    s->via_gateway = is_gateway ? 1 : 0;
    sv->tso_seg_size = kSegSize;
    if (PortDoesTso(sv->nif_out)) {
        sv->tso_seg_size = kTsoSegSize;
        sv->tso_on = 1;
    }

    // Next to send and oldest unacknowledged both start at the initial number: nothing is in
    // flight yet.
    sv->iss = TCPInitialSequenceFor(saddr, sport, daddr, dport);
    s->snd_nxt = sv->iss;
    sv->snd_una = sv->iss;
    sv->snd_wnd = static_cast<uint32_t>(CONFIG.sndbuf_size);
    rv->rcv_wnd = kInitialRcvWnd;
    // irs is still 0 here, so this wraps to 4294967295, the number just before irs in sequence
    // order.
    rv->snd_wl1 = rv->irs - 1;
    sv->rto = kInitialRto;

    // The SYN itself takes up iss, so the first data byte has number iss + 1.
    sv->send_queue = zsock_snd_queue_init(mtcp, sv->iss + 1, static_cast<uint32_t>(CONFIG.sndbuf_size), s);
    if (sv->send_queue == nullptr) {
        // Unlike the earlier exits, the stream is already in the flow table and counted here. Both
        // must be undone before the record is freed, or a lookup would find freed memory.
        jxtcp_flow_remove(mtcp, s);
        mtcp->flow_cnt--;
        FreeRecords(mtcp, s, rv, sv);
        UTCP_LIMITED_LOG(UTCP_LOG_ERROR, "Cannot allocate memory for the stream sndbuf.\n");
        return nullptr;
    }
    // Linked last, so that no failure leaves the slot naming a freed record.
    if (socket != nullptr) {
        s->socket = socket;
        socket->stream = s;
    }
    return s;
}

// Appends at the newest end of a doubly linked list that runs from ho_oldest to ho_newest. The
// stream must not be on such a list already: its links are overwritten without a check.
void AddHalfOpen(listen_ctx* l, tcp_stream* stream) {
    stream->half_open = 1;
    stream->ho_listener = l;
    stream->ho_next = nullptr;
    stream->ho_prev = l->ho_newest;
    if (l->ho_newest != nullptr) {
        l->ho_newest->ho_next = stream;
    } else {
        l->ho_oldest = stream;
    }
    l->ho_newest = stream;
    l->half_open++;
}

void ReleaseHalfOpen(utcp_manager*, tcp_stream* stream) {
    // The flag is cleared before anything else, so a second call, for example from
    // DestroyTCPStream after an earlier release, changes nothing.
    if (!stream->half_open) return;
    stream->half_open = 0;
    listen_ctx* l = stream->ho_listener;
    stream->ho_listener = nullptr;
    if (l == nullptr) return;
    // Where a neighbour is missing, the listener's end pointer moves instead. With A, B, C from
    // oldest to newest, releasing A makes B the oldest and leaves C the newest; releasing the only
    // stream sets both ends to null.
    if (stream->ho_prev != nullptr) {
        stream->ho_prev->ho_next = stream->ho_next;
    } else {
        l->ho_oldest = stream->ho_next;
    }
    if (stream->ho_next != nullptr) {
        stream->ho_next->ho_prev = stream->ho_prev;
    } else {
        l->ho_newest = stream->ho_prev;
    }
    stream->ho_prev = stream->ho_next = nullptr;
    // The check keeps the count from going below zero.
    if (l->half_open > 0) l->half_open--;
}

void DetachHalfOpen(listen_ctx* l) {
    for (tcp_stream* s = l->ho_oldest; s != nullptr;) {
        // The successor is read first, because the stream's links are cleared below.
        tcp_stream* next = s->ho_next;
        // With the flag cleared, a later ReleaseHalfOpen returns at once and does not reach for
        // the listener, which may be gone by then.
        s->half_open = 0;
        s->ho_listener = nullptr;
        s->ho_prev = s->ho_next = nullptr;
        s = next;
    }
    l->ho_oldest = l->ho_newest = nullptr;
    l->half_open = 0;
}

// Takes the stream out of every structure that can name it, and only then returns its memory. The
// caller must not touch the stream afterwards, unless the destruction was put off. Both variable
// records must be present.
void DestroyTCPStream(utcp_manager* mtcp, tcp_stream* stream) {
    tcp_send_vars* sv = stream->send_vars;
    tcp_recv_vars* rv = stream->recv_vars;
    // This exit comes before anything is taken apart: the stream keeps its queues, timers and
    // table entry until destruction is called again with the flag cleared.
    if (sv->on_connectq) {
        // The connect queue still names it; the run loop destroys it when it
        // takes it off.
        stream->delay_free = 1;
        UTCP_ERRLOG("delay free tcp stream %u:%u\n", Hi(stream), Lo(stream));
        return;
    }
    if (sv->send_queue != nullptr) {
        UTCP_DEBUGLOG(UTCP_LOG_FSTAT, "stream: %u:%u, send buffer sndq_len: %u, rtxq_len: %u\n", Hi(stream),
                      Lo(stream), sv->send_queue->sndq_len, sv->send_queue->rtxq_len);
    }
    if (rv->recv_queue != nullptr) {
        UTCP_DEBUGLOG(UTCP_LOG_FSTAT, "stream: %u:%u, recv buffer merged_len: %zu, tatal_len: %zu\n", Hi(stream),
                      Lo(stream), static_cast<size_t>(rv->recv_queue->merged_len),
                      static_cast<size_t>(rv->recv_queue->total_len));
    }
    // Has to happen while the record is still valid, or the listener's list would keep a pointer
    // to freed memory.
    ReleaseHalfOpen(mtcp, stream);
    // Copied now because the port is given back at the very end, when the stream's record has
    // already been freed.
    const bool bound = stream->is_bound_addr != 0;
    const uint16_t sport = stream->sport;

    // Off the sender lists and the timers.
    RemoveFromControlList(mtcp, stream);
    // The links of the sender lists lie inside the send variables, so freeing those while still
    // queued would leave the neighbours pointing into a recycled chunk. Streams that are on none
    // of these lists pass through here as well.
    RemoveFromSendList(mtcp, stream);
    RemoveFromACKList(mtcp, stream);
    RemoveFromRTOList(mtcp, stream);
    RemoveFromTimewaitList(mtcp, stream);
    RemoveFromTimeoutList(mtcp, stream);

    if (sv->send_queue != nullptr) {
        zsock_snd_queue_fini(mtcp, sv->send_queue);
        sv->send_queue = nullptr;
    }
    // The receive queue is null for a stream that never got one, as CreateTCPStream makes only the
    // send queue. Its contents are released first, then the queue structure itself.
    if (rv->recv_queue != nullptr) {
        zsock_rcv_queue_fini(rv->recv_queue);
        utcp_heap_free(rv->recv_queue);
        rv->recv_queue = nullptr;
    }
    if (stream->on_hash_table) {
        // The table entry goes while the record can still be read, so this must stay ahead of
        // FreeRecords.
        jxtcp_flow_remove(mtcp, stream);
        stream->on_hash_table = 0;
        mtcp->flow_cnt--;
    }
    FreeRecords(mtcp, stream, rv, sv);
    // Last, so that the port becomes available only after the old stream has left the flow table.
    // The stream holds it in network byte order, the port call gets it in host order.
    if (bound) put_ephemeral_port(mtcp, ntohs(sport));
}

// The argument serves only to find the core number; the streams come from the manager registered
// for that core. A core number out of range gives -1 like null does, and a core without a manager
// or flow table has nothing to destroy and gives 0.
int DestroyResidueFlows(utcp_manager* mtcp) {
    if (mtcp == nullptr || mtcp->cpu < 0 || mtcp->cpu >= UTCP_MAX_CPUS) return -1;
    utcp_manager* core = g_utcp[mtcp->cpu].load(std::memory_order_acquire);
    if (core == nullptr || core->tcp_flow_table == nullptr) return 0;
    // Collected first: the table must not change under its own walk.
    std::vector<tcp_stream*> left;
    jxtcp_flow_for_each(
        core->tcp_flow_table, [](void* data, void* arg) { static_cast<std::vector<tcp_stream*>*>(arg)->push_back(static_cast<tcp_stream*>(data)); },
        &left);
    for (tcp_stream* s : left) {
        UTCP_NOTICELOG("CPU %d: Destroying residue stream(%p) id:%u\n", core->cpu, static_cast<void*>(s), s->id);
        // The connect queue goes with the core: nothing will take the
        // stream off it any more.
        s->send_vars->on_connectq = 0;
        DestroyTCPStream(core, s);
    }
    return 0;
}

namespace {

// Set once per process by the first core's epoll table, read on every core.
std::atomic<utcp_event_sink> g_event_sink{nullptr};

}  // namespace

// The release store pairs with the acquire load in RaiseSocketEvent: a core that sees the sink
// also sees what was written before it was set.
void utcp_set_event_sink(utcp_event_sink sink) { g_event_sink.store(sink, std::memory_order_release); }

int RaiseSocketEvent(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event) {
    // Read once into a local, so that the null check and the call use the same pointer.
    const utcp_event_sink sink = g_event_sink.load(std::memory_order_acquire);
    return sink != nullptr ? sink(ep, queue_type, socket, event) : -1;
}

namespace {

// Finds the epoll object a socket is registered with. epoll_id indexes a table bounded by
// max_concurrency; a negative or too large id, or a core without a table, gives null, which is
// handed on to the sink as it is.
epoll_obj* EpollOf(utcp_manager* mtcp, const sock_slot* sock) {
    if (mtcp->ep_map == nullptr || sock->epoll_id < 0 || sock->epoll_id >= CONFIG.max_concurrency) return nullptr;
    return mtcp->ep_map[sock->epoll_id];
}

// The sink's answer is ignored: a dropped event is not reported to the stream code.
void Post(utcp_manager* mtcp, sock_slot* sock, uint32_t event) {
    RaiseSocketEvent(EpollOf(mtcp, sock), UTCP_EPOLL_STACK_QUEUE, sock, event);
}

}  // namespace

// Posts only when the socket asked for input events. A stream can outlive its socket or not have
// one yet; then there is nobody to wake and a debug line is all that remains.
void RaiseReadEvent(utcp_manager* mtcp, tcp_stream* stream) {
    sock_slot* sock = stream->socket;
    if (sock == nullptr) {
        UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "stream: %u:%u, stream->state:%u, Raising read without a socket!\n", Hi(stream),
                      Lo(stream), stream->state);
        return;
    }
    if (sock->epoll & UTCP_EPOLLIN) Post(mtcp, sock, UTCP_EPOLLIN);
}

void RaiseWriteEvent(utcp_manager* mtcp, tcp_stream* stream) {
    sock_slot* sock = stream->socket;
    if (sock == nullptr) {
        UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "stream: %u:%u, Raising write without a socket!\n", Hi(stream), Lo(stream));
        return;
    }
    if (sock->epoll & UTCP_EPOLLOUT) Post(mtcp, sock, UTCP_EPOLLOUT);
}

void RaiseCloseEvent(utcp_manager* mtcp, tcp_stream* stream) {
    sock_slot* sock = stream->socket;
    if (sock == nullptr) {
        UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "stream: %u:%u, Raising close without a socket!\n", Hi(stream), Lo(stream));
        return;
    }
    // Posts a single event, the first of these three the socket asked for. A socket waiting for
    // HUP and IN gets HUP alone; one waiting only for IN is still woken; one waiting for none of
    // them gets nothing.
    for (uint32_t bit : {UTCP_EPOLLRDHUP, UTCP_EPOLLHUP, UTCP_EPOLLIN}) {
        if (sock->epoll & bit) {
            Post(mtcp, sock, bit);
            return;
        }
    }
}

void RaiseErrorEvent(utcp_manager* mtcp, tcp_stream* stream) {
    sock_slot* sock = stream->socket;
    if (sock == nullptr) {
        UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "stream: %u:%u, Raising error without a socket!\n", Hi(stream), Lo(stream));
        return;
    }
    // Looked up here for the log line only; Post finds it again for itself.
    epoll_obj* ep = EpollOf(mtcp, sock);
    // Peers can end many streams at once: a few lines only.
    UTCP_LIMITED_LOG(UTCP_LOG_NOTICE,
                     "stream:%u:%u dport/sport(%u/%u),socket:%p,epoll events:0x%x,state:%u,close_reason:%u,ep:%p,ep fd:%d\n",
                     Hi(stream), Lo(stream), ntohs(stream->dport), ntohs(stream->sport), static_cast<void*>(sock),
                     sock->epoll, stream->state, stream->close_reason, static_cast<void*>(ep), sock->epoll_id);
    // The error is posted only if the socket's mask holds the error bit; otherwise it leaves just
    // a debug line.
    if (sock->epoll & UTCP_EPOLLERR) {
        Post(mtcp, sock, UTCP_EPOLLERR);
    } else {
        UTCP_DEBUGLOG(UTCP_LOG_EPOLL, "stream: %u:%u, Raising error but epoll without error flag!\n", Hi(stream),
                      Lo(stream));
    }
}

// Only reads the stream, but goes through send_vars and recv_vars without a check, so it must be
// called before the records are freed.
void DumpStream(utcp_manager*, tcp_stream* s) {
    const uint8_t* la = reinterpret_cast<const uint8_t*>(&s->saddr);
    const uint8_t* pa = reinterpret_cast<const uint8_t*>(&s->daddr);
    UTCP_NOTICELOG("========== Stream %u:%u: %u.%u.%u.%u(%u) -> %u.%u.%u.%u(%u) ==========\n", Hi(s), Lo(s), la[0], la[1],
                   la[2], la[3], ntohs(s->sport), pa[0], pa[1], pa[2], pa[3], ntohs(s->dport));
    if (const sock_slot* k = s->socket; k != nullptr) {
        // The values in brackets are the masked bits themselves: a set flag prints as its bit
        // value, an unset one as 0.
        UTCP_NOTICELOG("Socket id: %d, type: %d, opts: %u\nepoll: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\n"
                       "events: %u (IN: %u, OUT: %u, ERR: %u, RDHUP: %u, ET: %u)\n",
                       k->id, k->type, k->opts, k->epoll, k->epoll & UTCP_EPOLLIN, k->epoll & UTCP_EPOLLOUT,
                       k->epoll & UTCP_EPOLLERR, k->epoll & UTCP_EPOLLRDHUP, k->epoll & UTCP_EPOLLET, k->events,
                       k->events & UTCP_EPOLLIN, k->events & UTCP_EPOLLOUT, k->events & UTCP_EPOLLERR,
                       k->events & UTCP_EPOLLRDHUP, k->events & UTCP_EPOLLET);
    } else {
        UTCP_NOTICELOG("Socket: (null)\n");
    }
    const tcp_send_vars* sv = s->send_vars;
    const tcp_recv_vars* rv = s->recv_vars;
    UTCP_NOTICELOG("on_hash_table: %u, on_control_list: %u (wait: %u), on_send_list: %u, on_ack_list: %u, is_wack: %u, "
                   "ack_cnt: %u\non_rto_idx: %d, on_timewait_list: %u, on_timeout_list: %u, on_rcv_br_list: %u, "
                   "on_snd_br_list: %u\non_sendq: %u, on_ackq: %u, closed: %u, on_closeq: %u, on_closeq_int: %u, "
                   "on_resetq: %u, on_resetq_int: %u\nhave_reset: %u, is_fin_sent: %u, is_fin_ackd: %u, saw_timestamp: "
                   "%u, sack_permit: %u, is_bound_addr: %u, need_wnd_adv: %u\n",
                   s->on_hash_table, sv->on_control_list, s->control_wait, sv->on_send_list, sv->on_ack_list,
                   sv->is_wack, sv->ack_cnt, s->on_rto_idx, s->on_timewait_list, s->on_timeout_list,
                   s->on_rcv_br_list, s->on_snd_br_list, sv->on_sendq, sv->on_ackq, s->closed, sv->on_closeq,
                   sv->on_closeq_int, sv->on_resetq, sv->on_resetq_int, s->have_reset, sv->is_fin_sent,
                   sv->is_fin_ackd, s->saw_timestamp, s->sack_permit, s->is_bound_addr, s->need_wnd_adv);
    UTCP_NOTICELOG("========== Send variables ==========\n");
    UTCP_NOTICELOG("ip_id: %u, mss: %u, eff_mss: %u, wscale (me, peer): (%u, %u), nif_out: %d\n", sv->ip_id, sv->mss,
                   sv->eff_mss, sv->wscale_me, sv->wscale_peer, sv->nif_out);
    UTCP_NOTICELOG("snd_nxt: %u, snd_una: %u, iss: %u, fss: %u\nsnd_wnd: %u, peer_wnd: %u, cwnd: %u, ssthresh: %u\n",
                   s->snd_nxt, sv->snd_una, sv->iss, sv->fss, sv->snd_wnd, sv->peer_wnd, sv->cwnd, sv->ssthresh);
    if (const zsock_snd_queue* q = sv->send_queue; q != nullptr) {
        UTCP_NOTICELOG("Send buffer: init_seq: %u, sb head: %u, sndq_len: %u, rtxq_len: %u, size: %u\n", q->init_seq,
                       q->sb_head, q->sndq_len, q->rtxq_len, q->size);
    } else {
        UTCP_NOTICELOG("Send buffer: (null)\n");
    }
    UTCP_NOTICELOG("nrtx: %u, max_nrtx: %u, rto: %u, ts_rto: %u, ts_lastack_sent: %u\n", sv->nrtx, sv->max_nrtx,
                   sv->rto, sv->ts_rto, sv->ts_lastack_sent);
    UTCP_NOTICELOG("========== Receive variables ==========\n");
    UTCP_NOTICELOG("rcv_nxt: %u, irs: %u, rcv_wnd: %u, snd_wl1: %u, snd_wl2: %u\n", s->rcv_nxt, rv->irs, rv->rcv_wnd,
                   rv->snd_wl1, rv->snd_wl2);
    // A stream fresh from CreateTCPStream has no receive queue yet, so null is an ordinary case
    // here.
    if (const zsock_rcv_queue* q = rv->recv_queue; q != nullptr) {
        UTCP_NOTICELOG("Receive buffer: init_seq: %u, rb head: %u, merged_len: %zu, total_len: %zu, size: %zu\n",
                       q->init_seq, q->head_seq, static_cast<size_t>(q->merged_len), static_cast<size_t>(q->total_len),
                       static_cast<size_t>(q->size));
    } else {
        UTCP_NOTICELOG("Receive buffer: (null)\n");
    }
    UTCP_NOTICELOG("last_ack_seq: %u, dup_acks: %u\n", rv->last_ack_seq, rv->dup_acks);
    UTCP_NOTICELOG("ts_recent: %u, ts_lastack_rcvd: %u, ts_last_ts_upd: %u, ts_tw_expire: %u\n", rv->ts_recent,
                   rv->ts_lastack_rcvd, rv->ts_last_ts_upd, rv->ts_tw_expire);
    UTCP_NOTICELOG("srtt: %u, mdev: %u, mdev_max: %u, rttvar: %u, rtt_seq: %u\n", rv->srtt, rv->mdev, rv->mdev_max,
                   rv->rttvar, rv->rtt_seq);
}
