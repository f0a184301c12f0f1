// Health checks: the checkpoint list, the handlers that judge each
// checkpoint's values and the actions they ask for. Everything but
// registration runs on the control thread inside its cycle, under the
// exclusive gate; registration runs under the same gate during the start and
// the teardown.
#include "network/transport/spine/health.h"
#include "network/transport/spine/load_balancer.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/connection.h"
#include "network/transport/spine/control_msg.h"
#include "network/transport/spine/internal.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/spine/server.h"

namespace {

constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kFcRedLimitUs = 30000000;        // Red longer than this is reported
constexpr uint64_t kChannelAbnormalUs = 15000000;   // out of connected longer than this is abnormal
constexpr time_t kChannelClosedSec = 15;            // a closed channel's drain is checked after this
// Serves twice in the poll check: as the gap below which nothing is judged, and as the divisor
// that turns a longer gap into the number of polls expected. Changing it moves both limits.
constexpr uint64_t kPollFineUs = 50000;             // a gap this short is no concern
constexpr uint64_t kPollReportUs = 30000000;        // a gap longer than this is reported
constexpr uint64_t kNoMainChannelUs = 50000;        // secondary channels come after this
constexpr uint64_t kSecIdleUs = 10000000;           // secondary channels go this long after their last use
constexpr uint32_t kQueryRecycle = 5;               // query_channel: every received message returned?

// The release store in qk_health_set_calloc pairs with the acquire load in hc_calloc, so a thread
// that sees the new pointer also sees what was written before it was set.
qk_hc_calloc_fn_t g_calloc = nullptr;  // atomic access; nullptr: calloc

// What comes back is later released with plain free(), so a replacement allocator must return
// zeroed memory that free() accepts. The zeroing matters: the counters, flags and value buffer of
// a new record are not set anywhere else.
void* hc_calloc(size_t n, size_t size) {
    const qk_hc_calloc_fn_t fn = __atomic_load_n(&g_calloc, __ATOMIC_ACQUIRE);
    return fn != nullptr ? fn(n, size) : calloc(n, size);
}

// Steps back from the embedded link to the checkpoint around it. The list head sits in the record
// and not in a checkpoint, so callers must rule it out before they convert a link.
qk_checkpoint_t* checkpoint_of(qk_list_t* l) {
    return reinterpret_cast<qk_checkpoint_t*>(reinterpret_cast<char*>(l) - offsetof(qk_checkpoint_t, link));
}

// Pointer difference, so w must point into ctx->workers. The result also indexes
// health_rec->workers, which is allocated with the same worker_num.
uint64_t worker_index(const qk_ctx_t* ctx, const qk_worker_t* w) { return static_cast<uint64_t>(w - ctx->workers); }

// Also takes a half-built record from qk_health_init: the workers and values pointers may still be
// NULL, which free() accepts. The lock and the list must be initialised by then, since both are
// used here unconditionally.
void free_record(qk_health_rec_t* rec) {
    while (!qk_list_empty(&rec->list)) {
        qk_list_t* l = rec->list.next;
        qk_list_unlink(l);
        free(checkpoint_of(l));
    }
    pthread_spin_destroy(&rec->lock);
    free(rec->workers);
    free(rec->values);
    free(rec);
}

// ---------------------------------------------------------------------------
// Statistics dumps of a health event.

// The statistics text of a health event: one worker's section, or (w NULL)
// the whole dump, which runs here as its body: the cycle holds the gate.
// NULL when memory is short.
char* health_dump_text(qk_ctx_t* ctx, qk_worker_t* w) {
    // Too large to put lightly on the control thread's stack, so the text lives on the heap; the
    // caller owns it and frees it after logging.
    auto* text = static_cast<char*>(calloc(1, QK_HC_DUMP_LEN));
    if (text == nullptr) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "Failed to alloc memory.\n");
        return nullptr;
    }
    // One byte short, so that the text ends in a zero even when it fills.
    if (w != nullptr)
        dump_worker_stat(ctx, w, text, QK_HC_DUMP_LEN - 1);
    else
        qk_dump_stat_internal(text, QK_HC_DUMP_LEN - 1);
    return text;
}

