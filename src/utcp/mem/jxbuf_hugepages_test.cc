// Real 2 MiB hugepages (label hugepages: scripts/test reserves the pages for
// a pass of its own): the mount's page-size query, 512 areas of 2 MiB with
// the physical addresses the kernel reports, and blocks that stay within
// one physically contiguous group.
#include <gtest/gtest.h>

#include <fstream>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"
#include "utcp/mem/jxbuf_mbuf.h"

namespace {

constexpr uint64_t G = JXBUF_GIB;
constexpr uint64_t M2 = JXBUF_HP_2M;
constexpr const char* kDir = "/dev/hugepages";

long FreeHugepages() {
    std::ifstream f("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages");
    long n = -1;
    f >> n;
    return n;
}

TEST(JxbufHugepagesTest, TwoMebibyteAreasOnHugetlbfs) {
    ASSERT_GE(FreeHugepages(), 512) << "reserve 512 hugepages of 2 MiB (scripts/test does for this label)";
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    ASSERT_EQ(utcp_test::MountHugetlbfs(kDir, "2M"), "");
    EXPECT_EQ(jxbuf_hp_size_of(kDir), M2);
    EXPECT_EQ(jxbuf_hp_size_of("/dev/hugepages/"), M2);
    EXPECT_EQ(jxbuf_hp_size_of("/run/dpdk"), G);
    EXPECT_EQ(jxbuf_hp_size_of("/dev"), G);
    EXPECT_EQ(jxbuf_hp_size_of(nullptr), G);

    // More areas than the 16-bit count holds: refused before any is made.
    EXPECT_EQ(utcp_test::InChild([]() -> std::string {
                  int rc = jxbuf_init(0, 128 * G, kDir);
                  return rc == -2 ? "" : "jxbuf_init gave " + std::to_string(rc);
              }),
              "");

    // The stack takes at most 64 areas: 512 of 2 MiB set the allocator up,
    // then the buffer layer refuses them.
    EXPECT_EQ(utcp_test::InChild([]() -> std::string {
                  if (jxtcp_jxbuf_init(G, kDir) != -1) return "jxtcp_jxbuf_init took 512 areas";
                  if (jxbuf_get_mem_cnt() != 512) return "the allocator was not set up";
                  return jxtcp_jxbuf_post_init(nullptr) == -1 ? "" : "jxtcp_jxbuf_post_init took them";
              }),
              "");

    ASSERT_EQ(jxbuf_init(0, G, kDir), 0);
    ASSERT_EQ(jxbuf_get_mem_cnt(), 512);
    ASSERT_EQ(g_hp_conf.hp_size, M2);
    uint32_t longest = 0;
    uint32_t run = 0;
    for (uint16_t i = 0; i < 512; i++) {
        const jxbuf_hp_area& a = g_hp_conf.areas[i];
        SCOPED_TRACE(i);
        ASSERT_EQ(a.index, i);
        ASSERT_EQ(a.va, JXBUF_VA_BASE + G + i * M2);
        ASSERT_EQ(a.pa, jxbuf_pagemap_phys(a.va));
        ASSERT_EQ(a.pa % M2, 0u);
        ASSERT_EQ(std::string(a.path).rfind("/dev/hugepages/jxbuf_", 0), 0u);
        if (i > 0) {
            ASSERT_GT(a.pa, g_hp_conf.areas[i - 1].pa);
        }
        run = i > 0 && a.pa == g_hp_conf.areas[i - 1].pa + M2 ? run + 1 : 1;
        longest = std::max(longest, run);
        for (uint64_t off : {uint64_t{5}, 17 * JXBUF_PAGE_SIZE + 100, M2 - 1}) {
            ASSERT_EQ(jxbuf_get_phy(a.va + off), jxbuf_pagemap_phys(a.va + off));
        }
    }
    // The longest group gives the longest block; every block is physically
    // contiguous.
    uint32_t areas = std::min<uint32_t>(longest, 256);
    char* p = static_cast<char*>(jxbuf_malloc(areas * M2));
    ASSERT_NE(p, nullptr) << areas;
    for (uint64_t off = 0; off < areas * M2; off += JXBUF_PAGE_SIZE) {
        ASSERT_EQ(jxbuf_get_phy(reinterpret_cast<uint64_t>(p) + off),
                  jxbuf_get_phy(reinterpret_cast<uint64_t>(p)) + off);
    }
    if (areas < 256) {
        EXPECT_EQ(jxbuf_malloc((areas + 1) * M2), nullptr);
    }
    jxbuf_free(p);
}

}  // namespace
