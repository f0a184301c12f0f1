// The transport's spine: the context with its start and teardown, the workers,
// the kind table, the API gate with its lock, the error texts, and memory
// registration with the shared work-request pools.
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/internal.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/server.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/health.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/sched.h"
#include "network/transport/tcp/tcp_path.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/rdma/rndv.h"

namespace {

// Written under the exclusive lock by the start and the teardown; read without
// it by the data path and the lock-free queries.
qk_ctx_t* g_qk_ctx = nullptr;

// Binds a thread to its worker; created by each QkInit, deleted by the
// teardown (or by a start that failed before it built a context).
pthread_key_t g_worker_key;
// Says whether g_worker_key names a live key. It is set with release after the key is created and
// cleared before the key is deleted; get_wrk_idx loads it with acquire first and does not touch
// the key while it is 0.
uint8_t g_worker_key_valid = 0;

// The process-wide kind table, by kind number, and the test seam's records.
const qk_transport_t* g_kind_table[QK_TRANS_NUM];
// A non-null entry replaces the getter's record for its kind. qk_transport_init is the one reader,
// so a change here takes effect at the next start and not in a running context.
const qk_transport_t* g_kind_plug[QK_TRANS_NUM];

// Scheduler policy by transport mask: 0 XRC, 1 RC, 2 user-space TCP, 3 kernel
// TCP, 4 XRC with TCP, 5 RC with TCP, 6 both TCP kinds.
constexpr uint8_t kSchedByMask[16] = {0, 1, 0, 0, 2, 5, 4, 0, 3, 5, 4, 0, 6, 5, 4, 0};

// With the reserve below, a default block has a 128-byte header, the send work request at offset
// 128 and the receive work request at 192.
constexpr uint32_t kDefaultMetaBlock = 256;
constexpr uint32_t kMetaReserve = 128;  // two 64-byte work-request areas
constexpr uint32_t kDefaultRawLen = 16896;
constexpr uint8_t kDefaultMaxSendSge = 6;
constexpr uint8_t kDefaultMaxRecvSge = 2;
constexpr uint16_t kDefaultMaxIoPerBatch = 64;
constexpr uint32_t kDefaultMaxMrNum = 128;
constexpr uint8_t kDefaultDispatcherCpu = 255;
constexpr uint16_t kDefaultQueueDepth = 4096;
constexpr uint32_t kDefaultCqDepth = 65536;

// The position is the code: TransportErrToStr reads entry -code - 1700. New texts go at the end,
// together with the size assertion and the lower bound in that function.
const char* const g_err_str[] = {
    "QkInit is not called or init failed",                        // -1700
    "failed to allocate memory",                                  // -1701
    "failed to open socket",                                      // -1702
    "failed to bind socket",                                      // -1703
    "failed to connect peer",                                     // -1704
    "failed to listen socket",                                    // -1705
    "input conn is not a valid connection ID",                    // -1706
    "input sub_queue is invalid",                                 // -1707
    "no MR for data buffer",                                      // -1708
    "too many MR registered",                                     // -1709
    "ibv register MR failed",                                     // -1710
    "QkInit is called twice",                                     // -1711
    "worker number is not in valid range",                        // -1712
    "no RDMA device, or failed to open ibv context",              // -1713
    "failed to alloc protection domain",                          // -1714
    "failed to create epoll fd",                                  // -1715
    "failed to create completion queue",                          // -1716
    "failed to create pthread",                                   // -1717
    "failed to post receive buffer",                              // -1718
    "no available channel",                                       // -1719
    "worker not initialized",                                     // -1720
    "failed to create rte_ring",                                  // -1721
    "failed to init poller",                                      // -1722
    "transport not available",                                    // -1723
    "failed to create QP",                                        // -1724
    "failed to modify QP state",                                  // -1725
    "failed to open xrcd",                                        // -1726
    "failed to create srq",                                       // -1727
    "failed to get srqn",                                         // -1728
    "connection closed when send msg",                            // -1729
    "device number is not in valid range",                        // -1730
    "failed to refill rx buffer in XRC SRQ",                      // -1731
    "failed to refill rx buffer in RC RQ",                        // -1732
    "failed attach scheduler",                                    // -1733
    "operation not support",                                      // -1734
    "query info failed",                                          // -1735
    "no ipaddr info in init option",                              // -1736
    "no io depth info in init option",                            // -1737
    "failed to create wr pool",                                   // -1738
    "conn is in initialization",                                  // -1739
    "conn is in error",                                           // -1740
    "invalid param",                                              // -1741
    "SQ is full when post send failed",                           // -1742
    "failed to post send",                                        // -1743
    "exceed capability of device",                                // -1744
    "iov_num exceed max_send_sge",                                // -1745
    "wr is not enough for fill wr when create channel",           // -1746
    "failed send message by hardware",                            // -1747
    "no flow control credit to send message to remote subqueue",  // -1748
    "sub queue id is bigger than remote worker number",           // -1749
    "flow control sync buffer is not enough",                     // -1750
};
// 51 texts cover -1700 to -1750, the exact range TransportErrToStr lets through to the index.
static_assert(sizeof(g_err_str) / sizeof(g_err_str[0]) == 51);
constexpr const char* kUnknownErr = "unknown transport error";

// ---------------------------------------------------------------------------
// Gate.

// The thread that holds rpc_lock exclusively, 0 when none.
int32_t g_rpc_owner = 0;

// Asks the kernel once per thread and caches the answer. Zero can mark an empty cache, and "no
// owner" in g_rpc_owner, because no running thread has id 0.
int32_t cur_tid() {
    static thread_local int32_t tid = 0;
    if (tid == 0) tid = static_cast<int32_t>(gettid());
    return tid;
}

// A gated call by the exclusive holder would wait for itself for ever: a
// status, connection or health callback calling back into the API.
void rpc_check_not_holder(const char* call) {
    const int32_t tid = cur_tid();
    // A relaxed load is enough: only this thread ever stores its own id here, and it sees its own
    // stores in order. A stale value left by another thread still differs from tid, so it cannot
    // raise a false alarm.
    if (__atomic_load_n(&g_rpc_owner, __ATOMIC_RELAXED) != tid) return;
    QK_LOG(QK_LOG_FATAL,
           "%s: thread %d already holds rpc_lock exclusively; a transport API call from "
           "inside another would wait for itself for ever.\n",
           call, tid);
    fprintf(stderr,
            "qk transport: %s: thread %d already holds rpc_lock exclusively; a transport API "
            "call from inside another would wait for itself for ever.\n",
            call, tid);
    abort();
}

// Spins until no writer holds the lock, then adds one to the reader count. A negative value means
// a writer is inside, so the exchange is not even tried.
void rpc_read_lock() {
    for (;;) {
        int32_t v = __atomic_load_n(&rpc_lock, __ATOMIC_RELAXED);
        // The weak exchange may fail without a real change and fails when another reader got in
        // first; both cases just go round the loop with a fresh load.
        if (v >= 0 && __atomic_compare_exchange_n(&rpc_lock, &v, v + 1, true, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED))
            return;
        qk_ring_pause();
    }
}

// The release order pairs with the writer's acquiring exchange, so all that this reader did under
// the lock is finished before a writer that sees the count reach 0 goes in.
void rpc_read_unlock() { __atomic_fetch_sub(&rpc_lock, 1, __ATOMIC_RELEASE); }

// Moves the lock from 0 to -1, which needs all readers gone as well as no writer. It does not look
// for a thread waiting on itself, so its callers, rpc_call and rpc_write_lock, run
// rpc_check_not_holder first.
void rpc_write_lock_raw() {
    for (;;) {
        // Reset on each turn, because a failed exchange writes the value it found into v; a
        // leftover reader count would otherwise become the expected value and let the writer in
        // beside readers.
        int32_t v = 0;
        if (__atomic_load_n(&rpc_lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&rpc_lock, &v, -1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        qk_ring_pause();
    }
    // Stored only once the lock is held, so the field has one writer at a time.
    __atomic_store_n(&g_rpc_owner, cur_tid(), __ATOMIC_RELAXED);
}

// Gives functions of different signatures one call shape of five 64-bit words. Each wrapper casts
// fn back to its real type before the call, since calling through another function type is
// undefined.
typedef int64_t (*qk_rpc_wrapper_t)(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3,
                                    uint64_t a4, uint64_t a5);

// One row of the gate's table. Nothing at compile time ties wrapper to fn, so when a function's
// signature changes, its wrapper has to change with it.
struct qk_rpc_entry_t {
    // Non-zero runs the function beside other shared calls. Such a function must not change state
    // the gate protects, nor make an exclusive gated call, which would wait for the count its own
    // thread holds.
    uint64_t shared;
    // Serves as the lookup key in rpc_call as well as the call target, so a function may appear
    // once only.
    qk_rpc_fn_t fn;
    qk_rpc_wrapper_t wrapper;
};

int64_t wrap_dump_stat(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(char*, int)>(fn)(reinterpret_cast<char*>(a1),
                                                     static_cast<int>(a2));
}

// The third word is the address of a byte on QkInit's stack. That works because rpc_call runs the
// function on the calling thread and returns only when it is done.
int64_t wrap_init(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(InitOptions*, uint32_t, uint8_t*)>(fn)(
        reinterpret_cast<InitOptions*>(a1), static_cast<uint32_t>(a2),
        reinterpret_cast<uint8_t*>(a3));
}

// Wrappers of functions that return nothing hand back 0, so rpc_call has a defined result in every
// case.
int64_t wrap_exit(qk_rpc_fn_t fn, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    reinterpret_cast<void (*)()>(fn)();
    return 0;
}

int64_t wrap_worker_init(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(uint16_t, WorkerInitOptions*)>(fn)(
        static_cast<uint16_t>(a1), reinterpret_cast<WorkerInitOptions*>(a2));
}

int64_t wrap_worker_exit(qk_rpc_fn_t fn, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(uint16_t)>(fn)(static_cast<uint16_t>(a1));
}

int64_t wrap_set(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(SetOptions*, uint32_t)>(fn)(reinterpret_cast<SetOptions*>(a1),
                                                              static_cast<uint32_t>(a2));
}

int64_t wrap_register_mem(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(void*, uint64_t, int)>(fn)(reinterpret_cast<void*>(a1), a2,
                                                               static_cast<int>(a3));
}

int64_t wrap_register_mems(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(void*, uint64_t)>(fn)(reinterpret_cast<void*>(a1), a2);
}

// Its row is exclusive, so a pass over connection events never overlaps another gated call, and
// callbacks made from it run with the gate held.
int64_t wrap_ctrl_cycle(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t, uint64_t) {
    return reinterpret_cast<int (*)(qk_ctx_t*, epoll_event*, int)>(fn)(
        reinterpret_cast<qk_ctx_t*>(a1), reinterpret_cast<epoll_event*>(a2), static_cast<int>(a3));
}

// Serves both unregister functions. The id comes in zero-extended from 32 bits and the cast
// restores its sign: 0xffffffff arrives as -1.
int64_t wrap_unregister(qk_rpc_fn_t fn, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t) {
    reinterpret_cast<void (*)(int)>(fn)(static_cast<int>(a1));
    return 0;
}

int64_t wrap_start_server(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t) {
    return reinterpret_cast<int (*)(EntityAddrT*, int, qk_conn_cb_t, void*)>(fn)(
        reinterpret_cast<EntityAddrT*>(a1), static_cast<int>(a2), reinterpret_cast<qk_conn_cb_t>(a3),
        reinterpret_cast<void*>(a4));
}

int64_t wrap_stop_server(qk_rpc_fn_t fn, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t) {
    reinterpret_cast<void (*)(EntityAddrT*)>(fn)(reinterpret_cast<EntityAddrT*>(a1));
    return 0;
}

// The handle travels back through the signed result unchanged.
int64_t wrap_open_connection(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t) {
    return static_cast<int64_t>(reinterpret_cast<uint64_t (*)(EntityAddrT*, ConnOptions*, qk_status_cb_t, void*)>(fn)(
        reinterpret_cast<EntityAddrT*>(a1), reinterpret_cast<ConnOptions*>(a2), reinterpret_cast<qk_status_cb_t>(a3),
        reinterpret_cast<void*>(a4)));
}

// CloseConnection and ResetConnection.
int64_t wrap_conn(qk_rpc_fn_t fn, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t) {
    reinterpret_cast<void (*)(uint64_t)>(fn)(a1);
    return 0;
}

// Only the dump is shared.
const qk_rpc_entry_t registered_rpc[16] = {
    {1, QK_RPC_FN(qk_dump_stat_internal), wrap_dump_stat},
    {0, QK_RPC_FN(qk_init_internal), wrap_init},
    {0, QK_RPC_FN(qk_exit_internal), wrap_exit},
    {0, QK_RPC_FN(qk_worker_init_internal), wrap_worker_init},
    {0, QK_RPC_FN(qk_worker_exit_internal), wrap_worker_exit},
    {0, QK_RPC_FN(qk_set_internal), wrap_set},
    {0, QK_RPC_FN(register_mem_internal), wrap_register_mem},
    {0, QK_RPC_FN(unregister_mem_internal), wrap_unregister},
    {0, QK_RPC_FN(register_mems_internal), wrap_register_mems},
    {0, QK_RPC_FN(unregister_mems_internal), wrap_unregister},
    {0, QK_RPC_FN(start_server_internal), wrap_start_server},
    {0, QK_RPC_FN(stop_server_internal), wrap_stop_server},
    {0, QK_RPC_FN(open_connection_internal), wrap_open_connection},
    {0, QK_RPC_FN(close_connection_internal), wrap_conn},
    {0, QK_RPC_FN(reset_connection_internal), wrap_conn},
    {0, QK_RPC_FN(qk_proc_connection_event_internal), wrap_ctrl_cycle},
};

// ---------------------------------------------------------------------------
// Start.

int qk_init_option_check(const InitOptions* opts, uint32_t mask) {
    // The count and the list have separate mask bits and both are needed, since the count later
    // sizes the device slots and the list fills them.
    if ((mask & QK_OPT_IP_ADDR_NUM) == 0 || (mask & QK_OPT_IP_ADDR) == 0) {
        QK_LOG(QK_LOG_ERROR, "ip address is not set.\n");
        return QK_ERR_NO_IPADDR;
    }
    if ((opts->transport & (1u << QK_TRANS_PELK_TCP)) != 0 &&
        ((mask & QK_OPT_PELK_CPUS) == 0 || (mask & QK_OPT_PELK_EAL_INIT) == 0)) {
        QK_LOG(QK_LOG_ERROR, "Pelk tcp coremask or dpdk init flag may be not set.<0x%x>\n", mask);
        return QK_ERR_NOT_INIT;
    }
    // At least one address is required because qk_dev_init takes the context's device class from
    // slot 0.
    if (opts->ip_addr_num < 1 || opts->ip_addr_num > QK_MAX_IP_ADDR_NUM) {
        QK_LOG(QK_LOG_ERROR,
               "invalid ip address num, max ip address num is %d, options ip address num %d.\n",
               QK_MAX_IP_ADDR_NUM, static_cast<int>(opts->ip_addr_num));
        return QK_ERR_DEV_NUM;
    }
    if ((mask & QK_OPT_WORKER_NUM) == 0 || opts->worker_num < 1 ||
        opts->worker_num > QK_MAX_WORKER_NUM) {
        QK_LOG(QK_LOG_ERROR, "invalid worker num, max worker num is %d options worker num is %d.\n",
               QK_MAX_WORKER_NUM, static_cast<int>(opts->worker_num));
        return QK_ERR_WORKER_NUM;
    }
    if ((mask & QK_OPT_DOMAIN) == 0) {
        QK_LOG(QK_LOG_ERROR, "domain num is not set.\n");
        return QK_ERR_NOT_INIT;
    }
    if (opts->domain_num < 1 || opts->domain_num > QK_MAX_DOMAIN_NUM) {
        QK_LOG(QK_LOG_ERROR,
               "domain number is valid, max domain num is %d, option domain num is %d.\n",
               QK_MAX_DOMAIN_NUM, static_cast<int>(opts->domain_num));
        return QK_ERR_NOT_INIT;
    }
    // Every rendezvous RTS is one send of that many elements, so fewer would
    // fail each large message on the RDMA kinds.
    constexpr uint8_t kRdmaKinds = (1u << QK_TRANS_RC) | (1u << QK_TRANS_XRC);
    if ((opts->transport & kRdmaKinds) != 0 && (mask & QK_OPT_MAX_SEND_SGE) != 0 &&
        opts->max_send_sge < QK_RNDV_RTS_SGE) {
        QK_LOG(QK_LOG_ERROR, "max_send_sge %d is below the %d elements a rendezvous RTS posts on the RDMA kinds.\n",
               opts->max_send_sge, QK_RNDV_RTS_SGE);
        return QK_ERR_NOT_INIT;
    }
    // The block has to hold the 128 reserved bytes plus some header. The smallest accepted size is
    // 136: an 8-byte header, then work requests at 8 and 72. Multiples of 8 keep both work-request
    // offsets multiples of 8.
    if ((mask & QK_OPT_META_BLOCK) != 0 &&
        (opts->meta_block <= kMetaReserve || opts->meta_block % 8 != 0)) {
        QK_LOG(QK_LOG_ERROR, "meta block %d is invaild.\n", static_cast<int>(opts->meta_block));
        return QK_ERR_NOT_INIT;
    }
    // The scan stops one byte past the limit, so an overlong path is recognised without reading it
    // to its end.
    if ((mask & QK_OPT_XRCD_FILE) != 0 &&
        (opts->xrcd_file == nullptr || opts->xrcd_file[0] == '\0' ||
         strnlen(opts->xrcd_file, QK_MAX_XRCD_FILE_LEN + 1) > QK_MAX_XRCD_FILE_LEN)) {
        QK_LOG(QK_LOG_ERROR, "the XRC domain file must be a path of 1 to %d bytes.\n",
               static_cast<int>(QK_MAX_XRCD_FILE_LEN));
        return QK_ERR_INVALID;
    }

    // Prints the fields as the caller passed them. A field whose mask bit is clear is printed too,
    // although the start then uses the default in its place.
    char line[1024];
    int len = 0;
    qk_dump_append(line, sizeof(line), &len,
                   "QkInit option mask is %d, options is: domain_num %d, worker_num %d, "
                   "dispatcher_cpu %d, meta_block %d, raw_len %d, max_send_sge %d, max_recv_sge "
                   "%d, transport %d, ",
                   static_cast<int>(mask), static_cast<int>(opts->domain_num),
                   static_cast<int>(opts->worker_num), static_cast<int>(opts->dispatcher_cpu),
                   static_cast<int>(opts->meta_block), static_cast<int>(opts->raw_len),
                   opts->max_send_sge, opts->max_recv_sge, opts->transport);
    qk_dump_append(line, sizeof(line), &len,
                   "sq_depth %d, rq_depth %d, tx_cq_depth %d, rx_cq_depth %d, max_io_per_batch %d, "
                   "max_mr_num %d, ip_addr_num %d, ",
                   opts->sq_depth, opts->rq_depth, opts->tx_cq_depth, opts->rx_cq_depth,
                   opts->max_io_per_batch, opts->max_mr_num, static_cast<int>(opts->ip_addr_num));
    for (uint32_t i = 0; i < opts->ip_addr_num; ++i) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, opts->ip_addr[i], ip, sizeof(ip));
        qk_dump_append(line, sizeof(line), &len, "ip_addr[%d] %s ", static_cast<int>(i), ip);
    }
    QK_LOG(QK_LOG_INFO, "%s\n", line);
    return 0;
}

// Each service type present needs a normal-priority domain; with no two
// domains alike, that is as many priority-0 domains as classes.
int qk_domain_check(const qk_ctx_t* ctx) {
    // For example, client/0, client/1 and server/0 give two normal domains for two service types
    // and pass; client/0 with server/1 gives one for two and is refused. The count is meaningful
    // only after qk_domain_init has ruled out duplicates.
    uint32_t normal = 0;
    bool client = false, other = false;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (ctx->domains[d].priority == 0) ++normal;
        if (ctx->domains[d].service_type == QK_SERVICE_CLIENT)
            client = true;
        else
            other = true;
    }
    if (normal < static_cast<uint32_t>(client) + static_cast<uint32_t>(other)) {
        QK_LOG(QK_LOG_ERROR, "invalid domain attr, must set normal priority domain\n");
        return QK_ERR_INVALID;
    }
    return 0;
}