void qk_health_dump_worker_stat(qk_ctx_t* ctx, qk_worker_t* w) {
    char* text = health_dump_text(ctx, w);
    if (text == nullptr) return;
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_INFO, "Dump worker stat\n%s\n", text);
    free(text);
}

void qk_health_dump_stat(qk_ctx_t* ctx) {
    char* text = health_dump_text(ctx, nullptr);
    if (text == nullptr) return;
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_INFO, "Dump all worker and ep stat\n%s\n", text);
    free(text);
}

// ---------------------------------------------------------------------------
// Handlers.

uint32_t qk_health_device_state_handler(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void*) {
    // The buffer holds two arrays of dev_num flags, first fatal, then recovered. With dev_num 2,
    // v[0] and v[1] are the fatal flags and v[2] and v[3] the recovered ones, so a slot keeps its
    // index even when slots of another type are skipped.
    const auto* v = static_cast<const uint32_t*>(values);
    const uint64_t now = get_current_time(ctx);
    uint32_t devices = 0;
    uint32_t fatal = 0;
    uint32_t recovered = 0;
    for (uint32_t i = 0; i < ctx->dev_num; ++i) {
        const qk_dev_slot_t* s = &ctx->dev_slots[i];
        if (s->type != 0) continue;
        ++devices;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, s->ip_addr, ip, sizeof(ip));
        const char* name = s->dev_name != nullptr ? s->dev_name : "";
        if (v[i] != 0) {
            ++fatal;
            QK_LOG_LIMITED_N(1, kSecondUs, now, QK_LOG_ERROR,
                             "Devices %s have fatal errors, IP: %s, device type: %d.\n", name, ip, s->type);
        }
        if (v[ctx->dev_num + i] != 0) {
            ++recovered;
            QK_LOG_RATE(now, QK_LOG_INFO, "Devices %s have been recovery success, IP: %s, device type: %d.\n",
                        name, ip, s->type);
        }
    }
    // Needed before the comparison below: with no type 0 device at all, fatal == devices would
    // hold as 0 == 0 and ask for a report although nothing happened.
    if (fatal + recovered == 0) return QK_HC_ACT_NONE;
    // With kernel TCP the process still has a way to carry messages.
    const bool kernel_tcp = (ctx->transport & (1u << QK_TRANS_POSIX_TCP)) != 0;
    // A partial loss is only logged. With two devices, one fatal and none recovered gives no
    // action; both fatal gives a report unless kernel TCP is enabled. A single recovery is
    // reported in either case, even while the other device is fatal.
    if ((fatal == devices && !kernel_tcp) || recovered > 0) return cp->desc->action;
    return QK_HC_ACT_NONE;
}

uint32_t qk_health_cq_state_handler(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void*) {
    if (*static_cast<const uint32_t*>(values) == 0) return QK_HC_ACT_NONE;
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "cq overrun error.\n");
    return cp->desc->action;
}

// Fills the slot of id 2, so that checkpoint_run_one can call the handler of a descriptor without
// a NULL check.
uint32_t qk_health_noop_handler(qk_ctx_t*, qk_checkpoint_t*, void*, void*) { return QK_HC_ACT_NONE; }

// The flag is the worker's, not a domain's: it clears only once no domain
// of the worker is Red beyond the limit, so a Green domain next to a Red one
// does not make every check a new period.
uint32_t qk_health_worker_fc_state_handler(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void* obj) {
    // Reads one Red time per domain and keeps its memory between checks in fc_dumped. Example:
    // domain 0 at 31 s and domain 1 at 0 gives a dump and a report on the first check and only the
    // log on the next; once both are at 30 s or less the flag clears and a later long Red period
    // is reported again.
    auto* w = static_cast<qk_worker_t*>(obj);
    const auto* red = static_cast<const uint64_t*>(values);
    qk_health_worker_t* hw = &ctx->health_rec->workers[worker_index(ctx, w)];
    const uint64_t now = get_current_time(ctx);
    bool long_red = false;
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (red[d] <= kFcRedLimitUs) continue;
        long_red = true;
        QK_LOG_RATE(now, QK_LOG_ERROR, "Worker %d domain %d has been in flow control for %llu us.\n", w->id,
                    static_cast<int>(d), static_cast<unsigned long long>(red[d]));
    }
    if (!long_red) {
        hw->fc_dumped = 0;
        return QK_HC_ACT_NONE;
    }
    if (hw->fc_dumped != 0) return QK_HC_ACT_NONE;
    qk_health_dump_worker_stat(ctx, w);
    // Set even when the dump found no memory, so a shortage costs the text but neither the report
    // nor the once-per-period rule.
    hw->fc_dumped = 1;
    return cp->desc->action;
}

