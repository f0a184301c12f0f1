// TCP streams of a core: creation and destruction, the state and
// close-reason names, the events a stream raises towards its socket's epoll
// object, and the debugging dumps. The records are in context.h.
#pragma once

#include <cstdint>

#include "utcp/context.h"

// The names of the TCP states and of the close reasons, by value.
extern const char* const state_str[TCP_ST_COUNT];
extern const char* const close_reason_str[TCP_CLOSE_REASON_COUNT];

// The state's name; "UNKNOWN" for a value outside the table.
const char* TCPStateToString(const tcp_stream* stream);
