// The checksums of data-path messages: head_crc over the header vector and
// data_crc over the data after it, filled by senders (CalcCrc32Io) and checked
// with the header's length fields by receivers (VerifyCrc32Io), all under the
// process's one CrcInfo (g_net_option.crc_info). Both ends must run with the
// same settings: a receiver checks whatever its own settings switch on.
//
// CRC-32C from 0, never inverted. head_crc covers the header vector from byte
// 10 (version) to its end, so magic and the two checksum fields lie outside it
// and the order of writing them does not matter. data_crc is "full" (every
// byte) or "sample" (4 bytes at every 1 KiB step plus the last 4 bytes).
//
// Reentrant: only the given header is written; the data is never touched.
// GetLength and the text form of a BufVectorT live in conversion.h, the
// transport's buffer statistics in protocol/allocator.h (protocol::DumpBuf).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "common/buffer/ioslice.h"
#include "network/common/net_option.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

// CrcInfo::data_crc_method.
inline constexpr uint32_t kDataCrcSample = 0;
inline constexpr uint32_t kDataCrcFull = 1;
// head_crc covers the header vector from this byte on.
inline constexpr size_t kHeadCrcOffset = 10;

// The CRC-32C register continued from seed over count vectors in order, each
// length taken as 32 bits; seed for a null array.
uint32_t CRC32Calc(uint32_t seed, const iovec* iov, uint32_t count);

// The data checksum by info.data_crc_method; 0 for empty data. Another method
// logs "not support crc method: " at error and gives 0.
uint32_t CRC32Data(const CrcInfo& info, const common::IOSlice& data);

// Fills head_crc (head switch on) and data_crc (data switch on and at least
// one data byte; empty data leaves data_crc as it is) in place. The header
// length and data length must be set already. A header that fails CheckHeader
// is left alone (logged at error): callers pass only headers they just built.
void CalcCrc32Io(const CrcInfo& info, const common::IOSlice& data, const iovec& header);
// The same for a whole transport message: iov[0] the header, the rest the
// data, looked at in place.
void CalcCrc32Io(const CrcInfo& info, const BufVectorT& msg);

// 0 when the message may be trusted, else the first failure of: a header that
// fails CheckHeader (its code, not logged: the receive callbacks check first),
// header length byte != header vector length -11827, data length field != data
// bytes -11828, head_crc (head switch on) -11815, data_crc (data switch on and
// data present) -11816; the last four logged at error. Nothing is modified.
int VerifyCrc32Io(const CrcInfo& info, const iovec& header, const common::IOSlice& data);
// The same for a received transport message; no vector at all is -11801.
int VerifyCrc32Io(const CrcInfo& info, const BufVectorT& msg);

}  // namespace moruk::tevo::network
