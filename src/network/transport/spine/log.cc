// The log redirect with its built-in standard-output sink, the per-call-site
// limiter, and the statistics dumps.
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/sched.h"

namespace {

// Holds the sink that gets each line NetLogRedirect lets through. It is never null, because it
// starts at the standard-output sink and SetNetLogHandler ignores a null argument.
qk_log_sink_t g_log_sink = NetLogHandlerStdOut;

// Indexed by the level value, so the order must follow the QK_LOG_ constants, with QK_LOG_FATAL
// last: that is the upper bound NetLogHandlerStdOut checks.
const char* const kLevelNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};

// Returns a pointer into path, not a copy, so the result lives only as long as path does. A name
// without a slash comes back whole, and null gives an empty string.
const char* base_name(const char* path) {
    if (path == nullptr) return "";
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

}  // namespace

// Set at start-up, before traffic flows, but read by every logging thread:
// atomic access keeps a late change well-defined.
uint8_t g_qk_log_on = 1;
int g_qk_log_level = QK_LOG_INFO;

void EnableNetLog(int on) { __atomic_store_n(&g_qk_log_on, static_cast<uint8_t>(on), __ATOMIC_RELAXED); }

void SetNetLogLevels(int level) { __atomic_store_n(&g_qk_log_level, level, __ATOMIC_RELAXED); }

int GetNetLogLevels() { return __atomic_load_n(&g_qk_log_level, __ATOMIC_RELAXED); }

// Null keeps the current sink; EnableNetLog(0) is the way to silence the log. The release store
// pairs with the acquire load in NetLogRedirect, so whatever the caller set up before installing
// the sink is visible to the threads that call it.
void SetNetLogHandler(qk_log_sink_t sink) {
    if (sink != nullptr) __atomic_store_n(&g_log_sink, sink, __ATOMIC_RELEASE);
}

void NetLogRedirect(const char* function, const char* file, int line, int level,
                    const char* format, ...) {
    if (__atomic_load_n(&g_qk_log_on, __ATOMIC_RELAXED) == 0) return;
    // The threshold itself passes: with the level at warning, info is dropped while warning and
    // error go on.
    if (level < __atomic_load_n(&g_qk_log_level, __ATOMIC_RELAXED)) return;
    const qk_log_sink_t sink = __atomic_load_n(&g_log_sink, __ATOMIC_ACQUIRE);
    va_list args;
    va_start(args, format);
    sink(function, base_name(file), line, level, format, args);
    va_end(args);
}

int NetLogHandlerStdOut(const char* function, const char* file, int line, int level,
                        const char* format, va_list args) {
    const time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    // A level outside the table still prints, with empty brackets: level 9 passes a threshold of
    // info and shows as [].
    const char* name = level >= 0 && level <= QK_LOG_FATAL ? kLevelNames[level] : "";
    // One line per call, even when threads log together.
    flockfile(stdout);
    printf("[%d-%02d-%02d %02d:%02d:%02d] [0x%016lx] [%s] [%s:%d] [%s()] ", tm_now.tm_year + 1900,
           tm_now.tm_mon + 1, tm_now.tm_mday, tm_now.tm_hour, tm_now.tm_min, tm_now.tm_sec,
           static_cast<unsigned long>(pthread_self()), name, file, line, function);
    vfprintf(stdout, format, args);
    funlockfile(stdout);
    return 0;
}

