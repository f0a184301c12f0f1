// DPDK memory events on real hugepages (label hugepages): EAL runs on a
// hugetlbfs mount of the test's own namespace, so its heap grows; an
// rte_malloc that grows it registers the new pages, which then translate as
// rte_mem_virt2phy says and are kept from being freed back.
#include <gtest/gtest.h>
#include <rte_eal.h>
#include <rte_malloc.h>
#include <rte_memory.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/vtophys.h"

namespace {

TEST(VtophysHugepagesTest, HeapGrowthRegistersItsPages) {
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    ASSERT_EQ(utcp_test::MountHugetlbfs("/dev/huge-eal", "2M"), "");
    std::string prefix = "tevo-vtophys-" + std::to_string(getpid());
    std::vector<std::string> args = {"vtophys-test", "--huge-dir", "/dev/huge-eal", "--no-pci",
                                     "--no-telemetry", "--file-prefix", prefix, "--log-level=error"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ASSERT_GE(rte_eal_init(static_cast<int>(argv.size()), argv.data()), 0);
    ASSERT_EQ(jxtcp_mem_map_init(), 0);
    ASSERT_EQ(jxtcp_vtophys_init(), 0);

    // Larger than anything EAL holds at start: the heap must grow.
    constexpr size_t kSize = 16 << 20;
    char* p = static_cast<char*>(rte_malloc(nullptr, kSize, 0));
    ASSERT_NE(p, nullptr);
    for (size_t off = 0; off < kSize; off += 1 << 20) {
        uint64_t va = reinterpret_cast<uint64_t>(p) + off + 100;
        ASSERT_NE(jxtcp_vtophys(va), UTCP_VTOPHYS_ERROR) << off;
        ASSERT_EQ(jxtcp_vtophys(va), rte_mem_virt2phy(reinterpret_cast<void*>(va))) << off;
    }
    const rte_memseg* ms = rte_mem_virt2memseg(p, nullptr);
    ASSERT_NE(ms, nullptr);
    EXPECT_NE(ms->flags & RTE_MEMSEG_FLAG_DO_NOT_FREE, 0u);
    rte_free(p);
    // The pages stay: DPDK may not hand them back.
    EXPECT_NE(jxtcp_vtophys(reinterpret_cast<uint64_t>(p) + 100), UTCP_VTOPHYS_ERROR);
    rte_eal_cleanup();
}

}  // namespace
