// Lookups on four threads while a fifth loads maps of 1, 16 and 1,024 name
// shards in turn: every answer comes from one whole map.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.h"
#include "streamfs/common/fs_map.h"
#include "streamfs/common/fs_map_test_util.h"

namespace moruk::tevo::streamfs {
namespace {

using testing::UniformMap;
using testing::UniformStart;

constexpr uint32_t kSizes[] = {1, 16, 1024};

// The map of version v has kSizes[v % 3] shards; all its versions are v.
uint32_t ShardsOf(uint64_t v) { return kSizes[v % 3]; }

// What a lookup of shard k's start must answer from the map of version v.
bool Consistent(const PathInfo& p, uint32_t k) {
    const uint64_t v = p.map_version;
    const uint32_t n = ShardsOf(v);
    const uint32_t owner = k < n ? k : n - 1;
    return p.fs_version == v && p.shard_version == v && p.mds_id == owner % 8 + 1 &&
           p.addr == "mds-" + std::to_string(v) + "-" + std::to_string(p.mds_id);
}

TEST(FSMapConcurrency, EveryLookupAnswersFromOneWholeMap) {
    // The inode lookups log at debug: keep the run quiet.
    Logger::SetCoreSeverityLvl(severity::warning);
    FSMap map;
    testing::Load(map, UniformMap(ShardsOf(3), 3));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0};
    std::atomic<uint64_t> lookups{0};

    auto reader = [&](uint32_t seed) {
        uint32_t k = seed;
        do {
            k = (k * 2654435761u + 1) % 1100 + 1;  // past the largest map too
            const std::string path = UniformStart(k);
            PathInfo p;
            if (!map.QueryMdsByPath(path, &p) || !Consistent(p, k)) ++bad;
            std::vector<PathInfo> list;
            if (!map.QueryMdsByPathForList(path, &list) || list.empty() ||
                !Consistent(list[0], k)) {
                ++bad;
            }
            for (const auto& e : list) {
                if (e.map_version != list[0].map_version) ++bad;
            }
            PathInfo i;
            if (!map.QueryMdsByInode(uint64_t{k % 8} << 32 | k, &i) ||
                i.shard_version != i.map_version || i.mds_id != k % 8 + 1 ||
                i.addr != "mds-" + std::to_string(i.map_version) + "-" + std::to_string(i.mds_id)) {
                ++bad;
            }
            ++lookups;
        } while (!stop.load());
    };

    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 4; ++t) readers.emplace_back(reader, t * 7 + 1);
    std::thread writer([&] {
        for (uint64_t v = 4; v < 4 + 3 * 40; ++v) {
            const auto resp = testing::MapResponse(UniformMap(ShardsOf(v), v));
            map.DecodeFsMap(&resp);
        }
        stop = true;
    });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GE(lookups.load(), 4u);
    EXPECT_EQ(map.GetMapVersion(), 4u + 3 * 40 - 1);
    Logger::SetCoreSeverityLvl(severity::trace);
}

}  // namespace
}  // namespace moruk::tevo::streamfs
