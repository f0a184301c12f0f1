// tevo-transport-echo [--cross-comm] [--xrc-domain FILE] ADDR PORT WORKERS [tcp|rc|xrc]: serves the control port
// on the address over the kind (kernel TCP by default) and echoes every message. Prints "ready" and the workers'
// listening ports once serving; stops when its standard input closes.
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "network/transport/spine/transport.h"
#include "transport_echo/transport_echo.h"

namespace {

std::atomic<bool> g_stop{false};

// Standard output carries only the ready line: the transport logs to
// standard error, at warning level and above.
int LogToStderr(const char* function, const char*, int, int, const char* format, va_list args) {
    fprintf(stderr, "%s: ", function);
    vfprintf(stderr, format, args);
    return 0;
}

void Ready(const uint16_t* ports, int n) {
    printf("ready");
    for (int i = 0; i < n; ++i) printf(" %u", ports[i]);
    printf("\n");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    moruk::tevo::tools::EchoOptions o;
    if (!moruk::tevo::tools::ParseEchoArgs(argc, argv, &o)) {
        fprintf(stderr, "usage: %s [--cross-comm] [--xrc-domain FILE] ADDR PORT WORKERS [tcp|rc|xrc]\n", argv[0]);
        return 2;
    }
    SetNetLogHandler(LogToStderr);
    SetNetLogLevels(QK_LOG_WARNING);
    std::thread watch([] {
        char b;
        while (read(0, &b, 1) > 0) {
        }
        g_stop.store(true, std::memory_order_release);
    });
    watch.detach();
    const int ret = moruk::tevo::tools::RunEcho(o, &g_stop, Ready);
    if (ret != 0) fprintf(stderr, "echo failed: %d\n", ret);
    return ret == 0 ? 0 : 1;
}
