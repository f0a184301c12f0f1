// Packet-buffer pools over jxbuf memory under a --no-huge EAL, in the jxbuf
// bed: the area list, the zero-copy pool size, objects at multiples of the
// stride, the free of both kinds of address, and the pool table's limit.
#include <gtest/gtest.h>
#include <rte_mbuf.h>
#include <rte_eth_ring.h>
#include <rte_ethdev.h>
#include <rte_ring.h>

#include <algorithm>
#include <cstring>
#include <cstdarg>
#include <mutex>

#include <string>
#include <vector>

#include "utcp/testing/eal_fixture.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/base/log.h"

namespace {

constexpr uint64_t G = JXBUF_GIB;
constexpr unsigned kElt = sizeof(rte_mbuf) + RTE_MBUF_DEFAULT_BUF_SIZE;

std::mutex g_log_mu;
std::vector<std::string> g_log;

void Capture(int level, const char*, int, const char*, const char* format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.push_back(std::to_string(level) + "|" + buf);
}

int Count(const std::string& line) {
    std::lock_guard<std::mutex> g(g_log_mu);
    return static_cast<int>(std::count(g_log.begin(), g_log.end(), line));
}

// Every stack log line of the case goes here, none to the host's syslog.
struct CaptureLog {
    CaptureLog() { g_utcp_log_redirect.store(Capture); }
    ~CaptureLog() { g_utcp_log_redirect.store(nullptr); }
};

std::string Hex(uint64_t v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%lx", v);
    return buf;
}

TEST(JxbufMbufTest, PoolsOverJxbufMemory) {
    CaptureLog capture;
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    ASSERT_EQ(utcp_test::StartEal({0}), "");
    utcp_test::PresentAreas(G, {0x100000000ULL});
    ASSERT_EQ(jxtcp_jxbuf_init(G, nullptr), 0);
    int cnt = 0;
    uint64_t* areas = rte_eal_get_jxbuf_mem(&cnt);
    ASSERT_EQ(cnt, 1);
    EXPECT_EQ(areas[0], g_hp_conf.areas[0].va);

    // (n + 1) objects rounded up to 64, at least 64.
    struct Row {
        uint32_t n, elt, flags;
    };
    for (const Row& r : {Row{512, kElt, 0}, Row{1, 1, 0}, Row{0, 0, 0}, Row{1000, 64, 0},
                         Row{3, 100, RTE_MEMPOOL_F_NO_CACHE_ALIGN}}) {
        uint32_t flags = r.flags & RTE_MEMPOOL_F_NO_CACHE_ALIGN ? r.flags | RTE_MEMPOOL_F_NO_SPREAD : r.flags;
        rte_mempool_objsz sz;
        uint64_t obj = rte_mempool_calc_obj_size(r.elt, flags, &sz);
        uint64_t want = std::max<uint64_t>(64, (uint64_t{r.n} + 1) * obj + 63) / 64 * 64;
        EXPECT_EQ(rte_mempool_zmem_size(r.n, r.elt, r.flags), std::max<uint64_t>(want, 64)) << r.n << " " << r.elt;
    }

    // Every byte of every element leads back to its mbuf.
    rte_mempool* mp = jxtcp_jxbuf_mempool_create("jxbuf-rx", 512, kElt, 0);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->populated_size, 512u);
    std::vector<rte_mbuf*> mbufs;
    rte_mempool_obj_iter(
        mp, [](rte_mempool*, void* arg, void* obj, unsigned) {
            static_cast<std::vector<rte_mbuf*>*>(arg)->push_back(static_cast<rte_mbuf*>(obj));
        },
        &mbufs);
    ASSERT_EQ(mbufs.size(), 512u);
    const uint64_t stride = mp->header_size + mp->elt_size + mp->trailer_size;
    for (rte_mbuf* m : mbufs) {
        uint64_t a = reinterpret_cast<uint64_t>(m);
        ASSERT_EQ((a - mp->header_size) % stride, 0u);
        for (uint64_t off : {uint64_t{0}, uint64_t{kElt / 2}, uint64_t{kElt - 1}}) {
            ASSERT_EQ(jxbuf_get_mbuf(a + off), m) << off;
        }
        ASSERT_EQ(m->pool, mp);
        ASSERT_EQ(m->buf_iova, jxbuf_get_phy(reinterpret_cast<uint64_t>(m->buf_addr)));
    }
    EXPECT_EQ(mp->flags & RTE_MEMPOOL_F_NO_IOVA_CONTIG, 0u);
    // The lookup is floor(address / stride) x stride + header, at every
    // address of the block.
    const uint64_t first = reinterpret_cast<uint64_t>(mbufs.front()) - mp->header_size;
    for (uint64_t a = first; a < first + 512 * stride; a += 7) {
        ASSERT_EQ(reinterpret_cast<uint64_t>(jxbuf_get_mbuf(a)), a / stride * stride + mp->header_size) << a;
    }
    EXPECT_EQ(jxbuf_mempool_add(0x10000, 4096, 0, 0, 0, "no stride"), -1);
    EXPECT_EQ(jxbuf_mempool_add(0x10000, 4096, 65536, 0, 0, "huge stride"), -1);

