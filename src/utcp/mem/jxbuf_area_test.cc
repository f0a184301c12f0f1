// Four 1 GiB areas in the bed (jxbuf_bed.h), with physical layouts
// presented through the seam: files, placement, groups, the queries, the
// layout file, attach mode and a refused second primary. The 4 GiB are
// populated once, so the cases share one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_internal.h"

namespace {

constexpr uint64_t G = JXBUF_GIB;
constexpr uint64_t T = 4 * G;
constexpr uint64_t kLo = JXBUF_VA_BASE + T;
constexpr const char* kLayout = "/var/run/dpdk/jxbuf_conf";

struct HeapSpan {
    uint32_t start, length, group;
};

std::vector<HeapSpan> HeapSpans() {
    std::vector<HeapSpan> out;
    for (uint32_t i = 0; i < JXBUF_HEAP_LISTS; i++) {
        jxbuf_list* head = &__g_cache_map->heap.lists[i];
        for (jxbuf_list* it = head->next; it != head; it = it->next) {
            jxbuf_span* s = JXBUF_CONTAINER(it, jxbuf_span, node);
            out.push_back({s->start, s->length, s->group});
        }
    }
    std::sort(out.begin(), out.end(), [](const HeapSpan& a, const HeapSpan& b) { return a.start < b.start; });
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

template <typename V>
void Put(std::string* s, size_t at, V v) {
    memcpy(&(*s)[at], &v, sizeof(v));
}

TEST(JxbufAreaTest, FourAreasPlacedGroupedAndShared) {
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");

    // One physically contiguous run: eight spans of 8192 pages in group 0.
    EXPECT_EQ(utcp_test::InChild([]() -> std::string {
                  utcp_test::PresentAreas(G, {8 * G, 9 * G, 10 * G, 11 * G});
                  if (jxbuf_init(0, T, nullptr) != 0) return "jxbuf_init failed";
                  std::vector<HeapSpan> spans = HeapSpans();
                  if (spans.size() != 8) return "spans: " + std::to_string(spans.size());
                  for (const HeapSpan& s : spans) {
                      if (s.length != 8192 || s.group != 0) return "span at " + std::to_string(s.start);
                  }
                  return "";
              }),
              "");

    // Descending physical addresses with gaps between them.
    utcp_test::PresentAreas(G, {10 * G, 8 * G, 6 * G, 4 * G});
    utcp_test::WaitingChild attach([]() -> std::string {
        if (jxbuf_init(JXBUF_INIT_ATTACH, T, nullptr) != 0) return "attach failed";
        if (jxbuf_get_mem_cnt() != 4) return "areas: " + std::to_string(jxbuf_get_mem_cnt());
        volatile char* p = reinterpret_cast<volatile char*>(g_hp_conf.areas[2].va);
        if (p[12345] != 0x5A) return "the primary's write is not seen";
        p[54321] = static_cast<char>(0xA5);
        return jxbuf_get_phy(g_hp_conf.areas[2].va + 7) == 8 * G + 7 ? "" : "physical address differs";
    });
    utcp_test::WaitingChild second([]() -> std::string {
        int rc = jxbuf_init(0, T, nullptr);
        return rc == -2 ? "" : "a second primary got " + std::to_string(rc);
    });
    // A longer file left by an earlier start: the new one has no tail of it.
    {
        std::ofstream old(kLayout, std::ios::binary);
        old << std::string(1000, 'x');
    }

    ASSERT_EQ(jxbuf_init(0, T, nullptr), 0);
    ASSERT_EQ(jxbuf_get_mem_cnt(), 4);
    for (int i = 0; i < 4; i++) {
        struct stat st;
        std::string f = "/dev/hugepages/jxbuf_" + std::to_string(i);
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), G) << f;
    }

