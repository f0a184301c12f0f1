// tevo-net-responder ADDR PORT [options]: answers every data-path request
// received through the control port. Prints "ready" and the workers' data
// ports once serving; stops when its standard input closes.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/crc/crc32c.h"
#include "common/log/logger.h"
#include "net_responder/net_responder.h"
#include "peer_main.h"

namespace {

std::atomic<bool> g_stop{false};
FILE* g_ready_out = nullptr;  // the real standard output

void Ready(const uint16_t* ports, int n) {
    fprintf(g_ready_out, "ready");
    for (int i = 0; i < n; ++i) fprintf(g_ready_out, " %u", ports[i]);
    fprintf(g_ready_out, "\n");
    fflush(g_ready_out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace moruk::tevo;
    tools::ResponderOptions o;
    std::string err;
    if (!tools::ParseResponderArgs(std::vector<std::string>(argv + 1, argv + argc), &o, &err)) {
        fprintf(stderr, "%s\n%s\n", err.c_str(), tools::ResponderUsage().c_str());
        return 2;
    }
    g_ready_out = tools::KeepStdoutForReadyLine("tevo-net-responder");
    if (g_ready_out == nullptr) return 1;
    Logger::SetCoreSeverityLvl(severity::warning);
    common::crc32_init();
    tools::StopWhenStdinCloses(&g_stop);
    const int ret = tools::RunResponder(o, &g_stop, Ready);
    if (ret != 0) fprintf(stderr, "responder failed: %d\n", ret);
    return ret == 0 ? 0 : 1;
}
