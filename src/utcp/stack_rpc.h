// The stack's management methods beside the log methods, and the deprecated
// aliases of both. Registration runs before main (ctl_thread.cc).
#pragma once

// The methods, in the order of the method list after the seven log methods.
void utcp_stack_rpc_register_methods();
// The nine aliases, after every method.
void utcp_stack_rpc_register_aliases();
