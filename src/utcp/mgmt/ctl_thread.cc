// Runs one background thread that carries out queued management tasks and writes their JSON-RPC
// answers. A producer passes a ctl_task to send_ctl_cmd, which queues it on the ring and signals;
// ctl_rpc_handler takes it off, runs handle_ctl_request without the lock and frees the task. One
// mutex guards the ring pointer, the stop flag and the sleep, so a wake-up cannot slip past the
// thread. Tasks are accepted once create_ctl_thread has published the ring, and kill_ctl_thread
// joins the thread before it frees that ring.
#define UTCP_LOG_UNIT "ctl_thread.c"
#include "utcp/mgmt/ctl_thread.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <rte_errno.h>
#include <rte_hash.h>
#include <rte_lcore.h>
#include <rte_ring.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/mgmt/jsonrpc_limit.h"
#include "utcp/base/log.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/mgmt/stack_rpc.h"
#include "utcp/base/utcp_ctor.h"

namespace {

// The thread's sleep: statically initialised, so a producer may take it
// before any thread exists.
pthread_mutex_t g_ctl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ctl_cond = PTHREAD_COND_INITIALIZER;
// Written under the mutex by create/kill; read under it by producers.
rte_ring* g_ctl_ring = nullptr;
// Set by ctl_thread_request_stop and cleared by create_ctl_thread and, after the join, by
// kill_ctl_thread, so that a new thread does not quit at once.
bool g_ctl_stop = false;
pthread_t g_ctl_thread;
// Tells kill_ctl_thread whether there is a thread to join. It is read and written without the
// mutex, so create and kill must not run at the same time.
bool g_ctl_running = false;

// An index that matches no configured port gives an empty name, so a route on interface 7 then
// prints its out_if as "<7>".
const char* if_name_of(int32_t ifidx) {
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        if (CONFIG.eths[i].ifidx == ifidx) return CONFIG.eths[i].name;
    }
    return "";
}

