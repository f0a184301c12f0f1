// The order in which the stack's units register what must exist before main
// (log flags, then management methods, then socket implementations). Each
// registry is a constant-initialised list head, so no unit depends on another
// unit's static initialisation; the priorities only fix the order between
// registries. GCC reserves 0..100.
#pragma once

#define UTCP_CTOR_LOG_FLAGS 201
// Management methods in three steps, so that their order (which the method
// list shows) never depends on link order: the log methods first, then the
// stack's other methods, then the deprecated aliases of both.
#define UTCP_CTOR_RPC_METHODS 202
#define UTCP_CTOR_RPC_STACK_METHODS 203
#define UTCP_CTOR_RPC_ALIASES 204
#define UTCP_CTOR_SOCK_IMPLS 205

#define UTCP_CONSTRUCTOR(prio) __attribute__((constructor(prio)))
