// The stream file system's map as a metadata client receives it: arbitrary
// bytes decoded as a serialised map, then lookups by path, by path for a
// listing, by inode number and by inode prefix. Each answer is checked
// against a model that reads the same message by itself: the first address
// and the first inode shard of an id win, a path goes to a shard that holds
// it (and, in a sound table, to the one a plain scan finds), a listing adds
// the following shards under the path, a failed lookup leaves the caller's
// values alone.
//
// Input: u16 length and that many map bytes, then queries: u8 kind (0 path,
// 1 listing, 2 inode number, 3 inode prefix) and its operand (a u8-length
// path, a u64, a u32).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "fuzz_input.h"
#include "streamfs/common/fs_map.h"
#include "streamfs_type.pb.h"
#include "tevo_log.h"

namespace {

using datapath_fuzz::Reader;
using moruk::tevo::streamfs::FSMap;
using moruk::tevo::streamfs::PathInfo;

struct Shard {
    std::string start, end;
    uint64_t version;
    uint32_t mds;
};

class Model {
public:
    explicit Model(const streamfs::FsMapInfo& m) : m_(m) {
        for (const auto& r : m.shardrange_list()) shards_.push_back({r.start(), r.end(), r.version(), r.mds_id()});
    }

    const streamfs::FsMapInfo& info() const { return m_; }
    const std::vector<Shard>& shards() const { return shards_; }

    // The first address listed for mds (false without one).
    bool Addr(uint32_t mds, std::string* addr) const {
        for (const auto& a : m_.mds_addr_list()) {
            if (a.mds_id() == mds) {
                *addr = a.addr();
                return true;
            }
        }
        return false;
    }

    // Whether a path lookup gets past the checks before the shard search.
    bool Routable(const std::string& path) const {
        if (m_.is_invalid() || shards_.empty()) return false;
        size_t b = path.find_first_not_of('/');
        if (b == std::string::npos) return false;
        size_t e = path.find('/', b);
        return path.substr(b, e == std::string::npos ? std::string::npos : e - b) == m_.fs_name();
    }

    // Sorted, contiguous, the last open-ended: the table the search is for.
    bool Sound() const {
        const size_t n = shards_.size();
        if (n <= 1) return true;
        if (!shards_[n - 1].end.empty()) return false;
        for (size_t k = 0; k + 1 < n; ++k) {
            if (!(shards_[k].start < shards_[k].end) || shards_[k].end != shards_[k + 1].start) return false;
        }
        return true;
    }

    // Whether shard k may answer path: it holds it (the last one from its start on;
    // a single shard answers everything).
    bool MayHold(size_t k, const std::string& path) const {
        const size_t n = shards_.size();
        if (n == 1) return true;
        if (k == n - 1) return shards_[k].end.empty() && !(path < shards_[k].start);
        return shards_[k].start <= path && path < shards_[k].end;
    }

    // The shard a plain scan finds in a sound table; n when none.
    size_t Scan(const std::string& path) const {
        for (size_t k = 0; k < shards_.size(); ++k) {
            if (MayHold(k, path)) return k;
        }
        return shards_.size();
    }

