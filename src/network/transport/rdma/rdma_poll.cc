// The RDMA kinds' pollers, run by the scheduler inside PollCompletion on each
// worker's thread: the refill poller and its purge, the receive-queue and
// delivery pollers, the send-queue and send-completion pollers, and the send
// completion dispatch both kinds use.
#include <algorithm>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/rdma/rdma.h"
#include "network/transport/rdma/rdma_poll.h"
#include "network/transport/spine/sched.h"

namespace {

// Moves work between the device queues and the endpoints' callbacks on the worker threads. On the
// receive side one poller has the channel kind repost buffers, a second has it drain the receive
// completion queues, and a third takes requests from the worker's rx_evq and hands them to the
// endpoint in batches. On the send side the dispatch stores a send's status and raises its
// tx.done; a separate poller walks tx_evq, sees that count and runs the send callback. The refill
// and send-queue rings rotate: an entry is taken out, served and put back, so while it is served
// it is in no ring.
constexpr uint32_t kRefillBurst = 4;
constexpr uint32_t kTxCqBurst = 16;
constexpr int kPollWc = 64;
constexpr uint32_t kDeliverMax = 64;
constexpr uint32_t kDeliverIovs = 128;
// The absolute values of the send statuses.
constexpr uint32_t kStatusHwFail = 1747;
constexpr uint32_t kStatusClosed = 1729;

// The domain's data is an array with one entry per worker, so adding the worker id picks this
// worker's own counters. Null means there is nothing to count on: no endpoint, an index out of
// range or no array for the domain. The caller then skips the count.
qk_ep_dstat_t* ep_counts(const qk_ctx_t* ctx, const qk_ep_t* ep, uint32_t domain, uint16_t worker) {
    if (ep == nullptr || domain >= QK_MAX_DOMAIN_NUM || worker >= ctx->worker_num || ep->domain_data[domain] == nullptr)
        return nullptr;
    return static_cast<qk_ep_dstat_t*>(ep->domain_data[domain]) + worker;
}

// For these statuses the dispatch queues a channel reset as well as failing the send. A flush
// error in particular shows that the queue pair is already in the error state, where later sends
// would be flushed too.
bool resets_channel(ibv_wc_status s) {
    return s == IBV_WC_WR_FLUSH_ERR || s == IBV_WC_RETRY_EXC_ERR || s == IBV_WC_RNR_RETRY_EXC_ERR;
}

// Hands one batch of one channel's messages to its endpoint's callback, then
// runs the after-delivery hook for each.
uint32_t flush_rx(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t d, qk_wr_t** wrs, BufVectorT* msgs, uint32_t n) {
    // The poller's last flush can be empty when hooks took the requests, and wrs[0] would then be
    // unset.
    if (n == 0) return 0;
    // The caller closes a batch when the channel changes, so the first request speaks for the
    // whole batch.
    qk_channel_t* ch = wrs[0]->ch;
    qk_ep_t* ep = ch != nullptr ? ch->owner : nullptr;
    const qk_ep_rx_cb_t* rc = ep != nullptr && worker->id < ctx->worker_num ? &ep->rx_cb[worker->id] : nullptr;
    if (rc == nullptr || rc->cb == nullptr) {
        // Nobody would ever give these back: they go back now, as drops,
        // delivered and returned at once. The return path's hooks take back
        // a rendezvous buffer (and keep the request for its ATS), and the
        // endpoint counts them returned, which a reset's drain wait compares
        // with its receives.
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "ep %p has no receive callback for worker %u, drop %u msgs.\n",
                    static_cast<void*>(ep), worker->id, n);
        for (uint32_t i = 0; i < n; ++i) {
            qk_hook_run(QK_HOOK_TYPE_POST_RECV_DONE, ctx, worker, nullptr, wrs[i]);
            ReturnMem(&msgs[i]);
        }
        return 0;
    }
    // msgs and the iovecs behind it are arrays on the calling poller's stack, so a callback that
    // keeps a message must copy the descriptors before it returns.
    rc->cb(ep->handle, worker->id, ctx->domains[d].priority, msgs, static_cast<int>(n), rc->ctx);
    worker->stat_rx += n;
    for (uint32_t i = 0; i < n; ++i) qk_hook_run(QK_HOOK_TYPE_POST_RECV_DONE, ctx, worker, nullptr, wrs[i]);
    return n;
}

}  // namespace

