// Brings the user-space TCP stack up and down and drives it on each core. utcp_init loads the
// configuration, starts the management server, splits queues and ports into one layout entry per
// core, then sets up devices, tables and the control thread. Only after that can
// utcp_create_context take an entry and build a core's manager, which jxtcp_run_stack finds
// through g_pctx and turns: receive, timers, events, requests, send. One running core is the
// master and also does the ARP timer and server polling. utcp_destroy_context undoes one core,
// utcp_destroy the process.
#define UTCP_LOG_UNIT "utcp_core.c"
#include "utcp/stack/stack.h"

#include <pthread.h>
#include <rte_config.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "utcp/stack/app_requests.h"
#include "utcp/net/arp.h"
#include "utcp/mgmt/ctl_thread.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/net/eth.h"
#include "utcp/stack/epoll.h"
#include "utcp/port/flow.h"
#include "utcp/mgmt/jsonrpc.h"
#include "utcp/base/log.h"
#include "utcp/port/lport.h"
#include "utcp/base/memory_mgt.h"
#include "utcp/config/neighbour.h"
#include "utcp/mgmt/pcap.h"
#include "utcp/stack/socket_table.h"
#include "utcp/stack/stream_cmds.h"
#include "utcp/tcp/tcp_out.h"
#include "utcp/tcp/tcp_stream.h"
#include "utcp/tcp/tcp_stream_queue.h"
#include "utcp/tcp/tcp_timer.h"
#include "utcp/tcp/tcp_zc_buffer.h"
#include "utcp/stack/utcp_api.h"
#include "utcp/base/utcp_clock.h"

namespace {

// Running flags, one per core: 1 while the core has a live context. Written
// by the core's own thread, read by others (the master hand-over).
std::atomic<int32_t> g_running[UTCP_MAX_CPUS];
// The next layout entry to hand out, and the master core; both change under
// the layout lock only, so that concurrent creations agree on them. A mutex:
// it is taken once per context's creation and destruction.
std::mutex g_layout_lock;
int32_t g_layout_next = 0;
// -1 until the first layout entry is taken; from then on it holds a core id and is not set back to
// -1.
std::atomic<int32_t> g_master{-1};

// The range is tested first, so a negative id or one at or past CPU_SETSIZE is simply not in the
// mask.
bool CoreInMask(int cpu) {
    return cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &CONFIG.cpu_mask);
}

// The NUMA node of a core's memory (any for a core outside DPDK's table).
int CoreSocket(int cpu) {
    int socket = utcp_get_socket_id(cpu);
    return socket >= 0 ? socket : SOCKET_ID_ANY;
}

// Null once utcp_free_layout has run; utcp_create_context takes null to mean that the stack is not
// initialised.
nic_q_layout* Layout() { return static_cast<nic_q_layout*>(CONFIG.nic_q_tcp_layout); }

// The largest power of two not above v (1 for 0 and 1).
uint16_t FloorPow2(uint16_t v) {
    // Comparing with v / 2 rather than doubling b first keeps b inside 16 bits: for 65535 the loop
    // stops at 32768. For 21504, 8192 is still at most 10752, so b becomes 16384 and the loop
    // ends.
    uint16_t b = 1;
    while (b <= v / 2) b = static_cast<uint16_t>(b * 2);
    return b;
}

}  // namespace

// ---- queues and port ranges --------------------------------------------------

int utcp_hwq_and_tcp_port_assign() {
    // The table is built in a local pointer and stored in CONFIG only when complete, so a failure
    // leaves the configuration's pointer as it was. The cpu field of each entry stays zero here;
    // TakeLayoutEntry fills it when a core claims the entry.
    const int cores = CONFIG.num_cores;
    const int queues = CONFIG.hw_queue_num;
    // Also guards the divisions by cores below.
    if (cores < 1) return -1;
    auto* layout = static_cast<nic_q_layout*>(calloc(static_cast<size_t>(cores), sizeof(nic_q_layout)));
    if (layout == nullptr) {
        UTCP_ERRLOG("out of memory, failed to calloc nic_q_tcp_layout memory.\n");
        return -1;
    }
    int per_core = queues / cores;
    // Each core must own at least one queue, so fewer queues than cores is refused rather than
    // leaving a core with none.
    if (per_core == 0) {
        UTCP_ERRLOG("nic hw queue num(%u) less-than cpu num(%u).\n", static_cast<unsigned>(queues),
                    static_cast<unsigned>(cores));
        free(layout);
        return -1;
    }
    // Rounded up so that the remainder is handed out too. With 8 queues and 3 cores per_core is 3:
    // entry 0 gets queues 0, 3, 6, entry 1 gets 1, 4, 7, and entry 2 gets 2, 5.
    if (queues % cores != 0) per_core++;
    // The quotient's low 16 bits, as the range's ports are 16-bit.
    auto share = static_cast<uint16_t>((CONFIG.port_max - CONFIG.port_min + 1) / cores);
    // A power of two gives every core a block of the same size; the ports above the last block go
    // to no core.
    const uint16_t block = FloorPow2(share);
    // With either hash setting on, the entries all carry the full port range and overlap;
    // otherwise their blocks are disjoint.
    const bool whole = CONFIG.s_hash != 0 || CONFIG.qelpo_hash != 0;
    for (int i = 0; i < cores; i++) {
        nic_q_layout& e = layout[i];
        uint16_t n = 0;
        // The second condition keeps n inside the fixed queues array; queues past that limit are
        // not assigned.
        for (int j = 0; j < per_core && n < UTCP_MAX_HW_QUEUES; j++) {
            int q = i + j * cores;
            // Only the rounded-up last round can pass the end, as with queue 8 of 8 for entry 2 in
            // the example above.
            if (q >= queues) break;
            e.queues[n++] = static_cast<uint16_t>(q);
        }
        e.queue_cnt = n;
        if (whole) {
            e.port_min = static_cast<uint16_t>(CONFIG.port_min);
            e.port_max = static_cast<uint16_t>(CONFIG.port_max);
        } else {
            // For ports 1024 to 65535 and 3 cores the share is 21504 and the block 16384: entry 0
            // gets 1024-17407, entry 1 17408-33791, entry 2 33792-50175. Both bounds are
            // inclusive.
            e.port_min = static_cast<uint16_t>(CONFIG.port_min + i * block);
            e.port_max = static_cast<uint16_t>(CONFIG.port_min + (i + 1) * block - 1);
        }
    }
    CONFIG.nic_q_tcp_layout = layout;
    return 0;
}

