// The central lists (one per size class, spans carved into objects) and the
// thread caches (one free list per class, lock-free for their owner, sharing
// one budget that moves between threads in 64 KiB steps).
#include <cstring>

#include "utcp/mem/jxbuf_internal.h"

// Serves small objects from the calling thread's own lists and exchanges them in batches with one
// shared list per size class. jxbuf_tc_alloc pops locally and, when the list is empty, refills
// through jxbuf_cc_remove_range, which carves a new span from the page heap if the class has no
// free object. jxbuf_tc_free pushes locally and sends objects back once a list or the whole cache
// outgrows its limit. A spin lock guards each central list; the statistics mutex guards the
// budgets and the list of caches. The size map must be filled before jxbuf_central_cache_init, and
// the statistics set up before the first jxbuf_tc_setup.
jxbuf_central_list g_central_cache[CLASS_MAX];
jxbuf_tc_stats g_tc_stats;
// One per thread, whatever the name suggests. Other threads change only its max_size and the links
// of its node, both under the statistics mutex.
thread_local jxbuf_thread_cache __per_cpu_tc;
// In bytes, and not a constant: jxbuf_thread_cache_stats_init may replace it from the environment.
// It is both a new cache's first budget and the level at or below which a cache is not robbed.
int64_t kMinThreadCacheSize = 65536;

