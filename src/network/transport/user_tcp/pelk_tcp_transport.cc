// The user-space TCP kind over the socket layer: the kind's context and the
// stack's start, the per-worker stack contexts with their listeners and
// socket groups, accept, the pollers, close and the deferred free.
#include "network/transport/user_tcp/pelk_tcp_transport.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_vfio.h>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"
#include "network/transport/spine/sched.h"
#include "utcp/config/config.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/sock/sock.h"

namespace {

const char* g_impl_name = nullptr;  // test seam; "jxtcp" when unset

const char* impl_name() { return g_impl_name != nullptr ? g_impl_name : "jxtcp"; }

// Steps back from the embedded wrk_link to the channel around it. It holds only for a link inside
// a channel: the list's own head must never be passed, which is why PelkRunStack stops its walk at
// the head.
qk_tcp_channel_t* wrk_link_of(qk_list_t* l) {
    return reinterpret_cast<qk_tcp_channel_t*>(reinterpret_cast<char*>(l) - offsetof(qk_tcp_channel_t, wrk_link));
}

// Two forms count as "not on the list": a null next, as calloc leaves it in a new record, and a
// link that points at itself. PelkCloseChannel has to ask, because PelkRunStack takes a channel
// off the list once it is connected.
bool on_wrk_list(const qk_tcp_channel_t* ch) { return ch->wrk_link.next != nullptr && ch->wrk_link.next != &ch->wrk_link; }

// sock_impl is set for every worker at the kind's start, but ctx and core only once
// PelkCreateSockCtx has succeeded. A worker without a usable core therefore answers false for its
// whole life, and the pollers and connects pass it by.
bool has_stack(const PelkWrkPriv_t* p) { return p != nullptr && p->ctx != nullptr && p->sock_impl != nullptr && p->core != QK_PELK_NO_CORE; }

void stack_turn(PelkWrkPriv_t* p) {
    if (has_stack(p)) sock_run_stack(p->sock_impl, p->ctx);
}

sock* sock_of(const qk_tcp_channel_t* ch) { return static_cast<sock*>(ch->stack_sock); }

// The domain's socket group, created on first use.
sock_group* group_of(PelkWrkPriv_t* p, uint32_t d) {
    // A domain index out of range or a worker without a stack gets null. A failed creation also
    // leaves the slot null, so the next call tries again. The group stays in its slot until
    // PelkDestroySockCtx closes it.
    if (d >= QK_MAX_DOMAIN_NUM || !has_stack(p)) return nullptr;
    if (p->groups[d] == nullptr) p->groups[d] = sock_group_create(p->sock_impl, p->ctx);
    return p->groups[d];
}

// Counts one connection less but stops at zero, where a plain subtraction on the 16-bit counter
// would wrap to 65535. A failed exchange reloads v, so the test against zero is made again on the
// fresh value: 1 becomes 0, and 0 ends the loop untouched.
void flow_down(TcpWrkPriv_t* priv) {
    uint16_t v = __atomic_load_n(&priv->tcp_flow, __ATOMIC_RELAXED);
    while (v > 0 && !__atomic_compare_exchange_n(&priv->tcp_flow, &v, static_cast<uint16_t>(v - 1), false,
                                                 __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Marks a channel the stack reports connected; true when it is.
bool detect_connected(qk_tcp_channel_t* ch) {
    if ((ch->tcp_flags & QK_TCP_F_CONNECTED) != 0) return true;
    if (ch->stack_sock == nullptr || (ch->tcp_flags & QK_TCP_F_CLOSED) != 0 || sock_is_connected(sock_of(ch)) != 1)
        return false;
    // The state moves to CONNECTED only from the value read here. If a close changes it between
    // the load and the exchange, the exchange fails and the closed channel is not brought back to
    // life. The flag is set only after the exchange won, so a failed try is made again on the next
    // turn of PelkRunStack.
    uint32_t st = __atomic_load_n(&ch->head.state, __ATOMIC_ACQUIRE);
    if (st == QK_CH_STATE_DISCONNECTED || st == QK_CH_STATE_CLOSED) return false;
    if (!__atomic_compare_exchange_n(&ch->head.state, &st, QK_CH_STATE_CONNECTED, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return false;
    ch->tcp_flags |= QK_TCP_F_CONNECTED;
    return true;
}

// Tops the worker's own reserve of work requests up from the domain's shared ring. An empty ring
// ends the loop early, so count may stay below QK_PELK_LOCAL_WRS. What is taken here goes back
// through tcp_empty_local_pool, when the start fails later or the worker stops.
void fill_local_pool(qk_ctx_t* ctx, TcpWrkPriv_t* priv, uint32_t d) {
    qk_wr_pool_t* pool = ctx->wr_pools[d];
    if (pool == nullptr) return;
    qk_tcp_local_pool_t* lp = &priv->local_pool[d];
    while (lp->count < QK_PELK_LOCAL_WRS) {
        void* wr = nullptr;
        if (qk_ring_dequeue(pool->ring, &wr) != 0 || wr == nullptr) break;
        qk_list_append(&lp->list, &static_cast<qk_wr_t*>(wr)->link);
        ++lp->count;
    }
}

void close_listen_chs(PelkWrkPriv_t* p) {
    // The loop variable is a reference to the array's slot, so that the slot itself is cleared and
    // a second call finds nothing left to close.
    for (qk_tcp_channel_t*& l : p->listen_chs) {
        if (l == nullptr) continue;
        if (l->stack_sock != nullptr) {
            // The socket leaves its group before it is closed, and the record is freed last, since
            // the socket's application argument points at it.
            if (l->sock_group != nullptr) sock_group_remove_sock(static_cast<sock_group*>(l->sock_group), sock_of(l));
            sock_close(sock_of(l));
        }
        free(l);
        l = nullptr;
    }
    // The release needs listen_port, so it comes before the port is cleared. port_taken makes sure
    // that only a port this worker really got is given back.
    if (p->port_taken != 0 && has_stack(p)) sock_release_tcp_port(p->sock_impl, p->ctx, p->tcp.listen_port);
    p->port_taken = 0;
    p->tcp.listen_port = 0;
}

// Only ever clears *ok and never sets it, so the caller starts with true. On paths that fail
// anyway, PelkInitCtx ignores the answer.
void restore_affinity(const cpu_set_t& saved, bool* ok) {
    if (pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to recover the main thread cpu affinity.<errno:%u>\n", static_cast<unsigned>(errno));
        *ok = false;
    }
}

// Stack calls run with the thread's DPDK lcore id equal to the worker's
// core (the stack's per-core data is found through it), also when a close
// runs on another thread; the id the thread had comes back afterwards.
class LcoreScope {
public:
    // Without a stack the worker's core is QK_PELK_NO_CORE, so the thread keeps its own id. That
    // also covers a null worker record, which PelkCloseChannel may pass in before it has checked
    // for one.
    explicit LcoreScope(const PelkWrkPriv_t* p) : saved_(rte_lcore_id()) {
        if (has_stack(p)) RTE_PER_LCORE(_lcore_id) = p->core;
    }
    ~LcoreScope() { RTE_PER_LCORE(_lcore_id) = saved_; }
    LcoreScope(const LcoreScope&) = delete;
    LcoreScope& operator=(const LcoreScope&) = delete;

private:
    unsigned saved_;
};

// Whether a worker's stack reports sockets it still holds.
bool stacks_hold_sockets(qk_ctx_t* ctx) {
    // The first positive answer decides. Both 0 and -1 count as holding nothing, so a stack that
    // cannot tell does not prolong the wait in PelkExitCtx.
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        PelkWrkPriv_t* p = pelk_priv(&ctx->workers[i]);
        if (p == nullptr || p->ctx == nullptr) continue;
        const LcoreScope lcore(p);
        if (check_sock_res_leak(p->sock_impl, p->ctx) > 0) return true;
    }
    return false;
}

// DPDK's environment with the kind's argument list; a process that started
// it already goes on with it. 0 or minus rte_errno.
int start_eal(const qk_ctx_t* ctx, const qk_pelk_ctx_t* pctx) {
    int count = 0;
    const PelkEalInputs in{ctx->pelk_cpus != nullptr ? ctx->pelk_cpus : "", pctx->allow != nullptr ? pctx->allow : "",
                           rte_vfio_noiommu_is_enabled() == 1, "/sys/devices/virtual/iommu/",
                           static_cast<int>(getpid())};
    char** args = PelkBuildEalArgs(in, &count);
    std::string line = "[DPDK EAL parameters: ";
    for (int i = 0; i < count; ++i) line += std::string(" ") + args[i];
    QK_LOG(QK_LOG_INFO, "%s]\n", line.c_str());
    // rte_eal_init may reorder the vector it gets: it works on a copy.
    std::vector<char*> argv(args, args + count);
    // The null entry closes the vector as the argv convention wants; count does not include it.
    argv.push_back(nullptr);
    const int ret = rte_eal_init(count, argv.data());
    // Read at once, before freeing and logging can change it.
    const int err = rte_errno;
    PelkFreeArgs(args, count);
    if (ret >= 0) return 0;
    if (err == EALREADY) {
        QK_LOG(QK_LOG_ERROR, "DPDK already initialized\n");
        return 0;
    }
    QK_LOG(QK_LOG_ERROR, "Failed to initialize DPDK\n");
    // Keeps a failure from ever reading as success: an rte_errno of 12 is returned as -12, while
    // 0, which would look like a good start, becomes QK_ERR_NOT_INIT.
    return err > 0 ? -err : QK_ERR_NOT_INIT;
}

// The stack's packet memory, 2 GiB per network device, made once per
// process: a later start (after QkExit, or when the process set it up
// itself) finds it in place, as jxbuf's areas cannot be mapped twice. The
// directory is named so that jxbuf reads its page size: left unnamed it
// takes 1 GiB pages, and on a mount of 2 MiB pages every physical address
// it gives the ports would be wrong. On such a mount the stack refuses the
// areas (more than it takes), and the kind does not start.
int start_stack_mem(const qk_pelk_ctx_t* pctx) {
    if (jxbuf_window_size() != 0) return 0;
    // At least one device's share is taken, also when no device was found. Two devices ask for
    // twice QK_PELK_MEM_PER_DEV, and 0 devices for one share. The widening to 64 bits comes before
    // the product, which passes 32 bits already at 4 GiB.
    const uint64_t devices = pctx->devices > 0 ? static_cast<uint64_t>(pctx->devices) : 1;
    if (jxtcp_jxbuf_init(devices * QK_PELK_MEM_PER_DEV, QK_PELK_MEM_DIR) != 0) {
        QK_LOG(QK_LOG_ERROR, "Error initializing jxbuf.\n");
        return QK_ERR_NOT_INIT;
    }
    // Only the primary DPDK process does the second step; a secondary one is finished after the
    // first.
    if (rte_eal_process_type() == RTE_PROC_PRIMARY && jxtcp_jxbuf_post_init(pctx->allow) != 0) {
        QK_LOG(QK_LOG_ERROR, "Error post initializing jxbuf.\n");
        return QK_ERR_NOT_INIT;
    }
    return 0;
}

// Every data socket hands the buffers the stack lets go to the kind. A
// socket in copy mode, or of an implementation without the call, refuses
// it: it has no such buffers.
void install_buf_free(qk_tcp_channel_t* ch) { sock_set_cb(sock_of(ch), 0, 0, PelkSockBufFreeCallback, ch); }

ssize_t pelk_writev(qk_tcp_channel_t* ch, const struct iovec* iov, int n) { return sock_writev(sock_of(ch), iov, n); }
ssize_t pelk_recv(qk_tcp_channel_t* ch, void* buf, size_t len) { return sock_recv(sock_of(ch), buf, len, 0); }
ssize_t pelk_readv(qk_tcp_channel_t* ch, const struct iovec* iov, int n) { return sock_readv(sock_of(ch), iov, n); }
// The way for the shared TCP code to read and write these channels. Their data goes through
// stack_sock, and fd is set to -1 on connected and accepted ones, so no system call on a
// descriptor can stand in for these functions.
const qk_tcp_sock_ops_t g_pelk_ops = {pelk_writev, pelk_recv, pelk_readv};

// The entries are matched by position, so their order has to follow the fields of tcp_kind_fns_t.
// The table is constexpr because it is the template argument that tcp_kind_record builds the kind
// from.
constexpr tcp_kind_fns_t g_pelk_fns{QK_TRANS_PELK_TCP, PelkSendMessage, PelkCreateChannel, PelkDestroyChannel, PelkSetupMsg,
                                   PelkProcessMsg, PelkInitCtx, PelkExitCtx, PelkTtransferChState, PelkCreateSockCtx,
                                   PelkDestroySockCtx};
// Listening, connecting and accepted channels all keep the address of this record in head.kind, so
// it has to outlive them; static storage gives it that.
const qk_transport_t g_pelk_kind = tcp_kind_record<g_pelk_fns>();

// PelkInitCtx and PelkExitCtx register and deregister this array with a literal count of 1.
// Another entry needs both calls changed with it.
const qk_hook_t g_pelk_hooks[] = {{PelkDumpWorkerStat, QK_HOOK_TYPE_DUMP_WORKER_STAT, 3}};

}  // namespace

const qk_transport_t* get_pelk_tcp_transport() { return &g_pelk_kind; }
const qk_tcp_sock_ops_t* pelk_sock_ops() { return &g_pelk_ops; }
// Keeps the pointer and makes no copy, so the string has to live at least until PelkInitCtx reads
// it for sock_library_init. A null brings the default back, and a call after the start does not
// change the implementation in use.
void pelk_set_sock_impl_name(const char* name) { g_impl_name = name; }

void PelkSockBufFreeCallback(void* buf, int flag, void*) {
    // Zero-copy sends of other memory are not made by this library: such a
    // buffer stays its owner's.
    if (buf == nullptr || flag != 0) return;
    // Flag 0 marks memory from jxbuf, and this call is where it goes back.
    jxtcp_jxbuf_free(buf);
}

bool pelk_peer_addr(const qk_tcp_channel_t* ch, struct in_addr* out) {
    if (ch == nullptr || ch->stack_sock == nullptr || out == nullptr) return false;
    char laddr[INET6_ADDRSTRLEN] = "";
    char paddr[INET6_ADDRSTRLEN] = "";
    uint16_t lport = 0;
    uint16_t pport = 0;
    if (sock_getaddr(sock_of(ch), laddr, sizeof(laddr), &lport, paddr, sizeof(paddr), &pport) != 0) return false;
    // A dual-stack answer names an IPv4 peer as ::ffff:a.b.c.d.
    const char* v4 = strncmp(paddr, "::ffff:", 7) == 0 ? paddr + 7 : paddr;
    // inet_pton writes the address in network byte order, the form PelkAcceptChannel passes on as
    // s_addr. A true IPv6 peer does not parse as AF_INET, gives 0 and so comes out as false.
    return inet_pton(AF_INET, v4, out) == 1;
}

// The slot holds the address that PelkInitCtx stored, so the cast gets the whole record back.
// Wherever the same slot is read as a TcpWrkPriv_t, this relies on tcp staying at the start of
// PelkWrkPriv_t. PelkExitCtx clears the slots, hence the null tests in the callers.
PelkWrkPriv_t* pelk_priv(const qk_worker_t* w) { return reinterpret_cast<PelkWrkPriv_t*>(tcp_wrk_priv(w, QK_TRANS_PELK_TCP)); }

// ---------------------------------------------------------------------------
// Kind context.

int PelkInitCtx(qk_ctx_t* ctx) {
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ctx));
        return QK_ERR_INVALID;
    }
    // The stack's start pins the calling thread; the caller gets its own
    // affinity back.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    if (pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to get the main thread cpu affinity.<errno:%u>\n", static_cast<unsigned>(errno));
        return QK_ERR_NOT_INIT;
    }
    bool ok = true;
    auto* pctx = new (std::nothrow) qk_pelk_ctx_t();
    if (pctx == nullptr) return QK_ERR_NOMEM;
    std::vector<uint32_t> addrs;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        uint32_t a;
        // Copies the four bytes as they are stored, in network order.
        memcpy(&a, ctx->dev_slots[i].ip_addr, 4);
        addrs.push_back(a);
    }
    const PelkAllowResult allow = PelkGetBdfByIp(addrs, "/sys/class/infiniband", "/proc/net/bonding", PelkHostIfQueries());
    // An empty list names no device: the stack and the packet memory then
    // take every port (a list of none would refuse them all).
    pctx->allow = allow.allow.empty() ? nullptr : strdup(allow.allow.c_str());
    pctx->devices = allow.devices;
    // Each step below runs only while ret is still 0, so the first failure skips the others and
    // ends in the one cleanup after them.
    int ret = 0;
    // A null list has two meanings here: no device was named, which is fine, or strdup failed.
    // Only a source text that is not empty tells the second case.
    if (pctx->allow == nullptr && !allow.allow.empty()) ret = QK_ERR_NOMEM;
    if (ret == 0 && ctx->pelk_eal_init != 0) ret = start_eal(ctx, pctx);
    // Comes after DPDK's start, because the packet memory asks for the process type and ties
    // itself to the ports of the allow list. With pelk_eal_init at 0 neither of the two steps is
    // done here.
    if (ret == 0 && ctx->pelk_eal_init != 0) ret = start_stack_mem(pctx);
    if (ret == 0) {
        // The parsed set is used twice: as the CPU mask the stack starts with, and in
        // PelkCreateSockCtx to turn away workers whose core lies outside it.
        PelkParseCpuMask(ctx->pelk_cpus, &pctx->cpus);
        // The stack is given only the directory, so the file itself is looked for here, before the
        // library starts.
        if (access(QK_PELK_CONF_FILE, F_OK) != 0) {
            QK_LOG(QK_LOG_INFO, "The configuration file of pelk is missing.\n");
            ret = QK_ERR_INVALID;
        }
    }
    if (ret == 0) {
        utcp_init_arg arg{};
        arg.config_dir = QK_PELK_CONF_DIR;
        CPU_ZERO(&arg.cpu_mask);
        for (size_t c = 0; c < pctx->cpus.size() && c < CPU_SETSIZE; ++c)
            if (pctx->cpus.test(c)) CPU_SET(c, &arg.cpu_mask);
        // The stack receives the pointer itself. Where the library has started, the string is
        // therefore freed only after sock_library_fini.
        arg.pci_allow = pctx->allow;
        pctx->impl = sock_library_init(impl_name(), &arg);
        if (pctx->impl == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to initialize jxtcp lib.\n");
            ret = QK_ERR_NOT_INIT;
        }
    }
    // Nothing has been stored in ctx up to this point, so undoing means only the local record and
    // its string. DPDK and the packet memory stay up, and a later start finds them through the
    // EALREADY and window size checks.
    if (ret != 0) {
        restore_affinity(saved, &ok);
        free(pctx->allow);
        delete pctx;
        return ret;
    }
    ctx->pelk_ctx = pctx;
    // One block serves all workers, and each worker's slot points into it. PelkExitCtx finds the
    // start of the block through worker 0 and frees it in one piece, so no single entry may be
    // freed alone.
    auto* privs = static_cast<PelkWrkPriv_t*>(calloc(ctx->worker_num, sizeof(PelkWrkPriv_t)));
    if (privs == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to calloc TcpWrkPriv_t array.\n");
        sock_library_fini(pctx->impl);
        free(pctx->allow);
        delete pctx;
        ctx->pelk_ctx = nullptr;
        restore_affinity(saved, &ok);
        return QK_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        PelkWrkPriv_t* p = &privs[i];
        // Stored before the ring is made: when that fails, PelkExitCtx finds the block and the
        // rings made so far through these slots.
        ctx->workers[i].priv[QK_TRANS_PELK_TCP] = p;
        tcp_wrk_priv_init(&p->tcp);
        p->sock_impl = pctx->impl;
        // The zero that calloc leaves would be a real core, so "no core" has to be written
        // explicitly.
        p->core = QK_PELK_NO_CORE;
        qk_list_init(&p->ch_list);
        p->tcp.msg_ring = qk_ring_create(QK_TCP_MSG_RING_SLOTS);
        if (p->tcp.msg_ring == nullptr) {
            QK_LOG(QK_LOG_ERROR, "failed to create msg queue for each work%u.\n", ctx->workers[i].id);
            PelkExitCtx(ctx);
            restore_affinity(saved, &ok);
            return QK_ERR_NOT_INIT;
        }
    }
    qk_hooks_register(g_pelk_hooks, 1);
    // Accepted channels learn their endpoint from their first frame.
    qk_tcp_set_bind_hook(posix_bind_channel);
    restore_affinity(saved, &ok);
    // A caller left pinned to the stack's CPU counts as a failed start, and everything built so
    // far is taken down again.
    if (!ok) {
        PelkExitCtx(ctx);
        return QK_ERR_NOT_INIT;
    }
    QK_LOG(QK_LOG_INFO, "pelk context init successfully.<pelk_wrk_priv:%p>\n", static_cast<void*>(privs));
    return 0;
}

