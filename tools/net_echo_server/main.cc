// tevo-net-echo-server ADDR PORT [options]: a protocol server that echoes the
// data of every request. Prints "ready PORT" once it listens; stops when its
// standard input closes.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/crc/crc32c.h"
#include "common/log/logger.h"
#include "net_echo_server/net_echo_server.h"

namespace {

std::atomic<bool> g_stop{false};
FILE* g_ready_out = nullptr;  // the real standard output
uint16_t g_port = 0;

void Ready() {
    fprintf(g_ready_out, "ready %u\n", g_port);
    fflush(g_ready_out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace moruk::tevo;
    tools::EchoServerOptions o;
    std::string err;
    if (!tools::ParseEchoServerArgs(std::vector<std::string>(argv + 1, argv + argc), &o, &err)) {
        fprintf(stderr, "%s\n%s\n", err.c_str(), tools::EchoServerUsage().c_str());
        return 2;
    }
    g_port = o.port;
    // Standard output carries only the ready line; the log core's console
    // sink writes to descriptor 1, which from here on is standard error.
    signal(SIGPIPE, SIG_IGN);
    g_ready_out = fdopen(dup(1), "w");
    if (g_ready_out == nullptr || dup2(2, 1) < 0) {
        perror("tevo-net-echo-server: standard output");
        return 1;
    }
    Logger::SetCoreSeverityLvl(severity::warning);
    common::crc32_init();
    std::thread watch([] {
        char b;
        while (read(0, &b, 1) > 0) {
        }
        g_stop.store(true, std::memory_order_release);
    });
    watch.detach();
    const int ret = tools::RunEchoServer(o, &g_stop, Ready);
    if (ret != 0) fprintf(stderr, "echo server failed: %d\n", ret);
    return ret == 0 ? 0 : 1;
}
