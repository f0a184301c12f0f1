// Test-only stand-ins for the calls TCP input makes that the stream module
// and TCP output do not provide yet (stream creation, the event raisers
// other than the error event, the accept-queue enqueue, the receive-queue
// calls, the acknowledged-bytes release, the standalone reply): each call
// is recorded. Linked beside tcp_stream_standin_test_util.cc.
#pragma once

#include <cstdint>
#include <vector>

#include "utcp/context.h"

namespace utcp_test {

struct StandaloneReply {
    uint32_t saddr, daddr;
    uint16_t sport, dport;
    uint32_t seq, ack_seq;
    uint8_t flags;
};

struct TcpInRecord {
    std::vector<StandaloneReply> replies;
    std::vector<tcp_stream*> reads, writes, closes;
    uint32_t released = 0;  // bytes passed to dequeue_retrans_queue
    std::vector<tcp_stream*> enqueued;  // onto an accept queue
    int enqueue_rc = 0;                 // what StreamEnqueue answers
    // What CreateTCPStream hands out (once; null: no stream to be had): its
    // addresses are set, its state is LISTEN and it goes into the flow table.
    tcp_stream* next_stream = nullptr;
};
TcpInRecord& TcpInCalls();

}  // namespace utcp_test
