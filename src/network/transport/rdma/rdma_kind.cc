// What the RDMA kinds share (rdma_kind.h).
#include "network/transport/rdma/rdma_kind.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/spine/load_balancer.h"

// Holds the steps that two kinds of RDMA channel run in common; what differs comes in as a step
// table, a queue pair, a post target or a flag. On the way out, a message is checked, turned into
// one signalled send and linked on its worker's list; on the way in, prepared receive requests are
// posted and a completed one is counted and queued to its target worker. An init payload passes a
// range check, attribute builders fill the queue pair changes, and the outcome goes back as an
// event for the state machine. Receive counters are shared between threads and updated atomically.
uint32_t qk_rdma_imm(uint8_t cls, uint32_t meta_len, uint16_t remote_sub_queue, bool rc) {
    // The length travels in 4-byte units, less one, so that 1 to 128 bytes fit bits 4-8: 100 bytes
    // give 103 / 4 - 1 = 24. It is rounded up, so a receiver learns the length to the next
    // multiple of 4. Zero encodes like 1 to 4 bytes, and anything above 128 is capped at 31.
    const uint32_t units = meta_len == 0 ? 0 : std::min<uint32_t>((meta_len + 3) / 4 - 1, 31);
    uint32_t imm = (cls & 0xfu) | (units << 4);
    // The mask keeps the worker number in eight bits, so worker 3 adds 0x600 and leaves the class
    // and length bits alone.
    if (rc) imm |= (static_cast<uint32_t>(remote_sub_queue) & 0xffu) << 9;
    return imm;
}

