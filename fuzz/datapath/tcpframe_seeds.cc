// Seeds of the TCP data-frame reader: streams of sound frames (empty, meta
// only, small, larger than a raw buffer), a header with a wrong magic, frames
// the receiver must refuse, under several read-size schedules.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

using datapath_fuzz::Writer;

std::string Frame(const std::string& meta, const std::string& data, uint32_t magic = 0x5A5AA5A5) {
    Writer w;
    w.U8(3).U8(0).U8(1).U8(0).U16(0x1234).U16(meta.size()).U32(data.size()).U32(magic);
    return w.str() + meta + data;
}

std::string Pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 61);
    return s;
}

}  // namespace

std::vector<std::string> TcpFrameSeeds() {
    const std::vector<std::string> streams = {
        Frame("meta", "data") + Frame("", "") + Frame("m", ""),
        Frame(Pattern(100, 'a'), Pattern(1024, 'b')) + Frame("x", Pattern(1025, 'c')),
        Frame("big", Pattern(5000, 'd')) + Frame("after", "z"),
        Frame("bad", "magic", 0x11111111) + Frame("good", "one"),
        Frame(Pattern(300, 'e'), "meta beyond the room"),
        Frame("", Pattern(64, 'g')) + Frame("h", Pattern(10, 'f')),
    };
    const std::vector<std::vector<uint8_t>> schedules = {{0xFF}, {1}, {3, 0, 7}, {16, 200, 0}, {5, 11, 255, 2}};
    std::vector<std::string> out;
    for (size_t s = 0; s < streams.size(); ++s) {
        for (size_t k = 0; k < schedules.size(); ++k) {
            Writer w;
            // Bit 0: the peer closes at the end; bit 1: an accepted channel.
            w.U8(((s + k) & 1) | ((s + 2 * k) & 2)).U8(schedules[k].size());
            for (uint8_t v : schedules[k]) w.U8(v);
            out.push_back(w.str() + streams[s]);
        }
    }
    // Data beyond any allocator chunk: refused at its header.
    Writer w;
    w.U8(0).U8(1).U8(0xFF).U8(0).U8(0).U8(1).U8(0).U16(0x1234).U16(1).U32(1u << 20).U32(0x5A5AA5A5);
    out.push_back(w.str() + "m");
    // Accepted channels: a sender worker beyond the tables, a foreign port.
    Writer beyond;
    beyond.U8(2).U8(1).U8(0xFF).U8(32).U8(0).U8(1).U8(0).U16(0x1234).U16(1).U32(0).U32(0x5A5AA5A5);
    out.push_back(beyond.str() + "m");
    Writer foreign;
    foreign.U8(2).U8(1).U8(0xFF).U8(1).U8(0).U8(1).U8(0).U16(0x4321).U16(1).U32(0).U32(0x5A5AA5A5);
    out.push_back(foreign.str() + "m" + Frame("next", "x"));
    return out;
}