    // The producer and consumer flags choose the ring's paths.
    struct Flags {
        unsigned pool, ring;
    };
    for (const Flags& f : {Flags{0, 0}, Flags{RTE_MEMPOOL_F_SP_PUT, RING_F_SP_ENQ},
                           Flags{RTE_MEMPOOL_F_SC_GET, RING_F_SC_DEQ},
                           Flags{RTE_MEMPOOL_F_SP_PUT | RTE_MEMPOOL_F_SC_GET, RING_F_SP_ENQ | RING_F_SC_DEQ}}) {
        size_t len = rte_mempool_zmem_size(16, 256, f.pool);
        void* block = jxbuf_malloc(len);
        std::string name = "jxflags" + std::to_string(f.pool);
        rte_mempool* p = rte_mempool_zcreate(name.c_str(), 16, 256, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                             block, jxbuf_get_phy(reinterpret_cast<uint64_t>(block)), len,
                                             0, f.pool);
        ASSERT_NE(p, nullptr) << f.pool;
        EXPECT_EQ(p->populated_size, 16u);
        EXPECT_EQ(static_cast<rte_ring*>(p->pool_data)->flags & (RING_F_SP_ENQ | RING_F_SC_DEQ), f.ring);
        rte_mempool_free(p);
        jxbuf_free(block);
    }
    // Too small a chunk for one object: no pool.
    void* tiny = jxbuf_malloc(64);
    EXPECT_EQ(rte_mempool_zcreate("jxtiny", 4, 256, 0, 0, nullptr, nullptr, nullptr, nullptr, tiny,
                                  jxbuf_get_phy(reinterpret_cast<uint64_t>(tiny)), 64, 0, 0),
              nullptr);
    EXPECT_EQ(rte_mempool_lookup("jxtiny"), nullptr);
    jxbuf_free(tiny);

    // An address inside a data room frees that mbuf; plain jxbuf memory goes
    // to jxbuf_free.
    unsigned avail = rte_mempool_avail_count(mp);
    rte_mbuf* m = rte_pktmbuf_alloc(mp);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(rte_mempool_avail_count(mp), avail - 1);
    jxtcp_jxbuf_free(rte_pktmbuf_mtod(m, char*) + 100);
    EXPECT_EQ(rte_mempool_avail_count(mp), avail);
    void* plain = jxtcp_jxbuf_malloc(4 << 20);
    ASSERT_NE(plain, nullptr);
    jxtcp_jxbuf_free(plain);
    EXPECT_EQ(jxbuf_page_span(jxbuf_page_get(reinterpret_cast<uint64_t>(plain)))->status, SPAN_IN_PAGE_HEAP);

    // The table finds at most 255 pools: the 256th is refused, and its
    // block and pool go again.
    for (int i = jxbuf_mempool_count(); i < JXBUF_MP_MAX; i++) {
        std::string name = "jxp" + std::to_string(i);
        ASSERT_NE(jxtcp_jxbuf_mempool_create(name.c_str(), 8, kElt, 0), nullptr) << i;
    }
    uint64_t free_pages = __g_cache_map->free_pages;
    EXPECT_EQ(jxtcp_jxbuf_mempool_create("jxp-over", 8, kElt, 0), nullptr);
    EXPECT_EQ(rte_mempool_lookup("jxp-over"), nullptr);
    EXPECT_EQ(jxbuf_mempool_count(), JXBUF_MP_MAX);
    EXPECT_EQ(jxbuf_mempool_add(0x1000, 64, 64, 0, 0, "direct"), -1);
    // The thread cache may keep the block; the page heap has what it had.
    EXPECT_GE(__g_cache_map->free_pages + 1, free_pages);
}

