// Keeps the fixed array of socket slots of a core and hands them out by id. Free slots form a list
// that is taken from the head and refilled at the tail, so a freed id is reused as late as
// possible. The calls find their manager through the handle's CPU number, and the table must have
// been initialised before a slot can be had. A slot's pending event bits outlive its socket and
// hold it back from reuse until event polling has cleared them.
#define UTCP_LOG_UNIT "utcp_socket.c"
#include "utcp/stack/socket_table.h"

#include <pthread.h>
#include <sys/queue.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utcp/base/log.h"

namespace {

// The CPU number is checked before it is used as an index. Null means a bad handle or a CPU with
// no manager.
utcp_manager* ManagerOf(mctx* handle) {
    if (handle == nullptr || handle->cpu < 0 || handle->cpu >= UTCP_MAX_CPUS) return nullptr;
    return g_utcp[handle->cpu].load(std::memory_order_acquire);
}

// Holds the context's socket-map lock when asked.
class SmapLock {
public:
    // Without a context there is no lock to take, so the request is passed over. Copying is
    // deleted because a copy would unlock the mutex a second time.
    SmapLock(utcp_manager* mgr, int need_lock)
        : lock_(need_lock != 0 && mgr->ctx != nullptr ? &mgr->ctx->smap_lock : nullptr) {
        if (lock_ != nullptr) pthread_mutex_lock(lock_);
    }
    ~SmapLock() {
        if (lock_ != nullptr) pthread_mutex_unlock(lock_);
    }
    SmapLock(const SmapLock&) = delete;
    SmapLock& operator=(const SmapLock&) = delete;

private:
    pthread_mutex_t* lock_;
};

}  // namespace

int utcp_socket_table_init(utcp_manager* mgr) {
    const int n = CONFIG.max_concurrency;
    TAILQ_INIT(&mgr->free_smap);
    mgr->free_smap_cnt = 0;
    // A limit of 0 or less takes the same error path as a failed allocation.
    mgr->smap = n > 0 ? static_cast<sock_slot*>(calloc(static_cast<size_t>(n), sizeof(sock_slot)))
                      : nullptr;
    if (mgr->smap == nullptr) {
        UTCP_ERRLOG("Failed to allocate memory for stream map.\n");
        return -1;
    }
    mgr->smap_size = n;
    for (int i = 0; i < n; i++) {
        sock_slot* s = &mgr->smap[i];
        s->id = i;
        s->type = UTCP_SOCK_FREE;
        s->epoll_id = -1;
        TAILQ_INSERT_TAIL(&mgr->free_smap, s, free_link);
        mgr->free_smap_cnt++;
    }
    return 0;
}

void utcp_socket_table_free(utcp_manager* mgr) {
    free(mgr->smap);
    mgr->smap = nullptr;
    // With a null array and size 0, later allocate, free and lookup calls fail their first checks
    // and do not touch the released memory.
    mgr->smap_size = 0;
    TAILQ_INIT(&mgr->free_smap);
    mgr->free_smap_cnt = 0;
}

sock_slot* AllocateSocket(mctx* handle, int type, int need_lock) {
    utcp_manager* mgr = ManagerOf(handle);
    if (mgr == nullptr || mgr->smap == nullptr) return nullptr;
    SmapLock lock(mgr, need_lock);
    // Each free slot is looked at once: those with events still queued go
    // to the tail and are counted through.
    for (int left = mgr->free_smap_cnt; left > 0; left--) {
        sock_slot* s = TAILQ_FIRST(&mgr->free_smap);
        if (s == nullptr) break;
        TAILQ_REMOVE(&mgr->free_smap, s, free_link);
        if (s->events != 0) {
            UTCP_ERRLOG("There are still not invalidate events remaining.\n");
            TAILQ_INSERT_TAIL(&mgr->free_smap, s, free_link);
            continue;
        }
        // Lowered only for a slot that really leaves; those moved to the tail are still free and
        // stay counted.
        mgr->free_smap_cnt--;
        s->epoll_id = -1;
        s->epoll = 0;
        s->type = type;
        s->opts = 0;
        s->obj = nullptr;
        s->events = 0;
        s->ep_data = 0;
        memset(&s->saddr, 0, sizeof(s->saddr));
        return s;
    }
    UTCP_ERRLOG("The concurrent sockets are at maximum.\n");
    return nullptr;
}

void FreeSocket(mctx* handle, int id, int need_lock) {
    utcp_manager* mgr = ManagerOf(handle);
    if (mgr == nullptr || mgr->smap == nullptr || id < 0 || id >= mgr->smap_size) return;
    sock_slot* s = &mgr->smap[id];
    // A second free of the same id ends here, as linking a slot twice would break the list.
    if (s->type == UTCP_SOCK_FREE) return;
    s->type = UTCP_SOCK_FREE;
    s->epoll = 0;
    // The pending bits stay: events of this socket may still sit in an epoll
    // object's rings, and the slot is not handed out until they are
    // collected (dropped there, the slot being free) or their object goes.
    SmapLock lock(mgr, need_lock);
    s->obj = nullptr;
    TAILQ_INSERT_TAIL(&mgr->free_smap, s, free_link);
    mgr->free_smap_cnt++;
}

// Checks only the range, so a free slot is returned too and the caller has to look at its type.
sock_slot* GetSocket(mctx* handle, int id) {
    utcp_manager* mgr = ManagerOf(handle);
    if (mgr == nullptr || mgr->smap == nullptr || id < 0 || id >= mgr->smap_size) {
        errno = EBADF;
        return nullptr;
    }
    return &mgr->smap[id];
}

// Stricter than ManagerOf: a context that is done or exiting is refused with EPERM, a missing
// manager with EINVAL.
utcp_manager* GetUTCPManager(mctx* handle) {
    utcp_manager* mgr = ManagerOf(handle);
    if (mgr == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const thread_context* ctx = g_pctx[handle->cpu];
    if (ctx != nullptr && (ctx->flags & (UTCP_CTX_DONE | UTCP_CTX_EXITING)) != 0) {
        errno = EPERM;
        return nullptr;
    }
    return mgr;
}
