// Tests' capture of the stack's log: every utcp_log call as "LEVEL|message"
// through the redirect, while the capture lives.
#pragma once

#include <string>
#include <vector>

namespace utcp_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Has(const std::string& line) const;
    int Count(const std::string& line) const;
    int CountPrefix(const std::string& prefix) const;
};

}  // namespace utcp_test
