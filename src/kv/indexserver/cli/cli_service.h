// The server's local command line: a receiver on the queue named after the
// node that answers the operator command "log".
#pragma once

#include <cstdint>
#include <string>

#include "common/cli/localcli_receiver.h"

namespace moruk::tevo::kv::indexserver::cli {

// The "log" handler: runs the logging switches on the command's options.
int32_t HandleLogCommand(::cli::Command&& command, std::string* reply);

class CliService {
public:
    // Removes a queue of this node's name that an earlier process left behind;
    // a live process's queue of the same name is left alone.
    explicit CliService(std::string node_name);
    // Stops and joins the receiver thread, then removes the queue if it is ours.
    ~CliService() = default;
    CliService(const CliService&) = delete;
    CliService& operator=(const CliService&) = delete;

    // Registers "log" and starts the receiver thread "cli-receiver". False,
    // with a fatal log line and a line on standard error, when the local
    // command line cannot be served: most often because another live process
    // of the same node name serves it.
    bool Start();
    void Stop();
    void Join();

private:
    common::cli::LocalCliReceiver receiver_;
};

}  // namespace moruk::tevo::kv::indexserver::cli
