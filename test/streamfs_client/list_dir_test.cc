// The directory listing through the client's blocking ListDir against the
// simulated metadata servers: pages and their starts per shard, names and
// their byte order, the forms of a directory path, failures ending the
// listing while other pages are under way, malformed entries, a large
// directory, and a shard split while a listing runs.
#include "streamfs/client/co_list_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/namespace_test_util.h"
#include "streamfs/client/perf.h"

namespace moruk::tevo::streamfs::client {
namespace {

namespace sfs = ::streamfs;
using testing::CountLogLines;
using testing::kGetMap;
using testing::kNsPerMs;
using testing::WaitFor;
using tools::Mds;

constexpr int kWarning = 3;
constexpr const char* kList = "DealListRequest";

class ListDirTest : public testing::NamespaceTest {
protected:
    void SetPageSize(uint64_t n) {
        OnClient([&] { settings_->configs->sfs_client_max_list_count = n; });
    }
    // List calls that have ended on the client thread (each leaves one
    // latency sample).
    uint64_t ListCallsEnded() {
        uint64_t n = 0;
        OnClient([&] { n = ThreadPerf::GetCounter("mds_list_lat")->Samples(); });
        return n;
    }
    // The next count list answers of server wait for ReleaseWithheld.
    void HoldLists(tools::SimServer server, uint32_t count) {
        tools::SimFault hold;
        hold.server = server;
        hold.method = kList;
        hold.withhold = true;
        hold.count = count;
        sim_.AddFault(hold);
    }
    void Create(const std::string& full, sfs::FSMetaType type = sfs::FILE) {
        ASSERT_TRUE(sim_.CreatePath(full, type)) << full;
    }
    static std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path);
        return out;
    }
    // (server, shard version) → the starts of its pages, in order.
    std::map<std::pair<uint32_t, uint64_t>, std::vector<std::string>> Starts() const {
        std::map<std::pair<uint32_t, uint64_t>, std::vector<std::string>> out;
        for (const auto& [server, req] : Requests<sfs::ListRequest>(kList)) {
            out[{server.id, req.info().shard_ver().ver()}].push_back(req.start());
        }
        return out;
    }
};

TEST_F(ListDirTest, PagesPerShardWithTheirStartsAndAFullPageCostsOneMore) {
    SetPageSize(2);
    Create("DBFS/d", sfs::DIR);
    // Shard 0: 3 entries (a full page, then a short one); shard 1: exactly 2
    // (a full page, then an empty one); shard 2: 1.
    for (const char* p : {"DBFS/d/a", "DBFS/d/b", "DBFS/d/h0", "DBFS/d/i", "DBFS/d/q"}) Create(p);
    Create("DBFS/d/c", sfs::DIR);
    sim_.ClearCalls();
    std::vector<DirEntry> entries;
    ASSERT_EQ(client_->ListDir(fs_id_, "d", entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "b", "c", "h0", "i", "q"}));
    EXPECT_EQ(entries[2].type, sfs::DIR);
    EXPECT_EQ(entries[0].type, sfs::FILE);

    const auto reqs = Requests<sfs::ListRequest>(kList);
    ASSERT_EQ(reqs.size(), 5u);
    for (const auto& [server, req] : reqs) {
        EXPECT_EQ(req.dir_path(), "DBFS/d");
        EXPECT_EQ(req.max_count(), 2u);
        EXPECT_EQ(req.info().shard_ver().type(), sfs::NAME_SHARD_VERSION);
    }
    std::multiset<std::vector<std::string>> by_shard;
    for (const auto& [key, starts] : Starts()) by_shard.insert(starts);
    EXPECT_EQ(by_shard, (std::multiset<std::vector<std::string>>{
                            {"", "DBFS/d/b"}, {"", "DBFS/d/i"}, {""}}));
    // The first pass asks every shard at once, the second only the two with
    // full pages.
    EXPECT_EQ(reqs[0].second.start(), "");
    EXPECT_EQ(reqs[1].second.start(), "");
    EXPECT_EQ(reqs[2].second.start(), "");
}