// Whether a closed channel of a connected endpoint still holds received
// messages the application has not returned. A kind that cannot tell gives
// no reason for a dump.
bool channel_holds_messages(qk_ctx_t* ctx, const qk_ep_t* ep, qk_channel_t* ch) {
    if (ep->state != QK_EP_STATE_CONNECTED || __atomic_load_n(&ch->state, __ATOMIC_ACQUIRE) != QK_CH_STATE_CLOSED)
        return false;
    // The channel gets time to drain before it is asked: with state_time at second 100, the query
    // is made from second 115 on. A failing clock counts as no reason for a dump.
    timespec now;
    if (qk_mono_gettime(&now) != 0 || now.tv_sec - ch->state_time.tv_sec < kChannelClosedSec) return false;
    if (ch->kind == nullptr || ch->kind->query_channel == nullptr) return false;
    // Starts as not recycled, but that value is judged only after the query returned 0; a failed
    // query is treated like a kind that cannot tell.
    uint8_t recycled = 0;
    if (ch->kind->query_channel(ctx, kQueryRecycle, ch, &recycled) != 0) return false;
    return recycled == 0;
}

// Reports once per abnormal period: when the last counted channel gets its
// flag, not again on every check while the flags stay set.
uint32_t qk_health_channel_state_handler(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void* obj) {
    // Judges the channels one by one, then the endpoint as a whole. The per-channel memory is
    // QK_CH_FLAG_STAT_DUMPED, kept on the channel itself because entries may change their order
    // and number between checks.
    auto* ep = static_cast<qk_ep_t*>(obj);
    const auto* base = static_cast<const uint8_t*>(values);
    // The count is a single byte, so at most 255 entries follow. They start at offset 8 rather
    // than 1 to keep the pointer and the 64-bit time in them aligned.
    const uint32_t n = base[0];
    const auto* entries = reinterpret_cast<const qk_hc_channel_entry_t*>(base + QK_HC_CHANNEL_ENTRY_OFF);
    const uint64_t now = get_current_time(ctx);
    uint32_t counted = 0;
    uint32_t dumped = 0;
    bool newly_dumped = false;
    for (uint32_t i = 0; i < n; ++i) {
        qk_channel_t* ch = entries[i].ch;
        if (ch == nullptr) continue;
        const bool destroying = (qk_ch_flags(ch) & QK_CH_FLAG_DESTROYING) != 0;
        // A domain index out of range yields -1 instead of a read past the domains array, and such
        // a channel then does not count towards the report.
        const int priority = ch->domain_idx < ctx->domain_num ? ctx->domains[ch->domain_idx].priority : -1;
        // Channels being destroyed or of another priority are still logged and may cause a dump,
        // but they neither hold back the endpoint's report nor bring it about.
        const bool counts = !destroying && priority == 0;
        if (entries[i].abnormal_us <= kChannelAbnormalUs) {
            // Back within the limit, so the channel is armed again: its next abnormal period can
            // dump and report anew.
            qk_ch_flags_clear(ch, QK_CH_FLAG_STAT_DUMPED);
        } else {
            QK_LOG_RATE(now, QK_LOG_ERROR, "channel 0x%lx %s priority %d has been in abnormal state for %llu us.\n",
                        reinterpret_cast<unsigned long>(ch), destroying ? "to be destroyed" : "in using", priority,
                        static_cast<unsigned long long>(entries[i].abnormal_us));
            // Time out of the connected state is not enough for a dump; there must also be
            // unreturned messages or a failed QP. Until one of these holds the flag stays clear,
            // and the channel keeps the endpoint from being reported.
            if ((qk_ch_flags(ch) & QK_CH_FLAG_STAT_DUMPED) == 0 &&
                (channel_holds_messages(ctx, ep, ch) || (qk_ch_flags(ch) & QK_CH_FLAG_QP_FAILED) != 0)) {
                qk_health_dump_stat(ctx);
                qk_ch_flags_set(ch, QK_CH_FLAG_STAT_DUMPED);
                if (counts) newly_dumped = true;
            }
        }
        if (!counts) continue;
        ++counted;
        if ((qk_ch_flags(ch) & QK_CH_FLAG_STAT_DUMPED) != 0) ++dumped;
    }
    // Example with two counted channels: the first gets its flag in check 1, so 1 of 2 and no
    // report; the second in check 2, so 2 of 2 with a new flag and a report; in check 3 both flags
    // are still set but none is new, so nothing. With no counted channel, 0 == 0 must not pass,
    // hence the first test. An endpoint on secondary channels is not reported.
    if (counted != 0 && dumped == counted && newly_dumped && (ep->flags & QK_EP_F_SEC_CH) == 0)
        return cp->desc->action;
    return QK_HC_ACT_NONE;
}

