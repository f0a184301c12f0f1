/*
 * Fills and checks the checksum fields of a message header in place. The sending and receiving
 * paths share HeadCrc and CRC32Data, so one rule decides the covered bytes for both. The
 * BufVectorT overloads split a message into iov[0] and the rest through DataOf, then hand over to
 * the header-plus-slice overloads, which do the work. CheckHeader comes before the first access
 * through Message, and no state is kept between calls.
 */
#include "network/utils/crc_io.h"

#include "common/crc/crc32c.h"
#include "common/crc/sample_crc.h"
#include "common/error/error_code.h"
#include "network/messages/message.h"
#include "network/utils/conversion.h"
#include "tevo_log.h"

namespace moruk::tevo::network {

// Ties the constant to the struct: a field added or resized ahead of version stops the build
// instead of silently shifting the range head_crc covers.
static_assert(offsetof(Message, version) == kHeadCrcOffset);

namespace {

// Only for headers that passed CheckHeader: at least 44 bytes.
uint32_t HeadCrc(const iovec& header) {
    // A 44-byte vector gives 44 - 10 = 34 covered bytes. Below 10 the unsigned subtraction would
    // wrap to a huge length, hence the precondition.
    return common::crc32v(static_cast<const char*>(header.iov_base) + kHeadCrcOffset,
                          static_cast<uint32_t>(header.iov_len - kHeadCrcOffset));
}

// The data vectors of a message as a slice that owns nothing.
common::IOSlice DataOf(const BufVectorT& msg) {
    return msg.iov_num > 1 ? IoVecToIoSlice(msg.iov + 1, msg.iov_num - 1) : common::IOSlice();
}

}  // namespace

uint32_t CRC32Calc(uint32_t seed, const iovec* iov, uint32_t count) {
    if (iov == nullptr) return seed;
    // The result of one vector seeds the next, so the order of the vectors matters but not where
    // the bytes are split.
    for (uint32_t i = 0; i < count; ++i)
        seed = common::crc32c(seed, iov[i].iov_base, static_cast<uint32_t>(iov[i].iov_len));
    return seed;
}

uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data) {
    switch (info.data_crc_method) {
        case kDataCrcSample:
            return common::SampleCrc32v2_1k(data);
        case kDataCrcFull:
            return common::crc32v(data);
        default:
            TEVO_LOG(network_logger, error, "not support crc method: " << info.data_crc_method);
            return 0;
    }
}

void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header) {
    if (!info.enable_head_crc && !info.enable_data_crc) return;
    // Writing into a header too short for its fields would corrupt memory.
    if (const int r = CheckHeader(header); r != 0) {
        TEVO_LOG(network_logger, error, "invalid header, crc not calculated. ret: " << r);
        return;
    }
    auto* msg = static_cast<Message*>(header.iov_base);
    // The length fields lie inside the covered range, so changing them after this line would make
    // head_crc stale.
    if (info.enable_head_crc) msg->head_crc = HeadCrc(header);
    // size(), not empty(): a header-only message's slice holds one empty piece.
    if (info.enable_data_crc && data.size() > 0) msg->data_crc = CRC32Data(info, data);
}

void CalcCrc32Io(const CrcInfo& info, const BufVectorT& msg) {
    if (msg.iov == nullptr || msg.iov_num < 1) return;
    CalcCrc32Io(info, DataOf(msg), msg.iov[0]);
}

int VerifyCrc32Io(const CrcInfo& info, const iovec& header, const common::IOSlice& data) {
    // Reading the length fields of a header that is not one would read past it.
    if (const int r = CheckHeader(header); r != 0) return r;
    const auto* msg = static_cast<const Message*>(header.iov_base);
    // Widened because the field is a single byte, which a log stream would print as a character.
    const unsigned header_len = msg->header_len;
    if (header.iov_len != header_len) {
        TEVO_LOG(network_logger, error,
                 "invalid header length. actual: " << header.iov_len << ", expect: " << header_len);
        return -error::kErrorNetworkHeadLengthIsWrong;
    }
    // Compared at 64 bits: cut to 32, a slice of 2^32 + 100 bytes would match a data_len of 100.
    const uint64_t size = data.size();
    const uint32_t data_len = msg->data_len;
    if (size != data_len) {
        TEVO_LOG(network_logger, error, "invalid data length. actual: " << size << ", expect: " << data_len);
        return -error::kErrorNetworkDataLengthIsWrong;
    }
    if (info.enable_head_crc) {
        const uint32_t calc = HeadCrc(header);
        const uint32_t recorded = msg->head_crc;
        if (calc != recorded) {
            TEVO_LOG(network_logger, error,
                     "msg head error.  calculate crc: " << calc << ", recorded crc: " << recorded);
            return -error::kErrorNetworkHeadCrcIsWrong;
        }
    }
    // Mirrors the sender, which leaves data_crc unset for empty data, so its value means nothing
    // then.
    if (info.enable_data_crc && size > 0) {
        const uint32_t calc = CRC32Data(info, data);
        const uint32_t recorded = msg->data_crc;
        if (calc != recorded) {
            TEVO_LOG(network_logger, error,
                     "msg data error.  calculate crc: " << calc << ", recorded crc: " << recorded);
            return -error::kErrorNetworkDataCrcIsWrong;
        }
    }
    return 0;
}

int VerifyCrc32Io(const CrcInfo& info, const BufVectorT& msg) {
    if (msg.iov == nullptr || msg.iov_num < 1) return -error::kErrorInvalidNetworkHeader;
    return VerifyCrc32Io(info, msg.iov[0], DataOf(msg));
}

}  // namespace moruk::tevo::network
