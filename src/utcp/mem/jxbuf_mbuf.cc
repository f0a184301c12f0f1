// Places DPDK packet pools in blocks of jxbuf memory and finds, for an address inside a pool, the
// mbuf it belongs to. jxtcp_jxbuf_init sets up the allocator and records its areas, and
// jxtcp_jxbuf_post_init then registers them with DPDK and maps them for DMA. Pool creation takes a
// block, fills it with stride-aligned objects and adds it to a table, which jxbuf_get_mbuf reads
// without a lock and jxtcp_jxbuf_free uses to tell mbufs from plain blocks. The table is written
// under one spin lock and published by a release store of its count. The ext functions do the
// registration and DMA mapping for memory the caller owns.
#define UTCP_LOG_UNIT "jxbuf_mbuf.c"

#include "utcp/mem/jxbuf_mbuf.h"

#include <pthread.h>
#include <rte_dev.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_lcore.h>
#include <rte_ring.h>

#include <atomic>
#include <cstring>

#include "utcp/mem/jxbuf.h"
#include "utcp/base/log.h"

namespace {

// Entries are only appended, and nothing takes one out, so a block entered here must stay with its
// pool for the life of the process. The lock orders writers; readers rely on count alone.
struct MpTable {
    jxbuf_mp_info entries[JXBUF_MP_ENTRIES];
    pthread_spinlock_t lock;
    std::atomic<int> count;
};
MpTable g_jxbuf_mp;

// What jxbuf_get_mbuf reads, packed: the block, the first stride multiple at
// or below it, and a reciprocal of the stride, so that the lookup is a scan
// of 32-byte records, a multiplication and no division. With offsets below
// 2^32 and strides below 2^16, floor(off x ceil(2^64 / stride) / 2^64) is
// exactly floor(off / stride).
struct MpRange {
    uint64_t start;
    uint64_t end;
    uint64_t base;
    uint64_t magic;
    uint32_t stride;
    uint32_t header_size;
};
MpRange g_ranges[JXBUF_MP_MAX];

// The pool (index + 1, the 8-bit index) whose block starts on each 64 KiB
// page of the jxbuf window, so that a lookup in jxbuf memory reads one
// range; 0 where no pool is. A page that two small blocks share names the
// first, and a miss there falls back to the scan.
std::atomic<uint8_t*> g_page_pool{nullptr};
// Plain fields are enough: both are written once, before the release store of g_page_pool, and
// PageTable reads them only after its acquire load returned a table.
uint64_t g_win_lo = 0;    // the second window, fixed before the table is published
uint64_t g_win_size = 0;

// The table, when addr lies in the window; else null.
uint8_t* PageTable(uint64_t addr, uint64_t* page) {
    uint8_t* t = g_page_pool.load(std::memory_order_acquire);
    // The subtraction is unsigned, so an address below g_win_lo wraps to a huge value and the
    // single comparison rejects both sides of the window.
    if (t == nullptr || addr - g_win_lo >= g_win_size) return nullptr;
    *page = (addr - g_win_lo) / JXBUF_PAGE_SIZE;
    return t;
}

// Example: stride 2304, header 64, block at 10000. The base is 4 x 2304 = 9216; address 12000
// gives offset 2784, quotient 1, object start 11520 and mbuf 11584. This holds only because
// PopulateAligned puts objects on multiples of the stride. The 128-bit product is needed since the
// magic alone can take over 50 bits.
rte_mbuf* InRange(const MpRange* r, uint64_t addr) {
    uint64_t off = addr - r->base;
    uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(off) * r->magic) >> 64);
    return reinterpret_cast<rte_mbuf*>(r->base + q * r->stride + r->header_size);
}

uint64_t g_jxbuf_mem[JXBUF_MEM_MAX];
int32_t g_jxbuf_mem_cnt = 0;

// ---- ring-backed pool operations whose populate aligns objects ----