namespace {

constexpr const char* kCentralUnit = "jxbuf_central_cache";
constexpr const char* kThreadUnit = "jxbuf_thread_cache";

// ---- central lists ----

// Takes up to n objects from the first nonempty span; class lock held.
int FromOneSpan(jxbuf_central_list* list, int n, void** first, void** last) {
    JXBUF_CHECK(kCentralUnit, n != 0);
    if (jxbuf_list_empty(&list->nonempty)) return 0;
    jxbuf_span* span = JXBUF_CONTAINER(list->nonempty.next, jxbuf_span, node);
    void* cur = span->elem;
    JXBUF_CHECK(kCentralUnit, cur != NULL);
    void* head = cur;
    int taken = 1;
    while (taken < n && jxbuf_next(cur) != nullptr) {
        cur = jxbuf_next(cur);
        taken++;
    }
    // The rest of the chain must be saved before the link is cut. With a, b, c free and n = 2, the
    // caller gets a and b, the span keeps c, and b's link becomes null.
    span->elem = jxbuf_next(cur);
    jxbuf_next(cur) = nullptr;
    span->free -= taken;
    list->elem_free -= taken;
    // A span without free objects must leave the nonempty list, or the next call would find it at
    // the front and fail the check on elem. jxbuf_cc_insert_range moves it back.
    if (span->elem == nullptr) {
        JXBUF_CHECK(kCentralUnit, span->free == 0);
        jxbuf_list_del(&span->node);
        jxbuf_list_push(&list->empty, &span->node);
    }
    *first = head;
    *last = cur;
    return taken;
}

int64_t AtomicMax(jxbuf_thread_cache* tc) { return jxbuf_tc_max_size(tc); }
// Relaxed order is enough because the value is a mere threshold and publishes no other data.
// Changes are a separate load and store, so callers hold the statistics mutex to keep updates from
// being lost.
void SetMax(jxbuf_thread_cache* tc, int64_t v) {
    std::atomic_ref<int64_t>(tc->max_size).store(v, std::memory_order_relaxed);
}

// n must not exceed the list's length. The cache's byte count falls with the objects: 32 objects
// of 1024 bytes take 32768 off tc->size.
void ReleaseToCentral(jxbuf_thread_cache* tc, int cls, uint32_t n) {
    jxbuf_free_list* list = &tc->lists[cls];
    void* first;
    void* last;
    jxbuf_free_list_pop_range(list, &first, &last, n);
    jxbuf_cc_insert_range(cls, first, last, static_cast<int>(n));
    tc->size -= static_cast<int64_t>(n) * list->elem_size;
}

// Budget for this cache: 64 KiB from the unclaimed pool, or robbed from
// another cache above the minimum. Statistics mutex held.
void GrowBudget(jxbuf_thread_cache* tc) {
    // Budget is moved, not created: the unclaimed pool plus the max_size of all listed caches
    // stays equal to the overall size.
    jxbuf_tc_stats& st = g_tc_stats;
    if (st.unclaimed_cache_space > 0) {
        st.unclaimed_cache_space -= JXBUF_TC_STEP;
        SetMax(tc, AtomicMax(tc) + JXBUF_TC_STEP);
        return;
    }
    jxbuf_list* at = st.next_steal;
    // At most ten list positions are looked at, the head and the cache itself included, which
    // bounds the time spent under the mutex.
    for (int i = 0; i < 10 && at != nullptr; i++) {
        jxbuf_list* next = at->next;
        if (at != &st.list && at != &tc->node) {
            jxbuf_thread_cache* victim = JXBUF_CONTAINER(at, jxbuf_thread_cache, node);
            // A victim at 131072 drops to 65536 and, with the default minimum, is then left alone.
            // It is not interrupted: it compares its size with the lower limit on its next free.
            if (AtomicMax(victim) > kMinThreadCacheSize) {
                SetMax(victim, AtomicMax(victim) - JXBUF_TC_STEP);
                SetMax(tc, AtomicMax(tc) + JXBUF_TC_STEP);
                st.next_steal = next;
                return;
            }
        }
        at = next;
    }
    // Nothing was found, so the budget stays as it was, but the next search goes on from here
    // instead of asking the same caches again.
    st.next_steal = at;
}

void Scavenge(jxbuf_thread_cache* tc) {
    for (uint32_t c = 0; c < g_size_map.num; c++) {
        jxbuf_free_list* list = &tc->lists[c];
        if (list->lowater > 0) {
            // Half of lowater goes back, and at least one object: 10 gives 5, and 1 gives 1.
            uint32_t n = list->lowater / 2;
            if (n < 1) n = 1;
            if (n > list->length) n = list->length;
            if (n > 0) ReleaseToCentral(tc, c, n);
            uint32_t batch = g_size_map.class_batch[c];
            if (list->max_length > batch) {
                // The limit shrinks by one batch but not below a batch. With a batch of 32, a
                // limit of 100 goes to 68, 36 and then 32, where it stays.
                list->max_length = list->max_length - batch < batch ? batch : list->max_length - batch;
            }
        }
    }
    // The marks of all classes restart together, so the next scavenge judges each list by what
    // happened after this one.
    for (uint32_t c = 0; c < g_size_map.num; c++) jxbuf_free_list_clear_lowwater_mark(&tc->lists[c]);
    // The lists belong to this thread and needed no mutex; only the budget does. Objects have
    // already gone back by now, so the mutex is not held during central list work.
    pthread_mutex_lock(&g_tc_stats.mutex);
    GrowBudget(tc);
    pthread_mutex_unlock(&g_tc_stats.mutex);
}

// The key's destructor: everything the exiting thread holds goes back.
void Drain(void* arg) {
    jxbuf_thread_cache* tc = static_cast<jxbuf_thread_cache*>(arg);
    JXBUF_CHECK(kThreadUnit, tc->status == TC_STATUS_INIT);
    for (uint32_t c = 0; c < g_size_map.num; c++) {
        jxbuf_free_list* list = &tc->lists[c];
        if (list->length > 0) ReleaseToCentral(tc, c, list->length);
        JXBUF_CHECK(kThreadUnit, list->elem == NULL);
        JXBUF_CHECK(kThreadUnit, list->length == 0);
    }
    // Each release took its bytes off size, so anything but zero here means the accounting went
    // wrong earlier.
    JXBUF_CHECK(kThreadUnit, tc->size == 0);
    pthread_mutex_lock(&g_tc_stats.mutex);
    g_tc_stats.tnum--;
    // The steal cursor must step off this node before it is unlinked, or it would point into the
    // storage of a thread that is gone.
    if (g_tc_stats.next_steal == &tc->node) g_tc_stats.next_steal = tc->node.next;
    g_tc_stats.unclaimed_cache_space += AtomicMax(tc);
    jxbuf_list_del(&tc->node);
    pthread_mutex_unlock(&g_tc_stats.mutex);
    // Cleared only once the node is off the list, because jxbuf_tc_stats_dump checks every listed
    // cache for the initialised status.
    tc->status = 0;
    tc->tid = -1;
}

int64_t SettingOr(const char* name, int64_t unit, int64_t def) {
    const char* v = getenv(name);
    if (v == nullptr) return def;
    // Only a value from the environment is scaled; the default is already in bytes. With a unit of
    // 1048576, "200" becomes 209715200. Text without a leading number counts as 0.
    return strtoll(v, nullptr, 10) * unit;
}

}  // namespace

void jxbuf_central_cache_init() {
    for (int c = 0; c < CLASS_MAX; c++) {
        jxbuf_central_list* l = &g_central_cache[c];
        // The zeroing has to come before the list heads are set up, as it would wipe their links.
        memset(l, 0, sizeof(*l));
        jxbuf_list_init(&l->empty);
        jxbuf_list_init(&l->nonempty);
        l->size = static_cast<int32_t>(g_size_map.class_size[c]);
        l->page_cnt = static_cast<int32_t>(g_size_map.class_pages[c]);
    }
}

