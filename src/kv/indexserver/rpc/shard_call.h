// What the key-value and watch front-ends share: the objects they reach the
// shards through, and the road of one call from the RPC thread to the shard's
// worker and back.
#pragma once

#include <cstdint>
#include <memory>

#include "common/router/router.h"
#include "kv/indexserver/scheduler/scheduler.h"
#include "kv/indexserver/service/shard_manager.h"
#include "kv/indexserver/transaction/kv_transaction.h"

namespace google::protobuf {
class Closure;
}  // namespace google::protobuf

namespace tevorpcpb {
class Error;
}  // namespace tevorpcpb

namespace moruk::tevo::kv::indexserver::service {

// The server's parts a front-end needs; all outlive the RPC server that
// calls the front-end.
struct ShardAccess {
    ShardManager* shards = nullptr;
    const common::router::ShardRouter* router = nullptr;
    scheduler::Scheduler* scheduler = nullptr;
};

// One call that found its shard: what the transaction carries.
struct ShardCall {
    int32_t shard_sn = 0;
    int32_t type = 0;
    void* request = nullptr;
    void* response = nullptr;
    tevorpcpb::Error* err = nullptr;
    const char* end_text = "";
    std::shared_ptr<WatchKeyCall> watch_call;
    // The code written when the task never runs because the server stops
    // (refused by the scheduler, or still queued when its worker ended):
    // 13003 or -13003, in the sign convention of the front-end.
    int32_t shutdown_code = 0;
};

// Builds the transaction and queues it to the shard's worker; `done` is the
// call's closure, run once the answer is written. A task the scheduler
// refuses is answered here, before this returns, with shutdown_code and "kv
// server shutdown"; otherwise the worker answers (with the same when the
// task was still queued as the worker ended), and may do so before this
// returns: the caller must not touch the call's controller, request or
// response afterwards.
//
// The transaction's completion writes a failure the shard service left
// unexplained, then sends the reply from the worker. A transaction that
// never ran because the server stops (13003) is answered with
// shutdown_code, in the front-end's own sign, and "kv server shutdown".
void QueueShardCall(const ShardAccess& access, std::shared_ptr<ShardServiceHandler> handler,
                    google::protobuf::Closure* done, ShardCall call);

}  // namespace moruk::tevo::kv::indexserver::service
