#include "store/client/common/chunk_client_options.h"

namespace moruk::tevo::store::cc {

ChunkClientOptions* ChunkClientOptions::GetInstance() {
    // A function-local static is created exactly once, whichever thread asks first.
    static ChunkClientOptions* const instance = new ChunkClientOptions();
    return instance;
}

void ChunkClientSetUseBrpc() { ChunkClientOptions::GetInstance()->use_brpc = true; }

}  // namespace moruk::tevo::store::cc
