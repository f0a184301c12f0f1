// The echo service the benchmarks measure against: the message back, and the
// request attachment as the response attachment.
#pragma once

#include "bench_echo.pb.h"
#include "brpc/closure_guard.h"
#include "brpc/controller.h"

namespace rpcbench {

class EchoImpl : public tevorpcbench::EchoService {
public:
    void Echo(google::protobuf::RpcController* base, const tevorpcbench::EchoRequest* req,
              tevorpcbench::EchoResponse* resp, google::protobuf::Closure* done) override {
        brpc::ClosureGuard guard(done);
        auto* cntl = static_cast<brpc::Controller*>(base);
        resp->set_message(req->message());
        cntl->response_attachment().append(cntl->request_attachment());
    }
};

}  // namespace rpcbench
