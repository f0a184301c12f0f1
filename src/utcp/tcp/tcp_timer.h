// The TCP timers of a core: the retransmission-timeout wheel (3000 slots of
// one millisecond and an overflow slot for deadlines 3 s or more ahead), the
// time-wait list (in order of expiry) and the idle-timeout list (least
// recently active first). Times are the turn's cur_ts in milliseconds,
// compared in serial arithmetic. Only the core's stack thread touches them;
// the stack loop runs the three checks once per turn, each with a batch
// limit.
#pragma once

#include <atomic>
#include <cstdint>

#include "utcp/config/config.h"
#include "utcp/base/core.h"

struct tcp_stream;

constexpr uint32_t RTO_HASH = 3000;          // wheel slots of 1 ms; the overflow slot is RTO_HASH
constexpr uint32_t RTO_RESORT_SLOTS = 1000;  // the overflow slot is re-sorted this often
constexpr uint8_t TCP_MAX_RTX = 16;
constexpr uint32_t TCP_MAX_BACKOFF = 7;
// The largest timeout a backoff gives (about 12 days): deadlines stay well
// inside serial arithmetic's half range.
constexpr uint32_t TCP_RTO_CEIL = 1u << 30;

struct rto_hashstore {
    uint32_t rto_now_idx;  // slot of rto_now_ts, 0 .. RTO_HASH - 1
    uint32_t rto_now_ts;
    utcp_stream_list rto_list[RTO_HASH + 1];
};

// tcp_max_syn_retry (config.h) bounds the SYN retransmissions.

// Whether a is before b in serial arithmetic.
inline bool TCP_TS_BEFORE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A new empty wheel on the caller's NUMA socket (DPDK's heap, "rto"), or
// null (logged); DestroyRTOHashstore frees it.
rto_hashstore* InitRTOHashstore();
void DestroyRTOHashstore(rto_hashstore* store);

// Arms the stream's timer at its ts_rto. cur_ts is the turn's time: an empty
// wheel starts again from it.
void AddtoRTOList(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts);
void RemoveFromRTOList(utcp_manager* mtcp, tcp_stream* cur_stream);
// Forward progress: the count of retransmissions starts again, and the timer
// is re-armed from cur_ts while sequence space is outstanding.
void UpdateRetransmissionTimer(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts);

void AddtoTimewaitList(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts);
void RemoveFromTimewaitList(utcp_manager* mtcp, tcp_stream* cur_stream);

void AddtoTimeoutList(utcp_manager* mtcp, tcp_stream* cur_stream);
void RemoveFromTimeoutList(utcp_manager* mtcp, tcp_stream* cur_stream);
void UpdateTimeoutList(utcp_manager* mtcp, tcp_stream* cur_stream);

// The per-turn checks; each handles at most thresh streams and leaves the
// rest for the next turn.
void CheckRtmTimeout(utcp_manager* mtcp, uint32_t cur_ts, int thresh);
void CheckTimewaitExpire(utcp_manager* mtcp, uint32_t cur_ts, int thresh);
void CheckConnectionTimeout(utcp_manager* mtcp, uint32_t cur_ts, int thresh);

// One retransmission timeout of a stream taken off the wheel.
void HandleRTO(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* cur_stream);