// Returns how many objects were chained from first to last, possibly fewer than n; on 0 both
// pointers are null. n must not be zero, which FromOneSpan checks.
int jxbuf_cc_remove_range(int cls, void** first, void** last, int n) {
    jxbuf_central_list* list = &g_central_cache[cls];
    *first = *last = nullptr;
    jxbuf_spin_lock(&list->lock);
    void* head;
    void* tail;
    int got = FromOneSpan(list, n, &head, &tail);
    if (got == 0) {
        uint64_t psize = static_cast<uint64_t>(list->page_cnt) * JXBUF_PAGE_SIZE;
        uint64_t psize_bak = psize;
        // The class lock is released around the page heap call so that other threads can go on
        // using this class. Two threads may thus both find it empty and each add a span.
        jxbuf_spin_unlock(&list->lock);
        jxbuf_span* span = jxbuf_page_heap_get(&psize);
        jxbuf_spin_lock(&list->lock);
        if (span != nullptr) {
            JXBUF_CHECK(kCentralUnit, psize == psize_bak);
            jxbuf_span_carve_elem(span, static_cast<uint32_t>(list->size));
            // The owner must be recorded before an object leaves the lock, since
            // jxbuf_cc_insert_range checks it when the object comes back.
            span->list = list;
            jxbuf_span_set_status(span, SPAN_CARVED);
            jxbuf_list_push(&list->nonempty, &span->node);
            list->span_cnt++;
            list->elem_cnt += span->elem_cnt;
            list->elem_free += span->free;
            got = FromOneSpan(list, n, &head, &tail);
        }
    }
    // Further spans top up a short chain, but the page heap is not asked a second time. For n = 32
    // with 20 objects in the first span, the next one is asked for 12.
    while (got > 0 && got < n) {
        void* h2;
        void* t2;
        int more = FromOneSpan(list, n - got, &h2, &t2);
        if (more == 0) break;
        // The new piece goes in front, so tail and its null link remain the end of the chain.
        jxbuf_next(t2) = head;
        head = h2;
        got += more;
    }
    jxbuf_spin_unlock(&list->lock);
    if (got > 0) {
        *first = head;
        *last = tail;
    }
    return got;
}

void jxbuf_cc_insert_range(int cls, void* first, void* last, int n) {
    jxbuf_central_list* list = &g_central_cache[cls];
    jxbuf_spin_lock(&list->lock);
    void* obj = first;
    // The walk ends at a null link, so the chain handed in must be terminated.
    while (obj != nullptr) {
        // Read before the object is relinked into its span, which overwrites the link.
        void* next = jxbuf_next(obj);
        jxbuf_page* page = jxbuf_page_get(reinterpret_cast<uint64_t>(obj));
        JXBUF_CHECK(kCentralUnit, page != NULL);
        jxbuf_span* span = jxbuf_page_span(page);
        JXBUF_CHECK(kCentralUnit, span != NULL);
        JXBUF_CHECK(kCentralUnit, span->status != SPAN_IN_PAGE_HEAP);
        JXBUF_CHECK(kCentralUnit, span->list == list);
        // No free object means the span sits on the empty list; it moves over before it gets its
        // first object back.
        if (span->elem == nullptr) {
            JXBUF_CHECK(kCentralUnit, span->free == 0);
            jxbuf_list_del(&span->node);
            jxbuf_list_push(&list->nonempty, &span->node);
        }
        jxbuf_next(obj) = span->elem;
        span->elem = obj;
        span->free++;
        list->elem_free++;
        // All objects are home, so the span leaves the class and its pages go back to the page
        // heap. A span of 64 objects takes 64 off both elem_cnt and elem_free.
        if (span->free == span->elem_cnt) {
            list->elem_cnt -= span->elem_cnt;
            list->elem_free -= span->elem_cnt;
            list->span_cnt--;
            jxbuf_list_del(&span->node);
            span->elem = nullptr;
            span->list = nullptr;
            span->elem_cnt = span->free = 0;
            // The span is already unlinked and reset, so nobody can reach it through this class
            // while the lock is released. The rest of the chain cannot lie in it, as all its
            // objects were counted home.
            jxbuf_spin_unlock(&list->lock);
            jxbuf_page_heap_put(span);
            jxbuf_spin_lock(&list->lock);
        }
        obj = next;
    }
    jxbuf_spin_unlock(&list->lock);
}