// Validates and copies the caller's domains one at a time, setting up each one's RCU state as it
// goes. A failure just returns: the teardown destroys the RCU state of the domains that have any.
int qk_domain_init(qk_ctx_t* ctx, const InitOptions* opts) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const qk_domain_attr_t& a = opts->domains[d];
        QK_LOG(QK_LOG_INFO,
               "domain %d init, %s domain, io_depth %d, channel priority %d, fc_enable %d.\n",
               static_cast<int>(d), a.service_type == QK_SERVICE_SERVER ? "server" : "client",
               static_cast<int>(a.io_depth), a.priority, a.fc_enable);
        if (a.io_depth == 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to init domain %d, invalid io depth\n", static_cast<int>(d));
            return QK_ERR_INVALID;
        }
        if (a.priority > 1 ||
            (a.service_type != QK_SERVICE_CLIENT && a.service_type != QK_SERVICE_SERVER))
            return QK_ERR_INVALID;
        // Each domain is compared with those accepted before it, so every pair is checked once.
        // With two priorities and two service types, at most four domains can get through.
        for (uint32_t e = 0; e < d; ++e) {
            if (ctx->domains[e].priority == a.priority &&
                ctx->domains[e].service_type == a.service_type) {
                QK_LOG(QK_LOG_ERROR,
                       "Could not allowed to configure two domains with the same domain attr\n");
                return QK_ERR_INVALID;
            }
        }
        ctx->domains[d] = a;
        // The check over the whole set has to wait for the last copy, because an earlier look
        // would miss domains still to come.
        if (d + 1 == ctx->domain_num) {
            const int ret = qk_domain_check(ctx);
            if (ret != 0) return ret;
        }
        const int ret = rcu_init(ctx, d);
        if (ret != 0) return ret;
    }
    return 0;
}

