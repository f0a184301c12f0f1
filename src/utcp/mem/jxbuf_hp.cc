// The hugepage areas: one file per area, mapped, sorted by physical address
// and placed at consecutive addresses of the second window; the page
// descriptors over them; the layout file another process attaches with; and
// jxbuf_init, which runs the allocator's start-up in order.
#include <fcntl.h>
#include <mntent.h>
#include <numaif.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "utcp/mem/jxbuf_internal.h"

// Turns the requested total into populated shared mappings with one descriptor per allocator page,
// and answers address queries from them. A primary process creates, locks, sorts and places the
// area files and then records the layout; an attaching one maps the same files at the recorded
// addresses, so a pointer means the same in both. Either way the result lands in g_hp_conf, from
// which MakePageDescriptors fills __g_cache_map. A replacement physical source has to be set
// before jxbuf_init to affect the areas' addresses, and the queries read the globals without a
// lock, so initialisation must be complete first.
jxbuf_page_map* __g_cache_map = nullptr;
// Bytes in all areas together. It is also the distance from JXBUF_VA_BASE to the window where the
// sorted areas end up.
uint64_t DEFAULT_HP_SIZE_TOTAL = 0;
jxbuf_hp_conf g_hp_conf = {0, -1, 0, nullptr};

namespace {

constexpr const char* kLayoutPath = "/var/run/dpdk/jxbuf_conf";
constexpr const char* kNumaNodePath = "/sys/class/net/eth1/device/numa_node";
// Count at byte 0, node at 2, area size at 8 and the writer's areas pointer at 16. AttachInit uses
// only the count and the size.
constexpr size_t kHeaderSize = 24;
// Index at byte 0, virtual address at 8, physical address at 16, path from 32 on. Writer and
// reader hold these offsets separately, so they must change together.
constexpr size_t kRecordSize = 64;

char g_dir[256] = "/dev/hugepages";
// Null selects the pagemap lookup.
std::atomic<jxbuf_phys_fn> g_phys{nullptr};
// Primary mode: each area file stays open and locked for the process's life.
int* g_area_fds = nullptr;
jxbuf_page* g_pages = nullptr;

uint64_t Phys(uint64_t va) {
    jxbuf_phys_fn fn = g_phys.load(std::memory_order_acquire);
    return fn != nullptr ? fn(va) : jxbuf_pagemap_phys(va);
}

int16_t ReadNumaNode() {
    int fd = open(kNumaNodePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4] = {0};
    // Three bytes at most, so the last byte of buf stays zero and ends the string for atoi.
    ssize_t n = read(fd, buf, 3);
    close(fd);
    if (n <= 0) return -1;
    return static_cast<int16_t>(atoi(buf));
}

struct NumaPolicy {
    bool saved = false;
    int mode = 0;
    unsigned long mask[16] = {0};
};

// In bits: 16 words of 64 make 1024 nodes.
constexpr unsigned long kMaxNode = sizeof(NumaPolicy::mask) * 8;

// Must run before the areas are mapped, since MAP_POPULATE allocates their pages during mmap. Node
// 65 sets bit 1 of mask[1]; a node of -1 falls to the local policy. Being a preference, it lets
// pages come from another node when the wanted one has none.
void PreferNode(NumaPolicy* old, int16_t node) {
    old->saved = get_mempolicy(&old->mode, old->mask, kMaxNode, nullptr, 0) == 0;
    if (node >= 0 && static_cast<unsigned long>(node) < kMaxNode) {
        unsigned long mask[16] = {0};
        mask[node / 64] = 1UL << (node % 64);
        set_mempolicy(MPOL_PREFERRED, mask, kMaxNode);
    } else {
        set_mempolicy(MPOL_LOCAL, nullptr, 0);
    }
}

void RestorePolicy(const NumaPolicy& old) {
    // If the old policy could not be read or is refused now, the thread ends up with local
    // allocation rather than keeping the preference.
    if (!old.saved || set_mempolicy(old.mode, old.mask, kMaxNode) != 0) {
        set_mempolicy(MPOL_LOCAL, nullptr, 0);
    }
}

int OpenArea(const char* path) {
    // An existing file is reused, while a symbolic link in its place makes the open fail.
    return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void* MapArea(int fd, uint64_t at, uint64_t size, int extra) {
    // Without a fixed flag in extra, the address is only a hint. Populating at once matters to the
    // primary, which looks up the physical address right after mapping.
    void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_POPULATE | extra, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool WriteAll(int fd, const void* buf, size_t len) {
    // A short write counts as failure; there is no retry.
    return write(fd, buf, len) == static_cast<ssize_t>(len);
}

// Copies in host byte order, as AttachInit does when reading, so both processes must share it.
void PutLe16(unsigned char* p, uint16_t v) { memcpy(p, &v, 2); }
void PutLe64(unsigned char* p, uint64_t v) { memcpy(p, &v, 8); }

int WriteLayout() {
    const jxbuf_hp_conf& c = g_hp_conf;
    int fd = open(kLayoutPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "failed to create jxbuf config, err:%s\n", strerror(errno));
        return -1;
    }
    unsigned char hdr[kHeaderSize] = {0};
    PutLe16(hdr, c.cnt);
    PutLe16(hdr + 2, static_cast<uint16_t>(c.node));
    PutLe64(hdr + 8, c.hp_size);
    PutLe64(hdr + 16, reinterpret_cast<uint64_t>(c.areas));
    if (!WriteAll(fd, hdr, sizeof(hdr))) {
        fprintf(stderr, "failed to write jxbuf hdr, err:%s\n", strerror(errno));
        close(fd);
        return -1;
    }
    // 512 areas give 32768 bytes of records, and 32792 for the file with its header.
    size_t len = kRecordSize * c.cnt;
    unsigned char* recs = static_cast<unsigned char*>(calloc(1, len));
    if (recs == nullptr) {
        close(fd);
        return -1;
    }
    for (uint16_t i = 0; i < c.cnt; i++) {
        unsigned char* r = recs + kRecordSize * i;
        PutLe16(r, c.areas[i].index);
        PutLe64(r + 8, c.areas[i].va);
        PutLe64(r + 16, c.areas[i].pa);
        memcpy(r + 32, c.areas[i].path, sizeof(c.areas[i].path));
    }
    bool ok = WriteAll(fd, recs, len);
    if (!ok) fprintf(stderr, "failed to write jxbuf data, err:%s\n", strerror(errno));
    free(recs);
    // An earlier, longer file leaves no tail.
    if (ok && ftruncate(fd, static_cast<off_t>(kHeaderSize + len)) != 0) ok = false;
    close(fd);
    return ok ? 0 : -1;
}

bool AreaPath(uint16_t i, char* out) {
    // The path must fit 32 bytes with its terminator, so a directory may have at most 23
    // characters even for a one-digit index. "/dev/hugepages/jxbuf_12" takes 23 characters; a
    // longer result is refused, not cut.
    int n = snprintf(out, 32, "%s/%s%d", g_dir, "jxbuf_", i);
    return n > 0 && n < 32;
}

int PrimaryInit() {
    jxbuf_hp_conf& c = g_hp_conf;
    uint64_t probe = 0;
    // Tries the lookup on a stack variable first, so a process that cannot learn physical
    // addresses fails before it creates a file.
    if (Phys(reinterpret_cast<uint64_t>(&probe)) == JXBUF_PHYS_FAIL) return -1;
    g_area_fds = static_cast<int*>(malloc(sizeof(int) * c.cnt));
    if (g_area_fds == nullptr) return -1;
    for (uint16_t i = 0; i < c.cnt; i++) g_area_fds[i] = -1;
    NumaPolicy policy;
    PreferNode(&policy, c.node);
    int rc = 0;
    uint64_t base = JXBUF_VA_BASE;
    for (uint16_t i = 0; i < c.cnt && rc == 0; i++) {
        jxbuf_hp_area* a = &c.areas[i];
        int fd = -1;
        void* p = nullptr;
        if (!AreaPath(i, a->path) || (fd = OpenArea(a->path)) < 0) {
            rc = -1;
            break;
        }
        // The descriptor has to stay open because closing it would give up the flock.
        g_area_fds[i] = fd;
        // Two processes must never share DMA memory as primaries.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, static_cast<off_t>(c.hp_size)) != 0 ||
            (p = MapArea(fd, base + i * c.hp_size, c.hp_size, 0)) == nullptr) {
            rc = -1;
            break;
        }
        a->init_va = reinterpret_cast<uint64_t>(p);
        // This first mapping serves to learn the physical address; where it lies does not matter.
        a->pa = Phys(a->init_va);
        if (a->pa == JXBUF_PHYS_FAIL) rc = -1;
    }
    if (rc == 0) {
        // The descriptors follow the records through the sort.
        for (uint16_t i = 0; i < c.cnt; i++) c.areas[i].index = i;
        std::sort(c.areas, c.areas + c.cnt,
                  [](const jxbuf_hp_area& x, const jxbuf_hp_area& y) { return x.pa < y.pa; });
        // A second array is needed because reordering in place would overwrite descriptors still
        // to be moved. If areas 0, 1, 2 lie at 3, 1 and 2 GiB, the sorted indexes are 1, 2, 0 and
        // fds[0] takes the descriptor of area 1.
        int* fds = static_cast<int*>(malloc(sizeof(int) * c.cnt));
        if (fds == nullptr) rc = -1;
        for (uint16_t i = 0; i < c.cnt && rc == 0; i++) fds[i] = g_area_fds[c.areas[i].index];
        if (fds != nullptr) {
            if (rc == 0) memcpy(g_area_fds, fds, sizeof(int) * c.cnt);
            free(fds);
        }
        // Sorted record i goes exactly to base + T + i x area size, so that
        // physically adjacent areas are virtually adjacent and all lie in
        // the window is_jxbuf_mem tests.
        uint64_t place = base + DEFAULT_HP_SIZE_TOTAL;
        for (uint16_t i = 0; i < c.cnt && rc == 0; i++) {
            jxbuf_hp_area* a = &c.areas[i];
            // From here on index is the sorted position; the original number survives only in the
            // path.
            a->index = i;
            uint64_t want = place + i * c.hp_size;
            void* p = MapArea(g_area_fds[i], want, c.hp_size, MAP_FIXED_NOREPLACE);
            // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may
            // map elsewhere, so the result is compared and a stray mapping undone.
            if (p != nullptr && reinterpret_cast<uint64_t>(p) != want) {
                munmap(p, c.hp_size);
                p = nullptr;
            }
            if (p == nullptr) {
                rc = -1;
                break;
            }
            a->va = want;
        }
    }
    // Runs on success and on failure. The pages belong to the file, so dropping the first mapping
    // leaves pa valid for the second.
    for (uint16_t i = 0; i < c.cnt; i++) {
        if (c.areas[i].init_va != 0) munmap(reinterpret_cast<void*>(c.areas[i].init_va), c.hp_size);
        c.areas[i].init_va = 0;
    }
    RestorePolicy(policy);
    // Written last, so that it describes areas that are already in place.
    if (rc == 0) rc = WriteLayout();
    return rc;
}

bool ReadAll(int fd, void* buf, size_t len) {
    return read(fd, buf, len) == static_cast<ssize_t>(len);
}

int AttachInit() {
    jxbuf_hp_conf& c = g_hp_conf;
    int fd = open(kLayoutPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "failed to open zconf:%s, err:%s\n", kLayoutPath, strerror(errno));
        return -1;
    }
    unsigned char hdr[kHeaderSize];
    if (!ReadAll(fd, hdr, sizeof(hdr))) {
        fprintf(stderr, "failed to read zconf:%s, err:%s\n", kLayoutPath, strerror(errno));
        close(fd);
        return -1;
    }
    uint16_t cnt;
    uint64_t hp_size;
    memcpy(&cnt, hdr, 2);
    memcpy(&hp_size, hdr + 8, 8);
    // Exactly this process's own areas, of its own size.
    if (cnt != c.cnt || hp_size != c.hp_size) {
        fprintf(stderr, "jxbuf config %s lists %u areas of %lu bytes, %u of %lu expected\n",
                kLayoutPath, cnt, hp_size, c.cnt, c.hp_size);
        close(fd);
        return -1;
    }
    size_t len = kRecordSize * c.cnt;
    unsigned char* recs = static_cast<unsigned char*>(malloc(len));
    if (recs == nullptr || !ReadAll(fd, recs, len)) {
        fprintf(stderr, "failed to read zconf:%s data, err:%s\n", kLayoutPath, strerror(errno));
        free(recs);
        close(fd);
        return -1;
    }
    close(fd);
    for (uint16_t i = 0; i < c.cnt; i++) {
        const unsigned char* r = recs + kRecordSize * i;
        jxbuf_hp_area* a = &c.areas[i];
        memcpy(&a->index, r, 2);
        memcpy(&a->va, r + 8, 8);
        memcpy(&a->pa, r + 16, 8);
        memcpy(a->path, r + 32, sizeof(a->path));
        // The path comes from a file, so its terminator is set here rather than assumed.
        a->path[sizeof(a->path) - 1] = '\0';
        a->init_va = 0;
    }
    free(recs);
    for (uint16_t i = 0; i < c.cnt; i++) {
        jxbuf_hp_area* a = &c.areas[i];
        int afd = open(a->path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (afd < 0) {
            fprintf(stderr, "failed to open jxbuf:%s, err:%s\n", a->path, strerror(errno));
            return -1;
        }
        struct stat st;
        if (fstat(afd, &st) != 0 || static_cast<uint64_t>(st.st_size) != c.hp_size) {
            fprintf(stderr, "failed to get jxbuf:%s size, err:%s\n", a->path,
                    strerror(errno != 0 ? errno : EINVAL));
            close(afd);
            return -1;
        }
        void* p = MapArea(afd, a->va, c.hp_size, MAP_FIXED_NOREPLACE);
        // Saved first, as close may change errno.
        int err = errno;
        // The mapping outlives the descriptor. An attaching process takes no lock, so it needs
        // nothing kept open.
        close(afd);
        if (p == nullptr || reinterpret_cast<uint64_t>(p) != a->va) {
            if (p != nullptr) munmap(p, c.hp_size);
            fprintf(stderr, "failed to map jxbuf:%s, err:%s\n", a->path,
                    strerror(p == nullptr ? err : EEXIST));
            return -1;
        }
    }
    return 0;
}

int MakePageDescriptors() {
    const jxbuf_hp_conf& c = g_hp_conf;
    if (c.hp_size < JXBUF_PAGE_SIZE) return 0;
    uint64_t per_area = c.hp_size / JXBUF_PAGE_SIZE;
    uint64_t total = per_area * c.cnt;
    g_pages = static_cast<jxbuf_page*>(calloc(total, sizeof(jxbuf_page)));
    if (g_pages == nullptr) return -1;
    for (uint16_t i = 0; i < c.cnt; i++) {
        for (uint64_t k = 0; k < per_area; k++) {
            // Numbers run through the areas in order: with 4 pages per area, page 2 of area 1 is
            // number 6. As the primary places sorted areas back to back, the numbers also follow
            // the virtual addresses.
            uint64_t no = i * per_area + k;
            jxbuf_page* p = &g_pages[no];
            p->page_no = static_cast<uint32_t>(no);
            p->va = c.areas[i].va + k * JXBUF_PAGE_SIZE;
            p->pa = c.areas[i].pa + k * JXBUF_PAGE_SIZE;
            __g_cache_map->pages[no] = p;
        }
    }
    __g_cache_map->total_pages = static_cast<uint32_t>(total);
    __g_cache_map->free_pages = total;
    return 0;
}

}  // namespace