void jxbuf_thread_cache_stats_init() {
    jxbuf_tc_stats& st = g_tc_stats;
    // The default of 104857600 bytes covers the first budget of 1600 threads at 65536 each.
    int64_t overall = SettingOr("JXBUF_OVERALL_THREAD_CACHE_SIZE", 1048576, 104857600);
    kMinThreadCacheSize = SettingOr("JXBUF_MIN_THREAD_CACHE_SIZE", 1024, 65536);
    int ret = pthread_key_create(&st.key, Drain);
    JXBUF_CHECK(kThreadUnit, ret == 0);
    pthread_mutex_init(&st.mutex, nullptr);
    st.tnum = 0;
    st.overall_thread_cache_size = overall;
    st.unclaimed_cache_space = overall;
    jxbuf_list_init(&st.list);
    // Stays null until the first jxbuf_tc_setup points it at the list head.
    st.next_steal = nullptr;
}

jxbuf_thread_cache* jxbuf_tc_setup() {
    jxbuf_thread_cache* tc = &__per_cpu_tc;
    int old;
    // A cancellation between linking the cache and setting the key would leave a dead thread's
    // node in the list, since Drain would not run.
    int ret = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    JXBUF_CHECK(kThreadUnit, ret == 0);
    tc->size = 0;
    for (uint32_t c = 0; c < g_size_map.num; c++) {
        jxbuf_free_list_init(&tc->lists[c], static_cast<int32_t>(g_size_map.class_size[c]));
    }
    // Set before the node becomes visible in the list, where the dump expects it.
    tc->status = TC_STATUS_INIT;
    jxbuf_tc_stats& st = g_tc_stats;
    pthread_mutex_lock(&st.mutex);
    if (st.next_steal == nullptr) st.next_steal = &st.list;
    tc->tid = st.tnum++;
    jxbuf_list_push(&st.list, &tc->node);
    SetMax(tc, kMinThreadCacheSize);
    // Taken without asking whether the pool can afford it, so many threads can push it below zero.
    // GrowBudget then turns to other caches.
    st.unclaimed_cache_space -= kMinThreadCacheSize;
    pthread_mutex_unlock(&st.mutex);
    pthread_mutex_lock(&st.mutex);
    // A non-null value is what makes the thread library call Drain when this thread exits.
    pthread_setspecific(st.key, tc);
    pthread_mutex_unlock(&st.mutex);
    ret = pthread_setcancelstate(old, nullptr);
    JXBUF_CHECK(kThreadUnit, ret == 0);
    return tc;
}

void* jxbuf_tc_alloc(size_t size) {
    jxbuf_thread_cache* tc = jxbuf_tc_local();
    uint32_t cls = jxbuf_size_class(size);
    jxbuf_free_list* list = &tc->lists[cls];
    if (list->elem == nullptr) {
        JXBUF_CHECK(kThreadUnit, list->length == 0);
        uint32_t batch = g_size_map.class_batch[cls];
        // The fetch starts small and grows with use. With a batch of 32 and a limit of 1,
        // successive refills ask for 1, 2, 3 and so on up to 32; from there the limit rises a
        // batch at a time to the cap, while a fetch stays at 32.
        uint32_t want = batch < list->max_length ? batch : list->max_length;
        void* start;
        void* end;
        int got = jxbuf_cc_remove_range(static_cast<int>(cls), &start, &end, static_cast<int>(want));
        if (got > 0) {
            JXBUF_CHECK(kThreadUnit, start != NULL);
            tc->size += static_cast<int64_t>(got) * list->elem_size;
            jxbuf_free_list_push_range(list, start, end, static_cast<uint32_t>(got));
            if (list->max_length < batch) {
                list->max_length++;
            } else {
                uint32_t grown = list->max_length + batch;
                list->max_length = grown > JXBUF_MAX_LIST_LENGTH ? JXBUF_MAX_LIST_LENGTH : grown;
            }
        } else {
            JXBUF_CHECK(kThreadUnit, start == NULL);
            if (list->elem == nullptr) return nullptr;
        }
    }
    // size counts the bytes lying in the lists, so an object handed out no longer counts.
    tc->size -= list->elem_size;
    return jxbuf_free_list_pop(list);
}