int PelkExitCtx(qk_ctx_t* ctx) {
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ctx));
        return QK_ERR_INVALID;
    }
    qk_pelk_ctx_t* pctx = ctx->pelk_ctx;
    // Worker 0's slot is also the start of the array from PelkInitCtx. It has to be read now,
    // since the slots are cleared before the block is freed.
    PelkWrkPriv_t* privs = ctx->worker_num > 0 ? pelk_priv(&ctx->workers[0]) : nullptr;
    uint32_t left = 0;
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        PelkWrkPriv_t* p = pelk_priv(&ctx->workers[i]);
        if (p == nullptr) continue;
        if (p->tcp.msg_ring != nullptr) {
            // The queued messages run before their ring goes. Their handlers free the records they
            // carry and do the closes that still wait, so dropping the ring first would lose both.
            tcp_wrk_msg_run_kind(&ctx->workers[i], QK_TRANS_PELK_TCP);
            qk_ring_free(p->tcp.msg_ring);
            p->tcp.msg_ring = nullptr;
        }
        tcp_free_reconnects(&p->tcp);
        // Only empties the list head; nothing on it is freed here.
        qk_list_init(&p->tcp.inflight);
        if (p->ctx != nullptr) {
            const LcoreScope lcore(p);
            stack_turn(p);
            // Counts the contexts still to be destroyed. Each destroy below takes one off, and
            // whatever remains at the end is logged.
            ++left;
        }
    }
    // Each context goes once the stack holds nothing more of it. Its closes
    // end on the peers' answers, which a loaded host may give late: past
    // the visits the teardown gives, while a stack reports sockets still
    // held, the contexts get turns until QK_PELK_EXIT_GUARD_MS passed (a
    // hang guard). A stack that cannot tell (-1) gets the visits alone.
    struct timespec began;
    qk_mono_gettime(&began);
    // A visit is one context's turn, not a whole round: three live contexts add 3 per round. Up to
    // the limit a round may stop in the middle. Past it, each round visits every context left, and
    // only the socket check or the time guard ends the loop.
    for (uint32_t visits = 0; left > 0;) {
        const bool past = visits >= QK_PELK_EXIT_VISITS;
        if (past) {
            if (!stacks_hold_sockets(ctx) || is_state_timeout(&began, QK_PELK_EXIT_GUARD_MS)) break;
            // The peers' answers may need this CPU.
            sched_yield();
        }
        for (uint32_t i = 0; i < ctx->worker_num && (past || visits < QK_PELK_EXIT_VISITS); ++i) {
            PelkWrkPriv_t* p = pelk_priv(&ctx->workers[i]);
            if (p == nullptr || p->ctx == nullptr) continue;
            ++visits;
            const LcoreScope lcore(p);
            sock_run_stack(p->sock_impl, p->ctx);
            // Only a clear 0 lets the context go. A positive count, or the -1 of a stack that
            // cannot tell, keeps it for another visit.
            if (check_sock_res_leak(p->sock_impl, p->ctx) != 0) continue;
            destroy_sock_context(p->sock_impl, p->ctx);
            // The null makes later rounds pass this worker by and turns has_stack false for it.
            p->ctx = nullptr;
            --left;
        }
    }
    if (left > 0) QK_LOG(QK_LOG_ERROR, "pelk %u stack contexts still hold sockets at exit.\n", left);
    for (uint32_t i = 0; i < ctx->worker_num; ++i) ctx->workers[i].priv[QK_TRANS_PELK_TCP] = nullptr;
    free(privs);
    if (pctx != nullptr) {
        sock_library_fini(pctx->impl);
        free(pctx->allow);
        delete pctx;
        ctx->pelk_ctx = nullptr;
    }
    qk_hooks_deregister(g_pelk_hooks, 1);
    // The kernel TCP kind uses the same bind hook, so it is cleared only when that kind's context
    // is gone too.
    if (ctx->posix_ctx == nullptr) qk_tcp_set_bind_hook(nullptr);
    QK_LOG(QK_LOG_INFO, "pelk context exit successfully.\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Worker stack contexts.

int PelkCreateSockCtx(qk_worker_t* worker, WorkerInitOptions* opts) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (worker == nullptr || opts == nullptr || ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p,%p>\n", static_cast<void*>(worker), static_cast<void*>(opts));
        return QK_ERR_INVALID;
    }
    PelkWrkPriv_t* p = pelk_priv(worker);
    qk_pelk_ctx_t* pctx = ctx->pelk_ctx;
    if (p == nullptr || pctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_PELK_TCP] is null.\n");
        return QK_ERR_INVALID;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // The stack's core is the lowest CPU in the thread's affinity mask: a thread allowed on 3 and
    // 7 gets 3, and one that was never pinned usually gets 0. A worker is thus expected to be
    // pinned to its CPU before this call.
    int core = -1;
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE && core < 0; ++c)
            if (CPU_ISSET(c, &set)) core = c;
    if (core < 0) {
        QK_LOG(QK_LOG_INFO, "pelk work id %u doesn't bind any core.\n", worker->id);
        // Not an error: the worker still starts. Its ctx stays null, so has_stack keeps the
        // pollers idle and PelkConnectChannel refuses channels for it. The same holds for a core
        // outside the stack's CPUs.
        return 0;
    }
    // A worker outside the stack's CPUs carries no user-space TCP traffic.
    if (core >= PELK_MAX_CPUS || !pctx->cpus.test(static_cast<size_t>(core))) {
        QK_LOG(QK_LOG_ERROR, "pelk work id %u isn't bind the valid core <%u>.\n", worker->id, static_cast<unsigned>(core));
        return 0;
    }
    // The worker's thread is the stack's core from here on.
    const unsigned origin = rte_lcore_id();
    RTE_PER_LCORE(_lcore_id) = static_cast<unsigned>(core);
    p->ctx = create_sock_context(p->sock_impl, static_cast<uint32_t>(core));
    if (p->ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to create pelk mctx for wrk %u cpu %u.\n", worker->id, static_cast<unsigned>(core));
        RTE_PER_LCORE(_lcore_id) = origin;
        return QK_ERR_WORKER_START;
    }
    p->core = static_cast<uint16_t>(core);
    TcpWrkPriv_t* priv = &p->tcp;
    uint64_t taken = 0;
    for (uint32_t i = 0; i < ctx->domain_num; ++i) {
        const qk_domain_attr_t& d = ctx->domains[i];
        // Only domains of priority 0 count, and the last match wins: with server domains 1 and 3
        // both at priority 0, server_domain ends as 3. Listeners and the channels accepted on them
        // then live in that domain's group.
        if (d.priority == 0 && d.service_type == QK_SERVICE_SERVER) priv->server_domain = static_cast<uint8_t>(i);
        if (d.priority == 0 && d.service_type == QK_SERVICE_CLIENT) priv->client_domain = static_cast<uint8_t>(i);
        if (d.priority == 0) fill_local_pool(ctx, priv, i);
        taken += priv->local_pool[i].count;
    }
    QK_LOG(QK_LOG_INFO, "pelk wrk %u cpu %u<origin_cpu:%u> context create ok, reserve %d wrs.\n", worker->id,
           static_cast<unsigned>(core), origin, static_cast<int>(taken));
    // A worker without the server role needs no port and no listeners. From here on a failure
    // gives back the work requests, the listeners and the port, but leaves the stack context in
    // place for PelkExitCtx to destroy.
    if ((opts->service_type & QK_SERVICE_SERVER) == 0) return 0;
    uint16_t port = 0;
    // A port of 0 with a good return is valid: the system then picks one when the first listener
    // is made.
    if (sock_check_and_get_tport(p->sock_impl, p->ctx, &port) != 0) {
        QK_LOG(QK_LOG_ERROR, "failed to get valid tcp listen port<%u>.\n", port);
        for (uint32_t i = 0; i < ctx->domain_num; ++i) tcp_empty_local_pool(ctx, priv, i);
        return QK_PELK_ERR_LISTEN_PORT;
    }
    // From here close_listen_chs releases the port, also when no listener came to be.
    p->port_taken = 1;
    priv->listen_port = port;
    int ret = 0;
    for (uint32_t i = 0; i < ctx->dev_num && i < QK_TCP_MAX_DEVS && ret == 0; ++i) {
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, ctx->dev_slots[i].ip_addr, text, sizeof(text)) == nullptr) {
            QK_LOG(QK_LOG_ERROR, "failed to conversion server ip from net to string.\n");
            ret = QK_ERR_WORKER_START;
            break;
        }
        sock* ls = sock_listen(p->sock_impl, text, port, p->ctx);
        if (ls == nullptr) {
            QK_LOG(QK_LOG_ERROR, "server jxtcp listen sock allocation failed.<%s:%u>\n", text, port);
            ret = QK_ERR_LISTEN;
            break;
        }
        // A stack that lets the system pick the port tells it afterwards (a
        // listener has no peer address, so only the local part is read).
        if (port == 0) {
            char laddr[INET6_ADDRSTRLEN] = "";
            char paddr[INET6_ADDRSTRLEN] = "";
            uint16_t pport = 0;
            sock_getaddr(ls, laddr, sizeof(laddr), &port, paddr, sizeof(paddr), &pport);
        }
        // All listeners of a worker share one port, since peers are told a single listen_port. If
        // port was 0, the first device's listener fixes it, say at 40001, and the next devices
        // listen on 40001 as well.
        priv->listen_port = port;
        sock_group* g = group_of(p, priv->server_domain);
        auto* lch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
        if (g == nullptr || lch == nullptr) {
            QK_LOG(QK_LOG_ERROR, "failed to calloc memory for pelk listen sock.\n");
            // This listener is not yet in listen_chs, so its socket and record are undone on the
            // spot. Those of earlier devices go through close_listen_chs below.
            sock_close(ls);
            free(lch);
            ret = QK_ERR_NOMEM;
            break;
        }
        lch->stack_sock = ls;
        lch->worker = worker;
        lch->sock_group = g;
        lch->dev = &ctx->dev_slots[i];
        lch->tcp_flags = QK_TCP_F_LISTEN;
        lch->remote_wrk = QK_TCP_NO_WORKER;
        lch->local_wrk = worker->id;
        lch->head.domain_idx = priv->server_domain;
        lch->head.ch_type = QK_CH_TYPE_PELK_TCP;
        lch->head.kind = &g_pelk_kind;
        // From here on the slot owns the record and its socket.
        p->listen_chs[i] = lch;
        *sock_get_app_argaddr(ls) = lch;
        // Joins the group last, when the record is complete and hangs on the socket: the poller
        // gets from an event to its channel through that argument alone and skips a socket without
        // one.
        sock_group_add_sock(g, ls);
        QK_LOG(QK_LOG_INFO, "pelk sock %p<%p> successful listening on wrk%u, %s:%u<%u><pelk_wrk_priv:%p>.\n",
               static_cast<void*>(ls), static_cast<void*>(lch), worker->id, text, port, priv->server_domain,
               static_cast<void*>(p));
    }
    if (ret != 0) {
        close_listen_chs(p);
        for (uint32_t i = 0; i < ctx->domain_num; ++i) tcp_empty_local_pool(ctx, priv, i);
        return ret;
    }
    return 0;
}

