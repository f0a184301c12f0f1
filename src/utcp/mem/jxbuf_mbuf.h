// Packet buffers over jxbuf memory: the jxbuf areas recorded for DPDK, pools
// of rte_mbuf whose memory is one jxbuf block with every object at a
// multiple of the stride (so that any address inside an element leads back
// to its rte_mbuf by arithmetic), the table of those pools, and a free that
// takes both packet-buffer addresses and plain jxbuf memory.
#pragma once

#include <rte_mbuf.h>
#include <rte_mempool.h>

#include <cstdint>

constexpr int JXBUF_MEM_MAX = 64;     // areas the stack accepts
constexpr int JXBUF_MP_ENTRIES = 512;
constexpr int JXBUF_MP_MAX = 255;     // an 8-bit index finds the pools

struct jxbuf_mp_info {
    uint32_t length;
    uint32_t stride;
    uint32_t header_size;
    uint64_t start;
    uint32_t reserved;
    char name[32];
};

// Runs jxbuf_init (primary) and records the areas; 0 or -1 (jxbuf_init
// failed, or an area count outside 1..64).
int jxtcp_jxbuf_init(uint64_t total, const char* dir);
// Registers runs of physically adjacent areas as DPDK external memory and
// maps each for DMA on every port's device, or only on those whose names
// occur in allow (a comma-separated list); 0 or -1.
int jxtcp_jxbuf_post_init(const char* allow);
void* jxtcp_jxbuf_malloc(size_t size);
// A packet buffer of a registered pool when addr lies in one (the whole
// chain is freed), else jxbuf_free.
void jxtcp_jxbuf_free(void* addr);

// A pool of count packet buffers of elt_size bytes in one jxbuf block; null
// when it cannot be made or registered (nothing stays allocated then).
rte_mempool* jxtcp_jxbuf_mempool_create(const char* name, unsigned count, unsigned elt_size,
                                        unsigned cache_size);
// 0, or -1 once 255 pools are registered.
int jxbuf_mempool_add(uint64_t start, uint32_t length, uint32_t stride, uint32_t header_size,
                      uint32_t reserved, const char* name);
rte_mbuf* jxbuf_get_mbuf(uint64_t addr);
// The pools registered so far (tests).
int jxbuf_mempool_count();

// Other memory as DPDK external memory (physically contiguous, in pages of
// page_size), and DMA maps of it on a port's device; 0 or -1.
int jxtcp_ext_buf_register(void* addr, size_t size, size_t page_size);
int jxtcp_ext_buf_unregister(void* addr, size_t size);
int jxtcp_ext_dma_map(void* addr, size_t size, uint64_t iova, uint16_t port);
int jxtcp_ext_dma_unmap(void* addr, size_t size, uint64_t iova, uint16_t port);
// Where the helpers learn physical addresses (rte_mem_virt2phy; null
// restores it). DPDK without hugepages answers none.
typedef uint64_t (*jxtcp_ext_phys_fn)(const void* addr);
void jxtcp_ext_set_phys_source(jxtcp_ext_phys_fn fn);

// The area address list: 0, or -1 once it holds 64.
int rte_eal_register_jxbuf_mem(void* addr);
uint64_t* rte_eal_get_jxbuf_mem(int* count);

// (count + 1) x the object size, rounded up to 64, at least 64.
size_t rte_mempool_zmem_size(uint32_t count, uint32_t elt_size, uint32_t flags);
// rte_mempool_create over the memory given, objects at multiples of the
// stride; null on any failure (the pool is freed).
rte_mempool* rte_mempool_zcreate(const char* name, unsigned n, unsigned elt_size, unsigned cache_size,
                                 unsigned private_data_size, rte_mempool_ctor_t* mp_init,
                                 void* mp_init_arg, rte_mempool_obj_cb_t* obj_init, void* obj_init_arg,
                                 void* addr, rte_iova_t iova, size_t len, int socket_id,
                                 unsigned flags);
