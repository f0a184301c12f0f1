// The XRC kind (rdma_xrc.h). Channel set-up, negotiation and the state
// machine run on the control thread under the exclusive gate; sending,
// refilling, receiving and returning run on the worker threads, each on its
// own receive queues, scratch and cache, finding channels through the
// lock-free arrays; channels are freed only through deferred freeing after
// their messages are back.
#include "network/transport/rdma/rdma_xrc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/rdma/rdma_poll.h"
#include "network/transport/rdma/rndv.h"

namespace {

// Carries messages over XRC queue pairs. A data channel owns a send pair and a receive pair, while
// arriving messages land in shared receive queues that each worker holds per device and domain,
// wrapped as pseudo-channels. The init message tells the peer these queues' numbers, and a sender
// picks one to choose the receiving worker. A completion's pair number leads back to its channel
// through a per-worker cache and the endpoints' arrays. A remade receive queue has a new number,
// so the channels using it must negotiate again.
const qk_transport_t* xrc_kind();

// Receive pseudo-channels carry the same kind pointer, so the type has to be tested too: qk_xrc_ch
// on one of them would read a qk_srq_channel_t as a qk_xrc_channel_t.
bool is_xrc_channel(const qk_channel_t* ch) {
    return ch != nullptr && ch->kind == xrc_kind() && ch->ch_type == QK_CH_TYPE_XRC;
}

uint32_t domains_of(const qk_ctx_t* ctx) { return std::min<uint32_t>(ctx->domain_num, QK_MAX_DOMAIN_NUM); }

// The record holds a flat table with QK_MAX_DOMAIN_NUM entries per device. Both indexes are
// checked here because callers pass raw values, such as the high nibble of a request's class,
// which can be as large as 15. An empty entry gives null, like a bad index.
qk_srq_channel_t* srq_of(const qk_xrc_worker_t* rec, uint32_t dev_id, uint32_t domain) {
    if (rec == nullptr || dev_id >= QK_MAX_IP_ADDR_NUM || domain >= QK_MAX_DOMAIN_NUM) return nullptr;
    return rec->srq[dev_id * QK_MAX_DOMAIN_NUM + domain];
}

// The receive queue a message of a data channel went through on a worker.
qk_rdma_rx_info_t* rx_of_msg(void* w, void* r) {
    const auto* worker = static_cast<const qk_worker_t*>(w);
    const auto* wr = static_cast<const qk_wr_t*>(r);
    if (wr == nullptr || !is_xrc_channel(wr->ch)) return nullptr;
    const qk_dev_slot_t* slot = qk_sched_ch(wr->ch)->slot;
    // The request does not name its queue. The device comes from the channel's slot, with 0 when
    // there is none, and the domain from the high nibble of the class, which qk_rdma_rx_fill
    // leaves alone.
    qk_srq_channel_t* s = srq_of(qk_xrc_worker(worker), slot != nullptr ? slot->dev_id : 0, wr->rx.cls >> 4);
    return s != nullptr && s->rx.pool != nullptr ? &s->rx : nullptr;
}

// ---------------------------------------------------------------------------
// Receive pseudo-channels.

void destroy_srq_channel(qk_ctx_t* ctx, qk_srq_channel_t* s) {
    qk_channel_t* ch = &s->base.ch;
    // Detaching comes first, so that the pollers have let go of the channel before its queue and
    // records disappear. The steps also accept a pseudo-channel that create_srq_channel built only
    // in part: the struct starts zeroed, so a queue not yet opened is null here.
    qk_rdma_detach_all(ctx, ch);
    if (s->srq != nullptr) {
        const int ret = qk_verbs.destroy_srq(s->srq);
        if (ret != 0)
            QK_LOG(QK_LOG_WARNING, "channel 0x%lx destroy srq failed, ret %d, errno %d.\n", qk_ptr_val(s), ret, errno);
    }
    clean_rdma_rx_info(ctx, &s->rx);
    free(s);
}

// The verbs queue of a receive pseudo-channel already on its completion
// queue, and its number. 0, or -1 with no queue.
int open_srq(qk_ctx_t* ctx, qk_srq_channel_t* s) {
    qk_xrc_dev_t* xd = s->dev;
    ibv_srq_init_attr_ex a{};
    a.attr.max_wr = QK_XRC_SRQ_WR;
    a.attr.max_sge = ctx->max_recv_sge;
    a.attr.srq_limit = 0;
    // The mask tells verbs which of the extended fields below are filled in. The completion queue
    // is among them because an XRC receive pair has none of its own: its messages complete on the
    // queue named by the shared receive queue. That is why attach_rxq has to run before this
    // function.
    a.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ;
    a.srq_type = IBV_SRQT_XRC;
    a.pd = xd->base.pd;
    a.xrcd = xd->xrcd;
    a.cq = qk_rdma_cq_verbs(qk_sched_ch(&s->base.ch)->rx_cq);
    s->srq = qk_verbs.create_srq_ex(xd->base.ctx, &a);
    if (s->srq == nullptr) {
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx failed to create ibv SRQ, errno %d.\n", qk_ptr_val(s), errno);
        return -1;
    }
    const int ret = qk_verbs.get_srq_num(s->srq, &s->srqn);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx couldn't get SRQ(0x%lx) num, ret %d, errno %d.\n", qk_ptr_val(s),
               qk_ptr_val(s->srq), ret, errno);
        // Without its number no peer could address the queue, so it is undone. Clearing the
        // pointer keeps the rule the hooks test: a null srq means there is no queue to post to or
        // destroy.
        qk_verbs.destroy_srq(s->srq);
        s->srq = nullptr;
        return -1;
    }
    return 0;
}

// Builds one worker's receive queue for one device and domain: completion queue, verbs queue,
// request records, then the refill poller. Each step uses what the one before it set up. Any
// failure goes through destroy_srq_channel and yields null, so the caller never gets a partly
// built channel.
qk_srq_channel_t* create_srq_channel(qk_ctx_t* ctx, qk_worker_t* w, qk_dev_slot_t* slot, uint32_t domain) {
    auto* s = static_cast<qk_srq_channel_t*>(calloc(1, sizeof(qk_srq_channel_t)));
    if (s == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate SRQ channel, errno %d.\n", errno);
        return nullptr;
    }
    qk_xrc_dev_t* xd = qk_xrc_dev(slot);
    qk_channel_t* ch = &s->base.ch;
    qk_sched_ch_init(ch, slot);
    qk_list_init(&ch->ch_link);
    ch->kind = xrc_kind();
    ch->priv = xd;
    ch->ch_type = QK_CH_TYPE_SRQ;
    ch->domain_idx = static_cast<uint8_t>(domain);
    s->dev = xd;
    s->worker_id = w->id;
    s->log_budget = QK_RDMA_LOG_BUDGET;
    const qk_sched_policy_t* sp = ctx->sched;
    // The text passed in is used as a format and has to take exactly the channel's address as a
    // long hex value and then errno.
    auto fail = [&](const char* what) {
        QK_LOG(QK_LOG_ERROR, what, qk_ptr_val(s), errno);
        QK_LOG(QK_LOG_ERROR, "Couldn't create SRQ\n");
        destroy_srq_channel(ctx, s);
        return nullptr;
    };
    if (sp == nullptr || sp->attach_rxq == nullptr || sp->attach_rxq(ctx, ch) != 0)
        return fail("ch 0x%lx failed to attach SRQ channel to rx CQ.\n");
    if (open_srq(ctx, s) != 0) return fail("Couldn't get SRQ number (ch 0x%lx, errno %d)\n");
    if (init_rdma_rx_info(ctx, &s->rx, domain, qk_rdma_class_depth(ctx->dev_class)) != 0)
        return fail("ch 0x%lx failed to init rdma rx_info.\n");
    // Refilling is attached last, because xrc_refill posts to the verbs queue from the pool and
    // needs both to exist.
    if (sp->attach_refill == nullptr || sp->attach_refill(ctx, ch) != 0)
        return fail("ch 0x%lx ailed to attach SRQ channel to rx refill poller.\n");
    return s;
}

// Frees the workers' records and the receive queues in them. It runs after a failed start, from
// the exit hook and again from xrc_clean_ctx. Workers without a record are skipped and freed
// records are cleared from the worker, so a repeated call finds nothing to do.
void destroy_worker_records(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        qk_xrc_worker_t* rec = qk_xrc_worker(w);
        if (rec == nullptr) continue;
        for (uint32_t d = 0; d < ctx->dev_num; ++d) {
            qk_xrc_dev_t* xd = qk_xrc_dev(&ctx->dev_slots[d]);
            for (uint32_t j = 0; j < QK_MAX_DOMAIN_NUM; ++j) {
                // A reference to the table entry, so that the assignment after the destroy clears
                // the record itself and not a local copy.
                qk_srq_channel_t*& s = rec->srq[d * QK_MAX_DOMAIN_NUM + j];
                if (s == nullptr) continue;
                if (xd != nullptr && i < QK_XRC_NEGO_MAX_WORKERS) {
                    xd->srqn[j][i] = 0;
                    if (xd->srq_num[j] > 0) --xd->srq_num[j];
                }
                destroy_srq_channel(ctx, s);
                s = nullptr;
            }
        }
        free(rec);
        w->priv[QK_TRANS_XRC] = nullptr;
    }
}