void write_cpu_usage(utcp_json_writer* w) {
    // Static storage is shared between calls. That works because only the control thread gets
    // here, one task at a time; a second caller would need its own buffer.
    static uint32_t usage[UTCP_MAX_CPUS];
    memset(usage, 0, sizeof usage);
    pal_get_cpu_usage(usage);
    utcp_json_write_array_begin(w);
    for (int i = 0; i < UTCP_MAX_CPUS && i < CPU_SETSIZE; i++) {
        if (!CPU_ISSET(i, &CONFIG.cpu_mask)) continue;
        char name[16];
        snprintf(name, sizeof name, "cpu[%d]", i);
        utcp_json_write_object_begin(w);
        // Integer division drops the remainder: a reading of 4250 is written as 42.
        utcp_json_write_named_uint32(w, name, usage[i] / 100);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
}

// Neighbours and routes go into the same array, told apart by their keys: "ip" and "mac" for the
// first, "location", "destination" and so on for the second. The lambdas capture nothing, so the
// writer reaches them through arg.
void write_neigh(utcp_json_writer* w) {
    utcp_json_write_array_begin(w);
    utcp_neigh_walk(
        [](uint32_t ip, const uint8_t mac[6], void* arg) {
            auto* jw = static_cast<utcp_json_writer*>(arg);
            utcp_json_write_object_begin(jw);
            utcp_rpc_write_ip(jw, "ip", ip);
            utcp_rpc_write_mac(jw, "mac", mac);
            utcp_json_write_object_end(jw);
        },
        [](int bucket, int pos, const route_table* rt, void* arg) {
            auto* jw = static_cast<utcp_json_writer*>(arg);
            utcp_json_write_object_begin(jw);
            utcp_json_write_named_string_fmt(jw, "location", "table %d, entry location:%d", bucket, pos);
            utcp_rpc_write_ip(jw, "destination", rt->daddr);
            utcp_rpc_write_ip(jw, "getway", rt->gateway);
            utcp_rpc_write_ip(jw, "source", rt->saddr);
            utcp_rpc_write_ip(jw, "netmask", rt->mask);
            utcp_json_write_named_uint32(jw, "prefix", static_cast<uint32_t>(rt->prefix));
            utcp_json_write_named_string_fmt(jw, "out_if", "%s<%d>", if_name_of(rt->nif), rt->nif);
            utcp_json_write_object_end(jw);
        },
        w);
    utcp_json_write_array_end(w);
}

// One object per core of the stack's set that has a manager; a core whose
// context is not running counts as having no streams.
void write_flow_cnt(utcp_json_writer* w) {
    static uint32_t counts[UTCP_MAX_CPUS];
    // The buffer outlives the call, so without clearing it a slot that no core fills this time
    // would show the count of an earlier request.
    memset(counts, 0, sizeof counts);
    pal_dpcmd_run_on_cores(UTCP_DPCMD_FLOW_CNT, counts);
    utcp_json_write_array_begin(w);
    for (int i = 0; i < UTCP_MAX_CPUS && i < CPU_SETSIZE; i++) {
        // A skipped core leaves no placeholder, so an object's position in the array is not its
        // core number.
        if (!CPU_ISSET(i, &CONFIG.cpu_mask) || g_utcp[i].load(std::memory_order_acquire) == nullptr) continue;
        utcp_json_write_object_begin(w);
        utcp_json_write_named_uint32(w, "flow cnt", counts[i]);
        utcp_json_write_named_int32(w, "max flow", CONFIG.max_concurrency);
        utcp_json_write_object_end(w);
    }
    utcp_json_write_array_end(w);
}

// The range is checked before CPU_ISSET reads the mask, so callers may pass -1 for "no such core".
bool core_in_set(int core) {
    return core >= 0 && core < UTCP_MAX_CPUS && core < CPU_SETSIZE && CPU_ISSET(core, &CONFIG.cpu_mask);
}

// Runs a stream command on every core of the set, in ascending order, one
// core at a time (the dump's cores write into one answer). A core without a
// running context is skipped: it has no streams to show.
void run_on_each_core(uint8_t command, utcp_stream_cmd* cmd) {
    for (int i = 0; i < UTCP_MAX_CPUS; i++) {
        if (core_in_set(i)) pal_dpcmd_run_on_core(i, command, cmd);
    }
}

// Null (logged) when the request has no answer to start.
utcp_json_writer* begin_answer(utcp_jsonrpc_request* request) {
    utcp_json_writer* w = request != nullptr ? utcp_jsonrpc_begin_result(request) : nullptr;
    if (w == nullptr) UTCP_ERRLOG("failed to get json object\n");
    return w;
}

// Runs one task and leaves freeing it to the caller. Cases that break have begun an answer, which
// the shared call at the end completes. Cases that return, such as the ARP sync, an unknown type
// or an answer that could not begin, must not reach that call, because w is null there.
void handle_ctl_request(ctl_task* task) {
    utcp_json_writer* w = nullptr;
    switch (task->type) {
    case UTCP_CTL_ECHO:
        if ((w = begin_answer(task->request)) == nullptr) return;
        utcp_json_write_object_begin(w);
        utcp_json_write_named_string(w, "head", "hello utcp");
        utcp_json_write_object_end(w);
        break;
    case UTCP_CTL_CPU_USAGE:
        if ((w = begin_answer(task->request)) == nullptr) return;
        write_cpu_usage(w);
        break;
    case UTCP_CTL_DUMP_NEIGH:
        if ((w = begin_answer(task->request)) == nullptr) return;
        write_neigh(w);
        break;
    case UTCP_CTL_FLOW_CNT:
        if ((w = begin_answer(task->request)) == nullptr) return;
        write_flow_cnt(w);
        break;
    case UTCP_CTL_DUMP_SESSION: {
        if ((w = begin_answer(task->request)) == nullptr) return;
        utcp_stream_cmd cmd{};
        cmd.w = w;
        cmd.session_id = task->stream.session_id;
        utcp_json_write_array_begin(w);
        // The answer and its array are opened before the walk because the cores append their
        // session objects straight into w.
        run_on_each_core(UTCP_DPCMD_DUMP_SESSION, &cmd);
        utcp_json_write_array_end(w);
        break;
    }
    case UTCP_CTL_LOG_STREAM: {
        utcp_stream_cmd cmd{};
        cmd.id = task->stream.id;
        cmd.log_stream = task->stream.log_stream;
        // The change is made before the answer is begun, so it takes effect even when no answer
        // can be started. The reply is true whether or not a core had the stream.
        run_on_each_core(UTCP_DPCMD_LOG_STREAM, &cmd);
        if ((w = begin_answer(task->request)) == nullptr) return;
        utcp_json_write_bool(w, true);
        break;
    }
    case UTCP_CTL_DEBUG_CLOSE: {
        utcp_stream_cmd cmd{};
        cmd.sockid = task->stream.sockid;
        // A core outside the set or without a running context closes
        // nothing.
        cmd.result = -1;
        // The core arrives as an unsigned number from the request. It is compared before the cast,
        // so 4294967295 becomes -1, core_in_set refuses it and the result stays -1.
        const int core = task->stream.core < UTCP_MAX_CPUS ? static_cast<int>(task->stream.core) : -1;
        if (core_in_set(core)) pal_dpcmd_run_on_core(core, UTCP_DPCMD_DEBUG_CLOSE, &cmd);
        if ((w = begin_answer(task->request)) == nullptr) return;
        utcp_json_write_int32(w, cmd.result);
        break;
    }
    case UTCP_CTL_SYNC_ARP:
        sync_arp_neighbour();
        return;
    case UTCP_CTL_PCAP_CREATE: {
        ctl_pcap_payload* p = &task->payload;
        const int rc = create_pcap_session(static_cast<int>(p->point), p->file, &p->filter,
                                           static_cast<int>(p->cpu), p->bpf_str);
        free(p->bpf_str);
        // The task still owns this pointer, and free_ctl_task frees it again after the handler
        // returns. Null makes that second free do nothing.
        p->bpf_str = nullptr;
        if ((w = begin_answer(task->request)) == nullptr) return;
        utcp_json_write_int32(w, rc);
        break;
    }
    default:
        return;
    }
    utcp_jsonrpc_end_result(task->request, w);
}

// The thread's end: what is queued is dropped unanswered.
void ctl_rpc_clenaup() {
    UTCP_NOTICELOG("cleanup ctl rpc thread\n");
    void* obj = nullptr;
    while (rte_ring_dequeue(g_ctl_ring, &obj) == 0) free_ctl_task(static_cast<ctl_task*>(obj));
}

// The loop of the thread: sleep, check for a stop, take one task, run it. The task belongs to this
// thread from the dequeue until free_ctl_task.
void* ctl_rpc_handler(void*) {
    for (;;) {
        pthread_mutex_lock(&g_ctl_mutex);
        // The ring is checked before sleeping because a condition variable does not remember
        // signals. A task queued while the previous one was being handled has already sent its
        // signal, and a plain wait would leave it lying there.
        if (!g_ctl_stop && (g_ctl_ring == nullptr || rte_ring_empty(g_ctl_ring))) {
            pthread_cond_wait(&g_ctl_cond, &g_ctl_mutex);
        }
        // Checked before every task, so a stop leaves the queue untouched.
        if (g_ctl_stop) {
            ctl_rpc_clenaup();
            pthread_mutex_unlock(&g_ctl_mutex);
            return nullptr;
        }
        void* obj = nullptr;
        // A wake-up without a task, which POSIX permits, ends here: it is logged and the loop goes
        // back to sleep.
        if (g_ctl_ring == nullptr || rte_ring_dequeue(g_ctl_ring, &obj) != 0) {
            UTCP_ERRLOG("error dequeue ctl cmd\n");
            pthread_mutex_unlock(&g_ctl_mutex);
            continue;
        }
        // Released before the task runs, since handling may wait for other cores and producers
        // would otherwise block in send_ctl_cmd all that time.
        pthread_mutex_unlock(&g_ctl_mutex);
        ctl_task* task = static_cast<ctl_task*>(obj);
        handle_ctl_request(task);
        free_ctl_task(task);
    }
}

}  // namespace

