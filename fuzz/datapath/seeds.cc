// The starting corpora of the data-path fuzz programs: `datapath_seeds KIND
// DIR` writes KIND's seeds (fsmap, chunkio, tcpframe) into DIR, one file each.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/seed_writer.h"
#include "fuzz_input.h"
#include "streamfs_type.pb.h"

namespace {

using datapath_fuzz::Writer;

// ---------------------------------------------------------------------------
// File-system maps and lookups.

std::string MapBytes(const std::string& name, const std::vector<std::string>& bounds, bool addrs_for_all,
                     bool invalid, int inode_shards) {
    // Ids and versions are fixed or derived from the index, so equal arguments build equal maps.
    // The order of bounds is kept as given, neither sorted nor checked.
    streamfs::FsMapInfo m;
    m.set_fs_name(name);
    m.set_fs_id(0x10003);
    m.set_data_pool_id(0x104);
    m.set_meta_pool_id(5);
    m.set_fs_version(21);
    m.set_map_version(34);
    m.set_is_invalid(invalid);
    // Shards [bounds[i], bounds[i+1]), the last open-ended.
    for (size_t i = 0; i < bounds.size(); ++i) {
        auto* r = m.add_shardrange_list();
        r->set_start(bounds[i]);
        // Each end is the next entry's start, so an unsorted list yields an inverted range:
        // "/fs/m" followed by "/fs/b" gives ["/fs/m", "/fs/b").
        r->set_end(i + 1 < bounds.size() ? bounds[i + 1] : "");
        r->set_version(100 + i);
        r->set_mds_id(static_cast<uint32_t>(i % 3 + 1));
    }
    for (int i = 0; i < inode_shards; ++i) {
        auto* p = m.add_inodeprefix_list();
        // The ids step by 7, leaving gaps: three shards give 0, 7 and 14, so a lookup of 3 matches
        // none.
        p->set_inode_prefix_id(static_cast<uint32_t>(i * 7));
        p->set_mds_id(static_cast<uint32_t>(i % 4 + 1));
        p->set_version(200 + i);
    }
    // Shards name servers up to 3 and inode prefixes up to 4. With only ids 1 and 2 listed, the
    // third entry of either list points at a server that has no address.
    for (uint32_t id = 1; id <= (addrs_for_all ? 4u : 2u); ++id) {
        auto* a = m.add_mds_addr_list();
        a->set_mds_id(id);
        a->set_addr("10.0.0." + std::to_string(id) + ":8" + std::to_string(id));
    }
    // A repeated address: the first one listed is the map's.
    auto* dup = m.add_mds_addr_list();
    dup->set_mds_id(1);
    dup->set_addr("10.9.9.9:1");
    std::string out;
    m.SerializeToString(&out);
    return out;
}

// Appends to the caller's writer and returns that same writer. Each query is an opcode byte and
// its operand: 0 and 1 take a length-prefixed path, 2 a 64-bit inode, 3 a 32-bit prefix. Paths
// must stay under 256 bytes, since Piece8 keeps only the low byte of the length but writes the
// whole string.
Writer& Queries(Writer& w, const std::string& fs) {
    for (const std::string& p : std::vector<std::string>{"/" + fs, "/" + fs + "/", "/" + fs + "/a", "/" + fs + "/d", "/" + fs + "/d/m",
                                 "/" + fs + "/dz", "/" + fs + "/m/x", "/" + fs + "/zz", "/other/a", "//" + fs + "//a",
                                 std::string("/"), std::string()}) {
        w.U8(0).Piece8(p);
        w.U8(1).Piece8(p);
    }
    // The upper halves 7 and 14 equal prefix ids that MapBytes hands out once it has two or three
    // inode shards. The cast comes before the shift because a 32-bit value can't be shifted by 32.
    for (uint64_t ino : {uint64_t{0}, uint64_t{7} << 32 | 5, uint64_t{14} << 32, ~uint64_t{0}}) w.U8(2).U64(ino);
    for (uint32_t prefix : {0u, 7u, 21u, 3u}) w.U8(3).U32(prefix);
    return w;
}

std::vector<std::string> FsMapSeeds() {
    std::vector<std::string> out;
    const std::vector<std::vector<std::string>> tables = {
        {},
        {""},
        {"", "/fs/d", "/fs/d/", "/fs/m"},
        {"", "/fs/b", "/fs/d", "/fs/d/k", "/fs/dz", "/fs/q"},
        {"/fs/m", "/fs/b", ""},  // unsorted
    };
    for (size_t t = 0; t < tables.size(); ++t) {
        for (int variant = 0; variant < 3; ++variant) {
            Writer w;
            // Variant 1 leaves out the addresses of servers 3 and 4; variant 2 differs from 0 only
            // for table 2, where it sets the invalid flag. Table t gets t + 1 inode shards.
            w.Piece16(MapBytes("fs", tables[t], variant != 1, variant == 2 && t == 2, static_cast<int>(t) + 1));
            out.push_back(Queries(w, "fs").str());
        }
    }
    Writer bad;
    // The length prefix is right, but the three bytes are an unfinished varint, so they don't
    // parse as a protobuf message.
    bad.Piece16("\xff\xff\xff");
    out.push_back(Queries(bad, "fs").str());
    return out;
}

// ---------------------------------------------------------------------------
// Chunk-I/O replies (settings bit 0x80: the fuzzer makes lengths and
// checksums right).

std::string Reply(int32_t ret, uint32_t data_len, uint32_t meta_len, uint64_t cdmap, uint32_t ex_len) {
    // Bytes not set below stay zero. Fields are copied in with memcpy because offset 60 is not
    // aligned for a 64-bit value.
    std::string h(80, '\0');
    const uint16_t magic = 0xB59E, version = 1;
    std::memcpy(&h[0], &magic, 2);
    std::memcpy(&h[10], &version, 2);
    h[13] = 6;
    h[17] = 80;
    std::memcpy(&h[48], &ret, 4);
    std::memcpy(&h[52], &data_len, 4);
    std::memcpy(&h[56], &meta_len, 4);
    std::memcpy(&h[60], &cdmap, 8);
    const int32_t no_shard = -1;
    std::memcpy(&h[72], &no_shard, 4);
    std::memcpy(&h[76], &ex_len, 4);
    return h;
}

std::vector<std::string> ChunkIOSeeds() {
    std::vector<std::string> out;
    std::string data(3000, '\0');
    // The pattern repeats every 251 bytes, so the two 1500-byte halves start differently, with 0
    // and 65.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    for (int kind = 0; kind < 4; ++kind) {
        for (uint8_t crc : {0x00, 0x01, 0x03, 0x07}) {
            for (int32_t ret : {0, 5, -12308}) {
                // Kind sits in bits 4 and 5 and crc in the low three, so they can't overlap: kind
                // 2 with crc 3 gives 0xA3.
                const uint8_t settings = static_cast<uint8_t>(0x80 | kind << 4 | crc);
                Writer w;
                // The announced 2990 + 10 bytes equal the 3000 sent. The 2 counts the pieces that
                // follow, so it must change with them.
                w.U8(settings).Piece8(Reply(ret, 2990, 10, 77, 4096)).U8(2).Piece16(data.substr(0, 1500));
                w.Piece16(data.substr(1500));
                out.push_back(w.str());
            }
        }
        Writer skip;
        skip.U8(static_cast<uint8_t>(0xC0 | kind << 4)).Piece8(Reply(0, 4, 4, 1, 9)).U8(1).Piece16("dddmmmm");
        out.push_back(skip.str());
    }
    // Short, foreign and unmade headers.
    Writer shortw;
    // Bit 0x80 is clear here, and the cut at 43 bytes falls before the first length field at
    // offset 52.
    shortw.U8(0x03).Piece8(Reply(0, 0, 0, 0, 0).substr(0, 43)).U8(0);
    out.push_back(shortw.str());
    std::string foreign = Reply(0, 0, 0, 0, 0);
    foreign[0] = 'x';
    Writer fw;
    fw.U8(0x01).Piece8(foreign).U8(0);
    out.push_back(fw.str());
    Writer longer;
    longer.U8(0x81).Piece8(Reply(0, 0, 0, 0, 0) + std::string(40, 'e')).U8(0);
    out.push_back(longer.str());
    return out;
}

}  // namespace

// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another source file.
std::vector<std::string> TcpFrameSeeds();

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s fsmap|chunkio|tcpframe DIR\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    std::vector<std::string> seeds;
    if (kind == "fsmap") seeds = FsMapSeeds();
    else if (kind == "chunkio") seeds = ChunkIOSeeds();
    else if (kind == "tcpframe") seeds = TcpFrameSeeds();
    else return 2;
    // The writer gets an argument list without KIND, so DIR moves from index 2 to 1. An unknown
    // kind has already returned 2 by now, before anything is written.
    char* args[] = {argv[0], argv[2]};
    return moruk::tevo::test::WriteSeeds(2, args, seeds);
}
