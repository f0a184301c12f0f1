#define UTCP_LOG_UNIT "tcp_stream.c"
#include "utcp/tcp_stream.h"

// Kept exactly as the management interface and log readers know them,
// misspelt established state included.
const char* const state_str[TCP_ST_COUNT] = {
    "TCP_ST_CLOSED",      "TCP_ST_LISTEN",     "TCP_ST_SYN_SENT",  "TCP_ST_SYN_RCVD",
    "TCP_ST_ESTABILSHED", "TCP_ST_FIN_WAIT_1", "TCP_ST_FIN_WAIT_2", "TCP_ST_CLOSE_WAIT",
    "TCP_ST_CLOSING",     "TCP_ST_LAST_ACK",   "TCP_ST_TIME_WAIT",
};

const char* const close_reason_str[TCP_CLOSE_REASON_COUNT] = {
    "NOT_CLOSED", "CLOSE", "CLOSED", "CONN_FAIL", "CONN_LOST", "RESET", "NO_MEM", "DENIED", "TIMEDOUT",
};

const char* TCPStateToString(const tcp_stream* stream) {
    if (stream == nullptr || stream->state >= TCP_ST_COUNT) return "UNKNOWN";
    return state_str[stream->state];
}
