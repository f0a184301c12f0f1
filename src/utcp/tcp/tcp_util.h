// The TCP option walk of a SYN or SYN-ACK, the timestamp option of any
// segment, and the TCP checksums over the IPv4 pseudo-header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utcp/port/context.h"

// The MSS a peer is given when its SYN names none, and the least one taken
// from a peer (below it the payload room would vanish under the options).
constexpr uint16_t TCP_DEFAULT_MSS = 536;
constexpr uint16_t TCP_MIN_PEER_MSS = 88;
// The largest window shift: a peer's larger one is taken as 14 (a window
// shifted further would not fit 32 bits, and a shift of 32 or more is
// undefined).
constexpr uint8_t TCP_MAX_WSCALE = 14;
// Room the timestamp option takes in every segment.
constexpr uint16_t TCP_TIMESTAMP_ROOM = 12;

constexpr uint8_t TCP_OPT_END = 0;
constexpr uint8_t TCP_OPT_NOP = 1;
constexpr uint8_t TCP_OPT_MSS = 2;
constexpr uint8_t TCP_OPT_WSCALE = 3;
constexpr uint8_t TCP_OPT_SACK_PERMIT = 4;
constexpr uint8_t TCP_OPT_TIMESTAMP = 8;
constexpr uint8_t TCP_OPT_MSS_LEN = 4;
constexpr uint8_t TCP_OPT_WSCALE_LEN = 3;
constexpr uint8_t TCP_OPT_SACK_PERMIT_LEN = 2;
constexpr uint8_t TCP_OPT_TIMESTAMP_LEN = 10;

// TSval and TSecr in host order.
struct tcp_timestamp {
    uint32_t ts_val;
    uint32_t ts_ref;
};

// Reads the options of a SYN or SYN-ACK into the stream: MSS (default 536,
// at most the stream's own mss, at least 88; eff_mss and, without TSO, tso_seg_size follow), window
// scale (at most 14), SACK-permitted, timestamp. The walk stops at the end-of-list kind,
// at a length byte below 2 and at an option running past the area; a known
// kind of another length is skipped by its length. Nothing outside
// [opts, opts + len) is read.
void ParseTCPOptions(tcp_stream* stream, uint32_t cur_ts, const uint8_t* opts, int len);
// 1 with the first timestamp option's values, 0 when there is none.
int ParseTCPTimestamp(const tcp_stream* stream, tcp_timestamp* ts, const uint8_t* opts, int len);
// The bytes, then one line per option, on standard output.
void PrintTCPOptions(const uint8_t* opts, int len);

// The checksum of a TCP segment of len bytes between two addresses (network
// order), ready to store; over a received segment with its checksum field
// it is 0 when the segment is intact.
uint16_t TCPCalcChecksum(const uint16_t* buf, uint16_t len, uint32_t saddr, uint32_t daddr);
// The same over a header (length a multiple of 4) and a payload kept apart,
// as if they were contiguous.
uint16_t TCPCalcChecksumNew(const uint16_t* hdr, uint16_t hdr_len, const uint16_t* payload, uint16_t payload_len,
                            uint32_t saddr, uint32_t daddr);