int hook_xrc_worker_init(void* c, void*, void*, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_worker_t* w = &ctx->workers[i];
        auto* rec = static_cast<qk_xrc_worker_t*>(calloc(1, sizeof(qk_xrc_worker_t)));
        if (rec == nullptr) {
            QK_LOG(QK_LOG_ERROR, "Failed to allocate xrc worker, errno %d.\n", errno);
            destroy_worker_records(ctx);
            return QK_ERR_NOMEM;
        }
        // The record is attached to the worker before its queues are made. If one of them fails,
        // destroy_worker_records finds this record and releases the queues already stored in it.
        w->priv[QK_TRANS_XRC] = rec;
        for (uint32_t d = 0; d < ctx->dev_num; ++d) {
            qk_dev_slot_t* slot = &ctx->dev_slots[d];
            qk_xrc_dev_t* xd = qk_xrc_dev(slot);
            for (uint32_t j = 0; j < domains_of(ctx); ++j) {
                qk_srq_channel_t* s = create_srq_channel(ctx, w, slot, j);
                if (s == nullptr) {
                    destroy_worker_records(ctx);
                    return QK_ERR_SRQ;
                }
                rec->srq[d * QK_MAX_DOMAIN_NUM + j] = s;
                // The init payload has room for 32 numbers. With 40 workers, workers 32 to 39
                // still get receive queues, but their numbers are not entered here, so peers are
                // not told of them.
                if (i < QK_XRC_NEGO_MAX_WORKERS) xd->srqn[j][i] = s->srqn;
                ++xd->srq_num[j];
            }
        }
    }
    return QK_HOOK_CONTINUE;
}

int hook_xrc_worker_destroy(void* c, void*, void*, void*, void*) {
    destroy_worker_records(static_cast<qk_ctx_t*>(c));
    return QK_HOOK_CONTINUE;
}

// Calls f for each filled table entry of each worker. It passes the record and the index instead
// of the queue, so that f can clear the entry it was given, as hook_xrc_rx_fill_wr does after
// destroying a queue.
template <class F>
void for_each_srq(qk_ctx_t* ctx, F f) {
    for (uint32_t i = 0; i < ctx->worker_num; ++i) {
        qk_xrc_worker_t* rec = qk_xrc_worker(&ctx->workers[i]);
        for (uint32_t k = 0; rec != nullptr && k < QK_MAX_IP_ADDR_NUM * QK_MAX_DOMAIN_NUM; ++k)
            if (rec->srq[k] != nullptr) f(rec, k);
    }
}

// The number of a receive queue made again, for the next inits of its
// device and domain (the control thread reads it).
void publish_srqn(qk_srq_channel_t* s) {
    const uint32_t d = s->base.ch.domain_idx;
    // Workers from 32 up have no place in the table. The release store pairs with the acquire load
    // in xrc_setup_msg, since the control thread may be building an init message while a worker
    // publishes here.
    if (s->worker_id < QK_XRC_NEGO_MAX_WORKERS && d < QK_MAX_DOMAIN_NUM)
        __atomic_store_n(&s->dev->srqn[d][s->worker_id], s->srqn, __ATOMIC_RELEASE);
    QK_LOG(QK_LOG_INFO, "ch 0x%lx srq reopened, srqn %u.\n", qk_ptr_val(s), s->srqn);
}

// Every connected XRC channel resets, so that its next init tells the peer
// the receive queue numbers as they are now.
void renegotiate(qk_ctx_t* ctx) {
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next) {
        qk_ep_t* ep = qk_ep_of(l);
        for (qk_list_t* c = ep->ch_list.next; c != &ep->ch_list; c = c->next) {
            qk_channel_t* ch = qk_channel_of(c);
            if (is_xrc_channel(ch) && qk_ch_state(ch) == QK_CH_STATE_CONNECTED)
                channel_transfer_state(ch, QK_CH_EVENT_ERROR, 0);
        }
    }
}

// A receive queue an unregistration took away gets a new one (a new number)
// and a new record. 0, or -1.
int reopen_srq(qk_ctx_t* ctx, qk_srq_channel_t* s) {
    const uint32_t d = s->base.ch.domain_idx;
    // The domain was read from the pseudo-channel because the receive record was cleaned along
    // with the old queue. If the record cannot be set up again, the new verbs queue stays open,
    // and hook_xrc_rx_fill_wr then destroys the whole pseudo-channel.
    if (open_srq(ctx, s) != 0) return -1;
    publish_srqn(s);
    return init_rdma_rx_info(ctx, &s->rx, d, qk_rdma_class_depth(ctx->dev_class)) == 0 ? 0 : -1;
}

// Receive queues that own no request yet are filled to their high mark once
// registered memory has filled the shared pools; those an unregistration
// took away are made again first, and the channels then tell their peers.
int hook_xrc_rx_fill_wr(void* c, void*, void*, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_WARNING, "QK_HOOK_TYPE_POST_REG_MEM ctx is invaild");
        return QK_HOOK_CONTINUE;
    }
    bool reopened = false;
    int ret = QK_HOOK_CONTINUE;
    for (uint32_t j = 0; j < domains_of(ctx) && ret == QK_HOOK_CONTINUE; ++j) {
        // A missing or empty shared pool means there is nothing to fill from. The loop ends there,
        // so this domain and those after it are left as they are, without an error.
        if (ctx->wr_pools[j] == nullptr || qk_ring_count(ctx->wr_pools[j]->ring) == 0) break;
        for_each_srq(ctx, [&](qk_xrc_worker_t* rec, uint32_t k) {
            qk_srq_channel_t* s = rec->srq[k];
            // The walk covers the queues of all domains, while each round of the outer loop deals
            // with one domain and its own shared pool.
            if (s->base.ch.domain_idx != j) return;
            bool ready = s->srq != nullptr && s->rx.pool != nullptr;
            if (s->srq == nullptr) {
                ready = reopen_srq(ctx, s) == 0;
                reopened = true;
            }
            // A queue that already owns requests was filled by an earlier registration.
            // Registering a second region must not fill it up again.
            if (ready && s->rx.all != 0) return;
            const uint32_t got = ready ? fill_wr(ctx, &s->rx, s->rx.high_mark) : 0;
            // Only a complete fill counts. With a high mark of 512, a queue that got 300 requests
            // is torn down, just like one that could not be made again and has 0.
            if (ready && got >= s->rx.high_mark) return;
            QK_LOG(QK_LOG_ERROR,
                   "Failed to fill wr when register memory and will destroy srq channel, cnt %d, high_wm %d!\n",
                   static_cast<int>(got), static_cast<int>(s->rx.high_mark));
            destroy_srq_channel(ctx, s);
            rec->srq[k] = nullptr;
            // The walk still handles the remaining queues of this domain. The outer loop then
            // stops before the next domain, and the caller gets the error.
            ret = QK_ERR_FILL;
        });
    }
    // Runs once after all queues are dealt with, so a channel resets a single time however many
    // queues were remade, and its next init message carries the final numbers. It also runs after
    // a failure, because other queues may have new numbers by then.
    if (reopened) renegotiate(ctx);
    return ret;
}

int hook_xrc_rx_recycle_wr(void* c, void* m, void*, void*, void*) {
    auto* ctx = static_cast<qk_ctx_t*>(c);
    if (ctx == nullptr) {
        QK_LOG(QK_LOG_WARNING, "QK_HOOK_TYPE_PRE_UNREG_MEM ctx is invaild");
        return QK_HOOK_CONTINUE;
    }
    // Only a region receive requests were carved from takes them away. Its
    // requests still posted would take the next messages into memory that is
    // no longer registered: the queue goes with them, and the next
    // registration makes it again.
    const auto* e = static_cast<const qk_mr_t*>(m);
    // A region counts only if it is flagged for receive use and something was carved from it. When
    // no region is passed, the test is skipped and the queues of all workers are taken down.
    if (e != nullptr && ((e->flags & (QK_MR_META_RX | QK_MR_RAW_RX)) == 0 || e->carve_off == 0))
        return QK_HOOK_CONTINUE;
    for_each_srq(ctx, [&](qk_xrc_worker_t* rec, uint32_t k) {
        qk_srq_channel_t* s = rec->srq[k];
        // The pseudo-channel stays in its table entry without a queue. The null pointer is how
        // hook_xrc_rx_fill_wr later recognises that it has to open a new one.
        if (s->srq != nullptr && qk_verbs.destroy_srq(s->srq) == 0) s->srq = nullptr;
        clean_rdma_rx_info(ctx, &s->rx);
    });
    return QK_HOOK_CONTINUE;
}

int hook_xrc_dump_stat(void* w, void* b, void* r, void* n, void*) {
    const qk_xrc_worker_t* rec = qk_xrc_worker(static_cast<qk_worker_t*>(w));
    auto* buf = static_cast<char*>(b);
    const int room = *static_cast<int*>(r);
    int* len = static_cast<int*>(n);
    // The length is a running total owned by the caller: each queue's text is added after what is
    // already in the buffer, and the walk ends once the total reaches the room.
    for (uint32_t k = 0; rec != nullptr && k < QK_MAX_IP_ADDR_NUM * QK_MAX_DOMAIN_NUM && *len < room; ++k)
        if (rec->srq[k] != nullptr) qk_rdma_append_rx_stat(buf, room, len, &rec->srq[k]->rx);
    return QK_HOOK_CONTINUE;
}

using xrc_counts = qk_rdma_count_hooks<rx_of_msg>;

const qk_hook_t g_xrc_hooks[] = {
    {hook_xrc_worker_init, QK_HOOK_TYPE_POST_INIT, 0},      {hook_xrc_worker_destroy, QK_HOOK_TYPE_PRE_EXIT, 0},
    {hook_xrc_rx_fill_wr, QK_HOOK_TYPE_POST_REG_MEM, 0},    {hook_xrc_rx_recycle_wr, QK_HOOK_TYPE_PRE_UNREG_MEM, 0},
    {hook_xrc_dump_stat, QK_HOOK_TYPE_DUMP_WORKER_STAT, 0},
};
const qk_hook_t g_xrc_count_hooks[] = {
    {xrc_counts::pre_recv_done, QK_HOOK_TYPE_PRE_RECV_DONE, 100},
    {xrc_counts::post_recv_done, QK_HOOK_TYPE_POST_RECV_DONE, 100},
    {xrc_counts::pre_return_mem, QK_HOOK_TYPE_PRE_RETURN_MEM, 100},
};
// The counts come from the tables themselves, so a hook added to a table is both registered by
// xrc_init_ctx and removed by xrc_clean_ctx with no other change.
constexpr int kXrcHooks = sizeof(g_xrc_hooks) / sizeof(g_xrc_hooks[0]);
constexpr int kXrcCountHooks = sizeof(g_xrc_count_hooks) / sizeof(g_xrc_count_hooks[0]);