    // Ascending physical order at ascending addresses of the second window.
    const char* files[] = {"jxbuf_3", "jxbuf_2", "jxbuf_1", "jxbuf_0"};
    for (uint16_t i = 0; i < 4; i++) {
        const jxbuf_hp_area& a = g_hp_conf.areas[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(a.index, i);
        EXPECT_EQ(a.pa, (4 + 2 * i) * G);
        EXPECT_EQ(a.va, kLo + i * G);
        EXPECT_EQ(a.init_va, 0u);
        EXPECT_EQ(std::string(a.path), std::string("/dev/hugepages/") + files[i]);
    }
    uint64_t layout[10] = {0};
    uint64_t size = 0;
    ASSERT_EQ(jxbuf_get_mem_layout(layout, 4, &size), 0);
    EXPECT_EQ(size, G);
    EXPECT_EQ(layout[2], kLo + G);
    EXPECT_EQ(layout[3], 6 * G);
    EXPECT_EQ(jxbuf_get_mem_layout(layout, 0, &size), -1);
    EXPECT_EQ(jxbuf_get_mem_layout(layout, 5, &size), -1);
    EXPECT_EQ(jxbuf_get_mem_layout(nullptr, 1, &size), -1);
    EXPECT_EQ(jxbuf_get_mem_layout(layout, 1, nullptr), -1);

    // Four separate areas: groups 0 to 3, two spans each.
    std::vector<HeapSpan> spans = HeapSpans();
    ASSERT_EQ(spans.size(), 8u);
    for (size_t i = 0; i < spans.size(); i++) {
        EXPECT_EQ(spans[i].start, 8192 * i);
        EXPECT_EQ(spans[i].length, 8192u);
        EXPECT_EQ(spans[i].group, i / 2);
    }

    // The window's bounds.
    struct Range {
        uint64_t addr, len;
        int in;
    };
    const Range ranges[] = {
        {kLo, 1, 1},          {kLo - 1, 1, 0},         {kLo - 1, 2, 0},     {kLo + T - 1, 1, 1},
        {kLo + T - 1, 2, 0},  {kLo + T, 1, 0},          {kLo, T, 1},         {kLo, T + 1, 0},
        {kLo + 5, 0, 0},      {0, 1, 0},                {JXBUF_VA_BASE, 1, 0}, {kLo + 1, ~0ULL, 0},
    };
    for (const Range& r : ranges) {
        EXPECT_EQ(is_jxbuf_mem(r.addr, r.len), r.in) << std::hex << r.addr << " " << r.len;
    }
    uint64_t in_page = kLo + G + 5 * JXBUF_PAGE_SIZE + 100;
    EXPECT_EQ(jxbuf_get_phy(in_page), 6 * G + 5 * JXBUF_PAGE_SIZE + 100);
    EXPECT_EQ(jxbuf_get_phy(kLo + T - 1), 10 * G + G - 1);
    int local = 0;
    EXPECT_EQ(jxbuf_get_phy(reinterpret_cast<uint64_t>(&local)), 0u);
    EXPECT_EQ(jxbuf_get_phy(kLo + T), 0u);
    EXPECT_EQ(jxbuf_get_phy(JXBUF_VA_BASE), 0u);

    // The layout file, byte for byte.
    std::string want(280, '\0');
    Put<uint16_t>(&want, 0, 4);
    Put<int16_t>(&want, 2, g_hp_conf.node);
    Put<uint64_t>(&want, 8, G);
    Put<uint64_t>(&want, 16, reinterpret_cast<uint64_t>(g_hp_conf.areas));
    for (int i = 0; i < 4; i++) {
        size_t r = 24 + 64 * i;
        Put<uint16_t>(&want, r, i);
        Put<uint64_t>(&want, r + 8, kLo + i * G);
        Put<uint64_t>(&want, r + 16, (4 + 2 * i) * G);
        std::string path = std::string("/dev/hugepages/") + files[i];
        memcpy(&want[r + 32], path.data(), path.size());
    }
    EXPECT_EQ(ReadFile(kLayout), want);

    // Attach mode in a child that had no areas: the same memory.
    volatile char* area2 = reinterpret_cast<volatile char*>(kLo + 2 * G);
    area2[12345] = 0x5A;
    area2[54321] = 0;
    EXPECT_EQ(attach.Result(), "");
    EXPECT_EQ(area2[54321], static_cast<char>(0xA5));
    // A second primary while this one lives.
    EXPECT_EQ(second.Result(), "");

    // Blocks of different groups stay apart even when their pages are
    // adjacent; within a group they merge.
    std::map<uint32_t, void*> by_start;
    for (int i = 0; i < 16; i++) {
        void* p = jxbuf_malloc(256 * 1024 * 1024);
        ASSERT_NE(p, nullptr);
        by_start[jxbuf_page_get(reinterpret_cast<uint64_t>(p))->page_no] = p;
    }
    ASSERT_EQ(jxbuf_malloc(JXBUF_SMALL_MAX + 1), nullptr);
    jxbuf_free(by_start.at(12288));
    jxbuf_free(by_start.at(16384));
    jxbuf_free(by_start.at(8192));
    spans = HeapSpans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 8192u);
    EXPECT_EQ(spans[0].length, 8192u);
    EXPECT_EQ(spans[0].group, 0u);
    EXPECT_EQ(spans[1].start, 16384u);
    EXPECT_EQ(spans[1].length, 4096u);
    EXPECT_EQ(spans[1].group, 1u);
}

