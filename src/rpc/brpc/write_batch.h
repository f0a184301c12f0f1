// This library's own addition, not in brpc: answers sent in a row by one
// thread that is not an event thread (a service's own worker completing
// several calls in one pass) leave in one write per connection.
#pragma once

namespace brpc {

// While one lives on a thread, the answers (and stream answer frames) that
// thread queues wait in their connection's queue; when the outermost ends,
// each connection sends what it holds in one write. Hold one only around
// work that does not wait: what it holds waits with it. Stream data and
// client requests are never held.
class ScopedWriteBatch {
public:
    ScopedWriteBatch();
    ~ScopedWriteBatch();
    ScopedWriteBatch(const ScopedWriteBatch&) = delete;
    ScopedWriteBatch& operator=(const ScopedWriteBatch&) = delete;
};

}  // namespace brpc
