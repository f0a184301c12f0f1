// The per-core halves of the management methods that walk streams: each runs
// on the core that owns the streams, as a data-plane command (ctl_thread.h).
#pragma once

// Registers the stream commands once (the start calls it); later calls
// change nothing.
void utcp_register_stream_cmds();

// The commands themselves, on the calling core's manager; arg is a
// utcp_stream_cmd.
void sys_dpcmd_dump_session(void* arg);
void sys_dpcmd_log_stream(void* arg);
