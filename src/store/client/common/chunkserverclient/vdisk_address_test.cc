#include "store/client/common/chunkserverclient/vdisk_address.h"

#include <gtest/gtest.h>

#include <string>

namespace moruk::tevo::store::cc {
namespace {

struct AddressCase {
    std::string io_address;
    std::string data_addr;
    uint32_t sub_queue_id;
    bool has_sub_queue;
    bool refused;
    std::string cntl_addr;
};

TEST(VDiskAddressTest, Table) {
    const AddressCase cases[] = {
        {"a:1@7,b:2", "a:1", 7, true, false, "b:2"},
        {"a:1,,b:2", "a:1", 0, false, false, "b:2"},
        {",a:1@7,,b:2,", "a:1", 7, true, false, "b:2"},
        {"a:1@7", "a:1", 7, true, false, "a:1@7"},  // one part: the control address is all of it
        {"a:1", "a:1", 0, false, false, "a:1"},
        {"a:1,b:2,c:3", "a:1", 0, false, false, ""},
        {"a:1@0x10,b:2", "a:1", 16, true, false, "b:2"},
        {"a:1@010,b:2", "a:1", 8, true, false, "b:2"},  // leading 0: octal
        {"a:1@65535,b:2", "a:1", 65535, true, false, "b:2"},
        {"a:1@@9@5,b:2", "a:1", 9, true, false, "b:2"},  // empty '@'-pieces skipped too
        {"a:1@x,b:2", "a:1", 0, true, false, "b:2"},     // strtoul reads no digit: 0
        // Beyond the transport's 16-bit peer sub-queue: no data address at all.
        {"a:1@70000,b:2", "", 0, true, true, "b:2"},
        {"a:1@0x10000,b:2", "", 0, true, true, "b:2"},
        {"a:1@4294967303,b:2", "", 0, true, true, "b:2"},  // 2^32 + 7: no cut to 32 bits either
        {"a:1@-1,b:2", "", 0, true, true, "b:2"},
        {"@", "", 0, false, false, "@"},
        {"", "", 0, false, false, ""},
        {",,,", "", 0, false, false, ""},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE("io_address \"" + c.io_address + "\"");
        const VDiskAddress a = ParseVDiskAddress(c.io_address);
        EXPECT_EQ(a.data_addr, c.data_addr);
        EXPECT_EQ(a.sub_queue_id, c.sub_queue_id);
        EXPECT_EQ(a.has_sub_queue, c.has_sub_queue);
        EXPECT_EQ(a.sub_queue_refused, c.refused);
        EXPECT_EQ(a.cntl_addr, c.cntl_addr);
    }
}

}  // namespace
}  // namespace moruk::tevo::store::cc