// ---------------------------------------------------------------------------
// Queue pairs.

int init_one(qk_xrc_channel_t* c, ibv_qp* qp) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_INIT;
    a.qp_access_flags = IBV_ACCESS_REMOTE_READ;  // rendezvous reads only; no peer writes
    a.pkey_index = 0;
    a.port_num = c->dev->base.ib_port;
    // The mask lists exactly the four attributes set above. Verbs requires all four to bring a
    // connected pair from RESET to INIT and refuses the call if one is missing.
    const int ret = qk_verbs.modify_qp(qp, &a, IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT);
    if (ret == 0) return 0;
    QK_LOG_RATE(get_current_time(get_qk_ctx()), QK_LOG_ERROR,
                "ch 0x%lx failed to modify QP(0x%lx) to INIT, ret %d, errno %d, para: qp_state %d, pkey_index %d, "
                "port_num %d, qp_access_flags %d, state %d.\n",
                qk_ptr_val(c), qk_ptr_val(qp), ret, errno, a.qp_state, a.pkey_index, a.port_num, a.qp_access_flags,
                query_qp_state(qp));
    return QK_ERR_QP_STATE;
}

// Puts the pairs back to RESET, which drops the work still queued on them and makes a new INIT
// possible. A missing pair is skipped, because create_xrc_channel also comes here when it has
// built only one of them or none.
void reset_xrc_qp(qk_xrc_channel_t* c) {
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RESET;
    if (c->send_qp != nullptr) {
        const int ret = qk_verbs.modify_qp(c->send_qp, &a, IBV_QP_STATE);
        if (ret != 0) {
            QK_LOG_RATE(get_current_time(get_qk_ctx()), QK_LOG_ERROR,
                        "ch 0x%lx failed to modify send QP(0x%lx) to RESET, ret %d, errno %d, qp state %d.\n",
                        qk_ptr_val(c), qk_ptr_val(c->send_qp), ret, errno, query_qp_state(c->send_qp));
            return;
        }
    }
    if (c->recv_qp != nullptr) {
        const int ret = qk_verbs.modify_qp(c->recv_qp, &a, IBV_QP_STATE);
        if (ret != 0)
            QK_LOG_RATE(get_current_time(get_qk_ctx()), QK_LOG_ERROR,
                        "ch 0x%lx failed to modify recv QP(0x%lx) to RESET, ret %d, errno %d, qp state %d.\n",
                        qk_ptr_val(c), qk_ptr_val(c->recv_qp), ret, errno, query_qp_state(c->recv_qp));
    }
}

// The pointers are cleared even when verbs reports a failure, so a later call does not destroy a
// pair twice. A null send_qp is also the sign by which try_connect knows that it has to build both
// pairs.
void destroy_xrc_qp(qk_xrc_channel_t* c) {
    if (c->send_qp != nullptr) {
        const int ret = qk_verbs.destroy_qp(c->send_qp);
        if (ret != 0)
            QK_LOG(QK_LOG_WARNING, "channel 0x%lx destroy send_qp failed, ret %d, errno %d", qk_ptr_val(c), ret, errno);
        c->send_qp = nullptr;
    }
    if (c->recv_qp != nullptr) {
        const int ret = qk_verbs.destroy_qp(c->recv_qp);
        if (ret != 0)
            QK_LOG(QK_LOG_WARNING, "channel 0x%lx destroy recv_qp failed, ret %d, errno %d", qk_ptr_val(c), ret, errno);
        c->recv_qp = nullptr;
    }
}

// Both pairs to INIT, in an order that alternates per call on the device.
int init_both(qk_xrc_channel_t* c) {
    // The counter belongs to the device and is shared by its channels, hence the atomic add. Turn
    // 0 initialises the send pair first, turn 1 the receive pair, turn 2 the send pair again.
    const uint64_t turn = __atomic_fetch_add(&c->dev->rotation, 1, __ATOMIC_RELAXED);
    ibv_qp* first = (turn & 1) != 0 ? c->recv_qp : c->send_qp;
    ibv_qp* second = (turn & 1) != 0 ? c->send_qp : c->recv_qp;
    if (init_one(c, first) == 0 && init_one(c, second) == 0) return 0;
    // One pair may already be in INIT when the other fails. Both are reset, so that the next
    // attempt starts them from the same state.
    reset_xrc_qp(c);
    return QK_ERR_QP_STATE;
}

// Takes the channel out of its endpoint's lookup array, so that new completions no longer find it
// by number. A key of 0 means it is not listed: a real key contains the number of a created pair,
// which is not 0. Repeated calls therefore do nothing.
void unkey(qk_xrc_channel_t* c) {
    qk_ep_t* ep = c->base.ch.owner;
    if (c->key != 0 && ep != nullptr && ep->ch_array != nullptr) qk_ep_array_remove(ep->ch_array, c->key);
    c->key = 0;
}

// Builds both queue pairs (a later tick retries after any failure). 0 or -1.
int create_xrc_channel(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    qk_xrc_dev_t* xd = c->dev;
    const uint32_t dev_id = qk_rdma_slot_id(&xd->base);
    // Undoes whatever had been reached, since each call in it accepts a step that never happened.
    // The state goes back to INIT for the retry. The flag is set here only for pair creation
    // failures; the init failure further down sets it itself before coming here.
    auto fail = [&](bool qp_failed) {
        if (qp_failed) {
            qk_ch_flags_set(ch, QK_CH_FLAG_QP_FAILED);
            QK_LOG(QK_LOG_ERROR, "ch 0x%lx domain id %d Failed to create IBV QP.\n", qk_ptr_val(c), ch->domain_idx);
        }
        if (ctx->sched != nullptr && ctx->sched->detach_txq != nullptr) ctx->sched->detach_txq(ctx, ch);
        unkey(c);
        reset_xrc_qp(c);
        destroy_xrc_qp(c);
        channel_enter_state(ch, QK_CH_STATE_INIT);
        return -1;
    };
    // The transmit completion queue has to be attached first, because the send pair names it when
    // it is created.
    if (ctx->sched == nullptr || ctx->sched->attach_txq == nullptr || ctx->sched->attach_txq(ctx, ch) != 0) {
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx failed to attach rdma xrc channel to tx CQ.\n", qk_ptr_val(c));
        return fail(false);
    }
    const uint64_t t0 = get_now_time();
    ibv_qp_init_attr_ex ra{};
    // The receive pair is given only the XRC domain. It needs no completion queue, protection
    // domain or receive queue, since each message names a shared receive queue. That queue has to
    // be in this same domain for the device to accept the message.
    ra.qp_type = IBV_QPT_XRC_RECV;
    ra.comp_mask = IBV_QP_INIT_ATTR_XRCD;
    ra.xrcd = xd->xrcd;
    c->recv_qp = qk_verbs.create_qp_ex(xd->base.ctx, &ra);
    if (c->recv_qp == nullptr) {
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx couldn't create recv QP errno %d, para: type %d comp_mask %d xrcd 0x%lx.\n",
               qk_ptr_val(c), errno, ra.qp_type, ra.comp_mask, qk_ptr_val(ra.xrcd));
        return fail(true);
    }
    ibv_qp_init_attr sa{};
    // The send pair has no receive side, so only its completion queue and the two send limits are
    // filled in. The zeroed rest stays unused.
    sa.qp_type = IBV_QPT_XRC_SEND;
    sa.send_cq = qk_rdma_cq_verbs(qk_sched_ch(ch)->tx_cq);
    sa.cap.max_send_wr = ctx->sq_depth;
    sa.cap.max_send_sge = ctx->max_send_sge;
    c->send_qp = qk_verbs.create_qp(xd->base.pd, &sa);
    if (c->send_qp == nullptr) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx couldn't create send QP errno %d, para: type %d, cq 0x%lx, max_send_wr %d max_send_sge %d, "
               "comp_mask %d, pd 0x%lx.\n",
               qk_ptr_val(c), errno, sa.qp_type, qk_ptr_val(sa.send_cq), sa.cap.max_send_wr, sa.cap.max_send_sge, 0,
               qk_ptr_val(xd->base.pd));
        return fail(true);
    }
    QK_LOG(QK_LOG_INFO, "ch 0x%lx create send QP max_send_wr %d, max_send_sge %d.\n", qk_ptr_val(c),
           sa.cap.max_send_wr, sa.cap.max_send_sge);
    QK_LOG(QK_LOG_INFO, "ch 0x%lx create xrc recv qpn %d send qpn %d cost %llu us.\n", qk_ptr_val(c),
           static_cast<int>(c->recv_qp->qp_num), static_cast<int>(c->send_qp->qp_num),
           static_cast<unsigned long long>((get_now_time() - t0) / 1000));
    if (init_both(c) != 0) {
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx domain id %d Failed to init IBV QP.\n", qk_ptr_val(c), ch->domain_idx);
        qk_ch_flags_set(ch, QK_CH_FLAG_QP_FAILED);
        return fail(false);
    }
    // Uses the receive pair's number because that is what an arriving completion reports. Numbers
    // are unique only within a device, so the device id takes the upper half: device 1 with pair
    // 0x1a gives 0x10000001a. qk_xrc_rx_done_lookup has to build its key the same way.
    const uint64_t key = uint64_t{dev_id} << 32 | c->recv_qp->qp_num;
    if (ch->owner == nullptr || ch->owner->ch_array == nullptr || qk_ep_array_insert(ch->owner->ch_array, key, ch) < 0) {
        QK_LOG(QK_LOG_ERROR, "ch 0x%lx has no room in its endpoint's channel array.\n", qk_ptr_val(c));
        return fail(false);
    }
    // Set only after the insertion succeeded. On the failure path above it is still 0, so unkey
    // does not try to remove an entry that was not added.
    c->key = key;
    c->local = {};
    c->local.lid = xd->base.lid;
    c->local.send_qpn = c->send_qp->qp_num;
    c->local.recv_qpn = c->recv_qp->qp_num;
    // The starting sequence number is random and cut to 24 bits, the width of the packet sequence
    // field. The second one, psn2, keeps the 0 from the line that cleared the struct.
    c->local.psn = static_cast<uint32_t>(lrand48()) & 0xffffff;
    memcpy(c->local.gid, xd->base.gid, 16);
    QK_LOG(QK_LOG_INFO, "create xrc channel 0x%lx domain %d channel_id %d dev_id %d send qp 0x%lx recv qp 0x%lx\n",
           qk_ptr_val(c), ch->domain_idx, ch->ch_id, static_cast<int>(dev_id), qk_ptr_val(c->send_qp),
           qk_ptr_val(c->recv_qp));
    return 0;
}