// Gives every slot its index, address and an empty name buffer. All slots share one class, derived
// from the number of devices.
int qk_dev_init(qk_ctx_t* ctx, const InitOptions* opts) {
    // One device gives class 2, two give class 1 and more give class 0. qk_wr_total_num turns the
    // class into a depth of 256, 192 or 80, so fewer devices get deeper queues each.
    const uint8_t cls = ctx->dev_num == 1 ? 2 : ctx->dev_num == 2 ? 1 : 0;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* s = &ctx->dev_slots[i];
        s->type = 0;
        s->dev_id = static_cast<uint8_t>(i);
        s->dev_class = cls;
        memcpy(s->ip_addr, opts->ip_addr[i], sizeof(s->ip_addr));
        // Owned by the slot and freed by qk_exit_internal. Slots not reached after a failed
        // allocation keep the null pointer of the zeroed context, which free accepts.
        s->dev_name = static_cast<char*>(calloc(1, QK_DEV_NAME_LEN));
        if (s->dev_name == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for dev name, errno %d\n", errno);
            return QK_ERR_NOMEM;
        }
    }
    ctx->dev_class = ctx->dev_slots[0].dev_class;
    return 0;
}

// Supplies the built-in record when nothing is plugged in for the kind. The caller keeps k below
// QK_TRANS_NUM, so the default branch stands for the one kind that has no case of its own.
const qk_transport_t* kind_from_getter(uint8_t k) {
    switch (k) {
        case QK_TRANS_RC: return get_rdma_rc_transport();
        case QK_TRANS_XRC: return get_rdma_xrc_transport();
        case QK_TRANS_PELK_TCP: return get_pelk_tcp_transport();
        default: return get_posix_tcp_transport();
    }
}

// Picks the policies, fills the kind table, then builds the parts in order, setting a bit in
// ctx->built as each comes up. It undoes nothing on failure; QkInit runs the teardown, which reads
// those bits to know what exists.
int qk_transport_init(qk_ctx_t* ctx, const InitOptions* opts, uint32_t mask) {
    const uint8_t tm = ctx->transport;
    constexpr uint8_t rdma_both = (1u << QK_TRANS_RC) | (1u << QK_TRANS_XRC);
    // Four kinds use the low four bits: 0x10 enables none of them and 0x11 carries an unknown bit,
    // so both are refused. This also keeps the index into the 16-entry kSchedByMask in range.
    if ((tm & 0x0f) == 0 || (tm & 0xf0) != 0) {
        // Nothing to carry messages, or a bit that names no kind.
        QK_LOG(QK_LOG_ERROR, "transport mask 0x%x enables no known transport kind.\n", tm);
        QK_LOG(QK_LOG_ERROR, "Failed to init transport.\n");
        return QK_ERR_NO_TRANSPORT;
    }
    // RC and XRC exclude each other, so the kSchedByMask entries for masks 3, 7, 11 and 15 are
    // never read.
    if ((tm & rdma_both) == rdma_both) {
        QK_LOG(QK_LOG_ERROR, "Failed to init transport.\n");
        return QK_ERR_NO_TRANSPORT;
    }
    ctx->health = get_health_policy(0);
    if (ctx->health == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to get health policy.\n");
        QK_LOG(QK_LOG_ERROR, "Failed to init transport.\n");
        return QK_ERR_NO_TRANSPORT;
    }
    // A missing load balancer is tolerated, and the steps that use it test for null. A missing
    // scheduler is let past here too, but fails the start further down, where its init would run.
    ctx->lb = get_load_balancer(0);
    // For example, mask 5 is RC with user-space TCP and selects policy 5, while mask 12 is both
    // TCP kinds and selects policy 6.
    ctx->sched = get_sched_policy(kSchedByMask[tm]);
    ctx->fc = get_flow_control(0);
    if (ctx->fc == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to get flow control.\n");
        QK_LOG(QK_LOG_ERROR, "Failed to init transport.\n");
        return QK_ERR_NO_TRANSPORT;
    }
    // Fills the table for all kinds, enabled or not, because qk_transport_by_kind answers for any
    // of them. The slot comes from the record's own kind field, not from k, and the release store
    // pairs with that function's acquiring load.
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_transport_t* rec = g_kind_plug[k] != nullptr ? g_kind_plug[k] : kind_from_getter(k);
        if (rec != nullptr && rec->kind < QK_TRANS_NUM)
            __atomic_store_n(&g_kind_table[rec->kind], rec, __ATOMIC_RELEASE);
    }
    // Only enabled kinds get a pointer in the context; the loops over ctx->transports take null as
    // "not enabled" and skip it.
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        if ((tm & (1u << k)) == 0) continue;
        ctx->transports[k] = g_kind_table[k];
        if (ctx->transports[k] == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to init transport.\n");
            return QK_ERR_NO_TRANSPORT;
        }
    }

    int ret = ctx->health->health_init(ctx, (mask & QK_OPT_HEALTH_CB) != 0 ? opts->health_cb : nullptr);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init health.\n");
        return QK_ERR_NOT_INIT;
    }
    ctx->built |= QK_BUILT_HEALTH;
    if (qk_buf_domain_init() != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init domain.\n");
        return QK_ERR_NOT_INIT;
    }
    ctx->built |= QK_BUILT_BUF_DOMAIN;
    // destroy_worker copes with records init_workers left half built.
    ctx->built |= QK_BUILT_WORKERS;
    // Workers come after the buffer domains because each worker draws a domain id from them.
    if (init_workers(ctx) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init workers.\n");
        return QK_ERR_NOT_INIT;
    }
    ret = qk_init_connection(ctx);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init connection.\n");
        return ret;
    }
    ctx->built |= QK_BUILT_CONNECTION;
    if (ctx->lb != nullptr) {
        ret = ctx->lb->lb_register_checkpoints(ctx);
        if (ret != 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to init load balance.\n");
            return ret;
        }
        ctx->built |= QK_BUILT_LB;
    }

    // A failed user-space TCP start is remembered rather than returned at once, so that the
    // remaining kinds still get their turn; whether the start can go on without it is decided
    // after the loop.
    bool pelk_failed = false;
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_transport_t* t = ctx->transports[k];
        if (t == nullptr) continue;
        ret = t->init_ctx != nullptr ? t->init_ctx(ctx) : 0;
        if (ret != 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to init transport %d.\n", k);
            if (k == QK_TRANS_PELK_TCP) {
                pelk_failed = true;
                continue;
            }
            return ret;
        }
        // Marks the kind for clean_ctx at teardown. A kind whose init_ctx failed stays unmarked
        // and is not cleaned.
        ctx->kinds_ready |= static_cast<uint8_t>(1u << k);
    }
    int result = 0;
    if (pelk_failed) {
        // Only a kernel TCP kind that came up can stand in. With mask 12 and a failed user-space
        // start, the mask drops to 8 and the result is QK_ERR_PELK_DROPPED, which QkInit passes on
        // without tearing the context down.
        if ((ctx->kinds_ready & (1u << QK_TRANS_POSIX_TCP)) == 0) return QK_ERR_NOT_INIT;
        ctx->transport &= static_cast<uint8_t>(~(1u << QK_TRANS_PELK_TCP));
        ctx->transports[QK_TRANS_PELK_TCP] = nullptr;
        result = QK_ERR_PELK_DROPPED;
    }

    ret = ctx->sched != nullptr ? ctx->sched->sched_init(ctx) : QK_ERR_NOT_INIT;
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init schedule.\n");
        return ret;
    }
    ctx->built |= QK_BUILT_SCHED;
    if (ctx->fc != nullptr) {
        ret = ctx->fc->fc_init(ctx);
        if (ret != 0) {
            QK_LOG(QK_LOG_ERROR, "Failed to init flow control.\n");
            return ret;
        }
        ctx->built |= QK_BUILT_FC;
    }
    // Runs once everything else is up, so a hook sees the finished context. A result other than
    // QK_HOOK_CONTINUE fails the start.
    ret = qk_hook_run(QK_HOOK_TYPE_POST_INIT, ctx);
    if (ret != QK_HOOK_CONTINUE) {
        QK_LOG(QK_LOG_ERROR, "Failed to run POST_INIT hook.\n");
        // The start failed: never hand back a code that reads as success.
        return ret < 0 ? ret : QK_ERR_NOT_INIT;
    }
    qk_perf_clock_init();
    return result;
}