uint64_t jxbuf_pagemap_phys(uint64_t vaddr) {
    long psz = sysconf(_SC_PAGESIZE);
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return JXBUF_PHYS_FAIL;
    uint64_t entry = 0;
    // The file holds one 8-byte entry per system page. With 4096-byte pages, address 0x12345678 is
    // page 0x12345, whose entry is at 0x91A28; the offset 0x678 is added to the result.
    off_t at = static_cast<off_t>(vaddr / psz * sizeof(entry));
    ssize_t n = pread(fd, &entry, sizeof(entry), at);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof(entry))) return JXBUF_PHYS_FAIL;
    // The frame number is in the low 55 bits. The kernel reports zero to a caller without the
    // privilege to see it, so zero is a failure and not an address.
    uint64_t pfn = entry & ((1ULL << 55) - 1);
    if (pfn == 0) return JXBUF_PHYS_FAIL;
    return pfn * psz + vaddr % psz;
}

// Passing null brings the pagemap lookup back.
void jxbuf_set_phys_source(jxbuf_phys_fn fn) { g_phys.store(fn, std::memory_order_release); }

// Falls back to 1 GiB when there is no directory, no readable mount table, no matching mount or no
// page size option.
uint64_t jxbuf_hp_size_of(const char* dir) {
    if (dir == nullptr) return JXBUF_GIB;
    std::string want(dir);
    while (want.size() > 1 && want.back() == '/') want.pop_back();
    FILE* f = setmntent("/proc/self/mounts", "r");
    if (f == nullptr) return JXBUF_GIB;
    uint64_t size = JXBUF_GIB;
    struct mntent ent;
    char buf[4096];
    while (getmntent_r(f, &ent, buf, sizeof(buf)) != nullptr) {
        if (strcmp(ent.mnt_type, "hugetlbfs") != 0 || want != ent.mnt_dir) continue;
        const char* opt = hasmntopt(&ent, "pagesize");
        // The value starts after the eight letters and the equals sign, and ends at the next
        // comma: "pagesize=2M,gid=0" yields "2M".
        if (opt == nullptr || opt[8] != '=') continue;
        std::string value(opt + 9, strcspn(opt + 9, ","));
        // The last mount on the directory is the one seen there.
        size = value == "2M" ? JXBUF_HP_2M : JXBUF_GIB;
    }
    endmntent(f);
    return size;
}