// Charges one line to the budget unless the channel is connected, and answers whether the caller
// may log.
bool qk_rdma_budget_allows(const qk_channel_t* ch, uint32_t* budget) {
    if (qk_ch_state(ch) == QK_CH_STATE_CONNECTED) return true;
    uint32_t left = __atomic_load_n(budget, __ATOMIC_RELAXED);
    // A failed exchange reloads left, so the loop goes on with the current count and stops at
    // zero. A plain decrement could wrap the unsigned budget when two threads take the last line
    // together.
    while (left > 0)
        if (__atomic_compare_exchange_n(budget, &left, left - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return true;
    return false;
}

void qk_rdma_lb_count(qk_ctx_t* ctx, qk_channel_t* ch, int up) {
    if (ctx != nullptr && ctx->lb != nullptr && ctx->lb->lb_count_channel != nullptr) ctx->lb->lb_count_channel(ctx, ch, up);
}

void qk_rdma_enter(qk_channel_t* ch, uint32_t state) {
    // Read before channel_enter_state overwrites it. Entering the state the channel already has
    // still runs channel_enter_state but notifies nobody.
    const uint32_t old = ch->state;
    channel_enter_state(ch, state);
    if (old != state) channel_notify_state_change(ch, old, state);
}

// The endpoint keeps one array per domain, indexed by worker. NULL covers a missing endpoint, an
// index out of range and a domain without an array, so callers must test the result before
// counting.
qk_ep_dstat_t* qk_rdma_ep_counts(const qk_ctx_t* ctx, const qk_ep_t* ep, uint32_t domain, uint32_t worker) {
    if (ep == nullptr || domain >= QK_MAX_DOMAIN_NUM || worker >= ctx->worker_num || ep->domain_data[domain] == nullptr)
        return nullptr;
    return static_cast<qk_ep_dstat_t*>(ep->domain_data[domain]) + worker;
}

void qk_rdma_log_rx_stat(const qk_rdma_rx_info_t* rx) {
    if (rx == nullptr || rx->pool == nullptr) return;
    QK_LOG(QK_LOG_INFO, "rx(0x%lx) all %d(freed %d, posted %d, received %d, app_hold %d).\n", qk_ptr_val(rx),
           static_cast<int>(rx->all), static_cast<int>(qk_ring_count(rx->pool->ring)),
           static_cast<int>(qk_rdma_rx_outstanding(rx)),
           static_cast<int>(__atomic_load_n(&rx->received, __ATOMIC_RELAXED)),
           static_cast<int>(__atomic_load_n(&rx->app_hold, __ATOMIC_RELAXED)));
}

// The counters are read one after another while other threads may change them, so the figures of
// one line need not add up.
void qk_rdma_append_rx_stat(char* buf, int room, int* len, const qk_rdma_rx_info_t* rx) {
    if (rx == nullptr || rx->pool == nullptr) return;
    qk_dump_append(buf, room, len,
                   "max_rx_depth = %u virt_rx_depth = %u rx = %u rx_return = %u rx_buf_hunger = %u, wr stat: all "
                   "%ld(freed %d, posted %ld, received %d, app_hold %d).\n",
                   rx->max_rx_depth, rx->depth, rx->rx, rx->rx_return, rx->rx_buf_hunger, static_cast<long>(rx->all),
                   static_cast<int>(qk_ring_count(rx->pool->ring)), static_cast<long>(qk_rdma_rx_outstanding(rx)),
                   static_cast<int>(__atomic_load_n(&rx->received, __ATOMIC_RELAXED)),
                   static_cast<int>(__atomic_load_n(&rx->app_hold, __ATOMIC_RELAXED)));
}

void qk_rdma_detach_all(qk_ctx_t* ctx, qk_channel_t* ch) {
    const qk_sched_policy_t* s = ctx->sched;
    if (s == nullptr) return;
    if (s->detach_txq != nullptr) s->detach_txq(ctx, ch);
    if (s->detach_rxq != nullptr) s->detach_rxq(ctx, ch);
    if (s->detach_refill != nullptr) s->detach_refill(ctx, ch);
}

// The fallback runs fn inside this call, so a caller must finish its own work on the channel
// first.
void qk_rdma_defer(qk_ctx_t* ctx, qk_channel_t* ch, qk_rcu_fn_t fn) {
    if (ctx == nullptr || rcu_postpone(ctx, ch->domain_idx, fn, ch) != 0) fn(ch);
}

// A missing context counts as teardown too.
bool qk_rdma_tearing_down(const qk_ctx_t* ctx) {
    return ctx == nullptr || (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE) & QK_CTX_FORCE_EXIT) != 0;
}

void qk_rdma_fill_ah(qk_ctx_t* ctx, const qk_channel_t* ch, const qk_rdma_dev_t* dev, const qk_rdma_qp_info_t* peer,
                     ibv_ah_attr* ah) {
    ah->dlid = static_cast<uint16_t>(peer->lid);
    ah->sl = 0;
    ah->port_num = dev->ib_port;
    bool global = false;
    // Bytes 8-15 are the interface part of the GID. When they are all zero the peer is addressed
    // by its LID alone, even if the subnet prefix in bytes 0-7 is set.
    for (int i = 8; i < 16; ++i) global = global || peer->gid[i] != 0;
    if (!global) return;
    ah->is_global = 1;
    memcpy(ah->grh.dgid.raw, peer->gid, 16);
    ah->grh.sgid_index = static_cast<uint8_t>(dev->gid_idx);
    ah->grh.hop_limit = 5;
    ah->grh.flow_label = 0;
    // A domain index outside the configured domains gets the same traffic class as priority 0.
    const bool high = ch->domain_idx < ctx->domain_num && ctx->domains[ch->domain_idx].priority != 0;
    ah->grh.traffic_class = high ? 128 : 96;
}

bool qk_rdma_take_nego(const qk_channel_t* ch, const void* payload, bool xrc, qk_rdma_nego_t* out) {
    const auto* p = static_cast<const uint8_t*>(payload);
    const uint32_t len = qk_ctrl_payload_len(ch->owner, payload);
    const int ret = xrc ? qk_xrc_nego_parse(p, len, out) : qk_rc_nego_parse(p, len, out);
    // The MTU comes from the peer and is later cast to ibv_mtu in qk_rdma_rtr_attr, so a value
    // outside the enum's range is refused here.
    return ret == 0 && out->mtu >= IBV_MTU_256 && out->mtu <= IBV_MTU_4096;
}

int qk_rdma_refresh_gid(qk_channel_t* ch, qk_rdma_dev_t* dev, qk_rdma_qp_info_t* local) {
    qk_dev_slot_t* slot = dev->slot;
    if (slot == nullptr || (__atomic_load_n(&slot->flags, __ATOMIC_RELAXED) & QK_DEV_FLAG_GID_CHANGED) == 0) return 0;
    const int ret = rdma_update_local_ibv_info(dev);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "channel 0x%lx update local ibv info failed\n", qk_ptr_val(ch));
        return ret;
    }
    // Cleared after the update has succeeded: a failed update leaves the flag set, and the next
    // call tries again.
    __atomic_fetch_and(&slot->flags, ~QK_DEV_FLAG_GID_CHANGED, __ATOMIC_RELAXED);
    local->lid = dev->lid;
    memcpy(local->gid, dev->gid, 16);
    return 0;
}

