// The RC kind (rdma_rc.h). Channel set-up, negotiation and the state machine
// run on the control thread under the exclusive gate; sending, refilling,
// receiving and returning run on the worker threads, which find channels only
// through the lock-free arrays and whose channels are freed only through
// deferred freeing after the receive side has drained.
#include "network/transport/rdma/rdma_rc.h"

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/load_balancer.h"
#include "network/transport/rdma/rdma_poll.h"
#include "network/transport/rdma/rndv.h"

namespace {

// Runs a reliable-connected channel from set-up to free. Creation fires the START event; the state
// machine's try step builds the queue pair with its receives and, on a client, offers it to the
// peer, whose init message then leads to connect_rc_qp. The way back goes through deferred steps:
// disconnect, reset_rc_channel, drain_wait, and then a new round or free_rc_channel. The
// worker-side functions share the qp pointer, the qpn and the receive share with these steps, so
// the order in which those are published and cleared matters.
const qk_transport_t* rc_kind();

// The address of the kind table marks the channels created here. Code that may be handed another
// kind's channel must pass this test before it casts with qk_rc_ch.
bool is_rc_channel(const qk_channel_t* ch) {
    return ch != nullptr && ch->kind == rc_kind() && ch->ch_type == QK_CH_TYPE_RC;
}

// The scratch buffer rc_init_ctx gave this worker; null without a worker or before that
// allocation.
qk_temp_buf_t* scratch_of(const qk_worker_t* w) {
    return w != nullptr ? static_cast<qk_temp_buf_t*>(w->priv[QK_TRANS_RC]) : nullptr;
}

// Every received message is back: the private pool and the posted receives
// hold every owned request (or there is no pool at all).
bool rx_recycled(qk_rc_channel_t* c) {
    qk_rdma_rx_info_t* rx = c->rx;
    if (rx == nullptr || rx->pool == nullptr) return true;
    // Requests missing from both places are still with the application or on their way to it. With
    // 512 owned, 400 in the pool and 100 posted, 12 are out and the channel must wait.
    const uint64_t freed = qk_ring_count(rx->pool->ring);
    const uint64_t posted = qk_rdma_rx_outstanding(rx);
    pthread_spin_lock(&rx->lock);
    const uint64_t all = rx->all;
    pthread_spin_unlock(&rx->lock);
    if (freed + posted == all) return true;
    QK_LOG_RATE(get_current_time(get_qk_ctx()), QK_LOG_INFO,
                "rc channel 0x%lx recycle rx(0x%lx) wr is not completed free_rx_wr_cnt %d, post_wr_cnt %d, all_rx_wr_cnt "
                "%d\n",
                qk_ptr_val(c), qk_ptr_val(rx), static_cast<int>(freed), static_cast<int>(posted), static_cast<int>(all));
    return false;
}

// ---------------------------------------------------------------------------
// Queue pairs.

int to_reset(qk_rc_channel_t* c) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RESET;
    const int ret = qk_verbs.modify_qp(c->qp, &a, IBV_QP_STATE);
    if (ret != 0)
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx Failed to modify QP(0x%lx) to RESET, ret %d, errno %d, cur qp state %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->qp), ret, errno, query_qp_state(c->qp));
    return ret;
}

// A destroy the device refuses is tried again on later deferrals; the tenth
// failure gives the queue pair up (it is no longer referenced).
bool destroy_qp(qk_rc_channel_t* c) {
    const int ret = qk_verbs.destroy_qp(c->qp);
    if (ret != 0) {
        QK_LOG(QK_LOG_WARNING, "Channel 0x%lx destroy QP %p filled. ret %d, errno %d\n", qk_ptr_val(c),
               static_cast<void*>(c->qp), ret, errno);
        // False asks the caller to come back later; qp, qpn and the try count stay as they are for
        // the next attempt.
        if (++c->destroy_tries < QK_RC_DESTROY_TRIES) return false;
    }
    c->qp = nullptr;
    // With qpn at 0 the receive dispatch no longer matches completions left over from this pair
    // and drops them as stale.
    __atomic_store_n(&c->qpn, 0, __ATOMIC_RELEASE);
    c->destroy_tries = 0;
    return true;
}

// Moves a new pair from RESET to INIT, the first state in which receives may be posted; this is
// why create_rc_channel refills right after it. The mask must name each field set here, as the
// device ignores the others.
int init_qp(qk_rc_channel_t* c) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.qp_access_flags = IBV_ACCESS_REMOTE_READ;  // rendezvous reads only; no peer writes
    a.pkey_index = 0;
    a.port_num = c->dev->ib_port;
    const int ret =
        qk_verbs.modify_qp(c->qp, &a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to INIT, qp state %d ret %d, errno %d, para: ib port %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->qp), query_qp_state(c->qp), ret, errno, c->dev->ib_port);
        return QK_ERR_QP_STATE;
    }
    return 0;
}