// Areas at physical 0, 1 GiB and 3 GiB: two runs, of 2 GiB and 1 GiB.
TEST(JxbufMbufTest, PostInitRegistersRunsAndMapsThemOnAllowedDevices) {
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    ASSERT_EQ(utcp_test::StartEal({0}), "");
    utcp_test::PresentAreas(G, {0, G, 3 * G});
    ASSERT_EQ(jxtcp_jxbuf_init(3 * G, nullptr), 0);
    const uint64_t va0 = g_hp_conf.areas[0].va;
    const uint64_t va2 = g_hp_conf.areas[2].va;
    ASSERT_EQ(g_hp_conf.areas[2].pa, 3 * G);
    CaptureLog capture;
    auto unregister = [&] {
        EXPECT_EQ(rte_extmem_unregister(reinterpret_cast<void*>(va0), 2 * G), 0);
        EXPECT_EQ(rte_extmem_unregister(reinterpret_cast<void*>(va2), G), 0);
    };

    // No port: registered all the same.
    ASSERT_EQ(rte_eth_dev_count_avail(), 0);
    EXPECT_EQ(jxtcp_jxbuf_post_init(nullptr), 0);
    EXPECT_EQ(Count("2|no network port has bind to dpdk.\n"), 1);
    EXPECT_EQ(Count("2|register jxbuf memory: v:" + Hex(va0) + " size:0x80000000\n"), 1);
    EXPECT_EQ(Count("2|register jxbuf memory: v:" + Hex(va2) + " size:0x40000000\n"), 1);
    EXPECT_EQ(Count("2|contig jxbuf memory: v:" + Hex(va0 + G) + " p:" + Hex(G) + "\n"), 1);
    const rte_memseg_list* msl = rte_mem_virt2memseg_list(reinterpret_cast<void*>(va0 + G + 5));
    ASSERT_NE(msl, nullptr);
    EXPECT_TRUE(msl->external);
    EXPECT_EQ(msl->len, 2 * G);
    EXPECT_EQ(jxtcp_jxbuf_post_init(nullptr), -1);  // already registered
    unregister();

    // Two ring ports; an allow list naming the first, with a trailing comma.
    std::vector<std::string> names;
    for (const char* n : {"jxa", "jxb"}) {
        rte_ring* r = rte_ring_create((std::string("r") + n).c_str(), 64, 0, RING_F_SP_ENQ | RING_F_SC_DEQ);
        ASSERT_NE(r, nullptr);
        int port = rte_eth_from_rings((std::string("net_ring_") + n).c_str(), &r, 1, &r, 1, 0);
        ASSERT_GE(port, 0);
        rte_eth_dev_info info;
        ASSERT_EQ(rte_eth_dev_info_get(port, &info), 0);
        names.push_back(rte_dev_name(info.device));
    }
    ASSERT_EQ(rte_eth_dev_count_avail(), 2);
    EXPECT_EQ(jxtcp_jxbuf_post_init((names[0] + ",").c_str()), 0);
    for (uint64_t va : {va0, va2}) {
        std::string size = va == va0 ? "0x80000000" : "0x40000000";
        EXPECT_EQ(Count("2|dma map jxbuf memory on " + names[0] + ": v:" + Hex(va) + " size:" + size + "\n"), 1);
        EXPECT_EQ(Count("2|dma map jxbuf memory on " + names[1] + ": v:" + Hex(va) + " size:" + size + "\n"), 0);
    }
    EXPECT_EQ(Count("2|pci device " + names[1] + " isn't in the white list, ignore it.\n"), 2);
    EXPECT_EQ(Count("2|pci device " + names[0] + " isn't in the white list, ignore it.\n"), 0);
    unregister();

    // No list: every device.
    EXPECT_EQ(jxtcp_jxbuf_post_init(nullptr), 0);
    for (const std::string& n : names) {
        EXPECT_EQ(Count("2|dma map jxbuf memory on " + n + ": v:" + Hex(va0) + " size:0x80000000\n"), 2 - (n == names[1]));
    }

    // Other memory: a page of the process's own heap.
    void* page = aligned_alloc(4096, 4096);
    ASSERT_NE(page, nullptr);
    memset(page, 1, 4096);
    // DPDK without hugepages knows no physical address: one is presented.
    EXPECT_EQ(jxtcp_ext_buf_register(page, 4096, 4096), -1);
    EXPECT_EQ(Count("0|failed to get phy addr for addr " + Hex(reinterpret_cast<uint64_t>(page)).substr(2) + "\n"), 1);
    jxtcp_ext_set_phys_source([](const void* a) -> uint64_t {
        return reinterpret_cast<uint64_t>(a) < 0x100000 ? RTE_BAD_IOVA : 0x40000000ULL;
    });
    EXPECT_EQ(jxtcp_ext_buf_register(page, 4096, 4096), 0);
    EXPECT_EQ(jxtcp_ext_buf_register(page, 4096, 4096), 0);  // already registered
    const rte_memseg_list* ext = rte_mem_virt2memseg_list(page);
    ASSERT_NE(ext, nullptr);
    EXPECT_TRUE(ext->external);
    uint64_t iova = 0x40000000ULL;
    EXPECT_EQ(jxtcp_ext_dma_map(page, 4096, iova, 0), 0);
    EXPECT_EQ(jxtcp_ext_dma_unmap(page, 4096, iova, 0), 0);
    EXPECT_EQ(jxtcp_ext_dma_map(nullptr, 4096, iova, 0), -1);
    EXPECT_EQ(jxtcp_ext_dma_map(page, 0, iova, 0), -1);
    EXPECT_EQ(jxtcp_ext_dma_map(page, 4096, iova, 99), -1);
    EXPECT_EQ(jxtcp_ext_buf_unregister(page, 4096), 0);
    EXPECT_EQ(jxtcp_ext_buf_unregister(page, 4096), 0);  // no longer registered
    EXPECT_EQ(rte_mem_virt2memseg_list(page), nullptr);
    EXPECT_EQ(jxtcp_ext_buf_register(reinterpret_cast<void*>(0x10000), 4096, 4096), -1);
    EXPECT_EQ(jxtcp_ext_buf_register(page, 4096, 0), -1);
    jxtcp_ext_set_phys_source(nullptr);
    free(page);
}

}  // namespace
