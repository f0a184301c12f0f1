// The size classes, the free-list primitives and the refusals of jxbuf_init
// that come before anything is mapped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"

namespace {

TEST(JxbufSizeMapTest, ClassesRowsAndLookups) {
    jxbuf_size_map_init();
    EXPECT_EQ(g_size_map.num, 109u);
    struct Row {
        uint32_t cls, size, pages, batch;
    };
    // At 11264 one 64 KiB page holds 5 and wastes 9216 bytes, over the 8192 allowed, hence 2
    // pages; 12288 wastes 4096 and needs only 1.
    const Row rows[] = {
        {1, 8, 1, 32},          {3, 32, 1, 32},       {17, 256, 1, 32},     {33, 1024, 1, 32},
        {41, 2048, 1, 32},      {42, 2304, 1, 28},    {49, 4096, 1, 16},    {55, 8192, 1, 8},
        {58, 11264, 2, 5},      {59, 12288, 1, 5},    {61, 16384, 1, 4},    {72, 65536, 4, 4},
        {84, 262144, 16, 4},    {100, 1048576, 64, 4}, {108, 2097152, 128, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("class " + std::to_string(r.cls));
        EXPECT_EQ(g_size_map.class_size[r.cls], r.size);
        EXPECT_EQ(g_size_map.class_pages[r.cls], r.pages);
        EXPECT_EQ(g_size_map.class_batch[r.cls], r.batch);
    }
    EXPECT_EQ(jxbuf_size_class(1), 1u);
    EXPECT_EQ(g_size_map.class_size[jxbuf_size_class(1025)], 1152u);
    EXPECT_EQ(jxbuf_size_class(2 * 1024 * 1024), 108u);
    // Every size maps to the smallest class that holds it.
    for (size_t n = 1; n <= JXBUF_SMALL_MAX; n += (n < 4096 ? 1 : 61)) {
        uint32_t c = jxbuf_size_class(n);
        ASSERT_GE(g_size_map.class_size[c], n) << n;
        ASSERT_TRUE(c == 1 || g_size_map.class_size[c - 1] < n) << n;
    }
}

TEST(JxbufFreeListTest, PushPopRangesAndLowWater) {
    alignas(8) uint64_t objs[6] = {0};
    jxbuf_free_list l;
    jxbuf_free_list_init(&l, 8);
    EXPECT_EQ(l.elem, nullptr);
    EXPECT_EQ(l.length, 0u);
    EXPECT_EQ(l.max_length, 1u);
    EXPECT_EQ(l.lowater, 0u);
    EXPECT_EQ(l.overages, 0u);
    // Pushes go on the head, so objs[5] comes out first.
    for (auto& o : objs) jxbuf_free_list_push(&l, &o);
    EXPECT_EQ(l.length, 6u);
    jxbuf_free_list_clear_lowwater_mark(&l);
    EXPECT_EQ(l.lowater, 6u);
    EXPECT_EQ(jxbuf_free_list_pop(&l), &objs[5]);
    EXPECT_EQ(l.lowater, 5u);
    void* first;
    void* last;
    // Takes objs[4], objs[3] and objs[2] as one chain, which leaves two objects and pulls the
    // low-water mark from 5 to 2.
    jxbuf_free_list_pop_range(&l, &first, &last, 3);
    EXPECT_EQ(first, &objs[4]);
    EXPECT_EQ(last, &objs[2]);
    EXPECT_EQ(jxbuf_next(last), nullptr);
    EXPECT_EQ(l.length, 2u);
    EXPECT_EQ(l.lowater, 2u);
    // Going back, the chain keeps its order and its last object is linked to the old head,
    // objs[1].
    jxbuf_free_list_push_range(&l, first, last, 3);
    EXPECT_EQ(l.length, 5u);
    EXPECT_EQ(l.elem, &objs[4]);
    EXPECT_EQ(jxbuf_next(&objs[2]), &objs[1]);
    jxbuf_free_list_push_range(&l, nullptr, nullptr, 0);
    EXPECT_EQ(l.length, 5u);
    // Five objects are left, so asking for six trips the length check before the walk could run
    // off the list.
    EXPECT_DEATH(jxbuf_free_list_pop_range(&l, &first, &last, 6),
                 "PANIC: jxbuf_free_list: [0-9]+: assertion failed jxbuf_free_list:[0-9]+: "
                 "n <= list->length");
}

TEST(JxbufInitTest, TotalsThatAreNotWholeGibibytesAreRefused) {
    EXPECT_EQ(jxbuf_init(0, 0, nullptr), -1);
    EXPECT_EQ(jxbuf_init(0, JXBUF_GIB + JXBUF_GIB / 2, nullptr), -1);
    // A refused call leaves nothing behind: the cache map is still null and the page lookup finds
    // nothing.
    EXPECT_EQ(__g_cache_map, nullptr);
    EXPECT_EQ(jxbuf_get_mem_cnt(), 0);
    EXPECT_EQ(jxbuf_page_get(JXBUF_VA_BASE + JXBUF_GIB), nullptr);
    EXPECT_EQ(jxbuf_hp_size_of(nullptr), JXBUF_GIB);
    EXPECT_EQ(jxbuf_hp_size_of("/"), JXBUF_GIB);
}

// Without the right to read frame numbers (they read as 0) the set-up fails
// before any area is made.
TEST(JxbufInitTest, FrameNumbersThatReadAsZeroFailTheSetUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // Dropping all three ids cannot be undone, so the steps run through InChild. The returned text
    // names what failed, and an empty string is a pass.
    EXPECT_EQ(utcp_test::InChild([]() -> std::string {
                  // Root must read a frame number first, or the failure after the drop would prove
                  // nothing.
                  if (jxbuf_pagemap_phys(reinterpret_cast<uint64_t>(&errno)) == JXBUF_PHYS_FAIL) {
                      return "root reads no frame number";
                  }
                  // Groups go before users: once the user id is dropped, the process may no longer
                  // change its groups.
                  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
                      return "cannot drop to nobody";
                  }
                  // Initialising the local makes its stack page present, so a failed read comes
                  // from the lost right and not from an absent page.
                  int local = 0;
                  if (jxbuf_pagemap_phys(reinterpret_cast<uint64_t>(&local)) != JXBUF_PHYS_FAIL) {
                      return "frame numbers are readable without the right";
                  }
                  // One whole GiB passes the check on totals, so the refusal expected here is -2
                  // and not -1.
                  int rc = jxbuf_init(0, JXBUF_GIB, "/nonexistent-jxbuf-dir");
                  return rc == -2 ? "" : "jxbuf_init gave " + std::to_string(rc);
              }),
              "");
}

}  // namespace