// Takes channels marked for detach out of the refill rings: each ring is turned once, unmarked
// channels go back in and marked ones stay out. It covers the rings of every domain, although the
// poller that starts it runs for one.
void qk_poller_refill_rx_buffer_slowpath(qk_ctx_t* ctx, qk_worker_t* worker, qk_sched_refill_t* refill) {
    (void)worker;
    for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d) {
        qk_ring_t* ring = refill->rings[d];
        if (ring == nullptr) continue;
        // The length is taken once, so channels put back during the turn do not prolong it. With
        // 10 entries the bursts are 4, 4 and 2, and then left is 0.
        uint32_t left = qk_ring_count(ring);
        while (left > 0) {
            void* chs[kRefillBurst];
            const uint32_t got = qk_ring_dequeue_bulk(ring, chs, std::min(left, kRefillBurst));
            if (got == 0) break;
            for (uint32_t i = 0; i < got; ++i) {
                auto* ch = static_cast<qk_channel_t*>(chs[i]);
                if ((qk_ch_flags(ch) & QK_CH_FLAG_DETACH_REFILL) != 0) {
                    // Cleared after the channel has left the ring, and the channel is not put
                    // back: from here this poller no longer serves it.
                    __atomic_store_n(&qk_sched_ch(ch)->refill_worker, QK_SCHED_NO_WORKER, __ATOMIC_RELAXED);
                    continue;
                }
                if (qk_ring_enqueue(ring, ch) != 0)
                    QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                                "channel %p failed to re-attach to refill poller, channel num %d.\n",
                                static_cast<void*>(ch), static_cast<int>(qk_ring_count(ring)));
            }
            left -= got;
        }
    }
}

// Serves at most four channels per run and puts them back behind the others, so a long ring is
// worked through over several runs. A pending purge goes first, which keeps channels already
// marked for detach out of the burst that follows. The result is 0 even when channels were
// refilled.
int qk_poller_refill_rx_buffer(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int) {
    qk_poller_observe("qk_poller_refill_rx_buffer", worker, domain, arg);
    auto* r = static_cast<qk_sched_refill_t*>(arg);
    if (r == nullptr || domain >= QK_MAX_DOMAIN_NUM) return 0;
    // The generation is read before the purge, and this value, not a fresh one, goes into
    // done_gen. If req_gen moves from 5 to 6 while the purge for 5 runs, done_gen becomes 5 and
    // the next run purges again, so the later request is not lost.
    const uint32_t req = __atomic_load_n(&r->req_gen, __ATOMIC_ACQUIRE);
    if (req != r->done_gen) {
        if (r->locked) pthread_spin_lock(&r->lock);
        if (r->purge != nullptr) r->purge(ctx, worker, r);
        if (r->locked) pthread_spin_unlock(&r->lock);
        r->done_gen = req;
    }
    qk_ring_t* ring = r->rings[domain];
    if (ring == nullptr) return 0;
    void* chs[kRefillBurst];
    const uint32_t n = qk_ring_dequeue_bulk(ring, chs, kRefillBurst);
    if (n == 0) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto* ch = static_cast<qk_channel_t*>(chs[i]);
        if (ch->kind != nullptr && ch->kind->refill_rx_buffer != nullptr) ch->kind->refill_rx_buffer(ctx, worker, ch);
    }
    // The channels return as one block after they have been served. A channel that does not get
    // back in would receive no more refills from this poller, hence the error line.
    if (qk_ring_enqueue_bulk(ring, chs, n) != n)
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "channels failed to return to refill poller, channels num %d, num %d.\n",
                    static_cast<int>(qk_ring_count(ring)), static_cast<int>(n));
    return 0;
}

int qk_poller_poll_rx_cq(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int) {
    qk_poller_observe("qk_poller_poll_rx_cq", worker, domain, arg);
    auto* rxq = static_cast<qk_sched_rxq_t*>(arg);
    if (rxq == nullptr || domain >= QK_MAX_DOMAIN_NUM) return 0;
    for (uint32_t i = 0; i < QK_SCHED_RXQ_SLOTS; ++i) {
        qk_rdma_cq_t* cq = rxq[domain].cqs[i];
        // The first empty slot ends the scan, so the slots must be filled from the front: a queue
        // behind a gap would not be polled.
        if (cq == nullptr || cq->kind == nullptr) break;
        if (cq->kind->dispatch_rx_done != nullptr) cq->kind->dispatch_rx_done(ctx, worker, cq);
    }
    return 0;
}