// Step T.
void try_connect(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    const qk_dev_slot_t* slot = c->dev->base.slot;
    // A device with a fatal error, or a channel told to stop negotiating, is left alone before any
    // pair is touched.
    if ((slot != nullptr && (__atomic_load_n(&slot->flags, __ATOMIC_RELAXED) & QK_DEV_FLAG_FATAL) != 0) ||
        (qk_ch_flags(ch) & QK_CH_FLAG_STOP_NEGO) != 0)
        return;
    // Three cases meet here: no pairs yet, so they are built; pairs that have left INIT, which are
    // brought back to it; and pairs already in INIT, which go straight on to the message.
    if (c->send_qp == nullptr) {
        if (create_xrc_channel(ctx, c) != 0) return;
    } else if (query_qp_state(c->send_qp) != IBV_QPS_INIT && init_both(c) != 0) {
        qk_ch_flags_set(ch, QK_CH_FLAG_QP_FAILED);
        return;
    }
    if (ch->owner == nullptr || ch->owner->listener != nullptr) return;  // the server waits for the client
    // The state is entered only when the message was handed over. Otherwise the channel stays as
    // it was.
    if (qk_send_channel_msg(ctx, ch, QK_CTRL_MSG_CH_INIT) == 0) channel_enter_state(ch, QK_CH_STATE_INIT);
}

void raise_cache_generations(qk_ctx_t* ctx);

// A channel whose send queue failed leaves it, and both its pairs with it (the
// send pair names the queue, and the queue can go only once no pair does):
// its connect builds them anew on a whole queue.
void leave_failed_txq(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    const qk_rdma_cq_t* txq = qk_sched_ch(ch)->tx_cq;
    // A channel on a working send queue, or on none, keeps its pairs, so a normal reconnect avoids
    // creating them again.
    if (txq == nullptr || !qk_rdma_cq_failed(txq)) return;
    QK_LOG(QK_LOG_INFO, "ch 0x%lx leaves its failed tx cq 0x%lx with its queue pairs.\n", qk_ptr_val(c),
           qk_ptr_val(txq));
    // The key goes before the generations rise. A worker that then empties its cache searches the
    // arrays again, and must not find the old receive pair number there and cache it once more.
    unkey(c);
    raise_cache_generations(ctx);
    reset_xrc_qp(c);
    destroy_xrc_qp(c);
    // The send queue is released only after the pairs are destroyed, because the send pair still
    // names it until then.
    if (ctx->sched != nullptr && ctx->sched->detach_txq != nullptr) ctx->sched->detach_txq(ctx, ch);
}

// Again to INIT after a reset; the negotiation follows.
void reinit(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    leave_failed_txq(ctx, c);
    // If the channel has just left a failed queue, its pairs are gone and this step is skipped;
    // try_connect then builds new ones. Otherwise the existing pairs are initialised again.
    if (c->send_qp != nullptr && init_both(c) != 0) {
        qk_ch_flags_set(&c->base.ch, QK_CH_FLAG_QP_FAILED);
        return;
    }
    try_connect(ctx, c);
}

int connect_xrc_qp(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    ibv_qp_attr a;
    // The pairs are connected crosswise: our receive pair expects the peer's send pair and its
    // psn. If the peer reports send 0x11 and receive 0x12, recv_qp is aimed at 0x11 and send_qp
    // below at 0x12. The inner call fills the attributes and returns their mask, and as an
    // argument it is finished before modify_qp starts.
    int ret = qk_verbs.modify_qp(c->recv_qp, &a,
                                 qk_rdma_rtr_attr(ctx, &c->base.ch, &c->dev->base, &c->peer, c->peer.send_qpn, c->mtu,
                                                  c->peer.psn, true, &a));
    const ibv_ah_attr& ah = a.ah_attr;
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify recv QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, para: dest_qp_num %d "
               "rq_psn %d, dlid %d, port_num %d sgid_idx %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->recv_qp), query_qp_state(c->recv_qp), ret, errno,
               static_cast<int>(a.dest_qp_num), static_cast<int>(a.rq_psn), ah.dlid, ah.port_num, ah.grh.sgid_index);
        return QK_ERR_QP_STATE;
    }
    ibv_qp_attr b{};
    // The receive pair starts no requests of its own, so a timeout and a sequence number are
    // enough, without retry counts or a read depth. The number has to be the psn2 we sent, because
    // the peer's send pair expects it from here.
    b.qp_state = IBV_QPS_RTS;
    b.timeout = 14;
    b.sq_psn = c->local.psn2;
    ret = qk_verbs.modify_qp(c->recv_qp, &b, IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_SQ_PSN);
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify recv QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, para:timeout %d, sq_psn "
               "%d.\n",
               qk_ptr_val(c), qk_ptr_val(c->recv_qp), query_qp_state(c->recv_qp), ret, errno, b.timeout,
               static_cast<int>(b.sq_psn));
        return QK_ERR_QP_STATE;
    }
    ibv_qp_attr s;
    // The send side is raised only after the receive pair is ready. It targets the peer's receive
    // pair and expects psn2, the sequence number that pair starts from.
    ret = qk_verbs.modify_qp(c->send_qp, &s,
                             qk_rdma_rtr_attr(ctx, &c->base.ch, &c->dev->base, &c->peer, c->peer.recv_qpn, c->mtu,
                                              c->peer.psn2, false, &s));
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify send QP(0x%lx) to RTR, qp state %d, ret %d, errno %d, para: dest_qp_num %d, "
               "path_mtu %d rq_psn %d, dlid %d, sl %d, port_num %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->send_qp), query_qp_state(c->send_qp), ret, errno,
               static_cast<int>(s.dest_qp_num), s.path_mtu, static_cast<int>(s.rq_psn), ah.dlid, ah.sl, ah.port_num);
        return QK_ERR_QP_STATE;
    }
    ibv_qp_attr t;
    // Sending starts from the psn we put in our init message, which is the number the peer's
    // receive pair was told to expect. A different value here would make it reject the first
    // packet.
    ret = qk_verbs.modify_qp(c->send_qp, &t, qk_rdma_rts_attr(c->local.psn, &t));
    if (ret != 0) {
        QK_LOG(QK_LOG_ERROR,
               "ch 0x%lx failed to modify send QP(0x%lx) to RTS, qp state %d, ret %d, errno %d, para: timeout %d, "
               "retry_cnt %d rnr_retry %d sq_psn %d, max_rd_atomic %d.\n",
               qk_ptr_val(c), qk_ptr_val(c->send_qp), query_qp_state(c->send_qp), ret, errno, t.timeout, t.retry_cnt,
               t.rnr_retry, static_cast<int>(t.sq_psn), t.max_rd_atomic);
        return QK_ERR_QP_STATE;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Deferred steps.

void raise_cache_generations(qk_ctx_t* ctx) {
    // Tells the workers that a cached channel may be out of date. The control thread does not
    // touch their entries; each worker sees the changed number at its next lookup and empties its
    // own cache. Without a context there is nothing to do.
    for (uint32_t i = 0; ctx != nullptr && i < ctx->worker_num; ++i)
        if (qk_xrc_worker_t* rec = qk_xrc_worker(&ctx->workers[i])) __atomic_fetch_add(&rec->gen, 1, __ATOMIC_RELEASE);
}

// The last step of a channel's life, run as a callback that carries only the channel, so the
// context is fetched from the global getter. It can be missing, in which case the send queue is
// not detached but the pairs and memory are still released.
void free_xrc_channel(void* arg) {
    auto* c = static_cast<qk_xrc_channel_t*>(arg);
    qk_ctx_t* ctx = get_qk_ctx();
    QK_LOG(QK_LOG_INFO, "totally free xrc channel 0x%lx\n", qk_ptr_val(c));
    if (ctx != nullptr && ctx->sched != nullptr && ctx->sched->detach_txq != nullptr)
        ctx->sched->detach_txq(ctx, &c->base.ch);
    destroy_xrc_qp(c);
    // Balances the count of 1 that xrc_create_channel reported, and has to run while the channel's
    // memory still exists.
    qk_rdma_lb_count(ctx, &c->base.ch, 0);
    free(c);
}

// The channel leaves its endpoint; it is freed after a grace period.
void retire(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    // Workers can hold this channel by pointer, in a cache or in a lookup under way. So the caches
    // are told to drop it, it leaves the endpoint's list and array, and its memory goes only after
    // the grace period.
    raise_cache_generations(ctx);
    qk_rdma_unlink_channel(ch);
    unkey(c);
    // Without a context, or when the postponement is refused, the channel is freed on the spot.
    // Either way the caller must not use it after this call.
    if (ctx == nullptr || rcu_postpone(ctx, ch->domain_idx, free_xrc_channel, c) != 0) free_xrc_channel(c);
}

void qp_reset_event(void* arg) {
    qk_rdma_xrc_transfer_ch_state(static_cast<qk_channel_t*>(arg), QK_CH_EVENT_QP_RESET, 0);
}

// The step after disconnect. The pairs are reset first, and the event that reports it is queued as
// a further deferred step, not raised from here.
void reset_step(void* arg) {
    reset_xrc_qp(qk_xrc_ch(static_cast<qk_channel_t*>(arg)));
    qk_rdma_defer(get_qk_ctx(), static_cast<qk_channel_t*>(arg), qp_reset_event);
}

// Every message the endpoint's workers received is back.
bool recycled(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    const qk_ep_t* ep = c->base.ch.owner;
    const uint32_t d = c->base.ch.domain_idx;
    for (uint32_t w = 0; ep != nullptr && w < ctx->worker_num; ++w) {
        const qk_ep_dstat_t* es = qk_rdma_ep_counts(ctx, ep, d, w);
        if (es == nullptr) continue;
        // The counters belong to the endpoint, domain and worker, not to one channel. With 120
        // received and 118 returned, two messages are still held and the answer is no, even if
        // they came through another channel of the same endpoint and domain. A channel without an
        // endpoint counts as recycled.
        const uint64_t received = __atomic_load_n(&es->received, __ATOMIC_RELAXED);
        const uint64_t returned = __atomic_load_n(&es->returned, __ATOMIC_RELAXED);
        if (received <= returned) continue;
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_INFO,
                    "xrc channel 0x%lx recycle rx wr is not completed, worker id %d, received %d, returned %d\n",
                    qk_ptr_val(c), static_cast<int>(w), static_cast<int>(received), static_cast<int>(returned));
        return false;
    }
    return true;
}

