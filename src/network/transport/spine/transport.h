// The transport library's public entry points: start and stop, workers, limits,
// error texts, statistics dumps and the log redirect. Plain functions over plain
// structures; every result is 0 or a negative code from -1700 down.
#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>

// Option mask bits of QkInit: a field of InitOptions counts only when its bit
// is given.
constexpr uint32_t QK_OPT_WORKER_NUM = 0x1;
constexpr uint32_t QK_OPT_DOMAIN = 0x2;
constexpr uint32_t QK_OPT_META_BLOCK = 0x4;
constexpr uint32_t QK_OPT_RAW_LEN = 0x8;
constexpr uint32_t QK_OPT_TRANSPORT = 0x10;
constexpr uint32_t QK_OPT_MAX_SEND_SGE = 0x20;
constexpr uint32_t QK_OPT_MAX_RECV_SGE = 0x40;
constexpr uint32_t QK_OPT_MAX_IO_PER_BATCH = 0x80;
constexpr uint32_t QK_OPT_MAX_MR_NUM = 0x100;
constexpr uint32_t QK_OPT_IP_ADDR_NUM = 0x200;
constexpr uint32_t QK_OPT_IP_ADDR = 0x400;
constexpr uint32_t QK_OPT_HEALTH_CB = 0x800;
constexpr uint32_t QK_OPT_LATENCY_STAT = 0x1000;
constexpr uint32_t QK_OPT_DISPATCHER_CPU = 0x2000;
constexpr uint32_t QK_OPT_SQ_DEPTH = 0x4000;
constexpr uint32_t QK_OPT_RQ_DEPTH = 0x8000;
constexpr uint32_t QK_OPT_TX_CQ_DEPTH = 0x10000;
constexpr uint32_t QK_OPT_RX_CQ_DEPTH = 0x20000;
constexpr uint32_t QK_OPT_XRCD_FILE = 0x40000;
constexpr uint32_t QK_OPT_PELK_CPUS = 0x80000;
constexpr uint32_t QK_OPT_PELK_EAL_INIT = 0x100000;
constexpr uint32_t QK_OPT_TCP_CROSS_COMM = 0x200000;

// Transport kinds: numbers, and bits of InitOptions::transport.
constexpr uint8_t QK_TRANS_RC = 0;
constexpr uint8_t QK_TRANS_XRC = 1;
constexpr uint8_t QK_TRANS_PELK_TCP = 2;
constexpr uint8_t QK_TRANS_POSIX_TCP = 3;
constexpr uint8_t QK_TRANS_NUM = 4;

constexpr uint8_t QK_SERVICE_CLIENT = 1;
constexpr uint8_t QK_SERVICE_SERVER = 2;

constexpr uint32_t QK_MAX_WORKER_NUM = 32;
constexpr uint32_t QK_MAX_DOMAIN_NUM = 4;
constexpr uint32_t QK_MAX_IP_ADDR_NUM = 16;
constexpr uint32_t QK_MAX_MR_NUM = 2048;

// The file through which the XRC kind's processes share one XRC domain per
// device: those naming the same file share it (InitOptions::xrcd_file).
constexpr const char* QK_XRCD_FILE = "/tmp/xrc_domain";
constexpr uint32_t QK_MAX_XRCD_FILE_LEN = 4095;

// The codes this library returns by name; TransportErrToStr gives the texts of
// -1700..-1750.
constexpr int QK_ERR_NOT_INIT = -1700;
constexpr int QK_ERR_NOMEM = -1701;
constexpr int QK_ERR_SOCKET = -1702;
constexpr int QK_ERR_BIND = -1703;
constexpr int QK_ERR_LISTEN = -1705;
constexpr int QK_ERR_BAD_CONN = -1706;    // a handle, count or argument SendMessage refuses
constexpr int QK_ERR_BAD_WORKER = -1707;  // a worker that is not running
constexpr int QK_ERR_NO_MR = -1708;        // no region holds the range
constexpr int QK_ERR_TOO_MANY_MR = -1709;
constexpr int QK_ERR_REG_MR = -1710;       // the device refused a registration
constexpr int QK_ERR_TWICE = -1711;
constexpr int QK_ERR_WORKER_NUM = -1712;
constexpr int QK_ERR_NO_DEVICE = -1713;    // the RDMA device did not open
constexpr int QK_ERR_NO_PD = -1714;        // no protection domain on the device
constexpr int QK_ERR_CQ = -1716;
constexpr int QK_ERR_PTHREAD = -1717;
constexpr int QK_ERR_NO_CHANNEL = -1719;
constexpr int QK_ERR_RING = -1721;
constexpr int QK_ERR_POLLER = -1722;
constexpr int QK_ERR_NO_TRANSPORT = -1723;
constexpr int QK_ERR_DEV_NUM = -1730;
constexpr int QK_ERR_ATTACH = -1733;
constexpr int QK_ERR_NOT_SUPPORTED = -1734;
constexpr int QK_ERR_QUERY = -1735;
constexpr int QK_ERR_NO_IPADDR = -1736;
constexpr int QK_ERR_CONN_INIT = -1739;  // the connection was never available yet
constexpr int QK_ERR_INVALID = -1741;
constexpr int QK_ERR_DEV_CAP = -1744;      // the device's limits are below the options
constexpr int QK_ERR_FC_LIMIT = -1748;
constexpr int QK_ERR_CONN_ERROR = -1751;
constexpr int QK_ERR_SGE_SPAN = -1752;     // an iovec touches more than two 4 GiB windows
constexpr int QK_ERR_MR_PENDING = -1753;   // an on-demand window is being registered: retry
constexpr int QK_ERR_WORKER_START = -1754;
// Not a failure: the start succeeded without the user-space TCP kind.
constexpr int QK_ERR_PELK_DROPPED = -1759;