int jxbuf_phys_init(int flags, const char* dir) {
    jxbuf_hp_conf& c = g_hp_conf;
    c.hp_size = jxbuf_hp_size_of(dir);
    // 1 GiB of 2 MiB areas makes 512. The count must fit 16 bits, so with such areas 127 GiB
    // (65024) passes and 128 GiB (65536) is refused.
    uint64_t cnt = DEFAULT_HP_SIZE_TOTAL / c.hp_size;
    if (cnt == 0 || cnt > UINT16_MAX) return -1;
    c.cnt = static_cast<uint16_t>(cnt);
    c.node = ReadNumaNode();
    c.areas = static_cast<jxbuf_hp_area*>(calloc(c.cnt, sizeof(jxbuf_hp_area)));
    if (c.areas == nullptr) return -1;
    // A null directory keeps the default path in g_dir.
    if (dir != nullptr) {
        if (strlen(dir) >= sizeof(g_dir)) return -1;
        snprintf(g_dir, sizeof(g_dir), "%s", dir);
    }
    return (flags & JXBUF_INIT_ATTACH) ? AttachInit() : PrimaryInit();
}

// Returns -1 for a bad total and -2 when a later step fails. Whole GiB are required so that the
// total divides evenly into areas of either size.
int jxbuf_init(int flags, uint64_t total, const char* dir) {
    if (total == 0 || total % JXBUF_GIB != 0) return -1;
    DEFAULT_HP_SIZE_TOTAL = total;
    uint64_t pages = total / JXBUF_PAGE_SIZE;
    // One block holds the map and, right behind it, the array of page pointers.
    size_t bytes = sizeof(jxbuf_page_map) + pages * sizeof(jxbuf_page*);
    __g_cache_map = static_cast<jxbuf_page_map*>(calloc(1, bytes));
    if (__g_cache_map == nullptr) return -2;
    __g_cache_map->pages = reinterpret_cast<jxbuf_page**>(__g_cache_map + 1);
    jxbuf_page_heap_init();
    if (jxbuf_phys_init(flags, dir) != 0) return -2;
    if (MakePageDescriptors() != 0) return -2;
    jxbuf_span_init();
    // Has to precede the central lists, which copy the object size and page count of each class
    // from it.
    jxbuf_size_map_init();
    jxbuf_central_cache_init();
    jxbuf_thread_cache_stats_init();
    return 0;
}

