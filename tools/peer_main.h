// What the data-path peer programs (tevo-net-responder, tevo-net-echo-server)
// share: their command line's address and port, a ready line on a standard
// output of its own, and a stop when standard input closes.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace moruk::tevo::tools {

// A whole decimal number in [lo, hi].
inline bool ParseWholeNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The positional arguments ADDR (dotted IPv4) and PORT (1..65535); false with
// the reason in *err.
inline bool ParseAddrAndPort(const std::vector<std::string>& positional, std::string* addr, uint16_t* port,
                             std::string* err) {
    if (positional.size() != 2) {
        *err = "ADDR and PORT are needed";
        return false;
    }
    in_addr ip{};
    if (inet_pton(AF_INET, positional[0].c_str(), &ip) != 1) {
        *err = "not an IPv4 address: " + positional[0];
        return false;
    }
    uint64_t p = 0;
    if (!ParseWholeNumber(positional[1], 1, 65535, &p)) {
        *err = "not a port: " + positional[1];
        return false;
    }
    *addr = positional[0];
    *port = static_cast<uint16_t>(p);
    return true;
}

// Keeps the real standard output for the ready line and points descriptor 1
// at standard error, where the log core's console sink then writes. A reader
// that stops reading after the ready line must not end the program, nor must
// a peer that goes away: SIGPIPE is ignored. Null (reported under `name`)
// when the descriptors cannot be set up.
inline FILE* KeepStdoutForReadyLine(const char* name) {
    signal(SIGPIPE, SIG_IGN);
    FILE* out = fdopen(dup(1), "w");
    if (out == nullptr || dup2(2, 1) < 0) {
        std::fprintf(stderr, "%s: standard output: ", name);
        std::perror("");
        return nullptr;
    }
    return out;
}

// Sets *stop once standard input closes (the test's way to stop the peer).
inline void StopWhenStdinCloses(std::atomic<bool>* stop) {
    std::thread([stop] {
        char b;
        while (read(0, &b, 1) > 0) {
        }
        stop->store(true, std::memory_order_release);
    }).detach();
}

}  // namespace moruk::tevo::tools
