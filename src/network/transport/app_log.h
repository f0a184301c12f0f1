// Test fixture (no gtest): what an application of the transport saw, for
// tests that run the real kinds: the messages received (held until the test
// returns them) and the send completions and status changes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "network/transport/transport.h"

namespace qk_test {

struct Got {
    uint64_t conn;
    uint16_t worker;
    std::string meta, data;
    struct iovec iov[2];
    BufVectorT msg;  // what ReturnMem takes back
};

struct AppLog {
    std::deque<Got> got;
    std::vector<uint32_t> sent;
    std::vector<std::pair<uint64_t, int>> statuses;

    // The receive callback's messages, copied and kept for their return.
    void Record(uint64_t conn, uint16_t worker, const BufVectorT* msgs, int count) {
        for (int i = 0; i < count; ++i) {
            Got g{};
            g.conn = conn;
            g.worker = worker;
            g.meta.assign(static_cast<char*>(msgs[i].iov[0].iov_base), msgs[i].iov[0].iov_len);
            if (msgs[i].iov_num > 1) g.data.assign(static_cast<char*>(msgs[i].iov[1].iov_base), msgs[i].iov[1].iov_len);
            g.msg.iov_num = msgs[i].iov_num;
            for (int k = 0; k < msgs[i].iov_num && k < 2; ++k) g.iov[k] = msgs[i].iov[k];
            got.push_back(g);
            got.back().msg.iov = got.back().iov;
        }
    }
};

}  // namespace qk_test
