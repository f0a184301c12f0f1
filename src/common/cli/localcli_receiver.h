// The receiving end of the local command line: owns the process's queue and
// one thread, "cli-receiver", that joins commands, runs their handlers and
// answers each into its sender's reply queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>

#include "cli.pb.h"
#include "common/cli/localcli_common.h"

namespace moruk::tevo::common::cli {

class LocalCliReceiver {
public:
    // Takes the command (it may keep its contents) and an empty reply text;
    // returns the result code.
    using Handler = std::function<int32_t(::cli::Command&& command, std::string* reply)>;

    // Takes the name's lock and, when it gets it, removes a queue of this name
    // that an earlier process left behind. While another live process holds
    // the lock, its queue is left alone.
    explicit LocalCliReceiver(std::string name);
    // Stops and joins the thread, then removes the queue and gives the lock
    // up, but only when this receiver holds the lock.
    ~LocalCliReceiver();
    LocalCliReceiver(const LocalCliReceiver&) = delete;
    LocalCliReceiver& operator=(const LocalCliReceiver&) = delete;

    // Register before Start: the thread reads the table without a lock.
    void SetHandler(const std::string& word, Handler handler);

    // Starts the thread unless one exists and waits until it has its queue.
    // False (and no thread) when another live process serves this name, or
    // when the queue can be neither created nor opened; Error() says which.
    bool Start();
    // Asks the thread to end within one receive wait; returns at once.
    void Stop();
    void Join();

    const std::string& QueueName() const { return queue_name_; }
    // Why the last Start failed; empty after a successful one.
    const std::string& Error() const { return error_; }

    // Longest wait for room in a reply queue before the answer is dropped, so
    // a sender that stopped reading cannot hold up every later command.
    static constexpr std::chrono::milliseconds kReplyPutBound{500};

private:
    void Run(std::promise<bool> ready);
    void HandleCommand(int64_t sn, ::cli::Command&& command);
    void Response(int64_t sn, int32_t code, std::string reply, const std::string& cli_name);
    bool AcceptableReplyName(const std::string& cli_name) const;

    std::string name_;
    std::string queue_name_;
    // Held for the queue's whole life: from before it is made until it is removed.
    QueueNameLock lock_;
    std::string error_;
    std::unordered_map<std::string, Handler> handlers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace moruk::tevo::common::cli
