// The per-core stack record and the table that reaches it by core number.
// Only the fields of the processor utilities are here yet; the start-up and
// run loop add theirs.
#pragma once

#include <atomic>
#include <cstdint>

struct rte_hash;
struct rte_mempool;
struct lport_pool;
struct thread_context;
struct io_module_func;
struct epoll_obj;
struct zsock_snd_queue;
struct sock_slot;
struct stream_ring;
struct internal_stream_ring;
struct tcp_stream;
struct tcp_sender;
struct rto_hashstore;

// The network layer's counters of one core: written by that core only (a
// relaxed load and store, no read-modify-write), read by the statistics
// method from another thread.
struct utcp_net_stats {
    std::atomic<uint64_t> net_eth_in{0};
    std::atomic<uint64_t> net_eth_unknown_l3_pkts{0};
    std::atomic<uint64_t> net_eth_out{0};
    std::atomic<uint64_t> net_eth_no_mbuf{0};
    std::atomic<uint64_t> net_ipv4_in{0};
    std::atomic<uint64_t> net_ipv4_invalid_hdr{0};
    std::atomic<uint64_t> net_ipv4_invalid_cksum{0};
    std::atomic<uint64_t> net_ipv4_unknown_l4_pkts{0};
    std::atomic<uint64_t> net_ipv4_out{0};
    std::atomic<uint64_t> net_ipv4no_dmac{0};
    std::atomic<uint64_t> net_ipv4_frag{0};  // not reported
};

// Adds one to a counter only its own core writes.
inline void utcp_count(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
// The same for a plain counter of a core's record that other threads read
// relaxed (the TCP counters of tcp_stats): a relaxed load and store, the
// plain load, add and store of ++ on this machine, without a locked
// instruction.
inline void utcp_count(uint64_t& c) {
    std::atomic_ref<uint64_t> r(c);
    r.store(r.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

constexpr int UTCP_MAX_CPUS = 256;
// The data-plane command slot's "no command".
constexpr uint8_t UTCP_DPCMD_NONE = 64;

// Counters of the TCP paths: one block per core (utcp_manager) and one per
// stream; invalid_tcp_hdr and invalid_tcp_cksum are counted per core only.
// The core's block is read by other threads (utcp_get_tcpip_stats): its core
// adds with utcp_count, readers load relaxed. A stream's block is read on
// its own core only.
struct tcp_stats {
    uint64_t tcp_in;
    uint64_t tcp_out;
    uint64_t xmit_queue_empty;
    uint64_t retransmits;
    uint64_t no_snd_seg;
    uint64_t invalid_tcp_hdr;
    uint64_t invalid_tcp_cksum;
    uint64_t invalid_tcp_seq;
    uint64_t full_peer_win;
    uint64_t invalid_payload_len;
};

// A list of streams linked through one of their links (tcp_list.h): the
// head and the last element's next link; all zero is empty.
struct utcp_stream_list {
    tcp_stream* head;
    tcp_stream** tail;
};

struct utcp_manager {
    // Set once the core's stack is initialised; the control thread reads it.
    std::atomic<uint8_t> running{0};

    // The data-plane command slot: another thread writes the argument, then the
    // number (release); the core reads the number (acquire), runs the command
    // and writes UTCP_DPCMD_NONE back (release).
    std::atomic<uint8_t> dpcmd{UTCP_DPCMD_NONE};
    std::atomic<void*> dpcmd_arg{nullptr};

    // CPU accounting in time-stamp-counter cycles, touched by the core only.
    uint8_t cpu_busy = 0;
    uint64_t cpu_busy_cycles = 0;
    uint64_t cpu_idle_cycles = 0;
    uint64_t cpu_last_tsc = 0;

    // The core's number, its established and listener flow tables and its
    // local port pool (flow.h, lport.h); each used by the core only.
    int32_t cpu = 0;
    rte_hash* tcp_flow_table = nullptr;
    rte_hash* listener_table = nullptr;
    lport_pool* lport = nullptr;

    // The network layer's counters (Ethernet, IPv4).
    utcp_net_stats nstat;

    // TCP streams (tcp_stream.h): the pools of stream, receive-variable and
    // send-variable records, the live flows, the stream counter (the low 24
    // bits of a stream id), the core's TCP counters, the epoll map the event
    // raisers post through (indexed by socket id), and the send queues whose
    // memory waits until no packet buffer of the core can point into it.
    rte_mempool* flow_pool = nullptr;
    rte_mempool* rv_pool = nullptr;
    rte_mempool* sv_pool = nullptr;
    uint32_t flow_cnt = 0;
    uint32_t stream_id_cnt = 0;
    tcp_stats tcp_stat{};
    epoll_obj** ep_map = nullptr;
    zsock_snd_queue* sndq_free_list = nullptr;
    uint32_t sndq_free_cnt = 0;

    // --- start-up and run loop (stack.cc) ---
    // The core's thread record and its packet I/O module.
    thread_context* ctx = nullptr;
    const io_module_func* iom = nullptr;
    // Counters of the run loop: turns, receive tries, completed receive
    // passes, epoll broadcasts.
    uint64_t turns = 0;
    uint64_t rx_tries = 0;
    uint64_t rx_passes = 0;
    uint64_t epoll_broadcasts = 0;
    // The turn's time (ms) and the last broadcast's time.
    uint32_t cur_ts = 0;
    uint32_t ts_last_event = 0;
    // The socket table (socket_table.h): max_concurrency slots, slot i of
    // id i, and its free list (a tail queue through the slots' free_link).
    sock_slot* smap = nullptr;
    int32_t smap_size = 0;  // max_concurrency when the table was built
    struct {
        sock_slot* tqh_first;
        sock_slot** tqh_last;
    } free_smap{nullptr, nullptr};
    int32_t free_smap_cnt = 0;
    // The request queues (tcp_stream_queue.h) the socket calls fill and the
    // run loop drains, in creation order, and the wake-up flag the calls
    // raise after queueing (the loop clears it once they are drained).
    stream_ring* connectq = nullptr;
    stream_ring* sendq = nullptr;
    stream_ring* ackq = nullptr;
    stream_ring* closeq = nullptr;
    internal_stream_ring* closeq_int = nullptr;
    stream_ring* resetq = nullptr;
    internal_stream_ring* resetq_int = nullptr;
    stream_ring* destroyq = nullptr;
    uint32_t wakeup_flag = 0;
    // The lowest and highest socket id holding an epoll object (epoll.h);
    // max_concurrency and 0 when none does.
    int32_t ep_min = 0;
    int32_t ep_max = 0;
    // --- end of start-up and run loop ---
    // TCP output and timers (tcp_out.h, tcp_timer.h): the global sender and
    // one per configured interface (port_sender_cnt, in table order); the
    // RTO wheel and the streams armed on it; the time-wait and idle-timeout
    // lists with their lengths; how often each of the three checks ran.
    tcp_sender* default_sender = nullptr;
    tcp_sender* port_senders = nullptr;
    int32_t port_sender_cnt = 0;
    rto_hashstore* rto_store = nullptr;
    int32_t rto_armed_cnt = 0;
    utcp_stream_list timewait_list{};
    int32_t timewait_list_cnt = 0;
    utcp_stream_list timeout_list{};
    int32_t timeout_list_cnt = 0;
    uint64_t rto_check_cnt = 0;
    uint64_t timewait_check_cnt = 0;
    uint64_t timeout_check_cnt = 0;
};

// One record per core, published by the core's thread with release and read
// by the control thread with acquire.
extern std::atomic<utcp_manager*> g_utcp[UTCP_MAX_CPUS];