int RingAlloc(rte_mempool* mp) {
    char name[RTE_RING_NAMESIZE];
    int n = snprintf(name, sizeof(name), "%s%s", RTE_MEMPOOL_MZ_PREFIX, mp->name);
    // snprintf returns the length it wanted to write, so a result at or above the buffer size
    // means a cut name. It is refused, as two long pool names could be cut to the same ring name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        rte_errno = ENAMETOOLONG;
        return -rte_errno;
    }
    unsigned rg_flags = 0;
    if (mp->flags & RTE_MEMPOOL_F_SP_PUT) rg_flags |= RING_F_SP_ENQ;
    if (mp->flags & RTE_MEMPOOL_F_SC_GET) rg_flags |= RING_F_SC_DEQ;
    // A ring needs a power-of-two size and holds one element less than that, hence the + 1 before
    // rounding: 4095 objects get a ring of 4096, while 4096 objects need one of 8192.
    rte_ring* r = rte_ring_create(name, rte_align32pow2(mp->size + 1), mp->socket_id, rg_flags);
    if (r == nullptr) return -rte_errno;
    mp->pool_data = r;
    return 0;
}

void RingFree(rte_mempool* mp) { rte_ring_free(static_cast<rte_ring*>(mp->pool_data)); }

// The bulk calls move all n objects or none and return 0 for none, which becomes the negative code
// that the mempool layer expects; a partial transfer never has to be undone.
int RingEnqueue(rte_mempool* mp, void* const* table, unsigned n) {
    return rte_ring_enqueue_bulk(static_cast<rte_ring*>(mp->pool_data), table, n, nullptr) == 0 ? -ENOBUFS : 0;
}

int RingDequeue(rte_mempool* mp, void** table, unsigned n) {
    return rte_ring_dequeue_bulk(static_cast<rte_ring*>(mp->pool_data), table, n, nullptr) == 0 ? -ENOBUFS : 0;
}

unsigned RingCount(const rte_mempool* mp) { return rte_ring_count(static_cast<const rte_ring*>(mp->pool_data)); }

// The align flag makes the first object start at a multiple of the object size in virtual address
// rather than at the start of the chunk. InRange computes object starts from that rule alone, so
// without the flag it would return wrong mbufs.
int PopulateAligned(rte_mempool* mp, unsigned max_objs, void* vaddr, rte_iova_t iova, size_t len,
                    rte_mempool_populate_obj_cb_t* obj_cb, void* obj_cb_arg) {
    return rte_mempool_op_populate_helper(mp, RTE_MEMPOOL_POPULATE_F_ALIGN_OBJ, max_objs, vaddr, iova,
                                          len, obj_cb, obj_cb_arg);
}

// One set of operations for all four producer/consumer variants: the pool's
// flags choose the ring's single-producer and single-consumer paths when the
// ring is made, as the published ring operations do by name. DPDK's table
// holds 16 sets and its plugins fill most of it, so the stack takes one slot.
rte_mempool_ops g_jxtcp_ops = {"jxtcp_ring", RingAlloc,       RingFree, RingEnqueue, RingDequeue,
                               RingCount,    nullptr,         PopulateAligned, nullptr, nullptr};
// Registration runs in a constructor before main, so the name "jxtcp_ring" is already known when
// rte_mempool_zcreate looks it up.
RTE_MEMPOOL_REGISTER_OPS(g_jxtcp_ops);

// Both jxtcp_jxbuf_init and jxbuf_mempool_add may come first, so each goes through this
// once-control. A second run would reset a lock that may be held and drop the pools already
// counted.
pthread_once_t g_mp_once = PTHREAD_ONCE_INIT;
void MpTableInit() {
    pthread_spin_init(&g_jxbuf_mp.lock, PTHREAD_PROCESS_PRIVATE);
    g_jxbuf_mp.count.store(0, std::memory_order_relaxed);
}

}  // namespace

int rte_eal_register_jxbuf_mem(void* addr) {
    // There is no lock around the array and its count, so calls must not overlap.
    if (g_jxbuf_mem_cnt >= JXBUF_MEM_MAX) return -1;
    g_jxbuf_mem[g_jxbuf_mem_cnt++] = reinterpret_cast<uint64_t>(addr);
    return 0;
}

