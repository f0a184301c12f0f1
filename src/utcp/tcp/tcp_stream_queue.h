// The two kinds of stream queue. stream_ring carries streams between one
// producer and one consumer thread (the manager's request queues, a
// listener's accept queue): the producer stores the slot and then
// publishes tail with release, the consumer reads the slot and then
// publishes head with release, each reading the other's index with acquire.
// internal_stream_ring is used by the core's own thread only.
#pragma once

#include <atomic>
#include <cstdint>

#include "utcp/port/context.h"

struct stream_ring {
    int32_t capacity;
    std::atomic<uint32_t> head;  // next stream to take (the consumer's)
    std::atomic<uint32_t> tail;  // next free slot (the producer's)
    tcp_stream** slots;          // capacity + 1; head == tail means empty
};

struct internal_stream_ring {
    tcp_stream** slots;  // capacity
    int32_t capacity;
    int32_t head;
    int32_t tail;
    int32_t count;
};

// A queue of capacity streams (1 to 2^30), or null. DPDK's zeroed memory
// on the calling core's NUMA socket.
stream_ring* CreateStreamQueue(int capacity);
void DestroyStreamQueue(stream_ring* sq);
// 0, or -1 when the queue is full (logged, rate-limited).
int StreamEnqueue(stream_ring* sq, tcp_stream* stream);
tcp_stream* StreamDequeue(stream_ring* sq);
int StreamQueueIsEmpty(stream_ring* sq);

internal_stream_ring* CreateInternalStreamQueue(int capacity);
void DestroyInternalStreamQueue(internal_stream_ring* sq);
int StreamInternalEnqueue(internal_stream_ring* sq, tcp_stream* stream);
tcp_stream* StreamInternalDequeue(internal_stream_ring* sq);
