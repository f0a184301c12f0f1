// The key-value service on the index endpoint: each call for a served shard
// becomes one transaction on the shard's worker, which fills the response and
// sends the reply; a call for a shard not served here (13602) or refused by a
// stopped scheduler (13003) is answered before the method returns. Range is
// not served.
#pragma once

#include "kv/indexserver/kvservice/kv_service.h"
#include "kv/indexserver/perf/thread_counters.h"
#include "kv/indexserver/rpc/shard_call.h"
#include "kv/indexserver/watch/watch_notify_service.h"
#include "service_rpc.pb.h"

namespace moruk::tevo::kv::indexserver::service {

class KvServiceImpl : public tevorpcpb::KvService {
public:
    explicit KvServiceImpl(ShardAccess access) : access_(access) {}

    void Put(google::protobuf::RpcController* controller,
             const tevorpcpb::KvBatchPutRequest* request, tevorpcpb::KvBatchPutResponse* response,
             google::protobuf::Closure* done) override;
    void Get(google::protobuf::RpcController* controller,
             const tevorpcpb::KvBatchGetRequest* request, tevorpcpb::KvBatchGetResponse* response,
             google::protobuf::Closure* done) override;
    void DeleteRange(google::protobuf::RpcController* controller,
                     const tevorpcpb::KvRangeDeleteRequest* request,
                     tevorpcpb::KvRangeDeleteResponse* response,
                     google::protobuf::Closure* done) override;
    void GetRange(google::protobuf::RpcController* controller,
                  const tevorpcpb::KvRangeGetRequest* request,
                  tevorpcpb::KvRangeGetResponse* response,
                  google::protobuf::Closure* done) override;

private:
    template <typename Request, typename Response>
    void Serve(google::protobuf::RpcController* controller, const Request* request,
               Response* response, google::protobuf::Closure* done, int32_t type,
               const char* end_text, bool log_entry);

    const ShardAccess access_;
};

}  // namespace moruk::tevo::kv::indexserver::service