// Can be called with no layout or twice, since free accepts null and the pointer is cleared.
// Contexts hold copies of their entries, so they do not depend on the table once created.
void utcp_free_layout() {
    free(CONFIG.nic_q_tcp_layout);
    CONFIG.nic_q_tcp_layout = nullptr;
}

// ---- per-core contexts -------------------------------------------------------

int utcp_master_core() { return g_master.load(std::memory_order_acquire); }

// The range check comes before the index, so any integer may be asked about.
bool utcp_core_running(int cpu) {
    return cpu >= 0 && cpu < UTCP_MAX_CPUS && g_running[cpu].load(std::memory_order_acquire) != 0;
}

namespace {

// Fixed, unlike the other request queues, whose size follows max_concurrency.
constexpr int kConnectQueueSize = 10240;

// The eight request queues, in creation order; 0 or -1 (logged).
int CreateRequestQueues(utcp_manager* mgr, int entries) {
    // Pairs each manager field with its size and message, so that one loop can create them. The
    // internal rings have another type and creator and are made one by one below.
    struct {
        stream_ring** q;
        int size;
        const char* message;
    } const shared[] = {
        {&mgr->connectq, kConnectQueueSize, "Failed to create connect queue.\n"},
        {&mgr->sendq, entries, "Failed to create send queue.\n"},
        {&mgr->ackq, entries, "Failed to create ack queue.\n"},
        {&mgr->closeq, entries, "Failed to create close queue.\n"},
    };
    for (const auto& q : shared) {
        *q.q = CreateStreamQueue(q.size);
        // The queues already made stay in the manager; ReleaseManager frees them when the caller
        // gives up.
        if (*q.q == nullptr) {
            UTCP_ERRLOG("%s", q.message);
            return -1;
        }
    }
    mgr->closeq_int = CreateInternalStreamQueue(entries);
    if (mgr->closeq_int == nullptr) {
        UTCP_ERRLOG("Failed to create close queue.\n");
        return -1;
    }
    mgr->resetq = CreateStreamQueue(entries);
    if (mgr->resetq == nullptr) {
        UTCP_ERRLOG("Failed to create reset queue.\n");
        return -1;
    }
    mgr->resetq_int = CreateInternalStreamQueue(entries);
    if (mgr->resetq_int == nullptr) {
        UTCP_ERRLOG("Failed to create reset queue.\n");
        return -1;
    }
    mgr->destroyq = CreateStreamQueue(entries);
    if (mgr->destroyq == nullptr) {
        UTCP_ERRLOG("Failed to create destroy queue.\n");
        return -1;
    }
    return 0;
}

void FreeRequestQueues(utcp_manager* mgr) {
    for (stream_ring** q : {&mgr->connectq, &mgr->sendq, &mgr->ackq, &mgr->closeq, &mgr->resetq, &mgr->destroyq}) {
        DestroyStreamQueue(*q);
        *q = nullptr;
    }
    for (internal_stream_ring** q : {&mgr->closeq_int, &mgr->resetq_int}) {
        DestroyInternalStreamQueue(*q);
        *q = nullptr;
    }
}

// Frees whatever of the core's stack exists; each part may be missing.
void ReleaseManager(thread_context* ctx) {
    // Used both for a failed creation and for an ordinary destroy. ctx itself is not freed: it
    // belongs to the caller, which still needs it afterwards.
    utcp_manager* mgr = ctx->mtcp;
    if (mgr == nullptr) return;
    // iom is null when creation failed before the I/O step. The handle is released while ctx->mtcp
    // is still set and the pools still exist.
    if (mgr->iom != nullptr && mgr->iom->release_handle != nullptr) mgr->iom->release_handle(ctx);
    // Session resources are given back before the pools below are destroyed, because afterwards
    // there would be no pool to return them to.
    tcp_free_all_session_resource(mgr);
    FreeRequestQueues(mgr);
    FreeTCPSenders(mgr);
    DestroyRTOHashstore(mgr->rto_store);
    mgr->rto_store = nullptr;
    ephemeral_port_fini(mgr);
    for (rte_mempool* pool : {mgr->flow_pool, mgr->rv_pool, mgr->sv_pool}) {
        if (pool != nullptr) MPDestroy(pool);
    }
    if (mgr->tcp_flow_table != nullptr) jxtcp_flow_hash_destroy(mgr->tcp_flow_table);
    if (mgr->listener_table != nullptr) jxtcp_flow_hash_destroy(mgr->listener_table);
    utcp_epoll_map_free(mgr);
    utcp_socket_table_free(mgr);
    // The global pointer is withdrawn before the memory goes, so a lookup made from here on finds
    // null instead of a destroyed manager.
    g_utcp[ctx->cpu].store(nullptr, std::memory_order_release);
    // The manager was made with placement new in DPDK memory, so its destructor is called by hand
    // and the memory returned with rte_free, not delete.
    mgr->~utcp_manager();
    rte_free(mgr);
    ctx->mtcp = nullptr;
}

// Builds the core's manager into ctx->mtcp: 0 or -1 (what was made stays
// for ReleaseManager).
int InitializeUTCPManager(thread_context* ctx) {
    // Each step returns at its first failure without undoing the earlier ones. That works because
    // the manager is hooked into ctx->mtcp before anything else is made, which lets ReleaseManager
    // find whatever exists.
    const int cpu = ctx->cpu;
    const int socket = CoreSocket(cpu);
    void* mem = rte_zmalloc_socket("utcp_manager", sizeof(utcp_manager), RTE_CACHE_LINE_SIZE, socket);
    if (mem == nullptr) {
        UTCP_ERRLOG("Failed to allocate utcp_manager.\n");
        return -1;
    }
    // The memory is already zeroed; placement new is still needed to start the lifetime of the
    // members, atomics among them.
    auto* mgr = new (mem) utcp_manager();
    mgr->cpu = cpu;
    mgr->ctx = ctx;
    ctx->mtcp = mgr;
    g_utcp[cpu].store(mgr, std::memory_order_release);

    // One number sizes the flow and listener tables, the three pools and the request queues except
    // connectq. It is read once here, so a later utcp_setconf does not resize a core already
    // built.
    const auto entries = static_cast<uint32_t>(CONFIG.max_concurrency);
    char name[RTE_MEMPOOL_NAMESIZE];
    // The core number in the name keeps the objects of different cores apart, as DPDK looks its
    // objects up by name. The same buffer is reused for each name below.
    snprintf(name, sizeof(name), "tcp_flow_hash_%d", cpu);
    mgr->tcp_flow_table = jxtcp_flow_hash_create(name, entries, UTCP_FLOW_KEY_LEN, nullptr);
    if (mgr->tcp_flow_table == nullptr) {
        UTCP_ERRLOG("Falied to allocate tcp flow table.\n");
        return -1;
    }
    snprintf(name, sizeof(name), "tcp_listener_%d", cpu);
    // Unlike the flow table, which passes null, the listener table brings its own compare function
    // and uses a different key length.
    mgr->listener_table = jxtcp_flow_hash_create(name, entries, UTCP_LISTENER_KEY_LEN, jxtcp_listerner_cmp);
    if (mgr->listener_table == nullptr) {
        UTCP_ERRLOG("Failed to allocate listener table.\n");
        return -1;
    }
    snprintf(name, sizeof(name), "flow_pool_%d", cpu);
    // The last argument is the pool's total size in bytes, not a count: room for one tcp_stream
    // per possible connection. The receive and send variable pools below follow the same rule.
    mgr->flow_pool = MPCreate(name, sizeof(tcp_stream), sizeof(tcp_stream) * static_cast<size_t>(entries));
    if (mgr->flow_pool == nullptr) {
        UTCP_ERRLOG("Failed to allocate tcp flow pool.\n");
        return -1;
    }
    snprintf(name, sizeof(name), "rv_pool_%d", cpu);
    mgr->rv_pool = MPCreate(name, sizeof(tcp_recv_vars), sizeof(tcp_recv_vars) * static_cast<size_t>(entries));
    if (mgr->rv_pool == nullptr) {
        UTCP_ERRLOG("Failed to allocate tcp recv variable pool.\n");
        return -1;
    }
    snprintf(name, sizeof(name), "sv_pool_%d", cpu);
    mgr->sv_pool = MPCreate(name, sizeof(tcp_send_vars), sizeof(tcp_send_vars) * static_cast<size_t>(entries));
    if (mgr->sv_pool == nullptr) {
        UTCP_ERRLOG("Failed to allocate tcp send variable pool.\n");
        return -1;
    }
    InitializeTCPStreamManager();
    if (utcp_socket_table_init(mgr) != 0) return -1;
    if (utcp_epoll_map_init(mgr) != 0) return -1;
    if (CreateRequestQueues(mgr, static_cast<int>(entries)) != 0) return -1;
    if (InitTCPSenders(mgr) != 0) return -1;
    mgr->rto_store = InitRTOHashstore();
    if (mgr->rto_store == nullptr) return -1;
    if (ephemeral_port_init(mgr) != 0) return -1;
    return 0;
}

// Steps 6 to 9 of a context's creation: the core's stack, its I/O state and
// the socket-map lock. 0 or -1 (everything made is released).
int UTCPInitThread(thread_context* ctx) {
    // Whatever step fails, control falls through to the single release below, so the later steps
    // are guarded by rc. ctx is left for the caller to free.
    int rc = InitializeUTCPManager(ctx);
    if (rc != 0) UTCP_ERRLOG("Failed to initialize utcp manager.\n");
    // Null when even the manager's memory could not be had; it is used only where rc is still 0.
    utcp_manager* mgr = ctx->mtcp;
    if (rc == 0) {
        // Set before init_handle runs, so that after a failed init ReleaseManager still calls
        // release_handle for what was partly made.
        mgr->iom = &dpdk_module_func;
        if (mgr->iom->init_handle(ctx) < 0) {
            UTCP_ERRLOG("Failed to initialize dpdk handle.\n");
            rc = -1;
        }
    }
    if (rc == 0) {
        if (pthread_mutex_init(&ctx->smap_lock, nullptr) != 0) {
            UTCP_ERRLOG("Failed to initialize of ctx->smap_lock\n");
            rc = -1;
        } else {
            // Tells utcp_destroy_context that there is a mutex to destroy.
            ctx->smap_lock_ready = true;
        }
    }
    if (rc != 0) {
        ReleaseManager(ctx);
        return -1;
    }
    // The context is published only now, when nothing more can fail. jxtcp_run_stack and
    // utcp_destroy_context reach the core through this pointer.
    g_pctx[ctx->cpu] = ctx;
    UTCP_NOTICELOG("CPU %d: initialization finished.\n", ctx->cpu);
    mgr->dpcmd.store(UTCP_DPCMD_NONE, std::memory_order_release);
    mgr->cpu_busy = 0;
    mgr->cpu_busy_cycles = 0;
    mgr->cpu_idle_cycles = 0;
    mgr->cpu_last_tsc = 0;
    mgr->running.store(1, std::memory_order_release);
    // From here a grace period waits for this core, which reports itself quiescent at the end of
    // each turn of the run loop. DestroyCoreStack unregisters it again.
    pal_rcu_register(ctx->cpu);
    return 0;
}

// The next layout entry for the core, marked running (and master when none
// is yet): its index, or -1 when every entry is taken. The table has
// num_cores entries and the counter never goes back.
int TakeLayoutEntry(nic_q_layout* layout, int cpu, bool* master) {
    // Entries are handed out in order of creation, not by core number: if core 5 is created first,
    // it gets entry 0. Callers must have checked cpu against UTCP_MAX_CPUS, as it indexes
    // g_running.
    std::lock_guard<std::mutex> lock(g_layout_lock);
    if (g_layout_next >= CONFIG.num_cores) return -1;
    const int idx = g_layout_next++;
    layout[idx].cpu = static_cast<uint16_t>(cpu);
    // Set before the core's stack exists; utcp_create_context clears it again if building the
    // stack fails.
    g_running[cpu].store(1, std::memory_order_release);
    // Relaxed is enough for this read, since the master changes only under the lock held here.
    if (g_master.load(std::memory_order_relaxed) == -1) {
        g_master.store(cpu, std::memory_order_release);
        *master = true;
    }
    return idx;
}

}  // namespace

