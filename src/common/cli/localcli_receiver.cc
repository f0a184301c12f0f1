/*
 * Serves commands that other processes put into a named queue. The name's lock decides who may
 * remove or serve the queue, and Start hands the work to one thread, which joins segments into
 * commands, runs the handler and sends the answer before it receives again. A slow handler
 * therefore delays the commands behind it. Handlers must be set before Start, and the queue is
 * removed after the thread has been joined and while the lock is still held.
 */
#include "common/cli/localcli_receiver.h"

#include <pthread.h>

#include <stdexcept>

#include "common/cli/localcli_common.h"
#include "tevo_log.h"

namespace moruk::tevo::common::cli {

namespace {

// Also bounds how long an idle thread takes to notice Stop.
constexpr std::chrono::milliseconds kReceiveWait{100};

}  // namespace

LocalCliReceiver::LocalCliReceiver(std::string name)
    : name_(std::move(name)), queue_name_(LocalCliName(name_)), lock_(queue_name_) {
    // Removing is right only under the lock: without it the queue may belong to a live process,
    // whose senders would lose their target.
    if (lock_.TryAcquire() == QueueNameLock::Outcome::kHeld) RemoveQueue(queue_name_);
}

// The order matters. The thread must be gone before its queue is removed, and the lock is released
// last: otherwise another process could take the name in between and have its new queue removed
// here.
LocalCliReceiver::~LocalCliReceiver() {
    Stop();
    Join();
    if (!lock_.Held()) return;
    RemoveQueue(queue_name_);
    lock_.Release();
}

void LocalCliReceiver::SetHandler(const std::string& word, Handler handler) {
    handlers_[word] = std::move(handler);
}

// A thread counts as existing until it is joined, so a restart needs Stop and Join first.
bool LocalCliReceiver::Start() {
    if (thread_.joinable()) return true;
    if (!lock_.Held()) {
        // The owner at construction time may have ended since.
        std::string why;
        switch (lock_.TryAcquire(&why)) {
            case QueueNameLock::Outcome::kHeld:
                // Commands meant for the dead owner go away with its queue.
                RemoveQueue(queue_name_);
                break;
            case QueueNameLock::Outcome::kBusy:
                error_ = "another live process serves the local command line of '" + name_ +
                         "' (queue " + queue_name_ + ")";
                TEVO_LOG(common_logger, error, "local command line not started: " << error_);
                return false;
            case QueueNameLock::Outcome::kFailed:
                error_ = why;
                TEVO_LOG(common_logger, error, "local command line not started: " << error_);
                return false;
        }
    }
    error_.clear();
    // Clears an earlier Stop, which would end the new thread's loop at once. Creating the thread
    // below makes the store visible to it, so relaxed order is enough.
    stop_.store(false, std::memory_order_relaxed);
    std::promise<bool> ready;
    // The future is taken before the promise moves into the thread.
    std::future<bool> opened = ready.get_future();
    thread_ = std::thread(&LocalCliReceiver::Run, this, std::move(ready));
    if (opened.get()) return true;
    // Joining the failed thread makes it no longer joinable, so that a later Start tries again
    // instead of returning true. The lock stays held.
    thread_.join();
    error_ = "cannot open queue " + queue_name_;
    TEVO_LOG(common_logger, error, "local command line not started: " << error_);
    return false;
}

void LocalCliReceiver::Stop() { stop_.store(true, std::memory_order_release); }

// Without a Stop beforehand this blocks for as long as the thread serves.
void LocalCliReceiver::Join() {
    if (thread_.joinable()) thread_.join();
}

void LocalCliReceiver::Run(std::promise<bool> ready) {
    // Linux limits thread names to 15 characters; this one has 12.
    int ret = ::pthread_setname_np(::pthread_self(), "cli-receiver");
    TEVO_LOG(common_logger, info, "set thread name 'cli-receiver', ret: " << ret);

    // Local to the thread, so it is destroyed before Join returns and thus before the destructor
    // removes the name.
    std::unique_ptr<Queue> queue;
    try {
        queue = OpenOwnQueue(queue_name_);
    } catch (const std::exception& e) {
        TEVO_LOG(common_logger, error, "open queue " << queue_name_ << " failed: " << e.what());
        // Start blocks on this value, so both ways out of the opening have to set it.
        ready.set_value(false);
        return;
    }
    ready.set_value(true);

    // The callback runs inside AddSegment on this thread, as soon as a command is complete.
    SegmentReceiveCache<::cli::Command> cache(
        [this](int64_t sn, ::cli::Command&& command) { HandleCommand(sn, std::move(command)); });
    char buffer[kQueueMessageBytes];
    while (!stop_.load(std::memory_order_acquire)) {
        try {
            std::size_t size = 0;
            // A wait that brings no message is used to drop commands whose remaining segments
            // never came; then the stop flag is read again.
            if (!TakeMessage(*queue, buffer, &size, kReceiveWait)) {
                cache.EraseExpired(cache.Now());
                continue;
            }
            ::cli::Segment segment;
            // Bytes that do not parse as a segment are skipped without an answer, as there is no
            // reply name to use.
            if (segment.ParseFromArray(buffer, static_cast<int>(size))) cache.AddSegment(segment);
        } catch (const std::exception& e) {
            // A broken queue must not end the server; pause so a lasting fault does not spin.
            TEVO_LOG_LIMIT(common_logger, error, 10, 1,
                           "receive on " << queue_name_ << " failed: " << e.what());
            std::this_thread::sleep_for(kReceiveWait);
        }
    }
}

void LocalCliReceiver::HandleCommand(int64_t sn, ::cli::Command&& command) {
    // The reply name becomes a queue name: refuse what a sender would never send,
    // and never answer into our own queue.
    if (!IsSenderName(command.cli_name()) || LocalCliName(command.cli_name()) == queue_name_) {
        TEVO_LOG(common_logger, debug,
                 "dropped command " << command.cmd() << " with reply name " << command.cli_name());
        return;
    }
    auto it = handlers_.find(command.cmd());
    if (it == handlers_.end()) {
        // With the words "log" and "echo" the reply is "[log/echo]" or "[echo/log]", as the map
        // has no fixed order.
        std::string words;
        for (const auto& [word, handler] : handlers_) {
            if (!words.empty()) words.push_back('/');
            words.append(word);
        }
        Response(sn, kCodeUsage, "[" + words + "]", command.cli_name());
        return;
    }
    // Copied first, because the handler may take the command's contents.
    const std::string cli_name = command.cli_name();
    std::string reply;
    int32_t code = 0;
    try {
        code = it->second(std::move(command), &reply);
    } catch (const std::exception& e) {
        // The exception text replaces anything the handler had already written. Caught here rather
        // than in Run, so that the sender gets an answer instead of waiting until its timeout.
        code = kCodeUsage;
        reply = e.what();
    } catch (...) {
        code = kCodeUsage;
        reply = "unknown exception";
    }
    Response(sn, code, std::move(reply), cli_name);
}

// Sends under the command's own number, by which the sender recognises its answer. Failures are
// logged and go no further: the sender then runs into its timeout, and the thread carries on with
// the next command.
void LocalCliReceiver::Response(int64_t sn, int32_t code, std::string reply,
                                const std::string& cli_name) {
    ::cli::Result result;
    result.set_code(code);
    result.set_msg(std::move(reply));
    const std::string bytes = result.SerializeAsString();
    const std::string mq_name = LocalCliName(cli_name);
    try {
        if (bytes.size() > kMaxJoinedBytes) throw std::length_error("answer too long");
        auto queue = OpenPeerQueue(mq_name);
        SegmentSend(sn, bytes.data(), static_cast<int32_t>(bytes.size()), kSegmentBytes,
                    [&](const char* data, int32_t size) {
                        // The bound applies to each segment separately, not to the answer as a
                        // whole.
                        PutMessage(*queue, data, static_cast<std::size_t>(size), kReplyPutBound);
                    });
    } catch (const std::exception& e) {
        TEVO_LOG(common_logger, debug,
                 " cli_name: " << cli_name << ", mq_name: " << mq_name << ", err: " << e.what());
    }
}

}  // namespace moruk::tevo::common::cli
