// The I/O message front: starts the data-path network and the chunk client
// for the process, keeps the table of which transport sub-queue each I/O
// worker uses, and gives every worker its routine.
//
// Main thread: Initialize, Start, Stop, Shutdown, the destructor. Worker
// threads: InitThread and Completion, through MessageRoutine.
//
// The front can also run a data-path message server of its own on the data
// endpoint, its workers polling that server's completions (message-server
// mode). Nothing in the server turns it on; only tests do, through
// EnableMessageServerForTest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/error/error.h"
#include "kv/indexserver/scheduler/io_worker.h"
#include "network/common/net_option.h"

namespace moruk::tevo::network {
class ProtocolServer;
struct IoServerOption;
}  // namespace moruk::tevo::network

namespace moruk::tevo::kv::indexserver {

// The process-wide worker sub-queue table (worker index -> sub-queue id),
// built before the entry point runs; entries are only added or replaced.
struct WorkerSubqueue;

void InitWorkerSubQueue(unsigned count);  // reserves room, adds nothing
void AddWorkerSubQueue(unsigned worker, int sub_queue);
std::map<uint32_t, int32_t> ListWorkerSubQueue();

// The process-wide steps Initialize takes, each the real call unless a test
// replaced it.
struct IoMessageSteps {
    std::function<common::Error(const network::InitNetOption&)> network_init;
    std::function<void()> chunk_client_use_rpc;
    std::function<int(uint32_t)> chunk_client_init;

    static IoMessageSteps Real();
};

class IoMessage {
public:
    IoMessage();
    // Deletes the message server, then clears the network layer for the
    // process (only logged when it was never started).
    ~IoMessage();
    IoMessage(const IoMessage&) = delete;
    IoMessage& operator=(const IoMessage&) = delete;

    // From the published configuration: the worker table, the network layer
    // and, outside memory-store mode, the chunk client. 0 or the failing
    // step's negative code.
    int Initialize();
    // Message-server mode: listens on the data endpoint. Otherwise only logs.
    int Start();
    // On the worker's own thread, once, before its loop.
    int InitThread(unsigned worker_index);
    // The work polled on the calling worker's sub-queue; outside
    // message-server mode one flag test and 0.
    int Completion() { return message_server_mode_ ? PollCompletions() : 0; }
    // Whether Completion polls anything (message-server mode).
    bool Polls() const { return message_server_mode_; }
    void Stop();
    // Finishes the chunk client library and drops every message dispatcher.
    // Nothing in the server calls it.
    void Shutdown();

    static std::map<uint32_t, int32_t> ListWorkerSubQueue() {
        return indexserver::ListWorkerSubQueue();
    }

    // Test seams; both before Initialize.
    void EnableMessageServerForTest() { message_server_mode_ = true; }
    void SetStepsForTest(IoMessageSteps steps) { steps_ = std::move(steps); }
    // The message server's options as Start passes them (message-server mode).
    const network::IoServerOption& server_option() const { return *server_option_; }

private:
    int PollCompletions();

    std::unique_ptr<network::ProtocolServer> server_;
    bool high_priority_ = false;
    bool message_server_mode_ = false;
    IoMessageSteps steps_;
    std::unique_ptr<network::IoServerOption> server_option_;
    // The network layer keeps a pointer to the CPU-set text until it is
    // cleared, which the destructor does before this goes.
    std::string cpu_set_;
};

// The routine of every I/O worker.
class MessageRoutine : public scheduler::Routine {
public:
    explicit MessageRoutine(IoMessage* message) : io_message_(message) {}

    int Init(int worker_index) override;
    // The front's polling step, timed into the worker's first average
    // counter when it did work. Outside message-server mode one flag test:
    // neither the counters nor the clock are read.
    int CycleRun() override;
    // Releases the thread's cached buffer blocks and its network state.
    void Destroy() override;

private:
    IoMessage* io_message_;
};

// What the server registers with the scheduler: one routine per worker.
class MessageRoutineFactory {
public:
    explicit MessageRoutineFactory(IoMessage* message) : message_(message) {}
    std::unique_ptr<scheduler::Routine> operator()() const {
        return std::make_unique<MessageRoutine>(message_);
    }

private:
    IoMessage* message_;
};

}  // namespace moruk::tevo::kv::indexserver