// Returns the array itself, not a copy; only the first *count entries are filled. count may be
// null.
uint64_t* rte_eal_get_jxbuf_mem(int* count) {
    if (count != nullptr) *count = g_jxbuf_mem_cnt;
    return g_jxbuf_mem;
}

size_t rte_mempool_zmem_size(uint32_t count, uint32_t elt_size, uint32_t flags) {
    // Pool creation makes the same implication between these flags, so the object size computed
    // here matches the one the pool will use.
    if (flags & RTE_MEMPOOL_F_NO_CACHE_ALIGN) flags |= RTE_MEMPOOL_F_NO_SPREAD;
    rte_mempool_objsz objsz;
    uint32_t obj = rte_mempool_calc_obj_size(elt_size, flags, &objsz);
    if (obj == 0) return 64;
    // The extra object pays for alignment: moving the first object up to a stride multiple can
    // cost up to one stride less a byte. Example: 10 objects of 104 bytes give 11 x 104 = 1144,
    // rounded up to 1152.
    size_t size = RTE_ALIGN_CEIL((static_cast<size_t>(count) + 1) * obj, 64);
    return size < 64 ? 64 : size;
}

// The caller keeps ownership of addr: no free callback is passed for the chunk, so a failure here,
// or a later rte_mempool_free, leaves the block to be released by the caller. Returns null on
// failure.
rte_mempool* rte_mempool_zcreate(const char* name, unsigned n, unsigned elt_size, unsigned cache_size,
                                 unsigned private_data_size, rte_mempool_ctor_t* mp_init,
                                 void* mp_init_arg, rte_mempool_obj_cb_t* obj_init, void* obj_init_arg,
                                 void* addr, rte_iova_t iova, size_t len, int socket_id,
                                 unsigned flags) {
    rte_mempool* mp =
        rte_mempool_create_empty(name, n, elt_size, cache_size, private_data_size, socket_id, flags);
    if (mp == nullptr) return nullptr;
    // The operations must be chosen before populating, because the first populate creates the ring
    // through them.
    if (rte_mempool_set_ops_byname(mp, "jxtcp_ring", nullptr) != 0) goto fail;
    // Runs before the objects are set up, since rte_pktmbuf_init reads the pool's private data
    // that this callback fills. The callback may also populate the pool itself, which is why the
    // chunk count is tested next.
    if (mp_init != nullptr) mp_init(mp, mp_init_arg);
    if (mp->nb_mem_chunks == 0) {
        // The chunk is one physically contiguous block: no page boundary
        // inside it matters, so the populate helper is told not to keep
        // objects within pages (the flag only sets its page size to none).
        // A chunk too small for one object is a failure, not an empty pool.
        bool contig = !(mp->flags & RTE_MEMPOOL_F_NO_IOVA_CONTIG);
        mp->flags |= RTE_MEMPOOL_F_NO_IOVA_CONTIG;
        int placed = rte_mempool_populate_iova(mp, static_cast<char*>(addr), iova, len, nullptr, nullptr);
        // Cleared only if the caller had not set it, so the pool ends up with the flags it was
        // asked for.
        if (contig) mp->flags &= ~RTE_MEMPOOL_F_NO_IOVA_CONTIG;
        if (placed <= 0) goto fail;
    }
    if (obj_init != nullptr) rte_mempool_obj_iter(mp, obj_init, obj_init_arg);
    return mp;
fail:
    rte_mempool_free(mp);
    return nullptr;
}

