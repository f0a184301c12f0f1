// The receive work-request accounting the RDMA kinds share: each receiver
// (an RC channel, or an XRC receive queue of one worker) owns requests taken
// from its domain's shared pool, keeps the free ones in a private pool, and
// balances the two as its receive depth adapts to its traffic.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "network/transport/spine/internal.h"

constexpr uint16_t QK_RX_MAX_DEPTH = 4096;
constexpr uint16_t QK_RX_GROW_LIMIT = 2048;  // the depth doubles only up to here
constexpr uint16_t QK_RX_IDLE_CALLS = 8;     // idle balancing calls before the depth halves
constexpr uint32_t QK_RX_BURST = 256;        // most requests moved at once
constexpr uint64_t QK_RX_STAT_PERIOD_US = 60000000;
constexpr int QK_ERR_RX_POOL = -1738;

// Zeroed at creation and after cleaning.
struct qk_rdma_rx_info_t {
    uint64_t posted;    // receives posted, total
    uint64_t consumed;  // completions taken, total; posted - consumed are outstanding
    uint16_t max_rx_depth;
    uint16_t init_depth;
    uint16_t depth;  // current target of outstanding receives
    uint16_t idle_calls;
    uint16_t batch;  // unit of borrowing and returning
    uint64_t hunger_tick;  // clock of the last shortage report to flow control
    uint32_t last_consumed;
    uint32_t rx_buf_hunger;
    uint32_t rx, rx_return;  // printed by the dumps only
    qk_wr_pool_t* pool;      // private free pool, linked to the domain's shared pool
    uint32_t low_mark;       // init_depth
    uint32_t high_mark;      // 3 x init_depth
    pthread_spinlock_t lock;  // the owned list
    uint64_t all;             // requests owned
    qk_list_t owned;          // qk_wr_t::link of every owned request, wherever it is
    uint32_t received;        // queued for delivery, not yet handed over
    uint32_t app_hold;        // handed to the application, not yet returned
    // Balancing statistics of the current period.
    uint64_t period_start;  // 0: no period
    uint16_t changes, max, min, orig;
    uint16_t used_up;
    uint32_t borrowed, returned;
    uint32_t last_received, last_app_hold;
};

// 0 or -1738.
int init_rdma_rx_info(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, uint32_t domain, uint16_t depth);
// Every owned request back in the shared pool, the record zeroed; nothing
// without a private pool.
void clean_rdma_rx_info(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx);
// Tops the private pool up to `target` from the shared pool; its count after.
uint32_t fill_wr(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, uint32_t target);
// Up to n from the private pool; the number taken.
uint32_t get_free_wr(qk_rdma_rx_info_t* rx, uint32_t n, qk_wr_t** out);
// All n into the private pool, or none; the number put back.
uint32_t return_wr(qk_rdma_rx_info_t* rx, uint32_t n, qk_wr_t** wrs);
// Every owned request back into the shared pool.
void recycle_wr(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx);
// Adapts the depth to the completions since the last call and borrows from
// or returns to the shared pool; borrowed requests get `ch` as owner (RC;
// NULL for XRC). Called at the start of every refill.
void balance_shared_pool(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_channel_t* ch);