// Clears the flag before deleting the key, so that later get_wrk_idx calls turn away instead of
// using a deleted key. Once the flag is 0 a repeated call does nothing.
void delete_worker_key() {
    if (__atomic_load_n(&g_worker_key_valid, __ATOMIC_ACQUIRE) == 0) return;
    __atomic_store_n(&g_worker_key_valid, 0, __ATOMIC_RELEASE);
    pthread_key_delete(g_worker_key);
}

// Accepts a null context, so callers can pass the result of get_qk_ctx straight in and test one
// pointer for both failures.
qk_worker_t* worker_by_id(qk_ctx_t* ctx, uint16_t id) {
    if (ctx == nullptr || ctx->workers == nullptr || id >= ctx->worker_num) return nullptr;
    return &ctx->workers[id];
}

}  // namespace

// The gate's lock word: 0 is free, a positive value counts shared holders, and -1 means one
// exclusive holder.
int32_t rpc_lock = 0;

// Runs an internal function under the gate: finds its row, takes the lock in the mode the row asks
// for, calls through the wrapper and unlocks. An unregistered function is refused before any lock
// is taken.
int64_t rpc_call(qk_rpc_fn_t fn, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5) {
    const qk_rpc_entry_t* e = nullptr;
    for (const qk_rpc_entry_t& r : registered_rpc) {
        if (r.fn != nullptr && r.fn == fn) {
            e = &r;
            break;
        }
    }
    if (e == nullptr) {
        QK_LOG(QK_LOG_ERROR, "rpc function %p is not registered.\n", reinterpret_cast<void*>(fn));
        return QK_ERR_NOT_SUPPORTED;
    }
    // Checked for shared calls too, since the exclusive holder would wait for its own lock in
    // either mode.
    rpc_check_not_holder(__func__);
    int64_t r;
    if (e->shared != 0) {
        rpc_read_lock();
        r = e->wrapper(fn, a1, a2, a3, a4, a5);
        rpc_read_unlock();
    } else {
        rpc_write_lock_raw();
        r = e->wrapper(fn, a1, a2, a3, a4, a5);
        rpc_write_unlock();
    }
    return r;
}

// Takes the gate for code that does not go through rpc_call. Until rpc_write_unlock the thread
// must make no gated call: the holder check would abort the process.
void rpc_write_lock() {
    rpc_check_not_holder(__func__);
    rpc_write_lock_raw();
}

void rpc_write_unlock() {
    // The owner is cleared while the lock is still held. In the opposite order the next holder
    // could store its id first and have it wiped here.
    __atomic_store_n(&g_rpc_owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&rpc_lock, 0, __ATOMIC_RELEASE);
}

// Any code outside the table gets the fallback text, including 0, positive results and the small
// negative errno values a failed buffer allocator start returns.
const char* TransportErrToStr(int code) {
    if (code > -1700 || code < -1750) return kUnknownErr;
    // For example, -1708 reads entry 8, "no MR for data buffer".
    return g_err_str[-code - 1700];
}

// Acquire pairs with the release store in qk_init_internal. That store comes before the fields are
// filled, so a non-null result says that a context exists, not that its start has finished.
qk_ctx_t* get_qk_ctx() { return __atomic_load_n(&g_qk_ctx, __ATOMIC_ACQUIRE); }

// Returns the calling thread's worker id, or -1 when there is no key or the thread was never bound
// to a worker.
int get_wrk_idx() {
    if (__atomic_load_n(&g_worker_key_valid, __ATOMIC_ACQUIRE) == 0) return -1;
    const void* v = pthread_getspecific(g_worker_key);
    // The key holds the id plus one, because an unbound thread reads null: worker 0 is stored as 1
    // and comes back as 0.
    return v == nullptr ? -1 : static_cast<int>(reinterpret_cast<uintptr_t>(v)) - 1;
}

// Answers from the process-wide table, so a kind the running context has not enabled is found as
// well. The result is null for a number out of range or before a start has filled the slot.
const qk_transport_t* qk_transport_by_kind(uint8_t kind) {
    return kind < QK_TRANS_NUM ? __atomic_load_n(&g_kind_table[kind], __ATOMIC_ACQUIRE) : nullptr;
}

// Keeps the pointer, not a copy, so the record has to stay valid while it is plugged and while any
// context or the kind table still refers to it.
void qk_transport_plug(const qk_transport_t* rec) {
    if (rec != nullptr && rec->kind < QK_TRANS_NUM) g_kind_plug[rec->kind] = rec;
}

// Leaves the kind table as it is. The next start stores the built-in record over the plugged one,
// provided the getter returns one.
void qk_transport_unplug(uint8_t kind) {
    if (kind < QK_TRANS_NUM) g_kind_plug[kind] = nullptr;
}

// Hands the event to the channel's own kind. A channel without a kind is an invalid argument,
// while a kind without this operation is reported as not supported.
int channel_transfer_state(qk_channel_t* ch, uint32_t event, uint64_t arg) {
    if (ch == nullptr || ch->kind == nullptr) return QK_ERR_INVALID;
    if (ch->kind->transfer_ch_state == nullptr) return QK_ERR_NOT_SUPPORTED;
    return ch->kind->transfer_ch_state(ch, event, arg);
}

// The number of receive work requests a domain may need. It sizes the domain's shared pool and
// each worker's event ring, and it caps what create_wr_pool carves. It reads the transport mask,
// worker and device counts and device class, so those must be set first.
uint32_t qk_wr_total_num(const qk_ctx_t* ctx, uint32_t domain) {
    const uint64_t w = ctx->worker_num;
    const uint64_t n = ctx->dev_num;
    const uint64_t depth = ctx->dev_class == 2 ? 256 : ctx->dev_class == 1 ? 192 : 80;
    uint64_t total = 0;
    // Example with one device, so depth 256, four workers and io_depth 128. XRC alone needs 3 *
    // 256 * 1 * 4 = 3072, and the per-worker minimum adds 4 * 256 = 1024, for 4096. RC uses a
    // fixed 128 where XRC uses the worker count, giving 98304 + 1024 = 99328.
    if ((ctx->transport & (1u << QK_TRANS_XRC)) != 0) total += 3 * depth * n * w;
    if ((ctx->transport & (1u << QK_TRANS_RC)) != 0) total += 3 * depth * n * 128;
    // User-space TCP adds its share to normal-priority domains only.
    if ((ctx->transport & (1u << QK_TRANS_PELK_TCP)) != 0 && ctx->domains[domain].priority == 0)
        total += 256 * w;
    const uint64_t io_depth = ctx->domains[domain].io_depth;
    total += w * (io_depth > 256 ? io_depth : 256);
    // An absurd io_depth must not wrap into a small ring; the ring refuses this.
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

int init_workers(qk_ctx_t* ctx) {
    // Done for all workers before any is built: the zeroed context would read as domain id 0, and
    // after a failure half-way destroy_worker would free that id for workers that never got one.
    for (uint32_t i = 0; i < ctx->worker_num; ++i) ctx->workers[i].buf_domain = -1;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        w->id = static_cast<uint16_t>(i);
        w->buf_domain = qk_domain_id_alloc();
        for (uint32_t d = 0; d < ctx->domain_num; ++d) {
            qk_worker_evq_t* q = &w->evq[d];
            // The state bits record which parts of the queue exist, so that destroy_worker undoes
            // exactly those.
            if (pthread_spin_init(&q->lock, PTHREAD_PROCESS_PRIVATE) == 0) q->state |= QK_EVQ_LOCK;
            q->tx_evq_num = 0;
            qk_list_init(&q->tx_evq);
            // Gets the same capacity as the domain's shared pool, so one worker's ring has room
            // for as many requests as that pool was sized for.
            q->rx_evq = qk_ring_create(qk_wr_total_num(ctx, d));
            if (q->rx_evq == nullptr) {
                QK_LOG(QK_LOG_ERROR, "Failed to allocate rx event ring.\n");
                return QK_ERR_RING;
            }
            // A node missing from the reader list would let frees run under
            // this worker's feet.
            const int ret = register_rcu_thread(ctx, d, &w->rcu_node[d]);
            if (ret != 0) return ret;
            q->state |= QK_EVQ_RCU;
        }
        w->recv_cb = nullptr;
    }
    return 0;
}

// Gives back each worker's domain id, locks, rings and reader nodes. It runs before the RCU state
// is destroyed, because unregistering a node still needs that state.
void destroy_worker(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        w->id = 0;
        if (w->buf_domain >= 0) qk_domain_id_free(w->buf_domain);
        // Set back to -1, as the ring pointer and state bits below are cleared, so that nothing
        // released here can be released again from the same record.
        w->buf_domain = -1;
        for (uint32_t d = 0; d < ctx->domain_num; ++d) {
            qk_worker_evq_t* q = &w->evq[d];
            if ((q->state & QK_EVQ_LOCK) != 0) pthread_spin_destroy(&q->lock);
            q->tx_evq_num = 0;
            qk_list_init(&q->tx_evq);
            qk_ring_free(q->rx_evq);
            q->rx_evq = nullptr;
            if ((q->state & QK_EVQ_RCU) != 0) unregister_rcu_thread(ctx, d, &w->rcu_node[d]);
            q->state = 0;
        }
        w->recv_cb = nullptr;
    }
}