// Fills the entry, the lookup range and the page table, and raises the count last. Returns -1,
// with nothing recorded, when the stride or length is out of range or the table is full.
int jxbuf_mempool_add(uint64_t start, uint32_t length, uint32_t stride, uint32_t header_size,
                      uint32_t reserved, const char* name) {
    pthread_once(&g_mp_once, MpTableInit);
    pthread_spin_lock(&g_jxbuf_mp.lock);
    int n = g_jxbuf_mp.count.load(std::memory_order_relaxed);
    // The reciprocal lookup needs strides below 2^16 and blocks below 2^31.
    if (stride == 0 || stride >= 65536 || length >= 0x80000000u) {
        // Unlocked before logging, so that other threads do not spin while the message is written.
        pthread_spin_unlock(&g_jxbuf_mp.lock);
        UTCP_ERRLOG("jxbuf pool %s: stride %u or length %u out of range\n", name, stride, length);
        return -1;
    }
    if (n >= JXBUF_MP_MAX) {
        pthread_spin_unlock(&g_jxbuf_mp.lock);
        UTCP_ERRLOG("jxbuf pool table full (%d pools), %s refused\n", JXBUF_MP_MAX, name);
        return -1;
    }
    jxbuf_mp_info* e = &g_jxbuf_mp.entries[n];
    e->length = length;
    e->stride = stride;
    e->header_size = header_size;
    e->start = start;
    e->reserved = reserved;
    strncpy(e->name, name, sizeof(e->name));
    MpRange* r = &g_ranges[n];
    r->start = start;
    r->end = start + length;
    r->stride = stride;
    r->header_size = header_size;
    r->base = stride == 0 ? start : start / stride * stride;
    // Rounds 2^64 / stride up without needing 2^64 itself. Stride 2048 gives (2^53 - 1) + 1 =
    // 2^53, exact; stride 2304 gives 8006399337547549, just above the true quotient.
    r->magic = stride == 0 ? 0 : ~0ULL / stride + 1;
    if (is_jxbuf_mem(start, length)) {
        uint8_t* t = g_page_pool.load(std::memory_order_relaxed);
        if (t == nullptr) {
            g_win_size = jxbuf_window_size();
            g_win_lo = JXBUF_VA_BASE + g_win_size;
            t = static_cast<uint8_t*>(calloc(g_win_size / JXBUF_PAGE_SIZE, 1));
            g_page_pool.store(t, std::memory_order_release);
        }
        uint64_t lo = g_win_lo;
        // Marks every 64 KiB page the block touches. The - 1 keeps a block that ends on a page
        // boundary from claiming the next page: window offset 0x18000 with length 0x20000 covers
        // pages 1 to 3.
        for (uint64_t p = (start - lo) / JXBUF_PAGE_SIZE; t != nullptr && p <= (start + length - 1 - lo) / JXBUF_PAGE_SIZE;
             p++) {
            // Readers load these bytes without the lock, so the store has to be atomic even though
            // writers are serialized.
            std::atomic_ref<uint8_t> e(t[p]);
            if (e.load(std::memory_order_relaxed) == 0) e.store(static_cast<uint8_t>(n + 1), std::memory_order_relaxed);
        }
    }
    // Last step: a reader that sees the new count through its acquire load also sees the entry,
    // range and page marks written above.
    g_jxbuf_mp.count.store(n + 1, std::memory_order_release);
    pthread_spin_unlock(&g_jxbuf_mp.lock);
    UTCP_NOTICELOG("jxbuf add pool %s: addr:%p, length:%u\n", name, reinterpret_cast<void*>(start), length);
    return 0;
}

int jxbuf_mempool_count() { return g_jxbuf_mp.count.load(std::memory_order_acquire); }

// Accepts an address anywhere inside an object, not just its start, and returns null when no
// pool's block holds it. Addresses outside the window go straight to the scan.
rte_mbuf* jxbuf_get_mbuf(uint64_t addr) {
    int n = g_jxbuf_mp.count.load(std::memory_order_acquire);
    if (n == 0) return nullptr;
    uint64_t page;
    if (uint8_t* t = PageTable(addr, &page)) {
        uint8_t idx = std::atomic_ref<uint8_t>(t[page]).load(std::memory_order_relaxed);
        if (idx == 0) return nullptr;  // no pool on this page of jxbuf memory
        const MpRange* r = &g_ranges[idx - 1];
        if (addr >= r->start && addr < r->end) return InRange(r, addr);
    }
    for (int i = 0; i < n; i++) {
        const MpRange* r = &g_ranges[i];
        if (addr >= r->start && addr < r->end) return InRange(r, addr);
    }
    return nullptr;
}