// Call it on the thread that will run the core, as pthread_self is recorded as the context's
// thread. The handle returned is the caller's until utcp_destroy_context frees it.
mctx* utcp_create_context(int cpu) {
    // The per-core tables hold 256 entries and DPDK numbers its cores below
    // RTE_MAX_LCORE: a core beyond either could never be indexed safely.
    if (cpu < 0 || cpu >= UTCP_MAX_CPUS || cpu >= RTE_MAX_LCORE) {
        UTCP_ERRLOG("invalid cpu:%d\n", cpu);
        return nullptr;
    }
    if (!CoreInMask(cpu)) {
        UTCP_ERRLOG("Failed initialize new utcp context. Requested cpu id %d not int core mask %d configured to use.\n",
                    cpu, CONFIG.num_cores);
        return nullptr;
    }
    nic_q_layout* layout = Layout();
    if (layout == nullptr) {
        UTCP_ERRLOG("Failed initialize new utcp context on cpu %d: the stack is not initialised.\n", cpu);
        return nullptr;
    }
    // Allocated before an entry is taken, because an entry cannot be given back: running out of
    // memory here costs no layout entry.
    auto* handle = static_cast<mctx*>(calloc(1, sizeof(mctx)));
    if (handle == nullptr) {
        UTCP_ERRLOG("Failed to allocate memory for utcp_context.\n");
        return nullptr;
    }
    bool master = false;
    const int idx = TakeLayoutEntry(layout, cpu, &master);
    if (idx < 0) {
        UTCP_ERRLOG("Failed initialize new utcp context. Requested cpu id %d: all %d layout entries are taken.\n", cpu,
                    CONFIG.num_cores);
        free(handle);
        return nullptr;
    }
    const nic_q_layout& e = layout[idx];
    handle->cpu = cpu;
    handle->queue_cnt = e.queue_cnt;
    // The whole array is copied; only the first queue_cnt elements carry queues, the rest are zero
    // from the table's calloc.
    memcpy(handle->queues, e.queues, sizeof(handle->queues));
    handle->port_min = e.port_min;
    handle->port_max = e.port_max;
    // The common difference is num_cores because entry i owns queues i, i + num_cores and so on.
    // For entry 1 of 3 with 8 queues the line shows first 1, difference 3, last 7.
    UTCP_NOTICELOG(
        "Creating utcp thread context on cpu %d; total q cnt:%d, first q:%d,  common difference:%d, last q:%d, tcp port "
        "range %u-%u\n",
        cpu, e.queue_cnt, e.queue_cnt > 0 ? e.queues[0] : -1, CONFIG.num_cores,
        e.queue_cnt > 0 ? e.queues[e.queue_cnt - 1] : -1, e.port_min, e.port_max);
    if (master) UTCP_NOTICELOG("CPU %d is now the master thread.\n", cpu);

    const int socket = CoreSocket(cpu);
    // Zeroed memory matters: no constructor is run for the context, so mtcp starts null and
    // smap_lock_ready false only because of it.
    void* mem = rte_zmalloc_socket("thread_context", sizeof(thread_context), RTE_CACHE_LINE_SIZE, socket);
    int rc = 0;
    if (mem == nullptr) {
        UTCP_ERRLOG("Failed to allocate utcp context.\n");
        rc = -1;
    } else {
        auto* ctx = static_cast<thread_context*>(mem);
        ctx->cpu = cpu;
        ctx->queue_cnt = e.queue_cnt;
        memcpy(ctx->queues, e.queues, sizeof(ctx->queues));
        ctx->port_min = e.port_min;
        ctx->port_max = e.port_max;
        ctx->thread = pthread_self();
        rc = UTCPInitThread(ctx);
        // UTCPInitThread has already released the manager and left g_pctx unset, so only the bare
        // context remains.
        if (rc != 0) rte_free(ctx);
    }
    if (rc != 0) {
        UTCP_NOTICELOG("UTCP thread %d finished.\n", cpu);
        UTCP_ERRLOG("error init utcp thread\n");
        // The entry stays taken and the master choice stands; the core is
        // not running.
        g_running[cpu].store(0, std::memory_order_release);
        free(handle);
        return nullptr;
    }
    return handle;
}

