// Wiring of the registered-buffer allocator into IOSlice and into the layer's
// per-thread start, polling step and stop, and the diagnostic line of a failed
// block allocation. Log lines go to the "network" channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace moruk::tevo::network::protocol {

// Makes AllocateBufDumpStat and FreeBuf IOSlice's block allocator, counting
// the blocks it makes. A block the registered share cannot give comes from
// the heap instead (IOSlice would end the process on a null); the transport
// refuses to send it, so the caller gets an error. Once per start of the
// transport, right after it started and before any thread starts its worker.
void GlobalRdmaInitialize();
// From now on a released registered block is dropped, not given to the
// transport (which is about to stop); returns once no release is inside the
// transport. The shutdown calls it after putting the heap allocator back.
void DetachRegisteredBlocks();
// Registered blocks made and not yet released.
int64_t LiveRegisteredBlocks();
// Heap blocks made in their place and not yet released.
int64_t LiveHeapBlocks();

// The layer's three thread hooks.
void ThreadInitialize();  // a buffer domain with a return queue
void ThreadPoll();        // gives back what other threads released
void ThreadShutdown();    // gives the domain back; the thread allocates no more

// AllocateBuf; when it gives null, logs DumpBufStats at error level, at most
// once a second.
void* AllocateBufDumpStat(size_t size, void** handle);
// "allocate buf failed. IOSlice.memory=... qk_buf_stats: ... worker_stats: ..."
// with the transport's per-worker statistics, empty without a transport.
std::string DumpBufStats();

}  // namespace moruk::tevo::network::protocol
