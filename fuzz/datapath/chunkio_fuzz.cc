// The chunk-I/O reply path as the chunk client runs it on a received
// message: the header check, the checksum and length check, the copy of the
// 80-byte reply block, then the reply taken into a replicated read, an
// erasure-coded read, an erasure-coded read with a temporary extent, or an
// erasure-coded append. Every buffer is its own allocation of exactly its
// length, so a read past one is reported; every answer is checked against a
// model that reads the bytes by itself (its own CRC-32C, bit by bit).
//
// Input: u8 settings (checksum switches, method, record kind, skip-data
// flag, whether to make the lengths and checksums right), u8 header length
// and the header bytes, u8 data piece count (at most 4) and each piece
// (u16 length, bytes).
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer/ioslice.h"
#include "fuzz_input.h"
#include "network/messages/message.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "store/client/common/chunkserverclient/chunk_io_codec.h"
#include "store/client/common/chunkserverclient/chunk_io_msg.h"
#include "tevo_log.h"

namespace moruk::tevo::network {
// The transport's lending of received vectors to a slice is not what is
// fuzzed: here a plain loan of the same memory, owning nothing.
common::IOSlice IoVecToIoSlice(const iovec* iov, int n) {
    common::IOSlice s;
    for (int i = 0; i < n; ++i) {
        if (iov[i].iov_len > 0) s.append_user_data(iov[i].iov_base, iov[i].iov_len, [](void*) {}, nullptr);
    }
    return s;
}
}  // namespace moruk::tevo::network

