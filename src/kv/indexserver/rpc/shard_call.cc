#include "kv/indexserver/rpc/shard_call.h"

#include <functional>

#include "common/perf_clock.h"
#include "kv/indexserver/service/shard_execute_task.h"
#include "service_rpc.pb.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver::service {

void RpcReplyCallback::operator()(int status, int /*count_a*/, int /*count_b*/, void* /*data*/) {
    TEVO_LOG(index_logger, info, end_text_ << status);
    if (status == -error::kErrorKvServerShutdown && shutdown_code_ != 0 && err_->code() == 0) {
        err_->set_code(shutdown_code_);
        err_->set_msg("kv server shutdown");
    } else if (status != 0 && err_->code() == 0) {
        err_->set_code(status);
        err_->set_msg("Unknown Error occured");
    }
    if (google::protobuf::Closure* done = guard_->release()) done->Run();
    call_.reset();
}

void QueueShardCall(const ShardAccess& access, std::shared_ptr<ShardServiceHandler> handler,
                    SharedClosureGuard guard, ShardCall call) {
    auto* txn = new KvTransaction;
    txn->shard_sn = call.shard_sn;
    txn->type = call.type;
    txn->request = call.request;
    txn->response = call.response;
    txn->completion = RpcReplyCallback(call.err, std::move(guard), call.end_text,
                                       std::move(call.watch_call), call.shutdown_code);
    txn->start_ns = static_cast<int64_t>(common::PerfClock::FioNow());

    // Every copy of the task shares one state; this one keeps a refused
    // transaction unanswered until its cause is written into the reply.
    ShardExecuteTask task(std::move(handler), txn);
    ShardExecuteTask keep = task;
    std::function<void()> queued = std::move(task);
    const bool queued_ok =
        access.scheduler != nullptr && access.scheduler->ScheduleByShard(call.shard_sn, std::move(queued));
    if (!queued_ok) {
        TEVO_LOG(index_logger, warning,
                 "kv server shutdown: transaction type=" << call.type << " for shard_sn = "
                                                         << call.shard_sn << " not queued");
        call.err->set_code(call.shutdown_code);
        call.err->set_msg("kv server shutdown");
    }
    // Dropping the last copy of a refused task completes its transaction,
    // which sends the reply.
}

}  // namespace moruk::tevo::kv::indexserver::service
