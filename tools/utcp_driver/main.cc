// tevo-utcp-driver: the user-space stack driven as the transport drives it,
// as a program of its own. A test driver: it runs through test/netns-run and
// takes its packet-buffer area from the jxbuf bed (a 1 GiB area presented
// at a physical address of the bed's). It enters the bed, starts EAL, runs
// jxtcp_jxbuf_init and jxtcp_jxbuf_post_init, makes its ring ports, then
// the driver: utcp_init and one thread per core. Once every core has run
// the asked number of turns (or on SIGINT or SIGTERM) it drains and destroys
// as the transport does and prints each core's drain.
//
//   tevo-utcp-driver [--cores 1,2] [--ring-ports N] [--turns N] [--config DIR]
//
// Without --config the configuration is written into a scratch directory
// (ports 30720-32767, 64 sockets a core, every port 10.9.67.2/24). Exit 0
// when every drain ended, 1 when the start failed or a drain gave up, 2 for
// a bad argument, 77 when the bed cannot stand here.
#include <rte_eal.h>
#include <rte_ethdev.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utcp/testing/config_test_util.h"
#include "utcp/port/dpdk_module.h"
#include "utcp/testing/eal_fixture.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_mbuf.h"
#include "utcp/testing/ring_port_util.h"
#include "utcp/stack/stack.h"
#include "utcp_driver/utcp_driver.h"
#include "utcp_driver/utcp_driver_test_util.h"

namespace {

using moruk::tevo::tools::UtcpDriver;

volatile std::sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

struct Args {
    std::vector<int> cores{1};
    int ring_ports = 1;
    long turns = 1000;
    std::string config;
};

bool ParseInt(const std::string& s, long lo, long hi, long* out) {
    char* end = nullptr;
    const long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// false after saying what is wrong.
bool Parse(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: a value is missing\n", opt.c_str());
            return false;
        }
        const std::string val = argv[++i];
        long v = 0;
        if (opt == "--cores") {
            a->cores.clear();
            std::stringstream in(val);
            std::string item;
            while (std::getline(in, item, ',')) {
                if (!ParseInt(item, 1, UTCP_MAX_CPUS - 1, &v)) {
                    std::fprintf(stderr, "--cores: not a core: %s\n", item.c_str());
                    return false;
                }
                a->cores.push_back(static_cast<int>(v));
            }
            if (a->cores.empty()) {
                std::fprintf(stderr, "--cores: none given\n");
                return false;
            }
        } else if (opt == "--ring-ports" && ParseInt(val, 1, 8, &v)) {
            a->ring_ports = static_cast<int>(v);
        } else if (opt == "--turns" && ParseInt(val, 1, 100000000, &v)) {
            a->turns = v;
        } else if (opt == "--config") {
            a->config = val;
        } else {
            std::fprintf(stderr, "bad argument: %s %s\n", opt.c_str(), val.c_str());
            return false;
        }
    }
    return true;
}

// Ring ports have an all-zero MAC, which the port set-up skips.
int RingMac(uint16_t port, rte_ether_addr* mac) {
    *mac = rte_ether_addr{{0x02, 0, 0, 0, 0x67, static_cast<uint8_t>(port)}};
    return 0;
}

// The packet-buffer area and EAL, as the transport starts them before the
// stack: "" or why not.
std::string StartBedAndEal() {
    std::string err = utcp_test::EnterJxbufBed();
    if (!err.empty()) return "jxbuf bed: " + err;
    err = utcp_test::StartEal({0}, {"-m", "512"});
    if (!err.empty()) return "EAL: " + err;
    utcp_test::PresentAreas(JXBUF_GIB, {0x100000000ULL});
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!Parse(argc, argv, &args)) {
        std::fprintf(stderr, "usage: %s [--cores 1,2] [--ring-ports N] [--turns N] [--config DIR]\n", argv[0]);
        return 2;
    }
    if (const std::string why = StartBedAndEal(); !why.empty()) {
        std::fprintf(stderr, "no bed: %s\n", why.c_str());
        return 77;
    }
    if (jxtcp_jxbuf_init(JXBUF_GIB, nullptr) != 0 || jxtcp_jxbuf_post_init(nullptr) != 0) {
        std::fprintf(stderr, "the packet-buffer area did not start\n");
        return 1;
    }
    std::vector<std::unique_ptr<utcp_test::RingPort>> rings;
    for (int i = 0; i < args.ring_ports; i++) {
        rings.push_back(std::make_unique<utcp_test::RingPort>("drv" + std::to_string(i), 2));
        if (rings.back()->port < 0) {
            std::fprintf(stderr, "ring port %d could not be made\n", i);
            return 1;
        }
    }
    utcp_port_seams seams{};
    seams.mac_of = RingMac;
    utcp_port_set_seams(&seams);

    utcp_test::ScratchDir dir;
    utcp_init_arg arg = utcp_test::WriteDriverConfig(dir, "10.9.67.2", "u0", args.cores);
    if (!args.config.empty()) arg.config_dir = args.config.c_str();

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    UtcpDriver driver;
    std::string err;
    if (!driver.Start(arg, args.cores, &err)) {
        std::fprintf(stderr, "the stack did not start: %s\n", err.c_str());
        return 1;
    }
    std::printf("started: %zu core(s), %d ring port(s)\n", args.cores.size(), CONFIG.eths_num);
    std::fflush(stdout);
    // Each look waits for a turn boundary of the core.
    for (int core : args.cores) {
        uint64_t turns = 0;
        while (g_signalled == 0 && static_cast<long>(turns) < args.turns) {
            if (!driver.RunOnCore(core, [&](mctx* ctx) { turns = g_utcp[ctx->cpu].load()->turns; })) break;
        }
    }
    const std::vector<int> passes = driver.Stop();
    int rc = 0;
    for (size_t i = 0; i < passes.size(); i++) {
        if (passes[i] < 0) {
            std::printf("core %d: drain gave up after %d passes\n", args.cores[i],
                        moruk::tevo::tools::kUtcpDriverDrainPasses);
            rc = 1;
        } else {
            std::printf("core %d: drained in %d pass(es)\n", args.cores[i], passes[i]);
        }
    }
    utcp_port_set_seams(nullptr);
    for (auto& r : rings) rte_eth_dev_stop(static_cast<uint16_t>(r->port));
    dpdk_free_pools();
    rte_eal_cleanup();
    return rc;
}
