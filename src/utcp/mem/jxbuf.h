// jxbuf: the allocator of DMA-capable memory. It maps hugepage areas once
// (jxbuf_init), places them in ascending physical order in a fixed virtual
// window, and hands out objects that never cross a physical gap. Requests up
// to 2 MiB go through 108 size classes and per-thread caches; larger ones
// take whole runs of 64 KiB pages. Every object has a 32-bit reference count.
#pragma once

#include <cstddef>
#include <cstdint>

// Base of the first virtual window (the initial mappings); the areas end up
// in the second, from base + T to base + 2T. ThreadSanitizer refuses the
// default address, so its build sets another one.
#ifndef JXBUF_VA_BASE
#define JXBUF_VA_BASE 0x666600000000ULL
#endif

constexpr uint64_t JXBUF_GIB = 0x40000000ULL;
constexpr uint64_t JXBUF_HP_2M = 0x200000ULL;
constexpr uint64_t JXBUF_PAGE_SIZE = 0x10000ULL;  // allocator page, 64 KiB
constexpr uint64_t JXBUF_MAX_ALLOC = 0x20000000ULL;  // 512 MiB
constexpr uint64_t JXBUF_SMALL_MAX = 0x200000ULL;  // thread-cache limit, 2 MiB
constexpr uint32_t JXBUF_MAX_SPAN_PAGES = 8192;
constexpr uint32_t JXBUF_REFCNT_FAIL = 0xFFFFFFFFu;
constexpr uint64_t JXBUF_PHYS_FAIL = ~0ULL;

// Flags of jxbuf_init: attach to the areas of another (primary) process.
constexpr int JXBUF_INIT_ATTACH = 1;
// Flags of jxbuf_malloc_flags: a large block that jxbuf_free leaves allocated.
constexpr uint32_t JXBUF_F_NEVER_FREE = 1;

// 0; -1 when total is 0 or not a multiple of 1 GiB; -2 when the areas cannot
// be set up. dir null means "/dev/hugepages" with 1 GiB areas.
int jxbuf_init(int flags, uint64_t total, const char* dir);

void* jxbuf_malloc(size_t size);
void* jxbuf_malloc_flags(size_t size, uint32_t flags);
void jxbuf_free(void* ptr);

// The count of the object that holds ptr; JXBUF_REFCNT_FAIL when ptr is not
// inside an in-use object, on an overflow (add) or below 0 (dec). Counts are
// plain words: callers sharing an object serialise their updates.
uint32_t jxbuf_get_refcnt(const void* ptr);
uint32_t jxbuf_add_refcnt(const void* ptr);
uint32_t jxbuf_dec_refcnt(const void* ptr);
// The start of the object that holds ptr; 0 outside jxbuf memory or in a
// free span.
uint64_t jxbuf_addr_aligned(const void* ptr);

// Whether [addr, addr + len) lies in the second window.
int is_jxbuf_mem(uint64_t addr, uint64_t len);
// The physical address of a jxbuf address; 0 outside the areas.
uint64_t jxbuf_get_phy(uint64_t addr);
uint16_t jxbuf_get_mem_cnt();
// T, the size of each window (0 before jxbuf_init).
uint64_t jxbuf_window_size();
// (virtual, physical) pairs of the first n areas in table order, and the
// area size; -1 for n 0, null pointers or n above the area count.
int jxbuf_get_mem_layout(uint64_t* out, uint32_t n, uint64_t* size_out);

// Physical address of a virtual one, JXBUF_PHYS_FAIL when unknown. The
// default reads /proc/self/pagemap; tests present any layout through it.
typedef uint64_t (*jxbuf_phys_fn)(uint64_t vaddr);
uint64_t jxbuf_pagemap_phys(uint64_t vaddr);
// Null restores the pagemap reader.
void jxbuf_set_phys_source(jxbuf_phys_fn fn);

// Diagnostic dumps to standard error; nothing in the system calls them.
void jxbuf_size_map_dump();
void jxbuf_page_heap_dump();
void jxbuf_hp_info_dump();
void jxbuf_page_info_dump();
void jxbuf_central_cache_dump();
void jxbuf_central_cache_dump_n(int cls);
void jxbuf_tc_stats_dump(int brief);
