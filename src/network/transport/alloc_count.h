// Test fixture: counts the allocations one thread makes while counting is on.
// The test program's global operator new and delete (every form) are replaced
// by ones that count and forward to malloc and free; outside the sanitizers,
// malloc, calloc and realloc are interposed too (the sanitizers bring
// allocators of their own, which the interposition would bypass). Counting
// is per thread, so other threads of the program never disturb a count.
#pragma once

#include <cstdint>

namespace qk_test {

class AllocCount {
public:
    // Zeroes the calling thread's counts and counts from now on.
    static void Start();
    static void Stop();
    // operator new calls of the calling thread while counting.
    static uint64_t News();
    // malloc, calloc and realloc calls of the calling thread while counting;
    // 0 where they are not counted.
    static uint64_t Mallocs();
    static bool MallocCounted();
};

}  // namespace qk_test
