/*
 * Defines the per-core table of thread context pointers, null at start.
 */
#include "utcp/port/context.h"

thread_context* g_pctx[UTCP_MAX_CPUS];
