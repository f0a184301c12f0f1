#define UTCP_LOG_UNIT "tcp_util.c"
#include "utcp/tcp/tcp_util.h"

#include <cstdio>
#include <cstring>

#include "utcp/base/utcp_clock.h"

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One step of the option walk. At opts[i]: the kind, and for kinds other
// than end and no-op the option's length, which is at least 2 and fits the
// area; false when the walk ends here.
struct TcpOption {
    uint8_t kind;
    int len;
};
bool NextOption(const uint8_t* opts, int len, int i, TcpOption* out) {
    if (i >= len) return false;
    out->kind = opts[i];
    if (out->kind == TCP_OPT_END) return false;
    if (out->kind == TCP_OPT_NOP) {
        out->len = 1;
        return true;
    }
    if (i + 1 >= len) return false;
    out->len = opts[i + 1];
    return out->len >= 2 && out->len <= len - i;
}

// The length each known kind must have to be read.
bool HasItsLength(const TcpOption& o) {
    switch (o.kind) {
        case TCP_OPT_MSS: return o.len == TCP_OPT_MSS_LEN;
        case TCP_OPT_WSCALE: return o.len == TCP_OPT_WSCALE_LEN;
        case TCP_OPT_SACK_PERMIT: return o.len == TCP_OPT_SACK_PERMIT_LEN;
        case TCP_OPT_TIMESTAMP: return o.len == TCP_OPT_TIMESTAMP_LEN;
        default: return false;
    }
}

}  // namespace

void ParseTCPOptions(tcp_stream* stream, uint32_t cur_ts, const uint8_t* opts, int len) {
    tcp_send_vars* sv = stream->send_vars;
    tcp_recv_vars* rv = stream->recv_vars;
    uint32_t mss = 0;
    bool saw_mss = false;
    bool saw_wscale = false;
    TcpOption o;
    for (int i = 0; NextOption(opts, len, i, &o); i += o.len) {
        if (!HasItsLength(o)) continue;
        const uint8_t* v = opts + i + 2;
        switch (o.kind) {
            case TCP_OPT_MSS:
                mss = Be16(v);
                saw_mss = true;
                break;
            case TCP_OPT_WSCALE:
                sv->wscale_peer = v[0] < TCP_MAX_WSCALE ? v[0] : TCP_MAX_WSCALE;
                saw_wscale = true;
                break;
            case TCP_OPT_SACK_PERMIT: stream->sack_permit = 1; break;
            case TCP_OPT_TIMESTAMP:
                stream->saw_timestamp = 1;
                rv->ts_recent = Be32(v);
                rv->ts_last_ts_upd = cur_ts;
                rv->ts_recent_wall_ms = static_cast<uint32_t>(utcp_wall_ms());
                break;
        }
    }
    // Windows are scaled only when both SYNs carry the option: a peer that
    // offered none reads our windows unscaled.
    if (!saw_wscale) {
        sv->wscale_me = 0;
        sv->wscale_peer = 0;
    }
    // A SYN without MSS means the default; a tiny one would leave no payload
    // room (eff_mss 0 divides by zero and sends empty segments).
    if (!saw_mss) mss = TCP_DEFAULT_MSS;
    // Nor may a peer make segments larger than our own MTU allows.
    if (sv->mss != 0 && mss > sv->mss) mss = sv->mss;
    if (mss < TCP_MIN_PEER_MSS) mss = TCP_MIN_PEER_MSS;
    sv->mss = static_cast<uint16_t>(mss);
    sv->eff_mss = static_cast<uint16_t>(mss - TCP_TIMESTAMP_ROOM);
    if (!sv->tso_on) sv->tso_seg_size = sv->eff_mss;
}

int ParseTCPTimestamp(const tcp_stream*, tcp_timestamp* ts, const uint8_t* opts, int len) {
    TcpOption o;
    for (int i = 0; NextOption(opts, len, i, &o); i += o.len) {
        if (o.kind == TCP_OPT_TIMESTAMP && HasItsLength(o)) {
            ts->ts_val = Be32(opts + i + 2);
            ts->ts_ref = Be32(opts + i + 6);
            return 1;
        }
    }
    return 0;
}

void PrintTCPOptions(const uint8_t* opts, int len) {
    for (int i = 0; i < len; i++) printf("%u ", opts[i]);
    printf("\n");
    TcpOption o;
    for (int i = 0; NextOption(opts, len, i, &o); i += o.len) {
        printf("Option: %d", o.kind);
        printf(", length: %d", o.len);
        if (HasItsLength(o)) {
            const uint8_t* v = opts + i + 2;
            if (o.kind == TCP_OPT_MSS) {
                printf(", MSS: %u", Be16(v));
            } else if (o.kind == TCP_OPT_SACK_PERMIT) {
                printf(", SACK permit");
            } else if (o.kind == TCP_OPT_TIMESTAMP) {
                uint32_t val, ref;
                memcpy(&val, v, 4);
                memcpy(&ref, v + 4, 4);
                printf(", TSval: %u, TSref: %u", val, ref);
            } else if (o.kind == TCP_OPT_WSCALE) {
                printf(", Wscale: %u", v[0]);
            }
        }
        printf("\n");
    }
}

namespace {

// The one's-complement sum of len bytes as 16-bit words in memory order (an
// odd last byte padded with zero), not yet folded. 32-bit words go into a
// 64-bit sum, which cannot carry out below 2^32 words; two sums over
// alternate halves of each 16 bytes keep the adds independent.
uint64_t RawSum(const void* data, size_t len, uint64_t sum) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t a = sum, b = 0;
    while (len >= 16) {
        uint32_t w[4];
        memcpy(w, p, 16);
        a += w[0];
        b += w[1];
        a += w[2];
        b += w[3];
        p += 16;
        len -= 16;
    }
    uint64_t s = a + b;
    while (len >= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        s += w;
        p += 4;
        len -= 4;
    }
    if (len >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        s += w;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        uint16_t w = 0;
        memcpy(&w, p, 1);
        s += w;
    }
    return s;
}

uint16_t Fold(uint64_t s) {
    s = (s & 0xffffffffULL) + (s >> 32);
    s = (s & 0xffffffffULL) + (s >> 32);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// The pseudo-header: both addresses as stored, the protocol and the TCP
// length, each as a network-order word.
uint64_t PseudoSum(uint32_t saddr, uint32_t daddr, uint32_t tcp_len) {
    uint64_t s = static_cast<uint64_t>(saddr) + daddr;
    uint16_t proto = 6, length = static_cast<uint16_t>(tcp_len);
    // Network-order words read as memory-order words.
    s += static_cast<uint16_t>(proto << 8 | proto >> 8);
    s += static_cast<uint16_t>(length << 8 | length >> 8);
    return s;
}

}  // namespace

uint16_t TCPCalcChecksum(const uint16_t* buf, uint16_t len, uint32_t saddr, uint32_t daddr) {
    return static_cast<uint16_t>(~Fold(RawSum(buf, len, PseudoSum(saddr, daddr, len))));
}

uint16_t TCPCalcChecksumNew(const uint16_t* hdr, uint16_t hdr_len, const uint16_t* payload, uint16_t payload_len,
                            uint32_t saddr, uint32_t daddr) {
    uint64_t s = PseudoSum(saddr, daddr, static_cast<uint32_t>(hdr_len) + payload_len);
    // The header ends on a word boundary (a multiple of 4), so the payload's
    // words line up as if contiguous.
    s = RawSum(hdr, hdr_len, s);
    s = RawSum(payload, payload_len, s);
    return static_cast<uint16_t>(~Fold(s));
}