// Takes the pair from INIT through RTR to RTS. The order is fixed by verbs: RTR needs the peer's
// queue pair number and starting sequence number, and RTS adds our own sequence number for
// sending. On failure the pair stays in whatever state it reached, and the caller passes the
// failure to qk_rdma_finish_connect.
int connect_rc_qp(qk_ctx_t* ctx, qk_rc_channel_t* c) {
    ibv_qp_attr a;
    // The attribute helper fills a and returns the mask. This works in one expression because the
    // arguments are evaluated before modify_qp runs.
    int ret = qk_verbs.modify_qp(
        c->qp, &a, qk_rdma_rtr_attr(ctx, &c->base.ch, c->dev, &c->peer, c->peer.send_qpn, c->mtu, c->peer.psn, true, &a));
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to RTR, ret %d, errno %d, para: dest_qp_num %d, rq_psn %d, dlid %d, "
               "port_num %d, sgid_idx %d, qp state %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->qp), ret, errno, static_cast<int>(a.dest_qp_num), static_cast<int>(a.rq_psn),
               a.ah_attr.dlid, a.ah_attr.port_num, a.ah_attr.grh.sgid_index, query_qp_state(c->qp));
        return QK_ERR_QP_STATE;
    }
    ibv_qp_attr s;
    // local.psn is the number the init message gave the peer, so both ends start counting at the
    // same value.
    ret = qk_verbs.modify_qp(c->qp, &s, qk_rdma_rts_attr(c->local.psn, &s));
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify QP(0x%lx) to RTS, ret %d, errno %d, para: timeout %d, retry_cnt %d, rnr_retry "
               "%d, sq_psn %d, max_rd_atomic %d, qp state %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->qp), ret, errno, s.timeout, s.retry_cnt, s.rnr_retry, static_cast<int>(s.sq_psn),
               s.max_rd_atomic, query_qp_state(c->qp));
        return QK_ERR_QP_STATE;
    }
    return 0;
}

// Undoes a failed set-up: the receive share goes back, the queues and the
// refill poller let the channel go, the queue pair is reset and destroyed.
void undo_setup(qk_ctx_t* ctx, qk_rc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    // Detaching comes first, so that the queues and the refill poller let go of the channel before
    // its queue pair goes away.
    qk_rdma_detach_all(ctx, ch);
    if (c->qp != nullptr) {
        to_reset(c);
        if (qk_verbs.destroy_qp(c->qp) != 0)
            QK_LOG(QK_LOG_WARNING, "Channel 0x%lx destroy QP %p filled. ret %d, errno %d\n", qk_ptr_val(c),
                   static_cast<void*>(c->qp), -1, errno);
        c->qp = nullptr;
        __atomic_store_n(&c->qpn, 0, __ATOMIC_RELEASE);
    }
    // The receive share goes back after the queue pair has been dealt with, because until then the
    // device could still write into the posted buffers.
    clean_rdma_rx_info(ctx, c->rx);
    channel_enter_state(ch, QK_CH_STATE_INIT);
}

// Builds the queue pair with its receive share (the channel stays in INIT
// and a later tick retries on any failure). 0 or -1.
int refill_rc(qk_ctx_t* ctx, qk_rc_channel_t* c);

// The order follows the dependencies: receive requests first, then the completion queues, which
// the pair needs at creation, then the pair itself, its first receives and last the refill poller.
// Once the queues come into play, a failure goes through fail and undo_setup. On success local
// holds what the init message will offer.
int create_rc_channel(qk_ctx_t* ctx, qk_rc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    const uint16_t depth = qk_rdma_class_depth(ctx->dev_class);
    qk_rdma_rx_info_t* rx = c->rx;
    // The share must be filled to its high mark before anything else is built. A partial fill
    // counts as a failure and goes back to the pool, so that a starved channel does not sit on
    // requests others could use.
    if (init_rdma_rx_info(ctx, rx, ch->domain_idx, depth) != 0 || fill_wr(ctx, rx, rx->high_mark) < rx->high_mark) {
        clean_rdma_rx_info(ctx, rx);
        QK_LOG(QK_LOG_INFO, "channel 0x%lx recycle rdma rx, rx wr pool is not enough.\n", qk_ptr_val(c));
        channel_enter_state(ch, QK_CH_STATE_INIT);
        return -1;
    }
    pthread_spin_lock(&rx->lock);
    // The receive dispatch finds the channel through wr->ch, so the owned requests are stamped
    // before the first of them is posted.
    for (qk_list_t* l = rx->owned.next; l != &rx->owned; l = l->next) reinterpret_cast<qk_wr_t*>(l)->ch = ch;
    pthread_spin_unlock(&rx->lock);
    // Any failure from here leaves nothing attached or created.
    auto fail = [&](const char* line) {
        QK_LOG(QK_LOG_ERROR, "%s", line);
        undo_setup(ctx, c);
        return -1;
    };
    char line[160];
    const qk_sched_policy_t* s = ctx->sched;
    if (s == nullptr || s->attach_txq == nullptr || s->attach_txq(ctx, ch) != 0) {
        snprintf(line, sizeof(line), "Failed to attach rdma rc channel(0x%lx) to tx CQ.\n", qk_ptr_val(c));
        return fail(line);
    }
    if (s->attach_rxq == nullptr || s->attach_rxq(ctx, ch) != 0) {
        snprintf(line, sizeof(line), "Failed to attach rdma rc channel(0x%lx) to rx CQ.\n", qk_ptr_val(c));
        return fail(line);
    }
    qk_sched_ch_t* sc = qk_sched_ch(ch);
    ibv_qp_init_attr qa{};
    qa.qp_type = IBV_QPT_RC;
    qa.send_cq = qk_rdma_cq_verbs(sc->tx_cq);
    qa.recv_cq = qk_rdma_cq_verbs(sc->rx_cq);
    qa.cap.max_send_wr = ctx->sq_depth;
    qa.cap.max_recv_wr = QK_RC_MAX_RECV_WR;
    qa.cap.max_send_sge = ctx->max_send_sge;
    qa.cap.max_recv_sge = ctx->max_recv_sge;
    qa.cap.max_inline_data = 0;
    // Sends complete with an entry in the queue just when they ask for one.
    qa.sq_sig_all = 0;
    const uint64_t t0 = get_now_time();
    c->qp = qk_verbs.create_qp(c->dev->pd, &qa);
    if (c->qp == nullptr) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to create qp, errno %d, para: qp type %d, send cq 0x%lx, recv cq 0x%lx,max_send_wr %d, "
               "max_recv_wr %d, max_send_sge %d, max_recv_sge %d.\n",
               qk_ptr_val(c), errno, qa.qp_type, qk_ptr_val(qa.send_cq), qk_ptr_val(qa.recv_cq), qa.cap.max_send_wr,
               qa.cap.max_recv_wr, qa.cap.max_send_sge, qa.cap.max_recv_sge);
        return fail("Failed to create IBV QP\n");
    }
    QK_LOG(QK_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", qk_ptr_val(c), qa.cap.max_send_wr,
           qa.cap.max_send_sge);
    QK_LOG(QK_LOG_INFO, "ch 0x%lx create rc qp 0x%lx qpn %d cost %llu us.\n", qk_ptr_val(c), qk_ptr_val(c->qp),
           static_cast<int>(c->qp->qp_num), static_cast<unsigned long long>((get_now_time() - t0) / 1000));
    // Published before the first receive is posted, since the dispatch compares it with the qp_num
    // of each receive completion.
    __atomic_store_n(&c->qpn, c->qp->qp_num, __ATOMIC_RELEASE);
    if (init_qp(c) != 0) return fail("Failed to init IBV QP\n");
    if (refill_rc(ctx, c) != 0) return fail("Failed to post recv IBV QP\n");
    // Attached last: from here on a worker may refill this channel, and the control thread's own
    // refill above is over by then.
    if (s->attach_refill == nullptr || s->attach_refill(ctx, ch) != 0) {
        snprintf(line, sizeof(line), "Failed to attach rdma rc channel(0x%lx) to rx refill poller.\n", qk_ptr_val(c));
        return fail(line);
    }
    c->local = {};
    c->local.lid = c->dev->lid;
    // One pair does both directions, so the two numbers are the same.
    c->local.send_qpn = c->local.recv_qpn = c->qp->qp_num;
    // Sequence numbers are 24 bits wide on the wire, hence the mask: 0x12345678 becomes 0x345678.
    c->local.psn = static_cast<uint32_t>(lrand48()) & 0xffffff;
    memcpy(c->local.gid, c->dev->gid, 16);
    QK_LOG(QK_LOG_INFO, "create rc channel 0x%lx domain %d channel_id %d dev_id %d qp 0x%lx\n", qk_ptr_val(c),
           ch->domain_idx, ch->ch_id, c->dev->slot != nullptr ? c->dev->slot->dev_id : 0, qk_ptr_val(c->qp));
    return 0;
}

