#define UTCP_LOG_UNIT "ip_out.c"
#include "utcp/ip_out.h"

#include "utcp/config.h"
#include "utcp/jsonrpc_limit.h"
#include "utcp/log.h"
#include "utcp/neighbour.h"

namespace {

// The first matching route of the table. Without a source the table's order
// (longest prefix first) makes it the longest match; a prefix-0 entry is
// never taken here, only through the default pointer.
const route_table* ScanRouteTable(uint32_t daddr, uint32_t saddr) {
    for (int i = 0; i < CONFIG.route_cnt; i++) {
        const route_table& rt = CONFIG.rtable[i];
        if ((rt.mask & daddr) != rt.masked) continue;
        if (saddr == 0 ? rt.prefix > 0 : rt.saddr == saddr) return &rt;
    }
    return nullptr;
}

}  // namespace

int GetOutputInterface(uint32_t daddr, uint32_t saddr, uint8_t* is_gateway, uint32_t* gateway) {
    int nif = -1;
    uint32_t gw = 0;
    *is_gateway = 0;
    if (const route_table* rt = CONFIG.rtable != nullptr ? ScanRouteTable(daddr, saddr) : nullptr) {
        nif = rt->nif;
        gw = rt->gateway;
    }
    if (nif < 0) find_outif_from_ip(daddr, saddr, &nif, &gw);
    if (nif < 0) {
        if (const route_table* def = utcp_default_route().load(std::memory_order_acquire)) {
            nif = def->nif;
            gw = def->gateway;
        }
    }
    *gateway = gw;
    if (gw != 0) *is_gateway = 1;
    if (nif < 0) {
        // Every output of an unroutable stream asks again: limited.
        const auto* d = reinterpret_cast<const uint8_t*>(&daddr);
        const auto* s = reinterpret_cast<const uint8_t*>(&saddr);
        UTCP_LIMITED_LOG(UTCP_LOG_NOTICE, "No route to %u.%u.%u.%u, from %u.%u.%u.%u\n", d[0], d[1], d[2], d[3], s[0],
                         s[1], s[2], s[3]);
        return -1;
    }
    return nif;
}