// Builds the context under the gate. Failures before the context is published clean up after
// themselves and leave *built_ctx at 0. Later ones return with everything in place and *built_ctx
// at 1, which tells QkInit to run the teardown.
int qk_init_internal(InitOptions* opts, uint32_t mask, uint8_t* built_ctx) {
    if (built_ctx != nullptr) *built_ctx = 0;
    // Refused before the key is created, so the running context's key and flag stay untouched.
    if (get_qk_ctx() != nullptr) {
        QK_LOG(QK_LOG_ERROR, "error: QK transport already initialized.\n");
        return QK_ERR_NOT_INIT;
    }
    if (opts == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QkInit options are NULL.\n");
        return QK_ERR_INVALID;
    }
    // Created ahead of the option checks, so each failure from here until the context is published
    // has to delete it.
    const int key_err = pthread_key_create(&g_worker_key, nullptr);
    if (key_err != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to create the worker key, errno %d.\n", key_err);
        return QK_ERR_NOT_INIT;
    }
    __atomic_store_n(&g_worker_key_valid, 1, __ATOMIC_RELEASE);
    int ret = qk_init_option_check(opts, mask);
    if (ret != 0) {
        // Nothing else was built: a failed start leaves no key behind either.
        delete_worker_key();
        return ret;
    }

    // The default 1 is a mask with only bit 0 set, not a kind number; kSchedByMask maps it to
    // policy 1, which is RC.
    const uint8_t transport = (mask & QK_OPT_TRANSPORT) != 0 ? opts->transport : 1;
    const uint32_t max_mr_num = (mask & QK_OPT_MAX_MR_NUM) != 0 ? opts->max_mr_num : kDefaultMaxMrNum;
    if (max_mr_num > QK_MAX_MR_NUM) {
        QK_LOG(QK_LOG_ERROR, "mr num is bigger than 2048.\n");
        delete_worker_key();
        return QK_ERR_TOO_MANY_MR;
    }
    // One zeroed block holds the context and its four arrays, so a single free releases them all.
    // The zero fill matters: it makes every memory-region entry free, every built bit clear and
    // every pointer null for the teardown.
    const size_t alloc_size = sizeof(qk_ctx_t) + sizeof(qk_worker_t) * opts->worker_num +
                              sizeof(qk_mr_t) * max_mr_num +
                              sizeof(qk_dev_slot_t) * opts->ip_addr_num +
                              sizeof(qk_domain_attr_t) * opts->domain_num;
    auto* ctx = static_cast<qk_ctx_t*>(calloc(1, alloc_size));
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate QK transport context, alloc_size %d, errno %d.\n",
               static_cast<int>(alloc_size), errno);
        delete_worker_key();
        return QK_ERR_NOMEM;
    }
    // Published before it is filled, because QkExit and qk_exit find the context through
    // get_qk_ctx and must be able to undo a start that fails at any later step.
    __atomic_store_n(&g_qk_ctx, ctx, __ATOMIC_RELEASE);
    if (built_ctx != nullptr) *built_ctx = 1;

    // The arrays follow the context in the order of the size sum above: workers, regions, device
    // slots, domains. A new array has to be added in both places.
    char* p = reinterpret_cast<char*>(ctx + 1);
    ctx->workers = reinterpret_cast<qk_worker_t*>(p);
    p += sizeof(qk_worker_t) * opts->worker_num;
    ctx->mrs = reinterpret_cast<qk_mr_t*>(p);
    p += sizeof(qk_mr_t) * max_mr_num;
    ctx->dev_slots = reinterpret_cast<qk_dev_slot_t*>(p);
    p += sizeof(qk_dev_slot_t) * opts->ip_addr_num;
    ctx->domains = reinterpret_cast<qk_domain_attr_t*>(p);

    ctx->domain_num = static_cast<uint8_t>(opts->domain_num);
    // The two work-request areas sit at the end of the block and the header takes the rest. A
    // block of 512 has a 384-byte header, the send request at 384 and the receive request at 448.
    if ((mask & QK_OPT_META_BLOCK) != 0) {
        ctx->meta_block = opts->meta_block;
        ctx->hdr_len = opts->meta_block - kMetaReserve;
        ctx->tx_wr_off = static_cast<uint16_t>(opts->meta_block - kMetaReserve);
        ctx->rx_wr_off = static_cast<uint16_t>(opts->meta_block - 64);
    } else {
        ctx->meta_block = kDefaultMetaBlock;
        ctx->hdr_len = kDefaultMetaBlock - kMetaReserve;
        ctx->tx_wr_off = static_cast<uint16_t>(kDefaultMetaBlock - kMetaReserve);
        ctx->rx_wr_off = static_cast<uint16_t>(kDefaultMetaBlock - 64);
    }
    ctx->raw_len = (mask & QK_OPT_RAW_LEN) != 0 ? opts->raw_len : kDefaultRawLen;
    ctx->transport = transport;
    ctx->max_send_sge = (mask & QK_OPT_MAX_SEND_SGE) != 0 ? opts->max_send_sge : kDefaultMaxSendSge;
    ctx->max_recv_sge = (mask & QK_OPT_MAX_RECV_SGE) != 0 ? opts->max_recv_sge : kDefaultMaxRecvSge;
    ctx->max_io_per_batch =
        (mask & QK_OPT_MAX_IO_PER_BATCH) != 0 ? opts->max_io_per_batch : kDefaultMaxIoPerBatch;
    ctx->max_mr_num = max_mr_num;
    ctx->sq_depth = (mask & QK_OPT_SQ_DEPTH) != 0 ? opts->sq_depth : kDefaultQueueDepth;
    ctx->rq_depth = (mask & QK_OPT_RQ_DEPTH) != 0 ? opts->rq_depth : kDefaultQueueDepth;
    ctx->tx_cq_depth = (mask & QK_OPT_TX_CQ_DEPTH) != 0 ? opts->tx_cq_depth : kDefaultCqDepth;
    ctx->rx_cq_depth = (mask & QK_OPT_RX_CQ_DEPTH) != 0 ? opts->rx_cq_depth : kDefaultCqDepth;
    ctx->pelk_eal_init = (mask & QK_OPT_PELK_EAL_INIT) != 0 ? opts->pelk_eal_init : 0;
    // Only the pointer is kept, unlike the XRC path below, so the caller's storage must stay valid
    // for as long as the user-space TCP kind reads it.
    ctx->pelk_cpus = (mask & QK_OPT_PELK_CPUS) != 0 ? opts->pelk_cpus : nullptr;
    // Copied: the caller's string need not outlive the start.
    snprintf(ctx->xrcd_file, sizeof(ctx->xrcd_file), "%s",
             (mask & QK_OPT_XRCD_FILE) != 0 ? opts->xrcd_file : QK_XRCD_FILE);
    ctx->refill_batch = QK_REFILL_BATCH;
    ctx->worker_num = static_cast<uint8_t>(opts->worker_num);
    ctx->dev_num = static_cast<uint8_t>(opts->ip_addr_num);
    ctx->dispatcher_cpu = static_cast<uint8_t>(
        (mask & QK_OPT_DISPATCHER_CPU) != 0 ? opts->dispatcher_cpu : kDefaultDispatcherCpu);
    ctx->log_flags = GetNetLogLevels() < QK_LOG_INFO ? QK_LOG_FLAGS_ALL : QK_LOG_FLAGS_DEFAULT;
    // Here the mask bit itself is the setting and no option field is read. QkSet switches the same
    // bit later on.
    ctx->opt_flags = (mask & QK_OPT_LATENCY_STAT) != 0 ? 0x1 : 0;
    ctx->tcp_cross_comm = (mask & QK_OPT_TCP_CROSS_COMM) != 0 ? 1 : 0;

    ret = qk_hooks_init(ctx);
    // From here on a failure simply returns. Nothing is undone on the spot, since the built bits
    // and non-null pointers tell the teardown how far the start came.
    if (ret != 0) return QK_ERR_NOMEM;
    ctx->built |= QK_BUILT_HOOKS;
    ret = qk_domain_init(ctx, opts);
    if (ret != 0) return ret;
    ctx->send_cb = nullptr;
    ctx->recv_cb = nullptr;
    ctx->rx_ctx = nullptr;
    if (lpt_timer_init(ctx) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init lpt timer.\n");
        return QK_ERR_NOT_INIT;
    }
    ctx->built |= QK_BUILT_LPT_TIMER;
    if (qk_dev_init(ctx, opts) != 0) {
        QK_LOG(QK_LOG_ERROR, "Failed to init device.\n");
        return QK_ERR_NOMEM;
    }
    // Comes after qk_dev_init because the pool size depends on the device class; with the class
    // still 0, a single-device start would be sized for depth 80 in place of 256. The pools stay
    // empty until receive memory is registered.
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        ctx->wr_pools[d] = qk_wr_pool_create(qk_wr_total_num(ctx, d), nullptr);
        if (ctx->wr_pools[d] == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate shared wr pool.\n");
            return QK_ERR_NOMEM;
        }
    }
    return qk_transport_init(ctx, opts, mask);
}

// Runs the start through the gate and cleans up after a failure once the gate is released; QkExit
// would abort if this thread still held it. QK_ERR_PELK_DROPPED is non-zero but means a running
// context without user-space TCP.
int QkInit(InitOptions* opts, uint32_t mask) {
    uint8_t built = 0;
    const int ret = static_cast<int>(rpc_call(QK_RPC_FN(qk_init_internal),
                                              reinterpret_cast<uint64_t>(opts), mask,
                                              reinterpret_cast<uint64_t>(&built)));
    // A refused second start must not tear down the running context: undo
    // only what this call built.
    if (ret != 0 && ret != QK_ERR_PELK_DROPPED && built != 0) {
        // QkExit comes first so that a control thread, if one was started, is stopped and joined.
        // qk_exit then removes whatever context is left, and only logs if that thread has already
        // torn it down.
        QkExit();
        qk_exit();
    }
    return ret;
}

