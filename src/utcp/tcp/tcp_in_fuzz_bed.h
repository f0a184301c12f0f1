// The core the TCP input fuzz entry feeds (tcp_in_fuzz.h): the ring-port
// bed with a listener on 10.0.0.1:80 (accept queue of 4) and an established
// stream, made again after every input. The GCC test runs it as a fixture;
// the libFuzzer program makes one by hand (Start) before the first input.
#pragma once

#include <arpa/inet.h>

#include <vector>

#include "utcp/testing/listener_test_util.h"
#include "utcp/tcp/tcp_in_fuzz.h"
#include "utcp/testing/tcp_in_test_util.h"

namespace utcp_test {

class TcpInFuzzBed : public TcpInBed, public TcpInFuzzCore {
public:
    // Outside a test: the bed and the entry's core; false when it could not
    // be made.
    bool Start();
    void TestBody() override {}

protected:
    void SetUp() override;
    void TearDown() override;

    void FeedPacket(const std::vector<uint8_t>& ip_packet) override;
    void TurnAfter(uint32_t ms) override;
    void Reset() override;

    TestListener listener_{LocalAddr(), htons(kLocalPort)};
};

}  // namespace utcp_test