// One class of traffic.
struct qk_domain_attr_t {
    uint8_t priority;      // 0 normal, 1 high ("channel priority")
    uint8_t fc_enable;     // flow control on for the domain
    uint8_t service_type;  // QK_SERVICE_CLIENT or QK_SERVICE_SERVER
    uint32_t io_depth;     // expected outstanding messages per worker, > 0
};
static_assert(sizeof(qk_domain_attr_t) == 8);

// Health reports; event 0 means the process can no longer be served safely.
typedef void (*qk_health_cb_t)(int event, void* context);

struct InitOptions {
    uint32_t worker_num;  // 1..32
    uint32_t domain_num;  // 1..4
    uint32_t meta_block;  // > 128 and a multiple of 8; default 256
    uint32_t raw_len;     // default 16896
    uint8_t transport;    // kind bit mask; default RC only
    uint8_t max_send_sge;
    uint8_t max_recv_sge;
    uint16_t max_io_per_batch;
    uint16_t max_mr_num;  // at most 2048; default 128
    uint32_t ip_addr_num;  // 1..16
    // Each slot: an IPv4 address in network order in its first 4 bytes.
    uint8_t ip_addr[QK_MAX_IP_ADDR_NUM][16];
    qk_domain_attr_t domains[QK_MAX_DOMAIN_NUM];
    qk_health_cb_t health_cb;
    uint32_t dispatcher_cpu;
    uint16_t sq_depth;
    uint16_t rq_depth;
    uint16_t tx_cq_depth;
    uint16_t rx_cq_depth;
    uint8_t pelk_eal_init;
    const char* pelk_cpus;
    // The XRC kind's domain file (default QK_XRCD_FILE): a path of 1 to
    // QK_MAX_XRCD_FILE_LEN bytes, copied at the start.
    const char* xrcd_file;
};

struct SetOptions {
    uint32_t latency_stat;  // nonzero: per-poller latency statistics on
};
constexpr uint32_t QK_SET_LATENCY_STAT = 0x1;

struct WorkerInitOptions {
    uint16_t service_type;  // bit 0 client, bit 1 server
};

struct TransInfo {
    uint16_t max_send_sge;
    uint16_t max_rndv_sge;  // (raw_len - 88) / 160
    uint32_t raw_len;       // larger messages go by rendezvous
};

// One message: iov[0] is its meta block (the caller's header first), the
// other entries its data, all in registered memory.
struct BufVectorT {
    struct iovec* iov;
    int iov_num;
};

// How a message is sent.
struct Mode {
    uint8_t flag;              // passed through to the kinds
    uint8_t priority;          // channel priority: 0 normal, 1 high
    uint16_t remote_sub_queue; // the peer's worker that should receive it
};
static_assert(sizeof(Mode) == 4);

// An IPv4 address and port, both in network byte order; bytes 4..15 are not
// read.
struct EntityAddrT {
    uint32_t ip;
    uint8_t reserved[12];
    uint16_t port;
};

struct ConnOptions {
    uint16_t share_mode;  // 1: shared (later opens to the peer reuse it); else dedicated
    uint16_t trans_mask;  // exactly one kind bit
};

// Connection status callback: (user pointer, connection handle, status), the
// status 0 available, 1 unavailable, 2 error, 3 closed.
typedef int (*qk_status_cb_t)(void* arg, uint64_t conn, int status);
// New-connection callback of a server: (new connection handle, context
// (NULL), status (0), user pointer); its result is not used.
typedef int (*qk_conn_cb_t)(uint64_t conn, void* ctx, int status, void* user);

// Send completion: (connection handle, send context, status), the status 0
// or the magnitude of the failure's code (1729, 1747, 1761).
typedef void (*qk_send_cb_t)(uint64_t conn, void* send_ctx, uint32_t status);
// A batch of received messages on one connection, delivered on the polling
// worker; each must be given back once with ReturnMem.
typedef void (*qk_recv_cb_t)(uint64_t conn, uint16_t worker_id, uint8_t priority, BufVectorT* msgs, int count,
                             void* rx_ctx);

