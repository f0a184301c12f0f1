// The RDMA code's one road to verbs: a table of function pointers over
// libibverbs' own types. Many verbs calls are inlines that dispatch through
// the device context, so no link-time substitution could replace them; a
// table can. Every program links both implementations, `qk_ibverbs`
// (verbs_ibverbs.cc, the real library) and `qk_soft_verbs` (softverbs/, the
// stand-in for machines without RDMA devices), and `qk_verbs`, the table in
// use, is chosen when the program starts (verbs.cc): the real library unless
// the soft verbs are asked for and their registry is there.
#ifndef TEVO_NETWORK_TRANSPORT_VERBS_H
#define TEVO_NETWORK_TRANSPORT_VERBS_H

#include <infiniband/verbs.h>

#include <cstdint>

struct qk_verbs_t {
    const char* impl;  // "ibverbs" or "soft"

    ibv_device** (*get_device_list)(int* num);
    void (*free_device_list)(ibv_device** list);
    const char* (*get_device_name)(ibv_device* dev);
    ibv_context* (*open_device)(ibv_device* dev);
    int (*close_device)(ibv_context* ctx);
    int (*query_device)(ibv_context* ctx, ibv_device_attr* attr);
    int (*query_port)(ibv_context* ctx, uint8_t port, ibv_port_attr* attr);
    int (*query_gid)(ibv_context* ctx, uint8_t port, int index, ibv_gid* gid);

    ibv_pd* (*alloc_pd)(ibv_context* ctx);
    int (*dealloc_pd)(ibv_pd* pd);
    ibv_mr* (*reg_mr)(ibv_pd* pd, void* addr, size_t length, int access);
    int (*dereg_mr)(ibv_mr* mr);

    ibv_cq* (*create_cq)(ibv_context* ctx, int cqe, void* cq_context, ibv_comp_channel* channel,
                         int comp_vector);
    int (*destroy_cq)(ibv_cq* cq);
    int (*poll_cq)(ibv_cq* cq, int num, ibv_wc* wc);

    ibv_qp* (*create_qp)(ibv_pd* pd, ibv_qp_init_attr* attr);
    ibv_qp* (*create_qp_ex)(ibv_context* ctx, ibv_qp_init_attr_ex* attr);
    int (*modify_qp)(ibv_qp* qp, ibv_qp_attr* attr, int mask);
    int (*query_qp)(ibv_qp* qp, ibv_qp_attr* attr, int mask, ibv_qp_init_attr* init);
    int (*destroy_qp)(ibv_qp* qp);
    int (*post_send)(ibv_qp* qp, ibv_send_wr* wr, ibv_send_wr** bad);
    int (*post_recv)(ibv_qp* qp, ibv_recv_wr* wr, ibv_recv_wr** bad);
    int (*post_srq_recv)(ibv_srq* srq, ibv_recv_wr* wr, ibv_recv_wr** bad);

    ibv_xrcd* (*open_xrcd)(ibv_context* ctx, ibv_xrcd_init_attr* attr);
    int (*close_xrcd)(ibv_xrcd* xrcd);
    ibv_srq* (*create_srq_ex)(ibv_context* ctx, ibv_srq_init_attr_ex* attr);
    int (*get_srq_num)(ibv_srq* srq, uint32_t* srqn);
    int (*destroy_srq)(ibv_srq* srq);

    int (*get_async_event)(ibv_context* ctx, ibv_async_event* event);
    void (*ack_async_event)(ibv_async_event* event);
    const char* (*event_type_str)(ibv_event_type type);
};

extern const qk_verbs_t qk_ibverbs;
extern const qk_verbs_t qk_soft_verbs;

// The table in use: a copy of the one chosen at start.
extern qk_verbs_t qk_verbs;

// Asks for the soft verbs ("1"); test/netns-run --ib sets it beside the
// soft verbs' device tree and registry.
constexpr const char* QK_SOFT_VERBS_ENV = "TEVO_SOFT_VERBS";

// The table for a value of QK_SOFT_VERBS_ENV (or NULL) and the soft verbs'
// registry directory: the soft verbs only when asked for with "1" and the
// registry is a directory, else the real library.
const qk_verbs_t* qk_verbs_choose(const char* ask, const char* registry);
// Makes `v` the table in use (start-up and the tests' fixtures).
void qk_verbs_use(const qk_verbs_t* v);

#endif  // TEVO_NETWORK_TRANSPORT_VERBS_H