// Turns up to min(budget, 64) queued requests into messages and returns how many reached a
// callback. Requests a hook kept, and messages dropped because there was no callback, are not in
// that number.
int qk_poller_process_rx_done(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int budget) {
    qk_poller_observe("qk_poller_process_rx_done", worker, domain, arg);
    // arg carries the worker this poller was set up for. On a mismatch the schedule is wrong, and
    // nothing is taken from the queue.
    if (arg != worker) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "process_rx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n",
                    reinterpret_cast<unsigned long>(worker), reinterpret_cast<unsigned long>(arg));
        return 0;
    }
    if (budget <= 0 || domain >= ctx->domain_num || worker->evq[domain].rx_evq == nullptr) return 0;
    void* got[kDeliverMax];
    const uint32_t n = qk_ring_dequeue_bulk(worker->evq[domain].rx_evq, got,
                                            std::min<uint32_t>(static_cast<uint32_t>(budget), kDeliverMax));
    iovec iovs[kDeliverIovs];
    BufVectorT msgs[kDeliverMax];
    qk_wr_t* wrs[kDeliverMax];
    uint32_t batch = 0, used = 0, delivered = 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto* wr = static_cast<qk_wr_t*>(got[i]);
        // Any answer but CONTINUE keeps the message from the endpoint, and this poller does
        // nothing more with the request.
        if (qk_hook_run(QK_HOOK_TYPE_PRE_RECV_DONE, ctx, worker, nullptr, wr) != QK_HOOK_CONTINUE) continue;
        // One iovec describes the meta part, and a second one is needed when the message carries
        // data.
        const uint32_t need = wr->rx.data_len != 0 ? 2 : 1;
        // A batch ends where the channel changes, because flush_rx takes the endpoint from the
        // first request: requests of channels A, A, B, A make three batches. The other test guards
        // iovs, whose 128 entries hold 64 messages of two pieces.
        if (batch > 0 && (wr->ch != wrs[0]->ch || used + need > kDeliverIovs)) {
            delivered += flush_rx(ctx, worker, domain, wrs, msgs, batch);
            // Both arrays are filled from the start again, which overwrites the iovecs the last
            // callback saw.
            batch = used = 0;
        }
        iovec* v = &iovs[used];
        v[0] = {wr->rx.meta, wr->rx.meta_len};
        if (need == 2) v[1] = {wr->rx.data, wr->rx.data_len};
        msgs[batch] = {v, static_cast<int>(need)};
        wrs[batch++] = wr;
        used += need;
    }
    delivered += flush_rx(ctx, worker, domain, wrs, msgs, batch);
    return static_cast<int>(delivered);
}

// Turns the domain's ring of send queues once, letting the kind dispatch each queue's completions.
// A queue drops out of the ring when it has no channels left and has not failed.
int qk_poller_poll_tx_cq(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int) {
    qk_poller_observe("qk_poller_poll_tx_cq", worker, domain, arg);
    auto** rings = static_cast<qk_ring_t**>(arg);
    if (rings == nullptr || domain >= QK_MAX_DOMAIN_NUM || rings[domain] == nullptr) return 0;
    qk_ring_t* ring = rings[domain];
    uint32_t left = qk_ring_count(ring);
    while (left > 0) {
        void* cqs[kTxCqBurst];
        const uint32_t got = qk_ring_dequeue_bulk(ring, cqs, std::min(left, kTxCqBurst));
        if (got == 0) break;
        for (uint32_t i = 0; i < got; ++i) {
            auto* cq = static_cast<qk_rdma_cq_t*>(cqs[i]);
            if (cq->kind != nullptr && cq->kind->dispatch_tx_done != nullptr) cq->kind->dispatch_tx_done(ctx, worker, cq);
            // Under the attach's lock: an attach either sees the flag or places the queue.
            // A failed queue stays until this worker has made it again.
            pthread_spin_lock(&cq->lock);
            const bool keep = cq->ch_num > 0 || qk_rdma_cq_failed(cq);
            if (!keep) __atomic_fetch_and(&cq->flags, ~QK_CQ_F_IN_RING, __ATOMIC_RELEASE);
            pthread_spin_unlock(&cq->lock);
            if (!keep) {
                QK_LOG(QK_LOG_INFO, "tx cq 0x%lx detach from tx worker %d success.\n",
                       reinterpret_cast<unsigned long>(cq), worker->id);
            } else if (qk_ring_enqueue(ring, cq) != 0) {
                QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "tx cq failed to return to tx poller, cq num %d.\n",
                            static_cast<int>(qk_ring_count(ring)));
            }
        }
        left -= got;
    }
    return 0;
}

