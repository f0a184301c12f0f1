#include "kv/indexserver/rpc/shard_call.h"

#include <functional>
#include <memory>

#include <google/protobuf/service.h>

#include "common/perf_clock.h"
#include "kv/indexserver/service/shard_execute_task.h"
#include "service_rpc.pb.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver::service {

namespace {

// What the answer needs until the completion runs: one allocation, owned
// by the transaction's completion and freed when it runs (exactly once, by
// CommitTransaction).
struct PendingReply {
    google::protobuf::Closure* done;
    tevorpcpb::Error* err;
    const char* end_text;
    int32_t shutdown_code;
    // Freed once the reply is out; the shard service is done with it by then.
    std::shared_ptr<WatchKeyCall> call;
};

// A single pointer, so the completion holds it without an allocation of its own.
struct ReplyCompletion {
    PendingReply* reply;

    void operator()(int status, int /*count_a*/, int /*count_b*/, void* /*data*/) const {
        std::unique_ptr<PendingReply> owned(reply);
        TEVO_LOG(index_logger, info, owned->end_text << status);
        tevorpcpb::Error* err = owned->err;
        if (status == -error::kErrorKvServerShutdown && owned->shutdown_code != 0 &&
            err->code() == 0) {
            err->set_code(owned->shutdown_code);
            err->set_msg("kv server shutdown");
        } else if (status != 0 && err->code() == 0) {
            err->set_code(status);
            err->set_msg("Unknown Error occured");
        }
        owned->done->Run();
    }
};

}  // namespace

void QueueShardCall(const ShardAccess& access, std::shared_ptr<ShardServiceHandler> handler,
                    google::protobuf::Closure* done, ShardCall call) {
    auto* txn = new KvTransaction;
    txn->shard_sn = call.shard_sn;
    txn->type = call.type;
    txn->request = call.request;
    txn->response = call.response;
    txn->completion = ReplyCompletion{new PendingReply{done, call.err, call.end_text,
                                                       call.shutdown_code,
                                                       std::move(call.watch_call)}};
    txn->start_ns = static_cast<int64_t>(common::PerfClock::FioNow());

    // This reference keeps a refused transaction unanswered until its cause
    // is written into the reply.
    auto action = std::make_shared<ShardExecuteAction>(std::move(handler), txn);
    const bool queued_ok =
        access.scheduler != nullptr && access.scheduler->ScheduleByShard(call.shard_sn, action);
    if (!queued_ok) {
        TEVO_LOG(index_logger, warning,
                 "kv server shutdown: transaction type=" << call.type << " for shard_sn = "
                                                         << call.shard_sn << " not queued");
        call.err->set_code(call.shutdown_code);
        call.err->set_msg("kv server shutdown");
    }
    // Dropping the last reference to a refused action completes its
    // transaction, which sends the reply.
}

}  // namespace moruk::tevo::kv::indexserver::service