// Step T: build the queue pair when there is none; a client then offers it.
void try_connect(qk_ctx_t* ctx, qk_rc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    // Nothing is built or offered on a device marked fatal or while negotiation is stopped for the
    // channel.
    const qk_dev_slot_t* slot = c->dev->slot;
    if ((slot != nullptr && (__atomic_load_n(&slot->flags, __ATOMIC_RELAXED) & QK_DEV_FLAG_FATAL) != 0) ||
        (qk_ch_flags(ch) & QK_CH_FLAG_STOP_NEGO) != 0)
        return;
    // A pair kept from an earlier try is used again, so a retry then merely repeats the offer.
    // When the build fails the channel is back in INIT.
    if (c->qp == nullptr && create_rc_channel(ctx, c) != 0) return;
    if (ch->owner == nullptr || ch->owner->listener != nullptr) return;  // the server waits for the client
    qk_send_channel_msg(ctx, ch, QK_CTRL_MSG_CH_INIT);
    channel_enter_state(ch, QK_CH_STATE_INIT);  // restarts the retry timer
}

// ---------------------------------------------------------------------------
// Deferred steps: the reset, the drain wait and the free.

void free_rc_channel(void* arg) {
    auto* c = static_cast<qk_rc_channel_t*>(arg);
    QK_LOG(QK_LOG_INFO, "totally free rc channel 0x%lx\n", qk_ptr_val(c));
    qk_rdma_lb_count(get_qk_ctx(), &c->base.ch, 0);
    free(c->rx);
    free(c);
}

// Deferred functions receive one void pointer, so the event needs a small wrapper such as the one
// below.
void apply_event(void* arg, uint32_t event) { qk_rdma_rc_transfer_ch_state(static_cast<qk_channel_t*>(arg), event, 0); }
void qp_reset_event(void* arg) { apply_event(arg, QK_CH_EVENT_QP_RESET); }

// Deferred step after disconnect: gets rid of the queue pair and then reports QP_RESET through
// another deferral. A channel that has no pair goes straight to the report, so the state machine
// takes the same path for both.
void reset_rc_channel(void* arg) {
    auto* c = static_cast<qk_rc_channel_t*>(arg);
    qk_ctx_t* ctx = get_qk_ctx();
    if (c->qp != nullptr) {
        // A non-zero count means an earlier run has already tried the reset, and just the destroy
        // is repeated.
        if (c->destroy_tries == 0) to_reset(c);
        const bool stopping = qk_rdma_tearing_down(ctx);
        // Outside a teardown a refused destroy puts this function back in the queue. The pair and
        // its try count survive in the channel, so the next run goes on from there.
        if (!destroy_qp(c)) {
            if (!stopping) {
                qk_rdma_defer(ctx, &c->base.ch, reset_rc_channel);
                return;
            }
            c->qp = nullptr;  // the teardown cannot wait for the device
            __atomic_store_n(&c->qpn, 0, __ATOMIC_RELEASE);
            c->destroy_tries = 0;
        }
    }
    qk_rdma_defer(ctx, &c->base.ch, qp_reset_event);
}

