/*
 * Brings up the process-wide buffer memory and EAL, and separately resets CONFIG to small values.
 * StartPortBed runs its steps in order and stops at the first that fails, returning text that
 * names the step.
 */
#include "utcp/testing/port_bed.h"

#include <cstdlib>
#include <cstring>

#include "utcp/config/config.h"
#include "utcp/base/log.h"

#include "utcp/testing/eal_fixture.h"
#include "utcp/mem/jxbuf.h"
#include "utcp/testing/jxbuf_bed.h"
#include "utcp/mem/jxbuf_mbuf.h"

namespace utcp_test {

std::string StartPortBed() {
    // A static initialiser runs once, so a failed start is remembered too: later calls return the
    // same text without another try.
    static std::string result = [] {
        std::string err = EnterJxbufBed();
        if (!err.empty()) return "jxbuf bed: " + err;
        err = StartEal({0}, {"-m", "512"});
        if (!err.empty()) return "EAL: " + err;
        PresentAreas(JXBUF_GIB, {0x100000000ULL});
        if (jxtcp_jxbuf_init(JXBUF_GIB, nullptr) != 0) return std::string("jxtcp_jxbuf_init failed");
        if (jxtcp_jxbuf_post_init(nullptr) != 0) return std::string("jxtcp_jxbuf_post_init failed");
        return std::string();
    }();
    return result;
}

void ResetPortBedConfig(int hw_queue_num) {
    memset(&CONFIG, 0, sizeof(CONFIG));
    if (getenv("TEVO_UTCP_PRINT") != nullptr) utcp_log_set_print_level(UTCP_LOG_DEBUG);
    CONFIG.hw_queue_num = hw_queue_num;
    CONFIG.mtu = 1500;
    CONFIG.rxmbuf_pool_size = 256;
    CONFIG.txmbuf_pool_size = 2048;
    CONFIG.sock_snd_seg = 256;
    CONFIG.sock_rcv_seg = 256;
    CONFIG.nb_descs = 512;
    CONFIG.max_concurrency = 1024;
    // The memset above emptied the mask, so core 0 is the one core set.
    CPU_SET(0, &CONFIG.cpu_mask);
}

}  // namespace utcp_test