int create_ctl_thread() {
    // With RING_F_EXACT_SZ the ring holds all 128 tasks; a plain DPDK ring of 128 slots would hold
    // only 127.
    rte_ring* ring = rte_ring_create("ctl-thread-msg", UTCP_CTL_RING_SLOTS, SOCKET_ID_ANY, RING_F_EXACT_SZ);
    if (ring == nullptr) {
        UTCP_ERRLOG("ctl msg ring creation failed\n");
        return -1;
    }
    pthread_mutex_lock(&g_ctl_mutex);
    // Published before the thread starts, so the thread finds its ring on the first pass.
    g_ctl_ring = ring;
    g_ctl_stop = false;
    pthread_mutex_unlock(&g_ctl_mutex);
    const int err = pthread_create(&g_ctl_thread, nullptr, ctl_rpc_handler, nullptr);
    if (err != 0) {
        UTCP_ERRLOG("thread creation failed, err: 0x%x\n", err);
        pthread_mutex_lock(&g_ctl_mutex);
        // Withdrawn under the mutex before the ring is freed, so that no producer can still
        // enqueue into freed memory.
        g_ctl_ring = nullptr;
        pthread_mutex_unlock(&g_ctl_mutex);
        rte_ring_free(ring);
        return -1;
    }
    // The name has 15 characters, the most Linux allows besides the terminating null; a longer one
    // would be refused and the thread left without it.
    pthread_setname_np(g_ctl_thread, "utcp_ctl_thread");
    g_ctl_running = true;
    return 0;
}