// elt_size must cover the rte_mbuf header as well as the data room: the pool initializer gets a
// null argument and derives the data room from elt_size. On success the block belongs to the pool;
// on failure it is given back.
rte_mempool* jxtcp_jxbuf_mempool_create(const char* name, unsigned count, unsigned elt_size,
                                        unsigned cache_size) {
    size_t size = rte_mempool_zmem_size(count, elt_size, 0);
    void* block = jxbuf_malloc(size);
    if (block == nullptr) return nullptr;
    // One lookup is enough, because a jxbuf block is physically contiguous and the rest follows
    // from its first byte.
    rte_iova_t iova = jxbuf_get_phy(reinterpret_cast<uint64_t>(block));
    rte_mempool* mp = rte_mempool_zcreate(name, count, elt_size, cache_size, sizeof(rte_pktmbuf_pool_private),
                                          rte_pktmbuf_pool_init, nullptr, rte_pktmbuf_init, nullptr, block,
                                          iova, size, rte_socket_id(), 0);
    if (mp == nullptr) {
        jxbuf_free(block);
        return nullptr;
    }
    // Header, element and trailer together are the distance between objects, the same value the
    // populate helper aligns to; elt_size alone would make the lookup drift.
    if (jxbuf_mempool_add(reinterpret_cast<uint64_t>(block), static_cast<uint32_t>(size),
                          mp->header_size + mp->elt_size + mp->trailer_size, mp->header_size, 0,
                          "pktmbuf") != 0) {
        // The pool's objects lie in the block, so the pool goes first.
        rte_mempool_free(mp);
        jxbuf_free(block);
        return nullptr;
    }
    return mp;
}

int jxtcp_jxbuf_init(uint64_t total, const char* dir) {
    pthread_once(&g_mp_once, MpTableInit);
    if (jxbuf_init(0, total, dir) != 0) return -1;
    uint16_t cnt = jxbuf_get_mem_cnt();
    // The layout array and the area table hold JXBUF_MEM_MAX areas. With more, this returns -1
    // although the allocator itself is already set up.
    if (cnt == 0 || cnt > JXBUF_MEM_MAX) return -1;
    uint64_t layout[2 * JXBUF_MEM_MAX];
    uint64_t size = 0;
    if (jxbuf_get_mem_layout(layout, cnt, &size) != 0) return -1;
    for (uint16_t i = 0; i < cnt; i++) {
        // The layout holds two words per area, virtual address then physical address, so area i
        // starts at 2 * i.
        if (rte_eal_register_jxbuf_mem(reinterpret_cast<void*>(layout[2 * i])) != 0) return -1;
    }
    return 0;
}