int PelkDestroySockCtx(qk_worker_t* worker) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (worker == nullptr || ctx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(worker));
        return QK_ERR_INVALID;
    }
    PelkWrkPriv_t* p = pelk_priv(worker);
    if (p == nullptr) return QK_ERR_INVALID;
    const LcoreScope lcore(p);
    // Closes and connects still in the queue run first, while the stack, the groups and the local
    // pools are all there for them.
    tcp_wrk_msg_run_kind(worker, QK_TRANS_PELK_TCP);
    stack_turn(p);
    // The listeners go before the last poll, so that poll accepts no new connection.
    close_listen_chs(p);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        // One last round for each domain takes in what has arrived and completes sends. Only then
        // are the reserve emptied and the group closed, because the poll works with both. Sockets
        // still open leave the group with its close, and their channels are closed later.
        PelkPollSockGroup(ctx, worker, d, nullptr, QK_PELK_POLL_EVENTS);
        tcp_empty_local_pool(ctx, &p->tcp, d);
        if (d < QK_MAX_DOMAIN_NUM && p->groups[d] != nullptr) {
            sock_group_close(p->groups[d]);
            p->groups[d] = nullptr;
        }
    }
    // The stack context itself stays alive: channels closed after this still need its turns, and
    // PelkExitCtx destroys it.
    tcp_drop_inflight(ctx, worker, &p->tcp, "pelk");
    return 0;
}