// Works in two steps without a lock: the one thread that moves last to now_us refills the budget,
// then each caller takes a line from it. With last at 0 and a window of 100000, a call at 99999
// opens no new window and one at 100000 does, so until then the lines come from the budget the
// limiter was initialised with.
bool qk_log_limit_pass(qk_log_limit_t* lim, uint64_t now_us, uint64_t window_us) {
    uint64_t last = __atomic_load_n(&lim->last, __ATOMIC_RELAXED);
    // A new window once the clock has moved a whole window past the last one.
    if (now_us - last > window_us - 1 &&
        __atomic_compare_exchange_n(&lim->last, &last, now_us, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
        __atomic_store_n(&lim->budget, QK_LOG_LIMIT_LINES, __ATOMIC_RELAXED);
    }
    int8_t b = __atomic_load_n(&lim->budget, __ATOMIC_RELAXED);
    // A failed exchange reloads b, so the loop retries with the current count and stops once
    // others have taken the last line. The budget therefore never drops below zero.
    while (b > 0) {
        if (__atomic_compare_exchange_n(&lim->budget, &b, static_cast<int8_t>(b - 1), true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

bool qk_log_limit_pass_n(qk_log_limit_n_t* lim, uint64_t now_us, uint64_t window_us, uint64_t lines) {
    uint64_t last = __atomic_load_n(&lim->last, __ATOMIC_RELAXED);
    // A zero last means that no window has been opened yet, so a zeroed limiter gets its budget at
    // the first call: at 5000 with a window of 100000 this refills, where qk_log_limit_pass would
    // not.
    if ((last == 0 || now_us - last > window_us - 1) &&
        __atomic_compare_exchange_n(&lim->last, &last, now_us, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
        __atomic_store_n(&lim->budget, lines, __ATOMIC_RELAXED);
    }
    uint64_t b = __atomic_load_n(&lim->budget, __ATOMIC_RELAXED);
    while (b > 0) {
        if (__atomic_compare_exchange_n(&lim->budget, &b, b - 1, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Dumps.

void qk_dump_append(char* buf, int size, int* len, const char* fmt, ...) {
    // A length equal to size marks a full buffer. Later appends then do nothing, so callers can
    // chain them without checking.
    if (*len >= size) return;
    va_list args;
    va_start(args, fmt);
    const int room = size - *len;
    const int n = vsnprintf(buf + *len, static_cast<size_t>(room), fmt, args);
    va_end(args);
    // vsnprintf keeps a byte for the terminator, so n equal to room already means cut text: 17
    // characters into 17 bytes store 16 and report the buffer full, while 18 bytes hold them all.
    // A formatting error also ends the dump.
    if (n < 0 || n >= room)
        *len = size;
    else
        *len += n;
}

// A worker's head line, its counters and one line per domain, then its
// dump hooks. The whole-transport dump and a worker's own dump write the
// domain counters in texts of their own.
void append_worker_sections(qk_ctx_t* ctx, qk_worker_t* w, char* buf, int* room, int* len,
                            bool whole_dump) {
    qk_dump_append(buf, *room, len, "=== worker %d ===\n", w->id);
    qk_dump_append(buf, *room, len,
                   "stat_tx = %llu stat_tx_done = %llu stat_rx = %llu stat_rx_done = %llu\n",
                   static_cast<unsigned long long>(w->stat_tx),
                   static_cast<unsigned long long>(w->stat_tx_done),
                   static_cast<unsigned long long>(w->stat_rx),
                   static_cast<unsigned long long>(w->stat_rx_done));
    // Both texts are filled from the one argument list below, so their conversions must stay the
    // same in type and order.
    const char* domain_line =
        whole_dump ? "domain %u stat_tx = %llu stat_tx_done = %llu received = %llu returned = "
                     "%llu tx_evq %llu rx_evq %u\n"
                   : "domain %u stat_tx = %llu stat_tx_done = %llu received %llu returned %llu "
                     "tx_evq %llu rx_evq %u\n";
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        const qk_worker_dstat_t& s = w->dstat[d];
        qk_dump_append(buf, *room, len, domain_line, d,
                       static_cast<unsigned long long>(s.stat_tx),
                       static_cast<unsigned long long>(s.stat_tx_done),
                       static_cast<unsigned long long>(s.received),
                       static_cast<unsigned long long>(s.returned),
                       static_cast<unsigned long long>(w->evq[d].tx_evq_num),
                       w->evq[d].rx_evq != nullptr ? qk_ring_count(w->evq[d].rx_evq) : 0u);
    }
    qk_hook_run(QK_HOOK_TYPE_DUMP_WORKER_STAT, w, buf, room, len);
}

int dump_worker_stat(qk_ctx_t* ctx, qk_worker_t* w, char* buf, int room) {
    if (room <= 0) return 0;
    int len = 0;
    append_worker_sections(ctx, w, buf, &room, &len, true);
    // The hooks can move len too, so the result is capped at room before the caller adds it to its
    // buffer offset.
    return len < room ? len : room;
}

// An endpoint's head line, one counter line per domain of its mask and
// worker, then its dump hooks (the kinds' per-channel lines).
static void append_ep_sections(qk_ctx_t* ctx, qk_ep_t* ep, char* buf, int* room, int* len) {
    char local[INET_ADDRSTRLEN] = "";
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ep->local_addr.sin_addr, local, sizeof(local));
    inet_ntop(AF_INET, &ep->peer_addr.sin_addr, peer, sizeof(peer));
    qk_dump_append(buf, *room, len, "=== ep 0x%lx: local %s:%d  remote %s:%d ===\n",
                   static_cast<unsigned long>(ep->handle), local, ntohs(ep->local_addr.sin_port), peer,
                   ntohs(ep->peer_addr.sin_port));
    for (uint32_t d = 0; d < ctx->domain_num && d < QK_MAX_DOMAIN_NUM; ++d) {
        if ((ep->domain_mask & (1u << d)) == 0 || ep->domain_data[d] == nullptr) continue;
        // One block per worker, indexed by worker number, so the array must cover worker_num
        // entries.
        const auto* blocks = static_cast<const qk_ep_dstat_t*>(ep->domain_data[d]);
        for (uint32_t w = 0; w < ctx->worker_num; ++w)
            qk_dump_append(buf, *room, len,
                           "domain %d worker %d tx = %llu tx_done = %llu received = %llu returned = %llu.\n",
                           static_cast<int>(d), static_cast<int>(w),
                           static_cast<unsigned long long>(blocks[w].tx),
                           static_cast<unsigned long long>(blocks[w].tx_done),
                           static_cast<unsigned long long>(blocks[w].received),
                           static_cast<unsigned long long>(blocks[w].returned));
    }
    qk_hook_run(QK_HOOK_TYPE_DUMP_EP_STAT, ep, buf, room, len);
}

int qk_dump_stat_internal(char* buffer, int size) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK transport not initialized or already exit.\n");
        return 0;
    }
    if (buffer == nullptr || size <= 0) return 0;
    int len = 0;
    // Each worker writes into the rest of the buffer and returns its own length, while the
    // endpoints below share the whole buffer and advance len in place. A full buffer ends both
    // loops.
    for (uint32_t i = 0; i < ctx->worker_num && len < size; ++i)
        len += dump_worker_stat(ctx, &ctx->workers[i], buffer + len, size - len);
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list && len < size; l = l->next)
        append_ep_sections(ctx, qk_ep_of(l), buffer, &size, &len);
    return len;
}

int QkDumpStat(char* buffer, int size) {
    // The rpc layer takes integer arguments, so the buffer travels as an address and size is
    // widened with its sign, which lets qk_dump_stat_internal still see a negative size and return
    // 0.
    return static_cast<int>(rpc_call(QK_RPC_FN(qk_dump_stat_internal),
                                     reinterpret_cast<uint64_t>(buffer),
                                     static_cast<uint64_t>(static_cast<int64_t>(size))));
}

int QkDumpWorkerStat(char* buffer, int size) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (size <= 0 || buffer == nullptr || ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "QK transport not initialized or already exit or worker.\n");
        return 0;
    }
    // The worker is looked up by the caller's thread id, so a thread that runs no worker gets 0
    // and an error line.
    const uint32_t tid = static_cast<uint32_t>(gettid());
    qk_worker_t* w = nullptr;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        if (__atomic_load_n(&ctx->workers[i].tid, __ATOMIC_RELAXED) == tid) {
            w = &ctx->workers[i];
            break;
        }
    }
    if (w == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Could't get the target worker, cur tid %d.\n", static_cast<int>(tid));
        return 0;
    }
    int len = 0;
    append_worker_sections(ctx, w, buffer, &size, &len, false);
    if ((ctx->opt_flags & 0x1) != 0 && ctx->sched != nullptr &&
        ctx->sched->query_poller_stats != nullptr && len < size) {
        const int n = ctx->sched->query_poller_stats(ctx, w, buffer + len, size - len);
        // The poller table's result is capped at the space left, so len cannot pass size here;
        // zero or a negative result adds nothing.
        if (n > 0) len += n < size - len ? n : size - len;
    }
    return len;
}