void drain_wait(void* arg) {
    auto* c = qk_xrc_ch(static_cast<qk_channel_t*>(arg));
    qk_channel_t* ch = &c->base.ch;
    qk_ctx_t* ctx = get_qk_ctx();
    const bool teardown = qk_rdma_tearing_down(ctx);
    // The step queues itself again until the counts match, so a message kept by the application
    // holds the channel back. During teardown it does not wait, as the process may no longer
    // return messages.
    if (!teardown && !recycled(ctx, c)) {
        qk_rdma_defer(ctx, ch, drain_wait);
        return;
    }
    const qk_ep_t* ep = ch->owner;
    const bool closing = ep == nullptr || (qk_ep_flags(ep) & QK_EP_F_CLOSING) != 0;
    // A channel whose endpoint stays open and which nobody asked to destroy goes back to the state
    // machine and starts over. In the remaining cases it is retired. A channel that has lost its
    // endpoint counts as closing.
    if (!closing && (qk_ch_flags(ch) & QK_CH_FLAG_DESTROYING) == 0 && !teardown) {
        qk_rdma_xrc_transfer_ch_state(ch, QK_CH_EVENT_RECYCLED, 0);
        return;
    }
    retire(ctx, c);
}

void disconnect(qk_ctx_t* ctx, qk_xrc_channel_t* c) {
    qk_channel_t* ch = &c->base.ch;
    qk_rdma_enter(ch, QK_CH_STATE_DISCONNECTED);
    // The time is stamped only when none is set, so a channel that fails again before recovering
    // keeps the moment its trouble began.
    if (__atomic_load_n(&ch->abnormal_since, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&ch->abnormal_since, get_current_time(ctx), __ATOMIC_RELAXED);
    qk_rdma_defer(ctx, ch, reset_step);
}

// ---------------------------------------------------------------------------
// Control messages.

int on_init_msg(qk_ctx_t* ctx, qk_xrc_channel_t* c, const void* payload) {
    qk_channel_t* ch = &c->base.ch;
    const qk_dev_slot_t* slot = c->dev->base.slot;
    const bool fatal = slot != nullptr && (__atomic_load_n(&slot->flags, __ATOMIC_RELAXED) & QK_DEV_FLAG_FATAL) != 0;
    // Only a channel in INIT with its pairs built can use the peer's numbers. In other states the
    // message is dropped with 0, and nothing in the channel changes.
    if (fatal || qk_ch_state(ch) != QK_CH_STATE_INIT || c->send_qp == nullptr) {
        QK_PRINT_EP_IP_RATE(get_current_time(ctx), ch->owner,
                            "channel 0x%lx recv init nego msg, but channel is not in INIT\n", qk_ptr_val(c));
        return 0;
    }
    const uint32_t len = qk_ctrl_payload_len(ch->owner, payload);
    // The worker count is looked at ahead of the full parse so that a count above 32 gets its own
    // log line and a -1. A payload too short to hold the count skips this and is refused below
    // with 0. The copy avoids an unaligned read.
    if (len >= qk_xrc_nego_min_len(0)) {
        uint32_t n;
        memcpy(&n, static_cast<const uint8_t*>(payload) + 48, sizeof(n));
        n = le32toh(n);
        if (n > QK_XRC_NEGO_MAX_WORKERS) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                        "channel 0x%lx nego msg worker num is wrong, worker_num %d, max num %d.\n",
                        qk_ptr_val(c), static_cast<int>(n), static_cast<int>(QK_XRC_NEGO_MAX_WORKERS));
            return -1;
        }
    }
    qk_rdma_nego_t n;
    // A payload shorter than its fields, or an MTU no port has, is refused
    // like an init the channel cannot take now.
    if (!qk_rdma_take_nego(ch, payload, true, &n)) {
        QK_PRINT_EP_IP_RATE(get_current_time(ctx), ch->owner,
                            "channel 0x%lx recv init nego msg, but channel is not in INIT\n", qk_ptr_val(c));
        return 0;
    }
    const int gid = qk_rdma_refresh_gid(ch, &c->dev->base, &c->local);
    // Checked before anything from the peer is stored, so a failure here leaves the earlier
    // negotiated values in place.
    if (gid != 0) return gid;
    QK_LOG(QK_LOG_INFO, "channel 0x%lx recv init nego msg\n", qk_ptr_val(c));
    c->peer = n.info;
    // Both ends settle on the smaller value: ours 5 and the peer's 3 give 3. The result replaces
    // our own offer, so later init messages from this channel carry 3 as well and the value can
    // only go down.
    c->mtu = std::min(c->mtu, n.mtu);
    c->remote_worker_num = n.worker_num;
    memcpy(c->remote_srqn, n.srqn, sizeof(c->remote_srqn));
    QK_LOG(QK_LOG_INFO, "channel %p mtu %d.\n", static_cast<void*>(c), static_cast<int>(c->mtu));
    const bool ok = connect_xrc_qp(ctx, c) == 0;
    if (!ok)
        QK_LOG(QK_LOG_WARNING, "channel 0x%lx domain id %d connect xrc qp failed\n", qk_ptr_val(c), ch->domain_idx);
    // Called for success and failure alike, because a failed connect may have left the pairs
    // partly raised and the channel has to move on from there. The caller sees the failure as 1,
    // apart from the -1 of a bad message.
    qk_rdma_finish_connect(ctx, ch, ok);
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The kind's slots.

int xrc_post_send(qk_ctx_t* ctx, qk_worker_t* worker, qk_channel_t* ch, qk_wr_t* tx_wr, BufVectorT* msg, Mode* mode) {
    qk_xrc_worker_t* rec = qk_xrc_worker(worker);
    if (rec == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "xrc worker is not initialized.\n");
        return QK_ERR_NO_WORKER_PRIV;
    }
    qk_xrc_channel_t* c = qk_xrc_ch(ch);
    uint32_t idx = mode != nullptr ? (mode->remote_sub_queue & 0xffu) : 0;
    // The low byte of the sub-queue selects the peer's worker: 0x105 gives 5, and if the peer has
    // announced only 4 workers the message goes to worker 0. The second bound keeps the index
    // inside remote_srqn.
    if (idx >= c->remote_worker_num || idx >= QK_XRC_NEGO_MAX_WORKERS) idx = 0;
    return qk_rdma_post_msg(ctx, worker, ch, tx_wr, msg, &rec->tmp, qk_rdma_slot_id(&c->dev->base), QK_TRANS_XRC,
                            c->send_qp, qk_rdma_imm(tx_wr->tx.cls, 0, 0, false), c->remote_srqn[idx], &c->log_budget);
}

int xrc_refill(qk_ctx_t* ctx, qk_worker_t*, qk_channel_t* ch) {
    if (ch == nullptr || ch->ch_type != QK_CH_TYPE_SRQ || (qk_ch_flags(ch) & QK_CH_FLAG_DETACH_REFILL) != 0) return 0;
    // The cast works only while the channel is at the very start of qk_srq_channel_t, so base.ch
    // has to remain its first member.
    auto* s = reinterpret_cast<qk_srq_channel_t*>(ch);
    qk_rdma_rx_info_t* rx = &s->rx;
    // A queue taken away by an unregistration, or waiting to be made again after its completion
    // queue failed, is no error: the poller just finds nothing to refill until it is back.
    if (rx->pool == nullptr || s->srq == nullptr) return 0;
    balance_shared_pool(ctx, rx, nullptr);
    const int ret = qk_rdma_refill_loop(ctx, rx, qk_rdma_slot_id(&s->dev->base), QK_TRANS_XRC, nullptr,
                                        [&](ibv_recv_wr* wr, ibv_recv_wr** bad) {
                                            return qk_verbs.post_srq_recv(s->srq, wr, bad);
                                        });
    if (ret == 0) return 0;
    // Two limits apply to this line, the queue's own budget and the general rate limit, since a
    // broken queue would fail on each pass of the poller.
    if (qk_rdma_budget_allows(ch, &s->log_budget))
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "failed to post srq recv, errno %d, ch 0x%lx, srq 0x%lx.\n", ret,
                    qk_ptr_val(s), qk_ptr_val(s->srq));
    return QK_ERR_SRQ_POST;
}