uint32_t qk_health_ep_state_handler(qk_ctx_t* ctx, qk_checkpoint_t* cp, void*, void* obj) {
    // Does two separate jobs: it answers a pending keepalive request whatever the endpoint's
    // state, then asks for recovery of one that stays in ERROR. It reads no values, so its value
    // function may be NULL.
    auto* ep = static_cast<qk_ep_t*>(obj);
    const uint64_t now = get_current_time(ctx);
    if ((ep->flags & QK_EP_F_KEEPALIVE_CHECK) != 0) {
        const int ret = qk_send_ep_keepalive_msg(ep);
        if (ret != 0)
            QK_LOG_RATE(now, QK_LOG_ERROR, "ep ep 0x%lx failed to send keepalive msg.<ret:%d>\n",
                        static_cast<unsigned long>(ep->handle), ret);
        // Cleared whether or not the send worked, so one request leads to one attempt and a
        // failing endpoint does not send again on each cycle.
        qk_ep_flags_clear(ep, QK_EP_F_KEEPALIVE_CHECK);
    }
    if (ep->state != QK_EP_STATE_ERROR) return QK_HC_ACT_NONE;
    timespec mono;
    // Compares whole seconds: an endpoint stamped in second 10 is acted on once the clock reads
    // 11. This leaves a fresh error alone at first, and a failing clock postpones the recovery to
    // a later check.
    if (qk_mono_gettime(&mono) != 0 || mono.tv_sec <= ep->state_time.tv_sec) return QK_HC_ACT_NONE;
    QK_LOG_RATE(now, QK_LOG_ERROR, "ep 0x%lx has been in error state for 1s.\n", static_cast<unsigned long>(ep->handle));
    return cp->desc->action;
}

// Backlogs at or above `depths` times a domain's io_depth: the worker is
// not polling its completions away. Each direction has its own limit.
void io_backlog_check(qk_ctx_t* ctx, const void* values, const void* obj, uint64_t depths, bool rx) {
    // Compares one backlog per domain with a multiple of that domain's own depth. With an io_depth
    // of 128, sends (depths 1) warn from 128 on and receives (depths 2) from 256 on. The outcome
    // is a log line; both callers return no action.
    const auto* w = static_cast<const qk_worker_t*>(obj);
    const auto* backlog = static_cast<const uint64_t*>(values);
    const uint64_t now = get_current_time(ctx);
    for (uint32_t d = 0; d < ctx->domain_num; ++d) {
        if (backlog[d] < depths * ctx->domains[d].io_depth) continue;
        const auto events = static_cast<unsigned long long>(backlog[d]);
        if (rx)
            QK_LOG_LIMITED_N(ctx->worker_num, 10 * kSecondUs, now, QK_LOG_WARNING,
                             "Subqueue %d necessary to call func PollCompletion for process rx(domain %d) event(%llu).\n",
                             w->id, static_cast<int>(d), events);
        else
            QK_LOG_LIMITED_N(ctx->worker_num, 10 * kSecondUs, now, QK_LOG_WARNING,
                             "Subqueue %d necessary to call func PollCompletion for process tx(domain %d) event(%llu).\n",
                             w->id, static_cast<int>(d), events);
    }
}