// Call after jxtcp_jxbuf_init, with the DPDK environment running. allow limits which devices are
// mapped; null means no limit. With no ports the memory is still registered.
int jxtcp_jxbuf_post_init(const char* allow) {
    uint16_t cnt = jxbuf_get_mem_cnt();
    if (cnt == 0 || cnt > JXBUF_MEM_MAX) return -1;
    uint64_t layout[2 * JXBUF_MEM_MAX];
    uint64_t size = 0;
    if (jxbuf_get_mem_layout(layout, cnt, &size) != 0) return -1;
    uint16_t ports = rte_eth_dev_count_avail();
    if (ports == 0) UTCP_NOTICELOG("no network port has bind to dpdk.\n");
    // Each round handles one group of areas whose physical addresses follow on from each other,
    // then skips past it. With 1 GiB areas at physical 4, 5 and 8 GiB, the first round takes two
    // areas and the second takes one.
    for (uint16_t i = 0; i < cnt;) {
        uint16_t c = 1;
        while (i + c < cnt && layout[2 * (i + c) + 1] == layout[2 * (i + c - 1) + 1] + size) c++;
        rte_iova_t iovas[JXBUF_MEM_MAX];
        for (uint16_t k = 0; k < c; k++) {
            iovas[k] = layout[2 * i + 1] + k * size;
            UTCP_NOTICELOG("contig jxbuf memory: v:0x%lx p:0x%lx\n", layout[2 * i] + k * size, iovas[k]);
        }
        uint64_t va = layout[2 * i];
        uint64_t len = c * size;
        UTCP_NOTICELOG("register jxbuf memory: v:0x%lx size:0x%lx\n", va, len);
        if (rte_extmem_register(reinterpret_cast<void*>(va), len, iovas, c, size) != 0) {
            UTCP_ERRLOG("failed to register dpdk external memory\n");
            return -1;
        }
        for (uint16_t port = 0; ports > 0 && port < ports; port++) {
            if (!rte_eth_dev_is_valid_port(port)) continue;
            // The ethdev record is internal to DPDK: the device comes from the
            // port's information.
            rte_eth_dev_info info;
            if (rte_eth_dev_info_get(port, &info) != 0 || info.device == nullptr) {
                UTCP_ERRLOG("failed to get ether dev <port:%d>\n", port);
                return -1;
            }
            const char* name = rte_dev_name(info.device);
            // The device's name has to occur somewhere in the allow string, so the list may use
            // any separator.
            if (allow != nullptr && strstr(allow, name) == nullptr) {
                UTCP_NOTICELOG("pci device %s isn't in the white list, ignore it.\n", name);
                continue;
            }
            // One mapping serves the whole group, with the first area's physical address as the
            // device address; this works only because the group is physically contiguous.
            if (rte_dev_dma_map(info.device, reinterpret_cast<void*>(va), layout[2 * i + 1], len) != 0) {
                UTCP_ERRLOG("failed to map extmem\n");
                return -1;
            }
            UTCP_NOTICELOG("dma map jxbuf memory on %s: v:0x%lx size:0x%lx\n", name, va, len);
        }
        i += c;
    }
    return 0;
}

void* jxtcp_jxbuf_malloc(size_t size) { return jxbuf_malloc(size); }

void jxtcp_jxbuf_free(void* addr) {
    // The pool lookup must come first: an mbuf lies inside its pool's single jxbuf block, so
    // jxbuf_free would be given an address that jxbuf_malloc never handed out.
    rte_mbuf* m = jxbuf_get_mbuf(reinterpret_cast<uint64_t>(addr));
    if (m != nullptr) {
        rte_pktmbuf_free(m);
        return;
    }
    jxbuf_free(addr);
}

namespace {

std::atomic<jxtcp_ext_phys_fn> g_ext_phys{nullptr};

// A custom source must report an unknown address as RTE_BAD_IOVA, as rte_mem_virt2phy does, since
// the callers test for that value.
uint64_t ExtPhys(const void* addr) {
    jxtcp_ext_phys_fn fn = g_ext_phys.load(std::memory_order_acquire);
    return fn != nullptr ? fn(addr) : rte_mem_virt2phy(addr);
}

void LogRegion(const char* what, void* addr, uint64_t phys, size_t size) {
    UTCP_NOTICELOG("utcp external buf region %s\n\t host_user_addr: %lx\n\t host_phys_addr : %lx\n\t size           : %lx\n",
                   what, reinterpret_cast<uint64_t>(addr), phys, static_cast<uint64_t>(size));
}

// The device of a port; null (logged) when there is none.
rte_device* PortDevice(uint16_t port) {
    rte_eth_dev_info info;
    if (!rte_eth_dev_is_valid_port(port) || rte_eth_dev_info_get(port, &info) != 0 || info.device == nullptr) {
        UTCP_ERRLOG("failed to get ether dev %u\n", port);
        return nullptr;
    }
    return info.device;
}

int DmaCall(bool map, void* addr, size_t size, uint64_t iova, uint16_t port) {
    if (addr == nullptr || size == 0) {
        UTCP_ERRLOG("jxtcp: parameters is wrong, host_user_addr is %lx, size is %lx.\n",
                    reinterpret_cast<uint64_t>(addr), static_cast<uint64_t>(size));
        return -1;
    }
    rte_device* dev = PortDevice(port);
    if (dev == nullptr) return -1;
    int rc = map ? rte_dev_dma_map(dev, addr, iova, size) : rte_dev_dma_unmap(dev, addr, iova, size);
    if (rc < 0) {
        UTCP_ERRLOG(map ? "failed to map dma addr for addr %lx\n" : "failed to unmap dma addr for addr %lx\n",
                    reinterpret_cast<uint64_t>(addr));
        return -1;
    }
    return rc;
}

}  // namespace

