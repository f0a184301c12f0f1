// Implements the stack's management RPC methods and enters them, and their deprecated aliases, in
// the registry. A handler checks or decodes its parameters, gathers the data, then opens a result,
// writes it and ends it, or sends one error response instead. Work on tables that the stack's
// cores own is packed into a ctl_task and queued to the control thread; the answer is then left to
// that thread, except for the ARP synchronisation, which is answered as soon as it is queued.
// Configuration, DPDK port statistics, heap figures and the per-core counters are read directly in
// the calling thread. Methods must be registered before the aliases that point at them.
#define UTCP_LOG_UNIT "utcp_rpc.c"
#include "utcp/mgmt/stack_rpc.h"

#include <arpa/inet.h>
#include <rte_ethdev.h>
#include <rte_malloc.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "utcp/config/config.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/log.h"
#include "utcp/config/neighbour.h"
#include "utcp/mgmt/pcap.h"

namespace {

// Bits 0 and 1. The dispatcher refuses a method when the current state has a bit outside its mask,
// so states 0 to 3 pass for the methods registered here and a state of 4 does not.
constexpr uint32_t kStateMask = 3;

void invalid_params(utcp_jsonrpc_request* r) {
    utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
}

// A method without parameters: false (answered) when params were given.
bool no_params(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    // The test is for presence, not content: a non-null params is refused whatever it holds.
    if (params == nullptr) return true;
    invalid_params(r);
    return false;
}

utcp_json_writer* begin_result(utcp_jsonrpc_request* r) {
    // On null the callers write nothing more and end no result. A writer obtained here must be
    // given to utcp_jsonrpc_end_result.
    utcp_json_writer* w = utcp_jsonrpc_begin_result(r);
    if (w == nullptr) UTCP_ERRLOG("failed to write json request\n");
    return w;
}

// Hands the task to the control thread; answers the request itself when
// that fails. True when queued.
bool queue_task(utcp_jsonrpc_request* r, ctl_task* task) {
    // Once queued, the task belongs to the control thread, which may already be running it, so the
    // caller must not read, change or free it afterwards. On failure it is still owned here and is
    // freed before the error goes out.
    if (send_ctl_cmd(task) == 0) return true;
    free_ctl_task(task);
    utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INTERNAL_ERROR, "operation failed");
    return false;
}

// Null means the request has already been answered with an error, so callers just return. A task
// returned from here must end up either in queue_task or in free_ctl_task.
ctl_task* new_task(utcp_jsonrpc_request* r, int32_t type) {
    ctl_task* task = alloc_and_init_ctl_task(type, r);
    if (task == nullptr) {
        UTCP_ERRLOG("failed to allocate task\n");
        utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
    }
    return task;
}

// A control task whose answer the control thread writes.
void hand_over(utcp_jsonrpc_request* r, const utcp_json_val* params, int32_t type) {
    // no_params has already answered when it returns false, so a second response must not follow.
    if (!no_params(r, params)) return;
    ctl_task* task = new_task(r, type);
    if (task != nullptr) queue_task(r, task);
}

struct PortParam {
    uint16_t port_id;
};
// A row ties a JSON member to the field at an offset and to a decode function, which must match
// the field's type: a 32-bit decoder on this uint16_t would write past it. The last value says
// whether the member may be left out.
const utcp_json_member_decoder kPortDecoders[] = {
    {"port_id", offsetof(PortParam, port_id), utcp_json_decode_uint16, false},
};

// False (answered) when "port_id" did not decode.
bool decode_port(utcp_jsonrpc_request* r, const utcp_json_val* params, uint16_t* port) {
    PortParam p{};
    // The literal 1 is the length of kPortDecoders and has to grow with it. On failure *port stays
    // unset, so callers return before reading it.
    if (params == nullptr || utcp_json_decode_object(params, kPortDecoders, 1, &p) != 0) {
        UTCP_ERRLOG("utcp_json_decode_object failed\n");
        invalid_params(r);
        return false;
    }
    *port = p.port_id;
    return true;
}

// All four members are required, so a client that wants to change one setting sends 0 for the
// others. The fields are 16 bits wide, which limits a buffer size set here to 65535.
struct ProcTunParams {
    uint16_t init_cwnd;
    uint16_t syn_max_retry;
    uint16_t rcv_buf_sz;
    uint16_t snd_buf_sz;
};
const utcp_json_member_decoder kProcTunDecoders[] = {
    {"init_cwnd", offsetof(ProcTunParams, init_cwnd), utcp_json_decode_uint16, false},
    {"syn_max_retry", offsetof(ProcTunParams, syn_max_retry), utcp_json_decode_uint16, false},
    {"rcv_buf_sz", offsetof(ProcTunParams, rcv_buf_sz), utcp_json_decode_uint16, false},
    {"snd_buf_sz", offsetof(ProcTunParams, snd_buf_sz), utcp_json_decode_uint16, false},
};