uint32_t qk_health_tx_io_state_handler(qk_ctx_t* ctx, qk_checkpoint_t*, void* values, void* obj) {
    io_backlog_check(ctx, values, obj, 1, false);
    return QK_HC_ACT_NONE;
}

uint32_t qk_health_rx_io_state_handler(qk_ctx_t* ctx, qk_checkpoint_t*, void* values, void* obj) {
    io_backlog_check(ctx, values, obj, 2, true);
    return QK_HC_ACT_NONE;
}

// A worker that polls often enough since the previous check is fine however
// long ago its last poll was stamped: at least one poll per 50 ms of gap.
uint32_t qk_health_worker_poll_state_handler(qk_ctx_t* ctx, qk_checkpoint_t*, void* values, void* obj) {
    // The poll count is judged against the gap in steps of 50 ms. A gap of 200 ms expects 200000 /
    // 50000 = 4 polls since the previous check: 3 give a warning, 4 do not. The unsigned
    // subtraction stays right even if the counter wraps.
    const auto* w = static_cast<const qk_worker_t*>(obj);
    const uint64_t gap = *static_cast<const uint64_t*>(values);
    const uint64_t count = __atomic_load_n(&w->poll_count, __ATOMIC_RELAXED);
    uint64_t* prev = &ctx->health_rec->workers[worker_index(ctx, w)].poll_count;
    uint32_t act = QK_HC_ACT_NONE;
    if (gap > kPollFineUs && count - *prev < gap / kPollFineUs) {
        const uint64_t now = get_current_time(ctx);
        QK_LOG_LIMITED_N(ctx->worker_num, 5 * kSecondUs, now, QK_LOG_WARNING,
                         "Subqueue %d tid %d has been more than %lums(%lu-%lu) no call func:PollCompletion.\n",
                         w->id, static_cast<int>(__atomic_load_n(&w->tid, __ATOMIC_RELAXED)),
                         static_cast<unsigned long>(gap / 1000), static_cast<unsigned long>(now),
                         static_cast<unsigned long>(gap));
        // Returned directly, because the descriptor of this checkpoint has QK_HC_ACT_NONE as its
        // action. There is no once-per-period flag here: the report repeats on later checks while
        // both conditions last.
        if (gap > kPollReportUs) act = QK_HC_ACT_REPORT;
    }
    *prev = count;
    return act;
}

uint32_t qk_health_sec_ch_create_check(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void* obj) {
    // One worker without a main channel for 50 ms is enough to ask for secondary channels.
    // QK_EP_F_SEC_CH keeps this check and the destroy check apart: create looks at endpoints
    // without the flag, destroy at those with it.
    const auto* ep = static_cast<const qk_ep_t*>(obj);
    if (ep->fail_time == nullptr || (ep->flags & QK_EP_F_SEC_CH) != 0) return QK_HC_ACT_NONE;
    const auto* no_main = static_cast<const uint64_t*>(values);
    for (uint32_t w = 0; w < ctx->worker_num; ++w)
        if (no_main[w] >= kNoMainChannelUs) return cp->desc->action;
    return QK_HC_ACT_NONE;
}

uint32_t qk_health_sec_ch_destroy_check(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* values, void* obj) {
    // Stricter than the create check, so that secondary channels do not flap: a single worker that
    // lacks a main channel, or used a secondary one within the last 10 s, keeps them for the whole
    // endpoint.
    const auto* ep = static_cast<const qk_ep_t*>(obj);
    if (ep->sec_ch_time == nullptr || (ep->flags & QK_EP_F_SEC_CH) == 0) return QK_HC_ACT_NONE;
    const auto* no_main_since = static_cast<const uint64_t*>(values);
    // Two arrays of worker_num values lie back to back. With 4 workers, values 0 to 3 are the
    // times without a main channel and values 4 to 7 the times since the last secondary use.
    const uint64_t* since_use = no_main_since + ctx->worker_num;
    for (uint32_t w = 0; w < ctx->worker_num; ++w)
        if (no_main_since[w] != 0 || since_use[w] <= kSecIdleUs) return QK_HC_ACT_NONE;
    return cp->desc->action;
}