void qk_rdma_other_msg(qk_channel_t* ch, uint32_t type) {
    switch (type) {
        case QK_CTRL_MSG_CH_RESET:
            QK_LOG_RATE(get_current_time(get_qk_ctx()), QK_LOG_INFO, "channel 0x%lx recv reset msg\n", qk_ptr_val(ch));
            // In any other state the reset is just logged, since there is no established
            // connection to fail.
            if (qk_ch_state(ch) == QK_CH_STATE_CONNECTED) channel_transfer_state(ch, QK_CH_EVENT_ERROR, 0);
            break;
        case QK_CTRL_MSG_CH_ERROR:
            QK_LOG_RATE(get_current_time(get_qk_ctx()), QK_LOG_INFO,
                        "channel 0x%lx recv err msg, stop sending init nego message to peer\n", qk_ptr_val(ch));
            qk_ch_flags_set(ch, QK_CH_FLAG_STOP_NEGO);
            break;
        default:
            QK_PRINT_EP_IP_RATE(get_current_time(get_qk_ctx()), ch->owner, "channel 0x%lx recv wrong type %d msg\n",
                                qk_ptr_val(ch), static_cast<int>(type));
            break;
    }
}

// Checks come first, then the element list, the post and last the bookkeeping. On any error the
// request has not been linked on the worker's list, so it stays with the caller.
int qk_rdma_post_msg(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg,
                     qk_temp_buf_t* t, uint32_t dev_id, uint8_t kind, ibv_qp* qp, uint32_t imm, uint32_t remote_srqn,
                     uint32_t* budget) {
    if (msg->iov_num > ctx->max_send_sge) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "iov num %d exceed max_send_sge %d.\n", msg->iov_num,
                    ctx->max_send_sge);
        return QK_ERR_SGE_NUM;
    }
    // Data a receive buffer cannot hold would fail at the peer and reset the
    // channel: refused here (the rendezvous takes such messages first).
    uint64_t data_len = 0;
    // Element 0 is the meta part and is left out. With raw_len 8192, a meta part and two pieces of
    // 4096 bytes pass; one more byte is refused. The 64-bit sum keeps large lengths from wrapping.
    for (int i = 1; i < msg->iov_num; ++i) data_len += msg->iov[i].iov_len;
    if (data_len > ctx->raw_len) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "message data %lu exceeds the receive buffer's %u bytes.\n",
                    static_cast<unsigned long>(data_len), ctx->raw_len);
        return QK_ERR_INVALID;
    }
    const int n =
        get_sgl_from_iovs(ctx, t->sge, msg->iov, static_cast<uint32_t>(msg->iov_num), dev_id, kind, QK_KEY_LOCAL);
    if (n < 0) return n;
    // The number of elements built need not equal iov_num, so the limit is checked again on what
    // will really be posted.
    if (n > ctx->max_send_sge) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "iov num %d, sge_num %d exceed max_send_sge %d.\n",
                    msg->iov_num, n, ctx->max_send_sge);
        return QK_ERR_SGE_NUM;
    }
    // Saved before the stretch overwrites it. With hdr_len 128 and 40 bytes of meta, 128 bytes go
    // out and the immediate carries 43 / 4 - 1 = 9. The meta buffer must therefore be readable and
    // registered for hdr_len bytes, whatever its real length.
    const uint32_t meta_len = t->sge[0].length;
    t->sge[0].length = ctx->hdr_len;
    ibv_send_wr* wr = &t->wr;
    *wr = {};
    // The completion returns this value, which leads back to the send request.
    wr->wr_id = reinterpret_cast<uint64_t>(tx_wr);
    wr->sg_list = t->sge;
    wr->num_sge = n;
    wr->opcode = IBV_WR_SEND_WITH_IMM;
    wr->send_flags = IBV_SEND_SIGNALED;
    // The length bits are ORed in, so the caller's imm must leave bits 4-8 clear. The value is
    // built in host order and put on the wire in network order.
    wr->imm_data = htonl(imm | qk_rdma_imm(0, meta_len, 0, false));
    // Has a meaning for XRC queue pairs; other types do not read it.
    wr->qp_type.xrc.remote_srqn = remote_srqn;
    if ((ctx->log_flags & 1) != 0)
        for (int i = 0; i < n && i < 2; ++i)
            QK_LOG(QK_LOG_DEBUG, "worker %d conn=0x%lx %s <addr=0x%lx len=%u, lkey=0x%x>.\n", worker->id,
                   qk_ptr_val(ch->owner), i == 0 ? "meta" : "raw", static_cast<unsigned long>(t->sge[i].addr),
                   t->sge[i].length, t->sge[i].lkey);
    ibv_send_wr* bad = nullptr;
    // A channel without a queue pair takes the same error path as a post refused with EINVAL.
    const int ret = qp != nullptr ? qk_verbs.post_send(qp, wr, &bad) : EINVAL;
    if (ret != 0) {
        if (qk_rdma_budget_allows(ch, budget))
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                        "channel 0x%lx post send failed, QP(0x%lx) state %d, ret %d, errno %d.\n", qk_ptr_val(ch),
                        qk_ptr_val(qp), query_qp_state(qp), ret, errno);
        if (ret == EINVAL) return QK_ERR_INVALID;
        if (ret == EOPNOTSUPP) return QK_ERR_NOT_SUPPORTED;
        // A full send queue has its own code, so a caller can tell it from the other failures.
        if (ret == ENOMEM) return QK_ERR_POST_FULL;
        return QK_ERR_POST;
    }
    // List and counter change without a lock or atomics, so this must run on the thread that owns
    // the worker.
    qk_worker_evq_t* q = &worker->evq[ch->domain_idx];
    qk_list_append(&q->tx_evq, &tx_wr->link);
    ++q->tx_evq_num;
    return 0;
}