// Tears the context down, mostly in the reverse order of the start. Each step is guarded by its
// built bit or a null test, so it serves a start that failed half-way as well as a full one.
void qk_exit_internal() {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_INFO, "Qk already exit.\n");
        return;
    }
    // Goes first, so get_wrk_idx answers -1 for every thread while the rest is taken apart.
    delete_worker_key();
    QK_LOG(QK_LOG_INFO, "Qk exit start.\n");
    // Connections go while flow control, the scheduler and the transport kinds still exist, and
    // before the PRE_EXIT hooks run.
    if ((ctx->built & QK_BUILT_CONNECTION) != 0) qk_destroy_connection(ctx);
    qk_hook_run(QK_HOOK_TYPE_PRE_EXIT, ctx);
    if ((ctx->built & QK_BUILT_FC) != 0) ctx->fc->fc_clean(ctx);
    ctx->fc = nullptr;
    if ((ctx->built & QK_BUILT_SCHED) != 0) ctx->sched->sched_destroy(ctx);
    ctx->sched = nullptr;
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_transport_t* t = ctx->transports[k];
        if (t == nullptr) continue;
        if ((ctx->kinds_ready & (1u << k)) != 0 && t->clean_ctx != nullptr) t->clean_ctx(ctx);
        ctx->transports[k] = nullptr;
    }
    ctx->kinds_ready = 0;
    if ((ctx->built & QK_BUILT_LB) != 0) ctx->lb->lb_unregister_checkpoints(ctx);
    ctx->lb = nullptr;
    // Workers go before the RCU state in the next step, because they still have to unregister
    // their nodes from it.
    if ((ctx->built & QK_BUILT_WORKERS) != 0) destroy_worker(ctx);
    for (uint32_t d = 0; d < ctx->domain_num; ++d)
        if (ctx->rcu[d] != nullptr) rcu_destroy(ctx, d);
    // The allocator's region is an entry of this context's table: it stops
    // with the context even when nobody unregistered it.
    qk_buf_uninit();
    if ((ctx->built & QK_BUILT_BUF_DOMAIN) != 0) qk_buf_domain_uninit();
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        free(ctx->dev_slots[i].dev_name);
        ctx->dev_slots[i].dev_name = nullptr;
    }
    if ((ctx->built & QK_BUILT_LPT_TIMER) != 0) lpt_timer_clean(ctx);
    if ((ctx->built & QK_BUILT_HOOKS) != 0) qk_hooks_clean(ctx);
    if ((ctx->built & QK_BUILT_HEALTH) != 0) ctx->health->health_clean(ctx);
    ctx->health = nullptr;
    // Covers all possible domains, not just the configured ones. Unused entries are null, which
    // qk_wr_pool_destroy accepts, as are those of a start that failed before creating its pools.
    for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d) {
        qk_wr_pool_destroy(ctx->wr_pools[d]);
        ctx->wr_pools[d] = nullptr;
    }
    // The global pointer is cleared before the memory is freed, so that a later get_qk_ctx returns
    // null and not a dangling address.
    __atomic_store_n(&g_qk_ctx, nullptr, __ATOMIC_RELEASE);
    free(ctx);
    QK_LOG(QK_LOG_INFO, "Qk exit over.\n");
}

void qk_exit() { rpc_call(QK_RPC_FN(qk_exit_internal)); }

// Raises the stop flag and waits for the control thread to end. Without a control thread it leaves
// the context in place, and qk_exit has to remove it.
void QkExit() {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_INFO, "Qk already exit.\n");
        return;
    }
    // Joining the control thread waits for its gated teardown.
    rpc_check_not_holder(__func__);
    // Read before the stop flag is raised: once the control thread sees the flag it may tear down
    // and free the context, so ctx must not be touched after the next line.
    const pthread_t t = ctx->ctrl_thread;
    __atomic_fetch_or(&ctx->stop, QK_CTX_STOP, __ATOMIC_SEQ_CST);
    if (t != 0) pthread_join(t, nullptr);
}

// Looks at opts only when a known mask bit is set, so a call with an empty mask succeeds even with
// a null pointer.
int qk_set_internal(SetOptions* opts, uint32_t mask) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Not initialized or already exited\n");
        return QK_ERR_INVALID;
    }
    if ((mask & QK_SET_LATENCY_STAT) != 0) {
        if (opts == nullptr) {
            QK_LOG(QK_LOG_ERROR, "QkSet options are NULL.\n");
            return QK_ERR_INVALID;
        }
        if (opts->latency_stat != 0)
            ctx->opt_flags |= 0x1;
        else
            ctx->opt_flags &= static_cast<uint8_t>(~0x1);
    }
    return 0;
}

int QkSet(SetOptions* opts, uint32_t mask) {
    return static_cast<int>(rpc_call(QK_RPC_FN(qk_set_internal), reinterpret_cast<uint64_t>(opts), mask));
}

// Must run on the worker's own thread, since it binds the thread-specific key and records the
// thread id of whoever calls it.
int qk_worker_init_internal(uint16_t worker_id, WorkerInitOptions* opts) {
    qk_ctx_t* ctx = get_qk_ctx();
    qk_worker_t* w = worker_by_id(ctx, worker_id);
    if (w == nullptr || opts == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d\n", worker_id);
        return QK_ERR_INVALID;
    }
    w->service_type = opts->service_type;
    // From scratch: a restarted worker serves what its new mask names.
    uint8_t dmask = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // Service types are bits, so a worker may serve clients, servers or both. It takes each
        // domain that shares a bit with it and becomes an RCU reader only in those.
        if ((opts->service_type & ctx->domains[d].service_type) == 0) continue;
        dmask = static_cast<uint8_t>(dmask | (1u << d));
        start_rcu_thread(&w->rcu_node[d]);
    }
    w->domain_mask = dmask;
    // With three domains the full mask is (1 << 3) - 1 = 7. The flag is also cleared explicitly,
    // because a restart may name fewer domains than the run before.
    if (dmask == (1u << ctx->domain_num) - 1)
        w->flags |= QK_WORKER_ALL_DOMAINS;
    else
        w->flags &= static_cast<uint16_t>(~QK_WORKER_ALL_DOMAINS);
    // Stored plus one, so that worker 0 differs from the null an unbound thread reads; get_wrk_idx
    // takes the one off again.
    pthread_setspecific(g_worker_key, reinterpret_cast<void*>(uintptr_t{worker_id} + 1));
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_transport_t* t = ctx->transports[k];
        if (t == nullptr || t->start_listen == nullptr) continue;
        if (t->start_listen(w, opts) == 0) continue;
        QK_LOG(QK_LOG_ERROR, "Failed to start_listen for transport %d, work %u.\n", k, worker_id);
        // Goes back from the kind that failed, itself included, to kind 0. destroy_sock_ctx must
        // therefore cope with a start_listen that got only part of the way; later kinds were never
        // started and are left alone.
        for (int j = k; j >= 0; --j) {
            const qk_transport_t* tj = ctx->transports[j];
            if (tj != nullptr && tj->destroy_sock_ctx != nullptr) tj->destroy_sock_ctx(w);
        }
        // An inactive worker never polls, so its nodes must not hold frees back.
        for (uint32_t d = 0; d < ctx->domain_num; ++d)
            if ((dmask & (1u << d)) != 0) stop_rcu_thread(&w->rcu_node[d]);
        return QK_ERR_WORKER_START;
    }
    // Set only after every kind is listening. qk_worker_exit_internal relies on it to tell whether
    // there are socket contexts to destroy.
    w->flags |= QK_WORKER_ACTIVE;
    __atomic_store_n(&w->tid, static_cast<uint32_t>(gettid()), __ATOMIC_RELAXED);
    QK_LOG(QK_LOG_INFO, "worker %d init, set service type 0x%x\n", worker_id, opts->service_type);
    return 0;
}

int QkWorkerInit(uint16_t worker_id, WorkerInitOptions* opts) {
    return static_cast<int>(
        rpc_call(QK_RPC_FN(qk_worker_init_internal), worker_id, reinterpret_cast<uint64_t>(opts)));
}

// Reverses a worker's start: its socket contexts, then its place in the scheduler, then its RCU
// readers. It is accepted for a worker that is not active, in which case the socket step is
// skipped.
int qk_worker_exit_internal(uint16_t worker_id) {
    qk_ctx_t* ctx = get_qk_ctx();
    qk_worker_t* w = worker_by_id(ctx, worker_id);
    if (w == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Not initialized, or Wrong worker ID. worker id %d\n", worker_id);
        return QK_ERR_INVALID;
    }
    w->last_poll = 0;
    w->poll_count = 0;
    // Only a started worker has socket contexts: a failed start already
    // destroyed its own, and a second destroy would free them twice.
    if ((w->flags & QK_WORKER_ACTIVE) != 0) {
        for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
            const qk_transport_t* t = ctx->transports[k];
            if (t != nullptr && t->destroy_sock_ctx != nullptr) t->destroy_sock_ctx(w);
        }
    }
    w->flags &= static_cast<uint16_t>(~QK_WORKER_ACTIVE);
    int ret = 0;
    if (ctx->sched != nullptr && ctx->sched->worker_exit != nullptr) ret = ctx->sched->worker_exit(ctx, w);
    if (ctx->sched != nullptr && ctx->sched->reattach_txq != nullptr) ret = ctx->sched->reattach_txq(ctx, w);
    // domain_mask names the domains whose reader nodes the start switched on; the others have
    // nothing to stop.
    for (uint32_t d = 0; d < ctx->domain_num; ++d)
        if ((w->domain_mask & (1u << d)) != 0) stop_rcu_thread(&w->rcu_node[d]);
    __atomic_store_n(&w->tid, 0u, __ATOMIC_RELAXED);
    QK_LOG(QK_LOG_INFO, "worker %d exit.\n", worker_id);
    return ret;
}

int QkWorkerExit(uint16_t worker_id) {
    return static_cast<int>(rpc_call(QK_RPC_FN(qk_worker_exit_internal), worker_id));
}

