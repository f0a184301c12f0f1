// Tracks registered memory and answers virtual-to-physical lookups through two-level tables that
// hold one 64-bit value per 2 MiB unit. g_mem_reg_map holds reference counts; when a unit's count
// leaves or returns to 0, the maps in g_maps are told, and the vtophys map's callback stores or
// clears physical addresses. DPDK memory enters through a walk of its segments and through its
// allocation events. g_mem_reg_mutex serialises registration and the list of maps, each map's own
// mutex guards the making of its tables, and lookups take no lock. jxtcp_mem_map_init must run
// before jxtcp_vtophys_init, since registration is refused until the count map exists.
#define UTCP_LOG_UNIT "vtophys.c"

#include "utcp/mem/vtophys.h"

#include <pthread.h>
#include <rte_memory.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utcp/base/log.h"
#include "utcp/base/utcp_clock.h"

namespace {

constexpr uint64_t kUnitShift = 21;
constexpr uint64_t kTopShift = 30;
constexpr size_t kTopEntries = 524288;
constexpr size_t kUsedTopEntries = UTCP_MEM_USER_LIMIT >> kTopShift;  // 262,144
constexpr size_t kSecondEntries = 1024;

struct SecondLevel {
    uint64_t ent[kSecondEntries];
};

}  // namespace

// The top array alone takes 4 MiB (524,288 pointers), so a map lives on the heap. Second-level
// tables are added on demand and stay until the map is freed, which lets lookups follow their
// pointers without a lock.
struct utcp_mem_map {
    SecondLevel* top[kTopEntries];
    pthread_mutex_t mutex;
    uint64_t default_translation;
    utcp_mem_map_notify_cb cb;
    void* ctx;
    utcp_mem_map* next;  // on the list of maps with callbacks
};