namespace {

// Hands the master role to the lowest-numbered other running core; with
// none the master stays.
void HandOverMaster(int cpu) {
    // The same lock as in TakeLayoutEntry, so a context being created at the same moment cannot
    // pick a master in between.
    std::lock_guard<std::mutex> lock(g_layout_lock);
    if (g_master.load(std::memory_order_relaxed) == cpu) {
        // With cores 2, 5 and 7 running and master 2 leaving, core 5 takes over. The caller has
        // already cleared its own running flag.
        for (int c = 0; c < UTCP_MAX_CPUS; c++) {
            if (c != cpu && g_running[c].load(std::memory_order_acquire) != 0) {
                g_master.store(c, std::memory_order_release);
                UTCP_NOTICELOG("CPU %d is now the master thread.\n", c);
                break;
            }
        }
    }
}

// The stream sockets the application left open are closed as it would
// close them, so that their streams take the ordinary way out.
void CloseRemainingSockets(mctx* handle, utcp_manager* mgr, bool exiting) {
    if (mgr->smap == nullptr) return;
    for (int id = 0; id < mgr->smap_size; id++) {
        const sock_slot& s = mgr->smap[id];
        // Listeners always: their records and queues would be lost with the
        // table, and a blocked acceptor must not sleep for ever.
        if (s.type == UTCP_SOCK_LISTENER) {
            UTCP_ERRLOG("Closing remaining listener %d\n", id);
            utcp_close_listener_at_destroy(handle, id);
            continue;
        }
        // An exiting core closes its listeners only; its open streams are left to
        // DestroyResidueFlows, which the caller runs next.
        if (exiting || s.type != UTCP_SOCK_STREAM) continue;
        UTCP_ERRLOG("Closing remaining socket %d (%s)\n", id, TCPStateToString(s.stream));
        utcp_close(handle, id);
    }
}

// The order matters: close the sockets, destroy the remaining streams, mark the context done, stop
// counting as running, pass on the master role, leave the grace-period set, and only then free the
// manager.
void DestroyCoreStack(mctx* handle, thread_context* ctx) {
    utcp_manager* mgr = ctx->mtcp;
    if (mgr == nullptr) return;
    const int cpu = ctx->cpu;
    UTCP_NOTICELOG("CPU %d: destroy utcp context\n", cpu);
    CloseRemainingSockets(handle, mgr, (ctx->flags & UTCP_CTX_EXITING) != 0);
    // Every stream left goes with the core, passively opened ones too (they
    // hold no port of the range): what they hold goes back to its pools.
    if (mgr->lport != nullptr && is_stream_leak(mgr)) {
        UTCP_DEBUGLOG(UTCP_LOG_LPORT, "CPU %d: ports of the range still in use\n", cpu);
    }
    DestroyResidueFlows(mgr);
    // Set after the sockets are closed, because GetUTCPManager refuses a done context with EPERM.
    ctx->flags |= UTCP_CTX_DONE;
    UTCP_NOTICELOG("UTCP thread %d joined.\n", cpu);
    mgr->running.store(0, std::memory_order_release);
    g_running[cpu].store(0, std::memory_order_release);
    HandOverMaster(cpu);
    // A grace-period wait must no longer wait for this core.
    pal_rcu_unregister(cpu);
    ReleaseManager(ctx);
    UTCP_NOTICELOG("UTCP thread %d destroyed.\n", cpu);
}

}  // namespace

