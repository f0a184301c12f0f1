// The data-path test responder: starts the network layer on kernel TCP (or
// RDMA) as a server, serves one control port and answers every request with a reply
// header built from it (and, when asked, the request's own data). Tests of
// the protocol client run it as a second process.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "network/messages/message.h"
#include "network/transport/spine/transport.h"

namespace moruk::tevo::tools {

// Bit of the request's priority byte that asks for its data back.
inline constexpr uint8_t kEchoDataFlag = 0x01;
// Transport worker ids are small; the responder takes 0..workers-1.
inline constexpr int kMaxResponderWorkers = 16;

struct ResponderOptions {
    std::string addr;   // the data address and the control address
    uint16_t port = 0;  // the control port served
    int workers = 1;
    std::string crc_method = "full";  // "full" or "sample"
    bool head_crc = true;
    bool data_crc = true;
    uint32_t delay_polls = 0;  // each reply waits this many further polls of its worker
    uint32_t drop_every = 0;   // the k-th, 2k-th, ... request gets no reply; 0 never
    std::string net = "kernel-tcp";  // the data network type: "kernel-tcp" or "rdma"
    std::string mode = "rc";         // the RDMA mode with "rdma": "rc" or "xrc"
    // The XRC kind's domain file, shared with the processes naming the same.
    std::string xrc_domain_file = QK_XRCD_FILE;
};


// The arguments after the program name. False with the reason in *err.
bool ParseResponderArgs(const std::vector<std::string>& args, ResponderOptions* out, std::string* err);
std::string ResponderUsage();

// Nanoseconds as the header's server time: 10 us units, at most 65535.
uint16_t ServerTimeUnits(uint64_t ns);

// Whether the n-th request received (from 1) goes unanswered.
inline bool DropRequest(uint64_t nth, uint32_t drop_every) { return drop_every != 0 && nth % drop_every == 0; }

// Builds the 44-byte reply to `request` at the start of *reply (which must
// hold 44 bytes; its length becomes 44): the request's seq, the reply type of
// its type, result `ret`, sub-queue `own_subqueue`, `data_len` data bytes and
// the server time. Checksums are left for the caller, after the data is known.
void BuildReplyHeader(const network::Message& request, int ret, int own_subqueue, uint32_t data_len,
                      uint16_t server_time, iovec* reply);

// Runs until `stop` reads true (a failed start sets it). on_ready gets the
// workers' data ports, in worker order, once the control port is served.
// 0, or the failing start's code.
int RunResponder(const ResponderOptions& opts, std::atomic<bool>* stop, void (*on_ready)(const uint16_t* ports, int n));

}  // namespace moruk::tevo::tools