// The TCP settings: a nonzero value replaces the one in force (the two
// 8-bit settings keep the low byte); the answer shows what is in force.
void utcp_rpc_tcp_proc_tun(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    ProcTunParams p{};
    if (params == nullptr || utcp_json_decode_object(params, kProcTunDecoders, 4, &p) != 0) {
        invalid_params(r);
        return;
    }
    // A request for 300 keeps the low byte, 300 - 256 = 44, and the answer below shows 44.
    if (p.init_cwnd != 0) tcp_init_cwnd.store(static_cast<uint8_t>(p.init_cwnd), std::memory_order_relaxed);
    if (p.syn_max_retry != 0)
        tcp_max_syn_retry.store(static_cast<uint8_t>(p.syn_max_retry), std::memory_order_relaxed);
    // The cores read the buffer sizes when they make a stream's queues.
    if (p.rcv_buf_sz != 0) std::atomic_ref<int32_t>(CONFIG.rcvbuf_size).store(p.rcv_buf_sz, std::memory_order_relaxed);
    // atomic_ref gives the plain int32_t field atomic access, because a core may read it while
    // this thread stores. Streams whose queues already exist keep the size they were made with.
    if (p.snd_buf_sz != 0) std::atomic_ref<int32_t>(CONFIG.sndbuf_size).store(p.snd_buf_sz, std::memory_order_relaxed);
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_object_begin(w);
    // Read back rather than copied from p, so a 0 in the request shows the value already in force.
    // The answer's buffer names end in _size where the parameters end in _sz.
    utcp_json_write_named_uint32(w, "init_cwnd", tcp_init_cwnd.load(std::memory_order_relaxed));
    utcp_json_write_named_uint32(w, "syn_max_retry", tcp_max_syn_retry.load(std::memory_order_relaxed));
    utcp_json_write_named_int32(w, "rcv_buf_size", std::atomic_ref<int32_t>(CONFIG.rcvbuf_size).load(std::memory_order_relaxed));
    utcp_json_write_named_int32(w, "snd_buf_size", std::atomic_ref<int32_t>(CONFIG.sndbuf_size).load(std::memory_order_relaxed));
    utcp_json_write_object_end(w);
    utcp_jsonrpc_end_result(r, w);
}

void method_failed(utcp_jsonrpc_request* r) {
    utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INTERNAL_ERROR, "Method failed");
}