void utcp_destroy_context(mctx* handle) {
    if (handle == nullptr) return;
    const int cpu = handle->cpu;
    if (cpu < 0 || cpu >= UTCP_MAX_CPUS || !CoreInMask(cpu)) {
        UTCP_ERRLOG("invalid cpu:%d\n", cpu);
        return;
    }
    // Null when the core has no live stack; then only the handle is left to free.
    thread_context* ctx = g_pctx[cpu];
    if (ctx != nullptr) {
        DestroyCoreStack(handle, ctx);
        // The lock outlives the stack, because the socket calls made while it is torn down may
        // take it.
        if (ctx->smap_lock_ready) pthread_mutex_destroy(&ctx->smap_lock);
        // Cleared before the memory is freed, so that a later lookup for this core finds no
        // context.
        g_pctx[cpu] = nullptr;
        rte_free(ctx);
    }
    free(handle);
}

// ---- the management server ---------------------------------------------------

int utcp_rpc_initialize(const char* listen_addr) {
    if (listen_addr == nullptr) {
        UTCP_ERRLOG("RPC: listen addr is NULL\n");
        return -22;
    }
    // The method table is checked before the socket is opened, so a bad table leaves no listener
    // behind.
    if (!utcp_rpc_verify_methods()) {
        UTCP_ERRLOG("RPC: g_rpcs_correct is false\n");
        return -22;
    }
    UTCP_NOTICELOG("RPC: Listening on socket: %s\n", listen_addr);
    int rc = utcp_rpc_listen(listen_addr);
    if (rc != 0) {
        UTCP_ERRLOG("Unable to start RPC service at %s\n", listen_addr);
        return rc;
    }
    // Marked as serving only once the socket listens; the failure path of utcp_init sets the state
    // back to 0.
    utcp_rpc_set_state(1);
    return 0;
}

