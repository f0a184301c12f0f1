// The allocator's public calls: allocation, free, reference counts.
#include <cstring>

#include "utcp/mem/jxbuf_internal.h"

namespace {

// Turns a pointer into its page descriptor, then into the span that owns the page, and works on
// that span. Allocation splits by size: up to JXBUF_SMALL_MAX goes to the thread cache, more takes
// a whole span from the page heap. Free picks the matching way back from the span's status, so
// callers pass no size. The count calls share CountOf, which accepts pointers into the middle of
// an object.
constexpr const char* kUnit = "jxbuf";

// The in-use span that holds ptr, with the page descriptor; null otherwise.
jxbuf_span* InUseSpan(const void* ptr) {
    jxbuf_page* page = jxbuf_page_get(reinterpret_cast<uint64_t>(ptr));
    if (page == nullptr) return nullptr;
    jxbuf_span* span = jxbuf_page_span(page);
    if (span == nullptr || (span->status != SPAN_IN_USE && span->status != SPAN_CARVED)) return nullptr;
    return span;
}

uint32_t* CountOf(const void* ptr) {
    jxbuf_span* span = InUseSpan(ptr);
    if (span == nullptr || span->elem_size == 0 || span->elem_cnt == 0 || span->refcnt == nullptr) {
        return nullptr;
    }
    // Division rounds down to the object's index: 10 bytes into the third 2 MiB object gives (4
    // MiB + 10) / 2 MiB = 2.
    uint64_t idx = (reinterpret_cast<uint64_t>(ptr) - jxbuf_span_va(span)) / span->elem_size;
    if (idx >= span->elem_cnt) return nullptr;
    return &span->refcnt[idx];
}

}  // namespace

void jxbuf_panic(const char* unit, int line, const char* expr) {
    fprintf(stderr, "PANIC: %s: %d: ", unit, line);
    fprintf(stderr, "assertion failed %s:%d: %s\n", unit, line, expr);
    abort();
}

void jxbuf_panic_msg(const char* unit, int line, const char* msg) {
    fprintf(stderr, "PANIC: %s: %d: ", unit, line);
    fputs(msg, stderr);
    abort();
}

void* jxbuf_malloc(size_t size) { return jxbuf_malloc_flags(size, 0); }

void* jxbuf_malloc_flags(size_t size, uint32_t flags) {
    if (size == 0 || size > JXBUF_MAX_ALLOC || flags > JXBUF_F_NEVER_FREE) return nullptr;
    if (size <= JXBUF_SMALL_MAX) {
        // Flags are kept per span, and a carved span can hold many objects.
        if (flags != 0) return nullptr;
        return jxbuf_tc_alloc(size);
    }
    uint64_t bytes = size;
    jxbuf_span* span = jxbuf_page_heap_get(&bytes);
    if (span == nullptr) return nullptr;
    span->refcnt = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
    if (span->refcnt == nullptr) {
        jxbuf_page_heap_put(span);
        return nullptr;
    }
    span->flags = flags;
    // The page heap has rounded bytes up to whole pages: a request of 2 MiB + 1 gives 33 * 65536.
    span->elem_size = static_cast<uint32_t>(bytes);
    span->elem_cnt = 1;
    span->free = 1;
    return reinterpret_cast<void*>(jxbuf_span_va(span));
}

void jxbuf_free(void* addr) {
    jxbuf_page* page = jxbuf_page_get(reinterpret_cast<uint64_t>(addr));
    JXBUF_CHECK(kUnit, page != NULL);
    jxbuf_span* span = jxbuf_page_span(page);
    JXBUF_CHECK(kUnit, span != NULL);
    JXBUF_CHECK(kUnit, span->status != SPAN_IN_PAGE_HEAP);
    if (span->status == SPAN_CARVED) {
        jxbuf_tc_free(addr, span);
        return;
    }
    uint64_t start = jxbuf_span_va(span);
    JXBUF_CHECK(kUnit, (uint64_t)addr == start);
    // Returns quietly, so repeated frees of such a block are harmless.
    if (span->flags == JXBUF_F_NEVER_FREE) return;
    JXBUF_CHECK(kUnit, span->flags == 0);
    jxbuf_page_heap_put(span);
}

uint32_t jxbuf_get_refcnt(const void* ptr) {
    uint32_t* c = CountOf(ptr);
    return c == nullptr ? JXBUF_REFCNT_FAIL : *c;
}

uint32_t jxbuf_add_refcnt(const void* ptr) {
    uint32_t* c = CountOf(ptr);
    // The highest count is 0xFFFFFFFE, because one more would equal JXBUF_REFCNT_FAIL.
    if (c == nullptr || *c >= 0xFFFFFFFEu) return JXBUF_REFCNT_FAIL;
    return ++*c;
}

uint32_t jxbuf_dec_refcnt(const void* ptr) {
    uint32_t* c = CountOf(ptr);
    if (c == nullptr || *c == 0) return JXBUF_REFCNT_FAIL;
    // Reaching 0 releases nothing; the caller still has to call jxbuf_free.
    return --*c;
}

uint64_t jxbuf_addr_aligned(const void* ptr) {
    jxbuf_page* page = jxbuf_page_get(reinterpret_cast<uint64_t>(ptr));
    if (page == nullptr) return 0;
    jxbuf_span* span = jxbuf_page_span(page);
    if (span == nullptr || jxbuf_span_can_free(span) || span->elem_size == 0) return 0;
    uint64_t start = jxbuf_span_va(span);
    // Rounds the offset down to a multiple of elem_size: with 8-byte objects, offset 21 gives
    // start + 16.
    return start + span->elem_size * ((reinterpret_cast<uint64_t>(ptr) - start) / span->elem_size);
}
