// The benchmarks' running library, one for the whole program (the transport
// has one context per process): two workers serving a client and a server
// domain over the in-memory kind, memory registered (with a 64 MiB buffer
// region after the receive work requests), a linked client and server
// endpoint, and outgoing messages of a 32-byte header and 64 bytes of data.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/mem_kind.h"

namespace qk_bench {

constexpr uint32_t kBenchMsgs = 64;
constexpr uint32_t kBenchHdrLen = 32;
constexpr uint32_t kBenchDataLen = 64;

struct Library {
    Library();
    bool ok = false;
    qk_ctx_t* ctx = nullptr;
    char* region = nullptr;
    int buf_domain = -1;  // a buffer domain of the allocator
    qk_mem::Link link{};
    // The client's messages to the server: meta blocks, data, iovecs.
    char* meta = nullptr;  // kBenchMsgs meta blocks
    char data[kBenchMsgs][kBenchDataLen];
    iovec iov[kBenchMsgs][2];
    BufVectorT msgs[kBenchMsgs];
};

Library& Lib();

}  // namespace qk_bench
