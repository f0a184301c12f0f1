// The translation maps and the registration layer, with physical addresses
// presented through the seam (no EAL).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utcp/mem/vtophys.h"

namespace {

constexpr uint64_t M2 = UTCP_MEM_UNIT;
constexpr uint64_t G = 1ULL << 30;
constexpr uint64_t A = 0x7e0000000000ULL;  // never dereferenced: the seam answers for it
// Registered address A + x therefore translates to kPhysBase + x, so the expected values below can
// be written as plain sums.
constexpr uint64_t kPhysBase = 0x4000000000ULL;

// Counts calls through the seam, so a test can prove how many lookups a registration cost and not
// just that its result is right.
int g_lookups = 0;
uint64_t Presented(const void* va) {
    g_lookups++;
    return kPhysBase + (reinterpret_cast<uint64_t>(va) - A);
}

struct Note {
    int action;
    uint64_t vaddr, len;
    bool operator==(const Note& o) const { return action == o.action && vaddr == o.vaddr && len == o.len; }
};
std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "{" << n.action << ", 0x" << std::hex << n.vaddr << ", 0x" << n.len << std::dec << "}";
}

// Appends through ctx and returns 0, because a nonzero result would stop the notifications and
// become the caller's return value. The page size is dropped; the tests compare only action,
// address and length.
int Record(void* ctx, utcp_mem_map*, int action, uint64_t vaddr, size_t len, uint64_t) {
    static_cast<std::vector<Note>*>(ctx)->push_back({action, vaddr, len});
    return 0;
}

// Gives each test the registration map, the physical-address map and a recording map. The physical
// source is set first, so no lookup can reach DPDK, and the recorder is allocated once the
// registration map exists, so it hears of every later run.
class VtophysTest : public ::testing::Test {
protected:
    void SetUp() override {
        jxtcp_vtophys_set_phys_source(Presented);
        ASSERT_EQ(jxtcp_mem_map_init(), 0);
        ASSERT_EQ(jxtcp_vtophys_map_init(), 0);
        recorder_ = utcp_mem_map_alloc(0, Record, &notes_);
        ASSERT_NE(recorder_, nullptr);
    }
    std::vector<Note> notes_;
    utcp_mem_map* recorder_ = nullptr;
};

// A plain TEST, since the fixture's SetUp would create the maps whose absence is checked here.
// Address and length are valid, so -22 can only come from the missing map.
TEST(VtophysBeforeInitTest, AnswersAreHarmless) {
    EXPECT_EQ(jxtcp_vtophys(A), UTCP_VTOPHYS_ERROR);
    EXPECT_EQ(jxtcp_mem_register(A, M2, 0), -22);
    EXPECT_EQ(jxtcp_mem_unregister(A, M2, 0), -22);
}