// The caller provides n entries in rwr and 2 * n in sge, and both must stay in place until the
// post returns, because the requests point into them.
void qk_rdma_build_recvs(qk_ctx_t* ctx, qk_wr_t** wrs, uint32_t n, uint32_t dev_id, uint8_t kind,
                         qk_channel_t* owner, ibv_recv_wr* rwr, ibv_sge* sge) {
    for (uint32_t i = 0; i < n; ++i) {
        qk_wr_t* w = wrs[i];
        // Without an owner the old channel stays in the request until qk_rdma_deliver sets the one
        // the message arrived on.
        if (owner != nullptr) w->ch = owner;
        w->rx.posted = 1;
        const auto meta = reinterpret_cast<uint64_t>(w->rx.meta);
        const auto data = reinterpret_cast<uint64_t>(w->rx.data);
        // Request i owns elements 2i and 2i + 1, so request 3 uses 6 and 7. The first is exactly
        // hdr_len long, which is why the sender's stretched meta part fills it and the data starts
        // in the second.
        sge[2 * i] = {meta, ctx->hdr_len, get_mr_key_by_range(ctx, meta, ctx->hdr_len, dev_id, kind, QK_KEY_LOCAL)};
        sge[2 * i + 1] = {data, ctx->raw_len,
                          get_mr_key_by_range(ctx, data, ctx->raw_len, dev_id, kind, QK_KEY_LOCAL)};
        rwr[i] = {};
        rwr[i].wr_id = reinterpret_cast<uint64_t>(w);
        rwr[i].sg_list = &sge[2 * i];
        rwr[i].num_sge = 2;
        // The chain follows array order; qk_rdma_refill_loop relies on that when it takes bad -
        // rwr as the number of requests accepted.
        rwr[i].next = i + 1 < n ? &rwr[i + 1] : nullptr;
    }
}

