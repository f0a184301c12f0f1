// The chunk client's reply dispatcher on the data path: the network layer
// hands it every chunk I/O reply (type 6) to a request this thread sent, and
// every such request (type 5) the transport failed, on the thread that polls
// the request's sub-queue. It turns a failure, or a reply block that is not
// 80 bytes, into a reply of its own with -12308, negates a positive result and
// hands the reply to that thread's engine, so every context sent completes
// exactly once.
#pragma once

#include <sys/uio.h>

#include "network/network.h"
#include "store/client/common/chunkserverclient/chunk_io_msg.h"

namespace moruk::tevo::store::cc {

class CCIODispatcher : public network::Dispatcher {
public:
    ~CCIODispatcher() override = default;
    // Types 5 and 6.
    bool MsgCanDispatch(int type) override;
    // The server form stays the base's: this process serves no chunk requests.
    using network::Dispatcher::MsgDispatch;
    // `header` may be null or empty when the controller reports a failure.
    void MsgDispatch(network::Controller* cntl, const iovec* header, void* context) override;
};

}  // namespace moruk::tevo::store::cc
