// Spans and the page heap: runs of 64 KiB pages kept on lists by length,
// split on the way out and merged with free neighbours of the same group on
// the way back. A span never crosses a physical gap.
#include <cstring>

#include "utcp/mem/jxbuf_internal.h"

void* (*jxbuf_span_calloc)(size_t n, size_t size) = calloc;

namespace {

constexpr const char* kHeapUnit = "jxbuf_page_heap";
constexpr const char* kSpanUnit = "jxbuf_span";

jxbuf_page_heap& Heap() { return __g_cache_map->heap; }

// Spans pushed on any list so far, and operations that hold spans off the
// lists (a take being split, a return being merged): a walk that saw
// either move may have missed a span.
std::atomic<uint64_t> g_heap_pushes{0};
std::atomic<int64_t> g_heap_moving{0};

uint32_t ListCount(uint32_t len) {
    return std::atomic_ref<uint32_t>(Heap().counts[len]).load(std::memory_order_relaxed);
}
void ListCountAdd(uint32_t len, int32_t d) {
    std::atomic_ref<uint32_t> c(Heap().counts[len]);
    c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

// Pushes a span at the head of the list of its length, with status 0.
void HeapPush(jxbuf_span* span) {
    uint32_t len = span->length;
    jxbuf_spin_lock(&Heap().locks[len]);
    jxbuf_list_push(&Heap().lists[len], &span->node);
    ListCountAdd(len, 1);
    jxbuf_span_set_status(span, SPAN_IN_PAGE_HEAP);
    jxbuf_spin_unlock(&Heap().locks[len]);
    g_heap_pushes.fetch_add(1, std::memory_order_release);
}

void HeapUnlink(jxbuf_span* span) {
    uint32_t len = span->length;
    jxbuf_spin_lock(&Heap().locks[len]);
    jxbuf_list_del(&span->node);
    ListCountAdd(len, -1);
    jxbuf_spin_unlock(&Heap().locks[len]);
}

void PointPages(uint32_t start, uint32_t length, jxbuf_span* span) {
    for (uint32_t p = start; p < start + length; p++) {
        jxbuf_page_set_span(__g_cache_map->pages[p], span);
    }
}

void ClearObjects(jxbuf_span* span) {
    span->elem_cnt = 0;
    span->free = 0;
    span->elem_size = 0;
    span->list = nullptr;
    span->elem = nullptr;
}

jxbuf_span* NewSpan(uint8_t status, uint32_t group, uint32_t start, uint32_t length) {
    jxbuf_span* s = static_cast<jxbuf_span*>(jxbuf_span_calloc(1, sizeof(jxbuf_span)));
    if (s == nullptr) return nullptr;
    s->status = status;
    s->group = group;
    s->start = start;
    s->length = length;
    jxbuf_list_init(&s->node);
    return s;
}

// Claims the span that owns page p for a merge into (or with) span: free,
// same group, and the two together no longer than the cap. Marks it
// transitional; null when it does not qualify.
jxbuf_span* ClaimNeighbour(uint32_t p, const jxbuf_span* span) {
    jxbuf_page* page = __g_cache_map->pages[p];
    jxbuf_spin_lock(&page->lock);
    jxbuf_span* n = std::atomic_ref<jxbuf_span*>(page->span).load(std::memory_order_relaxed);
    jxbuf_span* claimed = nullptr;
    if (n != nullptr) {
        jxbuf_spin_lock(&n->lock);
        if (n->status == SPAN_IN_PAGE_HEAP && n->length + span->length <= JXBUF_MAX_SPAN_PAGES &&
            n->group == span->group) {
            n->status = SPAN_TRANSIT;
            claimed = n;
        }
        jxbuf_spin_unlock(&n->lock);
    }
    jxbuf_spin_unlock(&page->lock);
    return claimed;
}

// Folds span_y (just after span_x) into span_x; frees span_y's record.
void Absorb(jxbuf_span* span_x, jxbuf_span* span_y) {
    JXBUF_CHECK(kSpanUnit, jxbuf_span_can_free(span_x) != 0 && jxbuf_span_can_free(span_y) != 0);
    JXBUF_CHECK(kSpanUnit, span_x->start + span_x->length == span_y->start);
    uint32_t y_start = span_y->start;
    uint32_t y_len = span_y->length;
    span_x->length += y_len;
    PointPages(y_start, y_len, span_x);
    JXBUF_CHECK(kSpanUnit, jxbuf_list_empty(&span_y->node));
    JXBUF_CHECK(kSpanUnit, span_y->elem == NULL);
    free(span_y);
}

void CountPages(int64_t delta) {
    jxbuf_page_map* m = __g_cache_map;
    jxbuf_spin_lock(&m->cnt_lock);
    m->free_pages += delta;
    uint64_t pct = m->total_pages == 0 ? 100 : m->free_pages * 100 / m->total_pages;
    if (!m->low_mem && pct < 20) m->low_mem = 1;
    if (m->low_mem && pct >= 20) m->low_mem = 0;
    jxbuf_spin_unlock(&m->cnt_lock);
}

}  // namespace

void jxbuf_page_heap_init() {
    for (uint32_t i = 0; i < JXBUF_HEAP_LISTS; i++) {
        jxbuf_list_init(&Heap().lists[i]);
        Heap().counts[i] = 0;
        Heap().locks[i] = 0;
    }
}

void jxbuf_span_init() {
    const jxbuf_hp_conf& c = g_hp_conf;
    uint32_t pages_per_area = static_cast<uint32_t>(c.hp_size / JXBUF_PAGE_SIZE);
    uint32_t group = 0;
    uint32_t i = 0;
    while (i < c.cnt) {
        uint32_t j = i + 1;
        while (j < c.cnt && c.areas[j].pa == c.areas[j - 1].pa + c.hp_size) j++;
        uint32_t start = i * pages_per_area;
        uint32_t total = (j - i) * pages_per_area;
        uint32_t first = total % JXBUF_MAX_SPAN_PAGES;
        if (first == 0) first = JXBUF_MAX_SPAN_PAGES;
        for (uint32_t at = start; at < start + total;) {
            uint32_t len = at == start ? first : JXBUF_MAX_SPAN_PAGES;
            if (len > start + total - at) len = start + total - at;
            jxbuf_span* s = NewSpan(SPAN_TRANSIT, group, at, len);
            if (s == nullptr) jxbuf_panic_msg(kSpanUnit, __LINE__, "alloc span failed\n");
            PointPages(at, len, s);
            HeapPush(s);
            at += len;
        }
        group++;
        i = j;
    }
}

jxbuf_span* jxbuf_page_heap_get(uint64_t* size) {
    uint64_t n64 = (*size + JXBUF_PAGE_SIZE - 1) / JXBUF_PAGE_SIZE;
    if (n64 == 0 || n64 > JXBUF_MAX_SPAN_PAGES) return nullptr;
    uint32_t n = static_cast<uint32_t>(n64);
    jxbuf_span* span = nullptr;
    // Spans move between lists while the walk goes on: one split or merged
    // behind the walker, or one still listed while another thread takes or
    // merges it, is missed. A walk that missed such a span looks again
    // rather than fail with free memory about.
    bool again = true;
    while (span == nullptr && again) {
        uint64_t pushes = g_heap_pushes.load(std::memory_order_acquire);
        bool busy = false;
        for (uint32_t len = n; len <= JXBUF_MAX_SPAN_PAGES && span == nullptr; len++) {
            if (ListCount(len) == 0) continue;
            jxbuf_spin_lock(&Heap().locks[len]);
            jxbuf_list* head = &Heap().lists[len];
            for (jxbuf_list* it = head->next; it != head; it = it->next) {
                jxbuf_span* s = JXBUF_CONTAINER(it, jxbuf_span, node);
                jxbuf_spin_lock(&s->lock);
                if (s->status == SPAN_IN_PAGE_HEAP) {
                    s->status = SPAN_IN_USE;
                    g_heap_moving.fetch_add(1, std::memory_order_acq_rel);
                    span = s;
                } else {
                    busy = true;
                }
                jxbuf_spin_unlock(&s->lock);
                if (span != nullptr) break;
            }
            jxbuf_spin_unlock(&Heap().locks[len]);
        }
        again = busy || g_heap_moving.load(std::memory_order_acquire) != 0 ||
                g_heap_pushes.load(std::memory_order_acquire) != pushes;
        if (span == nullptr && again) __builtin_ia32_pause();
    }
    if (span == nullptr) return nullptr;
    JXBUF_CHECK(kHeapUnit, span->flags == 0);
    JXBUF_CHECK(kSpanUnit, span->length >= n);
    if (span->length > n) {
        // The remainder's record comes first: when it cannot be had, the span
        // stays listed whole and free.
        jxbuf_span* rest = NewSpan(SPAN_TRANSIT, span->group, span->start + n, span->length - n);
        if (rest == nullptr) {
            jxbuf_span_set_status(span, SPAN_IN_PAGE_HEAP);
            g_heap_moving.fetch_sub(1, std::memory_order_acq_rel);
            return nullptr;
        }
        HeapUnlink(span);
        PointPages(rest->start, rest->length, rest);
        HeapPush(rest);
        span->length = n;
    } else {
        HeapUnlink(span);
    }
    g_heap_moving.fetch_sub(1, std::memory_order_acq_rel);
    ClearObjects(span);
    *size = n64 * JXBUF_PAGE_SIZE;
    CountPages(-static_cast<int64_t>(n));
    return span;
}

void jxbuf_page_heap_put(jxbuf_span* span) {
    g_heap_moving.fetch_add(1, std::memory_order_acq_rel);
    uint32_t length = span->length;
    ClearObjects(span);
    span->elem_size = 0;
    jxbuf_span_set_status(span, SPAN_TRANSIT);
    free(span->refcnt);
    span->refcnt = nullptr;
    if (span->start > 0) {
        jxbuf_span* prev = ClaimNeighbour(span->start - 1, span);
        if (prev != nullptr) {
            HeapUnlink(prev);
            JXBUF_CHECK(kSpanUnit, jxbuf_span_can_free(span) != 0);
            Absorb(prev, span);
            span = prev;
        }
    }
    uint64_t pages = DEFAULT_HP_SIZE_TOTAL / JXBUF_PAGE_SIZE;
    if (span->start + span->length < pages) {
        jxbuf_span* next = ClaimNeighbour(span->start + span->length, span);
        if (next != nullptr) {
            HeapUnlink(next);
            Absorb(span, next);
        }
    }
    HeapPush(span);
    g_heap_moving.fetch_sub(1, std::memory_order_acq_rel);
    CountPages(length);
}

void jxbuf_span_carve_elem(jxbuf_span* span, uint32_t size) {
    uint64_t cnt = span->length * JXBUF_PAGE_SIZE / size;
    uint64_t start = jxbuf_span_va(span);
    void* head = nullptr;
    for (uint64_t i = 0; i < cnt; i++) {
        void* obj = reinterpret_cast<void*>(start + i * size);
        jxbuf_next(obj) = head;
        head = obj;
    }
    span->elem = head;
    span->elem_cnt = span->free = static_cast<uint32_t>(cnt);
    span->elem_size = size;
    span->refcnt = static_cast<uint32_t*>(calloc(cnt, sizeof(uint32_t)));
    if (span->refcnt == nullptr) jxbuf_panic_msg(kSpanUnit, __LINE__, "alloc elem refcnt failed\n");
}

void jxbuf_page_heap_dump() {
    fprintf(stderr, "%s\n", __func__);
    for (uint32_t i = 0; i < JXBUF_HEAP_LISTS; i++) {
        jxbuf_spin_lock(&Heap().locks[i]);
        jxbuf_list* head = &Heap().lists[i];
        for (jxbuf_list* it = head->next; it != head; it = it->next) {
            jxbuf_span* s = JXBUF_CONTAINER(it, jxbuf_span, node);
            fprintf(stderr, "i:%d span start %u, length: %u status:%u\n", i, s->start, s->length,
                    s->status);
        }
        jxbuf_spin_unlock(&Heap().locks[i]);
    }
}