// ---------------------------------------------------------------------------
// Creation: every connect runs on its worker's thread, which owns the stack
// context.

namespace {

bool ep_closing(const qk_ep_t* ep) { return (qk_ep_flags(ep) & QK_EP_F_CLOSING) != 0; }

// The value keeps network byte order, as the stack's link and route queries receive it.
uint32_t dev_ipv4(const qk_dev_slot_t* dev) {
    uint32_t a;
    memcpy(&a, dev->ip_addr, 4);
    return a;
}

// A heap record that carries one connect to its worker's thread. Once it is queued connect_msg
// frees it; if queuing fails, the sender does. The endpoint is a bare pointer with no hold on it,
// so it must be checked before use.
struct connect_rec_t {
    qk_ctx_t* ctx;
    qk_ep_t* ep;
    uint16_t remote;
    uint16_t worker;
    uint8_t domain;
    uint8_t is_main;
};

// On the worker's thread; the endpoint may have gone while the record waited.
void connect_msg(void* arg) {
    auto* r = static_cast<connect_rec_t*>(arg);
    // The liveness test has to come first, because ep_closing already reads the endpoint.
    if (qk_ep_is_live(r->ctx, reinterpret_cast<uint64_t>(r->ep)) && !ep_closing(r->ep) &&
        PelkConnectChannel(r->ctx, nullptr, r->ep, r->remote, r->worker, 0, r->domain, r->is_main) == nullptr)
        print_ep_ip(r->ep, "pelk lwrk%u rwrk%d domain %u failed to create channel.\n", r->worker, r->remote, r->domain);
    free(r);
}

// A device whose link is up, starting from the given one.
qk_dev_slot_t* find_dev(qk_ctx_t* ctx, PelkWrkPriv_t* p, qk_dev_slot_t* dev) {
    // The device asked for is kept while its link is up, so a re-created channel can stay where it
    // was.
    if (dev != nullptr && sock_check_port_link_status(p->sock_impl, dev_ipv4(dev)) == 1) return dev;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        // Takes devices in turn from a counter in the kind's context, so successive connects
        // spread over them: with 3 devices and the counter at 4, the tries go to 1, 2 and 0. After
        // one round with no link up the result is null.
        qk_dev_slot_t* d = &ctx->dev_slots[ctx->dev_num == 1 ? 0 : ctx->pelk_ctx->dev_rr++ % ctx->dev_num];
        if (sock_check_port_link_status(p->sock_impl, dev_ipv4(d)) == 1) return d;
    }
    return nullptr;
}

}  // namespace

