/*
 * Assembles one core's state by hand: the constructor fills the layout from its arguments, points
 * CONFIG at it, copies the same queues and ports into the thread record and the handle, then makes
 * the port pool and, on request, the tables. Publishing the pointers comes last and withdrawing
 * them comes first in the destructor, so nothing is freed while it can still be reached through
 * g_utcp or g_pctx.
 */
#include "utcp/testing/core_fixture.h"

#include <cstdio>

#include "utcp/config/config.h"
#include "utcp/port/flow.h"
#include "utcp/port/lport.h"

namespace utcp_test {

CoreFixture::CoreFixture(int cpu, const std::vector<uint16_t>& queues, uint16_t port_min, uint16_t port_max,
                         bool tables) {
    mgr.cpu = cpu;
    layout.cpu = static_cast<uint16_t>(cpu);
    layout.queue_cnt = static_cast<uint16_t>(queues.size());
    layout.port_min = port_min;
    layout.port_max = port_max;
    for (size_t i = 0; i < queues.size() && i < UTCP_MAX_HW_QUEUES; i++) layout.queues[i] = queues[i];
    CONFIG.nic_q_tcp_layout = &layout;
    CONFIG.num_cores = 1;
    CPU_SET(cpu, &CONFIG.cpu_mask);

    ctx.cpu = cpu;
    ctx.queue_cnt = layout.queue_cnt;
    ctx.port_min = port_min;
    ctx.port_max = port_max;
    for (int i = 0; i < layout.queue_cnt; i++) ctx.queues[i] = layout.queues[i];
    ctx.mtcp = &mgr;
    handle.cpu = cpu;
    handle.queue_cnt = layout.queue_cnt;
    handle.port_min = port_min;
    handle.port_max = port_max;
    for (int i = 0; i < layout.queue_cnt; i++) handle.queues[i] = layout.queues[i];

    ok = ephemeral_port_init(&mgr) == 0;
    if (ok && tables) {
        char name[32];
        // The core number is part of each table's name, so fixtures for two cores ask for
        // different tables: cpu 1 gives tcp_flow_hash_1 and tcp_listener_1.
        snprintf(name, sizeof(name), "tcp_flow_hash_%d", cpu);
        mgr.tcp_flow_table = jxtcp_flow_hash_create(name, 1024, UTCP_FLOW_KEY_LEN, nullptr);
        snprintf(name, sizeof(name), "tcp_listener_%d", cpu);
        mgr.listener_table = jxtcp_flow_hash_create(name, 1024, UTCP_LISTENER_KEY_LEN, jxtcp_listerner_cmp);
        ok = mgr.tcp_flow_table != nullptr && mgr.listener_table != nullptr;
    }
    // This runs even when ok is false, so a test must check ok before it relies on the pool or the
    // tables.
    g_utcp[cpu].store(&mgr, std::memory_order_release);
    g_pctx[cpu] = &ctx;
}

CoreFixture::~CoreFixture() {
    g_pctx[mgr.cpu] = nullptr;
    g_utcp[mgr.cpu].store(nullptr, std::memory_order_release);
    if (mgr.tcp_flow_table != nullptr) jxtcp_flow_hash_destroy(mgr.tcp_flow_table);
    if (mgr.listener_table != nullptr) jxtcp_flow_hash_destroy(mgr.listener_table);
    ephemeral_port_fini(&mgr);
    // If another layout has been installed since, the pointer and the core count belong to it and
    // are left alone.
    if (CONFIG.nic_q_tcp_layout == &layout) {
        CONFIG.nic_q_tcp_layout = nullptr;
        CONFIG.num_cores = 0;
    }
}

}  // namespace utcp_test