namespace {

using datapath_fuzz::Reader;
namespace net = moruk::tevo::network;
namespace cc = moruk::tevo::store::cc;
using moruk::tevo::common::IOSlice;

uint32_t ModelCrc(uint32_t crc, const std::string& bytes) {
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}

// 4 bytes at every 1 KiB step while a whole sample fits before the end,
// then the last 4; all of it when 4 bytes or fewer.
uint32_t ModelSampleCrc(const std::string& d) {
    if (d.empty()) return 0;
    if (d.size() <= 4) return ModelCrc(0, d);
    std::string picked;
    size_t off = 0;
    do {
        picked += d.substr(off, 4);
        off += 1024;
    } while (off + 4 < d.size());
    picked += d.substr(d.size() - 4);
    return ModelCrc(0, picked);
}

template <class T>
T At(const std::string& b, size_t off) {
    T v{};
    if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

template <class T>
void Put(std::string* b, size_t off, T v) {
    if (off + sizeof(T) <= b->size()) std::memcpy(&(*b)[off], &v, sizeof(T));
}

// A buffer of exactly its bytes.
struct Buffer {
    explicit Buffer(const std::string& s) : mem(new char[s.size() ? s.size() : 1]), len(s.size()) {
        std::memcpy(mem.get(), s.data(), s.size());
    }
    iovec iov() const { return {mem.get(), len}; }
    std::unique_ptr<char[]> mem;
    size_t len;
};

int ModelCheckHeader(const std::string& h) {
    if (h.size() < 44) return -11803;
    if (At<uint16_t>(h, 0) != net::kMsgMagic) return -11830;
    if (At<uint16_t>(h, 10) == 0) return -11831;
    const uint8_t type = At<uint8_t>(h, 13);
    if (type == 0 || type > 36) return -11833;
    return 0;
}

int ModelVerify(const net::CrcInfo& info, const std::string& h, const std::string& data) {
    if (const int r = ModelCheckHeader(h); r != 0) return r;
    if (At<uint8_t>(h, 17) != h.size()) return -11827;
    if (At<uint32_t>(h, 18) != data.size()) return -11828;
    if (info.enable_head_crc && ModelCrc(0, h.substr(10)) != At<uint32_t>(h, 2)) return -11815;
    if (info.enable_data_crc && !data.empty()) {
        uint32_t want = 0;
        if (info.data_crc_method == net::kDataCrcFull) want = ModelCrc(0, data);
        if (info.data_crc_method == net::kDataCrcSample) want = ModelSampleCrc(data);
        if (want != At<uint32_t>(h, 6)) return -11816;
    }
    return 0;
}

struct Before {
    std::string data, meta;
    uint32_t data_length, meta_length, extent_length;
    uint64_t cdmap_ver;
    int32_t ret;
    bool responded;
};

Before Snap(const cc::SingleChunkIORequest& r) {
    return {r.data_.to_string(), r.meta_.to_string(), r.data_length_, r.meta_length_, r.GetExtentLength(),
            r.cdmap_ver_, r.ret_, r.responded_};
}

void CheckRead(const std::string& h, const net::ChunkIOReply& reply, const IOSlice& payload,
               const std::string& payload_bytes, uint8_t kind, bool skip_data) {
    cc::ECSingleChunkIORequest ec;
    cc::SingleChunkIORequest rep;
    cc::SingleChunkIORequest* req = &rep;
    const bool erasure_coded = kind != 0;
    if (erasure_coded) {
        ec.req_type_ = kind == 2 ? 3 : 2;
        ec.extent_length_ = 77;
        req = &ec;
    }
    req->io_flag_ = skip_data ? net::kIOFlagSkipData : 0;
    req->data_.append("pre-data");
    req->meta_.append("pre-meta");
    req->data_length_ = 11;
    req->meta_length_ = 12;
    req->cdmap_ver_ = 13;
    req->ret_ = 5;
    const Before was = Snap(*req);

    const bool took = cc::TakeReadReply(reply, payload, erasure_coded, req);
    const int32_t wire_ret = At<int32_t>(h, 48);
    const int32_t ret = wire_ret > 0 ? -wire_ret : wire_ret;
    const uint32_t data_len = At<uint32_t>(h, 52), meta_len = At<uint32_t>(h, 56);
    const bool lengths_ok = uint64_t{data_len} + meta_len == payload_bytes.size();
    if (ret == 0 && !lengths_ok) {
        // Refused: the record stays as it was.
        DATAPATH_REQUIRE(!took);
        const Before now = Snap(*req);
        DATAPATH_REQUIRE(now.data == was.data && now.meta == was.meta);
        DATAPATH_REQUIRE(now.ret == was.ret && now.responded == was.responded);
        DATAPATH_REQUIRE(now.cdmap_ver == was.cdmap_ver && now.data_length == was.data_length);
        return;
    }
    DATAPATH_REQUIRE(took);
    DATAPATH_REQUIRE(req->ret_ == ret);
    DATAPATH_REQUIRE(req->responded_);
    std::string data = was.data, meta = was.meta;
    if (ret == 0) {
        if (!skip_data) data += payload_bytes.substr(0, data_len);
        meta += payload_bytes.substr(data_len, meta_len);
    }
    DATAPATH_REQUIRE(req->data_.to_string() == data);
    DATAPATH_REQUIRE(req->meta_.to_string() == meta);
    const bool ec_fields = erasure_coded && ret == 0;
    // An erasure-coded read may keep the asked lengths or take the reply's;
    // any other record keeps them.
    DATAPATH_REQUIRE(req->data_length_ == was.data_length || (ec_fields && req->data_length_ == data_len));
    DATAPATH_REQUIRE(req->meta_length_ == was.meta_length || (ec_fields && req->meta_length_ == meta_len));
    DATAPATH_REQUIRE(req->cdmap_ver_ == (ec_fields ? At<uint64_t>(h, 60) : was.cdmap_ver));
    const bool extent = ec_fields && kind == 2;
    DATAPATH_REQUIRE(req->GetExtentLength() == (extent ? At<uint32_t>(h, 76) : was.extent_length));
}

void CheckAppend(const std::string& h, const net::ChunkIOReply& reply) {
    cc::ECSingleChunkIORequest req;
    req.data_.append("append data");
    req.ret_ = 9;
    const int32_t got = cc::TakeECAppendReply(reply, &req);
    const int32_t wire_ret = At<int32_t>(h, 48);
    DATAPATH_REQUIRE(got == (wire_ret > 0 ? -wire_ret : wire_ret));
    DATAPATH_REQUIRE(req.cdmap_ver_ == At<uint64_t>(h, 60));
    DATAPATH_REQUIRE(req.responded_);
    DATAPATH_REQUIRE(req.data_.to_string() == "append data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    // Refusals log an error each; nothing here reads the log.
    moruk::tevo::Logger::SetEnabled(false);
    Reader in(input, size);
    const uint8_t settings = in.U8();
    net::CrcInfo info;
    info.enable_head_crc = (settings & 0x01) != 0;
    info.enable_data_crc = (settings & 0x02) != 0;
    info.data_crc_method = (settings >> 2) & 0x03;  // 2 and 3: methods that do not exist
    const uint8_t kind = (settings >> 4) & 0x03;    // 0 replicated, 1 EC, 2 EC extent, 3 EC append
    const bool skip_data = (settings & 0x40) != 0;
    const bool make_right = (settings & 0x80) != 0;

    std::string h = in.Piece8();
    std::vector<std::string> pieces(in.U8() % 5);
    std::string data;
    for (std::string& p : pieces) {
        p = in.Piece16();
        data += p;
    }
    if (make_right && h.size() >= 44) {
        Put<uint8_t>(&h, 17, static_cast<uint8_t>(h.size()));
        Put<uint32_t>(&h, 18, static_cast<uint32_t>(data.size()));
        if (h.size() == sizeof(net::ChunkIOReply) && At<int32_t>(h, 48) == 0) {
            // A successful read whose lengths add up: split the payload.
            const uint32_t data_len = At<uint32_t>(h, 52) % (data.size() + 1);
            Put<uint32_t>(&h, 52, data_len);
            Put<uint32_t>(&h, 56, static_cast<uint32_t>(data.size() - data_len));
        }
        uint32_t dcrc = info.data_crc_method == net::kDataCrcFull ? ModelCrc(0, data) : ModelSampleCrc(data);
        if (info.data_crc_method > 1) dcrc = 0;
        if (!data.empty()) Put<uint32_t>(&h, 6, dcrc);
        Put<uint32_t>(&h, 2, ModelCrc(0, h.substr(10)));
    }

    Buffer header(h);
    std::vector<Buffer> bufs;
    std::vector<iovec> iov{header.iov()};
    for (const std::string& p : pieces) {
        bufs.emplace_back(p);
        iov.push_back(bufs.back().iov());
    }
    const BufVectorT msg{iov.data(), static_cast<int>(iov.size())};

    DATAPATH_REQUIRE(net::CheckHeader(iov[0]) == ModelCheckHeader(h));
    const int verified = net::VerifyCrc32Io(info, msg);
    DATAPATH_REQUIRE(verified == ModelVerify(info, h, data));
    if (make_right && ModelCheckHeader(h) == 0) DATAPATH_REQUIRE(verified == 0);

    net::ChunkIOReply reply;
    std::memset(static_cast<void*>(&reply), 0xA5, sizeof(reply));
    const bool read = net::ReadChunkIOReply(iov[0], &reply);
    DATAPATH_REQUIRE(read == (h.size() == sizeof(net::ChunkIOReply)));
    if (!read) {
        for (size_t i = 0; i < sizeof(reply); ++i)
            DATAPATH_REQUIRE(reinterpret_cast<const unsigned char*>(&reply)[i] == 0xA5);
        return 0;
    }
    DATAPATH_REQUIRE(std::memcmp(&reply, h.data(), sizeof(reply)) == 0);

    // The client takes replies that passed the checks; the record steps
    // must hold for any block all the same.
    const IOSlice payload = net::IoVecToIoSlice(iov.data() + 1, static_cast<int>(iov.size()) - 1);
    if (kind == 3) {
        CheckAppend(h, reply);
    } else {
        CheckRead(h, reply, payload, data, kind, skip_data);
    }
    return 0;
}
