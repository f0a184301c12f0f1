// The transport echo peer: starts the transport on one kind (kernel TCP by
// default, or an RDMA kind), serves one control port and sends every message
// it receives straight back on the same connection. Tests and the benchmark
// run it as a second process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "network/transport/spine/transport.h"

namespace moruk::tevo::tools {

struct EchoOptions {
    std::string addr = "10.9.0.1";  // the device address and the control address
    uint16_t port = 0;             // the control port served
    uint16_t workers = 1;          // every worker serves and listens
    uint32_t io_depth = 256;
    uint8_t kind = 3;         // QK_TRANS_*: 3 kernel TCP, 0 RC, 1 XRC
    uint32_t raw_len = 1024;  // receive data buffers of the RDMA kinds
    // Kernel TCP serves clients of the user-space TCP kind too
    // (QK_OPT_TCP_CROSS_COMM): both kinds speak the same frames.
    bool cross_comm = false;
    // The XRC kind's domain file, shared with the processes naming the same.
    std::string xrc_domain_file = QK_XRCD_FILE;
};

// Reads the command line "[--cross-comm] [--xrc-domain FILE] ADDR PORT WORKERS
// [tcp|rc|xrc]" (the options in any order) into
// `o`; false when it does not match.
bool ParseEchoArgs(int argc, char** argv, EchoOptions* o);

// The kind an option names ("tcp", "rc", "xrc"), or -1.
int EchoKindByName(const char* name);

// The answer goes to the sub-queue named by the first meta byte of the
// message, so a client with several workers gets it back on the sender.
// Runs until `stop` reads true (a failed start sets it); 0, or the
// transport's failure code.
int RunEcho(const EchoOptions& opts, std::atomic<bool>* stop, void (*on_ready)(const uint16_t* ports, int n));

}  // namespace moruk::tevo::tools