// Finishing a send takes two steps, and this is the first: it records the outcome in the request
// and runs no callback. qk_poller_process_tx_done does the second when it finds the request on
// tx_evq.
int qk_rdma_dispatch_tx_done(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq) {
    if (cq == nullptr) return 0;
    // A failed queue is not polled: its channels are being reset, and what it
    // still holds goes with it.
    if (qk_rdma_cq_failed(cq) && !qk_rdma_cq_renew(ctx, cq, true)) return 0;
    ibv_cq* verbs_cq = qk_rdma_cq_verbs(cq);
    if (verbs_cq == nullptr) return 0;
    ibv_wc wc[kPollWc];
    int n;
    do {
        // A poll error gives a negative n, which skips the inner loop, ends the outer one and is
        // returned as it is.
        n = qk_verbs.poll_cq(verbs_cq, kPollWc, wc);
        for (int i = 0; i < n; ++i) {
            // For the other completions wr_id is the address of the request. Requests are aligned,
            // so bit 0 of such an address is 0 and can serve as the mark.
            if ((wc[i].wr_id & 1) != 0) continue;  // a rendezvous read's
            auto* wr = reinterpret_cast<qk_wr_t*>(wc[i].wr_id);
            if (wr == nullptr) continue;
            // The status is tested before the opcode, because verbs leaves the opcode undefined on
            // a failed completion.
            if (wc[i].status != IBV_WC_SUCCESS) {
                wr->tx.status = kStatusHwFail;
                QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "ch 0x%lx tx_done with wrong status %d, opcode %d.\n",
                            reinterpret_cast<unsigned long>(wr->ch), static_cast<int>(wc[i].status),
                            static_cast<int>(wc[i].opcode));
                if (resets_channel(wc[i].status) && wr->ch != nullptr)
                    qk_internal_channel_msg_notify(ctx, wr->ch, QK_CTRL_ACT_RESET);
            } else if (wc[i].opcode == IBV_WC_SEND || wc[i].opcode == IBV_WC_RDMA_WRITE ||
                       wc[i].opcode == IBV_WC_RDMA_READ) {
                wr->tx.status = 0;
            } else {
                QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "rdma_tx_cq wc opcode %d not recognized, status %d.\n",
                            static_cast<int>(wc[i].opcode), static_cast<int>(wc[i].status));
                // tx.done is not raised, so this completion does not report the send.
                continue;
            }
            if ((ctx->log_flags & 1) != 0)
                QK_LOG(QK_LOG_DEBUG, "worker %d send result <%d>\n", worker->id, static_cast<int>(wr->tx.status));
            // The release comes after the status was stored, so the worker that reads a non-zero
            // tx.done with acquire also sees that status.
            __atomic_fetch_add(&wr->tx.done, 1, __ATOMIC_RELEASE);
        }
    } while (n == kPollWc);
    return n;
}

// Walks the sends in list order but does not stop at an unfinished one: with A pending and B and C
// done, B and C are reported now and A stays on the list.
int qk_poller_process_tx_done(qk_ctx_t* ctx, qk_worker_t* worker, uint32_t domain, void* arg, int) {
    qk_poller_observe("qk_poller_process_tx_done", worker, domain, arg);
    if (arg != worker) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "process_tx_done Poller was scheduled on a Wrong worker(0x%lx, arg 0x%lx).\n",
                    reinterpret_cast<unsigned long>(worker), reinterpret_cast<unsigned long>(arg));
        return 0;
    }
    if (domain >= ctx->domain_num) return 0;
    qk_worker_evq_t* q = &worker->evq[domain];
    // Sends a callback posts wait for the next run.
    uint64_t left = q->tx_evq_num;
    for (qk_list_t* l = q->tx_evq.next; l != &q->tx_evq && left > 0; --left) {
        // Read before the unlink, which takes wr's own links out of the list.
        qk_list_t* next = l->next;
        auto* wr = reinterpret_cast<qk_wr_t*>(l);
        l = next;
        qk_channel_t* ch = wr->ch;
        // A closed channel may bring no more completions, so its sends end with 1729 whether or
        // not tx.done was raised; otherwise they would stay on the list.
        if (ch != nullptr && __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) == QK_CH_STATE_CLOSED) {
            wr->tx.status = kStatusClosed;
        } else if (__atomic_load_n(&wr->tx.done, __ATOMIC_ACQUIRE) == 0) {
            continue;
        }
        qk_list_unlink(&wr->link);
        --q->tx_evq_num;
        // The request is already off the list here, so when a hook answers otherwise the send is
        // neither counted nor passed to the callback.
        if (qk_hook_run(QK_HOOK_TYPE_PRE_SEND_DONE, ctx, worker, wr, &domain) != QK_HOOK_CONTINUE) continue;
        qk_ep_t* ep = ch != nullptr ? ch->owner : nullptr;
        if (qk_ep_dstat_t* c = ep_counts(ctx, ep, domain, worker->id)) ++c->tx_done;
        ++worker->stat_tx_done;
        // One writer (this worker); the health checks read it on the control thread.
        uint64_t* done = &worker->dstat[domain].stat_tx_done;
        // With a single writer a load and a store are enough in place of an atomic add, and the
        // atomic accesses keep the reader from a torn value.
        __atomic_store_n(done, __atomic_load_n(done, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
        // The callback comes last, when the request is unlinked and counted, and wr is not touched
        // after it.
        if (ep != nullptr && ep->send_cb != nullptr) ep->send_cb(ep->handle, wr->tx.send_ctx, wr->tx.status);
    }
    return 0;
}
