// The soft verbs' test API: faults to inject, events to raise, limits to set
// and counts for leak checks. The verbs themselves are reached through the
// `qk_verbs` table (network/transport/rdma/verbs.h), as the transport reaches them.
#ifndef TEVO_NETWORK_TRANSPORT_SOFTVERBS_SOFT_VERBS_H
#define TEVO_NETWORK_TRANSPORT_SOFTVERBS_SOFT_VERBS_H

#include <infiniband/verbs.h>

#include <cstdint>

namespace qk_soft {

// The registry of the processes using the soft verbs, beside the device tree
// so that it is as private as the tree: the launcher makes both in the test's
// own mount namespace. Without it the soft verbs are never chosen (verbs.h).
inline constexpr const char* kRegistryDir = "/sys/class/.softverbs";

// Live objects of this process, and work requests posted and not yet retired
// (send requests until a completion at or after them is polled, receive
// requests until they are consumed or flushed).
struct Counts {
    int contexts = 0;
    int pds = 0;
    int mrs = 0;
    int cqs = 0;
    int qps = 0;
    int srqs = 0;
    int xrcds = 0;
    uint64_t posted = 0;
    int unacked = 0;  // asynchronous events taken and not yet acknowledged
};
Counts GetCounts();

// The next call of the kind fails with the errno (once).
enum class Call { kCreateQp, kModifyQp, kRegMr, kPost, kAllocPd };
void FailNext(Call call, int err);

// The next send request this process executes completes with the status
// (IBV_WC_LOC_PROT_ERR, IBV_WC_WR_FLUSH_ERR, IBV_WC_RETRY_EXC_ERR or
// IBV_WC_RNR_RETRY_EXC_ERR) and its queue pair enters the error state.
void CompleteNextWith(ibv_wc_status status);
// The next delivery (a send's or a read's) waits for that many progress
// rounds (polls of any queue of this process) before it goes.
void DelayNextDelivery(int rounds);
// The next delivery is lost: its sender retries until the retry time passes
// and then completes it with IBV_WC_RETRY_EXC_ERR.
void DropNextDelivery();

// Raises an asynchronous event on the context: object is the queue pair for
// IBV_EVENT_QP_FATAL (which also moves it to the error state), the completion
// queue for IBV_EVENT_CQ_ERR (which stops it taking entries), unused for
// IBV_EVENT_DEVICE_FATAL (every queue pair of the context enters the error
// state) and IBV_EVENT_GID_CHANGE (port 1). 0, or EINVAL.
int RaiseEvent(ibv_context* ctx, ibv_event_type type, void* object);
// Appends a completion the test made up to the queue (overflow rules apply).
int InjectCompletion(ibv_cq* cq, const ibv_wc& wc);

// Device limits and port attributes: for one device by name, or for every
// device without a setting of its own (name nullptr).
void SetDeviceAttr(const char* name, const ibv_device_attr& attr);
ibv_device_attr DefaultDeviceAttr();
void SetPortAttr(const char* name, const ibv_port_attr& attr);
ibv_port_attr DefaultPortAttr();
// The port queries of the device fail with the errno (0 clears it): every
// one, or only the next `times`.
void FailPortQuery(const char* name, int err, int times = -1);

// Time for the retry rules, in microseconds (CLOCK_MONOTONIC by default), and
// how long a sender retries a peer that does not answer (500 ms by default).
void SetClock(uint64_t (*now_us)());
void SetRetryTime(uint64_t us);

// Forgets every fault, limit, clock and retry setting above.
void ResetTestState();

}  // namespace qk_soft

#endif  // TEVO_NETWORK_TRANSPORT_SOFTVERBS_SOFT_VERBS_H