// ---------------------------------------------------------------------------
// Actions.

typedef void (*qk_hc_action_fn_t)(qk_ctx_t* ctx, qk_checkpoint_t* cp, void* obj);

void qk_health_handle_report_event(qk_ctx_t* ctx, qk_checkpoint_t* cp, void*) {
    // Without a callback the event ends here, without the log line below. The callback runs on the
    // control thread inside the cycle, so one that blocks holds up the remaining checkpoints.
    if (ctx->health_cb == nullptr) return;
    QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR, "Health event occurs, need report to upper application.\n");
    ctx->health_cb(static_cast<int>(cp->desc->report_code), nullptr);
}

void qk_health_handle_recover_ep(qk_ctx_t*, qk_checkpoint_t*, void* obj) {
    // Called while qk_health_checkpoint_run walks the connection list. Nothing may touch the
    // endpoint after this through that walk, which is why the next link is taken beforehand.
    const auto* ep = static_cast<const qk_ep_t*>(obj);
    if (ep->listener != nullptr)
        close_connection_internal(ep->handle);
    else
        reset_connection_internal(ep->handle);
}

void qk_health_handle_create_sec_channels(qk_ctx_t* ctx, qk_checkpoint_t*, void* obj) {
    auto* ep = static_cast<qk_ep_t*>(obj);
    QK_LOG_LIMITED_N(ctx->conn_num, kSecondUs, get_current_time(ctx), QK_LOG_INFO,
                     "ep 0x%lx need create secondary channels.\n", static_cast<unsigned long>(ep->handle));
    // The balancer and this slot are both optional; without them the request ends with the log
    // line.
    if (ctx->lb != nullptr && ctx->lb->lb_create_sec_channels != nullptr) ctx->lb->lb_create_sec_channels(ctx, ep);
}

void qk_health_handle_destroy_sec_channels(qk_ctx_t* ctx, qk_checkpoint_t*, void* obj) {
    auto* ep = static_cast<qk_ep_t*>(obj);
    QK_LOG_LIMITED_N(ctx->conn_num, kSecondUs, get_current_time(ctx), QK_LOG_INFO,
                     "ep 0x%lx don't use secondary channels any more and need destroy these secondary channels.\n",
                     static_cast<unsigned long>(ep->handle));
    if (ctx->lb != nullptr && ctx->lb->lb_destroy_sec_channels != nullptr) ctx->lb->lb_destroy_sec_channels(ctx, ep);
}

// Indexed by the handler's result, so the order must follow the QK_HC_ACT_ constants. The NULL at
// index 0 means nothing to do and is tested before the call.
const qk_hc_action_fn_t kActions[QK_HC_ACT_NUM] = {
    nullptr,
    qk_health_handle_report_event,
    qk_health_handle_recover_ep,
    qk_health_handle_create_sec_channels,
    qk_health_handle_destroy_sec_channels,
};