// Reads the context without entering the gate. Only settings fixed during the start are reported.
int GetTransInfo(TransInfo* out) {
    const qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) return QK_ERR_NOT_INIT;
    if (out == nullptr) return QK_ERR_INVALID;
    out->max_send_sge = ctx->max_send_sge;
    // A receive buffer of 88 bytes or less has no room for rendezvous entries.
    const uint32_t rndv = ctx->raw_len > 88 ? (ctx->raw_len - 88) / 160 : 0;
    // The default receive buffer gives (16896 - 88) / 160 = 105 after rounding down. Larger
    // results are capped at 65535 because the field has 16 bits.
    out->max_rndv_sge = static_cast<uint16_t>(rndv > UINT16_MAX ? UINT16_MAX : rndv);
    out->raw_len = ctx->raw_len;
    return 0;
}

// ---------------------------------------------------------------------------
// Memory registration and the shared work-request pools.

namespace {

// Not the opposite of mr_free: an entry with an address but no length, or the reverse, is neither.
// Such an entry can be neither unregistered nor reused, so a failed registration has to zero it.
bool mr_live(const qk_mr_t* e) { return e->addr != 0 && e->length != 0; }
bool mr_free(const qk_mr_t* e) { return e->addr == 0 && e->length == 0; }

void log_mr(const qk_mr_t* e) {
    QK_LOG(QK_LOG_INFO, "mr_id=%d start_addr=0x%lx len=%lu flags=0x%x.\n", e->id,
           static_cast<unsigned long>(e->addr), static_cast<unsigned long>(e->length), e->flags);
}

// Carves receive work requests from the receive regions' carve offsets into
// every domain's pool, up to qk_wr_total_num and never beyond.
void create_wr_pool(qk_ctx_t* ctx) {
    // Domains are served in order from the same regions. If those run out early, the later domains
    // get fewer requests until another receive region is registered.
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        qk_wr_pool_t* pool = ctx->wr_pools[d];
        if (pool == nullptr) continue;
        // Starts from what the ring already holds, so a further registration tops the pool up
        // instead of carving a full set again.
        uint32_t n = qk_ring_count(pool->ring);
        const uint32_t total = qk_wr_total_num(ctx, d);
        // Each request needs one metadata block and one data block, so nothing is carved while
        // either kind of region is missing or used up.
        qk_mr_t* meta = qk_mr_find_room(ctx, QK_MR_META_RX, ctx->meta_block);
        qk_mr_t* data = qk_mr_find_room(ctx, QK_MR_RAW_RX, ctx->raw_len);
        while (meta != nullptr && data != nullptr && n < total) {
            // The request needs no memory of its own: it lives inside the metadata block it
            // describes, at rx_wr_off. With default sizes the block at offset 768 holds its
            // request at 768 + 192 = 960.
            const uint64_t m = meta->addr + meta->carve_off;
            auto* wr = reinterpret_cast<qk_wr_t*>(m + ctx->rx_wr_off);
            wr->rx.meta = reinterpret_cast<void*>(m);
            wr->ch = nullptr;
            wr->rx.data = reinterpret_cast<void*>(data->addr + data->carve_off);
            wr->rx.rndv_data = nullptr;  // set only while a rendezvous holds the request
            // The high four bits carry the domain and the low four keep what the memory already
            // held: domain 2 turns 0x05 into 0x25.
            wr->rx.cls = static_cast<uint8_t>((d << 4) | (wr->rx.cls & 0x0f));
            // On a full ring the loop ends before the carve offsets move, so the two blocks just
            // prepared stay available to a later pass.
            if (qk_ring_enqueue(pool->ring, wr) != 0) {
                QK_LOG(QK_LOG_ERROR, "shared wr poll is full(%d).\n",
                       static_cast<int>(qk_ring_count(pool->ring)));
                break;
            }
            meta->carve_off += ctx->meta_block;
            data->carve_off += ctx->raw_len;
            // Moves on when the rest is smaller than one block, and that tail stays unused: 100000
            // bytes hold 390 blocks of 256 and leave 160. The subtraction cannot wrap, since room
            // for this block was checked before it was carved.
            if (meta->length - meta->carve_off < ctx->meta_block)
                meta = qk_mr_find_room(ctx, QK_MR_META_RX, ctx->meta_block);
            if (data->length - data->carve_off < ctx->raw_len)
                data = qk_mr_find_room(ctx, QK_MR_RAW_RX, ctx->raw_len);
            ++n;
        }
        const uint32_t have = qk_ring_count(pool->ring);
        if (have > 0) QK_LOG(QK_LOG_INFO, "global wr num is %d, domain %d.\n", static_cast<int>(have), d);
    }
}

// Empties every domain's ring but keeps the pools. The requests need no freeing of their own
// because they lie inside registered memory.
void destroy_wr_pool(qk_ctx_t* ctx) {
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        qk_wr_pool_t* pool = ctx->wr_pools[d];
        if (pool == nullptr) continue;
        void* burst[256];
        while (qk_ring_dequeue_bulk(pool->ring, burst, 256) != 0) {
        }
        QK_LOG(QK_LOG_INFO, "clear global wr pool, domain %d.\n", d);
    }
}

bool in_range(const void* p, uint64_t start, uint64_t len) {
    const uint64_t a = reinterpret_cast<uint64_t>(p);
    // The first test keeps the subtraction from wrapping, and comparing the distance avoids
    // computing start + len, which could overflow. A zero length contains nothing.
    return a >= start && a - start < len;
}

// A region's work requests must not outlive it in the pools: the caller may
// free the memory once it is unregistered.
void purge_carved(qk_ctx_t* ctx, const qk_mr_t* e) {
    // Requests are carved only from receive regions and only below carve_off, so a region without
    // the flag or with offset 0 cannot have any in the pools.
    if ((e->flags & (QK_MR_META_RX | QK_MR_RAW_RX)) == 0 || e->carve_off == 0) return;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        qk_wr_pool_t* pool = ctx->wr_pools[d];
        if (pool == nullptr) continue;
        // One turn of the ring: the ones to keep go back to its tail.
        for (uint32_t n = qk_ring_count(pool->ring); n > 0; --n) {
            void* obj;
            if (qk_ring_dequeue(pool->ring, &obj) != 0) break;
            const auto* wr = static_cast<const qk_wr_t*>(obj);
            // A request usually joins blocks of two regions, so either pointer lying in this one
            // is reason enough to drop it.
            if (in_range(wr->rx.meta, e->addr, e->carve_off) || in_range(wr->rx.data, e->addr, e->carve_off))
                continue;
            qk_ring_enqueue(pool->ring, obj);
        }
    }
}

// Asks every enabled kind, including those whose reg_mr failed or was never reached, so dereg_mr
// has to accept an entry that its kind did not register.
void dereg_from_kinds(qk_ctx_t* ctx, qk_mr_t* e) {
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_transport_t* t = ctx->transports[k];
        if (t != nullptr && t->dereg_mr != nullptr) t->dereg_mr(ctx, e);
    }
}

void unregister_mem(qk_ctx_t* ctx, int mr_id) {
    // The sign is tested first, because a negative id turned unsigned would only happen to be
    // large; an id in range may still name an empty entry, which is caught below.
    if (mr_id < 0 || static_cast<uint32_t>(mr_id) >= ctx->max_mr_num) {
        QK_LOG(QK_LOG_WARNING, "MR(%d) doesn't exists, max num.\n", mr_id);
        return;
    }
    qk_mr_t* e = &ctx->mrs[mr_id];
    if (!mr_live(e)) {
        QK_LOG(QK_LOG_WARNING, "MR(%d) is an empty MR.\n", mr_id);
        return;
    }
    // Runs before anything is touched, so a hook that returns something other than
    // QK_HOOK_CONTINUE keeps the region fully registered.
    if (qk_hook_run(QK_HOOK_TYPE_PRE_UNREG_MEM, ctx, e) != QK_HOOK_CONTINUE) return;
    dereg_from_kinds(ctx, e);
    purge_carved(ctx, e);
    // Taking away an allocator region empties all the pools, including requests carved from other
    // regions. undo_registration leaves those requests in place.
    if ((e->flags & QK_MR_BUF) != 0) {
        destroy_wr_pool(ctx);
        // Only the allocator's own region stops it.
        if (g_qk_buf_mr.mr == e) qk_buf_uninit();
    }
    log_mr(e);
    // An all-zero entry is what mr_free looks for, so this makes the slot reusable and resets its
    // carve offset.
    memset(e, 0, sizeof(*e));
}

// A registration that failed leaves its entry free, whatever the
// unregistration's hooks say.
void release_failed(qk_ctx_t* ctx, qk_mr_t* e) {
    // By position: an entry freed already has lost its id.
    unregister_mem(ctx, static_cast<int>(e - ctx->mrs));
    // Needed because unregister_mem returns early, without clearing, when the entry is not live,
    // as with a null address, or when a hook holds on to it.
    memset(e, 0, sizeof(*e));
}

// A registration that fails after the kinds took the region: the caller gets
// no id to unregister it with, so the kinds' registrations, the work requests
// carved from it and the allocator it started go now. The unregistration's
// hooks run only when the registration's hooks did, and cannot keep it. The
// shared pools stay: only the failed region's own requests leave them.
void undo_registration(qk_ctx_t* ctx, qk_mr_t* e, bool hooks_ran) {
    if (hooks_ran) qk_hook_run(QK_HOOK_TYPE_PRE_UNREG_MEM, ctx, e);
    dereg_from_kinds(ctx, e);
    purge_carved(ctx, e);
    if (g_qk_buf_mr.mr == e) qk_buf_uninit();
    memset(e, 0, sizeof(*e));
}

