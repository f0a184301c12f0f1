// The stack's management methods beside the log methods, and the deprecated
// aliases of both. Registration runs before main (ctl_thread.cc).
#pragma once

#include <cstdint>

struct utcp_json_writer;

// The methods, in the order of the method list after the seven log methods.
void utcp_stack_rpc_register_methods();
// The nine aliases, after every method.
void utcp_stack_rpc_register_aliases();

// Named members of the answers: an IPv4 address (network order) as four
// dotted numbers of its bytes, a MAC address as "%02x:...".
void utcp_rpc_write_ip(utcp_json_writer* w, const char* name, uint32_t ip);
void utcp_rpc_write_mac(utcp_json_writer* w, const char* name, const uint8_t* mac);
