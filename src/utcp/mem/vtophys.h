// Virtual-to-physical translation for memory outside the jxbuf areas (DPDK's
// own hugepages, user buffers): two-level maps in 2 MiB units, a
// registration layer that counts registrations per unit and tells every map
// with a callback of each newly registered or fully unregistered run, and
// the physical-address map fed that way, which jxtcp_vtophys reads without
// a lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct utcp_mem_map;

enum {
    UTCP_MEM_MAP_NOTIFY_REGISTER = 0,
    UTCP_MEM_MAP_NOTIFY_UNREGISTER = 1,
};

constexpr uint64_t UTCP_VTOPHYS_ERROR = ~0ULL;
constexpr uint64_t UTCP_MEM_UNIT = 2ULL << 20;          // 2 MiB
constexpr uint64_t UTCP_MEM_USER_LIMIT = 1ULL << 48;    // addresses at or above are refused

typedef int (*utcp_mem_map_notify_cb)(void* ctx, utcp_mem_map* map, int action, uint64_t vaddr,
                                      size_t len, uint64_t page_size);

// A map whose callback is not null learns of every registered run at once
// (when the registration map exists) and of each later one.
utcp_mem_map* utcp_mem_map_alloc(uint64_t default_translation, utcp_mem_map_notify_cb cb,
                                 void* ctx);
// Tells a map with a callback that everything is unregistered, then frees
// it; a map without one is freed without notifications. *map becomes null.
void utcp_mem_map_free(utcp_mem_map** map);
// 0, -22 (address at or above 2^48, or address or length not in whole
// 2 MiB units) or -12 (no memory for a second-level table).
int utcp_mem_map_set_translation(utcp_mem_map* map, uint64_t vaddr, uint64_t size,
                                 uint64_t translation);
int utcp_mem_map_clear_translation(utcp_mem_map* map, uint64_t vaddr, uint64_t size);
uint64_t utcp_mem_map_translate(const utcp_mem_map* map, uint64_t vaddr);

// Before jxtcp_mem_map_init both answer -22. Page size 0 means 2 MiB.
int jxtcp_mem_register(uint64_t vaddr, uint64_t len, uint64_t page_size);
int jxtcp_mem_unregister(uint64_t vaddr, uint64_t len, uint64_t page_size);

// The physical address; UTCP_VTOPHYS_ERROR when not registered (also before
// jxtcp_vtophys_init).
uint64_t jxtcp_vtophys(uint64_t vaddr);
int jxtcp_vtophys_notify(void* ctx, utcp_mem_map* map, int action, uint64_t vaddr, size_t len,
                         uint64_t page_size);

// The registration map; 0 or -1. Call once, before jxtcp_vtophys_init.
int jxtcp_mem_map_init();
// The physical-address map alone, without DPDK; 0 or -1.
int jxtcp_vtophys_map_init();
// jxtcp_vtophys_map_init, then DPDK's memory: the "jxtcp" memory event
// callback and every existing segment registered. Needs a running EAL.
int jxtcp_vtophys_init();

// Physical address of a virtual one as DPDK answers it (rte_mem_virt2phy by
// default; null restores it): 0 when the page is not present, all ones on
// failure. Tests present any layout through it.
typedef uint64_t (*jxtcp_virt2phy_fn)(const void* vaddr);
void jxtcp_vtophys_set_phys_source(jxtcp_virt2phy_fn fn);
