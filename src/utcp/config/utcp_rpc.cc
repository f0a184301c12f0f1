#include "utcp/config/config.h"

// The management methods register themselves elsewhere; the loader calls
// this when "rpc" is set and nothing more is needed here.
void rpc_stub_init() {}
