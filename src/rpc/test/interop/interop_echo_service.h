// example.EchoService as the brpc reference peers expect it from a server:
//   sleep:MS         sleeps MS milliseconds, then echoes
//   stream...        accepts the caller's stream and writes every message back
//   stream-count:N   accepts it, and after N messages writes one message "done"
//   anything else    echoes the message and the request attachment
// A stream... call without a stream fails EINTERNAL; a stream carried by any
// other call is not accepted.
#pragma once

#include <charconv>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "brpc/controller.h"
#include "brpc/stream.h"
#include "bthread/bthread.h"
#include "echo.pb.h"

namespace tevo_interop {

// "PREFIXnumber" -> number; false for another text or a bad number.
inline bool ParseNumberAfter(const std::string& text, const std::string& prefix, int64_t* value) {
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data() + prefix.size(), end, *value);
    return ec == std::errc() && p == end && *value >= 0;
}

// Streams accepted and not yet closed: a test waits for none before it ends,
// so that no handler outlives it.
class StreamCounter {
public:
    void Opened() {
        std::lock_guard<std::mutex> lk(mu_);
        ++accepted_;
        ++live_;
    }
    void Closed() {
        std::lock_guard<std::mutex> lk(mu_);
        --live_;
        cv_.notify_all();
    }
    void NotAccepted() {
        std::lock_guard<std::mutex> lk(mu_);
        --accepted_;
        --live_;
        cv_.notify_all();
    }
    bool WaitNoneLive(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [this] { return live_ == 0; });
    }
    int accepted() const {
        std::lock_guard<std::mutex> lk(mu_);
        return accepted_;
    }
    int live() const {
        std::lock_guard<std::mutex> lk(mu_);
        return live_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int accepted_ = 0;
    int live_ = 0;
};

// The server's side of one accepted stream. It owns itself: on_closed is the
// library's last call for the stream, so the handler goes there.
class EchoStreamHandler : public brpc::StreamInputHandler {
public:
    // done_after < 0 echoes every message; else "done" after that many.
    EchoStreamHandler(std::shared_ptr<StreamCounter> counter, int64_t done_after)
        : counter_(std::move(counter)), done_after_(done_after) {}

    int on_received_messages(brpc::StreamId id, butil::IOBuf* const messages[],
                             size_t size) override {
        for (size_t i = 0; i < size; ++i) {
            if (done_after_ < 0) {
                WriteBack(id, *messages[i]);
            } else if (++received_ == done_after_) {
                butil::IOBuf done;
                done.append("done");
                WriteBack(id, done);
            }
        }
        return 0;
    }
    void on_idle_timeout(brpc::StreamId) override {}
    void on_closed(brpc::StreamId) override {
        std::shared_ptr<StreamCounter> counter = std::move(counter_);
        delete this;
        counter->Closed();  // after the delete: "none live" means every handler is gone
    }

private:
    // A full window waits for the peer's FEEDBACK, at most kWaitSeconds per
    // message; the stream's later messages are not held up beyond that.
    static void WriteBack(brpc::StreamId id, const butil::IOBuf& message) {
        constexpr int kWaitSeconds = 10;
        timespec due;
        clock_gettime(CLOCK_REALTIME, &due);
        due.tv_sec += kWaitSeconds;
        for (;;) {
            const int rc = brpc::StreamWrite(id, message);
            if (rc == 0) return;
            if (rc == EAGAIN && brpc::StreamWait(id, &due) == 0) continue;
            std::fprintf(stderr, "interop echo: stream %llu: StreamWrite rc=%d, message dropped\n",
                         static_cast<unsigned long long>(id), rc);
            return;
        }
    }

    std::shared_ptr<StreamCounter> counter_;
    const int64_t done_after_;
    int64_t received_ = 0;  // callbacks of one stream never overlap
};

class InteropEchoService : public example::EchoService {
public:
    void Echo(google::protobuf::RpcController* base, const example::EchoRequest* req,
              example::EchoResponse* resp, google::protobuf::Closure* done) override {
        brpc::ClosureGuard guard(done);
        auto* cntl = static_cast<brpc::Controller*>(base);
        const std::string& message = req->message();
        int64_t n = 0;
        if (ParseNumberAfter(message, "sleep:", &n)) {
            // The library's sleep: it knows the handler blocks.
            bthread_usleep(static_cast<uint64_t>(n) * 1000);
        }
        if (message.compare(0, 6, "stream") == 0) {
            int64_t done_after = -1;
            if (!ParseNumberAfter(message, "stream-count:", &done_after)) done_after = -1;
            auto handler = std::make_unique<EchoStreamHandler>(streams_, done_after);
            brpc::StreamOptions options;
            options.handler = handler.get();
            brpc::StreamId id = brpc::INVALID_STREAM_ID;
            streams_->Opened();  // before: on_closed may run as soon as it is accepted
            if (brpc::StreamAccept(&id, *cntl, &options) != 0) {
                streams_->NotAccepted();
                cntl->SetFailed("Fail to accept stream");  // EINTERNAL, no code of its own in the text
                return;
            }
            handler.release();  // deleted by its on_closed
        }
        resp->set_message(message);
        cntl->response_attachment().append(cntl->request_attachment());
    }

    StreamCounter& streams() { return *streams_; }

private:
    std::shared_ptr<StreamCounter> streams_ = std::make_shared<StreamCounter>();
};

}  // namespace tevo_interop