bool Exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Set-ups that must fail: links in place of the files, a mapping in the
// window's way, a layout file that lists other areas than the attaching
// process has.
TEST(JxbufAreaTest, RefusedSetUps) {
    ASSERT_EQ(utcp_test::EnterJxbufBed(), "");
    utcp_test::PresentAreas(G, {4 * G});
    auto init_gives = [](int flags, int want) {
        return [flags, want]() -> std::string {
            int rc = jxbuf_init(flags, G, nullptr);
            return rc == want ? "" : "jxbuf_init gave " + std::to_string(rc);
        };
    };

    ASSERT_EQ(symlink("/run/dpdk/victim-area", "/dev/hugepages/jxbuf_0"), 0);
    EXPECT_EQ(utcp_test::InChild(init_gives(0, -2)), "");
    EXPECT_FALSE(Exists("/run/dpdk/victim-area"));
    ASSERT_EQ(unlink("/dev/hugepages/jxbuf_0"), 0);

    ASSERT_EQ(symlink("/run/dpdk/victim-layout", kLayout), 0);
    EXPECT_EQ(utcp_test::InChild(init_gives(0, -2)), "");
    EXPECT_FALSE(Exists("/run/dpdk/victim-layout"));
    ASSERT_EQ(unlink(kLayout), 0);

    // Something mapped inside the second window: the area cannot go there.
    EXPECT_EQ(utcp_test::InChild([&]() -> std::string {
                  void* at = reinterpret_cast<void*>(JXBUF_VA_BASE + G + 4096 * 16);
                  void* p = mmap(at, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                  if (p != at) return "cannot map in the window";
                  return init_gives(0, -2)();
              }),
              "");

    // A layout that lists two areas, for a process of one.
    EXPECT_EQ(utcp_test::InChild(init_gives(0, 0)), "");
    std::string layout = ReadFile(kLayout);
    ASSERT_EQ(layout.size(), 24u + 64u);
    Put<uint16_t>(&layout, 0, 2);
    layout += layout.substr(24, 64);
    {
        std::ofstream f(kLayout, std::ios::binary | std::ios::trunc);
        f << layout;
    }
    const char* err_path = "/run/dpdk/attach-stderr";
    EXPECT_EQ(utcp_test::InChild([&]() -> std::string {
                  int fd = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  if (fd < 0 || dup2(fd, 2) < 0) return "cannot redirect stderr";
                  return init_gives(JXBUF_INIT_ATTACH, -2)();
              }),
              "");
    EXPECT_NE(ReadFile(err_path).find("jxbuf config /var/run/dpdk/jxbuf_conf lists 2 areas"),
              std::string::npos)
        << ReadFile(err_path);
}

}  // namespace
