// Writes of a watch stream that may wait once for room.
#pragma once

#include <chrono>
#include <functional>

#include "brpc/stream.h"
#include "butil/iobuf.h"

namespace moruk::tevo::kv::indexserver {

// How long a full stream may take to make room before the write gives up.
inline constexpr std::chrono::milliseconds kStreamWriteWait{200};

// Writes one frame; when the peer's window is full, waits up to wait for
// room and writes once more. Returns 0, or a negative code after which the
// stream is closed: -13321 (still full), -13327 (closed meanwhile), -13006
// (any other write failure); -13325 for an unexpected wait result, the
// stream left open. before_second_write (tests only) runs after a wait that
// made room, just before the frame is written again.
int BrpcStreamWrite(brpc::StreamId stream_id, const butil::IOBuf& frame,
                    std::chrono::milliseconds wait = kStreamWriteWait,
                    const std::function<void()>& before_second_write = nullptr);

}  // namespace moruk::tevo::kv::indexserver