TEST_F(VtophysTest, RegistrationCountsAndRuns) {
    // Twice registered, once unregistered: still there.
    ASSERT_EQ(jxtcp_mem_register(A, 2 * M2, 0), 0);
    EXPECT_EQ(notes_, (std::vector<Note>{{0, A, 2 * M2}}));
    ASSERT_EQ(jxtcp_mem_register(A, 2 * M2, 0), 0);
    // Both units go from count 1 to 2. Neither is newly registered, so the recorder hears nothing.
    EXPECT_EQ(notes_.size(), 1u);
    // The address lies in the second unit, and its offset of 100 bytes has to survive the
    // translation.
    EXPECT_EQ(jxtcp_vtophys(A + M2 + 100), kPhysBase + M2 + 100);
    ASSERT_EQ(jxtcp_mem_unregister(A, 2 * M2, 0), 0);
    EXPECT_EQ(notes_.size(), 1u);
    EXPECT_EQ(jxtcp_vtophys(A + 100), kPhysBase + 100);
    ASSERT_EQ(jxtcp_mem_unregister(A, 2 * M2, 0), 0);
    EXPECT_EQ(notes_.back(), (Note{1, A, 2 * M2}));
    EXPECT_EQ(jxtcp_vtophys(A + 100), UTCP_VTOPHYS_ERROR);
    EXPECT_EQ(jxtcp_vtophys(A + 3 * M2), UTCP_VTOPHYS_ERROR);

    // The middle unit already there: two runs of one unit each.
    notes_.clear();
    ASSERT_EQ(jxtcp_mem_register(A + M2, M2, 0), 0);
    // Units 0 and 2 go from 0 to 1 while unit 1 goes from 1 to 2. The already registered unit
    // splits the notification into two runs, in ascending order.
    ASSERT_EQ(jxtcp_mem_register(A, 3 * M2, 0), 0);
    EXPECT_EQ(notes_, (std::vector<Note>{{0, A + M2, M2}, {0, A, M2}, {0, A + 2 * M2, M2}}));

    // A range with one unregistered unit: refused, nothing changes.
    notes_.clear();
    // The fourth unit has count 0. The refusal must come before any count is lowered, or the
    // unregistration of three units below would meet wrong counts.
    EXPECT_EQ(jxtcp_mem_unregister(A, 4 * M2, 0), -22);
    EXPECT_TRUE(notes_.empty());
    for (int i = 0; i < 3; i++) EXPECT_EQ(jxtcp_vtophys(A + i * M2), kPhysBase + i * M2) << i;
    // Unregistering all three: the middle one stays (registered twice).
    ASSERT_EQ(jxtcp_mem_unregister(A, 3 * M2, 0), 0);
    EXPECT_EQ(notes_, (std::vector<Note>{{1, A, M2}, {1, A + 2 * M2, M2}}));
    EXPECT_EQ(jxtcp_vtophys(A + M2 + 7), kPhysBase + M2 + 7);

    // A map made now learns of it; freeing a map tells it all is gone.
    std::vector<Note> late_notes;
    utcp_mem_map* late = utcp_mem_map_alloc(0, Record, &late_notes);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late_notes, (std::vector<Note>{{0, A + M2, M2}}));
    utcp_mem_map_free(&late);
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(late_notes.back(), (Note{1, A + M2, M2}));
    // Without a callback: freed without a word.
    utcp_mem_map* plain = utcp_mem_map_alloc(5, nullptr, nullptr);
    ASSERT_EQ(utcp_mem_map_set_translation(plain, A, M2, 9), 0);
    // A map returns the stored value as it is, without adding the offset: A + 1 gives 9, not 10.
    // The next unit was never set and gives the default 5.
    EXPECT_EQ(utcp_mem_map_translate(plain, A + 1), 9u);
    EXPECT_EQ(utcp_mem_map_translate(plain, A + M2), 5u);
    utcp_mem_map_free(&plain);
    EXPECT_EQ(plain, nullptr);
}

TEST_F(VtophysTest, FailingCallbackStopsTheNotificationsNotTheCounts) {
    utcp_mem_map* failing = utcp_mem_map_alloc(
        0, [](void*, utcp_mem_map*, int, uint64_t, size_t, uint64_t) { return -14; }, nullptr);
    ASSERT_EQ(jxtcp_mem_register(A + M2, M2, 0), -14);
    // Units 0 and 2 form two separate runs and the callback already fails on the first. The counts
    // still become 1, 2, 1, which the unregistrations below rely on.
    EXPECT_EQ(jxtcp_mem_register(A, 3 * M2, 0), -14);
    utcp_mem_map_free(&failing);
    // Every unit of the range is counted: unregistering it works.
    EXPECT_EQ(jxtcp_mem_unregister(A, 3 * M2, 0), 0);
    EXPECT_EQ(jxtcp_mem_unregister(A + M2, M2, 0), 0);
    // The two calls above took the middle unit from 2 to 0, so a third has nothing left to remove.
    EXPECT_EQ(jxtcp_mem_unregister(A + M2, M2, 0), -22);
}