// Flag and signal are set under the mutex, so they cannot fall between the thread's check and its
// wait, where the signal would be lost and a later join would hang.
void ctl_thread_request_stop() {
    pthread_mutex_lock(&g_ctl_mutex);
    g_ctl_stop = true;
    pthread_cond_signal(&g_ctl_cond);
    pthread_mutex_unlock(&g_ctl_mutex);
}

// Does nothing when no thread runs, so a repeated call is harmless. The order matters: join, so
// the thread no longer uses the ring; withdraw the pointer, so producers are refused; only then
// free the ring.
void kill_ctl_thread() {
    if (!g_ctl_running) return;
    ctl_thread_request_stop();
    pthread_join(g_ctl_thread, nullptr);
    g_ctl_running = false;
    pthread_mutex_lock(&g_ctl_mutex);
    rte_ring* ring = g_ctl_ring;
    g_ctl_ring = nullptr;
    g_ctl_stop = false;
    pthread_mutex_unlock(&g_ctl_mutex);
    rte_ring_free(ring);
}

// The mutex is held from the ring check to the signal, so the ring cannot be withdrawn and freed
// in between, and the thread cannot miss the new task.
int send_ctl_cmd(ctl_task* task) {
    pthread_mutex_lock(&g_ctl_mutex);
    if (g_ctl_ring == nullptr) {
        pthread_mutex_unlock(&g_ctl_mutex);
        UTCP_WARNLOG("ctl msg ring not initalized\n");
        return -1;
    }
    if (task == nullptr) {
        pthread_mutex_unlock(&g_ctl_mutex);
        return -1;
    }
    if (rte_ring_enqueue(g_ctl_ring, task) != 0) {
        pthread_mutex_unlock(&g_ctl_mutex);
        // A peer can repeat this as fast as it sends requests.
        UTCP_LIMITED_LOG(UTCP_LOG_WARN, "ctl msg ring is full\n");
        return -1;
    }
    if (pthread_cond_signal(&g_ctl_cond) != 0) {
        // The task is queued: only the thread may take it now, so the
        // caller must not free it. A signal does not fail on Linux.
        pthread_mutex_unlock(&g_ctl_mutex);
        UTCP_WARNLOG("unable to wakeup ctl rpc thread\n");
        return 0;
    }
    pthread_mutex_unlock(&g_ctl_mutex);
    return 0;
}

// The zero fill matters for clean-up: bpf_str starts as null, so free_ctl_task also works on a
// task whose payload was never filled in. The request is stored as a bare pointer, which
// free_ctl_task does not release.
ctl_task* alloc_and_init_ctl_task(int32_t type, utcp_jsonrpc_request* request) {
    auto* task = static_cast<ctl_task*>(calloc(1, sizeof(ctl_task)));
    if (task == nullptr) return nullptr;
    task->type = type;
    task->request = request;
    return task;
}

void free_ctl_task(ctl_task* task) {
    if (task == nullptr) return;
    free(task->payload.bpf_str);
    free(task);
}

// Counts for the core it runs on. A core number outside the table, a core without a manager or a
// manager without a flow table yields 0 instead of leaving the slot unwritten.
void sys_dpcmd_get_flow_cnt(void* arg) {
    const int core = utcp_get_current_core();
    utcp_manager* mgr = core >= 0 && core < UTCP_MAX_CPUS ? g_utcp[core].load(std::memory_order_acquire) : nullptr;
    if (arg == nullptr) return;
    *static_cast<uint32_t*>(arg) =
        mgr != nullptr && mgr->tcp_flow_table != nullptr ? static_cast<uint32_t>(rte_hash_count(mgr->tcp_flow_table)) : 0;
}

ctl_pcap_payload* ctl_task_payload(ctl_task* task) { return &task->payload; }

// The mutex covers only the reading of the pointer. The caller must not use the ring after
// kill_ctl_thread, which frees it.
rte_ring* ctl_thread_ring() {
    pthread_mutex_lock(&g_ctl_mutex);
    rte_ring* r = g_ctl_ring;
    pthread_mutex_unlock(&g_ctl_mutex);
    return r;
}

// The stack's management methods and the aliases register from this unit,
// which every stack links (utcp_init starts the thread).
UTCP_CONSTRUCTOR(UTCP_CTOR_RPC_STACK_METHODS) static void utcp_ctl_register_stack_methods() {
    utcp_stack_rpc_register_methods();
    // The command table is constant-initialised: no order to wait for.
    sys_dpcmd_register(UTCP_DPCMD_FLOW_CNT, sys_dpcmd_get_flow_cnt);
}
UTCP_CONSTRUCTOR(UTCP_CTOR_RPC_ALIASES) static void utcp_ctl_register_aliases() { utcp_stack_rpc_register_aliases(); }
