// jxtcp_vtophys_init under a running EAL (--no-huge, eal_fixture.h). Without
// hugepages DPDK has no memory events (it refuses the callback with
// ENOTSUP), and the set-up goes on without them; the existing segments are
// offered for registration.
#include <gtest/gtest.h>
#include <rte_errno.h>
#include <rte_malloc.h>
#include <rte_memory.h>

#include "utcp/testing/eal_fixture.h"
#include "utcp/mem/vtophys.h"

namespace {

void Ignore(rte_mem_event, const void*, size_t, void*) {}

TEST(VtophysEalTest, InitGoesOnWithoutMemoryEvents) {
    ASSERT_EQ(utcp_test::StartEal({0}), "");
    ASSERT_EQ(jxtcp_mem_map_init(), 0);
    ASSERT_EQ(jxtcp_vtophys_init(), 0);
    EXPECT_NE(rte_mem_event_callback_register("jxtcp-probe", Ignore, nullptr), 0);
    EXPECT_EQ(rte_errno, ENOTSUP);
    // Without hugepages DPDK's segments are 4 KiB pages, which the map
    // refuses: nothing of them translates.
    void* p = rte_malloc(nullptr, 4096, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(jxtcp_vtophys(reinterpret_cast<uint64_t>(p)), UTCP_VTOPHYS_ERROR);
    rte_free(p);
}

}  // namespace