int QkInit(InitOptions* opts, uint32_t mask);
void QkExit();
int QkSet(SetOptions* opts, uint32_t mask);
int QkWorkerInit(uint16_t worker_id, WorkerInitOptions* opts);
int QkWorkerExit(uint16_t worker_id);
int GetTransInfo(TransInfo* out);
const char* TransportErrToStr(int code);

// Memory-region flags.
constexpr uint16_t QK_MR_META_RX = 0x1;   // meta blocks of receive work requests
constexpr uint16_t QK_MR_META_TX = 0x2;   // meta blocks of outgoing messages
constexpr uint16_t QK_MR_RAW_RX = 0x4;    // receive data buffers
constexpr uint16_t QK_MR_RAW_TX = 0x8;    // outgoing data, readable by the peer
constexpr uint16_t QK_MR_BUF = 0x10;      // the buffer allocator's region
constexpr uint16_t QK_MR_ONDEMAND = 0x20;  // registered lazily in 4 GiB windows
constexpr uint64_t QK_MR_MIN_LEN = 4096;

// The region's MR id (>= 0) or a code: -1700 no context, -1709 no free entry,
// -1710 an invalid region or a kind refused it, the buffer allocator's code,
// or a POST_REG_MEM hook's result. After a negative code nothing of the
// region stays registered. Receive regions are carved into the domains'
// shared work-request pools.
int RegisterMem(void* addr, uint64_t length, int flags);
void UnRegisterMem(int mr_id);
// Splits the block into three consecutive entries: meta blocks and data
// buffers for every receive work request of every domain, then the rest for
// the buffer allocator. The first MR id, or -1700, -1709, -1710.
int RegisterMems(void* addr, uint64_t size);
void UnRegisterMems(int mr_id);

// Servers and connections. A server listens once every server worker is
// initialised; the callback runs on the control thread for each accepted
// connection. OpenConnection gives a handle at once (0 on failure) and
// reports reaching the peer through the status callback.
int StartServer(EntityAddrT* addr, int server_worker_num, qk_conn_cb_t cb, void* user);
int StopServer(EntityAddrT* addr);
uint64_t OpenConnection(EntityAddrT* peer, ConnOptions* opts, qk_status_cb_t cb, void* user);
int CloseConnection(uint64_t conn);
int ResetConnection(uint64_t conn);

// The data path, on worker threads and without the API lock: each worker id
// is driven by the thread that ran QkWorkerInit for it.
constexpr int QK_MAX_SEND_BATCH = 64;
constexpr uint16_t QK_ALL_WORKERS = 0xFFFF;
// Posts up to 64 messages; *sent says how many went. 0 or the first failure.
int SendMessage(uint64_t conn, uint16_t worker_id, BufVectorT* msgs, int count, Mode* mode, void* send_ctx,
                int* sent);
// Runs one cycle of the worker's pollers for the domain of (service type,
// priority); the budget consumed.
int PollCompletion(uint16_t worker_id, uint8_t service_type, uint8_t priority, int budget);
// Gives a delivered message's buffers back.
void ReturnMem(BufVectorT* msg);
// conn 0 (or NULL) sets the defaults: the context's, or one worker's when a
// worker id is given. 0, or -1 with a log.
int RegisterConnStatusCallback(uint64_t conn, qk_status_cb_t cb, void* user);
int RegisterSendCallback(uint64_t conn, qk_send_cb_t cb);
int RegisterReceiveCallback(uint64_t conn, uint16_t worker_id, qk_recv_cb_t cb);
int RegisterConnectionRxContext(uint64_t conn, uint16_t worker_id, void* rx_ctx);

// The control connection's addresses, in network byte order.
struct ConnInfo {
    EntityAddrT peer;
    EntityAddrT local;
};
int GetConnInfo(uint64_t conn, ConnInfo* out);

// Statistics as text; each returns the bytes written (a truncated text fills
// the buffer).
int QkDumpStat(char* buffer, int size);
int QkDumpWorkerStat(char* buffer, int size);

// Log levels: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
constexpr int QK_LOG_TRACE = 0;
constexpr int QK_LOG_DEBUG = 1;
constexpr int QK_LOG_INFO = 2;
constexpr int QK_LOG_WARNING = 3;
constexpr int QK_LOG_ERROR = 4;
constexpr int QK_LOG_FATAL = 5;

// A log sink: (function, file base name, line, level, format, arguments).
typedef int (*qk_log_sink_t)(const char* function, const char* file, int line, int level,
                             const char* format, va_list args);

void EnableNetLog(int on);
void SetNetLogLevels(int level);
int GetNetLogLevels();
void SetNetLogHandler(qk_log_sink_t sink);  // NULL keeps the current sink
void NetLogRedirect(const char* function, const char* file, int line, int level,
                    const char* format, ...) __attribute__((format(printf, 5, 6)));
// The built-in sink: one prefixed line on standard output.
int NetLogHandlerStdOut(const char* function, const char* file, int line, int level,
                        const char* format, va_list args);