// ---- process start and stop --------------------------------------------------

namespace {

// Set once a start has succeeded: the process's tables are built once.
bool g_started = false;

// Whether a port's device is named in the allow list (every port without one).
bool PortAllowed(const char* allow, const rte_eth_dev_info& info) {
    // The device name is looked for as a substring, so the list's separator does not matter:
    // 0000:01:00.0 is found in 0000:01:00.0,0000:02:00.0. With a list given, a device without a
    // name is not allowed.
    if (allow == nullptr) return true;
    const char* name = info.device != nullptr ? rte_dev_name(info.device) : nullptr;
    return name != nullptr && strstr(allow, name) != nullptr;
}

// Steps 7 to 14 of the start; -1 after logging the step's message.
int LoadStack(const utcp_init_arg* arg, int ports) {
    // Ports are taken to be numbered 0 to ports - 1; a gap in the numbering makes the start fail.
    for (int port = 0; port < ports; port++) {
        if (!rte_eth_dev_is_valid_port(static_cast<uint16_t>(port))) {
            UTCP_ERRLOG("port %d is unused before being probed.\n", port);
            return -1;
        }
        rte_eth_dev_info info{};
        // A port whose details cannot be read is passed over and does not stop the start.
        if (rte_eth_dev_info_get(static_cast<uint16_t>(port), &info) != 0) continue;
        // A port outside the allow list is still handed to the setup, with 0 in place of 1.
        if (setup_dpdk_device(static_cast<uint16_t>(port), PortAllowed(arg->pci_allow, info) ? 1 : 0, &info) != 0) {
            UTCP_ERRLOG("Error occured while seting the port %d.\n", port);
            return -1;
        }
    }
    CONFIG.no_tx_data_pool = arg->no_tx_data_pool;
    pal_rcu_init();
    init_neighbour();
    if (SetRoutingTable() != 0) {
        UTCP_ERRLOG("Error occured while loading routing table.\n");
        return -1;
    }
    SetARPTable();
    if (init_pcap() < 0) {
        UTCP_ERRLOG("Failed to init utcp pcap\n");
        return -1;
    }
    // The one step here whose failure is logged but does not end the start.
    if (sys_dpcmd_register(0, sys_dpcmd_get_cpu_usage) != 0) {
        UTCP_ERRLOG("Register sys dpcmd get cpu usage failed\n");
    }
    // The per-core halves of the methods that walk streams.
    utcp_register_stream_cmds();
    // From here a failure also stops the packet-dump service again: a
    // failed start leaves nothing running.
    if (dpdk_module_func.load_module() < 0) {
        UTCP_ERRLOG("Failed to load io module.\n");
        uninit_pcap();
        return -1;
    }
    // The last step that can fail, so no error path has to stop the control thread. The I/O module
    // is loaded by now, which is why the pools are freed here and not in the branch above.
    if (create_ctl_thread() < 0) {
        UTCP_ERRLOG("Failed to create utcp ctl thread\n");
        dpdk_free_pools();
        uninit_pcap();
        return -1;
    }
    return 0;
}

}  // namespace

