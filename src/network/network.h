// Start-up and shutdown of the data path, once per process and once per
// thread, and the polling step every data-path thread runs in its loop.
//
// Process: GlobalInit (first caller's options win; later calls change
// nothing) ... GlobalClear. Thread: ThreadLocalInit with the thread's own
// sub-queue id, PollCompletion from its loop, ThreadLocalClear before
// GlobalClear. Log lines go to the "network" channel.
//
// Declared elsewhere and used with these: GetTransportInfo
// (network/common/network_types.h), RegisterExceptionHandler
// (network/network_log.h), RegisterMemory / UnRegisterMemory
// (network/mempool/memory_register.h).
#pragma once

#include <string>

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "common/buffer/ioslice.h"
#include "common/error/error.h"
#include "network/common/net_option.h"

namespace moruk::tevo::network {

// Starts the data path: options, proxy region, transport, registration. A
// failure leaves the data path down with what this call started undone, so a
// later call may succeed.
common::Error GlobalInit(const InitNetOption& option);
// Stops it. The calling thread's slice block cache is emptied and new slice
// blocks come from the heap again; registered blocks still alive keep the
// proxy region (until none is) and are dropped, not given back, when released.
void GlobalClear();
// True while the data path is up.
bool GlobalInited();
// Why the last GlobalInit that failed at its network type could not start it
// (the type named no kind, or the transport refused the kinds with its
// reason); empty when it started or failed at another step.
std::string LastTypeFailure();

// The steps of GlobalInit, exposed for its tests.
// Fills the run-time part of g_net_option: 0 or -11810 for an unknown CRC
// method (the fields set before it stay set).
common::Error SetGlobalOption(const InitNetOption& option);
// Bytes of the proxy region, or a negative code: -11810 for sizes not
// positive, -11805 for an unknown type or RDMA mode.
int64_t GetMem(const InitNetOption& option);
// Builds the transport's options and starts it; 0, -11805, -11810, or -11821
// when QkInit fails (the transport is then stopped). On success the slice
// allocator takes registered buffers and the thread hooks are set.
int32_t InitTransport(const InitNetOption& option);
// QkExit through TransportInterface (which must exist); 0.
int32_t ExitTransport();

// The thread hooks, null until the transport has started once.
using EnvHook = void (*)();
extern EnvHook g_env_init;  // gives the thread its buffer domain
extern EnvHook g_env_poll;  // frees buffers other threads handed back
extern EnvHook g_env_shut;  // gives the domain back

// The next sub-queue id (first 0); ids are never given back.
int32_t AcquireSubQueueId();
// The calling thread's id, taken on its first call and kept for good.
int32_t GetTlsSubQueueId();

// Starts the calling thread's part: its block pools, its transport worker
// (sub_queue must be GetTlsSubQueueId()), its buffer domain. A second call
// does nothing and succeeds.
common::Error ThreadLocalInit(const ThreadInitNetOption& option);
// Stops it: buffer domain, worker, pools, timers.
void ThreadLocalClear();

// One polling step of the calling thread's own worker: the transport's poll
// (callbacks run inside it), the thread's due timers, the buffer hook. Gaps
// between polls and polls longer than 1 s are logged. Returns the transport's
// result.
int32_t PollCompletion(uint16_t sub_queue, int32_t service_type, int32_t priority, int32_t num);

// 1 for message types 5 to 9, else 0.
int32_t GetChannelPriority(int32_t msg_type);

// --- message dispatchers
//
// Upper layers plug their handling of message types in here, once, during
// start-up: the protocol client hands each reply to the dispatcher of its
// type, the message server each request.

// The per-message context a dispatcher receives.
struct Controller {
    uint64_t conn_id = 0;
    int32_t error_code = 0;  // 0, or the failure of the message (e.g. its time-out)
    int32_t channel_priority = 0;
    common::IOSlice request_data;   // server side: the request's data
    common::IOSlice response_data;  // client side: the reply's data
};

// Sends a reply when run; the message server's frees itself.
class Closure {
public:
    virtual ~Closure() = default;
    virtual void Run() = 0;
};

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual bool MsgCanDispatch(int /*type*/) { return false; }
    // Server form: a request, its header, the reply header to fill, and the
    // closure to run once the reply is written. The base form, left to a
    // dispatcher that handles only replies of its types, answers the request
    // with a bare header saying "not implemented" (wire code 4) and runs the
    // closure, so the request is neither left unanswered nor leaked.
    virtual void MsgDispatch(Controller* cntl, const iovec* header, iovec* reply, Closure* done);
    // Client form: a reply (or a request that failed locally, with error_code
    // set and an empty header) and the context given with the request.
    virtual void MsgDispatch(Controller* /*cntl*/, const iovec* /*header*/, void* /*context*/) {}
};

// The process-wide ordered registry; it owns what is added. No lock: changed
// only while no thread polls.
class DispatcherQueue {
public:
    static DispatcherQueue* GetDispatcherQueue();
    void AddDispatch(Dispatcher* dispatcher);
    // The first added that takes the type; null when none does.
    Dispatcher* GetDispatcher(int type) const;
    // Deletes every dispatcher, in order, and empties the registry.
    void Clear();

private:
    std::vector<Dispatcher*> dispatchers_;
};

}  // namespace moruk::tevo::network
