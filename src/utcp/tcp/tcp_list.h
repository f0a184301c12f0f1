// Intrusive lists of TCP streams: a head pointer and a pointer to the last
// element's next link; each stream carries its own link (a next pointer and
// a pointer to the link that points at it), so queueing never allocates and
// unlinking is O(1). An all-zero list is empty, so a zeroed manager needs no
// set-up. Only the core's stack thread touches them.
#pragma once

#include "utcp/port/context.h"
#include "utcp/base/core.h"

namespace utcp_list {

// A stream as log lines print it, "%u:%u": its core and its number.
inline uint32_t IdHi(const tcp_stream* s) { return s->id >> 24; }
inline uint32_t IdLo(const tcp_stream* s) { return s->id & 0xffffff; }

// The links of a stream, one per list kind.
inline tcp_stream_link& ControlLink(tcp_stream* s) { return s->send_vars->control_link; }
inline tcp_stream_link& SendLink(tcp_stream* s) { return s->send_vars->send_link; }
inline tcp_stream_link& AckLink(tcp_stream* s) { return s->send_vars->ack_link; }
inline tcp_stream_link& RtoTwLink(tcp_stream* s) { return s->send_vars->rto_tw_link; }
inline tcp_stream_link& TimeoutLink(tcp_stream* s) { return s->send_vars->timeout_link; }

// The last element's next link, or the head for an empty list.
inline tcp_stream** TailLink(utcp_stream_list* l) {
    return l->tail != nullptr ? l->tail : &l->head;
}

template <tcp_stream_link& (*L)(tcp_stream*)>
inline void Append(utcp_stream_list* l, tcp_stream* s) {
    tcp_stream** t = TailLink(l);
    L(s).tqe_next = nullptr;
    L(s).tqe_prev = t;
    *t = s;
    l->tail = &L(s).tqe_next;
}

template <tcp_stream_link& (*L)(tcp_stream*)>
inline void Prepend(utcp_stream_list* l, tcp_stream* s) {
    L(s).tqe_next = l->head;
    L(s).tqe_prev = &l->head;
    if (l->head != nullptr) {
        L(l->head).tqe_prev = &L(s).tqe_next;
    } else {
        l->tail = &L(s).tqe_next;
    }
    l->head = s;
}

// s must be on l.
template <tcp_stream_link& (*L)(tcp_stream*)>
inline void Remove(utcp_stream_list* l, tcp_stream* s) {
    tcp_stream* next = L(s).tqe_next;
    tcp_stream** prev = L(s).tqe_prev;
    if (prev != nullptr) *prev = next;
    if (next != nullptr) {
        L(next).tqe_prev = prev;
    } else {
        l->tail = prev == &l->head ? nullptr : prev;
    }
    L(s).tqe_next = nullptr;
    L(s).tqe_prev = nullptr;
}

// Whether s is the list's last element (its next link is the tail link):
// walks stop after the entry that was last when they began.
template <tcp_stream_link& (*L)(tcp_stream*)>
inline bool IsTailLink(tcp_stream** tail, tcp_stream* s) {
    return tail == &L(s).tqe_next;
}

}  // namespace utcp_list