// The target indexes the worker array unchecked, so the caller must pass a valid worker number.
bool qk_rdma_deliver(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_wr_t* wr, qk_channel_t* ch, uint32_t target,
                     uint32_t* budget) {
    const uint32_t d = ch->domain_idx;
    wr->ch = ch;
    wr->rx.worker_id = static_cast<uint8_t>(target);
    qk_worker_t* to = &ctx->workers[target];
    qk_ep_dstat_t* es = qk_rdma_ep_counts(ctx, ch->owner, d, target);
    // Counted before the request is visible to the target, which checks its
    // returns against these.
    __atomic_fetch_add(&to->dstat[d].received, 1, __ATOMIC_RELAXED);
    if (es != nullptr) __atomic_fetch_add(&es->received, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&rx->received, 1, __ATOMIC_RELAXED);
    // Once queued, the request belongs to the target worker and is not touched here again.
    if (qk_ring_enqueue(to->evq[d].rx_evq, wr) == 0) return true;
    if (qk_rdma_budget_allows(ch, budget))
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "worker (id=%d) rx_evq is full (%d).\n",
                    static_cast<int>(target), static_cast<int>(qk_ring_count(to->evq[d].rx_evq)));
    // The message will not reach the worker, so the three counts made above are taken back before
    // the request returns to the pool.
    __atomic_fetch_sub(&to->dstat[d].received, 1, __ATOMIC_RELAXED);
    if (es != nullptr) __atomic_fetch_sub(&es->received, 1, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&rx->received, 1, __ATOMIC_RELAXED);
    return_wr(rx, 1, &wr);
    return false;
}

// On failure everything opened here is released and *out is left unwritten. The size must cover at
// least a qk_rdma_dev_t, whose fields are filled in.
int qk_rdma_open_slot_dev(qk_ctx_t* ctx, qk_dev_slot_t* s, size_t size, qk_rdma_dev_t** out) {
    if (const int ret = qk_rdma_verbs_start(ctx); ret != 0) return ret;
    auto* dev = static_cast<qk_rdma_dev_t*>(calloc(1, size));
    if (dev == nullptr) return QK_ERR_NOMEM;
    dev->slot = s;
    uint32_t port = 0, idx = 0;
    const int found = get_ib_device_by_ip_addr(s->dev_name, &port, &idx, s->ip_addr);
    // The lookup's -2 is told apart so that a host without RDMA devices gets a different code from
    // an address no device carries.
    if (found == -2) {
        QK_LOG(QK_LOG_ERROR, "No RDMA device on this host.\n");
        free(dev);
        return QK_ERR_NO_DEVICE;
    }
    if (found != 0) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, s->ip_addr, ip, sizeof(ip));
        QK_LOG(QK_LOG_ERROR, "Failed to get ib device by ip addr %s.\n", ip);
        free(dev);
        return QK_ERR_NO_IPADDR;
    }
    dev->ib_port = static_cast<uint8_t>(port);
    dev->gid_idx = idx;
    int ret = qk_rdma_init_dev(s->dev_name, dev);
    if (ret != 0) {
        free(dev);
        return ret;
    }
    // The check needs the opened device context, so it follows the init, and a failure from here
    // on must clean the device as well as free the record.
    ret = qk_rdma_check_dev_cap(ctx, dev->ctx);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "exceed device capability dev name %s.\n", s->dev_name);
        qk_rdma_clean_dev(dev);
        free(dev);
        // A positive result becomes the capability code; a negative one is already a code and
        // passes through.
        return ret > 0 ? QK_ERR_DEV_CAP : ret;
    }
    *out = dev;
    return 0;
}

void qk_rdma_dereg_all(qk_ctx_t* ctx, uint8_t kind) {
    // Regions nobody unregistered would keep the protection domains, and so
    // the devices, open after the context is gone.
    for (uint32_t i = 0; ctx->mrs != nullptr && i < ctx->max_mr_num; ++i)
        if (ctx->mrs[i].reg[kind] != nullptr) rdma_dereg_mr(ctx, &ctx->mrs[i], kind);
}