void utcp_rpc_get_hw_stats(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    uint16_t port;
    if (!decode_port(r, params, &port)) return;
    rte_eth_stats st{};
    // DPDK is asked before the result is opened: a refusal, such as for an unknown port, can then
    // still be answered with an error.
    if (rte_eth_stats_get(port, &st) != 0) {
        method_failed(r);
        return;
    }
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_object_begin(w);
    utcp_json_write_named_uint64(w, "ipackets", st.ipackets);
    utcp_json_write_named_uint64(w, "opackets", st.opackets);
    utcp_json_write_named_uint64(w, "ibytes", st.ibytes);
    utcp_json_write_named_uint64(w, "obytes", st.obytes);
    utcp_json_write_named_uint64(w, "imissed", st.imissed);
    utcp_json_write_named_uint64(w, "ierrors", st.ierrors);
    utcp_json_write_named_uint64(w, "oerrors", st.oerrors);
    utcp_json_write_named_uint64(w, "rx_nombuf", st.rx_nombuf);
    utcp_json_write_object_end(w);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_ifconfig(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_array_begin(w);
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        const eth_table& e = CONFIG.eths[i];
        utcp_json_write_object_begin(w);
        utcp_json_write_named_string(w, "name", e.name);
        utcp_json_write_named_uint32(w, "ifidx", static_cast<uint32_t>(e.ifidx));
        // The MTU is one setting for the whole stack, so each interface shows the same value.
        utcp_json_write_named_uint32(w, "mtu", static_cast<uint32_t>(CONFIG.mtu));
        utcp_rpc_write_mac(w, "hwaddr", e.mac);
        utcp_rpc_write_ip(w, "netmask", e.netmask);
        utcp_rpc_write_ip(w, "ipaddr", e.ip);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(r, w);
}

// The port's extended statistics: names and values of one count, or false
// (DPDK refused, or the count changed between the calls). *names and
// *values are the caller's to free.
bool read_xstats(uint16_t port, rte_eth_xstat_name** names, rte_eth_xstat** values, int* count) {
    *names = nullptr;
    *values = nullptr;
    // Without a buffer DPDK returns just the number of statistics. That number can change before
    // the next calls, which is why each of them must return n again.
    const int n = rte_eth_xstats_get_names(port, nullptr, 0);
    if (n < 0) return false;
    *count = n;
    // A port without extended statistics is a success with both arrays null: the callers' loops
    // run zero times and free on null does nothing.
    if (n == 0) return true;
    *names = static_cast<rte_eth_xstat_name*>(calloc(static_cast<size_t>(n), sizeof(rte_eth_xstat_name)));
    *values = static_cast<rte_eth_xstat*>(calloc(static_cast<size_t>(n), sizeof(rte_eth_xstat)));
    // This return may leave one or both arrays allocated. Both pointers were set to null at the
    // start, so the caller can free both whatever the outcome.
    if (*names == nullptr || *values == nullptr) return false;
    if (rte_eth_xstats_get_names(port, *names, static_cast<unsigned>(n)) != n) return false;
    return rte_eth_xstats_get(port, *values, static_cast<unsigned>(n)) == n;
}

void utcp_rpc_get_hw_xstats(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    uint16_t port;
    if (!decode_port(r, params, &port)) return;
    rte_eth_xstat_name* names;
    rte_eth_xstat* values;
    int n = 0;
    if (!read_xstats(port, &names, &values, &n)) {
        free(names);
        free(values);
        method_failed(r);
        return;
    }
    utcp_json_writer* w = begin_result(r);
    // Without a writer the arrays still have to be freed, so this handler falls through to the end
    // instead of returning.
    if (w != nullptr) {
        utcp_json_write_object_begin(w);
        // Name and value are paired by position: DPDK numbers a port's statistics from 0 and fills
        // both arrays in that order.
        for (int i = 0; i < n; i++) utcp_json_write_named_uint64(w, names[i].name, values[i].value);
        utcp_json_write_object_end(w);
        utcp_jsonrpc_end_result(r, w);
    }
    free(names);
    free(values);
}

// The settings are signed and the JSON member is unsigned, so a negative value wraps: -1 is shown
// as 4294967295.
void write_named_u32(utcp_json_writer* w, const char* name, int32_t v) {
    utcp_json_write_named_uint32(w, name, static_cast<uint32_t>(v));
}

void utcp_rpc_dump_global_config(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    const utcp_config& c = CONFIG;
    // The member names are part of the protocol. Clients match them letter for letter, so changing
    // a spelling changes the interface.
    utcp_json_write_object_begin(w);
    utcp_json_write_named_uint32(w, "utcp core number", static_cast<uint32_t>(CPU_COUNT(&c.cpu_mask)));
    utcp_json_write_named_array_begin(w, "cpus");
    // The count above and this array come from the same mask: with cores 1 and 3 set, the number
    // is 2 and the array holds 1 and 3.
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, &c.cpu_mask)) utcp_json_write_uint32(w, static_cast<uint32_t>(i));
    }
    utcp_json_write_array_end(w);
    write_named_u32(w, "max flows", c.max_concurrency);
    write_named_u32(w, "tcp wait time", c.tcp_timewait);
    write_named_u32(w, "tcp timeout", c.tcp_timeout);
    write_named_u32(w, "snd buf size", c.sndbuf_size);
    write_named_u32(w, "rcv buf size", c.rcvbuf_size);
    utcp_json_write_named_string(w, "rpc address", c.rpc_addr);
    write_named_u32(w, "rpc core", c.rpc_cpu);
    // A configuration file that is not set leaves its member out altogether, so clients must
    // accept its absence.
    if (c.route_conf != nullptr) utcp_json_write_named_string(w, "route configuraion file", c.route_conf);
    if (c.arp_conf != nullptr) utcp_json_write_named_string(w, "arp configuraion file", c.arp_conf);
    if (c.port_conf != nullptr) utcp_json_write_named_string(w, "port configuraion file", c.port_conf);
    write_named_u32(w, "number of rx mbufs pool size", c.rxmbuf_pool_size);
    write_named_u32(w, "number of tx mbufs pool size", c.txmbuf_pool_size);
    write_named_u32(w, "snd seg number", c.sock_snd_seg);
    write_named_u32(w, "rcv seg number", c.sock_rcv_seg);
    write_named_u32(w, "sock tx ring size", c.sock_tx_ring_size);
    write_named_u32(w, "sock rx ring size", c.sock_rx_ring_size);
    write_named_u32(w, "number of driver descriptor", c.nb_descs);
    write_named_u32(w, "number of driver tx mbufs", c.nb_tx_mbufs);
    utcp_json_write_object_end(w);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_dump_route_table(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_array_begin(w);
    // Without a table the answer is an empty array. The location member is the entry's index in
    // CONFIG.rtable.
    for (int i = 0; CONFIG.rtable != nullptr && i < CONFIG.route_cnt; i++) {
        const route_table& rt = CONFIG.rtable[i];
        utcp_json_write_object_begin(w);
        utcp_json_write_named_uint32(w, "location", static_cast<uint32_t>(i));
        utcp_rpc_write_ip(w, "destination", rt.daddr);
        utcp_rpc_write_ip(w, "getway", rt.gateway);
        utcp_rpc_write_ip(w, "source", rt.saddr);
        utcp_rpc_write_ip(w, "netmask", rt.mask);
        write_named_u32(w, "out_if", rt.nif);
        write_named_u32(w, "prefix", rt.prefix);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_dump_arp_table(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_array_begin(w);
    // Cores append learned entries: the count is published after the entry.
    const int32_t n = utcp_arp_count().load(std::memory_order_acquire);
    // n is read once, and its acquire load makes the entries below it visible in full. An entry
    // added during the walk is left for the next request.
    for (int32_t i = 0; CONFIG.arp_table != nullptr && i < n; i++) {
        const arp_entry& e = CONFIG.arp_table[i];
        utcp_json_write_object_begin(w);
        utcp_rpc_write_ip(w, "ip", e.ip);
        utcp_rpc_write_mac(w, "hwaddr", e.mac);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(r, w);
}

// The five heap members of one NUMA socket, their names behind prefix.
void write_mem_socket(utcp_json_writer* w, const char* prefix, unsigned s) {
    // Zeroed first, so a socket for which DPDK fills in nothing is reported with zeros.
    rte_malloc_socket_stats st{};
    rte_malloc_get_socket_stats(static_cast<int>(s), &st);
    char name[64];
    // With prefix "mem_" and socket 1 this gives mem_total_sz_numa[1]. One buffer serves all five
    // names, each handed to the writer before the next replaces it. A prefix too long for the 64
    // bytes would get the name cut.
    snprintf(name, sizeof name, "%stotal_sz_numa[%u]", prefix, s);
    utcp_json_write_named_uint64(w, name, st.heap_totalsz_bytes);
    snprintf(name, sizeof name, "%salloc_sz_numa[%u]", prefix, s);
    utcp_json_write_named_uint64(w, name, st.heap_allocsz_bytes);
    snprintf(name, sizeof name, "%sfree_sz_numa[%u]", prefix, s);
    utcp_json_write_named_uint64(w, name, st.heap_freesz_bytes);
    snprintf(name, sizeof name, "%salloc_cnt_numa[%u]", prefix, s);
    utcp_json_write_named_uint32(w, name, st.alloc_count);
    snprintf(name, sizeof name, "%sfree_cnt_numa[%u]", prefix, s);
    utcp_json_write_named_uint32(w, name, st.free_count);
}

void utcp_rpc_get_mem_stats(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_array_begin(w);
    const unsigned sockets = rte_socket_count();
    for (unsigned s = 0; s < sockets; s++) {
        utcp_json_write_object_begin(w);
        // No prefix is needed here, since each socket has an object of its own.
        write_mem_socket(w, "", s);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_get_cpu_usage(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    hand_over(r, params, UTCP_CTL_CPU_USAGE);
}

// The request goes through the control thread, so an answer also shows that this thread is taking
// tasks.
void utcp_rpc_echo(utcp_jsonrpc_request* r, const utcp_json_val* params) { hand_over(r, params, UTCP_CTL_ECHO); }

// Answered at once; the synchronisation runs later on the control thread.
void utcp_rpc_sync_arp(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    ctl_task* task = new_task(r, UTCP_CTL_SYNC_ARP);
    // Both calls have already answered when they fail, so nothing more may be sent on that path.
    if (task == nullptr || !queue_task(r, task)) return;
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    // The 0 says that the task was queued; it is not the outcome of the synchronisation.
    utcp_json_write_uint32(w, 0);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_dump_neigh(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    hand_over(r, params, UTCP_CTL_DUMP_NEIGH);
}

// The decoder allocates the strings, and utcp_rpc_pcap_create frees them. src and dst hold IPv4
// addresses whose bytes in memory are already in network order, while the ports arrive in host
// order and are converted later. bpf_str is optional and stays null when left out.
struct PcapCreateParams {
    char* capture_point;
    char* file;
    uint32_t count;
    uint32_t src;
    uint32_t dst;
    uint16_t src_port;
    uint16_t dst_port;
    uint32_t cpu;
    char* bpf_str;
};
const utcp_json_member_decoder kPcapCreateDecoders[] = {
    {"capture_point", offsetof(PcapCreateParams, capture_point), utcp_json_decode_string, false},
    {"file", offsetof(PcapCreateParams, file), utcp_json_decode_string, false},
    {"count", offsetof(PcapCreateParams, count), utcp_json_decode_uint32, false},
    {"src", offsetof(PcapCreateParams, src), utcp_json_decode_uint32, false},
    {"dst", offsetof(PcapCreateParams, dst), utcp_json_decode_uint32, false},
    {"src_port", offsetof(PcapCreateParams, src_port), utcp_json_decode_uint16, false},
    {"dst_port", offsetof(PcapCreateParams, dst_port), utcp_json_decode_uint16, false},
    {"cpu", offsetof(PcapCreateParams, cpu), utcp_json_decode_uint32, false},
    {"bpf_str", offsetof(PcapCreateParams, bpf_str), utcp_json_decode_string, true},
};

// -1 for a name that is no capture point.
int point_of(const char* name) {
    // The match is exact and case-sensitive. As -1 means not found, the ids in g_pcap_points have
    // to be 0 or more.
    for (const pcap_capture_point& p : g_pcap_points) {
        if (strcmp(p.name, name) == 0) return p.id;
    }
    return -1;
}

void pcap_create(utcp_jsonrpc_request* r, const PcapCreateParams& p) {
    // Checked before a task exists, so a name that is refused needs no clean-up.
    const int point = point_of(p.capture_point);
    if (point < 0) {
        utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INVALID_PARAMS, "Unsupported capture point");
        return;
    }
    UTCP_NOTICELOG("create pcap session at:%s, file:%s, count:%d (%s)\n", p.capture_point, p.file,
                   static_cast<int>(p.count), p.count != 0 ? "enabled" : "disabled");
    ctl_task* task = new_task(r, UTCP_CTL_PCAP_CREATE);
    if (task == nullptr) return;
    ctl_pcap_payload* pl = ctl_task_payload(task);
    pl->point = static_cast<uint32_t>(point);
    pl->filter.saddr = p.src;
    pl->filter.daddr = p.dst;
    pl->filter.sport = htons(p.src_port);
    pl->filter.dport = htons(p.dst_port);
    pl->filter.proto = 6;
    // One nonzero address or port turns the filter on. proto is set in every case and does not
    // count here.
    pl->filter.filter_on = (p.src != 0 || p.dst != 0 || p.src_port != 0 || p.dst_port != 0) ? 1 : 0;
    // A count of 0 switches the limit off; it does not ask for zero packets.
    pl->filter.limit_on = p.count != 0 ? 1 : 0;
    pl->filter.limit = p.count;
    pl->cpu = p.cpu;
    // The caller frees p.file when this function returns, so the task needs its own copy. A name
    // longer than the field is cut to fit.
    snprintf(pl->file, sizeof pl->file, "%s", p.file);
    // Duplicated for the same reason: the control thread may read the task after the request's
    // strings are gone. The task is not queued yet, so a failed copy has to free it here.
    if (p.bpf_str != nullptr && (pl->bpf_str = strdup(p.bpf_str)) == nullptr) {
        free_ctl_task(task);
        utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INTERNAL_ERROR, "no memory");
        return;
    }
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&p.src);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(&p.dst);
    UTCP_NOTICELOG("set pdump%u.%u.%u.%u->%u.%u.%u.%u srcport=%d dport=%d count=%lu\n", s[0], s[1], s[2], s[3], d[0],
                   d[1], d[2], d[3], p.src_port, p.dst_port, static_cast<unsigned long>(p.count));
    // This comes last: after it the task may be gone, and the log line above therefore reads from
    // p.
    queue_task(r, task);
}

void utcp_rpc_pcap_create(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    // Zeroed, so that the frees at the end act on null for strings that were not decoded. They run
    // on the failure path too, because decoding may have allocated a string before it reached a
    // bad member.
    PcapCreateParams p{};
    if (params == nullptr ||
        utcp_json_decode_object(params, kPcapCreateDecoders, std::size(kPcapCreateDecoders), &p) != 0) {
        invalid_params(r);
    } else {
        pcap_create(r, p);
    }
    free(p.capture_point);
    free(p.file);
    free(p.bpf_str);
}

struct SessionIdParam {
    uint32_t session_id;
};
const utcp_json_member_decoder kSessionIdDecoders[] = {
    {"session_id", offsetof(SessionIdParam, session_id), utcp_json_decode_uint32, false},
};

void utcp_rpc_pcap_destroy(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    SessionIdParam p{};
    if (params == nullptr || utcp_json_decode_object(params, kSessionIdDecoders, 1, &p) != 0) {
        invalid_params(r);
        return;
    }
    UTCP_NOTICELOG("destroy pcap session %u\n", p.session_id);
    // An id past INT32_MAX names no session (ids are taken from 0 up).
    const int rc = p.session_id > INT32_MAX ? -1 : destroy_pcap_session(static_cast<int>(p.session_id));
    // rc goes out as an ordinary result, so a client has to look at the number: session id
    // 2147483648, for instance, is answered with -1 and no JSON-RPC error.
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_int32(w, rc);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_pcap_list_caps(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    UTCP_NOTICELOG("list pcap point\n");
    // The request is passed on for list_all_caps to answer; no result is opened here.
    list_all_caps(r);
}

void utcp_rpc_pcap_list_sessions(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    UTCP_NOTICELOG("list pcap sessions\n");
    list_all_sessions(r);
}

// Counted on each core (a control task), not read here while the cores
// change their tables.
void utcp_rpc_get_flow_cnt(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    hand_over(r, params, UTCP_CTL_FLOW_CNT);
}

// Adds the core's tcp/ipv4/eth counters (see utcp_get_tcpip_stats).
uint64_t relaxed(const uint64_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
// An overload for counters that are already atomic, so utcp_get_tcpip_stats reads either kind the
// same way. Each load is whole on its own, but the counters keep moving between loads, so a sum is
// not a snapshot of one instant.
uint64_t relaxed(const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); }

// The zero initialisers matter: utcp_get_tcpip_stats adds to what it finds.
struct TcpipStats {
    tcp_stats tcp{};
    utcp_ipv4_stats ipv4{};
    utcp_eth_stats eth{};
};

TcpipStats sum_tcpip_stats() {
    TcpipStats st;
    utcp_get_tcpip_stats(&st.tcp, &st.ipv4, &st.eth);
    return st;
}

// The members of "rpc_tcp_stats" and "rpc_monitor_stats" in their order,
// each name behind prefix and the group's own part ("rpc_monitor_stats"
// writes them flat under "net_").
struct NamedCounter {
    const char* tcp_name;      // in "rpc_tcp_stats"
    const char* monitor_name;  // in "rpc_monitor_stats"
    uint64_t value;
};

void write_counters(utcp_json_writer* w, const NamedCounter* c, size_t n, bool monitor) {
    for (size_t i = 0; i < n; i++) utcp_json_write_named_uint64(w, monitor ? c[i].monitor_name : c[i].tcp_name, c[i].value);
}

// Both layouts come from the same tables, so a new counter needs one row with both names. Without
// monitor each group gets an object of its own. With it all members share one object, so their
// names must differ across the groups. The caller opens and closes the enclosing object in both
// cases.
void write_tcpip_groups(utcp_json_writer* w, const TcpipStats& st, bool monitor) {
    const NamedCounter tcp[] = {
        {"tcp_in", "net_tcp_in", st.tcp.tcp_in},
        {"tcp_out", "net_tcp_out", st.tcp.tcp_out},
        {"invalid_tcp_hdr", "net_tcp_invalid_hdr", st.tcp.invalid_tcp_hdr},
        {"invalid_tcp_cksum", "net_tcp_invalid_cksum", st.tcp.invalid_tcp_cksum},
        {"invalid_tcp_seq", "net_tcp_invalid_seq", st.tcp.invalid_tcp_seq},
        {"full_peer_win", "net_tcp_full_peer_win", st.tcp.full_peer_win},
        {"invalid_payload_len", "net_tcp_invalid_payload_len", st.tcp.invalid_payload_len},
        {"retransmits", "net_tcp_retransmits", st.tcp.retransmits},
        {"xmit_queue_empty", "net_tcp_xmit_queue_empty", st.tcp.xmit_queue_empty},
        {"no_snd_seg", "net_tcp_no_snd_seg", st.tcp.no_snd_seg},
    };
    const NamedCounter ipv4[] = {
        {"ipv4_out", "net_ipv4_out", st.ipv4.ipv4_out},
        {"ipv4_in", "net_ipv4_in", st.ipv4.ipv4_in},
        {"no_dmac", "net_ipv4no_dmac", st.ipv4.no_dmac},
        {"invalid_ipv4_cksum", "net_ipv4_invalid_cksum", st.ipv4.invalid_ipv4_cksum},
        {"invalid_ipv4_hdr", "net_ipv4_invalid_hdr", st.ipv4.invalid_ipv4_hdr},
        {"unknown_l4_pkts", "net_ipv4_unknown_l4_pkts", st.ipv4.unknown_l4_pkts},
        {"arp_in", "net_ipv4_arp_in", st.ipv4.arp_in},
        {"arp_out", "net_ipv4_arp_out", st.ipv4.arp_out},
    };
    const NamedCounter eth[] = {
        {"eth_in", "net_eth_in", st.eth.eth_in},
        {"eth_out", "net_eth_out", st.eth.eth_out},
        {"no_mbuf", "net_eth_no_mbuf", st.eth.no_mbuf},
        {"unknown_l3_pkts", "net_eth_unknown_l3_pkts", st.eth.unknown_l3_pkts},
    };
    if (monitor) {
        write_counters(w, tcp, std::size(tcp), true);
        write_counters(w, ipv4, std::size(ipv4), true);
        write_counters(w, eth, std::size(eth), true);
        utcp_json_write_named_uint32(w, "net_nr delay freed sessions", 0);
        return;
    }
    utcp_json_write_named_object_begin(w, "tcp");
    write_counters(w, tcp, std::size(tcp), false);
    utcp_json_write_object_end(w);
    utcp_json_write_named_object_begin(w, "ipv4");
    write_counters(w, ipv4, std::size(ipv4), false);
    utcp_json_write_object_end(w);
    utcp_json_write_named_object_begin(w, "eth");
    write_counters(w, eth, std::size(eth), false);
    utcp_json_write_object_end(w);
    utcp_json_write_named_object_begin(w, "debug statistics");
    utcp_json_write_named_uint32(w, "nr delay freed sessions", 0);
    utcp_json_write_object_end(w);
}

void utcp_rpc_tcpip_stats(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (!no_params(r, params)) return;
    const TcpipStats st = sum_tcpip_stats();
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_object_begin(w);
    write_tcpip_groups(w, st, false);
    utcp_json_write_object_end(w);
    utcp_jsonrpc_end_result(r, w);
}

struct MonitorParams {
    uint16_t port_id;
    uint16_t max_q_number;
};
const utcp_json_member_decoder kMonitorDecoders[] = {
    {"port_id", offsetof(MonitorParams, port_id), utcp_json_decode_uint16, false},
    {"max_q_number", offsetof(MonitorParams, max_q_number), utcp_json_decode_uint16, false},
};

// Joins the stack's counters, the port's basic and extended statistics and the heap figures in one
// flat object. The prefixes net_, driver_ and mem_ keep the parts apart.
void utcp_rpc_monitor_stats(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    MonitorParams p{};
    if (params == nullptr || utcp_json_decode_object(params, kMonitorDecoders, std::size(kMonitorDecoders), &p) != 0) {
        UTCP_ERRLOG("utcp_json_decode_object failed\n");
        invalid_params(r);
        return;
    }
    rte_eth_stats hw{};
    // Null from the start, because the test below skips read_xstats when the basic statistics
    // fail, and the frees run all the same.
    rte_eth_xstat_name* names = nullptr;
    rte_eth_xstat* values = nullptr;
    int n = 0;
    if (rte_eth_stats_get(p.port_id, &hw) != 0 || !read_xstats(p.port_id, &names, &values, &n)) {
        free(names);
        free(values);
        method_failed(r);
        return;
    }
    const TcpipStats st = sum_tcpip_stats();
    utcp_json_writer* w = begin_result(r);
    if (w != nullptr) {
        utcp_json_write_object_begin(w);
        write_tcpip_groups(w, st, true);
        utcp_json_write_named_uint64(w, "driver_ipackets", hw.ipackets);
        utcp_json_write_named_uint64(w, "driver_opackets", hw.opackets);
        utcp_json_write_named_uint64(w, "driver_ibytes", hw.ibytes);
        utcp_json_write_named_uint64(w, "driver_obytes", hw.obytes);
        utcp_json_write_named_uint64(w, "driver_imissed", hw.imissed);
        utcp_json_write_named_uint64(w, "driver_ierrors", hw.ierrors);
        utcp_json_write_named_uint64(w, "driver_oerrors", hw.oerrors);
        utcp_json_write_named_uint64(w, "driver_rx_nombuf", hw.rx_nombuf);
        // Per-queue statistics only for the first max_q_number queues (three
        // receive and two transmit counters a queue).
        const uint32_t rx_max = 3u * p.max_q_number;
        // For max_q_number 2 the limits are 6 receive and 4 transmit names; 0 leaves out all of
        // them. Even 65535 gives no more than 196605, well inside 32 bits.
        const uint32_t tx_max = 2u * p.max_q_number;
        uint32_t rx_seen = 0;
        uint32_t tx_seen = 0;
        for (int i = 0; i < n; i++) {
            const char* name = names[i].name;
            // The order of the two tests matters: rx_seen moves on only for a name that starts
            // with rx_q. Its old value is compared, so with a limit of 6 the values 0 to 5 pass
            // and the seventh such name is skipped. Names are counted and queue numbers are not
            // parsed, so the cut falls between queues only if the list runs queue by queue. Names
            // with neither prefix are not limited.
            if (strncmp(name, "rx_q", 4) == 0 && rx_seen++ >= rx_max) continue;
            if (strncmp(name, "tx_q", 4) == 0 && tx_seen++ >= tx_max) continue;
            // "driver_" and the name, cut to 63 characters.
            char member[64];
            // 7 is the length of "driver_" and 1 is for the final zero, so 64 - 1 - 7 = 56
            // characters of the name fit. strnlen stops there, which keeps the copies inside
            // member. For rx_good_packets len is 15 and the zero goes to index 22.
            const size_t room = sizeof member - 1 - 7;
            const size_t len = strnlen(name, room);
            memcpy(member, "driver_", 7);
            memcpy(member + 7, name, len);
            member[7 + len] = '\0';
            utcp_json_write_named_uint64(w, member, values[i].value);
        }
        const unsigned sockets = rte_socket_count();
        // These go flat into the same object, so the sockets are told apart by the number in the
        // member name.
        for (unsigned s = 0; s < sockets; s++) write_mem_socket(w, "mem_", s);
        utcp_json_write_object_end(w);
        utcp_jsonrpc_end_result(r, w);
    }
    free(names);
    free(values);
}

struct DumpSessionParams {
    int32_t session_id;
    int32_t level;
};
const utcp_json_member_decoder kDumpSessionDecoders[] = {
    {"session_id", offsetof(DumpSessionParams, session_id), utcp_json_decode_int32, true},
    {"level", offsetof(DumpSessionParams, level), utcp_json_decode_int32, true},
};

// Each core writes its own streams (a control task posting a command to
// every core): no other thread walks a table its core changes.
void utcp_rpc_dump_session(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    // Both members may be left out and then keep -1. The params object itself is still needed: a
    // request without one is refused.
    DumpSessionParams p{-1, -1};
    if (params == nullptr ||
        utcp_json_decode_object(params, kDumpSessionDecoders, std::size(kDumpSessionDecoders), &p) != 0) {
        invalid_params(r);
        return;
    }
    ctl_task* task = new_task(r, UTCP_CTL_DUMP_SESSION);
    if (task == nullptr) return;
    // The task is filled before queue_task, since the control thread may read it at once after
    // that.
    task->stream.session_id = p.session_id;
    queue_task(r, task);
}

struct LogStreamParams {
    uint32_t id;
    bool enable;
};
const utcp_json_member_decoder kLogStreamDecoders[] = {
    {"id", offsetof(LogStreamParams, id), utcp_json_decode_uint32, false},
    {"enable", offsetof(LogStreamParams, enable), utcp_json_decode_bool, false},
};

void utcp_rpc_set_log_stream(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    LogStreamParams p{};
    if (params == nullptr ||
        utcp_json_decode_object(params, kLogStreamDecoders, std::size(kLogStreamDecoders), &p) != 0) {
        UTCP_ERRLOG("utcp_json_decode_object failed\n");
        invalid_params(r);
        return;
    }
    ctl_task* task = new_task(r, UTCP_CTL_LOG_STREAM);
    if (task == nullptr) return;
    task->stream.id = p.id;
    // The task's field is the inverse of the request's: enable true is sent as 0 and false as 1.
    task->stream.log_stream = p.enable ? 0 : 1;
    queue_task(r, task);
}

// All three members are required, whatever the command. For "close", ctx is the core and arg the
// socket id.
struct DebugParams {
    char* cmd;
    uint32_t ctx;
    int32_t arg;
};
const utcp_json_member_decoder kDebugDecoders[] = {
    {"cmd", offsetof(DebugParams, cmd), utcp_json_decode_string, false},
    {"ctx", offsetof(DebugParams, ctx), utcp_json_decode_uint32, false},
    {"arg", offsetof(DebugParams, arg), utcp_json_decode_int32, false},
};

void debug_command(utcp_jsonrpc_request* r, const DebugParams& p) {
    UTCP_NOTICELOG("debug req:%s\n", p.cmd);
    if (strcmp(p.cmd, "close") == 0) {
        // Closed on its own core, which owns the socket table.
        ctl_task* task = new_task(r, UTCP_CTL_DEBUG_CLOSE);
        if (task == nullptr) return;
        task->stream.core = p.ctx;
        task->stream.sockid = p.arg;
        queue_task(r, task);
        return;
    }
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    // A command other than "close" is answered with the result -1, not with a JSON-RPC error.
    utcp_json_write_int32(w, -1);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_rpc_debug(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    DebugParams p{};
    if (params == nullptr || utcp_json_decode_object(params, kDebugDecoders, std::size(kDebugDecoders), &p) != 0) {
        invalid_params(r);
    } else {
        debug_command(r, p);
    }
    // cmd is freed here in both cases, so debug_command may use it during the call but must not
    // hand the pointer to a task.
    free(p.cmd);
}

struct MethodsParams {
    bool current;
    bool include_aliases;
};
const utcp_json_member_decoder kMethodsDecoders[] = {
    {"current", offsetof(MethodsParams, current), utcp_json_decode_bool, true},
    {"include_aliases", offsetof(MethodsParams, include_aliases), utcp_json_decode_bool, true},
};

void utcp_rpc_get_methods(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    MethodsParams p{};
    // Parameters may be absent here: p then stays all false, which lists methods whatever the
    // state and leaves the aliases out.
    if (params != nullptr && utcp_json_decode_object(params, kMethodsDecoders, 2, &p) != 0) {
        UTCP_ERRLOG("utcp_json_decode_object failed\n");
        invalid_params(r);
        return;
    }
    const uint32_t state = utcp_rpc_get_state();
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_array_begin(w);
    for (utcp_rpc_method_entry* e = utcp_rpc_first_method(); e != nullptr; e = e->next) {
        if (e->alias_target != nullptr && !p.include_aliases) continue;
        // The same test as in utcp_jsonrpc_handler, written the other way round: each bit of state
        // must be allowed. With a mask of 3, state 1 gives 1 and is listed, state 4 gives 0 and is
        // skipped; state 0 skips nothing.
        if (p.current && (e->allowed_states & state) != state) continue;
        utcp_json_write_string(w, e->name);
    }
    utcp_json_write_array_end(w);
    utcp_jsonrpc_end_result(r, w);
}

void utcp_get_version(utcp_jsonrpc_request* r, const utcp_json_val* params) {
    if (params != nullptr) {
        utcp_jsonrpc_send_error_response(r, UTCP_JSONRPC_ERROR_INVALID_PARAMS,
                                         "utcp_get_version method requires no parameters");
        return;
    }
    utcp_json_writer* w = begin_result(r);
    if (w == nullptr) return;
    utcp_json_write_object_begin(w);
    // The version stands here twice, as one string and as separate fields; the two have to be
    // changed together.
    utcp_json_write_named_string(w, "version", "UTCP v1.0.0-pre");
    utcp_json_write_named_object_begin(w, "fields");
    utcp_json_write_named_uint32(w, "major", 1);
    utcp_json_write_named_uint32(w, "minor", 0);
    utcp_json_write_named_uint32(w, "patch", 0);
    utcp_json_write_named_string(w, "suffix", "-pre");
    utcp_json_write_object_end(w);
    utcp_json_write_object_end(w);
    utcp_jsonrpc_end_result(r, w);
}

}  // namespace

// Adds the counters of the configured cores to the caller's structures without clearing them, so a
// caller that wants a plain total passes zeroed ones. The cores may go on counting meanwhile.
void utcp_get_tcpip_stats(tcp_stats* tcp, utcp_ipv4_stats* ipv4, utcp_eth_stats* eth) {
    for (int i = 0; i < UTCP_MAX_CPUS && i < CPU_SETSIZE; i++) {
        if (!CPU_ISSET(i, &CONFIG.cpu_mask)) continue;
        // The acquire load makes what was written before the pointer's release store visible here,
        // so the counters are not read through a half-built manager. A configured core without a
        // manager adds nothing.
        const utcp_manager* m = g_utcp[i].load(std::memory_order_acquire);
        if (m == nullptr) continue;
        const tcp_stats& t = m->tcp_stat;
        tcp->tcp_in += relaxed(t.tcp_in);
        tcp->tcp_out += relaxed(t.tcp_out);
        tcp->xmit_queue_empty += relaxed(t.xmit_queue_empty);
        tcp->retransmits += relaxed(t.retransmits);
        tcp->no_snd_seg += relaxed(t.no_snd_seg);
        tcp->invalid_tcp_hdr += relaxed(t.invalid_tcp_hdr);
        tcp->invalid_tcp_cksum += relaxed(t.invalid_tcp_cksum);
        tcp->invalid_tcp_seq += relaxed(t.invalid_tcp_seq);
        tcp->full_peer_win += relaxed(t.full_peer_win);
        tcp->invalid_payload_len += relaxed(t.invalid_payload_len);
        const utcp_net_stats& n = m->nstat;
        ipv4->ipv4_out += relaxed(n.net_ipv4_out);
        ipv4->ipv4_in += relaxed(n.net_ipv4_in);
        ipv4->no_dmac += relaxed(n.net_ipv4no_dmac);
        ipv4->invalid_ipv4_cksum += relaxed(n.net_ipv4_invalid_cksum);
        ipv4->invalid_ipv4_hdr += relaxed(n.net_ipv4_invalid_hdr);
        ipv4->unknown_l4_pkts += relaxed(n.net_ipv4_unknown_l4_pkts);
        ipv4->ipv4_frag += relaxed(n.net_ipv4_frag);
        // The ARP paths keep no counters yet: arp_in and arp_out stay 0.
        eth->eth_in += relaxed(n.net_eth_in);
        eth->eth_out += relaxed(n.net_eth_out);
        eth->no_mbuf += relaxed(n.net_eth_no_mbuf);
        eth->unknown_l3_pkts += relaxed(n.net_eth_unknown_l3_pkts);
    }
}

void utcp_rpc_write_ip(utcp_json_writer* w, const char* name, uint32_t ip) {
    // ip is in network byte order, so its bytes in memory are the dotted parts from left to right
    // on any machine. Callers must not convert it to host order first.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
    utcp_json_write_named_string_fmt(w, name, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void utcp_rpc_write_mac(utcp_json_writer* w, const char* name, const uint8_t* m) {
    // m must point at six bytes. Each takes two digits, so 0x0a is written as 0a and the text is
    // 17 characters long.
    utcp_json_write_named_string_fmt(w, name, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The method list shows registration order: the table's order.
void utcp_stack_rpc_register_methods() {
    // Clients send these strings, and some differ from the function's name, as rpc_tcp_stats does
    // from utcp_rpc_tcpip_stats. The registry drops a name entered twice and
    // utcp_rpc_verify_methods then returns false.
    utcp_rpc_register_method("rpc_proc_tun", utcp_rpc_tcp_proc_tun, kStateMask);
    utcp_rpc_register_method("rpc_get_hw_stats", utcp_rpc_get_hw_stats, kStateMask);
    utcp_rpc_register_method("rpc_ifconfig", utcp_rpc_ifconfig, kStateMask);
    utcp_rpc_register_method("rpc_get_hw_xstats", utcp_rpc_get_hw_xstats, kStateMask);
    utcp_rpc_register_method("rpc_tcp_stats", utcp_rpc_tcpip_stats, kStateMask);
    utcp_rpc_register_method("rpc_dump_session", utcp_rpc_dump_session, kStateMask);
    utcp_rpc_register_method("rpc_dump_global_config", utcp_rpc_dump_global_config, kStateMask);
    utcp_rpc_register_method("rpc_dump_route_table", utcp_rpc_dump_route_table, kStateMask);
    utcp_rpc_register_method("rpc_dump_arp_table", utcp_rpc_dump_arp_table, kStateMask);
    utcp_rpc_register_method("rpc_get_cpu_usage", utcp_rpc_get_cpu_usage, kStateMask);
    utcp_rpc_register_method("rpc_log_stream", utcp_rpc_set_log_stream, kStateMask);
    utcp_rpc_register_method("rpc_echo", utcp_rpc_echo, kStateMask);
    utcp_rpc_register_method("rpc_sync_arp", utcp_rpc_sync_arp, kStateMask);
    utcp_rpc_register_method("rpc_get_mem_stats", utcp_rpc_get_mem_stats, kStateMask);
    utcp_rpc_register_method("rpc_dump_neigh", utcp_rpc_dump_neigh, kStateMask);
    utcp_rpc_register_method("rpc_pcap_create", utcp_rpc_pcap_create, kStateMask);
    utcp_rpc_register_method("rpc_pcap_destroy", utcp_rpc_pcap_destroy, kStateMask);
    utcp_rpc_register_method("rpc_pcap_list_caps", utcp_rpc_pcap_list_caps, kStateMask);
    utcp_rpc_register_method("rpc_pcap_list_sessions", utcp_rpc_pcap_list_sessions, kStateMask);
    utcp_rpc_register_method("rpc_debug", utcp_rpc_debug, kStateMask);
    utcp_rpc_register_method("rpc_get_flow_cnt", utcp_rpc_get_flow_cnt, kStateMask);
    utcp_rpc_register_method("rpc_monitor_stats", utcp_rpc_monitor_stats, kStateMask);
    utcp_rpc_register_method("rpc_get_methods", utcp_rpc_get_methods, kStateMask);
    utcp_rpc_register_method("utcp_get_version", utcp_get_version, kStateMask);
}

// The first argument is the current name, the second the deprecated one. Each target has to be in
// the table by now: the last two come from utcp_stack_rpc_register_methods, so that must run
// first, and the log methods must be registered too. A missing target gets no alias and makes
// utcp_rpc_verify_methods return false.
void utcp_stack_rpc_register_aliases() {
    utcp_rpc_register_alias_deprecated("log_set_print_level", "set_log_print_level");
    utcp_rpc_register_alias_deprecated("log_get_print_level", "get_log_print_level");
    utcp_rpc_register_alias_deprecated("log_set_level", "set_log_level");
    utcp_rpc_register_alias_deprecated("log_get_level", "get_log_level");
    utcp_rpc_register_alias_deprecated("log_set_flag", "set_log_flag");
    utcp_rpc_register_alias_deprecated("log_clear_flag", "clear_log_flag");
    utcp_rpc_register_alias_deprecated("log_get_flags", "get_log_flags");
    utcp_rpc_register_alias_deprecated("rpc_get_methods", "get_rpc_methods");
    utcp_rpc_register_alias_deprecated("utcp_get_version", "get_utcp_version");
}