// Indexed by checkpoint id, so a row's position must equal its first column; registration takes
// &kDescs[id] without comparing the two. The columns are id, report code, scope, action and
// handler. Several ids share report code 0, so the code alone does not tell the application which
// checkpoint fired.
const qk_checkpoint_desc_t kDescs[QK_HC_CHECKPOINT_NUM] = {
    {0, 0, QK_HC_SCOPE_GLOBAL, QK_HC_ACT_REPORT, qk_health_device_state_handler},
    {1, 0, QK_HC_SCOPE_GLOBAL, QK_HC_ACT_REPORT, qk_health_cq_state_handler},
    {2, 0, QK_HC_SCOPE_GLOBAL, QK_HC_ACT_REPORT, qk_health_noop_handler},
    {3, 0, QK_HC_SCOPE_WORKER, QK_HC_ACT_REPORT, qk_health_worker_fc_state_handler},
    {4, 0, QK_HC_SCOPE_EP, QK_HC_ACT_REPORT, qk_health_channel_state_handler},
    {5, 2, QK_HC_SCOPE_EP, QK_HC_ACT_RECOVER_EP, qk_health_ep_state_handler},
    {6, 2, QK_HC_SCOPE_WORKER, QK_HC_ACT_NONE, qk_health_tx_io_state_handler},
    {7, 2, QK_HC_SCOPE_WORKER, QK_HC_ACT_NONE, qk_health_rx_io_state_handler},
    {8, 0, QK_HC_SCOPE_WORKER, QK_HC_ACT_NONE, qk_health_worker_poll_state_handler},
    {9, 3, QK_HC_SCOPE_EP, QK_HC_ACT_CREATE_SEC, qk_health_sec_ch_create_check},
    {10, 3, QK_HC_SCOPE_EP, QK_HC_ACT_DESTROY_SEC, qk_health_sec_ch_destroy_check},
};

// Positional initialisers: they must keep the member order of qk_health_t. Two functions swapped
// would compile if their signatures match.
const qk_health_t g_health = {0,
                              qk_health_checkpoint_run,
                              qk_health_checkpoint_register,
                              qk_health_checkpoint_unregister,
                              qk_health_init,
                              qk_health_clean,
                              kDescs};

}  // namespace

// Callers must be ready for NULL, the answer to a type other than 0.
const qk_health_t* get_health_policy(uint32_t type) { return type == 0 ? &g_health : nullptr; }

void qk_health_set_calloc(qk_hc_calloc_fn_t fn) { __atomic_store_n(&g_calloc, fn, __ATOMIC_RELEASE); }

int qk_health_init(qk_ctx_t* ctx, qk_health_cb_t cb) {
    // Builds the record on the side and hangs it on the context as the last step, so a failed
    // allocation leaves ctx as it was.
    auto* rec = static_cast<qk_health_rec_t*>(hc_calloc(1, sizeof(qk_health_rec_t)));
    if (rec == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for health, errno %d.\n", errno);
        return QK_ERR_NOMEM;
    }
    // The lock and the list come before the remaining allocations because their failure paths call
    // free_record, which destroys the one and walks the other.
    pthread_spin_init(&rec->lock, PTHREAD_PROCESS_PRIVATE);
    qk_list_init(&rec->list);
    rec->workers = static_cast<qk_health_worker_t*>(hc_calloc(ctx->worker_num, sizeof(qk_health_worker_t)));
    if (rec->workers == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for health worker record, errno %d.\n", errno);
        free_record(rec);
        return QK_ERR_NOMEM;
    }
    rec->values = static_cast<uint8_t*>(hc_calloc(1, QK_HC_VALUE_BUF_LEN));
    if (rec->values == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Calloc state buf failed.\n");
        free_record(rec);
        return QK_ERR_NOMEM;
    }
    ctx->health_rec = rec;
    ctx->health_cb = cb;
    return 0;
}

// Checkpoints their owners left registered go with the record.
void qk_health_clean(qk_ctx_t* ctx) {
    // Callback and record are detached before the memory goes. A second call then finds no record
    // and returns, and a later registration gets QK_ERR_INVALID.
    ctx->health_cb = nullptr;
    qk_health_rec_t* rec = ctx->health_rec;
    if (rec == nullptr) return;
    ctx->health_rec = nullptr;
    free_record(rec);
}

