// The allocator's own records: spin locks, spans, the page heap inside the
// page map, the size classes, free lists, central lists and thread caches.
// Tests read them to see what the allocator did.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "utcp/mem/jxbuf.h"

// ---- checks: print where and what, then abort ----
[[noreturn]] void jxbuf_panic(const char* unit, int line, const char* expr);
[[noreturn]] void jxbuf_panic_msg(const char* unit, int line, const char* msg);
#define JXBUF_CHECK(unit, expr)                                     \
    do {                                                            \
        if (__builtin_expect(!(expr), 0)) jxbuf_panic(unit, __LINE__, #expr); \
    } while (0)

// ---- spin locks: one 32-bit word, exchange to take, pause while held ----
inline void jxbuf_spin_lock(uint32_t* word) {
    std::atomic_ref<uint32_t> w(*word);
    while (w.exchange(1, std::memory_order_acquire) != 0) {
        while (w.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
}
inline void jxbuf_spin_unlock(uint32_t* word) {
    std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_release);
}

// ---- intrusive circular lists ----
struct jxbuf_list {
    jxbuf_list* prev;
    jxbuf_list* next;
};
inline void jxbuf_list_init(jxbuf_list* l) { l->prev = l->next = l; }
inline bool jxbuf_list_empty(const jxbuf_list* l) { return l->next == l; }
inline void jxbuf_list_push(jxbuf_list* head, jxbuf_list* n) {
    n->next = head->next;
    n->prev = head;
    head->next->prev = n;
    head->next = n;
}
inline void jxbuf_list_del(jxbuf_list* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    jxbuf_list_init(n);
}
#define JXBUF_CONTAINER(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// ---- spans ----
enum : uint8_t {
    SPAN_IN_PAGE_HEAP = 0,
    SPAN_IN_USE = 1,
    SPAN_CARVED = 2,
    SPAN_TRANSIT = 3,
};

struct jxbuf_central_list;

struct jxbuf_span {
    uint8_t status;
    uint32_t group;
    uint32_t start;
    uint32_t length;
    uint32_t elem_cnt;
    uint32_t free;
    uint32_t elem_size;
    jxbuf_list node;
    void* elem;
    uint32_t lock;
    jxbuf_central_list* list;
    uint32_t* refcnt;
    uint32_t flags;
};

inline int jxbuf_span_can_free(const jxbuf_span* s) {
    return s->status == SPAN_IN_PAGE_HEAP || s->status == SPAN_TRANSIT;
}
// Status changes take the span's lock, so that list walkers and merges that
// read it under that lock see a consistent word.
inline void jxbuf_span_set_status(jxbuf_span* s, uint8_t status) {
    jxbuf_spin_lock(&s->lock);
    s->status = status;
    jxbuf_spin_unlock(&s->lock);
}

// ---- page descriptors and the page map ----
struct jxbuf_page {
    uint32_t page_no;
    uint64_t va;
    uint64_t pa;
    jxbuf_span* span;
    uint32_t lock;
};

// The span of a page that the caller holds memory of (an in-use span does
// not move under it): one acquire load, off the page lock, since every free
// and count call reads it. Writers and merges, which must keep the span from
// going while they look at it, take the page lock.
inline jxbuf_span* jxbuf_page_span(jxbuf_page* p) {
    return std::atomic_ref<jxbuf_span*>(p->span).load(std::memory_order_acquire);
}
inline void jxbuf_page_set_span(jxbuf_page* p, jxbuf_span* s) {
    jxbuf_spin_lock(&p->lock);
    std::atomic_ref<jxbuf_span*>(p->span).store(s, std::memory_order_release);
    jxbuf_spin_unlock(&p->lock);
}

constexpr uint32_t JXBUF_HEAP_LISTS = JXBUF_MAX_SPAN_PAGES + 1;

struct jxbuf_page_heap {
    jxbuf_list lists[JXBUF_HEAP_LISTS];
    uint32_t counts[JXBUF_HEAP_LISTS];  // read without the lock to skip empty lists
    uint32_t locks[JXBUF_HEAP_LISTS];
};

struct jxbuf_page_map {
    uint32_t low_mem;
    uint32_t total_pages;
    uint64_t free_pages;
    uint32_t cnt_lock;
    jxbuf_page_heap heap;
    jxbuf_page** pages;  // T / 64 KiB entries, right after this record
};

extern jxbuf_page_map* __g_cache_map;
extern uint64_t DEFAULT_HP_SIZE_TOTAL;

// ---- areas ----
struct jxbuf_hp_area {
    uint16_t index;
    uint64_t va;
    uint64_t pa;
    uint64_t init_va;
    char path[32];
};
static_assert(sizeof(jxbuf_hp_area) == 64, "an area record is its file record");

struct jxbuf_hp_conf {
    uint16_t cnt;
    int16_t node;
    uint64_t hp_size;
    jxbuf_hp_area* areas;
};

extern jxbuf_hp_conf g_hp_conf;

int jxbuf_phys_init(int flags, const char* dir);
// The page descriptor of addr, null when no area holds it: a mask and a
// search of the area addresses, on every free and count call.
inline jxbuf_page* jxbuf_page_get(uint64_t addr) {
    const jxbuf_hp_conf& c = g_hp_conf;
    if (c.cnt == 0 || __g_cache_map == nullptr || c.hp_size < JXBUF_PAGE_SIZE) return nullptr;
    uint64_t area = addr & ~(c.hp_size - 1);
    for (uint16_t i = 0; i < c.cnt; i++) {
        if (c.areas[i].va == area) {
            uint64_t no = i * (c.hp_size / JXBUF_PAGE_SIZE) + (addr - area) / JXBUF_PAGE_SIZE;
            return __g_cache_map->pages[no];
        }
    }
    return nullptr;
}
// The area size for a directory: 2 MiB when it is a hugetlbfs mount whose
// page size is "2M", else 1 GiB (also for null).
uint64_t jxbuf_hp_size_of(const char* dir);
// The virtual address of a span's first page.
inline uint64_t jxbuf_span_va(const jxbuf_span* s) { return __g_cache_map->pages[s->start]->va; }

// ---- size classes ----
constexpr int CLASS_MAX = 128;
constexpr int JXBUF_CLASS_LOOKUP = 16505;

struct jxbuf_size_map {
    uint32_t num;  // classes plus one
    uint32_t class_pages[CLASS_MAX];
    uint32_t class_size[CLASS_MAX];
    uint32_t class_batch[CLASS_MAX];
    uint32_t lookup[JXBUF_CLASS_LOOKUP];
};

extern jxbuf_size_map g_size_map;
void jxbuf_size_map_init();
inline uint32_t jxbuf_size_index(size_t n) {
    return n <= 1024 ? static_cast<uint32_t>((n + 7) >> 3)
                     : static_cast<uint32_t>((n + 127 + 120 * 128) >> 7);
}
inline uint32_t jxbuf_size_class(size_t n) { return g_size_map.lookup[jxbuf_size_index(n)]; }

// ---- spans and the page heap ----
// Where span records come from (calloc); tests make it fail.
extern void* (*jxbuf_span_calloc)(size_t n, size_t size);
void jxbuf_page_heap_init();
void jxbuf_span_init();
jxbuf_span* jxbuf_page_heap_get(uint64_t* size);
void jxbuf_page_heap_put(jxbuf_span* span);
void jxbuf_span_carve_elem(jxbuf_span* span, uint32_t size);

// ---- free lists ----
struct jxbuf_free_list {
    void* elem;
    uint32_t length;
    uint32_t max_length;
    uint32_t lowater;
    uint32_t overages;
    int32_t elem_size;
};

void jxbuf_free_list_init(jxbuf_free_list* list, int32_t elem_size);
inline void*& jxbuf_next(void* obj) { return *static_cast<void**>(obj); }
// Push and pop are the allocation fast path: inline.
inline void jxbuf_free_list_push(jxbuf_free_list* list, void* obj) {
    jxbuf_next(obj) = list->elem;
    list->elem = obj;
    list->length++;
}
inline void* jxbuf_free_list_pop(jxbuf_free_list* list) {
    JXBUF_CHECK("jxbuf_free_list", list->elem != NULL);
    list->length--;
    if (list->length < list->lowater) list->lowater = list->length;
    void* obj = list->elem;
    list->elem = jxbuf_next(obj);
    return obj;
}
void jxbuf_free_list_push_range(jxbuf_free_list* list, void* first, void* last, uint32_t n);
void jxbuf_free_list_pop_range(jxbuf_free_list* list, void** first, void** last, uint32_t n);
void jxbuf_free_list_clear_lowwater_mark(jxbuf_free_list* list);

// ---- central lists ----
struct jxbuf_central_list {
    jxbuf_list empty;
    jxbuf_list nonempty;
    int32_t span_cnt;
    int32_t elem_cnt;
    int32_t elem_free;
    int32_t size;
    int32_t page_cnt;
    uint32_t lock;
};

extern jxbuf_central_list g_central_cache[CLASS_MAX];
void jxbuf_central_cache_init();
int jxbuf_cc_remove_range(int cls, void** first, void** last, int n);
void jxbuf_cc_insert_range(int cls, void* first, void* last, int n);

// ---- thread caches ----
constexpr uint8_t TC_STATUS_INIT = 1;
constexpr int64_t JXBUF_TC_STEP = 65536;
constexpr uint32_t JXBUF_MAX_LIST_LENGTH = 8192;
constexpr uint32_t JXBUF_MAX_OVERAGES = 3;

struct jxbuf_thread_cache {
    int64_t tid;
    int64_t size;
    int64_t max_size;  // written by robbers under the statistics mutex
    jxbuf_list node;
    jxbuf_free_list lists[CLASS_MAX];
    uint8_t status;
};

struct jxbuf_tc_stats {
    pthread_key_t key;
    pthread_mutex_t mutex;
    int32_t tnum;
    int64_t overall_thread_cache_size;
    int64_t unclaimed_cache_space;
    jxbuf_list list;
    jxbuf_list* next_steal;
};

extern jxbuf_tc_stats g_tc_stats;
extern int64_t kMinThreadCacheSize;
void jxbuf_thread_cache_stats_init();
extern thread_local jxbuf_thread_cache __per_cpu_tc;
jxbuf_thread_cache* jxbuf_tc_setup();
// The calling thread's cache, set up on first use.
inline jxbuf_thread_cache* jxbuf_tc_local() {
    if (__builtin_expect(__per_cpu_tc.status == TC_STATUS_INIT, 1)) return &__per_cpu_tc;
    return jxbuf_tc_setup();
}
void* jxbuf_tc_alloc(size_t size);
void jxbuf_tc_free(void* obj, jxbuf_span* span);
inline int64_t jxbuf_tc_max_size(const jxbuf_thread_cache* tc) {
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(tc->max_size)).load(std::memory_order_relaxed);
}