TEST_F(VtophysTest, OneGibibytePageFillsAllItsUnitsFromOneLookup) {
    utcp_mem_map* map = utcp_mem_map_alloc(UTCP_VTOPHYS_ERROR, nullptr, nullptr);
    // Cleared right before the call, so that only lookups made by this notification are counted.
    g_lookups = 0;
    ASSERT_EQ(jxtcp_vtophys_notify(nullptr, map, 0, A, G, G), 0);
    EXPECT_EQ(g_lookups, 1);
    // A 1 GiB page holds 512 units of 2 MiB, and each gets its own address derived from the single
    // lookup: unit 5 lies 10 MiB after kPhysBase.
    for (uint64_t k = 0; k < 512; k++) {
        ASSERT_EQ(utcp_mem_map_translate(map, A + k * M2), kPhysBase + k * M2) << k;
    }
    EXPECT_EQ(utcp_mem_map_translate(map, A + G), UTCP_VTOPHYS_ERROR);
    ASSERT_EQ(jxtcp_vtophys_notify(nullptr, map, 1, A, G, G), 0);
    EXPECT_EQ(utcp_mem_map_translate(map, A + 5 * M2), UTCP_VTOPHYS_ERROR);
    // Page sizes and alignments that do not fit.
    EXPECT_EQ(jxtcp_vtophys_notify(nullptr, map, 0, A, G, 4096), -22);
    // A + M2 is aligned to 2 MiB but not to the 1 GiB page size passed with it.
    EXPECT_EQ(jxtcp_vtophys_notify(nullptr, map, 0, A + M2, G, G), -22);
    EXPECT_EQ(jxtcp_vtophys_notify(nullptr, map, 0, A, M2 + 4096, 0), -22);
    utcp_mem_map_free(&map);
}

TEST_F(VtophysTest, AddressesFromTwoToTheFortyEightAreRefused) {
    // The last entry is the topmost unit of the 64-bit space. Its address plus M2 wraps to 0, so a
    // check of the end alone would let it through.
    const uint64_t high[] = {UTCP_MEM_USER_LIMIT, UTCP_MEM_USER_LIMIT + M2, ~0ULL - M2 + 1};
    utcp_mem_map* map = utcp_mem_map_alloc(77, nullptr, nullptr);
    for (uint64_t a : high) {
        SCOPED_TRACE(a);
        EXPECT_EQ(jxtcp_mem_register(a, M2, 0), -22);
        EXPECT_EQ(jxtcp_mem_unregister(a, M2, 0), -22);
        EXPECT_EQ(utcp_mem_map_set_translation(map, a, M2, 0), -22);
        EXPECT_EQ(utcp_mem_map_clear_translation(map, a, M2), -22);
        // A lookup has no error code to return, so a refused address reads as the map's default.
        EXPECT_EQ(utcp_mem_map_translate(map, a), 77u);
        EXPECT_EQ(jxtcp_vtophys(a), UTCP_VTOPHYS_ERROR);
        EXPECT_EQ(jxtcp_vtophys_notify(nullptr, map, 0, a, M2, 0), -22);
    }
    // A range that runs past the limit.
    EXPECT_EQ(jxtcp_mem_register(UTCP_MEM_USER_LIMIT - M2, 2 * M2, 0), -22);
    EXPECT_EQ(utcp_mem_map_set_translation(map, UTCP_MEM_USER_LIMIT - M2, 2 * M2, 0), -22);
    // The last unit below the limit is still valid, and 2^48 - 1, read next, is its final byte.
    EXPECT_EQ(utcp_mem_map_set_translation(map, UTCP_MEM_USER_LIMIT - M2, M2, 3), 0);
    EXPECT_EQ(utcp_mem_map_translate(map, UTCP_MEM_USER_LIMIT - 1), 3u);
    // Not in whole units.
    EXPECT_EQ(jxtcp_mem_register(A + 4096, M2, 0), -22);
    EXPECT_EQ(jxtcp_mem_register(A, M2 / 2, 0), -22);
    utcp_mem_map_free(&map);
}

}  // namespace