uint16_t jxbuf_get_mem_cnt() { return g_hp_conf.cnt; }

uint64_t jxbuf_window_size() { return DEFAULT_HP_SIZE_TOTAL; }

// out needs room for 2 x n values, virtual and physical address in turn. Asking for fewer areas
// than exist is allowed, for more is an error.
int jxbuf_get_mem_layout(uint64_t* out, uint32_t n, uint64_t* size_out) {
    if (n == 0 || out == nullptr || size_out == nullptr || n > g_hp_conf.cnt) return -1;
    for (uint32_t i = 0; i < n; i++) {
        out[2 * i] = g_hp_conf.areas[i].va;
        out[2 * i + 1] = g_hp_conf.areas[i].pa;
    }
    *size_out = g_hp_conf.hp_size;
    return 0;
}

int is_jxbuf_mem(uint64_t addr, uint64_t len) {
    if (addr == 0 || len == 0) return 0;
    // Before initialisation the total is 0, so the window is empty and every address is refused.
    uint64_t lo = JXBUF_VA_BASE + DEFAULT_HP_SIZE_TOTAL;
    uint64_t hi = lo + DEFAULT_HP_SIZE_TOTAL;
    // Subtracting instead of adding addr + len keeps a huge length from wrapping round. With addr
    // 16 below the end, length 16 passes (15 < 16) and 17 does not.
    return addr >= lo && addr < hi && len - 1 < hi - addr ? 1 : 0;
}

