// Helpers of the configuration and neighbour tests: a scratch directory with
// files, captured log lines and a filled interface table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utcp/testing/log_capture_util.h"  // LogCapture

namespace utcp_test {

// A fresh directory, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

uint32_t Ip(const char* dotted);
// Resets CONFIG and the tables; fills eths with "eth0" 10.0.0.1/24 port 0,
// "eth1" 192.168.1.1/16 port 1, "bad" port -1 (not in use).
void ResetTables();

}  // namespace utcp_test