// The object joins the cache of the thread that frees it, whichever thread allocated it.
void jxbuf_tc_free(void* obj, jxbuf_span* span) {
    jxbuf_thread_cache* tc = jxbuf_tc_local();
    uint32_t cls = jxbuf_size_class(span->elem_size);
    jxbuf_free_list* list = &tc->lists[cls];
    jxbuf_free_list_push(list, obj);
    tc->size += list->elem_size;
    if (list->length > list->max_length) {
        uint32_t batch = g_size_map.class_batch[cls];
        ReleaseToCentral(tc, static_cast<int>(cls), batch < list->length ? batch : list->length);
        // A limit below one batch grows by one on each overflow. A limit above it is cut by a
        // batch once the overflows pass JXBUF_MAX_OVERAGES, and one equal to the batch stays. The
        // cut leaves at least 1, as the limit was larger than the batch.
        if (list->max_length < batch) {
            list->max_length++;
        } else if (list->max_length > batch) {
            if (++list->overages > JXBUF_MAX_OVERAGES) {
                list->max_length -= batch;
                JXBUF_CHECK(kThreadUnit, list->max_length > 0);
                list->overages = 0;
            }
        }
    }
    // Tested last because returning a batch above may already have brought the cache under its
    // budget.
    if (tc->size > AtomicMax(tc)) Scavenge(tc);
}

void jxbuf_central_cache_dump() {
    fprintf(stderr, "%s\n", __func__);
    int sum = 0;
    for (uint32_t c = 0; c < g_size_map.num; c++) {
        jxbuf_central_list* l = &g_central_cache[c];
        fprintf(stderr, "class id(%d) span_cnt(%d) page_cnt(%d) elem_cnt(%d) elem_free(%d) size(%d)\n",
                c, l->span_cnt, l->page_cnt, l->elem_cnt, l->elem_free, l->size);
        sum += l->span_cnt * l->page_cnt;
    }
    fprintf(stderr, "cenral cache page cnt sum(%d)\n", sum);
}

namespace {
// The list is circular and its head is not part of a span, so the walk stops there. The caller
// holds the class lock.
void DumpSpans(jxbuf_list* head) {
    int i = 0;
    for (jxbuf_list* it = head->next; it != head; it = it->next) {
        jxbuf_span* s = JXBUF_CONTAINER(it, jxbuf_span, node);
        fprintf(stderr, "span cnt(%d) free(%d) size(%d)\t", s->elem_cnt, s->free, s->elem_size);
        if (++i % 3 == 0) fprintf(stderr, "\n");
    }
    fprintf(stderr, "\n");
}
}  // namespace

void jxbuf_central_cache_dump_n(int cls) {
    if (cls < 0 || cls >= CLASS_MAX) return;
    jxbuf_central_list* l = &g_central_cache[cls];
    fprintf(stderr, "%s\n", __func__);
    fprintf(stderr, "class id[%d] size(%d) span_cnt(%d) elem_cnt(%d) elem_free(%d) page_cnt(%d)\n", cls,
            l->size, l->span_cnt, l->elem_cnt, l->elem_free, l->page_cnt);
    jxbuf_spin_lock(&l->lock);
    fprintf(stderr, "empty span\n");
    DumpSpans(&l->empty);
    fprintf(stderr, "nonempty span\n");
    DumpSpans(&l->nonempty);
    jxbuf_spin_unlock(&l->lock);
    fprintf(stderr, "\n");
}

void jxbuf_tc_stats_dump(int brief) {
    jxbuf_tc_stats& st = g_tc_stats;
    pthread_mutex_lock(&st.mutex);
    fprintf(stderr, "%s tnum(%d)\n", __func__, st.tnum);
    fprintf(stderr, "overall_thread_cache_size(%ld) unclaimed_cache_space(%ld)\n",
            st.overall_thread_cache_size, st.unclaimed_cache_space);
    fprintf(stderr, "kMinThreadCacheSize(%ld)\n", kMinThreadCacheSize);
    for (jxbuf_list* it = st.list.next; it != &st.list; it = it->next) {
        jxbuf_thread_cache* tc = JXBUF_CONTAINER(it, jxbuf_thread_cache, node);
        JXBUF_CHECK(kThreadUnit, tc->status == TC_STATUS_INIT);
        fprintf(stderr, "thread cache tid(%d) size(%d) max_size(%d)\n", static_cast<int>(tc->tid),
                static_cast<int>(tc->size), static_cast<int>(AtomicMax(tc)));
        // Only a brief of 0 adds the lists of each class.
        if (brief == 0) {
            for (uint32_t c = 0; c < g_size_map.num; c++) {
                const jxbuf_free_list* l = &tc->lists[c];
                fprintf(stderr, "class id (%d) length(%d) lowater(%d) max_length(%d) length_overages(%d)\n",
                        c, l->length, l->lowater, l->max_length, l->overages);
            }
        }
    }
    pthread_mutex_unlock(&st.mutex);
}
