// tevo-net-echo-server ADDR PORT [options]: a protocol server that echoes the
// data of every request. Prints "ready PORT" once it listens; stops when its
// standard input closes.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/crc/crc32c.h"
#include "common/log/logger.h"
#include "net_echo_server/net_echo_server.h"
#include "peer_main.h"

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
    g_ready_out = tools::KeepStdoutForReadyLine("tevo-net-echo-server");
    if (g_ready_out == nullptr) return 1;
    Logger::SetCoreSeverityLvl(severity::warning);
    common::crc32_init();
    tools::StopWhenStdinCloses(&g_stop);
    const int ret = tools::RunEchoServer(o, &g_stop, Ready);
    if (ret != 0) fprintf(stderr, "echo server failed: %d\n", ret);
    return ret == 0 ? 0 : 1;
}
