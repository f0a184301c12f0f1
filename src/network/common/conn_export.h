// The description of one transport connection for log lines and dumps: its
// handle and its local and peer address, as text, as a record and as JSON.
// Server and client connections are described alike. No lock of their own;
// any thread may call them.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>

#include "network/transport/spine/transport.h"

namespace moruk::tevo::network {

// One connection in record form.
struct ConnDetail {
    // Accepted by the protocol server; false for one the protocol client opened
    // (the "role" byte, 0 or 1, of the client's dumps).
    bool is_server = false;
    uint64_t conn = 0;
    // Peer then local address and port, network byte order; zero when not filled.
    ConnInfo info{};
};

// " conn: <handle in hex>", then " [local addr: ip:port, peer addr: ip:port]"
// when the transport can describe the connection. Otherwise the first part
// alone, after the info line "can't get conn detail info. conn: <hex>" with
// ", transport is uninitialized." or ", ret: <code in hex>".
std::string ExportConnInfo(uint64_t conn);

// Fills d->info (the caller sets is_server and conn): 0, -11839 without a
// transport instance, -11838 when the transport cannot describe conn (d->info
// untouched; the same info lines as ExportConnInfo). d must not be null.
int ExportConnDetail(uint64_t conn, ConnDetail* d);

// Replaces *out by exactly {"no.": conn (unsigned), "local": "ip:port",
// "peer": "ip:port"}: 0, or -11839 / -11838 as ExportConnDetail with the lines
// at warning and *out untouched. out must not be null.
int ExportConnInfoJson(uint64_t conn, boost::json::object* out);

}  // namespace moruk::tevo::network