// Waits until the application has given back the messages it holds, then either restarts the
// channel or frees it. It waits by deferring itself again, which leaves the control thread free
// meanwhile.
void drain_wait(void* arg) {
    auto* c = static_cast<qk_rc_channel_t*>(arg);
    qk_channel_t* ch = &c->base.ch;
    qk_ctx_t* ctx = get_qk_ctx();
    const bool teardown = qk_rdma_tearing_down(ctx);
    // A teardown does not wait, because the messages still out may not come back.
    if (!teardown && !rx_recycled(c)) {
        qk_rdma_defer(ctx, ch, drain_wait);
        return;
    }
    // The queue pair is gone and the messages are back, or a teardown is forcing the end, so the
    // requests can return to the shared pool.
    if (ctx != nullptr) clean_rdma_rx_info(ctx, c->rx);
    qk_ep_t* ep = ch->owner;
    const bool closing = ep == nullptr || (qk_ep_flags(ep) & QK_EP_F_CLOSING) != 0;
    // An endpoint that goes on keeps its channel: the RECYCLED event sends it back to the state
    // machine, which can build a new pair.
    if (!closing && (qk_ch_flags(ch) & QK_CH_FLAG_DESTROYING) == 0 && !teardown) {
        qk_rdma_rc_transfer_ch_state(ch, QK_CH_EVENT_RECYCLED, 0);
        return;
    }
    qk_rdma_unlink_channel(ch);
    // The channel leaves the lock-free array before its free is postponed. Workers that found it
    // earlier may still be using it until the grace period ends; later lookups no longer reach it.
    if (ep != nullptr && ep->ch_array != nullptr) qk_ep_array_remove(ep->ch_array, reinterpret_cast<uint64_t>(ch));
    // With no context, or when the free cannot be postponed, the channel is freed at once.
    if (ctx == nullptr || rcu_postpone(ctx, ch->domain_idx, free_rc_channel, c) != 0) free_rc_channel(c);
}