// The way round is INIT, CONNECTED, DISCONNECTED, CLOSED and INIT again. Events a state does not
// list are ignored, and the result is 0 in every case, so it does not tell whether an event had an
// effect.
int qk_rdma_transfer(const qk_rdma_sm_t* sm, qk_channel_t* ch, uint32_t event) {
    qk_ctx_t* ctx = get_qk_ctx();
    switch (ch->state) {
        case QK_CH_STATE_INIT:
            switch (event) {
                case QK_CH_EVENT_START:
                    __atomic_store_n(&ch->abnormal_since, get_current_time(ctx), __ATOMIC_RELAXED);
                    sm->try_connect(ctx, ch);
                    break;
                case QK_CH_EVENT_ERROR:
                    sm->disconnect(ctx, ch);
                    break;
                case QK_CH_EVENT_DESTROY:
                    sm->destroy_in_init(ctx, ch);
                    break;
                case QK_CH_EVENT_TICK:
                    // Ticks may come more often than the retry interval; the timeout on state_time
                    // keeps them from starting a new attempt each time.
                    if (is_state_timeout(&ch->state_time, QK_RDMA_NEGO_RETRY_MS)) sm->try_connect(ctx, ch);
                    break;
                case QK_CH_EVENT_QP_READY:
                    // The log budget is refilled and the abnormal time cleared before the state
                    // changes, so whoever is notified of CONNECTED finds them reset.
                    __atomic_store_n(sm->budget(ch), QK_RDMA_LOG_BUDGET, __ATOMIC_RELAXED);
                    __atomic_store_n(&ch->abnormal_since, 0, __ATOMIC_RELAXED);
                    qk_rdma_enter(ch, QK_CH_STATE_CONNECTED);
                    break;
                case QK_CH_EVENT_RECYCLED:
                    sm->recycled(ctx, ch);
                    break;
                default:
                    break;
            }
            break;
        case QK_CH_STATE_CONNECTED:
            if (event == QK_CH_EVENT_ERROR || event == QK_CH_EVENT_DESTROY) {
                sm->disconnect(ctx, ch);
            } else if (event == QK_CH_EVENT_RESET) {
                // Sent before the disconnect step takes the channel down. ERROR and DESTROY skip
                // this message.
                qk_send_channel_msg(ctx, ch, QK_CTRL_MSG_CH_RESET);
                sm->disconnect(ctx, ch);
            }
            break;
        case QK_CH_STATE_DISCONNECTED:
            if (event == QK_CH_EVENT_QP_RESET) {
                // CLOSED is entered first because the deferral may run drain_wait at once, and a
                // RECYCLED event would be ignored in DISCONNECTED.
                qk_rdma_enter(ch, QK_CH_STATE_CLOSED);
                qk_rdma_defer(ctx, ch, sm->drain_wait);
            }
            break;
        case QK_CH_STATE_CLOSED:
            if (event == QK_CH_EVENT_QP_RESET) {
                // A repeated QP_RESET queues drain_wait once more without a state change.
                qk_rdma_defer(ctx, ch, sm->drain_wait);
            } else if (event == QK_CH_EVENT_RECYCLED) {
                // The state must be INIT before the recycled step runs, since INIT is where START,
                // TICK and QP_READY are handled.
                qk_rdma_enter(ch, QK_CH_STATE_INIT);
                sm->recycled(ctx, ch);
            }
            break;
        default:
            break;
    }
    return 0;
}

void qk_rdma_finish_connect(qk_ctx_t* ctx, qk_channel_t* ch, bool ok) {
    // An endpoint with a listener was accepted, so this side is the server.
    const bool server = ch->owner != nullptr && ch->owner->listener != nullptr;
    if (!ok) {
        qk_ch_flags_set(ch, QK_CH_FLAG_QP_FAILED);
        // A failing server sends nothing here and just fails its own channel.
        if (ch->owner != nullptr && !server) qk_send_channel_msg(ctx, ch, QK_CTRL_MSG_CH_RESET);
        channel_transfer_state(ch, QK_CH_EVENT_ERROR, 0);
        return;
    }
    qk_ch_flags_clear(ch, QK_CH_FLAG_QP_FAILED);
    channel_transfer_state(ch, QK_CH_EVENT_QP_READY, 0);
    // The answer goes out after the QP_READY event, so the client does not hear from the server
    // before that event has been handled.
    if (server) qk_send_channel_msg(ctx, ch, QK_CTRL_MSG_CH_INIT);
}