// Only the first byte's physical address is looked up and the others are computed from it, so the
// buffer must be physically contiguous. Example: 4 MiB with 2 MiB pages gives two entries, phys
// and phys + 2 MiB.
int jxtcp_ext_buf_register(void* addr, size_t size, size_t page_size) {
    if (page_size == 0 || size == 0 || size % page_size != 0) {
        UTCP_ERRLOG("jxtcp: parameters is wrong, host_user_addr is %lx, size is %lx.\n",
                    reinterpret_cast<uint64_t>(addr), static_cast<uint64_t>(size));
        return -1;
    }
    rte_iova_t phys = ExtPhys(addr);
    if (phys == RTE_BAD_IOVA) {
        UTCP_ERRLOG("failed to get phy addr for addr %lx\n", reinterpret_cast<uint64_t>(addr));
        return -1;
    }
    size_t n = size / page_size;
    rte_iova_t* iovas = static_cast<rte_iova_t*>(calloc(n, sizeof(rte_iova_t)));
    if (iovas == nullptr) {
        UTCP_ERRLOG("calloc for host_phys_addrs failed\n");
        return -1;
    }
    for (size_t i = 0; i < n; i++) iovas[i] = phys + i * page_size;
    int rc = rte_extmem_register(addr, size, iovas, static_cast<unsigned>(n), page_size);
    free(iovas);
    // EEXIST counts as success, so registering the same buffer again returns 0.
    if (rc != 0 && rte_errno != EEXIST) {
        UTCP_ERRLOG("failed to register dpdk external memory with ret %d, ret_error:%d\n", rc, rte_errno);
        rte_extmem_unregister(addr, size);
        LogRegion("", addr, phys, size);
        return -1;
    }
    LogRegion("registerd", addr, phys, size);
    return 0;
}

int jxtcp_ext_buf_unregister(void* addr, size_t size) {
    // The address is used only for the log, yet a failed lookup ends the call before anything is
    // unregistered, so the physical source must still know the buffer at this point.
    rte_iova_t phys = ExtPhys(addr);
    if (phys == RTE_BAD_IOVA) {
        UTCP_ERRLOG("failed to get phy addr for addr %lx\n", reinterpret_cast<uint64_t>(addr));
        return -1;
    }
    // ENOENT counts as success: a buffer that is not registered is already in the wanted state.
    if (rte_extmem_unregister(addr, size) != 0 && rte_errno != ENOENT) {
        UTCP_ERRLOG("failed to unregister addr for addr %lx\n", reinterpret_cast<uint64_t>(addr));
        return -1;
    }
    LogRegion("unregisterd", addr, phys, size);
    return 0;
}

int jxtcp_ext_dma_map(void* addr, size_t size, uint64_t iova, uint16_t port) {
    return DmaCall(true, addr, size, iova, port);
}

int jxtcp_ext_dma_unmap(void* addr, size_t size, uint64_t iova, uint16_t port) {
    return DmaCall(false, addr, size, iova, port);
}

// Null brings back the default, rte_mem_virt2phy.
void jxtcp_ext_set_phys_source(jxtcp_ext_phys_fn fn) { g_ext_phys.store(fn, std::memory_order_release); }