int PelkCreateChannel(qk_ctx_t* ctx, uint32_t, qk_ep_t* ep, uint32_t domain, uint8_t is_main) {
    return tcp_create_channel(ctx, ep, domain, is_main, PelkEachWrkCreatFullConnCh);
}

void PelkEachWrkCreatFullConnCh(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t w, uint8_t domain, uint8_t is_main) {
    if (ctx == nullptr || ep == nullptr || ep_closing(ep) || w >= ctx->worker_num) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.<%p>\n", static_cast<void*>(ep));
        return;
    }
    const qk_tcp_peer_t* peer = tcp_peer_block(ep, is_main);
    const uint32_t n = ep->peer_worker_num < QK_TCP_MAX_WORKERS ? ep->peer_worker_num : QK_TCP_MAX_WORKERS;
    // One connect is queued for each remote worker that offers the server service: of 4 workers
    // where 1 and 3 do not, only 0 and 2 are tried. Without a peer block nobody is filtered here,
    // and PelkConnectChannel refuses later if the block is still absent.
    for (uint16_t r = 0; r < n; ++r) {
        if (peer != nullptr &&
            (peer->wrk[r].worker_id >= QK_TCP_MAX_WORKERS || (peer->wrk[r].service_mask & QK_SERVICE_SERVER) == 0))
            continue;
        auto* rec = static_cast<connect_rec_t*>(malloc(sizeof(connect_rec_t)));
        if (rec == nullptr) {
            QK_LOG(QK_LOG_ERROR, "failed to alloc msg memory.\n");
            return;
        }
        *rec = {ctx, ep, r, w, domain, is_main};
        // Only a result of 1 means the queue took the record; otherwise it is still owned here. A
        // failure costs this one channel, and the loop goes on.
        if (tcp_wrk_msg_post_kind(&ctx->workers[w], QK_TRANS_PELK_TCP, connect_msg, rec) != 1) {
            print_ep_ip(ep, "pelk lwrk%u rwrk%d domain %u failed to queue its connect.\n", w, r, domain);
            free(rec);
        }
    }
}

void PelkDelayCreateFullConnCh(qk_ctx_t* ctx, qk_ep_t* ep, uint16_t w, uint8_t domain, uint8_t is_main) {
    tcp_delay_create(ctx, ep, w, domain, is_main, PelkEachWrkCreatFullConnCh);
}

