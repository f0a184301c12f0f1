/*
 * Answers the rte_flow calls through an ops table of three plain functions. They get no context
 * argument, so g_recorder leads them to the current FlowRecorder, and one recorder at a time can
 * be in use. Each call is noted before it is answered, so refused calls show up as well. Create
 * copies values out of the pattern and the actions instead of keeping pointers, so a rule can be
 * examined after the caller's arrays are gone.
 */
#include "utcp/testing/flow_record_util.h"

#include <rte_byteorder.h>

#include "utcp/port/flow.h"

namespace utcp_test {

namespace {

FlowRecorder* g_recorder = nullptr;
char g_fake_flow;  // never dereferenced: a non-null handle

int Flush(uint16_t port, rte_flow_error*) {
    g_recorder->calls.push_back({"flush", port});
    return 0;
}

int Isolate(uint16_t port, int, rte_flow_error* error) {
    g_recorder->calls.push_back({"isolate", port});
    // The error is filled in only on refusal, and the test's own code is passed back: isolate_rc =
    // -5 returns -5 with the message set.
    if (g_recorder->isolate_rc != 0) {
        error->type = RTE_FLOW_ERROR_TYPE_UNSPECIFIED;
        error->message = "isolation refused by the recorder";
    }
    return g_recorder->isolate_rc;
}

rte_flow* Create(uint16_t port, const rte_flow_attr* attr, const rte_flow_item pattern[],
                 const rte_flow_action actions[], rte_flow_error* error) {
    g_recorder->calls.push_back({"create", port});
    FlowRule r;
    r.port = port;
    r.group = attr->group;
    r.priority = attr->priority;
    r.ingress = attr->ingress;
    // The array carries no count, so it is walked up to END, which is recorded before the loop
    // stops: ETH, IPV4, END gives three entries. A pattern without END would be read past its end.
    for (const rte_flow_item* it = pattern;; it++) {
        r.items.push_back(it->type);
        if (it->type == RTE_FLOW_ITEM_TYPE_IPV4) {
            r.ip_proto_spec = static_cast<const rte_flow_item_ipv4*>(it->spec)->hdr.next_proto_id;
            r.ip_proto_mask = static_cast<const rte_flow_item_ipv4*>(it->mask)->hdr.next_proto_id;
        }
        if (it->type == RTE_FLOW_ITEM_TYPE_TCP) {
            // A TCP item needs both spec and mask, as both are read here; last may be null, and
            // dst_last then stays 0.
            const auto* spec = static_cast<const rte_flow_item_tcp*>(it->spec);
            const auto* mask = static_cast<const rte_flow_item_tcp*>(it->mask);
            // Ports in the item are in network byte order, so the bytes 0x00 0x50 are recorded as
            // 80 on any host.
            r.dst_spec = rte_be_to_cpu_16(spec->hdr.dst_port);
            r.src_spec = rte_be_to_cpu_16(spec->hdr.src_port);
            r.dst_mask = rte_be_to_cpu_16(mask->hdr.dst_port);
            r.src_mask = rte_be_to_cpu_16(mask->hdr.src_port);
            r.tcp_has_last = it->last != nullptr;
            if (it->last != nullptr) {
                r.dst_last = rte_be_to_cpu_16(static_cast<const rte_flow_item_tcp*>(it->last)->hdr.dst_port);
            }
        }
        if (it->type == RTE_FLOW_ITEM_TYPE_END) break;
    }
    for (const rte_flow_action* a = actions;; a++) {
        r.actions.push_back(a->type);
        if (a->type == RTE_FLOW_ACTION_TYPE_RSS) {
            const auto* rss = static_cast<const rte_flow_action_rss*>(a->conf);
            r.rss_types = rss->types;
            r.rss_level = rss->level;
            r.rss_func = rss->func;
            // The key and the queue list are copied by their stated lengths, since the action
            // holds only pointers to them.
            r.rss_key.assign(rss->key, rss->key + rss->key_len);
            r.queues.assign(rss->queue, rss->queue + rss->queue_num);
        }
        if (a->type == RTE_FLOW_ACTION_TYPE_END) break;
    }
    // Stored before the refusal below, so a test can still inspect a rule that was turned down.
    g_recorder->rules.push_back(r);
    if (g_recorder->refuse_create) {
        error->type = RTE_FLOW_ERROR_TYPE_ACTION;
        error->message = "rule refused by the recorder";
        return nullptr;
    }
    return reinterpret_cast<rte_flow*>(&g_fake_flow);
}

constexpr utcp_flow_ops kRecordOps = {Flush, Isolate, Create};

}  // namespace

FlowRecorder::FlowRecorder() {
    // The pointer is set before the ops are installed and cleared after they are withdrawn,
    // because the three functions dereference it unchecked.
    g_recorder = this;
    utcp_flow_set_ops(&kRecordOps);
}

FlowRecorder::~FlowRecorder() {
    utcp_flow_set_ops(nullptr);
    g_recorder = nullptr;
}

}  // namespace utcp_test
