// One producer and one consumer on a stream queue: every stream arrives, in
// order, and ThreadSanitizer sees the slot handed over by the index
// publication alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "utcp/tcp/tcp_stream_queue.h"

namespace {

TEST(UtcpStreamQueueThread, OneProducerOneConsumerKeepOrder) {
    constexpr uint32_t kStreams = 1000000;
    constexpr int kCapacity = 64;
    // The ring on plain memory (its creation needs DPDK's heap; the
    // hand-over is what is under test here).
    std::vector<tcp_stream*> slots(kCapacity + 1);
    stream_ring sq{};
    sq.capacity = kCapacity;
    sq.slots = slots.data();
    // Distinct stream records are not needed: the ids travel as addresses,
    // and each one's id field is written before it is queued.
    std::vector<tcp_stream> streams(1024);

    std::thread producer([&] {
        for (uint32_t i = 0; i < kStreams; i++) {
            tcp_stream* s = &streams[i % streams.size()];
            // The record is written before it is queued; the consumer reads
            // it after taking it. A record is reused only once the consumer
            // has taken it (the ring holds 64, the pool 1024 = 16 rings).
            s->id = i;
            while (StreamEnqueue(&sq, s) != 0) std::this_thread::yield();
        }
    });
    uint32_t expected = 0;
    bool in_order = true;
    while (expected < kStreams) {
        tcp_stream* s = StreamDequeue(&sq);
        if (s == nullptr) {
            std::this_thread::yield();
            continue;
        }
        if (s != &streams[expected % streams.size()] || s->id != expected) in_order = false;
        expected++;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(StreamQueueIsEmpty(&sq), 1);
}

}  // namespace