// Runs on the worker's own thread, called by connect_msg or, for a lost channel, by way of
// tcp_recreate. It returns null on each failure, with the socket and the record already undone. A
// channel it returns is still connecting: PelkRunStack marks it connected later.
qk_channel_t* PelkConnectChannel(qk_ctx_t* ctx, qk_dev_slot_t* dev, qk_ep_t* ep, uint16_t r, uint16_t local_wrk,
                                 uint16_t reconnect_cnt, uint8_t domain, uint8_t is_main) {
    if (ctx == nullptr || ep == nullptr || local_wrk >= ctx->worker_num || ctx->pelk_ctx == nullptr) return nullptr;
    qk_worker_t* w = &ctx->workers[local_wrk];
    PelkWrkPriv_t* p = pelk_priv(w);
    if (!has_stack(p)) {
        print_ep_ip(ep, "pelk lwrk%u has no stack context, no channel to rwrk%u.\n", local_wrk, r);
        return nullptr;
    }
    const qk_tcp_peer_t* peer = tcp_peer_block(ep, is_main);
    if (peer == nullptr || ep_closing(ep) || r >= QK_TCP_MAX_WORKERS || domain >= QK_MAX_DOMAIN_NUM) return nullptr;
    dev = find_dev(ctx, p, dev);
    if (dev == nullptr) {
        QK_LOG(QK_LOG_ERROR, "pelk, no link eth port to find.\n");
        return nullptr;
    }
    uint32_t raddr = 0;
    bool found = false;
    const uint32_t pdevs = ep->peer_dev_num < QK_TCP_MAX_DEVS ? ep->peer_dev_num : QK_TCP_MAX_DEVS;
    // Takes the first peer address the stack can route to from the chosen device. The loop stops
    // on success, so raddr still holds the address that matched.
    for (uint32_t i = 0; i < pdevs && !found; ++i) {
        memcpy(&raddr, peer->dev_addr[i], 4);
        uint8_t gw_flag = 0;
        uint32_t gw = 0;
        found = sock_get_route_outif(p->sock_impl, raddr, dev_ipv4(dev), &gw_flag, &gw) >= 0;
    }
    if (!found) {
        QK_LOG(QK_LOG_ERROR, "pelk, no vaild server ip to find.\n");
        return nullptr;
    }
    char rtext[INET_ADDRSTRLEN] = "";
    char ltext[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &raddr, rtext, sizeof(rtext)) == nullptr ||
        inet_ntop(AF_INET, dev->ip_addr, ltext, sizeof(ltext)) == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to conversion server ip from net to string.\n");
        return nullptr;
    }
    // r is only an index into the peer's table. The channel is labelled with the worker_id found
    // there, which may be another number.
    const qk_tcp_peer_wrk_t& e = peer->wrk[r];
    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    if (ch == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to calloc memory for pelk sock.\n");
        return nullptr;
    }
    sock* s = sock_connect(p->sock_impl, rtext, e.listen_port, ltext, p->ctx);
    sock_group* g = s != nullptr ? group_of(p, domain) : nullptr;
    if (s == nullptr || g == nullptr) {
        QK_LOG(QK_LOG_ERROR, "client pelk connect sock allocation failed<%s:%u>.\n", rtext, e.listen_port);
        QK_LOG(QK_LOG_ERROR, "pelk failed to connect the server.<%s:%u>\n", rtext, e.listen_port);
        // Either the connect failed, or it worked and no group could be made; only in the second
        // case is there a socket to close.
        if (s != nullptr) sock_close(s);
        free(ch);
        return nullptr;
    }
    tcp_connect_ch_fill(ch, &g_pelk_kind, QK_CH_TYPE_PELK_TCP, ep, dev, w, local_wrk, e.worker_id, reconnect_cnt,
                        domain, is_main);
    ch->sock_group = g;
    ch->stack_sock = s;
    ch->fd = -1;
    *sock_get_app_argaddr(s) = ch;
    sock_group_add_sock(g, s);
    install_buf_free(ch);
    print_ep_ip(ep,
                "[PelkConnectChannel]pelk lwrk%d rwrk%d io ch<%p epoll[%u]:%p> connecting remote node %s:%u "
                "successfully.\n",
                local_wrk, ch->remote_wrk, static_cast<void*>(ch), domain, static_cast<void*>(g), rtext, e.listen_port);
    // Done before the channel is counted or put on any list, so on failure only the group, the
    // socket and the record have to be undone. PelkSockChAddOrDelList later checks for this cache
    // entry and closes a channel that lacks it.
    const int lb = tcp_update_lb_cache(&ch->head, true);
    if (lb != 0) {
        QK_LOG(QK_LOG_ERROR, "pelk io channel can't update lb cache, ret:%d.\n", lb);
        sock_group_remove_sock(g, s);
        sock_close(s);
        free(ch);
        return nullptr;
    }
    qk_mono_gettime(&ch->connect_time);
    // Balanced by flow_down when PelkCloseChannel closes the socket.
    __atomic_fetch_add(&p->tcp.tcp_flow, 1, __ATOMIC_RELAXED);
    tcp_ctrl_call(ctx, ch, PelkSockChAddOrDelList, 1);
    // Puts the channel where PelkRunStack watches for its connect to finish.
    qk_list_append(&p->ch_list, &ch->wrk_link);
    return &ch->head;
}

// ---------------------------------------------------------------------------
// Accept.

void PelkAcceptChannel(qk_ctx_t* ctx, qk_worker_t* worker, qk_tcp_channel_t* lch, uint8_t domain) {
    PelkWrkPriv_t* p = pelk_priv(worker);
    if (ctx == nullptr || p == nullptr || lch == nullptr) return;
    const uint64_t now = get_current_time(ctx);
    // Takes one connection per call, that is, per event on the listener.
    sock* s = sock_accept(sock_of(lch));
    if (s == nullptr) {
        QK_LOG_RATE(now, QK_LOG_ERROR, "pelk on worker%u accept failed.\n", worker->id);
        return;
    }
    auto* ch = static_cast<qk_tcp_channel_t*>(calloc(1, sizeof(qk_tcp_channel_t)));
    if (ch == nullptr) {
        QK_LOG_RATE(now, QK_LOG_ERROR, "new client sock calloc failed on worker%u.\n", worker->id);
        // There is no channel yet to own the new socket, so it is closed directly.
        sock_close(s);
        return;
    }
    ch->head.ch_type = QK_CH_TYPE_PELK_TCP;
    ch->head.state = QK_CH_STATE_INIT;
    ch->head.kind = &g_pelk_kind;
    ch->head.domain_idx = domain;
    ch->dev = lch->dev;
    ch->sock_group = lch->sock_group;
    ch->stack_sock = s;
    // Neither the remote worker nor the endpoint is known yet, so owner stays null. Code that
    // handles a fresh accepted channel has to allow for that.
    ch->remote_wrk = QK_TCP_NO_WORKER;
    ch->worker = worker;
    ch->local_wrk = worker->id;
    ch->tcp_flags = QK_TCP_F_DATA;
    // The first read starts at the beginning of the header buffer.
    ch->hdr_cursor = ch->hdr_buf;
    ch->fd = -1;
    *sock_get_app_argaddr(s) = ch;
    sock_group_add_sock(static_cast<sock_group*>(ch->sock_group), s);
    install_buf_free(ch);
    __atomic_fetch_add(&p->tcp.tcp_flow, 1, __ATOMIC_RELAXED);
    qk_mono_gettime(&ch->connect_time);
    qk_list_append(&p->ch_list, &ch->wrk_link);
    in_addr peer{};
    // The answer is ignored: a peer whose address cannot be read, or is not known, keeps its
    // channel here.
    if (pelk_peer_addr(ch, &peer)) (void)tcp_accepted_from_host(ctx, peer.s_addr);
    QK_LOG_RATE(now, QK_LOG_INFO,
                "pelk sock ch %p is accepted successfully, new ch<%p,epoll:%p> is created for local wrk %u.<listen_ch:%p>\n",
                static_cast<void*>(s), static_cast<void*>(ch), ch->sock_group, worker->id, static_cast<void*>(lch));
}

