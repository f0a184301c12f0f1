// The size classes and the free-list primitives of the thread caches.
#include <cstring>

#include "utcp/mem/jxbuf_internal.h"

jxbuf_size_map g_size_map;

namespace {

constexpr const char* kSizeUnit = "jxbuf_size_map";
constexpr const char* kListUnit = "jxbuf_free_list";

// From 128 on, the step is an eighth of the size's leading power of two: 1024 gives 128, so the
// next candidate is 1152.
uint32_t Alignment(uint32_t s) {
    if (s < 16) return 8;
    if (s < 128) return 16;
    return (1u << (31 - __builtin_clz(s))) / 8;
}

}  // namespace

void jxbuf_size_map_init() {
    jxbuf_size_map& m = g_size_map;
    memset(&m, 0, sizeof(m));
    uint32_t sc = 1;
    for (uint32_t s = 8; s <= JXBUF_SMALL_MAX; s += Alignment(s)) {
        uint32_t alignment = Alignment(s);
        uint32_t size = s;
        JXBUF_CHECK(kSizeUnit, (size % alignment) == 0);
        // Objects per batch, held to 4..32: size 8 gives 8192, cut to 32; 2304 gives 28; 65536
        // gives 1, raised to 4.
        uint32_t batch = 65536 / s;
        if (batch <= 4) batch = 4;
        if (batch > 32) batch = 32;
        // The span grows until its tail waste is at most an eighth and it holds a full batch.
        uint64_t span = JXBUF_PAGE_SIZE;
        while ((span % s) > span / 8 || span / s < batch) span += JXBUF_PAGE_SIZE;
        uint32_t pages = static_cast<uint32_t>(span / JXBUF_PAGE_SIZE);
        uint32_t objs = static_cast<uint32_t>(span / s);
        // A size that yields as many objects from as many pages as the class before it just
        // enlarges that class: 6656 and 7168 both fit 9 to a 64 KiB page, so only 7168 remains.
        if (sc > 1 && m.class_pages[sc - 1] == pages &&
            (uint64_t)m.class_pages[sc - 1] * JXBUF_PAGE_SIZE / m.class_size[sc - 1] == objs) {
            m.class_size[sc - 1] = s;
            continue;
        }
        JXBUF_CHECK(kSizeUnit, sc < CLASS_MAX);
        m.class_pages[sc] = pages;
        m.class_size[sc] = s;
        m.class_batch[sc] = batch;
        sc++;
    }
    JXBUF_CHECK(kSizeUnit, sc <= CLASS_MAX);
    m.num = sc;
    // next runs on across the classes, so a size goes to the first class that holds it.
    size_t next = 0;
    for (uint32_t c = 1; c < sc; c++) {
        for (; next <= m.class_size[c]; next += 8) m.lookup[jxbuf_size_index(next)] = c;
    }
}

void jxbuf_size_map_dump() {
    fprintf(stderr, "%s\n", __func__);
    for (uint32_t c = 0; c < g_size_map.num; c++) {
        fprintf(stderr, "class id[%d] page(%d) size(%d) move_num(%d)\n", c,
                g_size_map.class_pages[c], g_size_map.class_size[c], g_size_map.class_batch[c]);
    }
}

void jxbuf_free_list_init(jxbuf_free_list* list, int32_t elem_size) {
    list->elem = nullptr;
    list->length = 0;
    list->max_length = 1;
    list->lowater = 0;
    list->overages = 0;
    list->elem_size = elem_size;
}

// The chain must already be linked from first to last. n is not checked against it, and an empty
// push passes null and 0.
void jxbuf_free_list_push_range(jxbuf_free_list* list, void* first, void* last, uint32_t n) {
    if (first != nullptr) {
        jxbuf_next(last) = list->elem;
        list->elem = first;
    }
    list->length += n;
}

void jxbuf_free_list_pop_range(jxbuf_free_list* list, void** first, void** last, uint32_t n) {
    JXBUF_CHECK(kListUnit, n <= list->length);
    JXBUF_CHECK(kListUnit, n >= 1);
    void* head = list->elem;
    void* tail = head;
    for (uint32_t i = 1; i < n; i++) tail = jxbuf_next(tail);
    // The rest of the list is saved before the tail's link is cut, which ends the caller's chain.
    list->elem = jxbuf_next(tail);
    jxbuf_next(tail) = nullptr;
    list->length -= n;
    if (list->length < list->lowater) list->lowater = list->length;
    *first = head;
    *last = tail;
}

// From here on lowater records the shortest length since this call.
void jxbuf_free_list_clear_lowwater_mark(jxbuf_free_list* list) { list->lowater = list->length; }
