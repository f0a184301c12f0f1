// The context that travels with each data-path chunk message: the sender
// makes one per message and hands it to the network layer; the reply path
// (the chunk client's dispatcher) gets it back with the one reply, or with the
// failure it makes up, completes the request by its kind and erasure-code
// flag, and deletes it. No context owns its record, channel or user pointer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "store/client/common/chunkserverclient/chunk_server_client.h"

namespace moruk::tevo::network {
class ProtocolClient;
}  // namespace moruk::tevo::network

namespace moruk::tevo::store::cc {

// The kinds of RdmaIORequestContext::type.
inline constexpr uint32_t kRdmaCtxAppend = 1;
inline constexpr uint32_t kRdmaCtxRead = 2;

struct RdmaIORequestContext {
    RdmaIORequestContext(uint32_t kind, network::ProtocolClient* client, bool ec, void* user)
        : type(kind), channel(client), is_ec(ec), arg(user) {}
    virtual ~RdmaIORequestContext() {
        channel = nullptr;
        arg = nullptr;
    }
    RdmaIORequestContext(const RdmaIORequestContext&) = delete;
    RdmaIORequestContext& operator=(const RdmaIORequestContext&) = delete;

    uint32_t type;                     // kRdmaCtxAppend or kRdmaCtxRead
    network::ProtocolClient* channel;  // not owned
    std::string server_addr;           // appends: the target's addr (usually empty)
    uint32_t disk_id = 0;              // appends: the target vdisk
    bool is_ec;
    void* arg;  // reads: the caller's user pointer
};

struct AioReadIORequestContext : RdmaIORequestContext {
    AioReadIORequestContext(network::ProtocolClient* client, SingleChunkIORequest* req,
                            ReadChunkCallback cb, void* user)
        : RdmaIORequestContext(kRdmaCtxRead, client, req->GetReqType() != 1, user),
          request(req),
          callback(std::move(cb)) {}
    ~AioReadIORequestContext() override { request = nullptr; }

    SingleChunkIORequest* request;
    // Kept, never called: the reply path completes the read through the pool.
    ReadChunkCallback callback;
};

struct AioAppendIORequestContext : RdmaIORequestContext {
    AioAppendIORequestContext(network::ProtocolClient* client, ReplicaChunkIORequest* req)
        : RdmaIORequestContext(kRdmaCtxAppend, client, false, nullptr), request(req) {}
    ~AioAppendIORequestContext() override { request = nullptr; }

    ReplicaChunkIORequest* request;
};

struct AioAppendECIORequestContext : RdmaIORequestContext {
    AioAppendECIORequestContext(network::ProtocolClient* client, SingleChunkIORequest* req,
                                void* user)
        : RdmaIORequestContext(kRdmaCtxAppend, client, true, nullptr), request(req), arg(user) {}
    ~AioAppendECIORequestContext() override {
        request = nullptr;
        arg = nullptr;
    }

    SingleChunkIORequest* request;
    void* arg;  // the caller's, handed to the chunk with the result
};

}  // namespace moruk::tevo::store::cc