int utcp_init(const utcp_init_arg* arg) {
    // The process-wide tables (ports, pools, the layout and its counter) are
    // built once: a second start would set the ports up again under running
    // cores.
    if (g_started) {
        UTCP_ERRLOG("utcp is already initialized in this process.\n");
        return -1;
    }
    if (arg == nullptr) {
        UTCP_ERRLOG("utcp_init: no initialisation argument.\n");
        return -1;
    }
    // This count also bounds the port loop in LoadStack.
    const int ports = rte_eth_dev_count_avail();
    if (ports <= 0) {
        UTCP_ERRLOG("You cntnot run utcp without bind net devivce.\n");
        return -1;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The per-core tables have UTCP_MAX_CPUS entries, so a machine with more cores online is
    // turned away before anything is loaded.
    if (online > UTCP_MAX_CPUS) {
        UTCP_ERRLOG("You cannot run UTCP with more than %d cores due to your static UTCP configuration. Please "
                    "disable the last %d cores in your system.\n",
                    UTCP_MAX_CPUS, static_cast<int>(online - UTCP_MAX_CPUS));
        return -1;
    }
    for (int c = 0; c < UTCP_MAX_CPUS; c++) {
        g_utcp[c].store(nullptr, std::memory_order_release);
        g_running[c].store(0, std::memory_order_relaxed);
    }
    // A failed earlier attempt may be followed by another start, so the counter begins again with
    // the new layout.
    g_layout_next = 0;

    bool rpc = false;
    // A lambda, so that each failing step can simply return and all of them meet in the one undo
    // block below.
    int rc = [&] {
        if (LoadConfiguration(arg) != 0) {
            UTCP_ERRLOG("Error occured while loading configuration.\n");
            return -1;
        }
        if (utcp_rpc_initialize(CONFIG.rpc_addr) < 0) {
            UTCP_ERRLOG("Error start rpc server.\n");
            return -1;
        }
        // Remembers that the server is up, so the undo block closes it only if it was started.
        rpc = true;
        if (utcp_hwq_and_tcp_port_assign() != 0) {
            UTCP_ERRLOG("Error occured while assigning hw q and tcp port range for each cpu.\n");
            return -1;
        }
        return LoadStack(arg, ports);
    }();
    if (rc != 0) {
        // Nothing stays loaded: the server, the layout, the interfaces and
        // the tables.
        if (rpc) {
            utcp_rpc_close();
            utcp_rpc_set_state(0);
        }
        utcp_free_layout();
        UnloadConfiguration();
        // Cleared so that a later attempt does not find interfaces left by this one.
        memset(CONFIG.eths, 0, sizeof(CONFIG.eths));
        CONFIG.eths_num = 0;
        return -1;
    }
    // Set on success only, so a failed start may be tried again. It is not set back by
    // utcp_destroy: one successful start is all a process gets.
    g_started = true;
    return 0;
}

void utcp_destroy() {
    // The control thread first: its tasks post commands to the cores.
    kill_ctl_thread();
    const unsigned main_core = rte_get_main_lcore();
    for (int c = 0; c < UTCP_MAX_CPUS && c < RTE_MAX_LCORE; c++) {
        // Cores without a live context have nothing to wait for.
        if (!CoreInMask(c) || g_running[c].load(std::memory_order_acquire) == 0) continue;
        // rte_eal_wait_lcore is for worker cores: the main core cannot wait for itself, and a core
        // not enabled in EAL was never launched by it.
        if (static_cast<unsigned>(c) == main_core || !rte_lcore_is_enabled(static_cast<unsigned>(c))) continue;
        rte_eal_wait_lcore(static_cast<unsigned>(c));
    }
    utcp_rpc_close();
    uninit_pcap();
    utcp_arp_stop_ping_children();
    // The configuration and the layout go last, after the wait for the worker cores, whose run
    // loops read CONFIG.
    UnloadConfiguration();
    utcp_free_layout();
    UTCP_NOTICELOG("All UTCP threads are joined.\n");
}

// ---- configuration record, signals, pinning ----------------------------------

int utcp_getconf(utcp_conf* conf) {
    // Copies the values in force now, including earlier changes by utcp_setconf.
    if (conf == nullptr) return -1;
    conf->num_cores = CONFIG.num_cores;
    conf->max_concurrency = CONFIG.max_concurrency;
    conf->max_num_buffers = CONFIG.max_num_buffers;
    conf->rcvbuf_size = CONFIG.rcvbuf_size;
    conf->sndbuf_size = CONFIG.sndbuf_size;
    conf->tcp_timewait = CONFIG.tcp_timewait;
    conf->tcp_timeout = CONFIG.tcp_timeout;
    return 0;
}

// Only positive values are taken over; zero or less leaves a field as it is, so a zeroed record
// with just rcvbuf_size filled in changes that alone. It follows that tcp_timeout cannot be
// switched off here, though the run loop treats zero as off.
int utcp_setconf(const utcp_conf* conf) {
    if (conf == nullptr) return -1;
    auto set = [](int32_t* field, int32_t v) {
        if (v > 0) *field = v;
    };
    set(&CONFIG.num_cores, conf->num_cores);
    set(&CONFIG.max_concurrency, conf->max_concurrency);
    set(&CONFIG.max_num_buffers, conf->max_num_buffers);
    set(&CONFIG.rcvbuf_size, conf->rcvbuf_size);
    set(&CONFIG.sndbuf_size, conf->sndbuf_size);
    set(&CONFIG.tcp_timewait, conf->tcp_timewait);
    set(&CONFIG.tcp_timeout, conf->tcp_timeout);
    UTCP_NOTICELOG("Configuration updated by utcp_setconf().\n");
    return 0;
}

namespace {
// The application's SIGINT handler is only stored here, not installed with the system.
std::atomic<utcp_sighandler_t> g_app_sigint{nullptr};
}  // namespace

utcp_sighandler_t utcp_register_signal(int signum, utcp_sighandler_t handler) {
    // Returns the handler stored before, null the first time. Other signals go straight to
    // signal(), whose SIG_ERR is passed on to the caller.
    if (signum == SIGINT) return g_app_sigint.exchange(handler);
    utcp_sighandler_t prev = signal(signum, handler);
    if (prev == SIG_ERR) perror("signal");
    return prev;
}

utcp_sighandler_t utcp_app_sigint_handler() { return g_app_sigint.load(); }

// Pins the calling thread to one core. With 8 cores online the ids 0 to 7 are accepted; anything
// else gives -1 with EINVAL.
int utcp_core_affinitize(int cpu) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpu < 0 || cpu >= online || cpu >= CPU_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    rte_cpuset_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return rte_thread_set_affinity(&set) == 0 ? 0 : -1;
}

// ---- the run loop -------------------------------------------------------------

