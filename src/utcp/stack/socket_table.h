// A core's socket table: max_concurrency slots (slot i has id i) and the
// free list they are handed out from. The table is the core's; callers from
// other threads ask for the context's socket-map lock.
#pragma once

#include "utcp/port/context.h"

// Builds the core's table, every slot free and on the free list in id
// order: 0, or -1 (logged).
int utcp_socket_table_init(utcp_manager* mgr);
void utcp_socket_table_free(utcp_manager* mgr);

// A free slot of the type, reset (epoll_id -1, nothing registered or
// pending, no object, zero address); null when none is free. A slot whose
// delivered events are still queued is not handed out: it goes to the tail.
sock_slot* AllocateSocket(mctx* handle, int type, int need_lock);
// Frees the slot (a free one is left alone): its type and registration
// cleared, appended to the tail of the free list. Its pending events stay
// until they are collected (and dropped) or their epoll object is closed.
void FreeSocket(mctx* handle, int id, int need_lock);
// The slot of the id; null with EBADF outside [0, max_concurrency) (the
// table's size, max_concurrency when it was built).
sock_slot* GetSocket(mctx* handle, int id);

// The core's manager for the socket and epoll calls: null with EINVAL for an
// absent handle or a core above 255 (or without a manager), EPERM when the
// core's context is stopping (done or exiting).
utcp_manager* GetUTCPManager(mctx* handle);
