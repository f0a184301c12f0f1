/*
 * Brings up the jxbuf bed, the EAL and the jxbuf pool in that order, once per process; later calls
 * return the first outcome, empty for success or else naming the step that failed, without a
 * retry.
 */
#include "utcp/port_bed.h"

#include "utcp/eal_fixture.h"
#include "utcp/jxbuf.h"
#include "utcp/jxbuf_bed.h"
#include "utcp/jxbuf_mbuf.h"

namespace utcp_test {

std::string StartPortBed() {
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

}  // namespace utcp_test