int xrc_return_rx_wr(qk_ctx_t*, qk_worker_t* worker, qk_wr_t* wr, BufVectorT*) {
    if (worker == nullptr) {
        QK_LOG(QK_LOG_ERROR, "No worker when return rx wr in XRC.\n");
        return QK_ERR_NO_WORKER_PRIV;
    }
    // Read before return_wr, because from then on the request belongs to the pool and may be
    // handed out again with other contents.
    const uint32_t d = wr->rx.cls >> 4;
    if (is_xrc_channel(wr->ch)) {
        const qk_dev_slot_t* slot = qk_sched_ch(wr->ch)->slot;
        qk_srq_channel_t* s = srq_of(qk_xrc_worker(worker), slot != nullptr ? slot->dev_id : 0, d);
        // The request goes to the queue of the worker passed in, so it has to be returned on the
        // worker that received it. If the queue or its pool is gone, there is nowhere to put it.
        if (s != nullptr && s->rx.pool != nullptr) return_wr(&s->rx, 1, &wr);
    }
    // Counted even when the queue no longer exists. Otherwise recycled would keep seeing more
    // received than returned, and drain_wait would hold the channel outside of teardown.
    if (d < QK_MAX_DOMAIN_NUM) __atomic_fetch_add(&worker->dstat[d].returned, 1, __ATOMIC_RELAXED);
    return 0;
}

qk_channel_t* xrc_create_channel(qk_ctx_t* ctx, uint32_t dev_id, qk_ep_t* ep, uint32_t domain, uint8_t) {
    qk_dev_slot_t* slot = dev_id < ctx->dev_num ? &ctx->dev_slots[dev_id] : nullptr;
    qk_xrc_dev_t* xd = qk_xrc_dev(slot);
    if (xd == nullptr || ep == nullptr || domain >= QK_MAX_DOMAIN_NUM) {
        QK_LOG(QK_LOG_ERROR, "xrc dev not initialized.\n");
        return nullptr;
    }
    auto* c = static_cast<qk_xrc_channel_t*>(calloc(1, sizeof(qk_xrc_channel_t)));
    if (c == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate channel, errno %d.\n", errno);
        return nullptr;
    }
    qk_channel_t* ch = &c->base.ch;
    qk_sched_ch_init(ch, slot);
    ch->priv = xd;
    ch->owner = ep;
    ch->kind = xrc_kind();
    ch->ch_type = QK_CH_TYPE_XRC;
    ch->state = QK_CH_STATE_INIT;
    ch->ch_id = ep->next_ch_id;
    ch->domain_idx = static_cast<uint8_t>(domain);
    c->dev = xd;
    c->mtu = xd->base.mtu;
    c->log_budget = QK_RDMA_LOG_BUDGET;
    qk_rdma_link_channel(ep, ch);
    // The kind and type have to be set by now, since the state machine refuses a channel that
    // is_xrc_channel does not recognise. The result is not looked at: a channel that cannot
    // connect yet is still returned, and is retried later.
    qk_rdma_xrc_transfer_ch_state(ch, QK_CH_EVENT_START, 0);
    qk_rdma_lb_count(ctx, ch, 1);
    return ch;
}

void xrc_destroy_channel(qk_ctx_t* ctx, qk_channel_t* ch) {
    if (ctx->sched != nullptr && ctx->sched->detach_txq != nullptr) ctx->sched->detach_txq(ctx, ch);
    // The flag is set before the event, because drain_wait reads it to decide between retiring the
    // channel and starting it again. The memory is released through retire, not here.
    qk_ch_flags_set(ch, QK_CH_FLAG_DESTROYING);
    ch->ch_id = 255;
    qk_rdma_xrc_transfer_ch_state(ch, QK_CH_EVENT_DESTROY, 0);
}

template <bool Tx>
qk_rdma_cq_t* xrc_create_cq(qk_ctx_t* ctx, qk_dev_slot_t* slot, uint32_t) {
    // One body serves both directions; the template argument picks the send or receive form, so
    // each fits the plain function slot in make_kind.
    return qk_rdma_kind_cq<Tx>(ctx, slot != nullptr ? slot->xrc_dev : nullptr, xrc_kind());
}

int xrc_setup_msg(qk_ctx_t* ctx, uint32_t type, void* buf, void* obj) {
    if (type != QK_CTRL_MSG_CH_INIT || obj == nullptr) return 0;
    qk_xrc_channel_t* c = qk_xrc_ch(static_cast<qk_channel_t*>(obj));
    qk_rdma_nego_t n{};
    n.info = c->local;
    n.mtu = c->mtu;
    // The count is capped at what the payload can carry: 40 workers are announced as 32, and the
    // peer directs messages to those only.
    n.worker_num = std::min<uint32_t>(ctx->worker_num, QK_XRC_NEGO_MAX_WORKERS);
    const uint32_t d = c->base.ch.domain_idx;
    // Read afresh for each message, as a worker may have published a new number since the last
    // one. The acquire load pairs with the store in publish_srqn.
    for (uint32_t i = 0; i < n.worker_num && d < QK_MAX_DOMAIN_NUM; ++i)
        n.srqn[i] = __atomic_load_n(&c->dev->srqn[d][i], __ATOMIC_ACQUIRE);
    QK_LOG(QK_LOG_INFO, "xrc channel 0x%lx send init nego msg\n", qk_ptr_val(c));
    // The room is what remains of a control message after its header. The return value is the
    // payload length, or -1 if it would not fit.
    return qk_xrc_nego_build(&n, static_cast<uint8_t*>(buf), QK_CTRL_MSG_MAX_LEN - QK_CTRL_MSG_HDR_LEN);
}

int xrc_reg_mr(qk_ctx_t* ctx, qk_mr_t* mr) { return rdma_reg_mr(ctx, mr, QK_TRANS_XRC); }
void xrc_dereg_mr(qk_ctx_t* ctx, qk_mr_t* mr) { rdma_dereg_mr(ctx, mr, QK_TRANS_XRC); }

int xrc_query_channel(qk_ctx_t* ctx, uint32_t type, qk_channel_t* ch, void* out) {
    if (ch == nullptr || out == nullptr) return QK_ERR_NOT_SUPPORTED;
    switch (type) {
        case QK_QUERY_WORKER:
            // A data channel belongs to no single worker, so this question is answered only for a
            // receive pseudo-channel.
            if (ch->ch_type != QK_CH_TYPE_SRQ || ch->kind != xrc_kind()) return QK_ERR_NOT_SUPPORTED;
            *static_cast<uint32_t*>(out) = reinterpret_cast<qk_srq_channel_t*>(ch)->worker_id;
            return 0;
        case QK_QUERY_QPS: {
            if (!is_xrc_channel(ch)) return QK_ERR_NOT_SUPPORTED;
            auto* q = static_cast<qk_rdma_qps_t*>(out);
            q->num = 0;
            for (ibv_qp* qp : {qk_xrc_ch(ch)->send_qp, qk_xrc_ch(ch)->recv_qp})
                if (qp != nullptr) q->qps[q->num++] = qp;
            return 0;
        }
        case QK_QUERY_FREE_WR:
        case QK_QUERY_RX_INFO: {
            // The object is a worker; out holds the domain and the device id.
            const auto* w = reinterpret_cast<const qk_worker_t*>(ch);
            const qk_xrc_worker_t* rec = qk_xrc_worker(w);
            if (rec == nullptr) return QK_ERR_NO_WORKER_PRIV;
            const auto* in = static_cast<const uint8_t*>(out);
            // The buffer is both input and output: byte 0 is the domain and byte 1 the device.
            // They are used here before the answer overwrites them. For the receive record the
            // caller's buffer has to hold a whole qk_rdma_rx_info_t, not just the two bytes.
            qk_srq_channel_t* s = srq_of(rec, in[1], in[0]);
            if (s == nullptr || s->rx.pool == nullptr) return QK_ERR_NO_CHANNEL;
            if (type == QK_QUERY_RX_INFO) {
                // A plain byte copy, so the pointers in it still refer to the live queue's pool
                // and lists.
                memcpy(out, &s->rx, sizeof(s->rx));
            } else {
                const uint32_t free_count = qk_ring_count(s->rx.pool->ring);
                memcpy(out, &free_count, sizeof(free_count));
            }
            return 0;
        }
        case QK_QUERY_RECYCLED:
            if (!is_xrc_channel(ch)) return QK_ERR_NOT_SUPPORTED;
            *static_cast<uint8_t*>(out) = recycled(ctx, qk_xrc_ch(ch)) ? 1 : 0;
            return 0;
        default:
            return QK_ERR_NOT_SUPPORTED;
    }
}

// ---------------------------------------------------------------------------
// Context.

void free_devices(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* s = &ctx->dev_slots[i];
        qk_xrc_dev_t* xd = qk_xrc_dev(s);
        if (xd == nullptr) continue;
        // The domain is closed before its file and before the device it was opened on. The receive
        // queues and pairs that use it must already be gone, because verbs refuses to close a
        // domain still in use.
        if (xd->xrcd != nullptr) {
            const int ret = qk_verbs.close_xrcd(xd->xrcd);
            if (ret != 0) QK_LOG(QK_LOG_WARNING, "Close xrcd failed, ret %d, errno %d", ret, errno);
        }
        // A negative descriptor marks a device that has a private domain or did not get as far as
        // opening the file.
        if (xd->xrcd_fd >= 0) close(xd->xrcd_fd);
        qk_rdma_clean_dev(&xd->base);
        free(xd);
        s->xrc_dev = nullptr;
    }
}