// ---------------------------------------------------------------------------
// Pollers.

int PelkRunStack(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void* arg, int) {
    qk_poller_observe("PelkRunStack", worker, d, arg);
    PelkWrkPriv_t* p = pelk_priv(worker);
    if (ctx == nullptr || !has_stack(p)) return 0;
    // Due reconnects go before the stack's turn, so a connect they start is already driven by the
    // same call.
    tcp_run_reconnects(ctx, &p->tcp);
    sock_run_stack(p->sock_impl, p->ctx);
    for (qk_list_t* l = p->ch_list.next; l != &p->ch_list;) {
        qk_tcp_channel_t* ch = wrk_link_of(l);
        // The next link is read before the channel may be unlinked. The list holds only channels
        // whose connect has not been seen to finish, so the walk stays short.
        l = l->next;
        if (!detect_connected(ch)) continue;
        qk_list_unlink(&ch->wrk_link);
        print_ep_ip(ch->head.owner, "pelk ch %p,ep: %p for lwrk %u rwrk %u from init to connected.\n",
                    static_cast<void*>(ch), static_cast<void*>(ch->head.owner), ch->local_wrk, ch->remote_wrk);
    }
    return 0;
}

int PelkPollSockGroup(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void* arg, int budget) {
    qk_poller_observe("PelkPollSockGroup", worker, d, arg);
    PelkWrkPriv_t* p = pelk_priv(worker);
    // Domains of priority 1 are not polled here, nor is a domain whose group was never created.
    if (ctx == nullptr || d >= ctx->domain_num || d >= QK_MAX_DOMAIN_NUM || ctx->domains[d].priority == 1 ||
        !has_stack(p) || p->groups[d] == nullptr)
        return 0;
    TcpWrkPriv_t* priv = &p->tcp;
    // Queued sends are pushed and finished ones completed before new input is read, on every call,
    // even when no socket has an event.
    tcp_flush_tx(ctx, priv);
    tcp_complete_tx(ctx, worker, priv);
    sock_event events[QK_PELK_POLL_EVENTS];
    const int n = sock_group_impl_poll(p->groups[d], QK_PELK_POLL_EVENTS, events);
    const uint64_t now = get_current_time(ctx);
    for (int i = 0; i < n; ++i) {
        // The event carries the socket's address and the socket carries the channel. A data value
        // of 0 marks an event that was struck out further down, and it is skipped.
        auto* s = reinterpret_cast<sock*>(static_cast<uintptr_t>(events[i].data));
        auto* ch = s != nullptr ? static_cast<qk_tcp_channel_t*>(*sock_get_app_argaddr(s)) : nullptr;
        if (ch == nullptr) continue;
        const uint32_t ev = events[i].events;
        const bool listening = (ch->tcp_flags & QK_TCP_F_LISTEN) != 0;
        // Tested before EPOLLIN, so an event that reports both a hang-up and input closes the
        // channel without reading the input.
        if ((ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
            // A listener's error is the stack's to mend: it keeps listening.
            if (listening) {
                QK_LOG_RATE(now, QK_LOG_ERROR, "listen pelk sock detect error.<events[%d].events:0x%x>\n", i, ev);
                continue;
            }
            // The flag keeps the message to one per channel, however often the error is reported.
            if ((ch->tcp_flags & QK_TCP_F_LOG_CLOSE) == 0) {
                ch->tcp_flags |= QK_TCP_F_LOG_CLOSE;
                print_ep_ip(ch->head.owner, "pelk io sock %p:%p,need to close.<events[%d].events:0x%x>\n",
                            static_cast<void*>(s), static_cast<void*>(ch), i, ev);
            }
            // The close clears stack_sock but leaves the record to the deferred free, so ch can
            // still be read below, where the changed stack_sock tells that the socket is gone.
            PelkCloseChannel(ctx, &ch->head);
        } else if (listening) {
            PelkAcceptChannel(ctx, worker, ch, static_cast<uint8_t>(d));
        } else if ((ev & EPOLLIN) != 0) {
            tcp_read_sock_data(ctx, worker, priv, ch);
        } else {
            QK_LOG_RATE(now, QK_LOG_INFO, "other msg detected,num_events:%d, idx:%d, sock:%p\n", n, i,
                        static_cast<void*>(s));
        }
        // A close in this batch (an error, or a read that found the end)
        // freed the socket: its later events here name freed memory, or a
        // socket made since at the same address.
        if (ch->stack_sock != s)
            for (int j = i + 1; j < n; ++j)
                if (events[j].data == reinterpret_cast<uintptr_t>(s)) events[j].data = 0;
    }
    // Reached even when the poll gave no events, so messages from earlier rounds are still
    // delivered within the budget.
    return tcp_poll_deliver(ctx, worker, priv, d, budget);
}

int PelkThreadMsgRunBatch(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, void* arg, int) {
    qk_poller_observe("PelkThreadMsgRunBatch", worker, d, arg);
    // Asks only for the worker's record, not for a stack. The queue is thus emptied on a worker
    // without one too, where a queued connect ends in PelkConnectChannel's refusal and its record
    // is freed.
    if (ctx == nullptr || pelk_priv(worker) == nullptr) return 0;
    tcp_wrk_msg_run_kind(worker, QK_TRANS_PELK_TCP);
    return 0;
}

// ---------------------------------------------------------------------------
// Close, destroy, state, deferred free.

void PelkCloseChannel(qk_ctx_t* ctx, qk_channel_t* c) {
    if (c == nullptr) return;
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    PelkWrkPriv_t* p = pelk_priv(ch->worker);
    const LcoreScope lcore(p);
    // All that follows relies on this gate to run once for a channel: it fails the sends, frees
    // buffers, lowers the flow count and queues the free. A call that is turned away only gives
    // the stack a turn.
    if (!tcp_close_begin(c)) {
        stack_turn(p);
        return;
    }
    if (p == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Invalid entry parameter.worker->priv[QK_PRIV_PELK_TCP] is null\n");
        return;
    }
    qk_ep_t* ep = c->owner;
    // Decided before the teardown changes anything. Only a client's channel qualifies: its
    // endpoint has no listener, is connected and is not closing. A channel marked DESTROYING was
    // closed on purpose and stays closed.
    const bool again = ep != nullptr && (qk_ep_flags(ep) & QK_EP_F_CLOSING) == 0 &&
                       (qk_ch_flags(c) & QK_CH_FLAG_DESTROYING) == 0 && ch->dev != nullptr && ep->listener == nullptr &&
                       __atomic_load_n(&ep->state, __ATOMIC_ACQUIRE) == QK_EP_STATE_CONNECTED;
    if ((ch->tcp_flags & QK_TCP_F_DATA) != 0 && ep != nullptr) tcp_update_lb_cache(c, false);
    if (on_wrk_list(ch)) qk_list_unlink(&ch->wrk_link);
    // Sends still waiting on this channel are failed while the channel and its socket are still
    // whole.
    tcp_fail_queued_sends(ctx, ch->worker, &p->tcp, ch);
    // A client's channel comes back, made on this (its worker's) thread.
    if (again) tcp_recreate(ctx, ch, &p->tcp, PelkConnectChannel);
    // Has to come before the receive arrays are freed below, as a half-read message may still
    // refer to them.
    tcp_return_half_read(ctx, ch);
    if (ch->stack_sock != nullptr) {
        // The group the socket is in, if any: the worker's stop closes its
        // groups (their sockets leave them) before the teardown closes the
        // channels they held, so the channel's own pointer may be stale.
        if (sock_group* g = sock_of(ch)->group; g != nullptr) sock_group_remove_sock(g, sock_of(ch));
        sock_close(sock_of(ch));
        // The null tells the poller to drop later events of this socket and keeps detect_connected
        // from asking a closed one. The flow count is lowered only together with a real socket.
        ch->stack_sock = nullptr;
        flow_down(&p->tcp);
    }
    free(ch->rx_iov);
    free(ch->rx_bufs);
    ch->rx_iov = ch->rx_bufs = nullptr;
    // Gives the stack a turn right away, so that it can act on the close without waiting for the
    // next poll.
    stack_turn(p);
    QK_LOG(QK_LOG_INFO,
           "pelk ch %p in lwrk %u rwork %u is closed.<ep:%p,snd_error_cnt:%u;recvIO:%u,returnIO %u,sndIO:%u,"
           "tcp_flow_cnt:%u,borrow wr:%u,inflight wr:%u>\n",
           static_cast<void*>(ch), ch->local_wrk, ch->remote_wrk, static_cast<void*>(c->owner), ch->snd_error_cnt,
           static_cast<unsigned>(ch->recvIO), static_cast<unsigned>(ch->returnIO), static_cast<unsigned>(ch->sndIO),
           __atomic_load_n(&p->tcp.tcp_flow, __ATOMIC_RELAXED), p->tcp.borrow_wr_cnt,
           static_cast<unsigned>(p->tcp.inflight_rx_wr));
    // The last step, since it marks the channel CLOSED and queues its free. The log line above
    // still reads ch, so nothing that uses the record may be moved below this call.
    tcp_ctrl_call(ctx, ch, PelkSockChAddOrDelList, 0);
}

void PelkAsyncCloseChannel(void* arg) {
    auto* r = static_cast<async_close_rec_t*>(arg);
    // The close itself picks the worker's lcore id and copes with a channel that is already
    // closing; the record is used up either way.
    PelkCloseChannel(r->ctx, r->ch);
    free(r);
}

int PelkDestroyChannel(qk_ctx_t* ctx, qk_channel_t* c) {
    if (c == nullptr || qk_tcp_ch(c)->worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "failed to close pelk ch %p.\n", static_cast<void*>(c));
        return QK_ERR_INVALID;
    }
    qk_worker_t* w = qk_tcp_ch(c)->worker;
    const uint32_t st = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE);
    // Already down, so there is nothing to do, and the caller sees success.
    if (st == QK_CH_STATE_DISCONNECTED || st == QK_CH_STATE_CLOSED) return 0;
    // Set before the close on either path, so that PelkCloseChannel does not make the channel
    // anew.
    qk_ch_flags_set(c, QK_CH_FLAG_DESTROYING);
    const bool stopping = ctx != nullptr && (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_STOP) != 0;
    // Closes directly on the worker's own thread, and also when the worker is not running or the
    // context is stopping, as a queued message might then never be handled. Otherwise the worker
    // must do it, because its thread owns the stack context.
    if ((w->flags & QK_WORKER_ACTIVE) == 0 || get_wrk_idx() == static_cast<int>(w->id) || stopping) {
        PelkCloseChannel(ctx, c);
        return 0;
    }
    auto* r = static_cast<async_close_rec_t*>(malloc(sizeof(async_close_rec_t)));
    if (r == nullptr) return QK_ERR_NOMEM;
    *r = {ctx, c};
    const int ret = tcp_wrk_msg_post_kind(w, QK_TRANS_PELK_TCP, PelkAsyncCloseChannel, r);
    if (ret != 1) free(r);
    // A result of 1 means the close was handed to the worker and is still to come, whereas 0 above
    // means it is already done. Anything else is the queue's failure.
    return ret;
}