int qk_rdma_register_hooks(qk_ctx_t* ctx, const qk_hook_t* a, int na, const qk_hook_t* b, int nb) {
    int ret = qk_hooks_register(a, na);
    if (ret != 0) return ret;
    ret = qk_hooks_register(b, nb);
    if (ret == 0) ret = qk_rdma_health_check_init(ctx);
    if (ret == 0) return 0;
    // Undone in reverse order. This also runs when registering b itself failed, so it relies on
    // qk_hooks_deregister accepting hooks that are not registered.
    qk_hooks_deregister(b, nb);
    qk_hooks_deregister(a, na);
    return ret;
}

void qk_rdma_deregister_hooks(qk_ctx_t* ctx, const qk_hook_t* a, int na, const qk_hook_t* b, int nb) {
    qk_hooks_deregister(b, nb);
    qk_hooks_deregister(a, na);
    qk_rdma_health_check_clean(ctx);
}

// The lock keeps the list and ch_num in step. The endpoint must not be NULL, unlike in
// qk_rdma_unlink_channel.
void qk_rdma_link_channel(qk_ep_t* ep, qk_channel_t* ch) {
    pthread_spin_lock(&ep->ch_lock);
    qk_list_append(&ep->ch_list, &ch->ch_link);
    ++ep->ch_num;
    pthread_spin_unlock(&ep->ch_lock);
}

void qk_rdma_unlink_channel(qk_channel_t* ch) {
    // The endpoint is found through the owner, so unlink before the owner is cleared; otherwise
    // the channel stays on the list.
    qk_ep_t* ep = ch->owner;
    if (ep == nullptr) return;
    pthread_spin_lock(&ep->ch_lock);
    qk_list_unlink(&ch->ch_link);
    if (ep->ch_num > 0) --ep->ch_num;
    pthread_spin_unlock(&ep->ch_lock);
}

void qk_rdma_kind_destroy_tx_cq(qk_ctx_t*, qk_rdma_cq_t* cq) { qk_rdma_destroy_tx_cq(cq); }
void qk_rdma_kind_destroy_rx_cq(qk_ctx_t*, qk_rdma_cq_t* cq) { qk_rdma_destroy_rx_cq(cq); }

// Returns the attribute mask, not an error code. The mtu must already be a valid ibv_mtu value, as
// qk_rdma_take_nego ensures.
int qk_rdma_rtr_attr(qk_ctx_t* ctx, const qk_channel_t* ch, const qk_rdma_dev_t* dev, const qk_rdma_qp_info_t* peer,
                     uint32_t dest_qpn, uint32_t mtu, uint32_t rq_psn, bool responder, ibv_qp_attr* a) {
    *a = {};
    a->qp_state = IBV_QPS_RTR;
    a->dest_qp_num = dest_qpn;
    a->path_mtu = static_cast<ibv_mtu>(mtu);
    a->rq_psn = rq_psn;
    qk_rdma_fill_ah(ctx, ch, dev, peer, &a->ah_attr);
    int mask = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_DEST_QPN;
    // These two fields concern incoming reads and receiver-not-ready replies. A side that does not
    // respond leaves them out of the mask, so they are not applied.
    if (responder) {
        a->max_dest_rd_atomic = 16;
        a->min_rnr_timer = 12;
        mask |= IBV_QP_MIN_RNR_TIMER | IBV_QP_MAX_DEST_RD_ATOMIC;
    }
    return mask;
}

int qk_rdma_rts_attr(uint32_t sq_psn, ibv_qp_attr* a) {
    *a = {};
    a->qp_state = IBV_QPS_RTS;
    // By the verbs definition this is 4.096 microseconds times 2^14, about 67 ms per attempt.
    a->timeout = 14;
    a->retry_cnt = 7;
    // In verbs, 7 means retrying without limit, so a peer that is briefly out of receives does not
    // break the connection.
    a->rnr_retry = 7;
    a->sq_psn = sq_psn;
    // Equal to the max_dest_rd_atomic of the RTR step, so a requester does not have more reads
    // open than the responder takes.
    a->max_rd_atomic = 16;
    return IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;
}