int open_xrcd(const qk_ctx_t* ctx, qk_xrc_dev_t* xd) {
    // A file that cannot be used is not fatal. Verbs takes a descriptor of -1 as a request for a
    // domain tied to no file, private to this process, whereas processes that pass the same file
    // share one. If the open below fails, free_devices closes the descriptor.
    xd->xrcd_fd = qk_rdma_open_xrcd_file(ctx->xrcd_file);
    ibv_xrcd_init_attr a{};
    a.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    a.fd = xd->xrcd_fd;
    a.oflags = O_CREAT;
    xd->xrcd = qk_verbs.open_xrcd(xd->base.ctx, &a);
    if (xd->xrcd != nullptr) return 0;
    QK_LOG(QK_LOG_ERROR, "Couldn't Open the XRC Domain %d\n", errno);
    QK_LOG(QK_LOG_ERROR, "Failed to open xrcd.\n");
    return QK_ERR_XRCD;
}

// The rendezvous adapter: a send names the target worker's receive queue by
// its SRQ number (the first worker's when the peer has no such worker); the
// receiver is the worker's receive queue of the channel's device and domain.
void xrc_rndv_set_target(ibv_send_wr* wr, qk_channel_t* ch, uint32_t sub_queue) {
    const qk_xrc_channel_t* c = qk_xrc_ch(ch);
    // One comparison is enough here, because on_init_msg accepts no more than 32 workers and the
    // count therefore also bounds the array.
    const uint32_t i = (sub_queue & 0xffu) < c->remote_worker_num ? sub_queue & 0xffu : 0;
    wr->qp_type.xrc.remote_srqn = c->remote_srqn[i];
}
qk_rdma_rx_info_t* xrc_rndv_rx_info(qk_channel_t* ch, qk_worker_t* worker) {
    if (!is_xrc_channel(ch)) return nullptr;
    const qk_dev_slot_t* slot = qk_sched_ch(ch)->slot;
    // There may be no received request to read a domain from at this point, so it comes from the
    // channel itself.
    qk_srq_channel_t* s = srq_of(qk_xrc_worker(worker), slot != nullptr ? slot->dev_id : 0, ch->domain_idx);
    return s != nullptr ? &s->rx : nullptr;
}
// Null tells the rendezvous code that the channel has no send pair at the moment, for instance
// between a failed send queue and the rebuild.
ibv_qp* xrc_rndv_qp(qk_channel_t* ch) {
    return is_xrc_channel(ch) ? __atomic_load_n(&qk_xrc_ch(ch)->send_qp, __ATOMIC_ACQUIRE) : nullptr;
}
const qk_rndv_ops_t g_xrc_rndv = {QK_TRANS_XRC, xrc_rndv_set_target, xrc_rndv_rx_info, xrc_rndv_qp};

int xrc_init_ctx(qk_ctx_t* ctx) {
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        qk_dev_slot_t* slot = &ctx->dev_slots[i];
        qk_rdma_dev_t* dev = nullptr;
        int ret = qk_rdma_open_slot_dev(ctx, slot, sizeof(qk_xrc_dev_t), &dev);
        if (ret == 0) {
            // Set before anything can fail, since free_devices closes any descriptor from 0 up and
            // would otherwise act on one that was never opened.
            reinterpret_cast<qk_xrc_dev_t*>(dev)->xrcd_fd = -1;
            // The slot takes the device before its domain is opened, so that a failure there is
            // cleaned up by free_devices together with the devices opened earlier.
            slot->xrc_dev = dev;
            ret = open_xrcd(ctx, reinterpret_cast<qk_xrc_dev_t*>(dev));
        }
        if (ret != 0) {
            free_devices(ctx);
            return ret;
        }
    }
    // Hooks and rendezvous come after the devices, because the start hook builds receive queues on
    // them. If the rendezvous set-up fails, the hooks are removed again before the devices are
    // freed.
    int ret = qk_rdma_register_hooks(ctx, g_xrc_hooks, kXrcHooks, g_xrc_count_hooks, kXrcCountHooks);
    if (ret == 0) {
        ret = rndv_init(&g_xrc_rndv);
        if (ret != 0) qk_rdma_deregister_hooks(ctx, g_xrc_hooks, kXrcHooks, g_xrc_count_hooks, kXrcCountHooks);
    }
    if (ret != 0) free_devices(ctx);
    return ret;
}

void xrc_clean_ctx(qk_ctx_t* ctx) {
    rndv_uninit(QK_TRANS_XRC);
    // Receive queues name the device's protection and XRC domains, and memory regions belong to
    // the protection domain. Both therefore go before free_devices, which would otherwise be
    // closing objects still in use.
    destroy_worker_records(ctx);  // when the exit hook did not run
    qk_rdma_dereg_all(ctx, QK_TRANS_XRC);
    free_devices(ctx);
    qk_rdma_deregister_hooks(ctx, g_xrc_hooks, kXrcHooks, g_xrc_count_hooks, kXrcCountHooks);
}

// The struct starts zeroed, so a slot not assigned below is null.
qk_transport_t make_kind() {
    qk_transport_t t{};
    t.kind = QK_TRANS_XRC;
    t.post_send = xrc_post_send;
    t.dispatch_tx_done = qk_rdma_dispatch_tx_done;
    t.refill_rx_buffer = xrc_refill;
    t.dispatch_rx_done = qk_rdma_xrc_dispatch_rx_done;
    t.return_rx_wr = xrc_return_rx_wr;
    t.create_channel = xrc_create_channel;
    t.destroy_channel = xrc_destroy_channel;
    t.create_tx_cq = xrc_create_cq<true>;
    t.destroy_tx_cq = qk_rdma_kind_destroy_tx_cq;
    t.create_rx_cq = xrc_create_cq<false>;
    t.destroy_rx_cq = qk_rdma_kind_destroy_rx_cq;
    t.setup_msg = xrc_setup_msg;
    t.process_msg = qk_rdma_xrc_process_msg;
    t.init_ctx = xrc_init_ctx;
    t.clean_ctx = xrc_clean_ctx;
    t.reg_mr = xrc_reg_mr;
    t.dereg_mr = xrc_dereg_mr;
    t.transfer_ch_state = qk_rdma_xrc_transfer_ch_state;
    t.query_channel = xrc_query_channel;
    return t;
}
// Channels are recognised by this object's address, which is_xrc_channel compares with their kind
// pointer. A second copy of the table would not be treated as this kind.
const qk_transport_t g_xrc_kind = make_kind();
const qk_transport_t* xrc_kind() { return &g_xrc_kind; }

}  // namespace

const qk_transport_t* get_rdma_xrc_transport() { return &g_xrc_kind; }

qk_channel_t* qk_xrc_rx_done_lookup(qk_ctx_t* ctx, qk_xrc_worker_t* rec, uint32_t dev_id, uint32_t qpn) {
    const uint32_t gen = __atomic_load_n(&rec->gen, __ATOMIC_ACQUIRE);
    // The cache belongs to the worker, so it is read and emptied without a lock. The number is
    // loaded before the cache is used: if the control thread has raised it, by one or by several,
    // the old entries are dropped as a whole and the search below starts fresh.
    if (gen != rec->handled) {
        rec->count = rec->next = 0;
        rec->handled = gen;
    }
    const uint64_t key = uint64_t{dev_id} << 32 | qpn;
    for (uint32_t i = 0; i < rec->count; ++i)
        if (rec->entries[i].key == key) return rec->entries[i].ch;
    const qk_ep_array_t* arr = ctx->ep_array;
    if (arr == nullptr) return nullptr;
    const uint32_t top = __atomic_load_n(&arr->high_water, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < top; ++i) {
        auto* ep = static_cast<qk_ep_t*>(qk_ep_array_value_at(arr, i));
        // Endpoints of other kinds are passed over, since their arrays may hold channels under
        // numbers that mean something else. The first XRC endpoint that knows the key ends the
        // search.
        if (ep == nullptr || __atomic_load_n(&ep->trans_kind, __ATOMIC_ACQUIRE) != QK_TRANS_XRC || ep->ch_array == nullptr)
            continue;
        auto* ch = static_cast<qk_channel_t*>(qk_ep_array_find(ep->ch_array, key));
        if (ch == nullptr) continue;
        // New entries fill the free places first. Once the cache is full, the one at next is
        // replaced and next moves on with wrap-around, so the oldest goes first. A failed search
        // is not stored, so a channel added later is found.
        if (rec->count < QK_XRC_CACHE_SIZE) {
            rec->entries[rec->count++] = {key, ch};
        } else {
            rec->entries[rec->next] = {key, ch};
            rec->next = (rec->next + 1) % QK_XRC_CACHE_SIZE;
        }
        return ch;
    }
    return nullptr;
}