// Starts the way down. The state changes before anything is taken apart, so flush errors that
// arrive from now on do not ask for another reset: the receive dispatch requests one just in
// CONNECTED.
void disconnect(qk_ctx_t* ctx, qk_rc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    qk_rdma_enter(ch, QK_CH_STATE_DISCONNECTED);
    // Set just when it is 0, so the time of the first trouble survives repeated disconnects.
    if (__atomic_load_n(&ch->abnormal_since, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&ch->abnormal_since, get_current_time(ctx), __ATOMIC_RELAXED);
    qk_rdma_log_rx_stat(c->rx);
    qk_rdma_detach_all(ctx, ch);
    // Deferred, so that the queue pair is not destroyed inside the call that detached the channel.
    qk_rdma_defer(ctx, ch, reset_rc_channel);
}

// ---------------------------------------------------------------------------
// Control messages.

void on_init_msg(qk_ctx_t* ctx, qk_rc_channel_t* c, const void* payload) {
    qk_channel_t* ch = &c->base.ch;
    qk_rdma_nego_t n;
    // A payload shorter than its fields, or an MTU no port has, is refused
    // like an init the channel cannot take now.
    if (qk_ch_state(ch) != QK_CH_STATE_INIT || c->qp == nullptr || !qk_rdma_take_nego(ch, payload, false, &n)) {
        QK_PRINT_EP_IP_RATE(get_current_time(ctx), ch->owner,
                            "server channel 0x%lx recv init nego msg, but channel is not in INIT\n", qk_ptr_val(c));
        return;
    }
    // If the device's address cannot be refreshed the message is dropped, and the channel stays in
    // INIT with its pair.
    if (qk_rdma_refresh_gid(ch, c->dev, &c->local) != 0) return;
    QK_LOG(QK_LOG_INFO, "channel 0x%lx recv init nego msg\n", qk_ptr_val(c));
    c->peer = n.info;
    // Both ends have to settle on the smaller value: with 5 here and 3 from the peer, the channel
    // uses 3.
    c->mtu = std::min(c->mtu, n.mtu);
    QK_LOG(QK_LOG_INFO, "channel %p mtu %d.\n", static_cast<void*>(c), static_cast<int>(c->mtu));
    const bool ok = connect_rc_qp(ctx, c) == 0;
    if (!ok) QK_LOG(QK_LOG_WARNING, "channel 0x%lx connect rc qp failed\n", qk_ptr_val(c));
    // Failure is passed on as well, so that what follows a failed connect is decided there and not
    // in this function.
    qk_rdma_finish_connect(ctx, ch, ok);
}

// ---------------------------------------------------------------------------
// The kind's other slots.

qk_channel_t* rc_create_channel(qk_ctx_t* ctx, uint32_t dev_id, qk_ep_t* ep, uint32_t domain, uint8_t) {
    qk_dev_slot_t* slot = dev_id < ctx->dev_num ? &ctx->dev_slots[dev_id] : nullptr;
    qk_rdma_dev_t* dev = slot != nullptr ? slot->rc_dev : nullptr;
    if (dev == nullptr || ep == nullptr || ep->ch_array == nullptr) {
        QK_LOG(QK_LOG_ERROR, "rc dev not initialized.\n");
        return nullptr;
    }
    auto* c = static_cast<qk_rc_channel_t*>(calloc(1, sizeof(qk_rc_channel_t)));
    if (c != nullptr) c->rx = static_cast<qk_rdma_rx_info_t*>(calloc(1, sizeof(qk_rdma_rx_info_t)));
    if (c == nullptr || c->rx == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
        // This also covers the case where just the second allocation failed, and free accepts a
        // null c.
        free(c);
        return nullptr;
    }
    qk_channel_t* ch = &c->base.ch;
    qk_sched_ch_init(ch, slot);
    ch->priv = dev;
    ch->owner = ep;
    ch->kind = rc_kind();
    ch->ch_type = QK_CH_TYPE_RC;
    ch->state = QK_CH_STATE_INIT;
    ch->ch_id = ep->next_ch_id;
    ch->domain_idx = static_cast<uint8_t>(domain);
    qk_list_init(&ch->ch_link);
    c->dev = dev;
    c->mtu = dev->mtu;
    c->log_budget = QK_RDMA_LOG_BUDGET;
    // The fields are filled in before this insert, since workers can find the channel from here
    // on. The key is the channel's own address, which drain_wait uses again to remove it. When the
    // array is full nothing else refers to the channel, so plain frees are enough.
    if (qk_ep_array_insert(ep->ch_array, reinterpret_cast<uint64_t>(ch), ch) < 0) {
        QK_LOG(QK_LOG_ERROR, "ep 0x%lx has no room for rc channel 0x%lx.\n", qk_ptr_val(ep), qk_ptr_val(c));
        free(c->rx);
        free(c);
        return nullptr;
    }
    qk_rdma_link_channel(ep, ch);
    // Linked and findable first, then started: the event can lead straight into try_connect, which
    // uses the owner and the device set above.
    qk_rdma_rc_transfer_ch_state(ch, QK_CH_EVENT_START, 0);
    qk_rdma_lb_count(ctx, ch, 1);
    return ch;
}

void rc_destroy_channel(qk_ctx_t*, qk_channel_t* ch) {
    // The flag is set before the event because drain_wait reads it to choose between freeing the
    // channel and recycling it.
    qk_ch_flags_set(ch, QK_CH_FLAG_DESTROYING);
    ch->ch_id = 255;
    qk_rdma_rc_transfer_ch_state(ch, QK_CH_EVENT_DESTROY, 0);
}

// Takes back a request the application has finished with. drain_wait depends on this call, since
// rx_recycled holds once these requests are in the pool again.
int rc_return_rx_wr(qk_ctx_t*, qk_worker_t* worker, qk_wr_t* wr, BufVectorT*) {
    qk_channel_t* ch = wr->ch;
    // The upper four bits of cls are the domain: 0x23 gives domain 2. It is read before return_wr,
    // after which the request may belong to someone else.
    const uint32_t d = wr->rx.cls >> 4;
    if (ch != nullptr && is_rc_channel(ch)) {
        qk_rdma_rx_info_t* rx = qk_rc_ch(ch)->rx;
        // Without a pool the share has already been given up, and there is no place to put the
        // request.
        if (rx->pool != nullptr) return_wr(rx, 1, &wr);
    }
    // Counted even when the request did not go back to a pool. The add is atomic and relaxed: a
    // plain tally that orders nothing else.
    if (worker != nullptr && d < QK_MAX_DOMAIN_NUM) __atomic_fetch_add(&worker->dstat[d].returned, 1, __ATOMIC_RELAXED);
    return 0;
}

template <bool Tx>
qk_rdma_cq_t* rc_create_cq(qk_ctx_t* ctx, qk_dev_slot_t* slot, uint32_t) {
    // The template argument picks the send or receive flavour, which gives the table two functions
    // with the same signature.
    return qk_rdma_kind_cq<Tx>(ctx, slot != nullptr ? slot->rc_dev : nullptr, rc_kind());
}

int rc_setup_msg(qk_ctx_t*, uint32_t type, void* buf, void* obj) {
    // The init message is the one type that carries a payload from this kind; 0 says there is
    // nothing to add.
    if (type != QK_CTRL_MSG_CH_INIT || obj == nullptr) return 0;
    qk_rc_channel_t* c = qk_rc_ch(static_cast<qk_channel_t*>(obj));
    // The offer is what create_rc_channel stored in local, plus the current MTU. The room left for
    // it is the largest message less its header.
    qk_rdma_nego_t n{};
    n.info = c->local;
    n.mtu = c->mtu;
    QK_LOG(QK_LOG_INFO, "rc channel 0x%lx send init nego msg\n", qk_ptr_val(c));
    return qk_rc_nego_build(&n, static_cast<uint8_t*>(buf), QK_CTRL_MSG_MAX_LEN - QK_CTRL_MSG_HDR_LEN);
}

int rc_reg_mr(qk_ctx_t* ctx, qk_mr_t* mr) { return rdma_reg_mr(ctx, mr, QK_TRANS_RC); }
void rc_dereg_mr(qk_ctx_t* ctx, qk_mr_t* mr) { rdma_dereg_mr(ctx, mr, QK_TRANS_RC); }

// out is untyped, and its size depends on the query: a qk_rdma_qps_t, a uint32_t, a whole
// qk_rdma_rx_info_t or a uint8_t. A caller that passes a smaller object would have its memory
// overwritten.
int rc_query_channel(qk_ctx_t*, uint32_t type, qk_channel_t* ch, void* out) {
    if (ch == nullptr || out == nullptr || !is_rc_channel(ch)) return QK_ERR_NOT_SUPPORTED;
    qk_rc_channel_t* c = qk_rc_ch(ch);
    switch (type) {
        case QK_QUERY_QPS: {
            auto* q = static_cast<qk_rdma_qps_t*>(out);
            q->num = c->qp != nullptr ? 1 : 0;
            // This kind has a single pair, so the second entry is cleared and a reader does not
            // pick up an old value.
            q->qps[0] = c->qp;
            q->qps[1] = nullptr;
            return 0;
        }
        case QK_QUERY_FREE_WR:
            // Flow control asks on a worker: the acquire of the connected
            // state orders the set-up of the receive share before the read.
            if (qk_ch_state(ch) != QK_CH_STATE_CONNECTED) return QK_ERR_NOT_SUPPORTED;
            *static_cast<uint32_t*>(out) = c->rx->pool != nullptr ? qk_ring_count(c->rx->pool->ring) : 0;
            return 0;
        case QK_QUERY_RX_INFO:
            // A plain copy of the structure: the pointers in it still refer to the channel's live
            // pool and lists.
            memcpy(out, c->rx, sizeof(qk_rdma_rx_info_t));
            return 0;
        case QK_QUERY_RECYCLED:
            *static_cast<uint8_t*>(out) = rx_recycled(c) ? 1 : 0;
            return 0;
        default:
            return QK_ERR_NOT_SUPPORTED;
    }
}

// ---------------------------------------------------------------------------
// Hooks.

qk_rdma_rx_info_t* rx_of_msg(void*, void* wr_arg) {
    auto* wr = static_cast<qk_wr_t*>(wr_arg);
    // The hooks see messages of other kinds too, so those are told apart here and yield null.
    if (wr == nullptr || !is_rc_channel(wr->ch)) return nullptr;
    return qk_rc_ch(wr->ch)->rx;
}
using rc_counts = qk_rdma_count_hooks<rx_of_msg>;

template <class F>
void for_each_rc_channel(qk_ep_t* ep, F f) {
    if (ep == nullptr || ep->trans_kind != QK_TRANS_RC) return;
    // The walk reads l->next after f has run, so f must not unlink or free the channel it is
    // given. f returns false to end the walk early.
    for (qk_list_t* l = ep->ch_list.next; l != &ep->ch_list; l = l->next) {
        qk_channel_t* ch = qk_channel_of(l);
        if (is_rc_channel(ch) && !f(qk_rc_ch(ch))) return;
    }
}

// Runs before memory is unregistered and gives back the receive share of every RC channel on the
// context's connections. Whatever the outcome, it answers CONTINUE, so hooks after it still run.
int hook_rc_rx_recycle_wr(void* c, void*, void*, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_WARNING, "QK_HOOK_TYPE_PRE_UNREG_MEM ctx is invaild");
        return QK_HOOK_CONTINUE;
    }
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next)
        for_each_rc_channel(qk_ep_of(l), [&](qk_rc_channel_t* rc) {
            clean_rdma_rx_info(ctx, rc->rx);
            return true;
        });
    return QK_HOOK_CONTINUE;
}

