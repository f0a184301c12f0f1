// State of a controller that the library's call paths share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brpc/controller.h"
#include "brpc/stream.h"

namespace brpc::details {

struct CallState;
class Socket;

inline constexpr int64_t kUnsetTimeout = INT64_MIN;
inline constexpr int kUnsetRetry = INT32_MIN;

struct ControllerData {
    int error_code = 0;
    std::string error_text;
    int64_t timeout_ms = kUnsetTimeout;
    int max_retry = kUnsetRetry;
    int retried_count = 0;
    uint64_t log_id = 0;
    bool has_log_id = false;
    butil::EndPoint remote_side;
    butil::EndPoint local_side;
    int64_t begin_time_us = 0;
    int64_t latency_us = 0;
    bool close_connection = false;  // server side
    // Server side: the listening address, which prefixes error texts.
    std::string server_address;
    // Streams: the client's stream carried by the call / the server's
    // accepted stream, and the caller's settings as received by the server.
    uint64_t request_stream = UINT64_MAX;
    uint64_t response_stream = UINT64_MAX;
    bool has_remote_stream = false;
    int64_t remote_stream_id = 0;
    bool remote_need_feedback = false;
    bool remote_writable = false;
    std::weak_ptr<Socket> socket;  // server side: the call's connection
    // Client side: the call in flight (kept alive by its own events).
    std::shared_ptr<CallState> call;
};

inline ControllerData& Data(Controller* c) { return ControllerAccess::Get(c); }

}  // namespace brpc::details
