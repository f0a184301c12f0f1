// The DPDK heap's calls of the stream paths (a stream's receive and send
// queues), which one core frees and another may get back at once. The heap
// orders its calls under a lock of its own inside the (uninstrumented)
// library, which ThreadSanitizer cannot see; in TSan builds these calls also
// take one mutex of ours around the heap's call, so the sanitizer sees the
// same order the heap's lock gives. Elsewhere they are the heap's calls as
// they stand.
#pragma once

#include <rte_malloc.h>

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

#if defined(__SANITIZE_THREAD__)
inline std::mutex& utcp_heap_order_mutex() {
    static std::mutex mu;
    return mu;
}
#endif

inline void* utcp_heap_malloc(const char* type, size_t size, unsigned align) {
#if defined(__SANITIZE_THREAD__)
    std::lock_guard<std::mutex> lock(utcp_heap_order_mutex());
#endif
    return rte_malloc(type, size, align);
}

inline void utcp_heap_free(void* p) {
#if defined(__SANITIZE_THREAD__)
    std::lock_guard<std::mutex> lock(utcp_heap_order_mutex());
#endif
    rte_free(p);
}