int hook_rc_ep_stat(void* e, void* b, void* r, void* n, void*) {
    auto* ep = static_cast<qk_ep_t*>(e);
    auto* buf = static_cast<char*>(b);
    const int room = *static_cast<int*>(r);
    int* len = static_cast<int*>(n);
    for_each_rc_channel(ep, [&](qk_rc_channel_t* c) {
        qk_rdma_append_rx_stat(buf, room, len, c->rx);
        // Stops once the text has filled the buffer, as further channels would have no room.
        return *len < room;
    });
    return QK_HOOK_CONTINUE;
}

const qk_hook_t g_rc_hooks[] = {
    {hook_rc_rx_recycle_wr, QK_HOOK_TYPE_PRE_UNREG_MEM, 0},
    {hook_rc_ep_stat, QK_HOOK_TYPE_DUMP_EP_STAT, 0},
};
const qk_hook_t g_rc_count_hooks[] = {
    {rc_counts::pre_recv_done, QK_HOOK_TYPE_PRE_RECV_DONE, 100},
    {rc_counts::post_recv_done, QK_HOOK_TYPE_POST_RECV_DONE, 100},
    {rc_counts::pre_return_mem, QK_HOOK_TYPE_PRE_RETURN_MEM, 100},
};
constexpr int kRcHooks = sizeof(g_rc_hooks) / sizeof(g_rc_hooks[0]);
constexpr int kRcCountHooks = sizeof(g_rc_count_hooks) / sizeof(g_rc_count_hooks[0]);

// ---------------------------------------------------------------------------
// Context.

void free_devices(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* s = &ctx->dev_slots[i];
        qk_rdma_clean_dev(s->rc_dev);
        free(s->rc_dev);
        s->rc_dev = nullptr;
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        free(ctx->workers[i].priv[QK_TRANS_RC]);
        ctx->workers[i].priv[QK_TRANS_RC] = nullptr;
    }
}

// The rendezvous adapter: the target worker rides in bits 9-16 of the
// immediate, the receiver is the channel's own.
void rc_rndv_set_target(ibv_send_wr* wr, qk_channel_t*, uint32_t sub_queue) {
    // The immediate travels in network order, so it is converted, changed and converted back.
    // Target 3 becomes 3 << 9 = 0x600; the other bits keep their value. The receive dispatch
    // undoes it with (imm >> 9) & 0xff.
    const uint32_t imm = (ntohl(wr->imm_data) & ~(0xffu << 9)) | ((sub_queue & 0xffu) << 9);
    wr->imm_data = htonl(imm);
}
qk_rdma_rx_info_t* rc_rndv_rx_info(qk_channel_t* ch, qk_worker_t*) { return is_rc_channel(ch) ? qk_rc_ch(ch)->rx : nullptr; }
ibv_qp* rc_rndv_qp(qk_channel_t* ch) {
    // Workers read the pointer while the control thread may be clearing it, so a caller has to
    // expect null here even for an RC channel.
    return is_rc_channel(ch) ? __atomic_load_n(&qk_rc_ch(ch)->qp, __ATOMIC_ACQUIRE) : nullptr;
}
const qk_rndv_ops_t g_rc_rndv = {QK_TRANS_RC, rc_rndv_set_target, rc_rndv_rx_info, rc_rndv_qp};

