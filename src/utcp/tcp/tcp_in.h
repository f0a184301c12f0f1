// TCP input of a core: the header and checksum tests, the flow lookup and
// the passive open, the replies to segments that belong to no stream, the
// per-stream timestamp and window tests, and the connection state machine
// with acknowledgement processing (the round-trip estimator and congestion
// control) and payload delivery. Nothing is sent from here except resets to
// segments without a stream: everything else is asked of the output lists
// and the timers. Runs on the core's stack thread only.
#pragma once

#include <atomic>
#include <cstdint>

#include "utcp/port/context.h"

struct rte_mbuf;
struct rte_ipv4_hdr;
struct rte_tcp_hdr;

// tcp_init_cwnd (config.h) decides the window a passive open starts with.

// Bounds of the input path.
constexpr uint32_t UTCP_RTO_MIN_MS = 200;  // floor of the deviation terms
constexpr uint8_t UTCP_FAST_RETRANS_DUP_ACKS = 3;
constexpr uint32_t UTCP_TS_MAX_AGE_MS = 2073600000;  // 24 days
// The largest window scale a peer may ask for; a larger one shifts by this.
constexpr uint8_t UTCP_MAX_WSCALE = 14;

// One received TCP segment of the core: ip_len is the IP payload length,
// which the network layer has checked against the packet. The interface is
// not used.
void ProcessTCPPacket(utcp_manager* mtcp, uint32_t cur_ts, int ifidx, rte_mbuf* m,
                      const rte_ipv4_hdr* iph, int ip_len);

// Acknowledgement processing of one segment (the state handlers call it).
void ProcessACK(utcp_manager* mtcp, tcp_stream* stream, uint32_t cur_ts, const rte_tcp_hdr* tcph,
                uint32_t seq, uint32_t ack_seq, uint16_t window, int payloadlen);

// 1 when rcv_nxt moved forward, 0 when not, -1 when the receive queue
// could not be made (the stream is then CLOSED with NO_MEM).
int ProcessTCPPayload(utcp_manager* mtcp, tcp_stream* stream, uint32_t cur_ts, uint8_t* payload,
                      uint32_t seq, int payloadlen);

void Handle_TCP_ST_LISTEN(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* stream,
                          const rte_tcp_hdr* tcph);
void Handle_TCP_ST_ESTABLISHED(utcp_manager* mtcp, uint32_t cur_ts, tcp_stream* stream,
                               const rte_tcp_hdr* tcph, uint32_t seq, uint32_t ack_seq,
                               uint8_t* payload, int payloadlen, uint16_t window);