// Everything after the entry is filled: validity, the kinds, the pools, the
// allocator, the hooks.
int register_mem(qk_ctx_t* ctx, qk_mr_t* e) {
    // The caller has already filled the entry, so even a plain argument error must release it or
    // the slot would stay taken.
    if (e->addr == 0 || e->length < QK_MR_MIN_LEN) {
        QK_LOG(QK_LOG_ERROR, "Invalid argument: addr 0x%lx len %d, mr minimum is %d.\n",
               static_cast<unsigned long>(e->addr), static_cast<int>(e->length),
               static_cast<int>(QK_MR_MIN_LEN));
        release_failed(ctx, e);
        return -1710;
    }
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        const qk_transport_t* t = ctx->transports[k];
        if (t == nullptr || t->reg_mr == nullptr) continue;
        if (t->reg_mr(ctx, e) != 0) {
            QK_LOG(QK_LOG_ERROR, "Not initialized, or transport is NULL \n");
            release_failed(ctx, e);
            return -1710;
        }
    }
    // Either receive flag is enough to try, because this region may complete a pair with one
    // registered earlier.
    if ((e->flags & (QK_MR_META_RX | QK_MR_RAW_RX)) != 0) create_wr_pool(ctx);
    if ((e->flags & QK_MR_BUF) != 0) {
        // A failure comes back as a negative errno value, which is logged with its sign turned and
        // returned unchanged, unlike the fixed -1710 of the earlier checks.
        const int ret = qk_buf_init(e);
        if (ret != 0) {
            QK_LOG(QK_LOG_ERROR, "Buf init failed, mr_id=%d start_addr=0x%lx len=%lu flags=0x%x errno %d.\n",
                   e->id, static_cast<unsigned long>(e->addr), static_cast<unsigned long>(e->length), e->flags,
                   -ret);
            undo_registration(ctx, e, false);
            return ret;
        }
    }
    log_mr(e);
    const int ret = qk_hook_run(QK_HOOK_TYPE_POST_REG_MEM, ctx, e);
    if (ret == QK_HOOK_CONTINUE) return e->id;
    // A hook's error code: the region goes. Other results stand for the id.
    if (ret < 0) undo_registration(ctx, e, true);
    return ret;
}

// Clears everything a former user of the slot left, the carve offset included. A non-zero address
// or length also marks the slot as taken for the searches that use mr_free.
void fill_mr(qk_mr_t* e, uint32_t idx, uint64_t addr, uint64_t length, uint16_t flags) {
    memset(e, 0, sizeof(*e));
    e->addr = addr;
    e->length = length;
    e->flags = flags;
    e->id = static_cast<uint16_t>(idx);
}

}  // namespace

// Returns a pool with an empty ring, or null with nothing left allocated. The link is only stored;
// qk_wr_pool_destroy does not follow or free it.
qk_wr_pool_t* qk_wr_pool_create(uint32_t capacity, qk_wr_pool_t* link) {
    auto* pool = static_cast<qk_wr_pool_t*>(calloc(1, sizeof(qk_wr_pool_t)));
    if (pool == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for global wr pool, errno %d.\n", errno);
        return nullptr;
    }
    pool->ring = qk_ring_create(capacity);
    if (pool->ring == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to create ring for global wr pool, errno %d.\n", errno);
        free(pool);
        return nullptr;
    }
    pool->link = link;
    return pool;
}

// Frees the ring and the pool record, not the requests still queued, which belong to registered
// memory.
void qk_wr_pool_destroy(qk_wr_pool_t* pool) {
    if (pool == nullptr) return;
    qk_ring_free(pool->ring);
    free(pool);
}

// Returns the lowest-numbered live region that contains the whole range. For a region at 0x1000 of
// length 0x1000, a query at 0x1800 fits with length 0x800 but not with 0x801. Testing the length
// first keeps the last subtraction from wrapping.
qk_mr_t* get_mr_by_range(qk_ctx_t* ctx, uint64_t addr, uint64_t length) {
    for (uint32_t i = 0; i < ctx->max_mr_num; ++i) {
        qk_mr_t* e = &ctx->mrs[i];
        // Differences, so that a range wrapping past 2^64 is never inside.
        if (mr_live(e) && addr >= e->addr && length <= e->length && addr - e->addr <= e->length - length)
            return e;
    }
    return nullptr;
}

// A region qualifies if it has any of the mask's flags and enough bytes beyond its carve offset.
// It reserves nothing; the caller moves carve_off itself.
qk_mr_t* qk_mr_find_room(qk_ctx_t* ctx, uint16_t mask, uint64_t bytes) {
    for (uint32_t i = 0; i < ctx->max_mr_num; ++i) {
        qk_mr_t* e = &ctx->mrs[i];
        if (mr_live(e) && (e->flags & mask) != 0 && e->length - e->carve_off >= bytes) return e;
    }
    return nullptr;
}

int register_mem_internal(void* addr, uint64_t length, int flags) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK context not initialized or already exit.\n");
        return QK_ERR_NOT_INIT;
    }
    uint32_t i = 0;
    while (i < ctx->max_mr_num && !mr_free(&ctx->mrs[i])) ++i;
    if (i == ctx->max_mr_num) {
        QK_LOG(QK_LOG_ERROR, "Too many MR registered, idx %d, max num %d.\n", static_cast<int>(i),
               static_cast<int>(ctx->max_mr_num));
        return QK_ERR_TOO_MANY_MR;
    }
    qk_mr_t* e = &ctx->mrs[i];
    fill_mr(e, i, reinterpret_cast<uint64_t>(addr), length, static_cast<uint16_t>(flags));
    return register_mem(ctx, e);
}

void unregister_mem_internal(int mr_id) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK context not initialized or already exit.\n");
        return;
    }
    unregister_mem(ctx, mr_id);
}

// Splits one block into three consecutive regions: metadata blocks, data buffers, and the rest for
// the buffer allocator. The first two are sized to fill every domain's pool.
int register_mems_internal(void* addr, uint64_t size) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK context not initialized or already exit.\n");
        return QK_ERR_NOT_INIT;
    }
    // With 4096 requests in total and default sizes, metadata takes 4096 * 256 = 1 MiB and data
    // 4096 * 16896 = 66 MiB, so the block must be larger than 67 MiB.
    uint64_t total = 0;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) total += qk_wr_total_num(ctx, d);
    uint64_t meta = 0, data = 0, both = 0;
    // Parts too large to add up can never fit a block either.
    const bool overflow = __builtin_mul_overflow(total, uint64_t{ctx->meta_block}, &meta) ||
                          __builtin_mul_overflow(total, uint64_t{ctx->raw_len}, &data) ||
                          __builtin_add_overflow(meta, data, &both);
    // An exact fit is refused as well, because it would leave the allocator's region with no
    // bytes.
    if (overflow || size <= both) {
        QK_LOG(QK_LOG_ERROR, "Register memory failed cause of memory size(%lu) less than raw and meta(%lu).\n",
               static_cast<unsigned long>(size), static_cast<unsigned long>(overflow ? UINT64_MAX : both));
        return QK_ERR_NOT_INIT;
    }
    uint32_t i = 0;
    // The three entries have to be neighbours: the caller gets only the first id, and
    // unregister_mems_internal counts up from it. A table with fewer than three entries fails at
    // once.
    while (i + 2 < ctx->max_mr_num &&
           !(mr_free(&ctx->mrs[i]) && mr_free(&ctx->mrs[i + 1]) && mr_free(&ctx->mrs[i + 2])))
        ++i;
    if (i + 2 >= ctx->max_mr_num) {
        QK_LOG(QK_LOG_ERROR, "Too many MR registered,num %d, max num %d.\n", static_cast<int>(ctx->max_mr_num),
               static_cast<int>(ctx->max_mr_num));
        return QK_ERR_TOO_MANY_MR;
    }
    const uint64_t a = reinterpret_cast<uint64_t>(addr);
    // All three slots are filled before the first is registered, so each already counts as taken,
    // and as live, while register_mem works on the others.
    fill_mr(&ctx->mrs[i], i, a, meta, QK_MR_META_RX | QK_MR_META_TX);
    fill_mr(&ctx->mrs[i + 1], i + 1, a + meta, data, QK_MR_RAW_RX | QK_MR_RAW_TX);
    fill_mr(&ctx->mrs[i + 2], i + 2, a + both, size - both, QK_MR_BUF);
    for (uint32_t j = 0; j < 3; ++j) {
        if (register_mem(ctx, &ctx->mrs[i + j]) >= 0) continue;
        // Releases all three, whether registered, failed or not yet reached. release_failed goes
        // by position, so an entry already zeroed is merely zeroed again.
        for (uint32_t k = 0; k < 3; ++k) release_failed(ctx, &ctx->mrs[i + k]);
        return -1710;
    }
    return static_cast<int>(i);
}

void unregister_mems_internal(int mr_id) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK context not initialized or already exit.\n");
        return;
    }
    for (int64_t k = 0; k < 3; ++k) {
        // Added in 64 bits because an id near INT32_MAX would overflow an int. A sum that does not
        // fit becomes -1, which unregister_mem refuses with a warning.
        const int64_t id = int64_t{mr_id} + k;
        unregister_mem(ctx, id > INT32_MAX ? -1 : static_cast<int>(id));
    }
}

// The flags pass through uint32_t so that a negative int is not sign-extended into the 64-bit
// argument; the wrapper turns the low 32 bits back into the same int.
int RegisterMem(void* addr, uint64_t length, int flags) {
    return static_cast<int>(rpc_call(QK_RPC_FN(register_mem_internal), reinterpret_cast<uint64_t>(addr), length,
                                     static_cast<uint64_t>(static_cast<uint32_t>(flags))));
}

void UnRegisterMem(int mr_id) {
    rpc_call(QK_RPC_FN(unregister_mem_internal), static_cast<uint64_t>(static_cast<uint32_t>(mr_id)));
}

int RegisterMems(void* addr, uint64_t size) {
    return static_cast<int>(
        rpc_call(QK_RPC_FN(register_mems_internal), reinterpret_cast<uint64_t>(addr), size));
}

// Expects the id RegisterMems returned, the first of its three. Each region is unregistered on its
// own, so a hook that keeps one does not stop the other two from going.
void UnRegisterMems(int mr_id) {
    rpc_call(QK_RPC_FN(unregister_mems_internal), static_cast<uint64_t>(static_cast<uint32_t>(mr_id)));
}