// Opens the devices, then gives each worker its scratch buffer, then registers the hooks and last
// the rendezvous adapter. A failure undoes the earlier steps before the error is returned, so the
// caller has nothing to clean up.
int rc_init_ctx(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* slot = &ctx->dev_slots[i];
        const int ret = qk_rdma_open_slot_dev(ctx, slot, sizeof(qk_rdma_dev_t), &slot->rc_dev);
        if (ret != 0) {
            free_devices(ctx);
            return ret;
        }
    }
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        ctx->workers[i].priv[QK_TRANS_RC] = calloc(1, sizeof(qk_temp_buf_t));
        if (ctx->workers[i].priv[QK_TRANS_RC] == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate qk_temp_buf_t for worker, errno %d.\n", errno);
            free_devices(ctx);
            return QK_ERR_NOMEM;
        }
    }
    int ret = qk_rdma_register_hooks(ctx, g_rc_hooks, kRcHooks, g_rc_count_hooks, kRcCountHooks);
    if (ret == 0) {
        ret = rndv_init(&g_rc_rndv);
        // The adapter came after the hooks, so its failure must take them out again; free_devices
        // below handles the rest.
        if (ret != 0) qk_rdma_deregister_hooks(ctx, g_rc_hooks, kRcHooks, g_rc_count_hooks, kRcCountHooks);
    }
    if (ret != 0) free_devices(ctx);
    return ret;
}

void rc_clean_ctx(qk_ctx_t* ctx) {
    rndv_uninit(QK_TRANS_RC);
    // Memory registrations belong to a device's protection domain and have to go before
    // free_devices closes the devices.
    qk_rdma_dereg_all(ctx, QK_TRANS_RC);
    free_devices(ctx);
    qk_rdma_deregister_hooks(ctx, g_rc_hooks, kRcHooks, g_rc_count_hooks, kRcCountHooks);
}

qk_transport_t make_kind() {
    // Zeroed first, so a slot this kind does not fill is null. The pollers test a slot for null
    // before they call it.
    qk_transport_t t{};
    t.kind = QK_TRANS_RC;
    t.post_send = qk_rdma_rc_post_send;
    t.dispatch_tx_done = qk_rdma_dispatch_tx_done;
    t.refill_rx_buffer = qk_rdma_rc_refill_rx_buffer;
    t.dispatch_rx_done = qk_rdma_rc_dispatch_rx_done;
    t.return_rx_wr = rc_return_rx_wr;
    t.create_channel = rc_create_channel;
    t.destroy_channel = rc_destroy_channel;
    t.create_tx_cq = rc_create_cq<true>;
    t.destroy_tx_cq = qk_rdma_kind_destroy_tx_cq;
    t.create_rx_cq = rc_create_cq<false>;
    t.destroy_rx_cq = qk_rdma_kind_destroy_rx_cq;
    t.setup_msg = rc_setup_msg;
    t.process_msg = qk_rdma_rc_process_msg;
    t.init_ctx = rc_init_ctx;
    t.clean_ctx = rc_clean_ctx;
    t.reg_mr = rc_reg_mr;
    t.dereg_mr = rc_dereg_mr;
    t.transfer_ch_state = qk_rdma_rc_transfer_ch_state;
    t.query_channel = rc_query_channel;
    return t;
}
const qk_transport_t g_rc_kind = make_kind();
// Callers compare or store the address, which stays the same for the life of the process.
const qk_transport_t* rc_kind() { return &g_rc_kind; }

}  // namespace

const qk_transport_t* get_rdma_rc_transport() { return &g_rc_kind; }

// ---------------------------------------------------------------------------
// The data path.

int qk_rdma_rc_post_send(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                         Mode* mode) {
    // Without a scratch buffer the message cannot be assembled, so the send is refused before the
    // channel is touched.
    qk_temp_buf_t* t = scratch_of(worker);
    if (t == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "rc worker is not initialized.\n");
        return QK_ERR_NO_WORKER_PRIV;
    }
    qk_rc_channel_t* c = qk_rc_ch(ch);
    // The sender can choose the receiving worker through mode; without it the message goes to
    // worker 0. The number travels in the immediate and is read back by
    // qk_rdma_rc_dispatch_rx_done.
    const uint16_t rsq = mode != nullptr ? mode->remote_sub_queue : 0;
    return qk_rdma_post_msg(ctx, worker, ch, tx_wr, msg, t, qk_rdma_slot_id(c->dev), QK_TRANS_RC,
                            __atomic_load_n(&c->qp, __ATOMIC_ACQUIRE), qk_rdma_imm(tx_wr->tx.cls, 0, rsq, true), 0,
                            &c->log_budget);
}

int qk_rdma_rc_refill_rx_buffer(qk_ctx_t* ctx, qk_worker_t*, qk_channel_t* ch) {
    // A channel leaving its refill poller may be torn down under the poller.
    if (!is_rc_channel(ch) || (qk_ch_flags(ch) & QK_CH_FLAG_DETACH_REFILL) != 0) return 0;
    return refill_rc(ctx, qk_rc_ch(ch));
}

namespace {

int refill_rc(qk_ctx_t* ctx, qk_rc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    qk_rdma_rx_info_t* rx = c->rx;
    ibv_qp* qp = c->qp;
    // A channel without a share or a pair has nothing to refill. This counts as success, so the
    // poller can visit it at any stage of its set-up.
    if (rx->pool == nullptr || qp == nullptr) return 0;
    // The private share is balanced against the shared pool first, so the loop below posts from
    // what the channel owns after that.
    balance_shared_pool(ctx, rx, ch);
    const int ret = qk_rdma_refill_loop(ctx, rx, qk_rdma_slot_id(c->dev), QK_TRANS_RC, ch,
                                        [&](ibv_recv_wr* wr, ibv_recv_wr** bad) { return qk_verbs.post_recv(qp, wr, bad); });
    if (ret == 0) return 0;
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "failed to post rq recv, errno %d, ep 0x%lx ch 0x%lx, qp state %d\n",
                ret, qk_ptr_val(ch->owner), qk_ptr_val(ch), query_qp_state(qp));
    // A failed post undoes the set-up when it comes from create_rc_channel. The refill poller
    // ignores the result and tries again when the channel's turn comes round.
    return QK_ERR_RQ_POST;
}

}  // namespace