namespace {

// Its values are registration counts, not addresses, with 0 for an unregistered unit.
utcp_mem_map* g_mem_reg_map = nullptr;
std::atomic<utcp_mem_map*> g_vtophys_map{nullptr};
utcp_mem_map* g_maps = nullptr;  // maps with callbacks, in creation order
pthread_mutex_t g_mem_reg_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<jxtcp_virt2phy_fn> g_virt2phy{nullptr};

uint64_t DpdkVirt2Phy(const void* va) { return rte_mem_virt2phy(va); }

uint64_t Virt2Phy(const void* va) {
    jxtcp_virt2phy_fn fn = g_virt2phy.load(std::memory_order_acquire);
    return fn != nullptr ? fn(va) : DpdkVirt2Phy(va);
}

// The acquire load pairs with the release store in SecondOrNew, so a reader that sees a table also
// sees its defaults filled in. vaddr must already be below the user limit, as the index is not
// checked here.
SecondLevel* Second(const utcp_mem_map* map, uint64_t vaddr) {
    return std::atomic_ref<SecondLevel*>(const_cast<SecondLevel*&>(map->top[vaddr >> kTopShift]))
        .load(std::memory_order_acquire);
}

uint64_t& Entry(SecondLevel* s, uint64_t vaddr) {
    return s->ent[(vaddr >> kUnitShift) & (kSecondEntries - 1)];
}

void Store(SecondLevel* s, uint64_t vaddr, uint64_t v) {
    // A lookup running at the same time gets the old value or the new one whole, never a mix.
    std::atomic_ref<uint64_t>(Entry(s, vaddr)).store(v, std::memory_order_relaxed);
}

// The second-level table of vaddr, made on first use under the map's mutex.
SecondLevel* SecondOrNew(utcp_mem_map* map, uint64_t vaddr) {
    SecondLevel* s = Second(map, vaddr);
    if (s != nullptr) return s;
    pthread_mutex_lock(&map->mutex);
    // Looked up again under the mutex, as another thread may have made the table since the first
    // look; a second one would replace it and lose its entries.
    s = Second(map, vaddr);
    if (s == nullptr) {
        s = static_cast<SecondLevel*>(malloc(sizeof(SecondLevel)));
        if (s == nullptr) {
            UTCP_ERRLOG("allocation failed\n");
        } else {
            // Filled before it is published, since lookups can reach it at once.
            for (uint64_t& e : s->ent) e = map->default_translation;
            std::atomic_ref<SecondLevel*>(map->top[vaddr >> kTopShift]).store(s, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&map->mutex);
    return s;
}

bool BadRange(uint64_t vaddr, uint64_t size) {
    // Comparing with the room left avoids the overflow that vaddr + size could have, and the first
    // test keeps the subtraction from wrapping. With 2 MiB left below the limit, a size of 4 MiB
    // is bad.
    return vaddr >= UTCP_MEM_USER_LIMIT || size > UTCP_MEM_USER_LIMIT - vaddr;
}

bool Units(uint64_t vaddr, uint64_t size) {
    return (vaddr & (UTCP_MEM_UNIT - 1)) == 0 && (size & (UTCP_MEM_UNIT - 1)) == 0;
}

// Consecutive registered units of the registration map, told to map.
void NotifyWalk(utcp_mem_map* map, int action) {
    pthread_mutex_lock(&g_mem_reg_map->mutex);
    uint64_t run = 0;
    uint64_t run_len = 0;
    auto flush = [&] {
        if (run_len > 0) map->cb(map->ctx, map, action, run, run_len, 0);
        run_len = 0;
    };
    for (size_t t = 0; t < kUsedTopEntries; t++) {
        SecondLevel* s = g_mem_reg_map->top[t];
        if (s == nullptr) {
            flush();
            continue;
        }
        for (size_t i = 0; i < kSecondEntries; i++) {
            if (s->ent[i] == 0) {
                flush();
                continue;
            }
            if (run_len == 0) run = (t << kTopShift) + (i << kUnitShift);
            run_len += UTCP_MEM_UNIT;
        }
    }
    flush();
    pthread_mutex_unlock(&g_mem_reg_map->mutex);
}

// Tells every map of a run; the first failing callback's result. Global
// mutex held.
int NotifyAll(int action, uint64_t vaddr, uint64_t len, uint64_t page_size) {
    // Callers may close an empty run, for instance when the whole range was registered before.
    if (len == 0) return 0;
    for (utcp_mem_map* m = g_maps; m != nullptr; m = m->next) {
        int rc = m->cb(m->ctx, m, action, vaddr, len, page_size);
        if (rc != 0) return rc;
    }
    return 0;
}

// Whether one caller-supplied bad address is logged now: at most once a
// second, since the lookups run per segment sent.
bool LogNow() {
    static std::atomic<uint64_t> last{0};
    // The 1 added keeps now from equalling the initial 0. Of several threads in the same second,
    // only the one whose exchange succeeds logs.
    uint64_t now = utcp_wall_ms() / 1000 + 1;
    uint64_t was = last.load(std::memory_order_relaxed);
    return was != now && last.compare_exchange_strong(was, now, std::memory_order_relaxed);
}

int CheckRegistration(const char* op, uint64_t vaddr, uint64_t len) {
    if (BadRange(vaddr, len)) {
        UTCP_ERRLOG("invalid usermode virtual address %p\n", reinterpret_cast<void*>(vaddr));
        return -EINVAL;
    }
    if (!Units(vaddr, len)) {
        UTCP_ERRLOG("invalid %s parameters, vaddr=%p len=%ju\n", op, reinterpret_cast<void*>(vaddr),
                    static_cast<uintmax_t>(len));
        return -EINVAL;
    }
    return 0;
}

// Takes the global mutex: true when the registration map exists.
bool LockRegistration(const char* op) {
    // On true the mutex stays held and the caller must unlock it; on false it is already released.
    pthread_mutex_lock(&g_mem_reg_mutex);
    if (g_mem_reg_map != nullptr) return true;
    pthread_mutex_unlock(&g_mem_reg_mutex);
    UTCP_ERRLOG("%s before the memory registration map exists\n", op);
    return false;
}

int MemEventWalk(const rte_memseg_list* msl, const rte_memseg* ms, void*) {
    // The result is dropped and 0 returned, so that the walk goes on to the next segment.
    jxtcp_mem_register(ms->addr_64, ms->len, msl->page_sz);
    return 0;
}

void MemEvent(rte_mem_event type, const void* addr, size_t len, void*) {
    uint64_t va = reinterpret_cast<uint64_t>(addr);
    if (type == RTE_MEM_EVENT_ALLOC) {
        jxtcp_mem_register(va, len, 0);
        // DPDK must not hand these pages back while they are registered.
        for (uint64_t at = va; at < va + len;) {
            rte_memseg* ms = rte_mem_virt2memseg(reinterpret_cast<void*>(at), nullptr);
            // A length of 0 would keep at from moving and the loop from ending.
            if (ms == nullptr || ms->len == 0) break;
            ms->flags |= RTE_MEMSEG_FLAG_DO_NOT_FREE;
            at += ms->len;
        }
    } else if (type == RTE_MEM_EVENT_FREE) {
        jxtcp_mem_unregister(va, len, 0);
    }
}

}  // namespace

utcp_mem_map* utcp_mem_map_alloc(uint64_t default_translation, utcp_mem_map_notify_cb cb, void* ctx) {
    utcp_mem_map* map = static_cast<utcp_mem_map*>(calloc(1, sizeof(utcp_mem_map)));
    if (map == nullptr) return nullptr;
    if (pthread_mutex_init(&map->mutex, nullptr) != 0) {
        free(map);
        return nullptr;
    }
    map->default_translation = default_translation;
    map->cb = cb;
    map->ctx = ctx;
    if (cb != nullptr) {
        // Walk and append share one hold of the mutex, so no registration can fall between them.
        // The callback may run before this function has returned the map, so it must use the map
        // passed to it.
        pthread_mutex_lock(&g_mem_reg_mutex);
        if (g_mem_reg_map != nullptr) NotifyWalk(map, UTCP_MEM_MAP_NOTIFY_REGISTER);
        utcp_mem_map** at = &g_maps;
        while (*at != nullptr) at = &(*at)->next;
        *at = map;
        pthread_mutex_unlock(&g_mem_reg_mutex);
    }
    return map;
}

void utcp_mem_map_free(utcp_mem_map** pmap) {
    if (pmap == nullptr || *pmap == nullptr) return;
    utcp_mem_map* map = *pmap;
    if (map->cb != nullptr) {
        pthread_mutex_lock(&g_mem_reg_mutex);
        // Told before the tables are freed, since the callback may still write to the map. Lookups
        // take no lock, so none may be in progress on this map.
        if (g_mem_reg_map != nullptr) NotifyWalk(map, UTCP_MEM_MAP_NOTIFY_UNREGISTER);
        for (utcp_mem_map** at = &g_maps; *at != nullptr; at = &(*at)->next) {
            if (*at == map) {
                *at = map->next;
                break;
            }
        }
        pthread_mutex_unlock(&g_mem_reg_mutex);
    }
    for (SecondLevel* s : map->top) free(s);
    pthread_mutex_destroy(&map->mutex);
    free(map);
    *pmap = nullptr;
}

namespace {
int SetOrClear(const char* op, utcp_mem_map* map, uint64_t vaddr, uint64_t size, bool set,
               uint64_t translation) {
    if (BadRange(vaddr, size)) {
        UTCP_ERRLOG("invalid usermode virtual address %lu\n", vaddr);
        return -EINVAL;
    }
    if (!Units(vaddr, size)) {
        UTCP_ERRLOG("invalid %s parameters, vaddr=%lu len=%ju\n", op, vaddr, static_cast<uintmax_t>(size));
        return -EINVAL;
    }
    for (uint64_t k = 0; k < size; k += UTCP_MEM_UNIT) {
        uint64_t at = vaddr + k;
        // Clearing does not create tables, so it cannot run out of memory.
        SecondLevel* s = set ? SecondOrNew(map, at) : Second(map, at);
        if (s == nullptr) {
            // A unit of a table that never existed already reads as the default.
            if (!set) continue;
            UTCP_ERRLOG("could not get %p map\n", reinterpret_cast<void*>(at));
            return -ENOMEM;
        }
        // Each unit gets its own address: a 4 MiB range set to 0x100000000 stores 0x100000000 and
        // 0x100200000.
        Store(s, at, set ? translation + k : map->default_translation);
    }
    return 0;
}
}  // namespace

int utcp_mem_map_set_translation(utcp_mem_map* map, uint64_t vaddr, uint64_t size, uint64_t translation) {
    return SetOrClear(__func__, map, vaddr, size, true, translation);
}

int utcp_mem_map_clear_translation(utcp_mem_map* map, uint64_t vaddr, uint64_t size) {
    return SetOrClear(__func__, map, vaddr, size, false, 0);
}

uint64_t utcp_mem_map_translate(const utcp_mem_map* map, uint64_t vaddr) {
    if (vaddr >= UTCP_MEM_USER_LIMIT) {
        if (LogNow()) UTCP_ERRLOG("invalid usermode virtual address %lu\n", vaddr);
        return map->default_translation;
    }
    SecondLevel* s = Second(map, vaddr);
    if (s == nullptr) return map->default_translation;
    return std::atomic_ref<uint64_t>(Entry(s, vaddr)).load(std::memory_order_relaxed);
}

int jxtcp_mem_register(uint64_t vaddr, uint64_t len, uint64_t page_size) {
    int rc = CheckRegistration(__func__, vaddr, len);
    if (rc != 0) return rc;
    if (!LockRegistration(__func__)) return -EINVAL;
    // A run gathers neighbouring units whose count was 0, so that callbacks hear only of newly
    // registered memory, in joined ranges. For units with counts 0, 1, 0 the first is reported
    // when the second ends its run, and the third after the loop.
    uint64_t run = vaddr;
    uint64_t run_len = 0;
    // A failing callback ends the notifications, not the counting: the whole
    // range stays raised.
    for (uint64_t at = vaddr; at < vaddr + len; at += UTCP_MEM_UNIT) {
        uint64_t count = utcp_mem_map_translate(g_mem_reg_map, at);
        // One unit per call, because a longer range would add the byte offset to the count.
        int set = utcp_mem_map_set_translation(g_mem_reg_map, at, UTCP_MEM_UNIT, count + 1);
        if (set != 0) {
            rc = rc != 0 ? rc : set;
            break;
        }
        if (count == 0) {
            run_len += UTCP_MEM_UNIT;
            continue;
        }
        if (rc == 0) rc = NotifyAll(UTCP_MEM_MAP_NOTIFY_REGISTER, run, run_len, page_size);
        run = at + UTCP_MEM_UNIT;
        run_len = 0;
    }
    if (rc == 0) rc = NotifyAll(UTCP_MEM_MAP_NOTIFY_REGISTER, run, run_len, page_size);
    pthread_mutex_unlock(&g_mem_reg_mutex);
    return rc;
}

int jxtcp_mem_unregister(uint64_t vaddr, uint64_t len, uint64_t page_size) {
    int rc = CheckRegistration(__func__, vaddr, len);
    if (rc != 0) return rc;
    if (!LockRegistration(__func__)) return -EINVAL;
    // All counts are checked before any is lowered, so a range with one unregistered unit is
    // refused unchanged, and count - 1 below cannot wrap.
    for (uint64_t at = vaddr; at < vaddr + len; at += UTCP_MEM_UNIT) {
        if (utcp_mem_map_translate(g_mem_reg_map, at) == 0) {
            pthread_mutex_unlock(&g_mem_reg_mutex);
            return -EINVAL;
        }
    }
    uint64_t run = vaddr;
    uint64_t run_len = 0;
    for (uint64_t at = vaddr; at < vaddr + len && rc == 0; at += UTCP_MEM_UNIT) {
        uint64_t count = utcp_mem_map_translate(g_mem_reg_map, at);
        rc = utcp_mem_map_set_translation(g_mem_reg_map, at, UTCP_MEM_UNIT, count - 1);
        if (rc != 0) break;
        // Only the last reference is announced: a unit registered twice is reported on its second
        // unregistration.
        if (count == 1) {
            run_len += UTCP_MEM_UNIT;
            continue;
        }
        rc = NotifyAll(UTCP_MEM_MAP_NOTIFY_UNREGISTER, run, run_len, page_size);
        run = at + UTCP_MEM_UNIT;
        run_len = 0;
    }
    if (rc == 0) rc = NotifyAll(UTCP_MEM_MAP_NOTIFY_UNREGISTER, run, run_len, page_size);
    pthread_mutex_unlock(&g_mem_reg_mutex);
    return rc;
}

uint64_t jxtcp_vtophys(uint64_t vaddr) {
    utcp_mem_map* map = g_vtophys_map.load(std::memory_order_acquire);
    if (map == nullptr) return UTCP_VTOPHYS_ERROR;
    uint64_t t = utcp_mem_map_translate(map, vaddr);
    // Tested before the offset is added, which would turn the error value into something else that
    // callers could not recognise.
    if (t == UTCP_VTOPHYS_ERROR) return t;
    // With 0x100200000 stored for the unit at 0x40200000, the address 0x40201234 gives
    // 0x100201234.
    return t + (vaddr & (UTCP_MEM_UNIT - 1));
}

// Looks up the physical address once per page and lets utcp_mem_map_set_translation spread it over
// the units, so a 1 GiB page already present costs one lookup and 512 stores.
int jxtcp_vtophys_notify(void* ctx, utcp_mem_map* map, int action, uint64_t vaddr, size_t len,
                         uint64_t page_size) {
    if (vaddr >= UTCP_MEM_USER_LIMIT) {
        UTCP_ERRLOG("invalid usermode virtual address %p\n", reinterpret_cast<void*>(vaddr));
        return -EINVAL;
    }
    uint64_t hugepage_sz = page_size == 0 ? UTCP_MEM_UNIT : page_size;
    UTCP_WARNLOG("vaddr %lx \tlen %lu \tpage_size 0x%lx \thugepage_sz 0x%lx\n", vaddr,
                 static_cast<unsigned long>(len), page_size, hugepage_sz);
    page_size = hugepage_sz;
    if (page_size % UTCP_MEM_UNIT != 0) {
        UTCP_ERRLOG("invalid %s page size for vaddr=%p len=%ju page_size=0x%lx\n", __func__,
                    reinterpret_cast<void*>(vaddr), static_cast<uintmax_t>(len), page_size);
        return -EINVAL;
    }
    if (vaddr % page_size != 0 || len % page_size != 0) {
        UTCP_ERRLOG("invalid %s parameters, vaddr=%p len=%ju\n", __func__, reinterpret_cast<void*>(vaddr),
                    static_cast<uintmax_t>(len));
        return -EINVAL;
    }
    for (uint64_t at = vaddr; at < vaddr + len; at += page_size) {
        int rc = 0;
        if (action == UTCP_MEM_MAP_NOTIFY_REGISTER) {
            void* p = reinterpret_cast<void*>(at);
            uint64_t pa = Virt2Phy(p);
            if (pa == 0) {
                // Not present yet: one read brings the page in.
                (void)*static_cast<volatile char*>(p);
                pa = Virt2Phy(p);
            }
            if (pa == UTCP_VTOPHYS_ERROR) {
                UTCP_ERRLOG("could not get phys addr for %p\n", p);
                return -EFAULT;
            }
            // The units' addresses are counted up from the page's start, so that start must be
            // aligned like the page.
            if (pa % page_size != 0) {
                UTCP_ERRLOG("invalid paddr 0x%lx - must be %lx aligned\n", pa, page_size);
                return -EINVAL;
            }
            rc = utcp_mem_map_set_translation(map, at, page_size, pa);
        } else if (action == UTCP_MEM_MAP_NOTIFY_UNREGISTER) {
            rc = utcp_mem_map_clear_translation(map, at, page_size);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

int jxtcp_mem_map_init() {
    if (g_mem_reg_map != nullptr) return 0;
    // Without a callback the map stays off g_maps, so it is not notified of its own changes.
    utcp_mem_map* map = utcp_mem_map_alloc(0, nullptr, nullptr);
    if (map == nullptr) {
        UTCP_ERRLOG("memory registration map allocation failed\n");
        return -1;
    }
    pthread_mutex_lock(&g_mem_reg_mutex);
    g_mem_reg_map = map;
    pthread_mutex_unlock(&g_mem_reg_mutex);
    return 0;
}

int jxtcp_vtophys_map_init() {
    if (g_vtophys_map.load(std::memory_order_acquire) != nullptr) return 0;
    utcp_mem_map* map = utcp_mem_map_alloc(UTCP_VTOPHYS_ERROR, jxtcp_vtophys_notify, nullptr);
    if (map == nullptr) {
        UTCP_ERRLOG("vtophys map allocation failed\n");
        return -1;
    }
    // Published only once alloc is done with it; until then jxtcp_vtophys answers with the error
    // value.
    g_vtophys_map.store(map, std::memory_order_release);
    return 0;
}

int jxtcp_vtophys_init() {
    if (jxtcp_vtophys_map_init() != 0) return -1;
    // Registered before the walk, so memory added between the two is not missed. A failure is not
    // fatal: the walk still goes over what exists now.
    if (rte_mem_event_callback_register("jxtcp", MemEvent, nullptr) != 0) {
        UTCP_ERRLOG("cannot register the jxtcp memory event callback\n");
    }
    rte_memseg_walk(MemEventWalk, nullptr);
    return 0;
}

// Affects later registrations only, as stored translations stay; null goes back to
// rte_mem_virt2phy.
void jxtcp_vtophys_set_phys_source(jxtcp_virt2phy_fn fn) { g_virt2phy.store(fn, std::memory_order_release); }
