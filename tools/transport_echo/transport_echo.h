// The transport echo peer: starts the transport on kernel TCP, serves one
// control port and sends every message it receives straight back on the same
// connection. Tests and the benchmark run it as a second process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace moruk::tevo::tools {

struct EchoOptions {
    std::string addr = "10.9.0.1";  // the device address and the control address
    uint16_t port = 0;             // the control port served
    uint16_t workers = 1;          // every worker serves and listens
    uint32_t io_depth = 256;
};

// The answer goes to the sub-queue named by the first meta byte of the
// message, so a client with several workers gets it back on the sender.
// Runs until `stop` reads true (a failed start sets it); 0, or the
// transport's failure code.
int RunEcho(const EchoOptions& opts, std::atomic<bool>* stop, void (*on_ready)(const uint16_t* ports, int n));

}  // namespace moruk::tevo::tools