int qk_rdma_rc_dispatch_rx_done(qk_ctx_t* ctx, qk_worker_t*, qk_rdma_cq_t* cq) {
    // A failed queue is made again once its channels' queue pairs are gone.
    if (cq != nullptr && qk_rdma_cq_failed(cq) && !qk_rdma_cq_renew(ctx, cq, true)) return 0;
    return qk_rdma_poll_rx(cq, [&](const ibv_wc& wc) {
        auto* wr = reinterpret_cast<qk_wr_t*>(wc.wr_id);
        qk_channel_t* ch = wr != nullptr ? wr->ch : nullptr;
        // A completion left behind by a queue pair that is gone: its
        // request went back with the channel's share and may be another
        // channel's now.
        if (!is_rc_channel(ch) || __atomic_load_n(&qk_rc_ch(ch)->qpn, __ATOMIC_ACQUIRE) != wc.qp_num) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "rc rx_done of a stale qp %u, status %d dropped.\n",
                        wc.qp_num, static_cast<int>(wc.status));
            return;
        }
        qk_rc_channel_t* c = qk_rc_ch(ch);
        qk_rdma_rx_info_t* rx = c->rx;
        // Done before the outcome is looked at, because the device has given the request up in
        // each case. If an error path left consumed behind, the request would still count as
        // posted, and rx_recycled could not balance after it went back to the pool.
        wr->rx.posted = 0;
        __atomic_fetch_add(&rx->consumed, 1, __ATOMIC_RELEASE);
        if (wc.status != IBV_WC_SUCCESS) {
            if (qk_rdma_budget_allows(&c->base.ch, &c->log_budget))
                QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                            "channel 0x%lx qp 0x%lx rx_done with wrong status %d, qp state %d, opcde %d.\n",
                            qk_ptr_val(c), qk_ptr_val(c->qp), static_cast<int>(wc.status), query_qp_state(c->qp),
                            static_cast<int>(wc.opcode));
            // A flush while CONNECTED means the pair broke by itself and needs a reset. In the
            // other states the channel is already on its way down or not yet up, and flushes are
            // expected.
            if (wc.status == IBV_WC_WR_FLUSH_ERR && qk_ch_state(ch) == QK_CH_STATE_CONNECTED)
                qk_internal_channel_msg_notify(ctx, ch, QK_CTRL_ACT_RESET);
            // There is no message to deliver, so the request goes straight back to the channel's
            // share.
            return_wr(rx, 1, &wr);
            return;
        }
        if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
            if (qk_rdma_budget_allows(&c->base.ch, &c->log_budget))
                QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING,
                            "Only send/write_with_imm are permmited. opcode %d, qp state %d, channel 0x%lx, qp "
                            "0x%lx.\n",
                            static_cast<int>(wc.opcode), query_qp_state(c->qp), qk_ptr_val(c), qk_ptr_val(c->qp));
            return_wr(rx, 1, &wr);
            return;
        }
        if (qk_rdma_rx_fill(ctx, rx, wr, &wc) != 0) return;
        // Bits 9 to 16 name the worker: 0x600 gives 3. With four workers the message goes to
        // worker 3; with two the number is out of range and worker 0 takes it, so a peer with more
        // workers still gets its messages delivered.
        const uint32_t target_id = (wr->rx.imm >> 9) & 0xffu;
        qk_rdma_deliver(ctx, rx, wr, ch, target_id < ctx->worker_num ? target_id : 0, &c->log_budget);
    });
}

// ---------------------------------------------------------------------------
// Control thread.

int qk_rdma_rc_process_msg(qk_ctx_t* ctx, uint32_t type, void* msg, void* obj) {
    auto* ch = static_cast<qk_channel_t*>(obj);
    // A message for no channel, or for a channel of another kind, is refused with -1, since the
    // handlers below cast it.
    if (ch == nullptr || !is_rc_channel(ch)) return -1;
    if (type == QK_CTRL_MSG_CH_INIT)
        on_init_msg(ctx, qk_rc_ch(ch), msg);
    else
        qk_rdma_other_msg(ch, type);
    return 0;
}

namespace {

// The state machine is shared and knows just the base channel, so these adapters cast to the RC
// type before they call the steps above.
void sm_try(qk_ctx_t* ctx, qk_channel_t* ch) { try_connect(ctx, qk_rc_ch(ch)); }
void sm_disconnect(qk_ctx_t* ctx, qk_channel_t* ch) { disconnect(ctx, qk_rc_ch(ch)); }
uint32_t* sm_budget(qk_channel_t* ch) { return &qk_rc_ch(ch)->log_budget; }
// Every reset destroys the queue pair: a channel destroyed in INIT goes the
// same way, and a recycled one simply builds a new pair.
const qk_rdma_sm_t kRcSm = {sm_try, sm_disconnect, sm_disconnect, sm_try, drain_wait, sm_budget};

}  // namespace

int qk_rdma_rc_transfer_ch_state(qk_channel_t* ch, uint32_t event, uint64_t) {
    // Every RC event comes in here, including the deferred ones and the create and destroy calls,
    // so the cast in the adapters rests on this one check.
    if (ch == nullptr || !is_rc_channel(ch)) return QK_ERR_INVALID;
    return qk_rdma_transfer(&kRcSm, ch, event);
}