TEST_F(ListDirTest, NamesAreSortedByByteAndEveryFormOfTheDirectoryListsTheSame) {
    for (const char* p : {"DBFS/a0", "DBFS/B", "DBFS/a", "DBFS/\xc3\xa9", "DBFS/Z"}) Create(p);
    Create("DBFS/x", sfs::DIR);
    Create("DBFS/x/y", sfs::DIR);
    for (const char* p : {"DBFS/x/y/2", "DBFS/x/y/10", "DBFS/x/y/1"}) Create(p);
    const std::vector<std::string> root = {"B", "Z", "a", "a0", "x", "\xc3\xa9"};
    for (const char* form : {"", "/", "///"}) {
        std::vector<DirEntry> entries;
        ASSERT_EQ(client_->ListDir(fs_id_, form, entries), 0) << "'" << form << "'";
        EXPECT_EQ(Names(entries), root) << "'" << form << "'";
    }
    for (const char* form : {"x/y", "x/y/", "/x/y", "x//y"}) {
        std::vector<DirEntry> entries;
        const int32_t r = client_->ListDir(fs_id_, form, entries);
        if (std::string(form) == "x//y") {
            EXPECT_NE(r, 0) << "an inner double slash is kept, and the server refuses it";
            continue;
        }
        ASSERT_EQ(r, 0) << form;
        EXPECT_EQ(Names(entries), (std::vector<std::string>{"1", "10", "2"})) << form;
    }
    const auto reqs = Requests<sfs::ListRequest>(kList);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].second.dir_path(), "DBFS");
}

TEST_F(ListDirTest, AFailingShardEndsTheListingWhileOtherPagesAreUnderWay) {
    SetPageSize(2);
    Create("DBFS/d", sfs::DIR);
    for (const char* p : {"DBFS/d/a", "DBFS/d/h1", "DBFS/d/q"}) Create(p);
    // Both pages of mds 1 are held back; mds 2's page fails.
    HoldLists(Mds(1), 2);
    tools::SimFault fail;
    fail.server = Mds(2);
    fail.method = kList;
    fail.code = error::kErrorDiretoryIsNotExist;
    fail.count = 1;
    sim_.AddFault(fail);
    test::LogCapture log;
    std::vector<DirEntry> entries;
    EXPECT_EQ(client_->ListDir(fs_id_, "d", entries), error::kErrorDiretoryIsNotExist);
    // The listing did not wait for the others.
    ASSERT_TRUE(sim_.WaitWithheld(2, std::chrono::seconds(20)));
    EXPECT_EQ(CountLogLines(log, kWarning, ") from shardNamesShard(mds_id=2"), 1u);
    // The held pages come in after the end; their calls write into their
    // own page lists (the sanitizer sees any write into the ended listing).
    sim_.ReleaseWithheld();
    ASSERT_TRUE(WaitFor([&] { return ListCallsEnded() == sim_.CallCount(kList); }));
    entries.clear();
    ASSERT_EQ(client_->ListDir(fs_id_, "d", entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "h1", "q"}));
}

