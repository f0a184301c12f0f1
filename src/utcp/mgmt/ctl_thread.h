// The control thread: management work that must not run on a core's loop
// (waiting for every core, walking the neighbour tables, creating capture
// sessions) is handed to the thread "utcp_ctl_thread" through the ring
// "ctl-thread-msg", and the thread writes the JSON-RPC answer itself.
#pragma once

#include <cstdint>

#include "utcp/mgmt/pcap.h"

struct utcp_jsonrpc_request;
struct rte_ring;

enum {
    UTCP_CTL_ECHO = 0,
    UTCP_CTL_CPU_USAGE = 1,
    UTCP_CTL_DUMP_NEIGH = 2,
    UTCP_CTL_SYNC_ARP = 3,
    UTCP_CTL_PCAP_CREATE = 4,
    // The flow count of every core, counted by each core itself: its flow
    // table is changed by its own loop only.
    UTCP_CTL_FLOW_CNT = 5,
    // Walks of the cores' streams, each run by the core itself (below); 7
    // stays unknown.
    UTCP_CTL_DUMP_SESSION = 8,
    UTCP_CTL_LOG_STREAM = 9,
    UTCP_CTL_DEBUG_CLOSE = 10,
};

// The data-plane command that counts the calling core's streams into
// *(uint32_t *)arg; registered before main.
constexpr int UTCP_DPCMD_FLOW_CNT = 1;
void sys_dpcmd_get_flow_cnt(void* arg);

struct utcp_json_writer;
// The argument of the stream commands, which the stack registers at its
// start (a stack without them answers as if no core had streams): each core
// writes or changes its own streams only.
constexpr int UTCP_DPCMD_DUMP_SESSION = 2;  // appends the core's session objects to w
constexpr int UTCP_DPCMD_LOG_STREAM = 3;    // sets log_stream of the stream with id
constexpr int UTCP_DPCMD_DEBUG_CLOSE = 4;   // closes socket sockid; its result
struct utcp_stream_cmd {
    utcp_json_writer* w;
    int32_t session_id;  // < 0: every stream, brief
    uint32_t id;
    uint8_t log_stream;
    int32_t sockid;
    int32_t result;
};

// Slots of the ring: a task more is refused.
constexpr unsigned UTCP_CTL_RING_SLOTS = 128;

// The parameters of a capture creation (type 4).
struct ctl_pcap_payload {
    uint32_t point;
    pcap_flow_spec filter;
    uint32_t cpu;
    char* bpf_str;  // owned: freed with the task
    char file[256];
};

// The parameters of the stream tasks (types 8 to 10).
struct ctl_stream_payload {
    int32_t session_id;
    uint32_t id;
    uint8_t log_stream;
    uint32_t core;
    int32_t sockid;
};

struct ctl_task {
    int32_t type;
    ctl_pcap_payload payload;
    ctl_stream_payload stream;
    utcp_jsonrpc_request* request;
};

// 0, or -1 (the ring or the thread could not be made; nothing is left).
int create_ctl_thread();
// Asks the thread to stop after the task in hand; it logs its clean-up line
// and drops what is queued, unanswered. kill_ctl_thread asks and joins.
void ctl_thread_request_stop();
void kill_ctl_thread();

// 0: the thread owns the task. -1: refused (no ring, null task, full ring, a
// failed wake-up); the caller still owns it.
int send_ctl_cmd(ctl_task* task);
// A zero-filled task, or null.
ctl_task* alloc_and_init_ctl_task(int32_t type, utcp_jsonrpc_request* request);
// Frees the record and the filter text it owns.
void free_ctl_task(ctl_task* task);
ctl_pcap_payload* ctl_task_payload(ctl_task* task);

// The ring, for tests: null while no thread runs.
rte_ring* ctl_thread_ring();