uint64_t jxbuf_get_phy(uint64_t addr) {
    jxbuf_page* p = is_jxbuf_mem(addr, 1) ? jxbuf_page_get(addr) : nullptr;
    // The offset within the page carries over: a page at virtual 0x10000 and physical 0x8000 turns
    // 0x10123 into 0x8123. Addresses outside the window give 0.
    return p == nullptr ? 0 : addr - p->va + p->pa;
}

void jxbuf_hp_info_dump() {
    const jxbuf_hp_conf& c = g_hp_conf;
    fprintf(stderr, "%s\n", __func__);
    fprintf(stderr, "hugepage size: %lu, cnt: %d, node: %d\n", c.hp_size, c.cnt, c.node);
    for (uint16_t i = 0; i < c.cnt; i++) {
        fprintf(stderr, "hugepage[%d]:\n", i);
        fprintf(stderr, "\tvirt addr: 0x%lx\n", c.areas[i].va);
        fprintf(stderr, "\tphys addr: 0x%lx\n", c.areas[i].pa);
        fprintf(stderr, "\tfile path: %s\n", c.areas[i].path);
    }
}

void jxbuf_page_info_dump() {
    fprintf(stderr, "%s\n", __func__);
    // Before jxbuf_init there is no map, and the title is all that gets printed.
    if (__g_cache_map == nullptr) return;
    for (uint32_t i = 0; i < __g_cache_map->total_pages; i++) {
        const jxbuf_page* p = __g_cache_map->pages[i];
        fprintf(stderr, "page[%d] phys addr: 0x%lx virt addr: 0x%lx\n", i, p->pa, p->va);
    }
    fprintf(stderr, "total page cnt: %lu, free: %lu\n",
            static_cast<unsigned long>(__g_cache_map->total_pages),
            static_cast<unsigned long>(__g_cache_map->free_pages));
}