TEST_F(ListDirTest, AnEntryWithoutANameIsSkippedWithAWarning) {
    Create("DBFS/d", sfs::DIR);
    Create("DBFS/d/a");
    sim_.InjectShortListEntry(1);
    test::LogCapture log;
    std::vector<DirEntry> entries;
    ASSERT_EQ(client_->ListDir(fs_id_, "d", entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a"}));
    EXPECT_EQ(CountLogLines(log, kWarning, "returned entry 'DBFS/d' without a name. Skipped."), 1u);
}

TEST_F(ListDirTest, AFullPageThatDoesNotAdvanceEndsTheListing) {
    SetPageSize(2);
    Create("DBFS/d", sfs::DIR);
    for (const char* p : {"DBFS/d/a", "DBFS/d/b", "DBFS/d/c"}) Create(p);
    // Every answer of the listing is the first page again.
    sim_.RepeatListPages(20);
    sim_.ClearCalls();
    test::LogCapture log;
    std::vector<DirEntry> entries;
    EXPECT_EQ(client_->ListDir(fs_id_, "d", entries), error::kErrorTargetMdsIsError);
    // The three shards once, then shard 0 from "DBFS/d/b" once.
    EXPECT_EQ(sim_.CallCount(kList), 4u);
    EXPECT_EQ(CountLogLines(log, 4, "gave a full page ending at 'DBFS/d/b', not after its start 'DBFS/d/b'"), 1u);
    sim_.RepeatListPages(0);
}

TEST_F(ListDirTest, APageSizeOfZeroIsTakenAsOne) {
    SetPageSize(0);
    Create("DBFS/d", sfs::DIR);
    Create("DBFS/d/a");
    Create("DBFS/d/b");
    sim_.ClearCalls();
    test::LogCapture log;
    std::vector<DirEntry> entries;
    ASSERT_EQ(client_->ListDir(fs_id_, "d", entries), 0);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(CountLogLines(log, kWarning, "sfs_client_max_list_count is 0"), 1u);
    // Shard 0: a, b, then the empty page; shards 1 and 2: one empty page each.
    const auto reqs = Requests<sfs::ListRequest>(kList);
    EXPECT_EQ(reqs.size(), 5u);
    for (const auto& [server, req] : reqs) EXPECT_EQ(req.max_count(), 1u);
}

TEST_F(ListDirTest, TheLowThirtyTwoBitsOfThePageSizeAreUsed) {
    SetPageSize((uint64_t{1} << 32) | 3);
    Create("DBFS/d", sfs::DIR);
    sim_.ClearCalls();
    std::vector<DirEntry> entries;
    ASSERT_EQ(client_->ListDir(fs_id_, "d", entries), 0);
    for (const auto& [server, req] : Requests<sfs::ListRequest>(kList)) EXPECT_EQ(req.max_count(), 3u);
}

TEST_F(ListDirTest, TenThousandEntriesOverThreeShardsAreEachListedOnce) {
    SetPageSize(700);
    Create("DBFS/d", sfs::DIR);
    std::vector<std::string> want;
    for (int i = 0; i < 10000; ++i) {
        // Spread over the three shards: names from 'a' to 'x'.
        const std::string name = std::string(1, static_cast<char>('a' + i % 24)) + std::to_string(i);
        Create("DBFS/d/" + name);
        want.push_back(name);
    }
    std::sort(want.begin(), want.end());
    sim_.ClearCalls();
    std::vector<DirEntry> entries;
    ASSERT_EQ(client_->ListDir(fs_id_, "d", entries), 0);
    EXPECT_EQ(Names(entries), want);
    std::set<uint32_t> servers;
    for (const auto& [server, req] : Requests<sfs::ListRequest>(kList)) servers.insert(server.id);
    EXPECT_EQ(servers, (std::set<uint32_t>{1, 2}));
}

TEST_F(ListDirTest, AShardSplitDuringTheListingRefreshesAndRerunsCleanly) {
    SetPageSize(2);
    Create("DBFS/d", sfs::DIR);
    for (const char* p : {"DBFS/d/a", "DBFS/d/b", "DBFS/d/c", "DBFS/d/e", "DBFS/d/i"}) Create(p);
    HoldLists(Mds(1), 2);
    auto f = Async([&] {
        std::vector<DirEntry> entries;
        const int32_t r = client_->ListDir(fs_id_, "d", entries);
        if (r != 0) return r;
        return Names(entries) == std::vector<std::string>{"a", "b", "c", "e", "i"} ? 0 : -1;
    });
    // The first pages of shards 0 and 2 are held.
    ASSERT_TRUE(sim_.WaitWithheld(2, std::chrono::seconds(20)));
    // Shard 0 splits at d/c: the next page carries an old shard version.
    ASSERT_TRUE(sim_.SplitNameShard("DBFS", "DBFS/d/c", 2));
    const uint64_t gets = sim_.CallCount(kGetMap);
    sim_.ReleaseWithheld();
    ASSERT_TRUE(WaitFor([&] { return Paused(); }));
    clock_.Advance(1000 * kNsPerMs);
    EXPECT_EQ(f.get(), 0) << "each entry once, sorted";
    EXPECT_EQ(sim_.CallCount(kGetMap), gets + 1);
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
