// TCP output. Nothing sends a segment at the moment it decides to: the input
// path, the timers and the application side put a stream on one of three
// lists of its sender (control packets, data, pure ACKs) and record what is
// owed in its send variables; once per turn the stack loop writes the lists.
// One sender per configured interface (in table order) and a global one for
// streams without an output interface. Only the core's stack thread uses
// them.
#pragma once

#include <cstdint>

#include "utcp/port/context.h"

struct rte_mbuf;
struct rte_ipv4_hdr;
struct rte_tcp_hdr;

struct tcp_sender {
    int32_t ifidx;  // -1 for the global sender
    utcp_stream_list control_list;
    utcp_stream_list send_list;
    utcp_stream_list ack_list;
    int32_t control_list_cnt;
    int32_t send_list_cnt;
    int32_t ack_list_cnt;
};

// TCP header flags; TCP_FLAG_WACK never reaches the wire: the segment
// carries snd_nxt - 1, so that the peer answers with its window.
constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_SYN = 0x02;
constexpr uint8_t TCP_FLAG_RST = 0x04;
constexpr uint8_t TCP_FLAG_PSH = 0x08;
constexpr uint8_t TCP_FLAG_ACK = 0x10;
constexpr uint8_t TCP_FLAG_WACK = 0x80;

// EnqueueACK's kinds.
constexpr int ACK_NOW = 0;        // one more pure ACK
constexpr int ACK_AGGREGATE = 1;  // at least one
constexpr int ACK_WACK = 2;       // a window probe

// Option bytes of a segment with and without SYN, with every option (a
// stream leaves out what its peer did not offer).
constexpr int TCP_OPT_SYN_LEN = 20;
constexpr int TCP_OPT_LEN = 12;
// Where the TCP header starts in a buffer from IP output.
constexpr int TCP_HDR_OFFSET = 14 + 20;
// The largest payload of a standalone segment.
constexpr int TCP_STANDALONE_MAX = 1460;
// A window probe is owed once the peer's window has been full this long.
constexpr uint32_t TCP_WACK_AFTER_MS = 500;

// The states in which pure ACKs are sent.
inline bool TCPStateOwesAcks(uint8_t state) {
    return state == TCP_ST_ESTABLISHED || state == TCP_ST_FIN_WAIT_1 ||
           state == TCP_ST_FIN_WAIT_2 || state == TCP_ST_CLOSE_WAIT || state == TCP_ST_TIME_WAIT;
}

// The global sender and one per configured interface; 0 or -1 (logged,
// nothing kept). FreeTCPSenders undoes it (also a partial one).
int InitTCPSenders(utcp_manager* mtcp);
void FreeTCPSenders(utcp_manager* mtcp);
// The stream's sender: the global one unless nif_out names a configured
// interface.
tcp_sender* GetSender(utcp_manager* mtcp, const tcp_stream* cur_stream);

void AddtoControlList(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts);
// Debugging output: the streams on a sender's control list, at level 0.
void DumpControlList(utcp_manager* mtcp, tcp_sender* sender);
void AddtoSendList(utcp_manager* mtcp, tcp_stream* cur_stream);
void EnqueueACK(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts, int opt);
tcp_sender* RemoveFromControlList(utcp_manager* mtcp, tcp_stream* cur_stream);
tcp_sender* RemoveFromSendList(utcp_manager* mtcp, tcp_stream* cur_stream);
tcp_sender* RemoveFromACKList(utcp_manager* mtcp, tcp_stream* cur_stream);

// The list entries handled, at most thresh.
int WriteTCPControlList(utcp_manager* mtcp, tcp_sender* sender, uint32_t cur_ts, int thresh);
int WriteTCPACKList(utcp_manager* mtcp, tcp_sender* sender, uint32_t cur_ts, int thresh);
int WriteTCPDataList(utcp_manager* mtcp, tcp_sender* sender, uint32_t cur_ts, int thresh);

// One segment of a stream, its payload (if any) chained behind the header
// buffer, not copied. The sequence space consumed (0 for a segment without
// payload, SYN or FIN), -1 when the payload does not fit the MSS, -2 when no
// packet buffer is left.
int SendTCPPacket(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts, uint8_t flags,
                  rte_mbuf* payload, uint16_t payloadlen);
// A segment of no stream (RST replies). Addresses and ports in network
// order, seq and ack_seq in host order; the payload is not used. The
// payload length (+1 with SYN or FIN) or -1.
int SendTCPPacketStandalone(utcp_manager* mtcp, uint32_t saddr, uint16_t sport, uint32_t daddr,
                            uint16_t dport, uint32_t seq, uint32_t ack_seq, uint16_t window,
                            uint8_t flags, const uint8_t* payload, uint16_t payloadlen,
                            uint32_t cur_ts, uint32_t echo_ts);

// The segment builders' parts: the option area of a segment with or
// without SYN (timestamp; with SYN also MSS and window scale), and the TCP
// checksum, by the port (TX_TCPIP_CKSUM) when it can, else in software over
// the header of hdrlen bytes and the payload chained behind it (if any).
void utcp_tcp_write_options(uint8_t* opt, bool syn, uint16_t mss, uint32_t tsval, uint32_t tsecr,
                            uint8_t wscale);
// A stream's option area: the timestamp only when ts (the peer offered it,
// or our own SYN offers it), the window scale on a SYN only when ws (both
// SYNs carry it). Answers its length, utcp_tcp_options_len's.
int utcp_tcp_write_stream_options(uint8_t* opt, bool syn, bool ts, bool ws, uint16_t mss,
                                  uint32_t tsval, uint32_t tsecr, uint8_t wscale);
int utcp_tcp_options_len(bool syn, bool ts, bool ws);
void utcp_tcp_fill_checksum(utcp_manager* mtcp, int port, int queue, rte_ipv4_hdr* iph,
                            rte_tcp_hdr* tcph, uint16_t hdrlen, const rte_mbuf* payload,
                            uint16_t payloadlen);

// Cuts the send queue into segments within the congestion and peer windows:
// the data segments sent, -1 when more data waits to enter the queue, -3
// when the window is full or a send failed.
int WriteStreamData(utcp_manager* mtcp, tcp_stream* cur_stream, uint32_t cur_ts);