    void Expect(const PathInfo& got, uint32_t mds, uint64_t shard_version) const {
        std::string addr;
        DATAPATH_REQUIRE(Addr(mds, &addr));
        DATAPATH_REQUIRE(got.mds_id == mds);
        DATAPATH_REQUIRE(got.addr == addr);
        DATAPATH_REQUIRE(got.shard_version == shard_version);
        DATAPATH_REQUIRE(got.map_version == m_.map_version());
        DATAPATH_REQUIRE(got.fs_version == m_.fs_version());
    }

private:
    const streamfs::FsMapInfo& m_;
    std::vector<Shard> shards_;
};

bool Same(const PathInfo& a, const PathInfo& b) {
    return a.mds_id == b.mds_id && a.shard_version == b.shard_version && a.map_version == b.map_version &&
           a.fs_version == b.fs_version && a.addr == b.addr;
}

PathInfo Sentinel() {
    PathInfo p;
    p.mds_id = 0xDEADBEEF;
    p.addr = "untouched";
    p.shard_version = 7;
    return p;
}

// Which shards a path answer may have come from (index list).
std::vector<size_t> Candidates(const Model& model, const std::string& path, const PathInfo& got) {
    std::vector<size_t> out;
    const auto& shards = model.shards();
    for (size_t k = 0; k < shards.size(); ++k) {
        if (model.MayHold(k, path) && shards[k].mds == got.mds_id && shards[k].version == got.shard_version)
            out.push_back(k);
    }
    return out;
}

void AskPath(FSMap& map, const Model& model, const std::string& path) {
    PathInfo got = Sentinel();
    const bool ok = map.QueryMdsByPath(path, &got);
    if (!ok) {
        DATAPATH_REQUIRE(Same(got, Sentinel()));
    } else {
        DATAPATH_REQUIRE(model.Routable(path));
        DATAPATH_REQUIRE(!Candidates(model, path, got).empty());
        model.Expect(got, got.mds_id, got.shard_version);
    }
    if (model.Routable(path) && model.Sound()) {
        const size_t k = model.Scan(path);
        std::string addr;
        const bool want = k < model.shards().size() && model.Addr(model.shards()[k].mds, &addr);
        DATAPATH_REQUIRE(ok == want);
        if (want) model.Expect(got, model.shards()[k].mds, model.shards()[k].version);
    } else if (!model.Routable(path)) {
        DATAPATH_REQUIRE(!ok);
    }
}

void AskList(FSMap& map, const Model& model, const std::string& path) {
    std::vector<PathInfo> out{Sentinel()};
    const bool ok = map.QueryMdsByPathForList(path, &out);
    DATAPATH_REQUIRE(!out.empty() && Same(out[0], Sentinel()));
    if (!ok) {
        DATAPATH_REQUIRE(out.size() == 1);
        if (!model.Routable(path)) return;
    } else {
        DATAPATH_REQUIRE(model.Routable(path));
        DATAPATH_REQUIRE(out.size() >= 2);
    }
    if (!model.Sound()) {
        if (ok) DATAPATH_REQUIRE(!Candidates(model, path, out[1]).empty());
        return;
    }
    // The owner, then each following shard whose start extends the path.
    const auto& shards = model.shards();
    const size_t k = model.Scan(path);
    std::vector<size_t> want;
    if (k < shards.size()) {
        want.push_back(k);
        for (size_t j = k + 1; j < shards.size(); ++j) {
            const std::string& s = shards[j].start;
            if (s.size() <= path.size() || s.compare(0, path.size(), path) != 0) break;
            want.push_back(j);
        }
    }
    bool addrs = !want.empty();
    std::string addr;
    for (size_t j : want) addrs = addrs && model.Addr(shards[j].mds, &addr);
    DATAPATH_REQUIRE(ok == addrs);
    if (!ok) return;
    DATAPATH_REQUIRE(out.size() == want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) model.Expect(out[i + 1], shards[want[i]].mds, shards[want[i]].version);
}

void AskPrefix(FSMap& map, const Model& model, uint32_t prefix, bool by_inode, uint64_t inode) {
    PathInfo got = Sentinel();
    const bool ok = by_inode ? map.QueryMdsByInode(inode, &got) : map.QueryMdsByInode(prefix, &got);
    // The first inode shard listed for the prefix is the map's.
    const streamfs::InodePrefixInFsMap* first = nullptr;
    for (const auto& p : model.info().inodeprefix_list()) {
        if (p.inode_prefix_id() == prefix) {
            first = &p;
            break;
        }
    }
    std::string addr;
    const bool want = first != nullptr && model.Addr(first->mds_id(), &addr);
    DATAPATH_REQUIRE(ok == want);
    if (ok) {
        model.Expect(got, first->mds_id(), first->version());
    } else {
        DATAPATH_REQUIRE(Same(got, Sentinel()));
    }
    DATAPATH_REQUIRE(map.IsExistInodeShard(prefix) == (first != nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refused lookups log an error each (the map's own choice); nothing
    // here reads the log.
    moruk::tevo::Logger::SetEnabled(false);
    // The schema library prints a line for every string that is not UTF-8.
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quiet;
    Reader in(data, size);
    const std::string bytes = in.Piece16();
    streamfs::FsMapInfo info;
    const bool parsed = info.ParseFromString(bytes);

    FSMap map;
    DATAPATH_REQUIRE(map.FsMapDecodeFromString(bytes) == parsed);
    if (!parsed) info.Clear();
    const Model model(info);

    DATAPATH_REQUIRE(map.GetFsName() == info.fs_name());
    DATAPATH_REQUIRE(map.GetFsID() == static_cast<uint16_t>(info.fs_id()));
    DATAPATH_REQUIRE(map.GetDataPoolID() == static_cast<uint8_t>(info.data_pool_id()));
    DATAPATH_REQUIRE(map.GetMetaPoolID() == static_cast<uint8_t>(info.meta_pool_id()));
    DATAPATH_REQUIRE(map.GetMapVersion() == info.map_version());
    DATAPATH_REQUIRE(map.GetFSVersion() == info.fs_version());
    DATAPATH_REQUIRE(map.GetInvalid() == info.is_invalid());
    DATAPATH_REQUIRE(map.GetNameShardSize() == static_cast<uint32_t>(info.shardrange_list_size()));
    for (const auto& a : info.mds_addr_list()) {
        DATAPATH_REQUIRE(map.IsExistMds(a.mds_id()));
        std::string first;
        model.Addr(a.mds_id(), &first);
        DATAPATH_REQUIRE(map.GetAddrByMdsid(a.mds_id()) == first);
    }

    // A map written out and read back answers the same.
    std::string again;
    DATAPATH_REQUIRE(map.FsMapEncodeToString(&again));
    FSMap copy;
    DATAPATH_REQUIRE(copy.FsMapDecodeFromString(again));
    DATAPATH_REQUIRE(copy.GetNameShardSize() == map.GetNameShardSize());
    DATAPATH_REQUIRE(copy.GetInodeShardSize() == map.GetInodeShardSize());

    std::string dump;
    map.DumpFsMap(&dump);

    for (int queries = 0; !in.empty() && queries < 64; ++queries) {
        switch (in.U8() % 4) {
            case 0: AskPath(map, model, in.Piece8()); break;
            case 1: AskList(map, model, in.Piece8()); break;
            case 2: {
                const uint64_t inode = in.U64();
                AskPrefix(map, model, static_cast<uint32_t>(inode >> 32), true, inode);
                break;
            }
            default: AskPrefix(map, model, in.U32(), false, 0); break;
        }
    }
    return 0;
}
