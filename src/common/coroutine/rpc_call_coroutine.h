// A coroutine that makes exactly one asynchronous RPC and suspends until the
// answer is back, so that code running as coroutines calls remote services
// without blocking its environment's thread.
//
// The frame needs only protobuf's service interfaces: the stub is a generated
// one, the channel any google::protobuf::RpcChannel, and the controller a
// google::protobuf::RpcController that also carries the RPC library's error
// code, log id, timeout and retry limit (CallController). The RPC library's
// own instance is BRPCCallCoroutineBase (coroutine_brpc.h).
#pragma once

#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "common/coroutine/coroutine.h"
#include "common/error/error_code.h"
#include "tevo_log.h"

namespace moruk::tevo::common::coroutine {

template <typename C>
concept CallController = std::derived_from<C, google::protobuf::RpcController> &&
                         std::default_initializable<C> && requires(C& c, const C& cc) {
                             { cc.ErrorCode() } -> std::convertible_to<int>;
                             c.set_log_id(uint64_t{0});
                             c.set_timeout_ms(int64_t{0});
                             c.set_max_retry(0);
                         };

namespace rpc_call {

// Stub, request and response of a generated stub method.
template <typename M>
struct MethodTraits;
template <typename S, typename Req, typename Resp>
struct MethodTraits<void (S::*)(google::protobuf::RpcController*, const Req*, Resp*,
                                google::protobuf::Closure*)> {
    using Stub = S;
    using Request = Req;
    using Response = Resp;
};

// What a failed call returns: 11301 when the server has no such method,
// 12308 for every other failure (time-out, dead address, broken connection).
int FailedCallResult(int rpc_error_code);

// How the completion waits between retries of a refused resume.
using SleepUsFn = int (*)(uint64_t microseconds);
// The calling thread sleeps.
int ThreadSleepUs(uint64_t microseconds);

// Gets the resume of a finished call to its coroutine even when the
// environment refuses the queued resume: a refusal must not leave the
// coroutine suspended for ever. The completion and every retry go through the
// environment's resume path (CoroutineEnv::RunResume); an environment whose
// resume path never refuses never comes here.
class ResumeHandoff {
public:
    explicit ResumeHandoff(SleepUsFn sleep_us) : sleep_us_(sleep_us) {}

    // On the coroutine's thread, right before the call is issued.
    void BeforeCall();
    // On the coroutine's thread, right after the call returned: false when the
    // completion already ran, was refused, and left the resume to the caller.
    bool ShouldSuspend();
    // From the completion, after the environment refused code for co.
    void OnRefused(std::shared_ptr<CoroutineBase> co, uint32_t sign, int code);

private:
    enum Phase : uint8_t { kCalling, kWaiting, kResumeOwed };
    const SleepUsFn sleep_us_;
    std::atomic<uint8_t> phase_{kCalling};
    std::thread::id thread_;
};

}  // namespace rpc_call

template <CallController Controller, typename Channel, auto Method>
class RpcCallCoroutine : public CoroutineBase {
    using Traits = rpc_call::MethodTraits<decltype(Method)>;

public:
    using Stub = typename Traits::Stub;
    using Request = typename Traits::Request;
    using Response = typename Traits::Response;
    static_assert(std::is_base_of_v<google::protobuf::RpcChannel, Channel>);

    explicit RpcCallCoroutine(const std::string& addr)
        : RpcCallCoroutine(addr, &rpc_call::ThreadSleepUs) {}
    // sleep_us waits between retries of a refused resume on the completion's
    // thread; an RPC library with threads of its own passes its sleep, which
    // parks only the completion's task.
    RpcCallCoroutine(const std::string& addr, rpc_call::SleepUsFn sleep_us)
        : addr_(addr), log_id_(GenLogId()), handoff_(sleep_us) {
        cntl_.set_log_id(log_id_);
    }

    // One counter per instance of this template, starting at 0. Calls are
    // made on callers' threads as well as inside coroutines, hence atomic.
    static uint64_t GenLogId() { return next_log_id_.fetch_add(1, std::memory_order_relaxed); }

    int CoEntry(std::weak_ptr<CoroutineBase>) override {
        uint32_t s = GetSign();
        google::protobuf::Closure* done = google::protobuf::NewCallback(
            &RpcCallCoroutine::OnDone,
            std::static_pointer_cast<RpcCallCoroutine>(shared_from_this()), s);
        std::shared_ptr<Channel> channel = GetChannel(addr_);
        if (!channel) {
            if (!quiet_) {
                TEVO_LOG(common_logger, warning, "Failed to get BRPC Channel for addr=" << addr_ << ".");
            }
            delete done;
            return error::kErrorConnectFail;
        }
        SetRequestParam(&request_);
        if (max_retry_ > 0) cntl_.set_max_retry(max_retry_);
        if (timeout_ > 0) cntl_.set_timeout_ms(static_cast<int64_t>(timeout_) * 1000);

        handoff_.BeforeCall();
        Stub stub(channel.get());
        (stub.*Method)(&cntl_, &request_, &response_, done);
        if (handoff_.ShouldSuspend()) Suspend(s);

        if (cntl_.Failed()) {
            TEVO_LOG(common_logger, error, "Send BRPC Request failed! err=" << cntl_.ErrorText());
            ret_ = rpc_call::FailedCallResult(cntl_.ErrorCode());
            OnBRPCFailed();
            return ret_;
        }
        DealRespons(&response_);
        return ret_;
    }

    // What the completion calls: queues the resume on the environment.
    int AsyncResume(std::shared_ptr<CoroutineBase> co, uint32_t sign) {
        return env_->AsyncResume(std::move(co), sign);
    }

    // Before the coroutine runs: a missing channel is then not logged.
    void set_quiet(bool quiet) { quiet_ = quiet; }
    uint64_t log_id() const { return log_id_; }

protected:
    virtual void OnBRPCFailed() {}
    virtual void SetRequestParam(Request* request) = 0;
    // May set ret_.
    virtual void DealRespons(Response* response) = 0;
    // Null when there is no channel for addr.
    virtual std::shared_ptr<Channel> GetChannel(const std::string& addr) = 0;

    Controller cntl_;
    std::string addr_;
    int32_t timeout_ = -1;    // seconds; 0 or less keeps the channel's setting
    int32_t max_retry_ = -1;  // 0 or less keeps the channel's setting
    uint64_t log_id_;
    int32_t ret_ = 0;
    Request request_;
    Response response_;
    bool quiet_ = false;

private:
    // The completion, on whatever thread the RPC library finishes the call.
    static void OnDone(std::shared_ptr<RpcCallCoroutine> co, uint32_t sign) {
        int e = co->AsyncResume(co, sign);
        if (e != 0) {
            rpc_call::ResumeHandoff& handoff = co->handoff_;
            handoff.OnRefused(std::move(co), sign, e);
        }
    }

    inline static std::atomic<uint64_t> next_log_id_{0};
    rpc_call::ResumeHandoff handoff_;
};

}  // namespace moruk::tevo::common::coroutine
