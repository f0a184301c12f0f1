// Test-only stand-ins for the stream operations the timers and output call
// (destroying a stream, raising its error event) until the stream module
// provides them: each call is recorded, and a destroyed stream is taken off
// every list as the real one does.
#pragma once

#include <vector>

#include "utcp/context.h"

void DestroyTCPStream(utcp_manager* mtcp, tcp_stream* stream);
void RaiseErrorEvent(utcp_manager* mtcp, tcp_stream* stream);

namespace utcp_test {

struct StreamOpsRecord {
    std::vector<tcp_stream*> destroyed;
    std::vector<tcp_stream*> errors;
};
StreamOpsRecord& StreamOps();

}  // namespace utcp_test