int qk_health_checkpoint_register(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn) {
    qk_health_rec_t* rec = ctx != nullptr ? ctx->health_rec : nullptr;
    if (rec == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Health is not init or already free.\n");
        return QK_ERR_INVALID;
    }
    // A negative id would index before the descriptor table.
    if (id < 0 || id >= QK_HC_CHECKPOINT_NUM) {
        QK_LOG(QK_LOG_ERROR, "Reg is invaild.\n");
        return QK_ERR_INVALID;
    }
    // Allocated and filled before the lock is taken, so the spinning section covers just the
    // search and the linking.
    auto* cp = static_cast<qk_checkpoint_t*>(hc_calloc(1, sizeof(qk_checkpoint_t)));
    if (cp == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory.\n");
        return QK_ERR_NOMEM;
    }
    // The pair of id and fn is what unregistering searches for. Nothing rejects a duplicate pair:
    // it gets its own entry, runs again in each cycle and needs its own unregister call.
    cp->id = id;
    cp->fn = fn;
    cp->desc = &kDescs[id];
    pthread_spin_lock(&rec->lock);
    // Before the first larger id (the list head when none), so equal ids keep
    // their registration order.
    qk_list_t* pos = rec->list.next;
    while (pos != &rec->list && checkpoint_of(pos)->id <= id) pos = pos->next;
    // Inserts in front of pos. With ids 1, 4, 8 in the list, a new 4 walks past 1 and the old 4,
    // stops at 8 and lands between them.
    qk_list_append(pos, &cp->link);
    ++rec->count;
    pthread_spin_unlock(&rec->lock);
    return 0;
}

void qk_health_checkpoint_unregister(qk_ctx_t* ctx, int id, qk_hc_value_fn_t fn) {
    qk_health_rec_t* rec = ctx != nullptr ? ctx->health_rec : nullptr;
    if (rec == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Health is not init or already free.\n");
        return;
    }
    qk_checkpoint_t* found = nullptr;
    pthread_spin_lock(&rec->lock);
    for (qk_list_t* l = rec->list.next; l != &rec->list; l = l->next) {
        qk_checkpoint_t* cp = checkpoint_of(l);
        if (cp->id == id && cp->fn == fn) {
            qk_list_unlink(l);
            --rec->count;
            found = cp;
            break;
        }
    }
    pthread_spin_unlock(&rec->lock);
    // Freed outside the lock to keep the locked section short. Without a match found is still NULL
    // and the call does nothing.
    free(found);
}

void checkpoint_run_one(qk_ctx_t* ctx, qk_health_rec_t* rec, qk_checkpoint_t* cp, void* obj) {
    // Without a value function the handler sees zeros, which the zeroed allocation provides for
    // the first run and the memset below for later ones.
    if (cp->fn != nullptr) cp->fn(ctx, rec->values, obj);
    const uint32_t act = cp->desc->handler(ctx, cp, rec->values, obj);
    // The range test comes first, so a handler's result beyond the table cannot index past
    // kActions.
    if (act < QK_HC_ACT_NUM && kActions[act] != nullptr) kActions[act](ctx, cp, obj);
    // The buffer is shared by the checkpoints and objects, and a value function may write just
    // part of it. Without this, worker 1 could be judged by what was left from worker 0.
    memset(rec->values, 0, QK_HC_VALUE_BUF_LEN);
}

void qk_health_checkpoint_run(qk_ctx_t* ctx) {
    // Walks the list without the record's lock and relies on the exclusive gate to keep
    // registrations out. Checkpoints are the outer loop: id 5 has gone over the whole connection
    // list before id 9 looks at its first endpoint, so the later ids see the effects of the
    // earlier actions.
    qk_health_rec_t* rec = ctx->health_rec;
    if (rec == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Health is not init or already free.\n");
        return;
    }
    for (qk_list_t* l = rec->list.next; l != &rec->list;) {
        // Taken before the run, so the walk does not read this checkpoint's link again after its
        // callbacks and actions.
        qk_list_t* next = l->next;
        qk_checkpoint_t* cp = checkpoint_of(l);
        switch (cp->desc->scope) {
            case QK_HC_SCOPE_GLOBAL:
                checkpoint_run_one(ctx, rec, cp, nullptr);
                break;
            case QK_HC_SCOPE_WORKER:
                for (uint32_t i = 0; i < ctx->worker_num; ++i) checkpoint_run_one(ctx, rec, cp, &ctx->workers[i]);
                break;
            default:
                // The next link first: a recovery may change the endpoint's place.
                for (qk_list_t* e = ctx->conn_list.next; e != &ctx->conn_list;) {
                    qk_list_t* e_next = e->next;
                    checkpoint_run_one(ctx, rec, cp, qk_ep_of(e));
                    e = e_next;
                }
                break;
        }
        l = next;
    }
}
