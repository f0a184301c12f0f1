// TCP streams of a core: creation and destruction, the state and
// close-reason names, the events a stream raises towards its socket's epoll
// object, and the debugging dumps. The records are in context.h.
#pragma once

#include <cstdint>

#include "utcp/port/context.h"
#include "utcp/stack/epoll.h"

// The names of the TCP states and of the close reasons, by value.
extern const char* const state_str[TCP_ST_COUNT];
extern const char* const close_reason_str[TCP_CLOSE_REASON_COUNT];

// The state's name; "UNKNOWN" for a value outside the table.
const char* TCPStateToString(const tcp_stream* stream);

// The event bits and the stack's queue are event polling's, which sits
// above the stream module: it makes its AddEpollEvent the streams' event
// sink when a core's epoll table is made (utcp_epoll_map_init). Until then
// no epoll object exists and an event has nowhere to go.
using utcp_event_sink = int (*)(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event);
void utcp_set_event_sink(utcp_event_sink sink);
// Hands one event of the socket to the sink: its answer; -1 (dropped)
// without a sink.
int RaiseSocketEvent(epoll_obj* ep, int queue_type, sock_slot* socket, uint32_t event);

// Seeds the calling thread's fallback sequence generator with the time in
// seconds and starts its supply of initial sequence numbers afresh.
void InitializeTCPStreamManager();
// The next initial sequence number of the calling thread: from the kernel's
// random generator (rand_r only when that refuses).
uint32_t TCPInitialSequence();
// A stream's initial sequence number, as RFC 6528 makes it: a keyed hash of
// the four-tuple (a secret of the process from the kernel's random
// generator) plus a clock of 64 ns ticks (the time-stamp counter). Off the
// path it cannot be guessed, and a connection that reuses a four-tuple
// starts after the sequence space of the one before: a peer still holding
// that one in TIME_WAIT takes the new SYN (a random number lands behind it
// half the time; when its timestamp does not tell either, as within the
// same millisecond, the peer answers with an ACK, the SYN is reset and
// waits out its retransmission timeout).
uint32_t TCPInitialSequenceFor(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport);
// A new stream in state LISTEN, in the flow table, with its send queue; null
// when a pool, the table or the send queue fails (nothing stays taken).
// type is not used.
tcp_stream* CreateTCPStream(utcp_manager* mtcp, sock_slot* socket, int type, uint32_t saddr, uint16_t sport,
                            uint32_t daddr, uint16_t dport);
// Unlinks and frees a stream, or only marks it (delay_free) while it is on
// the connect queue.
void DestroyTCPStream(utcp_manager* mtcp, tcp_stream* stream);
// A passively opened stream joins its listener's half-open streams, as
// the newest.
void AddHalfOpen(listen_ctx* l, tcp_stream* stream);
// A half-open stream leaves its listener's count and list (once; nothing
// when its listener has gone).
void ReleaseHalfOpen(utcp_manager* mtcp, tcp_stream* stream);
// A listener that goes lets its half-open streams go (they stay streams of
// no listener).
void DetachHalfOpen(listen_ctx* l);
// Destroys every stream left in the core's flow table: 0, -1 for null.
int DestroyResidueFlows(utcp_manager* mtcp);

void RaiseReadEvent(utcp_manager* mtcp, tcp_stream* stream);
void RaiseWriteEvent(utcp_manager* mtcp, tcp_stream* stream);
void RaiseCloseEvent(utcp_manager* mtcp, tcp_stream* stream);
void RaiseErrorEvent(utcp_manager* mtcp, tcp_stream* stream);

// The stream's fields, at level 2.
void DumpStream(utcp_manager* mtcp, tcp_stream* stream);