namespace {

// Replacements for the master's two periodic calls; a null member means the real function is used.
utcp_loop_seams g_loop_seams{};
// The stack time of the master's last management-server poll.
std::atomic<uint32_t> g_last_server_poll{0};
constexpr uint32_t kServerPollMs = 500;

// Calls fn with the interface's index in CONFIG.eths, its port id and one of the core's queues.
// Receiving and sending both go through here, so they follow the same in-use test and order.
template <typename Fn>
void ForEachQueueInUse(const thread_context* ctx, Fn fn) {
    for (int i = 0; i < CONFIG.eths_num && i < UTCP_MAX_ETHPORTS; i++) {
        const eth_table& e = CONFIG.eths[i];
        // The flags are read atomically on every pass, so an interface that goes in or out of use
        // is noticed without a lock.
        if ((std::atomic_ref<const uint16_t>(e.flags).load(std::memory_order_relaxed) & UTCP_ETH_IN_USE) == 0) continue;
        for (int k = 0; k < ctx->queue_cnt && k < UTCP_MAX_HW_QUEUES; k++) fn(i, e.ifidx, ctx->queues[k]);
    }
}

// The master's periodic work: the ARP timer once per millisecond change and
// the management server at most once per 500 ms of stack time.
void MasterWork(utcp_manager* mgr, uint32_t cur_ts, uint32_t* prev_ts) {
    if (cur_ts != *prev_ts) {
        if (g_loop_seams.arp_timer != nullptr) {
            g_loop_seams.arp_timer(mgr, cur_ts);
        } else {
            ARPTimer(mgr, cur_ts);
        }
        *prev_ts = cur_ts;
    }
    // The difference itself, in wrapping 32-bit arithmetic: scaled by 1000
    // it would wrap after 71 minutes and skip polls.
    if (cur_ts - g_last_server_poll.load(std::memory_order_relaxed) > kServerPollMs) {
        // The time is shared by the process, so a new master continues the interval of the old
        // one.
        g_last_server_poll.store(cur_ts, std::memory_order_relaxed);
        if (g_loop_seams.server_poll != nullptr) {
            g_loop_seams.server_poll();
        } else {
            utcp_rpc_server_poll();
        }
    }
}

// The senders' lists, the global sender first, then each interface's in
// table order: control (when not empty), ACK, data.
void WriteSenders(utcp_manager* mgr, uint32_t cur_ts) {
    const int limit = CONFIG.max_concurrency;
    // Index -1 stands for the global sender, which lets one loop body serve it and the interface
    // senders.
    for (int i = -1; i < mgr->port_sender_cnt; i++) {
        tcp_sender* sender = i < 0 ? mgr->default_sender : &mgr->port_senders[i];
        if (sender == nullptr) continue;
        if (sender->control_list_cnt > 0) WriteTCPControlList(mgr, sender, cur_ts, limit);
        WriteTCPACKList(mgr, sender, cur_ts, limit);
        WriteTCPDataList(mgr, sender, cur_ts, limit);
    }
}

}  // namespace

// Copies the record, so the caller need not keep it; null brings back the real functions.
void utcp_set_loop_seams(const utcp_loop_seams* seams) {
    g_loop_seams = seams != nullptr ? *seams : utcp_loop_seams{};
}

// Runs cycle_num turns, at least one, and returns 1 while the core still has flows. The 0 returned
// for a handle without a usable stack is the same as for a core with no flows.
int jxtcp_run_stack(mctx* handle) {
    if (handle == nullptr || handle->cpu < 0 || handle->cpu >= UTCP_MAX_CPUS) return 0;
    thread_context* ctx = g_pctx[handle->cpu];
    utcp_manager* mgr = ctx != nullptr ? ctx->mtcp : nullptr;
    if (mgr == nullptr || mgr->iom == nullptr) return 0;
    const io_module_func* iom = mgr->iom;
    const int cpu = handle->cpu;
    const int turns = CONFIG.cycle_num > 0 ? CONFIG.cycle_num : 1;
    uint32_t prev_ts = 0;
    for (int turn = 0; turn < turns; turn++) {
        mgr->turns++;
        // One time stamp serves the whole turn, so the timers, events and sends in it agree. Cut
        // to 32 bits, it wraps after about 49.7 days.
        const auto cur_ts = static_cast<uint32_t>(utcp_wall_ms());
        mgr->cur_ts = cur_ts;

        ForEachQueueInUse(ctx, [&](int i, int port, int queue) {
            // With zero or a negative count the packet loop does not run.
            int n = iom->recv_pkts(ctx, port, queue);
            mgr->rx_tries++;
            for (int k = 0; k < n; k++) {
                utcp_cpu_busy_begin(mgr);
                rte_mbuf* m = iom->get_rx_buf(ctx, port, k, queue);
                if (m != nullptr) ProcessPacket(mgr, i, cur_ts, m);
            }
        });
        mgr->rx_passes++;

        // Without flows there is no timer to check. Packets come first, so an acknowledgement
        // received in this turn is processed before the retransmission check.
        if (mgr->flow_cnt != 0) {
            const int limit = CONFIG.max_concurrency;
            CheckRtmTimeout(mgr, cur_ts, limit);
            CheckTimewaitExpire(mgr, cur_ts, limit);
            if (CONFIG.tcp_timeout > 0 && cur_ts != prev_ts) CheckConnectionTimeout(mgr, cur_ts, limit);
        }
        // After packets and timers, so that events they raised in this turn are in the queues
        // being flushed.
        FlushEpollEvents(mgr, cur_ts, prev_ts);
        // Before the senders, so that what the application asked for can leave in this same turn.
        if (mgr->flow_cnt != 0) HandleApplicationRequests(mgr, cur_ts);
        WriteSenders(mgr, cur_ts);
        utcp_cpu_busy_end(mgr);

        // The lists written above only fill the transmit buffers; this hands them to the ports.
        ForEachQueueInUse(ctx, [&](int, int port, int queue) { iom->send_pkts(ctx, port, queue); });
        tcp_free_session_resource(mgr);

        // Tested on each turn, so a core that is handed the role starts the work on its next test.
        if (g_master.load(std::memory_order_acquire) == cpu) MasterWork(mgr, cur_ts, &prev_ts);

        uint8_t cmd = mgr->dpcmd.load(std::memory_order_acquire);
        if (cmd != UTCP_DPCMD_NONE) {
            utcp_cpu_busy_begin(mgr);
            // The argument is loaded after the acquire load of the command, so it is at least as
            // new as one stored before that command was published. At most one command is taken
            // per turn.
            pal_dpcmd_process(cmd, mgr->dpcmd_arg.load(std::memory_order_acquire));
            utcp_cpu_busy_end(mgr);
        }
        // Reported inside the loop, not after it, so that a large cycle_num does not hold up a
        // grace period for the whole call. Pointers read under this scheme must not be kept from
        // one turn to the next.
        pal_rcu_quiescent(cpu);
    }
    return mgr->flow_cnt != 0 ? 1 : 0;
}