namespace {

// The requests still posted to a receive queue that is gone go back to its
// free pool as taken (on the queue's worker, whose pool it is); those the
// application or the delivery ring hold stay where they are.
void reclaim_posted(qk_rdma_rx_info_t* rx) {
    if (rx->pool == nullptr) return;
    for (;;) {
        qk_wr_t* wrs[QK_RDMA_POST_BATCH];
        uint32_t n = 0;
        pthread_spin_lock(&rx->lock);
        for (qk_list_t* l = rx->owned.next; l != &rx->owned && n < QK_RDMA_POST_BATCH; l = l->next) {
            auto* wr = reinterpret_cast<qk_wr_t*>(l);
            // Only requests still marked as posted are taken. Clearing the mark under the lock
            // keeps the next pass, which starts from the head of the list again, from picking the
            // same request twice.
            if (wr->rx.posted == 0) continue;
            wr->rx.posted = 0;
            wrs[n++] = wr;
        }
        pthread_spin_unlock(&rx->lock);
        // Work is done in batches of limited size, with the lock released before the requests go
        // back. The pass that finds none ends the loop.
        if (n == 0) return;
        return_wr(rx, n, wrs);
        // Counted as a completion would be in qk_rdma_xrc_dispatch_rx_done, so that the refill
        // sees these places as free and posts to the new queue.
        __atomic_fetch_add(&rx->consumed, n, __ATOMIC_RELEASE);
    }
}

// The channels of a device and domain reconnect, so that their peers learn
// the number of a receive queue made again: a connected one tells its peer,
// one in INIT starts over. On the control thread.
void renegotiate_queue(void* slot, uint8_t domain) {
    qk_ctx_t* ctx = get_qk_ctx();
    if (ctx == nullptr) return;
    std::vector<qk_channel_t*> chs;
    for (qk_list_t* l = ctx->conn_list.next; l != &ctx->conn_list; l = l->next) {
        qk_ep_t* ep = qk_ep_of(l);
        for (qk_list_t* c = ep->ch_list.next; c != &ep->ch_list; c = c->next) {
            qk_channel_t* ch = qk_channel_of(c);
            // The channels are collected first and changed afterwards, because a transition may
            // alter the lists being walked.
            if (is_xrc_channel(ch) && qk_sched_ch(ch)->slot == slot && ch->domain_idx == domain) chs.push_back(ch);
        }
    }
    for (qk_channel_t* ch : chs) {
        const uint32_t st = qk_ch_state(ch);
        if (st == QK_CH_STATE_CONNECTED)
            channel_transfer_state(ch, QK_CH_EVENT_RESET, 0);
        else if (st == QK_CH_STATE_INIT)
            channel_transfer_state(ch, QK_CH_EVENT_ERROR, 0);
    }
}

void post_renegotiation(qk_ctx_t* ctx, qk_srq_channel_t* s) {
    // This runs on a worker, while channel states may change only on the control thread, so the
    // work is sent there as a function call.
    auto* req = static_cast<qk_ctrl_req_t*>(calloc(1, sizeof(qk_ctrl_req_t)));
    if (req != nullptr) {
        req->kind = QK_CTRL_REQ_CHANNEL;
        req->channel.action = QK_CTRL_ACT_CALL;
        req->channel.fn = renegotiate_queue;
        // The request carries the device slot and domain instead of the queue itself, so it does
        // not depend on this pseudo-channel still existing when the control thread gets to it.
        req->channel.arg = qk_sched_ch(&s->base.ch)->slot;
        req->channel.arg8 = s->base.ch.domain_idx;
    }
    if (req == nullptr || qk_ctrl_req_post(ctx, req) != 0)
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "Enqueue internal msg queue failed.\n");
}

// The worker's receive queues on a failed completion queue: their shared
// receive queues go first (the device keeps the completion queue while one
// names it) with the requests posted there, the completion queue is made
// again, then new shared receive queues, whose new numbers the channels of
// the device and domain tell their peers. Whether the queue can be polled.
bool renew_rxq(qk_ctx_t* ctx, qk_xrc_worker_t* rec, qk_rdma_cq_t* cq) {
    const uint32_t dev_id = cq->slot != nullptr ? cq->slot->dev_id : 0;
    qk_srq_channel_t* on[QK_MAX_DOMAIN_NUM] = {};
    for (uint32_t d = 0; d < QK_MAX_DOMAIN_NUM; ++d) {
        qk_srq_channel_t* s = srq_of(rec, dev_id, d);
        // A worker can have queues of other domains on other completion queues. Only those on the
        // given one are affected.
        if (s != nullptr && qk_sched_ch(&s->base.ch)->rx_cq == cq) on[d] = s;
    }
    // The function is also entered with a working completion queue when an earlier call left
    // queues unopened. Then nothing is destroyed, and only the missing ones are tried again.
    const bool failed = qk_rdma_cq_failed(cq);
    for (qk_srq_channel_t* s : on) {
        if (!failed || s == nullptr || s->srq == nullptr) continue;
        const int ret = qk_verbs.destroy_srq(s->srq);
        if (ret != 0) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "channel 0x%lx destroy srq failed, ret %d, errno %d.\n",
                        qk_ptr_val(s), ret, errno);
            // The completion queue cannot be remade while this one still names it. Queues
            // destroyed before this point have a null srq, so the next call passes over them and
            // goes on from here.
            return false;
        }
        s->srq = nullptr;
        reclaim_posted(&s->rx);
        // Counts queues that have their requests but no verbs queue. It is what brings the
        // dispatcher back here after the completion queue has recovered.
        if (s->rx.pool != nullptr) ++rec->srq_pending;
    }
    if (!qk_rdma_cq_renew(ctx, cq, false)) return false;
    for (qk_srq_channel_t* s : on) {
        // A queue the memory's unregistration took away waits for its registration.
        if (s == nullptr || s->srq != nullptr || s->rx.pool == nullptr) continue;
        // On failure the pending count stays up, so the next poll tries again, and the other
        // domains still get their queues now.
        if (open_srq(ctx, s) != 0) continue;
        --rec->srq_pending;
        publish_srqn(s);
        post_renegotiation(ctx, s);
    }
    return true;
}

}  // namespace

int qk_rdma_xrc_dispatch_rx_done(qk_ctx_t* ctx, qk_worker_t* worker, qk_rdma_cq_t* cq) {
    qk_xrc_worker_t* rec = qk_xrc_worker(worker);
    if (rec == nullptr || cq == nullptr) return 0;
    // While a queue is being recovered, a failed attempt gives 0 completions, and the next poll
    // simply tries again.
    if ((qk_rdma_cq_failed(cq) || rec->srq_pending != 0) && !renew_rxq(ctx, rec, cq)) return 0;
    const uint32_t dev_id = cq->slot != nullptr ? cq->slot->dev_id : 0;
    return qk_rdma_poll_rx(cq, [&](const ibv_wc& wc) {
        auto* wr = reinterpret_cast<qk_wr_t*>(wc.wr_id);
        // The work id is the request's address. Its class still has the domain in the high nibble,
        // and together with the completion queue's device this identifies the receive queue the
        // request was posted to.
        qk_srq_channel_t* s = wr != nullptr ? srq_of(rec, dev_id, wr->rx.cls >> 4) : nullptr;
        if (s == nullptr || s->rx.pool == nullptr) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING, "xrc rx_done without its receive queue, qp_num %u.\n",
                        wc.qp_num);
            return;
        }
        wr->rx.posted = 0;
        qk_rdma_rx_info_t* rx = &s->rx;
        // The device has used up the place whatever the outcome, so it is counted before the
        // status is examined. Leaving out failed completions would slowly starve the queue of
        // refills.
        __atomic_fetch_add(&rx->consumed, 1, __ATOMIC_RELEASE);
        qk_channel_t* ch = qk_xrc_rx_done_lookup(ctx, rec, dev_id, wc.qp_num);
        if (wc.status != IBV_WC_SUCCESS) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "rx_done with wrong status %d, qp_num %d, opcode %d.\n",
                        static_cast<int>(wc.status), static_cast<int>(wc.qp_num),
                        static_cast<int>(wc.opcode));
            return_wr(rx, 1, &wr);
            return;
        }
        if (wc.opcode != IBV_WC_RECV && wc.opcode != IBV_WC_RECV_RDMA_WITH_IMM) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_WARNING,
                        "Only send/write_with_imm are permmited, opcode %d, qpn %d.\n",
                        static_cast<int>(wc.opcode), static_cast<int>(wc.qp_num));
            return_wr(rx, 1, &wr);
            return;
        }
        // A message can still arrive for a pair whose channel has already been taken out of the
        // array. Its request goes back to the pool like those of the failed cases above.
        if (ch == nullptr) {
            QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "rdma xrc could not get channel by recv qpn %d.\n",
                        static_cast<int>(wc.qp_num));
            return_wr(rx, 1, &wr);
            return;
        }
        // On failure qk_rdma_rx_fill has already returned the request, so returning it here as
        // well would put it in the pool twice.
        if (qk_rdma_rx_fill(ctx, rx, wr, &wc) != 0) return;
        qk_rdma_deliver(ctx, rx, wr, ch, worker->id, &qk_xrc_ch(ch)->log_budget);
    });
}

int qk_rdma_xrc_process_msg(qk_ctx_t* ctx, uint32_t type, void* msg, void* obj) {
    auto* ch = static_cast<qk_channel_t*>(obj);
    // The object must be a data channel. A pseudo-channel or null gives -1 before its memory is
    // read as a qk_xrc_channel_t.
    if (ch == nullptr || !is_xrc_channel(ch)) return -1;
    if (type == QK_CTRL_MSG_CH_INIT) return on_init_msg(ctx, qk_xrc_ch(ch), msg);
    qk_rdma_other_msg(ch, type);
    return 0;
}

namespace {

// These adapters give the shared state machine one signature for its actions. The conversion holds
// because qk_rdma_xrc_transfer_ch_state lets only data channels through.
void sm_try(qk_ctx_t* ctx, qk_channel_t* ch) { try_connect(ctx, qk_xrc_ch(ch)); }
void sm_disconnect(qk_ctx_t* ctx, qk_channel_t* ch) { disconnect(ctx, qk_xrc_ch(ch)); }
void sm_retire(qk_ctx_t* ctx, qk_channel_t* ch) { retire(ctx, qk_xrc_ch(ch)); }
void sm_reinit(qk_ctx_t* ctx, qk_channel_t* ch) { reinit(ctx, qk_xrc_ch(ch)); }
uint32_t* sm_budget(qk_channel_t* ch) { return &qk_xrc_ch(ch)->log_budget; }
// The pairs are kept: a channel destroyed in INIT goes at once, a recycled
// one initialises its pairs again.
const qk_rdma_sm_t kXrcSm = {sm_try, sm_disconnect, sm_retire, sm_reinit, drain_wait, sm_budget};

}  // namespace

// The single entry for state changes of this kind, used by the deferred steps above as well as
// from outside. It refuses null and receive pseudo-channels with QK_ERR_INVALID, and the last
// argument is ignored.
int qk_rdma_xrc_transfer_ch_state(qk_channel_t* ch, uint32_t event, uint64_t) {
    if (ch == nullptr || !is_xrc_channel(ch)) return QK_ERR_INVALID;
    return qk_rdma_transfer(&kXrcSm, ch, event);
}