int PelkTtransferChState(qk_channel_t* c, uint32_t event, uint64_t arg) { return PosixTtransferChState(c, event, arg); }

void PelkSockChAddOrDelList(void* arg, uint8_t add) {
    auto* c = static_cast<qk_channel_t*>(arg);
    qk_ctx_t* ctx = get_qk_ctx();
    if (c == nullptr || ctx == nullptr) return;
    if (add != 0) {
        qk_ep_t* ep = c->owner;
        const bool live = ep != nullptr && qk_ep_is_live(ctx, reinterpret_cast<uint64_t>(ep));
        // The tests run in this order so that a dead endpoint is never read. A channel that left
        // the load-balancing cache meanwhile is being closed, or was never usable, and must not
        // join the endpoint's list.
        if (!live || (qk_ep_flags(ep) & QK_EP_F_CLOSING) != 0 || !tcp_in_lb_cache(c)) {
            // Its worker closes it, without re-creating it.
            if (!live) __atomic_store_n(&c->owner, static_cast<qk_ep_t*>(nullptr), __ATOMIC_RELEASE);
            qk_worker_t* w = qk_tcp_ch(c)->worker;
            if (w == nullptr) return;
            // Keeps the queued close from making a replacement for a channel nobody wants any
            // more.
            qk_ch_flags_set(c, QK_CH_FLAG_DESTROYING);
            auto* r = static_cast<async_close_rec_t*>(malloc(sizeof(async_close_rec_t)));
            if (r == nullptr) return;
            *r = {ctx, c};
            if (tcp_wrk_msg_post_kind(w, QK_TRANS_PELK_TCP, PelkAsyncCloseChannel, r) != 1) free(r);
            return;
        }
        // The list and its count change together under the lock; PelkDelayFreeCh undoes both the
        // same way.
        pthread_spin_lock(&ep->ch_lock);
        qk_list_append(&ep->ch_list, &c->ch_link);
        ++ep->ch_num;
        pthread_spin_unlock(&ep->ch_lock);
        // A bound accepted channel finishes the server's handshake.
        qk_ep_mark_handshaken(ep);
        return;
    }
    // Written before CLOSED is published, because PelkDelayFreeCh measures its waiting time from
    // this moment.
    qk_mono_gettime(&c->state_time);
    __atomic_store_n(&c->state, QK_CH_STATE_CLOSED, __ATOMIC_RELEASE);
    if (rcu_postpone(ctx, c->domain_idx, PelkDelayFreeCh, c) != 0)
        QK_LOG(QK_LOG_ERROR, "pelk ch %p can't be queued for its free.\n", static_cast<void*>(c));
}

void PelkDelayFreeCh(void* arg) {
    auto* c = static_cast<qk_channel_t*>(arg);
    qk_tcp_channel_t* ch = qk_tcp_ch(c);
    qk_ctx_t* ctx = get_qk_ctx();
    // Without a context there is nothing to postpone with, so that case counts as forced too. This
    // also keeps rcu_postpone below from being called with a null ctx.
    const bool force = ctx == nullptr || (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_FORCE_EXIT) != 0;
    // Each received message has to come back before the record may go: with recvIO at 5 and
    // returnIO at 4 one is still out, and the free is put off.
    const bool returned = __atomic_load_n(&ch->recvIO, __ATOMIC_ACQUIRE) == __atomic_load_n(&ch->returnIO, __ATOMIC_ACQUIRE);
    // The stack may still hand over what it held for the socket: the record
    // outlives its CLOSED state by the floor.
    const bool old_enough = is_state_timeout(&c->state_time, QK_PELK_FREE_FLOOR_MS);
    // Queues itself again until both conditions hold. If the postponing fails, the code falls
    // through and frees now instead of losing the record.
    if (!force && (!returned || !old_enough) && rcu_postpone(ctx, c->domain_idx, PelkDelayFreeCh, c) == 0) return;
    // A channel that never joined its endpoint's list has a null or self-pointing link and skips
    // this. The others stay on the list until now, so ch_num counts closed channels that still
    // wait for their free.
    if (c->ch_link.next != nullptr && c->ch_link.next != &c->ch_link && c->owner != nullptr) {
        qk_ep_t* ep = c->owner;
        pthread_spin_lock(&ep->ch_lock);
        qk_list_unlink(&c->ch_link);
        if (ep->ch_num > 0) --ep->ch_num;
        pthread_spin_unlock(&ep->ch_lock);
    }
    free(ch);
}
