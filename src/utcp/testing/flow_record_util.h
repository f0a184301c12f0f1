// Tests' record of the rte_flow calls the rules make (flow.h's ops seam):
// each call with its port, and for a rule the fields that matter, copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace utcp_test {

struct FlowRule {
    uint16_t port = 0;
    uint32_t group = 0, priority = 0, ingress = 0;
    std::vector<int> items;  // item types, END included
    uint8_t ip_proto_spec = 0, ip_proto_mask = 0;
    bool tcp_has_last = false;
    uint16_t dst_spec = 0, dst_last = 0, dst_mask = 0;  // host order
    uint16_t src_spec = 0, src_mask = 0;
    std::vector<int> actions;  // action types, END included
    uint64_t rss_types = 0;
    uint32_t rss_level = 0;
    int rss_func = 0;
    std::vector<uint8_t> rss_key;
    std::vector<uint16_t> queues;
};

struct FlowCall {
    std::string op;  // "flush", "isolate" or "create"
    uint16_t port = 0;
};

// While it lives, every rte_flow call of the rules is recorded and answered
// here (flush 0, isolate isolate_rc, create refused when refuse_create).
class FlowRecorder {
public:
    FlowRecorder();
    ~FlowRecorder();
    std::vector<FlowCall> calls;
    std::vector<FlowRule> rules;
    int isolate_rc = 0;
    bool refuse_create = false;
};

}  // namespace utcp_test
